/*
 * Hashes a download's bytes on a worker thread. The caller fills one buffer; a full one is queued
 * in ready_ and a free one replaces it, while the worker hashes queued pieces in order, returns
 * their buffers to free_ and records a failure in failure_, which the caller's next call rethrows.
 * File ranges queue in the same order and are read by the worker. With no thread, each call hashes
 * inline with the same Digest.
 */
#include "util/digest_thread.h"

#include "os/file_io.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace brenvik::util {

DigestThread::DigestThread(const std::string& algorithm) : algorithm_(algorithm), digest_(algorithm) {
    filling_.reserve(buffer_size);
    // With filling_, buffer_count buffers in all; once every one is queued, hand_over waits, which
    // bounds the memory in use.
    for (std::size_t i = 1; i < buffer_count; ++i) free_.emplace_back().reserve(buffer_size);
    start();
}

void DigestThread::start() {
    // Signals stay with the thread that runs the row: it is the one that must see them.
    sigset_t all, previous;
    // The new thread inherits the fully blocked mask; the caller's own mask is put back right
    // after.
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had (a process limit): hash inline, slower but the same digest.
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

DigestThread::~DigestThread() {
    if (!thread_.joinable()) return;
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
        // abandon_ stops a file read in progress between reads, and the emptied queue lets run()
        // end after its current piece.
        abandon_ = true;
        ready_.clear();  // not wanted any more
    }
    changed_.notify_all();
    thread_.join();
}

void DigestThread::update(const char* data, std::size_t size) {
    if (finished_) throw std::logic_error("DigestThread::update after hex()");
    if (!thread_.joinable()) return digest_.update(data, size);
    while (size > 0) {
        // E.g. with 10 bytes of room and 25 to add, 10 fill the buffer, it is handed over, and 15
        // start the next.
        const std::size_t n = std::min(size, buffer_size - filling_.size());
        filling_.insert(filling_.end(), data, data + n);
        data += n;
        size -= n;
        if (filling_.size() == buffer_size) hand_over();
    }
}

void DigestThread::update_from_file(os::Fd file, std::uint64_t offset, std::uint64_t length, std::string name) {
    if (finished_) throw std::logic_error("DigestThread::update_from_file after hex()");
    Piece piece{{}, std::move(file), offset, length, std::move(name)};
    if (!thread_.joinable()) {
        Buffer scratch(buffer_size);
        return hash(piece, scratch);
    }
    if (!filling_.empty()) hand_over();  // what came before goes first
    {
        const std::lock_guard lock(mutex_);
        // A failure the worker already recorded stops the caller here, before more is queued.
        if (failure_) std::rethrow_exception(failure_);
        ready_.push_back(std::move(piece));
    }
    changed_.notify_all();
}

void DigestThread::hash(Piece& piece, Buffer& scratch) {
    if (!piece.file) return digest_.update(piece.bytes.data(), piece.bytes.size());
    // Reads at most one scratch buffer per step from offset `at`; a set abandon_ ends the range
    // between reads.
    for (std::uint64_t at = piece.offset, end = piece.offset + piece.length; at < end && !abandon_;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), end - at));
        std::size_t n = 0;
        try {
            n = os::read_full_at(piece.file.get(), std::span(scratch.data(), want), at);
        } catch (const os::ReadError& e) {
            throw std::runtime_error("cannot read '" + piece.name + "': " + e.code().message());
        }
        // Zero bytes before the range's end: the file is shorter than offset + length.
        if (n == 0) throw std::runtime_error("cannot read '" + piece.name + "': it ended early");
        digest_.update(scratch.data(), n);
        at += n;
    }
}

void DigestThread::restart() {
    if (finished_) throw std::logic_error("DigestThread::restart after hex()");
    filling_.clear();
    if (!thread_.joinable()) {
        digest_ = Digest(algorithm_);
        return;
    }
    std::unique_lock lock(mutex_);
    // Every buffer but the one being filled back in the free list: the thread holds none and is
    // waiting, so the digest is ours to replace.
    // Pieces not yet hashed are dropped, and one being read from a file is left off.
    abandon_ = true;
    for (Piece& piece : ready_) {
        if (piece.file) continue;
        piece.bytes.clear();
        free_.push_back(std::move(piece.bytes));
    }
    ready_.clear();
    // hashing_ covers the piece the worker has taken off the queue; waiting also on failure_ keeps
    // this from hanging once the worker has stopped.
    changed_.wait(lock, [this] { return (free_.size() + 1 == buffer_count && !hashing_) || failure_; });
    abandon_ = false;
    if (failure_) std::rethrow_exception(failure_);
    // Only now, with the worker idle, is digest_ replaced, since the worker's hash() writes to it.
    digest_ = Digest(algorithm_);
}

void DigestThread::hand_over() {
    std::unique_lock lock(mutex_);
    // Waits for a free buffer, or for a failure, after which no buffer would come back.
    changed_.wait(lock, [this] { return !free_.empty() || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    ready_.push_back(Piece{std::move(filling_), {}, 0, 0, {}});
    filling_ = std::move(free_.back());
    free_.pop_back();
    lock.unlock();
    changed_.notify_all();
}

std::string DigestThread::hex() {
    if (finished_) return hex_;
    finished_ = true;
    if (!thread_.joinable()) return hex_ = digest_.hex();
    {
        const std::lock_guard lock(mutex_);
        // The last buffer is queued even when empty; hashing it adds nothing.
        ready_.push_back(Piece{std::move(filling_), {}, 0, 0, {}});
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return hex_;
}

void DigestThread::run() {
    Buffer scratch(buffer_size);  // for reading a file's range
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !ready_.empty() || closing_; });
        // Reached only when closing with nothing queued, so every piece is hashed before the
        // digest is finished.
        if (ready_.empty()) break;
        Piece piece = std::move(ready_.front());
        ready_.erase(ready_.begin());
        hashing_ = true;
        lock.unlock();
        try {
            hash(piece, scratch);
        } catch (...) {
            lock.lock();
            hashing_ = false;
            if (abandon_ && piece.file) {  // a read of bytes no longer wanted: its failure does not count
                changed_.notify_all();
                continue;
            }
            failure_ = std::current_exception();
            changed_.notify_all();
            // The worker stops for good; the caller learns of it at its next hand_over,
            // update_from_file, restart or hex.
            return;
        }
        lock.lock();
        hashing_ = false;
        if (!piece.file) {
            // Emptied but keeping its capacity, the buffer goes back to free_ for hand_over to
            // reuse.
            piece.bytes.clear();
            free_.push_back(std::move(piece.bytes));
        }
        changed_.notify_all();
    }
    try {
        // The digest is finished on this thread, which uses digest_ while running; hex() reads
        // hex_ only after the join.
        hex_ = digest_.hex();
    } catch (...) {
        failure_ = std::current_exception();
    }
}

}  // namespace brenvik::util
