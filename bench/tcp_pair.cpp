// The fast-mode benchmark's reference pair: the least a file transfer over
// one TCP connection costs here. No event loop, no window, blocking calls:
// the sender connects, sends the file's size (8 bytes, big-endian) and the
// whole file with sendfile(2); the receiver takes it with recv() into one
// buffer and write()s each piece to its file, then answers one byte, so that
// the sender's time ends when the last byte is on the receiver's file, as the
// program's ends with its verdict.
//
// With --hash both sides hash every byte with SHA-256 (OpenSSL's EVP, as the
// program does), as a verified transfer must: the sender reads each piece
// for its hash and sends the same range with sendfile, then sends the
// 32-byte digest; the receiver hashes each piece it writes and answers 1
// when the digests agree, 2 when they differ. Pieces are 256 KiB on both
// sides, the size of the program's reads.
//
//   tcp_pair receive PORT OUT_FILE [--hash]
//   tcp_pair send HOST PORT FILE [--hash]
//
// The receiver prints "READY" once it listens; the sender prints "ELAPSED
// <seconds>" from its connect to the receiver's answer. Both end with
// "RUSAGE <user s> <sys s> <max resident KiB>", the line form_driver and
// limit_pair print. Exit code 0 when the copy arrived (and its digest
// agreed), 1 otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/unique_fd.h"

namespace {

constexpr std::size_t kPieceSize = 256 * 1024;
constexpr std::size_t kDigestSize = 32;
constexpr char kAgreed = 1;
constexpr char kDiffers = 2;

using Clock = std::chrono::steady_clock;
using Digest = std::array<unsigned char, kDigestSize>;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "tcp_pair: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void printOwnUsage() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    std::printf("RUSAGE %.3f %.3f %ld\n", seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss);
    std::fflush(stdout);
}

// SHA-256 of everything given to update(), or nothing at all when off.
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

sockaddr_in address(const char* host, int port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<std::uint16_t>(port));
    if (host != nullptr && ::inet_aton(host, &result.sin_addr) == 0) {
        errno = EINVAL;
        fail(std::string("not an IPv4 address: ") + host);
    }
    return result;
}

void writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) fail("write");
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

void sendAll(int socket, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::send(socket, data, size, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) fail("send");
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

void receiveAll(int socket, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(socket, data, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) errno = ECONNRESET;
        if (got <= 0) fail("recv");
        data += got;
        size -= static_cast<std::size_t>(got);
    }
}

void sendFileRange(int socket, int file, off_t offset, std::size_t length) {
    while (length > 0) {
        const ssize_t sent = ::sendfile(socket, file, &offset, length);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) fail("sendfile");
        length -= static_cast<std::size_t>(sent);
    }
}

std::array<char, 8> bigEndian(std::uint64_t value) {
    std::array<char, 8> bytes{};
    for (int i = 7; i >= 0; --i, value >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
    return bytes;
}

std::uint64_t fromBigEndian(const std::array<char, 8>& bytes) {
    std::uint64_t value = 0;
    for (const char byte : bytes) value = (value << 8) | static_cast<unsigned char>(byte);
    return value;
}

int receive(int port, const char* outPath, bool hashing) {
    const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) fail("socket");
    const int yes = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in local = address(nullptr, port);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fail("bind");
    if (::listen(listener.get(), 1) != 0) fail("listen");
    const UniqueFd out(::open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) fail(outPath);
    std::puts("READY");
    std::fflush(stdout);

    const UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) fail("accept");
    std::array<char, 8> sizeField{};
    receiveAll(connection.get(), sizeField.data(), sizeField.size());
    std::uint64_t left = fromBigEndian(sizeField);
    Hash hash(hashing);
    std::vector<char> piece(kPieceSize);
    while (left > 0) {
        const std::size_t wanted = left < piece.size() ? static_cast<std::size_t>(left) : piece.size();
        const ssize_t got = ::recv(connection.get(), piece.data(), wanted, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) errno = ECONNRESET;
        if (got <= 0) fail("recv");
        hash.update(piece.data(), static_cast<std::size_t>(got));
        writeAll(out.get(), piece.data(), static_cast<std::size_t>(got));
        left -= static_cast<std::uint64_t>(got);
    }
    char verdict = kAgreed;
    if (hash.on()) {
        Digest theirs{};
        receiveAll(connection.get(), reinterpret_cast<char*>(theirs.data()), theirs.size());
        if (hash.finish() != theirs) verdict = kDiffers;
    }
    sendAll(connection.get(), &verdict, 1);
    printOwnUsage();
    return verdict == kAgreed ? 0 : 1;
}

int send(const char* host, int port, const char* path, bool hashing) {
    const UniqueFd in(::open(path, O_RDONLY | O_CLOEXEC));
    if (!in) fail(path);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) fail(path);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const sockaddr_in to = address(host, port);

    const auto start = Clock::now();
    const UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) fail("socket");
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) fail("connect");
    const auto sizeField = bigEndian(size);
    sendAll(socket.get(), sizeField.data(), sizeField.size());
    Hash hash(hashing);
    if (hash.on()) {
        std::vector<char> piece(kPieceSize);
        for (std::uint64_t offset = 0; offset < size;) {
            const std::size_t wanted = size - offset < piece.size() ? size - offset : piece.size();
            const ssize_t got = ::pread(in.get(), piece.data(), wanted, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) fail("read");
            hash.update(piece.data(), static_cast<std::size_t>(got));
            sendFileRange(socket.get(), in.get(), static_cast<off_t>(offset), static_cast<std::size_t>(got));
            offset += static_cast<std::uint64_t>(got);
        }
        const Digest digest = hash.finish();
        sendAll(socket.get(), reinterpret_cast<const char*>(digest.data()), digest.size());
    } else {
        sendFileRange(socket.get(), in.get(), 0, size);
    }
    char verdict = 0;
    receiveAll(socket.get(), &verdict, 1);
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    std::printf("ELAPSED %.6f\n", elapsed.count());
    printOwnUsage();
    if (verdict != kAgreed) {
        std::fputs("tcp_pair: the receiver's digest differs\n", stderr);
        return 1;
    }
    return 0;
}

[[noreturn]] void usageError() {
    std::fputs("usage: tcp_pair receive PORT OUT_FILE [--hash] | send HOST PORT FILE [--hash]\n", stderr);
    std::exit(64);
}

// Whether the arguments from `first` on ask for hashing; anything else is a usage error.
bool hashingOption(int argc, char** argv, int first) {
    if (argc == first) return false;
    if (argc == first + 1 && std::string_view(argv[first]) == "--hash") return true;
    usageError();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "receive" && argc >= 4) return receive(std::atoi(argv[2]), argv[3], hashingOption(argc, argv, 4));
    if (mode == "send" && argc >= 5) return send(argv[2], std::atoi(argv[3]), argv[4], hashingOption(argc, argv, 5));
    usageError();
}
