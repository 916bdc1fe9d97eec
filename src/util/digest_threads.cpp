/*
 * Passes each call on to one DigestThread per algorithm, kept in the order of algorithms_ so that
 * hex finds a thread by the position of its name. Because each DigestThread closes the descriptor
 * it is given, every thread but the last reads a file range through its own close-on-exec
 * duplicate, and the last takes the caller's.
 */
#include "util/digest_threads.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <system_error>

namespace brenvik::util {

namespace {

os::Fd duplicate(const os::Fd& file, const std::string& name) {
    os::Fd copy(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
    // fcntl gives -1 and sets errno on failure, and the message reports that errno.
    if (!copy) throw ChecksumError("cannot read '" + name + "': " + std::generic_category().message(errno));
    return copy;
}

}  // namespace

DigestThreads::DigestThreads(const std::vector<std::string>& algorithms) : algorithms_(algorithms) {
    for (const std::string& algorithm : algorithms_) {
        // With {"md5", "md5"} the first name already counts twice, so the constructor throws
        // before making any thread.
        if (std::count(algorithms_.begin(), algorithms_.end(), algorithm) > 1) {
            throw std::logic_error("DigestThreads: " + algorithm + " given twice");
        }
        threads_.push_back(std::make_unique<DigestThread>(algorithm));
    }
}

void DigestThreads::update(const char* data, std::size_t size) {
    for (const auto& thread : threads_) thread->update(data, size);
}

void DigestThreads::update_from_file(os::Fd file, std::uint64_t offset, std::uint64_t length, std::string name) {
    // The condition `i + 1 < size` cannot underflow when there are no threads. Every duplicate is
    // taken before the original descriptor is moved into the last thread.
    for (std::size_t i = 0; i + 1 < threads_.size(); ++i) {
        threads_[i]->update_from_file(duplicate(file, name), offset, length, name);
    }
    if (!threads_.empty()) threads_.back()->update_from_file(std::move(file), offset, length, std::move(name));
}

void DigestThreads::restart() {
    for (const auto& thread : threads_) thread->restart();
}

std::string DigestThreads::hex(const std::string& algorithm) {
    const auto found = std::find(algorithms_.begin(), algorithms_.end(), algorithm);
    if (found == algorithms_.end()) throw std::logic_error("DigestThreads: no " + algorithm + " digest");
    return threads_[static_cast<std::size_t>(found - algorithms_.begin())]->hex();
}

}  // namespace brenvik::util
