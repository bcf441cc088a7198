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
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "transfer/fast/wire.h"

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

// A free UDP port on loopback, found by binding port 0.
inline int freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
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
