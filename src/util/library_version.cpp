#include "util/library_version.h"

#include <openssl/crypto.h>

namespace brenvik::util {

std::string library_version() {
#if OPENSSL_VERSION_MAJOR >= 3
    return std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
#else
    return OpenSSL_version(OPENSSL_VERSION);  // "OpenSSL 1.1.1w  11 Sep 2023": no number alone before 3.0
#endif
}

}  // namespace brenvik::util
