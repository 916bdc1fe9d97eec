#pragma once

#include "drs/drs_error.h"

#include <cstddef>
#include <string>

namespace brenvik::drs {

// A download refused with a status from 400 up, held while its body comes in: a 400's body may
// say that the signed URL expired, which a new URL cures.
class RefusedReply {
public:
    // Takes a reply's head; a status from 400 up makes it a refusal.
    void begin(long status, std::string retry_after);
    bool refused() const { return status_ >= 400; }
    long status() const { return status_; }

    // Keeps the body's first 4 KiB; true once that much is held and nothing more is needed.
    bool collect(const char* data, std::size_t size);

    // Names the file, the status and `where` (a URL without its query). Its remedy: time for a
    // transient status, a new URL for 401 and 403 and for a 400 whose body says the signature
    // expired, else none; its Retry-After as the reply gave it.
    DrsError error(const std::string& target, const std::string& where) const;

private:
    long status_ = 0;
    std::string body_;
    std::string retry_after_;
};

// Whether an error body from an object store says that the signed URL or its token expired.
bool says_signature_expired(const std::string& body);

}  // namespace brenvik::drs
