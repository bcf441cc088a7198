// The command line's answers about the fast mode's peers: a new peer's key is
// pinned with --trust-new (its code told on standard error), with --pin when
// it is the key or code given, or on a y/N asked on the terminal; without a
// terminal and without either it is refused. A pinned peer gets a send
// unencrypted only with --allow-plain.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cli/commands.h"
#include "cli/console.h"
#include "platform/tls/peer_trust.h"

namespace cli {

class ConsoleTrust final : public platform::tls::PeerTrust {
public:
    // Reads a y/N from the terminal; nothing when there is none to ask.
    using Asker = std::function<std::optional<bool>(const std::string& question)>;

    ConsoleTrust(Console& console, TrustOptions options, Asker ask = askTerminal)
        : console_(console), options_(std::move(options)), ask_(std::move(ask)) {}

    bool confirmNewPeer(const std::string& code, const platform::tls::Fingerprint& fingerprint,
                        const std::string& address) override;
    bool allowUnencrypted(const std::string& address, const platform::tls::Pin& pinned,
                          platform::tls::PlainReason why) override;

    // Standard input and standard error are a terminal: the question goes to
    // standard error, the answer is a line read from standard input.
    static std::optional<bool> askTerminal(const std::string& question);

private:
    Console& console_;
    TrustOptions options_;
    Asker ask_;
};

// Whether `given` (--pin) names this key or this connection's code: the code
// itself, or the fingerprint's hexadecimal digits, whole or their first 16
// or more, in either case.
bool pinMatches(const std::string& given, const std::string& code, const platform::tls::Fingerprint& fingerprint);

}  // namespace cli
