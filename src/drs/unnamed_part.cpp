#include "drs/part_file.h"

#include "drs/drs_error.h"
#include "drs/part_slots.h"
#include "os/directory_lock.h"

#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <utility>

// The partial file of a body that is whole before anything is written: a file without a name until
// it is complete, so that nothing of it is ever seen half-written and a stop leaves nothing.
namespace brenvik::drs {

namespace {

std::string system_message(int error) { return std::generic_category().message(error); }

// Whether unnamed files can be given a name: through /proc, looked at once per process.
bool can_name_unnamed_files() {
    static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
    return proc;
}

}  // namespace

std::optional<PartFile> PartFile::unnamed(std::string target, std::string validator) {
    if (name_too_long(target) || !can_name_unnamed_files()) return std::nullopt;
    PartFile part(std::move(target), Resumed{});
    // 0666, narrowed by the umask as for any new file: the mode it is to have in place.
    part.fd_.reset(::open(part.directory_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
    if (!part.fd_) {
        part.settled_ = true;
        return std::nullopt;
    }
    part.validator_ = std::move(validator);
    part.unnamed_ = true;
    return part;
}

// Gives the unnamed file the target's name where none is there, at once (linkat never replaces a
// name). A file that is there is replaced as a partial file's target is: the bytes take a partial
// name with its mark first, so that no moment between two steps leaves a name that no later run
// knows (a temporary name would stay for good). With Existing::keep and a file at the target,
// false is returned, the partial file kept; where it can't be named, the error is thrown.
bool PartFile::link_in_place(Existing existing) {
    const std::string self = descriptor_path(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return settle_in_place();
    }
    const int error = errno;
    take_a_partial_name();
    if (error == EEXIST) return existing == Existing::keep ? false : commit(existing);
    throw DrsError("cannot rename '" + part_ + "' to '" + target_ + "': " + system_message(error));
}

bool PartFile::settle_in_place() {
    unnamed_ = false;
    settled_ = true;
    fd_.reset();
    return true;
}

// What the unnamed file holds becomes a partial file of ours, as the constructor makes one: at a
// free partial name, marked, locked.
void PartFile::take_a_partial_name() {
    const os::DirectoryLock lock = lock_directory(directory_);
    const Slot slot = choose_slot(target_);
    part_ = slot.part;
    mark_ = slot.mark;
    unnamed_ = false;
    create(std::move(fd_));
}

}  // namespace brenvik::drs
