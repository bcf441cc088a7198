// SHA-256 over OpenSSL's EVP interface, which uses the processor's SHA
// instructions where there are some (about 1.5 GiB/s on one core here).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <openssl/types.h>

namespace transfer {

class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();

    // Looks SHA-256 up in OpenSSL now, which reads its configuration the first
    // time (about a millisecond): a copy that will hash calls it as it
    // starts, so that its first transfer does not wait for it.
    static void prepare();

    // Adds bytes to what has been hashed so far.
    void update(std::span<const char> bytes);
    // The digest of every byte given since construction or the last finish;
    // the hash then starts afresh.
    Digest finish();

private:
    void start();

    struct ContextDeleter {
        void operator()(EVP_MD_CTX* context) const noexcept;
    };
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context_;
};

// The digest as 64 lower-case hexadecimal digits.
std::string toHex(const Sha256::Digest& digest);

// The bytes read from a file and hashed at a time: large enough that a read
// costs little beside hashing it, small enough to stay in the cache.
inline constexpr std::size_t kSha256ReadSize = 256 * 1024;

// The digest of the first `length` bytes of the file open on `fd`, read from
// offset 0 without moving the descriptor's position: what a receiver already
// holds of a file, or the same first bytes of the sender's copy. A file
// shorter than `length` raises InOutError 100 (read beyond end of file), a
// failed read the error's own code.
Sha256::Digest sha256OfPrefix(int fd, std::int64_t length);

}  // namespace transfer
