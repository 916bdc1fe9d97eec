#pragma once

#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdexcept>
#include <string>

namespace brenvik::portal {

// One owning type per OpenSSL object the portal makes.
template <class T, void (*Free)(T*)>
struct OsslDeleter {
    void operator()(T* p) const { Free(p); }
};

using PKey = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, OsslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Cert = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, OsslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;
using SslCtx = std::unique_ptr<SSL_CTX, OsslDeleter<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, OsslDeleter<SSL, SSL_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, OsslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

inline void bio_free(BIO* b) { BIO_free(b); }
using Bio = std::unique_ptr<BIO, OsslDeleter<BIO, bio_free>>;

// An OpenSSL call that failed; the message names what was being done.
class OpensslError : public std::runtime_error {
public:
    explicit OpensslError(const std::string& what);
};

}  // namespace brenvik::portal
