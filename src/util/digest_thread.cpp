#include "util/digest_thread.h"

#include <algorithm>
#include <csignal>
#include <pthread.h>
#include <system_error>

namespace brenvik::util {

DigestThread::DigestThread(const std::string& algorithm) : algorithm_(algorithm), digest_(algorithm) {
    filling_.reserve(buffer_size);
    for (std::size_t i = 1; i < buffer_count; ++i) free_.emplace_back().reserve(buffer_size);
    start();
}

void DigestThread::start() {
    // Signals stay with the thread that runs the row: it is the one that must see them.
    sigset_t all, previous;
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
        ready_.clear();  // not wanted any more
    }
    changed_.notify_all();
    thread_.join();
}

void DigestThread::update(const char* data, std::size_t size) {
    if (finished_) throw std::logic_error("DigestThread::update after hex()");
    if (!thread_.joinable()) return digest_.update(data, size);
    while (size > 0) {
        const std::size_t n = std::min(size, buffer_size - filling_.size());
        filling_.insert(filling_.end(), data, data + n);
        data += n;
        size -= n;
        if (filling_.size() == buffer_size) hand_over();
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
    changed_.wait(lock, [this] { return free_.size() + 1 == buffer_count || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    digest_ = Digest(algorithm_);
}

void DigestThread::hand_over() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !free_.empty() || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    ready_.push_back(std::move(filling_));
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
        ready_.push_back(std::move(filling_));
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
    return hex_;
}

void DigestThread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !ready_.empty() || closing_; });
        if (ready_.empty()) break;
        Buffer buffer = std::move(ready_.front());
        ready_.erase(ready_.begin());
        lock.unlock();
        try {
            digest_.update(buffer.data(), buffer.size());
        } catch (...) {
            lock.lock();
            failure_ = std::current_exception();
            changed_.notify_all();
            return;
        }
        buffer.clear();
        lock.lock();
        free_.push_back(std::move(buffer));
        changed_.notify_all();
    }
    try {
        hex_ = digest_.hex();
    } catch (...) {
        failure_ = std::current_exception();
    }
}

}  // namespace brenvik::util
