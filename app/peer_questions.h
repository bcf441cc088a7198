// The window's answers about the peers of the fast mode's secure connection:
// a question box before a new peer's key is trusted (both users compare the
// short code on their screens) and before a file goes unencrypted to a peer
// pinned before.
#pragma once

#include "platform/tls/peer_trust.h"

class EventPump;
class QWidget;

class PeerQuestions final : public platform::tls::PeerTrust {
public:
    PeerQuestions(EventPump& pump, QWidget& parent) : pump_(pump), parent_(parent) {}

    bool confirmNewPeer(const std::string& code, const platform::tls::Fingerprint& fingerprint,
                        const std::string& address) override;
    bool allowUnencrypted(const std::string& address, const platform::tls::Pin& pinned,
                          platform::tls::PlainReason why) override;

private:
    EventPump& pump_;
    QWidget& parent_;
};
