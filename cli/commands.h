// The two commands of udpfiletransfer-cli. Each returns the process's exit
// code; its arguments have been checked for form by the parser.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "transfer/wire.h"

namespace cli {

// Exit codes.
inline constexpr int kExitDone = 0;
inline constexpr int kExitTransferFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitPortInUse = 3;
// receive --once: the file was received, but its size is not the one its
// sender announced.
inline constexpr int kExitSizeDiffers = 4;
// The key file or the pinned peers' file of the secure connection was
// refused (damaged, or not safely this user's); it is left as it is.
inline constexpr int kExitKeyFileRefused = 5;

// What the command answers about the fast mode's peers (cli/peer_trust.h).
struct TrustOptions {
    bool trustNew = false;    // --trust-new: a new peer's key is pinned, its code told
    std::string pin;          // --pin: only this key (fingerprint or its start) or code
    bool allowPlain = false;  // --allow-plain: a pinned peer may get a send unencrypted
};

// One sender at a time: while the running reception's sender has sent a
// block (or had its offer accepted) this recently, an offer from anyone else
// is declined as busy. A reception quiet for longer has most likely lost its
// sender, and the next offer may replace it. The help text names it.
inline constexpr std::chrono::seconds kMovingReception{5};

struct CommonOptions {
    int port = transfer::wire::kPort;      // bound here
    int peerPort = transfer::wire::kPort;  // sent to
    bool json = false;
    // Only failures and errors are printed (see ConsoleSettings::quiet).
    bool quiet = false;
    // The live progress line even where standard error is no terminal, and
    // with quiet.
    bool progress = false;
    // Only the classic protocol: a send asks for no fast mode, a receive
    // answers no fast-mode probe and takes no TCP connection.
    bool classic = false;
    TrustOptions trust;
    // Finding other copies and being found: receive announces itself under
    // `name` (empty: the computer's name), send looks for a copy named by
    // its name. Off (--no-discovery): no discovery datagram, nothing published.
    bool discovery = true;
    std::string name;
};

struct SendOptions {
    CommonOptions common;
    std::string host;
    // One file sends exactly as the window sends one; several, or a folder,
    // go as a set (transfer::collectFiles).
    std::vector<std::filesystem::path> files;
};

struct ReceiveOptions {
    CommonOptions common;
    std::filesystem::path dir;  // the current folder unless --dir names one
    std::optional<std::string> peer;
    std::vector<std::string> allowedSenders;  // addresses "a.b.c.d"; empty: everyone
    std::optional<std::int64_t> maxSize;
    bool overwrite = false;
    bool once = false;
};

// send NAME: how long the copies found are looked through for one of that
// name, when NAME is neither an address nor a host name the system knows.
inline constexpr std::chrono::milliseconds kNameLookup{2000};

// list: browses this long, then prints what it found.
struct ListOptions {
    std::chrono::milliseconds wait{2000};
};

// `peers`: this installation's fingerprint and the pinned peers; with
// `forget`, forgets those whose fingerprint starts with it or whose address
// it is.
struct PeersOptions {
    std::optional<std::string> forget;
    bool json = false;
};

int runSend(const SendOptions& options);
int runReceive(const ReceiveOptions& options);
int runList(const ListOptions& options);
int runPeers(const PeersOptions& options);

}  // namespace cli
