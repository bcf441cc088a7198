// OpenSSL's objects, each owned by a unique_ptr that frees it with its own
// free function.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace platform::tls {

template <class T, void (*Free)(T*)>
struct OpenSslFree {
    void operator()(T* object) const noexcept { Free(object); }
};

template <class T, void (*Free)(T*)>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree<T, Free>>;

inline void freeBio(BIO* bio) { BIO_free_all(bio); }
inline void freeBytes(unsigned char* bytes) { OPENSSL_free(bytes); }

using KeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using CertificatePtr = OpenSslPtr<X509, X509_free>;
using BioPtr = OpenSslPtr<BIO, freeBio>;
using BioMethodPtr = OpenSslPtr<BIO_METHOD, BIO_meth_free>;
using NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using TimePtr = OpenSslPtr<ASN1_TIME, ASN1_TIME_free>;
using ContextPtr = OpenSslPtr<SSL_CTX, SSL_CTX_free>;
using SslPtr = OpenSslPtr<SSL, SSL_free>;
using BytesPtr = OpenSslPtr<unsigned char, freeBytes>;

}  // namespace platform::tls
