/*
 * Generates throw-away TLS material for the test portal with OpenSSL. make_credentials makes a
 * fresh P-256 key and a self-signed CA, then a server certificate signed by that CA or by a second
 * one, with a validity window and subject-alt-names chosen by the CertKind. It writes only the
 * first CA to ca.pem; the server key and certificate stay in memory. Each failing OpenSSL call
 * throws OpensslError, which carries the library's queued error texts.
 */
#include "portal/certs.h"

#include "portal/named.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <stdexcept>

namespace brenvik::portal {

// Drains the calling thread's OpenSSL error queue into the message, each entry after ": ". The
// next failure then reports only its own errors; ERR_get_error returns 0 once the queue is empty.
OpensslError::OpensslError(const std::string& what)
    : std::runtime_error([&] {
          std::string text = what;
          char buffer[256];
          while (const unsigned long code = ERR_get_error()) {
              ERR_error_string_n(code, buffer, sizeof buffer);
              text += ": ";
              text += buffer;
          }
          return text;
      }()) {}

namespace {

// The one name table, read both ways by to_string and parse_cert_kind.
constexpr std::array<Named<CertKind>, 4> cert_kind_names = {{{CertKind::trusted, "trusted"},
                                                             {CertKind::untrusted_ca, "untrusted-ca"},
                                                             {CertKind::expired, "expired"},
                                                             {CertKind::wrong_host, "wrong-host"}}};

constexpr long day = 24 * 60 * 60;

// Takes any value of 0 or below as failure, since some OpenSSL calls return -1 as well as 0 on
// error.
void check(int ok, const char* what) {
    if (ok <= 0) throw OpensslError(what);
}

// P-256 keys take microseconds to make, so every portal gets fresh ones.
PKey make_key() {
    // The EC group must be set after keygen_init and before generate.
    PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx) throw OpensslError("EVP_PKEY_CTX_new_from_name");
    check(EVP_PKEY_keygen_init(ctx.get()), "EVP_PKEY_keygen_init");
    check(EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256"), "EVP_PKEY_CTX_set_group_name");
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_generate(ctx.get(), &key), "EVP_PKEY_generate");
    return PKey(key);
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Names both issuer and subject, so "hash" and "keyid:always" can read keys from these
    // certificates.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    if (!ext) throw OpensslError(std::string("certificate extension ") + value);
    check(X509_add_ext(cert, ext.get(), -1), "X509_add_ext");
}

struct Validity {
    long not_before;  // seconds from now
    long not_after;
};

// A certificate for `key` named `common_name`, not yet signed. A null issuer makes it self-issued.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, Validity validity) {
    Cert cert(X509_new());
    if (!cert) throw OpensslError("X509_new");
    // The field counts from zero, so 2 means an X.509 v3 certificate, which is what allows
    // extensions.
    check(X509_set_version(cert.get(), 2), "X509_set_version");
    std::uint64_t serial = 0;
    check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial), "RAND_bytes");
    // Shifting out one bit keeps the serial below 2^63, so it is positive: random 0xFFFF…FF
    // becomes 0x7FFF…FF.
    check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1), "serial number");
    // Offsets in seconds from now; a negative value lies in the past.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.not_before)) throw OpensslError("notBefore");
    if (!X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.not_after)) throw OpensslError("notAfter");
    check(X509_set_pubkey(cert.get(), key), "X509_set_pubkey");
    X509_NAME* name = X509_get_subject_name(cert.get());
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0),
          "subject name");
    // With no issuer, the issuer name is the certificate's own subject, which makes it
    // self-issued.
    check(X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name), "issuer name");
    return cert;
}

struct Authority {
    PKey key;
    Cert cert;
};

Authority make_ca(const std::string& common_name) {
    // The certificate starts empty because make_cert needs the key first.
    Authority ca{make_key(), nullptr};
    ca.cert = make_cert(ca.key.get(), common_name, nullptr, {-day, 30 * day});
    add_extension(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
    // The signature covers the extensions, so signing must come after all of them are added.
    check(X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()), "X509_sign (CA)");
    return ca;
}

Cert make_server_cert(EVP_PKEY* key, const Authority& ca, const char* names, Validity validity) {
    Cert cert = make_cert(key, "brenvik test portal", ca.cert.get(), validity);
    add_extension(cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), ca.cert.get(), NID_subject_alt_name, names);
    // keyid:always fails unless the CA has a subject key identifier, which make_ca adds before
    // signing.
    add_extension(cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(cert.get(), ca.key.get(), EVP_sha256()), "X509_sign (server)");
    return cert;
}

// Mode "w" truncates an existing ca.pem.
void write_cert(const std::filesystem::path& file, X509* cert) {
    Bio bio(BIO_new_file(file.c_str(), "w"));
    if (!bio) throw OpensslError(file.string() + ": cannot write");
    check(PEM_write_bio_X509(bio.get(), cert), (file.string() + ": PEM_write_bio_X509").c_str());
}

}  // namespace

std::string to_string(CertKind kind) { return name_of(cert_kind_names, kind); }

CertKind parse_cert_kind(const std::string& text) {
    if (const auto kind = find_named(cert_kind_names, text)) return *kind;
    throw std::invalid_argument("unknown certificate kind '" + text + "' (" + names_listed(cert_kind_names) + ")");
}

// Every call makes a new CA and key. For untrusted_ca the server certificate is signed by a second
// CA that is never written, while ca.pem still holds the first one. For expired the window runs
// from 30 days ago to 1 day ago.
ServerCredentials make_credentials(const std::filesystem::path& dir, CertKind kind) {
    const Authority ca = make_ca("brenvik test CA");
    ServerCredentials out{make_key(), nullptr, dir / "ca.pem"};
    const char* right_names = "DNS:localhost,IP:127.0.0.1";
    switch (kind) {
    case CertKind::trusted: out.cert = make_server_cert(out.key.get(), ca, right_names, {-day, 30 * day}); break;
    case CertKind::untrusted_ca: {
        const Authority other = make_ca("another test CA");
        out.cert = make_server_cert(out.key.get(), other, right_names, {-day, 30 * day});
        break;
    }
    case CertKind::expired: out.cert = make_server_cert(out.key.get(), ca, right_names, {-30 * day, -day}); break;
    case CertKind::wrong_host:
        out.cert = make_server_cert(out.key.get(), ca, "DNS:wrong-host.invalid", {-day, 30 * day});
        break;
    }
    // Only the CA is written; the other authority of untrusted_ca is dropped when this call
    // returns.
    write_cert(out.ca_file, ca.cert.get());
    return out;
}

}  // namespace brenvik::portal
