// The benchmark's reference pair: the least a stop-and-wait transfer with the
// program's own datagrams can cost. No event loop, no window: the sender sends
// a probe "OK" and an offer "OP", then "DA" + up to 1024 bytes for each block,
// then "CL", and waits for a 2-byte "AK" after each; the receiver answers
// every datagram with "AK" and ends after "CL". Either side also works with a
// copy of the program as its peer.
//
// Both file operations stay inside the pair's turnarounds: the sender reads a
// block from its file only after the "AK" to the one before, and the receiver
// writes a block to its file before it sends the "AK". The program does
// neither there: it answers a block before writing it, and reads the next
// block while the last one travels. The pair is therefore the cost of one
// datagram each way per block with a plain read and write in between, not a
// copy of the program's order.
//
//   limit_pair receive PORT OUT_FILE [--poll | --poll-yield] [--delay MICROSECONDS]
//   limit_pair send HOST PORT FILE [--poll | --poll-yield] [--delay MICROSECONDS]
//   limit_pair run COMMAND [ARGS...]   runs a command, then prints its usage
//
// A side waits for the other's datagram in a blocking receive, so that it
// sleeps until the datagram comes. With --poll it asks the socket again and
// again without sleeping (MSG_DONTWAIT), keeping its processor: the fastest
// pair when each side has a processor of its own. With --poll-yield it hands
// the processor over between asks (sched_yield), so that a peer on the same
// processor runs; a pair that only spins there waits out the scheduler's time
// slices. --delay makes a slow peer: each datagram is answered (the receiver)
// or followed by the next (the sender) that long after the one before it came
// in, busy-waiting. The sender sends from PORT, as the program does.
//
// The receiver prints "READY" once it listens and "USAGE <user s> <sys s>
// <max resident KiB>" when the first datagram came; the sender prints "ELAPSED
// <seconds>" from its first block to the answer to "CL". Every mode ends with "RUSAGE <user s> <sys s> <max resident
// KiB>", the same line form_driver prints; "run" reports the command's own usage with that of the children it waited
// for, which is how the benchmark measures TFTP.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/pair_support.h"
#include "transfer/unique_fd.h"

namespace {

using namespace bench;

constexpr std::size_t kBlockSize = 1024;
constexpr int kReplySeconds = 10;  // the program's wait for the reply to a block

// How a side waits for its peer's datagram, and how late it answers.
struct Waiting {
    bool poll = false;
    bool yield = false;  // hands the processor over between looks
    std::chrono::microseconds delay{0};
};

UniqueFd udpSocket(int localPort) {
    UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket) fail("socket");
    const sockaddr_in local = address(nullptr, localPort);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) fail("bind");
    const timeval limit{kReplySeconds, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
}

// The next datagram, as recvfrom gives it, however the side waits: -1 with
// errno EAGAIN once kReplySeconds have passed without one.
ssize_t receiveNext(int socket, const Waiting& waiting, char* data, std::size_t size, sockaddr_in* from) {
    socklen_t fromLength = sizeof *from;
    auto* source = reinterpret_cast<sockaddr*>(from);
    if (!waiting.poll) return ::recvfrom(socket, data, size, 0, source, &fromLength);
    const auto end = Clock::now() + std::chrono::seconds(kReplySeconds);
    for (;;) {
        const ssize_t n = ::recvfrom(socket, data, size, MSG_DONTWAIT, source, &fromLength);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        if (waiting.yield) ::sched_yield();
        if (Clock::now() >= end) return -1;
    }
}

// A slow peer: busy-waits until `delay` after `since`.
void holdUntil(Clock::time_point since, std::chrono::microseconds delay) {
    if (delay.count() == 0) return;
    while (Clock::now() - since < delay) {
    }
}

int receive(int port, const char* outPath, const Waiting& waiting) {
    const UniqueFd socket = udpSocket(port);
    const UniqueFd out(::open(outPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) fail(outPath);
    std::puts("READY");
    std::fflush(stdout);
    std::array<char, 2048> datagram{};
    bool first = true;
    for (;;) {
        sockaddr_in from{};
        const ssize_t n = receiveNext(socket.get(), waiting, datagram.data(), datagram.size(), &from);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("receive");
        const auto arrived = Clock::now();
        // A polling receiver spins while it waits for the sender to start:
        // its usage so far is not the transfer's.
        if (first) printOwnUsage(stdout, "USAGE");
        first = false;
        if (n < 2) continue;
        const std::string_view tag(datagram.data(), 2);
        if (tag == "DA") writeAll(out.get(), datagram.data() + 2, static_cast<std::size_t>(n) - 2);
        holdUntil(arrived, waiting.delay);
        ::sendto(socket.get(), "AK", 2, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        if (tag == "CL") break;
    }
    printOwnUsage();
    return 0;
}

// Sends one datagram and waits for its "AK"; false when none came in time.
bool request(int socket, const Waiting& waiting, const sockaddr_in& to, const char* data, std::size_t size) {
    ::sendto(socket, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    std::array<char, 16> reply{};
    for (;;) {
        sockaddr_in from{};
        const ssize_t n = receiveNext(socket, waiting, reply.data(), reply.size(), &from);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 2 && std::string_view(reply.data(), 2) == "AK") {
            holdUntil(Clock::now(), waiting.delay);
            return true;
        }
    }
}

int send(const char* host, int port, const char* path, const Waiting& waiting) {
    // Bound to the port it sends to, like the program: a copy of the program
    // as the receiver answers to that port.
    const UniqueFd socket = udpSocket(port);
    const sockaddr_in to = address(host, port);
    const UniqueFd in(::open(path, O_RDONLY | O_CLOEXEC));
    if (!in) fail(path);
    const std::string name = "limit.bin";
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) fail(path);
    char size[24];
    std::snprintf(size, sizeof size, "%10lld", static_cast<long long>(std::min<off_t>(info.st_size, INT32_MAX)));
    const std::string offer = "OP" + std::string(size) + name;
    const std::string close = "CL" + name;
    if (!request(socket.get(), waiting, to, "OK", 2)) fail("no reply to OK");
    if (!request(socket.get(), waiting, to, offer.data(), offer.size())) fail("no reply to OP");
    std::array<char, 2 + kBlockSize> message{'D', 'A'};
    const auto start = Clock::now();
    for (;;) {
        const ssize_t k = ::read(in.get(), message.data() + 2, kBlockSize);
        if (k < 0) fail("read");
        if (k == 0) break;
        if (!request(socket.get(), waiting, to, message.data(), 2 + static_cast<std::size_t>(k))) fail("no reply");
    }
    if (!request(socket.get(), waiting, to, close.data(), close.size())) fail("no reply to CL");
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    std::printf("ELAPSED %.3f\n", elapsed.count());
    printOwnUsage();
    return 0;
}

pid_t runningChild = 0;

// A server such as in.tftpd runs until it is told to stop: the signal that
// stops this wrapper goes on to the command, whose usage is then reported.
void forwardSignal(int signal) {
    if (runningChild > 0) ::kill(runningChild, signal);
}

int run(char** command) {
    const pid_t child = ::fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        ::execvp(command[0], command);
        fail(command[0]);
    }
    runningChild = child;
    struct sigaction forward {};
    forward.sa_handler = forwardSignal;
    ::sigaction(SIGTERM, &forward, nullptr);
    ::sigaction(SIGINT, &forward, nullptr);
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0)
        if (errno != EINTR) fail("wait");
    std::fflush(stdout);
    printUsage(usage);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

[[noreturn]] void usageError() {
    std::fputs(
        "usage: limit_pair receive PORT OUT_FILE [--poll | --poll-yield] [--delay US] | send HOST PORT "
        "FILE [--poll | --poll-yield] [--delay US] | run COMMAND [ARGS...]\n",
        stderr);
    std::exit(64);
}

// The options after a mode's own arguments.
Waiting waitingOptions(int argc, char** argv, int first) {
    Waiting waiting;
    for (int i = first; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--poll")
            waiting.poll = true;
        else if (option == "--poll-yield")
            waiting.poll = waiting.yield = true;
        else if (option == "--delay" && i + 1 < argc)
            waiting.delay = std::chrono::microseconds(std::atoi(argv[++i]));
        else
            usageError();
    }
    return waiting;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "receive" && argc >= 4) return receive(std::atoi(argv[2]), argv[3], waitingOptions(argc, argv, 4));
    if (mode == "send" && argc >= 5) return send(argv[2], std::atoi(argv[3]), argv[4], waitingOptions(argc, argv, 5));
    if (mode == "run" && argc >= 3) return run(argv + 2);
    usageError();
}
