// A link with a round trip of a few milliseconds, for the fast-mode
// benchmark, where the kernel has no netem: the middle namespace routes every
// packet between the two hosts into a TUN device, and this relay reads each
// one there, holds it for the delay and writes it back, where the kernel
// routes it on to its host. Every packet gets the same delay, and they leave
// in the order they came, so nothing is reordered; nothing is dropped while
// the queue has room.
//
//   delay_relay TUN_NAME DELAY_MICROSECONDS
//
// TUN_NAME is a TUN device (IFF_TUN, no packet information) made beforehand
// with `ip tuntap add NAME mode tun`. The relay prints "READY" once it holds
// the device, and at SIGTERM or SIGINT ends with "RELAYED <packets> <bytes>",
// "HELD_MOST <packets> <bytes>" (the queue at its fullest), "LATE <most µs>
// <mean µs>" (how long after its time a packet left) and "RUSAGE <user s>
// <sys s> <max resident KiB>".
//
// The queue is bounded (kMaxHeldBytes, kMaxHeldPackets): when it is full the
// relay stops reading the device until the oldest packets leave, and the
// kernel's own queue in front of the device takes the rest, as a router's
// would. One thread, one poll; the poll's timeout is the next packet's time.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "transfer/unique_fd.h"

namespace {

constexpr std::size_t kMaxHeldBytes = 32 * 1024 * 1024;
constexpr std::size_t kMaxHeldPackets = 65536;
constexpr std::size_t kLargestPacket = 65536;
// Packets read before the relay looks again for packets due: a long burst
// read at once would hold back those that are due meanwhile.
constexpr int kReadsPerTurn = 16;

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopRequested = 0;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "delay_relay: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

UniqueFd openTun(const char* name) {
    UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!tun) fail("/dev/net/tun");
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name);
    if (::ioctl(tun.get(), TUNSETIFF, &request) != 0) fail(std::string("TUNSETIFF ") + name);
    return tun;
}

struct Packet {
    Clock::time_point due;
    std::vector<char> bytes;
};

class Relay {
public:
    Relay(UniqueFd tun, std::chrono::microseconds delay)
        : tun_(std::move(tun)), delay_(delay), scratch_(kLargestPacket) {}

    void run(const sigset_t& whilePolling) {
        while (!stopRequested) {
            sendDue();
            pollfd device{tun_.get(), static_cast<short>(hasRoom() ? POLLIN : 0), 0};
            timespec timeout{};
            const timespec* wait = nullptr;
            if (!held_.empty()) {
                const auto left = std::max(held_.front().due - Clock::now(), Clock::duration::zero());
                const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                timeout = {static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
                wait = &timeout;
            }
            if (::ppoll(&device, 1, wait, &whilePolling) < 0 && errno != EINTR) fail("ppoll");
            if (device.revents & POLLIN) takeWaiting();
        }
    }

    void report() const {
        std::printf("RELAYED %llu %llu\n", static_cast<unsigned long long>(relayedPackets_),
                    static_cast<unsigned long long>(relayedBytes_));
        std::printf("HELD_MOST %zu %zu\n", mostPackets_, mostBytes_);
        const double mean = relayedPackets_ > 0 ? lateSum_.count() / static_cast<double>(relayedPackets_) : 0;
        std::printf("LATE %lld %.1f\n", static_cast<long long>(lateMost_.count()), mean);
    }

private:
    bool hasRoom() const { return heldBytes_ + kLargestPacket <= kMaxHeldBytes && held_.size() < kMaxHeldPackets; }

    // Reads the packets the device holds, a few at a time, while the queue has room.
    void takeWaiting() {
        for (int reads = 0; reads < kReadsPerTurn && hasRoom(); ++reads) {
            const ssize_t got = ::read(tun_.get(), scratch_.data(), scratch_.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (got < 0) fail("read");
            const auto size = static_cast<std::size_t>(got);
            held_.push_back({Clock::now() + delay_, std::vector<char>(scratch_.begin(), scratch_.begin() + got)});
            heldBytes_ += size;
            mostPackets_ = std::max(mostPackets_, held_.size());
            mostBytes_ = std::max(mostBytes_, heldBytes_);
        }
    }

    // Writes back every packet whose time has come, oldest first.
    void sendDue() {
        while (!held_.empty()) {
            const auto now = Clock::now();
            Packet& packet = held_.front();
            if (packet.due > now) return;
            const ssize_t put = ::write(tun_.get(), packet.bytes.data(), packet.bytes.size());
            if (put < 0 && errno == EINTR) continue;
            if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // tried again after the poll
            if (put < 0) fail("write");
            const auto late = std::chrono::duration_cast<std::chrono::microseconds>(now - packet.due);
            lateMost_ = std::max(lateMost_, late);
            lateSum_ += late;
            ++relayedPackets_;
            relayedBytes_ += packet.bytes.size();
            heldBytes_ -= packet.bytes.size();
            held_.pop_front();
        }
    }

    UniqueFd tun_;
    std::chrono::microseconds delay_;
    std::vector<char> scratch_;
    std::deque<Packet> held_;
    std::size_t heldBytes_ = 0;
    std::size_t mostPackets_ = 0;
    std::size_t mostBytes_ = 0;
    unsigned long long relayedPackets_ = 0;
    unsigned long long relayedBytes_ = 0;
    std::chrono::microseconds lateMost_{0};
    std::chrono::microseconds lateSum_{0};
};

void printOwnUsage() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    std::printf("RUSAGE %.3f %.3f %ld\n", seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: delay_relay TUN_NAME DELAY_MICROSECONDS\n", stderr);
        return 64;
    }
    // The stop signals are held except inside the poll, so that one that
    // comes is seen there and the relay ends after a whole step.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigset_t whilePolling;
    ::sigprocmask(SIG_BLOCK, &stops, &whilePolling);
    struct sigaction stop {};
    stop.sa_handler = [](int) { stopRequested = 1; };
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    // Wake-ups on time: the default timer slack (50 µs) would add to every delay.
    ::prctl(PR_SET_TIMERSLACK, 1UL);

    Relay relay(openTun(argv[1]), std::chrono::microseconds(std::atoi(argv[2])));
    std::puts("READY");
    std::fflush(stdout);
    relay.run(whilePolling);
    relay.report();
    printOwnUsage();
    return 0;
}
