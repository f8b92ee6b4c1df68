// Test certificates made on the fly: a CA and leaf certificates it signs, all
// with P-256 keys, returned as PEM text.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorex::http::testing {

struct PemPair {
    std::string cert;
    std::string key;
};

inline std::string pemOf(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

inline std::string pemOf(EVP_PKEY* k) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
}

inline void addExt(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate authority that signs leaf certificates for names and IPs.
class TestCA {
public:
    explicit TestCA(const std::string& commonName = "vorex test CA") {
        key_ = EVP_EC_gen("P-256");
        cert_ = X509_new();
        X509_set_version(cert_, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert_), serial_++);
        X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert_), 24 * 3600);
        X509_set_pubkey(cert_, key_);
        X509_NAME* name = X509_get_subject_name(cert_);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert_, name);
        addExt(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
        addExt(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExt(cert_, cert_, NID_subject_key_identifier, "hash");
        X509_sign(cert_, key_, EVP_sha256());
    }
    ~TestCA() {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    std::string CertPEM() const { return pemOf(cert_); }

    // A server certificate for `sans` ("DNS:localhost,IP:127.0.0.1").
    PemPair Issue(const std::string& commonName, const std::string& sans) {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* c = X509_new();
        X509_set_version(c, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c), serial_++);
        X509_gmtime_adj(X509_getm_notBefore(c), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
        X509_set_pubkey(c, key);
        X509_NAME* name = X509_get_subject_name(c);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
        X509_set_issuer_name(c, X509_get_subject_name(cert_));
        addExt(c, cert_, NID_subject_alt_name, sans.c_str());
        addExt(c, cert_, NID_basic_constraints, "critical,CA:FALSE");
        addExt(c, cert_, NID_ext_key_usage, "serverAuth,clientAuth");
        X509_sign(c, key_, EVP_sha256());
        PemPair out{pemOf(c), pemOf(key)};
        X509_free(c);
        EVP_PKEY_free(key);
        return out;
    }

private:
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    long serial_ = 1;
};

}  // namespace vorex::http::testing
