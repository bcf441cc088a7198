// This installation's identity for the secure connection between copies: an
// Ed25519 key and a self-signed certificate, made at first use and kept in
// one PEM file beside the settings, shared by the window and the command line
// of the same user. Other copies know it by its fingerprint, the SHA-256 of
// the certificate's DER; they pin it once both users have compared a short
// code (transfer/fast/short_code.h).
#pragma once

#include <filesystem>

#include "platform/tls/openssl_ptr.h"
#include "transfer/sha256.h"

namespace platform::tls {

using Fingerprint = transfer::Sha256::Digest;

// The SHA-256 of a certificate's DER encoding.
Fingerprint fingerprintOf(X509* certificate);

class Identity {
public:
    // The file's name in its folder.
    static constexpr const char* kFileName = "identity.pem";
    // A key and a certificate take about 1 KiB; more is not a file of ours.
    static constexpr std::size_t kMaxFileSize = 64 * 1024;

    // The folder of the program's settings: $XDG_CONFIG_HOME/udpfiletransfer,
    // or ~/.config/udpfiletransfer.
    static std::filesystem::path defaultFolder();

    // The identity kept in `folder`, made there (with the folder) when there is
    // none. A file that is there but damaged, a key and a certificate that do
    // not belong together, a link, a FIFO or anything but a regular file, a
    // file of another user or one that others can read or write is refused
    // with InOutError, whose text names the file and why; it is never
    // replaced. Two copies that start together end up with the same identity.
    static Identity loadOrCreate(const std::filesystem::path& folder);

    EVP_PKEY* key() const noexcept { return key_.get(); }
    X509* certificate() const noexcept { return certificate_.get(); }
    const Fingerprint& fingerprint() const noexcept { return fingerprint_; }

private:
    Identity(KeyPtr key, CertificatePtr certificate);

    KeyPtr key_;
    CertificatePtr certificate_;
    Fingerprint fingerprint_;
};

}  // namespace platform::tls
