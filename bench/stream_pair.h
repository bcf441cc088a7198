// What the two TCP pairs (tcp_pair, plain, and tls_pair, inside TLS 1.3)
// share beside pair_support.h: their command line, the verdict byte, the
// SHA-256 of --hash, the big-endian size field and the connection's set-up.
// Each keeps how its bytes travel.
#pragma once

#include <openssl/evp.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "bench/pair_support.h"
#include "transfer/unique_fd.h"

namespace bench {

// The size of each read on both sides, as the program's reads.
constexpr std::size_t kPieceSize = 256 * 1024;

// The receiver's one-byte answer: the copy is complete and, with --hash, its
// digest agreed, or the digests differ.
constexpr char kAgreed = 1;
constexpr char kDiffers = 2;

using Digest = std::array<unsigned char, 32>;

// SHA-256 of everything given to update(), or nothing at all when off: the
// pairs hash with OpenSSL's EVP, as the program does, so that a verified
// transfer costs them what it costs the program.
class Hash {
public:
    explicit Hash(bool on) {
        if (!on) return;
        context_.reset(EVP_MD_CTX_new());
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) fail("SHA-256");
    }
    bool on() const { return static_cast<bool>(context_); }
    void update(const char* data, std::size_t size) {
        if (on() && EVP_DigestUpdate(context_.get(), data, size) != 1) fail("SHA-256 update");
    }
    Digest finish() {
        Digest digest{};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) fail("SHA-256 final");
        return digest;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> context_;
};

// The size field that starts a send: 8 bytes, most significant first.
inline std::array<char, 8> bigEndian(std::uint64_t value) {
    std::array<char, 8> bytes{};
    for (int i = 7; i >= 0; --i, value >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
    return bytes;
}

inline std::uint64_t fromBigEndian(const std::array<char, 8>& bytes) {
    std::uint64_t value = 0;
    for (const char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

// A socket listening on PORT for the one sender. SO_REUSEADDR lets the next
// run of a script take the port while the last one's connection waits out
// TIME_WAIT.
inline UniqueFd listenTcp(int port) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) fail("socket");
    const int yes = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in local = address(nullptr, port);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fail("bind");
    if (::listen(listener.get(), 1) != 0) fail("listen");
    return listener;
}

inline UniqueFd connectTcp(const sockaddr_in& to) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) fail("socket");
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fail("connect");
    return socket;
}

[[noreturn]] inline void usageError(const char* usage) {
    std::fputs(usage, stderr);
    std::exit(64);
}

using ReceiveSide = int (*)(int port, const char* outPath, bool hashing);
using SendSide = int (*)(const char* host, int port, const char* path, bool hashing);

// The pairs' command line, "receive PORT OUT_FILE [--hash]" or "send HOST
// PORT FILE [--hash]": runs the side it names and gives its exit code; USAGE
// and exit code 64 for anything else.
inline int runPair(int argc, char** argv, const char* usage, ReceiveSide receive, SendSide send) {
    // Whether the arguments from `first` on ask for hashing; anything else is a usage error.
    const auto hashing = [&](int first) {
        if (argc == first) return false;
        if (argc == first + 1 && std::string_view(argv[first]) == "--hash") return true;
        usageError(usage);
    };
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "receive" && argc >= 4) return receive(std::atoi(argv[2]), argv[3], hashing(4));
    if (mode == "send" && argc >= 5) return send(argv[2], std::atoi(argv[3]), argv[4], hashing(5));
    usageError(usage);
}

}  // namespace bench
