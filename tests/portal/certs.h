#pragma once

#include "portal/ssl_handles.h"

#include <filesystem>
#include <string>

namespace brenvik::portal {

// Which certificate the portal presents. Every kind except `trusted` must be refused by a client
// that trusts only ca.pem.
enum class CertKind {
    trusted,       // signed by the CA in ca.pem, SAN DNS:localhost and IP:127.0.0.1
    untrusted_ca,  // right names, signed by another CA that clients don't trust
    expired,       // signed by the CA in ca.pem, right names, validity ended yesterday
    wrong_host,    // signed by the CA in ca.pem, valid, but only for DNS:wrong-host.invalid
};

// "trusted", "untrusted-ca", "expired", "wrong-host"; parse throws std::invalid_argument.
std::string to_string(CertKind kind);
CertKind parse_cert_kind(const std::string& text);

// The server's credentials, kept in memory for the TLS context, and where the CA was written.
struct ServerCredentials {
    PKey key;
    Cert cert;
    std::filesystem::path ca_file;  // <dir>/ca.pem: the CA clients are told to trust
};

// Makes a throw-away CA and a server certificate of the given kind, and writes the CA to ca.pem
// in `dir`, which must exist.
// Throws OpensslError or std::runtime_error naming the file.
ServerCredentials make_credentials(const std::filesystem::path& dir, CertKind kind);

}  // namespace brenvik::portal
