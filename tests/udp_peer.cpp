// A scripted UDP peer for tests of whole programs: it sends the datagrams a
// script gives and checks the replies, so that a test can play a sender that
// the program cannot tell from a real one, or a hostile one.
//
//   udp_peer --bind PORT HOST PORT < SCRIPT
//
// Each line of SCRIPT is one step:
//   > BYTES    send BYTES as one datagram to HOST:PORT; "\xNN" and "\\"
//              stand for one byte
//   >> BYTES   send BYTES twice at once, as a datagram copied on its way
//              arrives: one buffer the kernel cuts into two datagrams
//              (UDP_SEGMENT), which reach the peer's socket together; two
//              sends, even in one sendmmsg call, leave a gap that a loaded
//              machine widens past the peer's answer to the first
//   < TAG      wait up to 10 s for a datagram and check that it starts with
//              TAG ("AK", "NK")
//   ~ MS       wait MS milliseconds and check that no datagram comes meanwhile
//              (a request that must go unanswered)
//   # MS       count the datagrams that come within MS milliseconds and
//              print "count N"
// Exit code 0 when every step passed; 1 with a message on the first failure.
#include <arpa/inet.h>
#include <poll.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "transfer/unique_fd.h"

namespace {

constexpr int kReplyTimeoutMs = 10000;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "udp_peer: %s\n", what.c_str());
    std::exit(1);
}

std::string unescape(const std::string& text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            bytes.push_back('\\');
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            bytes.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
            i += 3;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return bytes;
}

// Both copies of `datagram` in one send whose buffer the kernel segments.
bool sendTwiceAtOnce(int socket, const sockaddr_in& remote, const std::string& datagram) {
    std::string both = datagram + datagram;
    iovec piece{both.data(), both.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&remote);
    message.msg_namelen = sizeof remote;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* segment = CMSG_FIRSTHDR(&message);
    segment->cmsg_level = SOL_UDP;
    segment->cmsg_type = UDP_SEGMENT;
    segment->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(datagram.size());
    std::memcpy(CMSG_DATA(segment), &size, sizeof size);
    return ::sendmsg(socket, &message, 0) == static_cast<ssize_t>(both.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::string(argv[1]) != "--bind") fail("usage: udp_peer --bind PORT HOST PORT < SCRIPT");
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fail("cannot bind");
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[4])));
    if (::inet_aton(argv[3], &remote.sin_addr) == 0) fail("bad address");

    std::string line;
    for (int number = 1; std::getline(std::cin, line); ++number) {
        if (line.rfind(">> ", 0) == 0) {
            if (!sendTwiceAtOnce(socket.get(), remote, unescape(line.substr(3))))
                fail("send failed at line " + std::to_string(number));
        } else if (line.rfind("> ", 0) == 0) {
            const std::string datagram = unescape(line.substr(2));
            if (::sendto(socket.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&remote),
                         sizeof remote) < 0)
                fail("send failed at line " + std::to_string(number));
        } else if (line.rfind("< ", 0) == 0) {
            pollfd readable{socket.get(), POLLIN, 0};
            if (::poll(&readable, 1, kReplyTimeoutMs) != 1) fail("no reply at line " + std::to_string(number));
            char reply[2048];
            const ssize_t n = ::recv(socket.get(), reply, sizeof reply, 0);
            const std::string expected = line.substr(2);
            if (n < 0 || std::string(reply, static_cast<std::size_t>(n)).rfind(expected, 0) != 0)
                fail("line " + std::to_string(number) + ": expected " + expected + ", got " +
                     std::string(reply, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
        } else if (line.rfind("~ ", 0) == 0) {
            pollfd readable{socket.get(), POLLIN, 0};
            if (::poll(&readable, 1, std::stoi(line.substr(2))) != 0) {
                char reply[2048];
                const ssize_t n = ::recv(socket.get(), reply, sizeof reply, 0);
                fail("line " + std::to_string(number) + ": expected no reply, got " +
                     std::string(reply, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
            }
        } else if (line.rfind("# ", 0) == 0) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(line.substr(2)));
            int count = 0;
            for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
                pollfd readable{socket.get(), POLLIN, 0};
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
                if (::poll(&readable, 1, static_cast<int>(left) + 1) != 1) continue;
                char datagram[2048];
                if (::recv(socket.get(), datagram, sizeof datagram, 0) >= 0) ++count;
            }
            std::printf("count %d\n", count);
            std::fflush(stdout);
        } else if (!line.empty()) {
            fail("bad script line " + std::to_string(number) + ": " + line);
        }
    }
    return 0;
}
