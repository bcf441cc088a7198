// `peers`: what the secure connection knows of other copies, and forgetting
// one of them.
#include <ctime>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "platform/tls/identity.h"
#include "platform/tls/pins.h"
#include "transfer/errors.h"
#include "transfer/sha256.h"

namespace cli {

namespace {

std::string utcText(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm parts{};
    char text[32] = {};
    if (::gmtime_r(&seconds, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
        return "?";
    return text;
}

std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool named(const platform::tls::Pin& pin, const std::string& peer) {
    return pin.addressHint == peer || transfer::toHex(pin.fingerprint).starts_with(lowered(peer));
}

void list(Console& console, const std::filesystem::path& folder) {
    const auto identity = platform::tls::Identity::loadOrCreate(folder);
    const std::string own = transfer::toHex(identity.fingerprint());
    console.event("identity", "本機的金鑰指紋 " + own, {{"fingerprint", QString::fromStdString(own)}});
    const auto pins = platform::tls::PinStore(folder).all();
    if (pins.empty()) console.event("no-peers", "尚未記住任何對方");
    for (const auto& pin : pins) {
        const std::string fingerprint = transfer::toHex(pin.fingerprint);
        const std::string when = utcText(pin.pinnedAt);
        console.event("peer",
                      fingerprint + "  " + (pin.nameHint.empty() ? "-" : pin.nameHint) + "  " +
                          (pin.addressHint.empty() ? "-" : pin.addressHint) + "  " + when,
                      {{"fingerprint", QString::fromStdString(fingerprint)},
                       {"name", QString::fromStdString(pin.nameHint)},
                       {"address", QString::fromStdString(pin.addressHint)},
                       {"pinned", QString::fromStdString(when)}});
    }
}

int forget(Console& console, const std::filesystem::path& folder, const std::string& peer) {
    platform::tls::PinStore pins(folder);
    std::vector<platform::tls::Pin> matching;
    for (const auto& pin : pins.all())
        if (named(pin, peer)) matching.push_back(pin);
    if (matching.empty()) {
        console.error("沒有符合 " + peer + " 的已記住對方");
        return kExitUsage;
    }
    for (const auto& pin : matching) {
        pins.forget(pin.fingerprint);
        const std::string fingerprint = transfer::toHex(pin.fingerprint);
        console.event("forgotten", "已移除 " + fingerprint + "(" + pin.addressHint + ")",
                      {{"fingerprint", QString::fromStdString(fingerprint)},
                       {"address", QString::fromStdString(pin.addressHint)}});
    }
    return kExitDone;
}

}  // namespace

int runPeers(const PeersOptions& options) {
    Console console({options.json, false, false});
    const std::filesystem::path folder = platform::tls::Identity::defaultFolder();
    try {
        if (options.forget) return forget(console, folder, *options.forget);
        list(console, folder);
        return kExitDone;
    } catch (const transfer::Exception& error) {
        console.error(error.what());
        return kExitKeyFileRefused;
    }
}

}  // namespace cli
