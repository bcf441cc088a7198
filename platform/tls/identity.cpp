#include "platform/tls/identity.h"

#include <QStandardPaths>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <new>
#include <string>

#include "platform/tls/private_file.h"
#include "platform/tls/texts.h"
#include "transfer/errors.h"

namespace platform::tls {

namespace {

// Serial numbers of 16 random bytes, as certificate authorities use.
constexpr int kSerialBytes = 16;
// GeneralizedTime's "no well-defined expiration date": the key lives as long
// as the installation, and a pin is by key, not by date.
constexpr const char* kNeverExpires = "99991231235959Z";
constexpr const char* kCommonName = "udpfiletransfer";

template <class T>
T* checked(T* object) {
    if (!object) throw std::bad_alloc();
    return object;
}

void require(bool done, const char* what) {
    if (!done) {
        ERR_clear_error();
        throw transfer::Exception(std::string("OpenSSL: ") + what);
    }
}

KeyPtr newKey() {
    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    require(key != nullptr, "cannot make an Ed25519 key");
    return key;
}

void setSerial(X509* certificate) {
    unsigned char bytes[kSerialBytes];
    require(RAND_bytes(bytes, sizeof bytes) == 1, "no random bytes");
    bytes[0] &= 0x7F;  // a positive number
    const OpenSslPtr<BIGNUM, BN_free> number(checked(BN_bin2bn(bytes, sizeof bytes, nullptr)));
    require(BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate)) != nullptr, "serial");
}

CertificatePtr newCertificate(EVP_PKEY* key) {
    CertificatePtr certificate(checked(X509_new()));
    require(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "version");
    setSerial(certificate.get());
    const TimePtr notBefore(checked(X509_gmtime_adj(nullptr, 0)));
    const TimePtr notAfter(checked(ASN1_TIME_new()));
    require(ASN1_TIME_set_string(notAfter.get(), kNeverExpires) == 1, "expiry");
    require(X509_set1_notBefore(certificate.get(), notBefore.get()) == 1, "start");
    require(X509_set1_notAfter(certificate.get(), notAfter.get()) == 1, "expiry");
    X509_NAME* name = X509_get_subject_name(certificate.get());
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kCommonName),
                                       -1, -1, 0) == 1,
            "name");
    require(X509_set_issuer_name(certificate.get(), name) == 1, "issuer");
    require(X509_set_pubkey(certificate.get(), key) == 1, "public key");
    // Ed25519 hashes inside its signature: no digest is named.
    require(X509_sign(certificate.get(), key, nullptr) > 0, "cannot sign the certificate");
    return certificate;
}

std::string pemOf(EVP_PKEY* key, X509* certificate) {
    const BioPtr bio(checked(BIO_new(BIO_s_mem())));
    require(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    require(PEM_write_bio_X509(bio.get(), certificate) == 1, "certificate PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

Fingerprint fingerprintOf(X509* certificate) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    require(length > 0, "cannot encode a certificate");
    const BytesPtr owned(der);
    transfer::Sha256 hash;
    hash.update({reinterpret_cast<const char*>(der), static_cast<std::size_t>(length)});
    return hash.finish();
}

Identity::Identity(KeyPtr key, CertificatePtr certificate)
    : key_(std::move(key)), certificate_(std::move(certificate)), fingerprint_(fingerprintOf(certificate_.get())) {}

std::filesystem::path Identity::defaultFolder() {
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return std::filesystem::path(config.toStdString()) / "udpfiletransfer";
}

Identity Identity::loadOrCreate(const std::filesystem::path& folder) {
    preparePrivateFolder(folder);
    const std::filesystem::path path = folder / kFileName;
    std::optional<std::string> pem = readPrivateFile(path, kMaxFileSize);
    if (!pem) {
        KeyPtr key = newKey();
        CertificatePtr certificate = newCertificate(key.get());
        if (createPrivateFile(path, pemOf(key.get(), certificate.get())))
            return Identity(std::move(key), std::move(certificate));
        // Another copy of this user's made it first: that one is ours.
        pem = readPrivateFile(path, kMaxFileSize);
        if (!pem) refuse(path, texts::kCannotRead);
    }
    const BioPtr bio(checked(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()))));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    CertificatePtr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!key || !certificate) refuse(path, texts::kDamaged);
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        refuse(path, texts::kKeyMismatch);
    }
    return Identity(std::move(key), std::move(certificate));
}

}  // namespace platform::tls
