#include "transfer/sha256.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "transfer/errors.h"

namespace transfer {

namespace {

struct DigestDeleter {
    void operator()(EVP_MD* digest) const noexcept { EVP_MD_free(digest); }
};

// SHA-256 looked up in OpenSSL's providers once for the process: given the
// name-less EVP_sha256(), every start of a hash (one per file of a set) would
// look it up again. Null when no provider has it; the start then says so.
const EVP_MD* sha256Digest() {
    static const std::unique_ptr<EVP_MD, DigestDeleter> digest(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    return digest.get();
}

}  // namespace

void Sha256::ContextDeleter::operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_) throw std::bad_alloc();
    start();
}

void Sha256::start() {
    const EVP_MD* digest = sha256Digest();
    if (!digest || EVP_DigestInit_ex2(context_.get(), digest, nullptr) != 1)
        throw Exception("SHA-256 is not available");
}

void Sha256::update(std::span<const char> bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) throw Exception("SHA-256 update failed");
}

Sha256::Digest Sha256::finish() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size())
        throw Exception("SHA-256 failed");
    // A finalized context takes no more updates until it is initialized again.
    start();
    return digest;
}

std::string toHex(const Sha256::Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (std::uint8_t byte : digest) {
        // High half first: byte 0xA7 becomes "a7".
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

Sha256::Digest sha256OfPrefix(int fd, std::int64_t length) {
    if (length < 0) throw std::invalid_argument("a prefix length cannot be negative");
    constexpr auto kChunk = static_cast<std::int64_t>(kSha256ReadSize);
    std::vector<char> buffer(static_cast<std::size_t>(std::min(length, kChunk)));
    Sha256 hash;
    std::int64_t done = 0;
    while (done < length) {
        const auto wanted = static_cast<std::size_t>(std::min(length - done, kChunk));
        // pread leaves the descriptor's position where its owner has it.
        const ssize_t got = ::pread(fd, buffer.data(), wanted, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw InOutError::fromErrno(errno);
        if (got == 0) throw InOutError(io_code::ReadBeyondEnd);
        hash.update({buffer.data(), static_cast<std::size_t>(got)});
        done += got;
    }
    return hash.finish();
}

}  // namespace transfer
