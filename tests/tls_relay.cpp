// Someone in the middle, for the scripted tests on hosts in namespaces: a
// TCP relay with a key of its own that ends TLS on both sides. Each
// connection it takes (the test's firewall redirects the sender's to it) is
// answered as the receiver would, under the relay's key, and passed on to the
// receiver over a TLS session of its own, the bytes between them unchanged.
// One connection at a time; a side that refuses the relay's key ends that
// connection, and the relay takes the next.
//   tls_relay KEY_FOLDER LISTEN_PORT TARGET_ADDRESS TARGET_PORT
// prints "READY FINGERPRINT" once it listens, and "HANDSHAKE OK" or
// "HANDSHAKE REFUSED" for each connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/tls/identity.h"
#include "platform/tls/tls_session.h"
#include "transfer/sha256.h"
#include "transfer/unique_fd.h"

namespace {

using platform::tls::TlsRole;
using platform::tls::TlsSession;

sockaddr_in addressOf(const char* ip, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ip, &address.sin_addr) != 1) throw std::runtime_error("not an IPv4 address");
    return address;
}

UniqueFd listenOn(int port) {
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int yes = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in any = addressOf("0.0.0.0", port);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        ::listen(listener.get(), 4) != 0)
        throw std::runtime_error("the relay cannot listen");
    return listener;
}

// Moves what `from` decrypted to `to`; false once either end closed.
bool pass(TlsSession& from, TlsSession& to, std::string& held, std::vector<char>& buffer) {
    const auto read = from.read(buffer);
    held.append(buffer.data(), read.bytes);
    if (!held.empty()) {
        const auto wrote = to.write(held);
        held.erase(0, wrote.bytes);
        if (wrote.closed) return false;
    }
    return !read.closed;
}

void relay(const platform::tls::TlsContext& context, UniqueFd fromSender, const sockaddr_in& target) {
    using namespace std::chrono_literals;
    UniqueFd toReceiver(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(toReceiver.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return;
    ::fcntl(fromSender.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(toReceiver.get(), F_SETFL, O_NONBLOCK);
    TlsSession senderSide(context, fromSender.get(), TlsRole::Accepting);
    TlsSession receiverSide(context, toReceiver.get(), TlsRole::Connecting);
    std::string toReceiverBytes, toSenderBytes;
    std::vector<char> buffer(64 * 1024);
    bool told = false;
    // A connection that stops moving ends with the test's; this only keeps
    // a forgotten relay from holding on for ever.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    try {
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd polled[2] = {{fromSender.get(), POLLIN, 0}, {toReceiver.get(), POLLIN, 0}};
            ::poll(polled, 2, 5);
            if (!senderSide.established()) senderSide.handshake();
            if (!receiverSide.established()) receiverSide.handshake();
            if (!senderSide.established() || !receiverSide.established()) continue;
            if (!told) {
                std::printf("HANDSHAKE OK\n");
                told = true;
            }
            if (!pass(senderSide, receiverSide, toReceiverBytes, buffer) ||
                !pass(receiverSide, senderSide, toSenderBytes, buffer))
                return;
        }
    } catch (const platform::tls::TlsError& error) {
        std::printf("HANDSHAKE REFUSED %s\n", error.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: tls_relay KEY_FOLDER LISTEN_PORT TARGET_ADDRESS TARGET_PORT\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        const auto identity = platform::tls::Identity::loadOrCreate(argv[1]);
        const platform::tls::TlsContext context(identity);
        const sockaddr_in target = addressOf(argv[3], std::atoi(argv[4]));
        const UniqueFd listener = listenOn(std::atoi(argv[2]));
        std::printf("READY %s\n", transfer::toHex(identity.fingerprint()).c_str());
        for (;;) {
            UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (accepted) relay(context, std::move(accepted), target);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tls_relay: %s\n", error.what());
        return 1;
    }
}
