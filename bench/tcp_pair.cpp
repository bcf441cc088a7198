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
#include <fcntl.h>
#include <netinet/in.h>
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
#include <vector>

#include "bench/pair_support.h"
#include "bench/stream_pair.h"
#include "transfer/unique_fd.h"

namespace {

using namespace bench;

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

int receive(int port, const char* outPath, bool hashing) {
    const UniqueFd listener = listenTcp(port);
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
    const UniqueFd socket = connectTcp(to);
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

}  // namespace

int main(int argc, char** argv) {
    return runPair(argc, argv, "usage: tcp_pair receive PORT OUT_FILE [--hash] | send HOST PORT FILE [--hash]\n",
                   receive, send);
}
