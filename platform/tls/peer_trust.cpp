#include "platform/tls/peer_trust.h"

#include <algorithm>
#include <chrono>

#include "platform/tls/texts.h"
#include "transfer/errors.h"

namespace platform::tls {

SecurePeers::SecurePeers(const std::filesystem::path& folder, PeerTrust& trust)
    : identity_(Identity::loadOrCreate(folder)), context_(identity_), pins_(folder), trust_(trust) {
    pins_.all();
}

std::optional<Pin> SecurePeers::pinnedAt(const std::string& address) const {
    std::optional<Pin> latest;
    for (const Pin& pin : pins_.all())
        if (pin.addressHint == address && (!latest || pin.pinnedAt >= latest->pinnedAt)) latest = pin;
    return latest;
}

bool SecurePeers::trusted(const Fingerprint& fingerprint) const {
    return fingerprint == own() || pins_.lookup(fingerprint).has_value();
}

bool SecurePeers::confirmNewPeer(const std::string& code, const Fingerprint& fingerprint, const std::string& address) {
    try {
        if (!trust_.confirmNewPeer(code, fingerprint, address)) return false;
        std::string name = nameHints_ ? nameHints_(address, fingerprint) : std::string();
        // A hint that cannot be kept is left out rather than costing the pin.
        if (!PinStore::hintFits(name)) name.clear();
        pins_.pin(Pin{fingerprint, std::move(name), address, std::chrono::system_clock::now()});
        return true;
    } catch (const transfer::Exception&) {
        return false;
    }
}

bool SecurePeers::mayGoPlain(const std::string& address, PlainReason why) {
    const std::optional<Pin> pinned = pinnedAt(address);
    if (!pinned) return true;
    try {
        return trust_.allowUnencrypted(address, *pinned, why);
    } catch (const transfer::Exception&) {
        return false;
    }
}

std::string SecurePeers::keyChanged(const std::string& address, const std::optional<Fingerprint>& presented) const {
    const std::optional<Pin> pinned = pinnedAt(address);
    return texts::keyChanged(address, pinned ? transfer::toHex(pinned->fingerprint) : std::string(),
                             presented ? transfer::toHex(*presented) : std::string());
}

}  // namespace platform::tls
