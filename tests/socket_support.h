// Helpers for tests of the platform layer and the window: a peer socket on
// loopback, and waiting while Qt handles events. Qt Core only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "transfer/fast/wire.h"
#include "transfer/wire.h"

namespace test_support {

// Handles events until the condition holds; false when it did not within the
// guard time (a failure of the test, not a measured time).
inline bool processEventsUntil(const std::function<bool()>& condition, int guardMs = 15000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > guardMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents();
        ::usleep(1000);
    }
    return true;
}

// Whether a socket of `type` can be bound to `port` on every address now.
inline bool portBindable(int type, int port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A port for a copy of the program: free for UDP, and for TCP too, since a
// copy takes fast transfers on the TCP port of its UDP number and stays
// classic when a TCP socket holds it. It is taken below the range the system
// gives out for outgoing connections, which the suite's other tests open by
// the hundred on a large machine: a port from that range, free when chosen,
// was soon held by one of them.
inline int freeUdpPort() {
    constexpr int kLowest = 10000;
    int below = 32768;  // the kernel's default start of the range
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(range, "%d", &below) != 1) below = 32768;
        std::fclose(range);
    }
    if (below <= kLowest + 1000) below = 65536;
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> ports(kLowest, below - 1);
    for (int tries = 0; tries < 1000; ++tries) {
        const int port = ports(pick);
        if (port != transfer::wire::kPort && portBindable(SOCK_DGRAM, port) && portBindable(SOCK_STREAM, port))
            return port;
    }
    throw std::runtime_error("no free port for a copy");
}

// A peer on a loopback address (127.0.0.1 unless told another, such as
// 127.0.0.2) that speaks raw datagrams to the program on 127.0.0.1.
// A sender's fast-mode probe ("FX"), which a classic peer sees once before
// the classic probe.
inline bool isFastProbe(const std::optional<std::string>& datagram) {
    return datagram && transfer::fast::decodeProbe(*datagram).has_value();
}

class PeerSocket {
public:
    explicit PeerSocket(int port = 0, const char* loopbackAddress = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (fd_ < 0 || ::inet_pton(AF_INET, loopbackAddress, &address.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error(std::string("peer socket cannot bind on ") + loopbackAddress);
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~PeerSocket() { ::close(fd_); }
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    int port() const { return port_; }

    void sendTo(int port, const std::string& datagram) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // The next datagram, handling Qt events while none is there.
    std::optional<std::string> receive(int guardMs = 15000) {
        std::optional<std::string> got;
        processEventsUntil([&] { return (got = tryReceive()).has_value(); }, guardMs);
        return got;
    }

    std::optional<std::string> tryReceive() const {
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace test_support
