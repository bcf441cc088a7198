// Who this copy trusts on the fast mode's TLS connections, and the questions
// its user answers about it. SecurePeers holds the installation's identity,
// the TLS settings made from it and the pinned peers; PeerTrust is the user,
// as each front end asks (the window a question box, the command line its
// options or a y/N on the terminal).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/tls/identity.h"
#include "platform/tls/pins.h"
#include "platform/tls/tls_session.h"

namespace platform::tls {

// Why a send to a pinned peer would go without encryption.
enum class PlainReason {
    OlderCopy,   // the peer's copy of the program runs no TLS
    NoFastMode,  // no fast-mode answer came: the classic protocol
};

class PeerTrust {
public:
    virtual ~PeerTrust() = default;
    // A peer whose key is not pinned showed `fingerprint` from `address`;
    // both users see `code`. True pins the key. Asked before any byte of a
    // file leaves, or (receiving) before the receiver reads the offer.
    virtual bool confirmNewPeer(const std::string& code, const Fingerprint& fingerprint,
                                const std::string& address) = 0;
    // A send to `address`, pinned as `pinned`, would go unencrypted for
    // `why`. True sends it anyway.
    virtual bool allowUnencrypted(const std::string& address, const Pin& pinned, PlainReason why) = 0;
};

// The answer of a copy whose front end asks no one: every new key and every
// unencrypted send to a pinned peer is refused.
class RefuseUnknownPeers final : public PeerTrust {
public:
    bool confirmNewPeer(const std::string&, const Fingerprint&, const std::string&) override { return false; }
    bool allowUnencrypted(const std::string&, const Pin&, PlainReason) override { return false; }
};

class SecurePeers {
public:
    // Loads (or makes) the identity kept in `folder` and reads its pins once,
    // so that a damaged or foreign file is found at start. Raises
    // transfer::InOutError, whose text names the file and why.
    SecurePeers(const std::filesystem::path& folder, PeerTrust& trust);
    SecurePeers(const SecurePeers&) = delete;
    SecurePeers& operator=(const SecurePeers&) = delete;

    const TlsContext& context() const noexcept { return context_; }
    const Fingerprint& own() const noexcept { return context_.ownFingerprint(); }
    PinStore& pins() noexcept { return pins_; }

    // The fingerprint pinned for `address`, the latest when several were:
    // the one the handshake must see.
    std::optional<Pin> pinnedAt(const std::string& address) const;
    // Whether a peer with this key needs no question: this installation's
    // own, or a pinned one.
    bool trusted(const Fingerprint& fingerprint) const;
    // The name a peer at an address with a key goes by, as far as this copy
    // heard (discovery): kept with a pin as a hint for the user; empty when
    // none is known.
    using NameHints = std::function<std::string(const std::string& address, const Fingerprint& fingerprint)>;
    void setNameHints(NameHints hints) { nameHints_ = std::move(hints); }
    // Asks the user about a new key and pins it on a yes, with the name
    // hint known for it. A failure of the question or of the pin file counts
    // as a no.
    bool confirmNewPeer(const std::string& code, const Fingerprint& fingerprint, const std::string& address);
    // Whether a send to `address` may go unencrypted for `why`: yes when the
    // address is pinned to no key, otherwise the user decides.
    bool mayGoPlain(const std::string& address, PlainReason why);
    // The warning for a pinned peer that showed another key.
    std::string keyChanged(const std::string& address, const std::optional<Fingerprint>& presented) const;

private:
    Identity identity_;
    TlsContext context_;
    PinStore pins_;
    PeerTrust& trust_;
    NameHints nameHints_;
};

}  // namespace platform::tls
