// The short code both users compare when two copies meet for the first time,
// so that each can pin the other's key knowing no one sat in between.
//
// Right after the TLS handshake the two sides trade three messages:
//   1. the connecting side: a commitment, SHA-256 of its random nonce ra;
//   2. the accepting side: its own random nonce rb;
//   3. the connecting side: ra, which the accepting side checks against 1.
// Both then derive the code from the handshake's exported keying material,
// both certificates' fingerprints (in sorted order) and both nonces. The
// accepting side picks rb before it learns ra, and the connecting side is
// bound to ra before it learns rb, so someone in the middle, who runs a
// handshake of its own with each side and so meets two different exporters,
// cannot steer the two codes to agree: it gets one guess per attempt, and
// grinding its own keys beforehand gains it nothing.
//
// The messages are byte strings; the fast mode's wire frames them. Nothing
// here knows sockets or TLS, so tests and fuzzers feed the sides directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/errors.h"
#include "transfer/sha256.h"

namespace transfer::fast {

inline constexpr std::size_t kCodeNonceSize = 32;
using CodeNonce = std::array<std::uint8_t, kCodeNonceSize>;
using Fingerprint = Sha256::Digest;
// Six decimal digits: one chance in a million for a guess.
inline constexpr int kCodeDigits = 6;

// A message of the exchange that breaks its rules: the wrong size, or a
// nonce that is not the one committed to. The exchange, and the connection,
// end; the text is for the user.
class CodeExchangeError : public Exception {
public:
    using Exception::Exception;
};

// What both sides take from the handshake: the keying material it exported
// and the two certificates' fingerprints, each side's own and its peer's.
struct CodeBinding {
    std::vector<std::uint8_t> keyingMaterial;
    Fingerprint own{};
    Fingerprint peer{};
};

// The code for a handshake and two nonces: kCodeDigits decimal digits.
std::string shortCode(const CodeBinding& binding, const CodeNonce& connecting, const CodeNonce& accepting);

// The connecting side. `nonce` must be fresh random bytes, never used again.
class ConnectingCode {
public:
    ConnectingCode(const CodeBinding& binding, const CodeNonce& nonce);

    // Message 1.
    std::string commitment() const;
    // Takes message 2 and gives message 3; the code is known from then on.
    // An answer of the wrong size, or a second one, raises CodeExchangeError.
    std::string reveal(std::string_view answer);
    // The code, once reveal() has run; empty before.
    const std::string& code() const noexcept { return code_; }

private:
    CodeBinding binding_;
    CodeNonce nonce_;
    bool revealed_ = false;
    std::string code_;
};

// The accepting side. `nonce` must be fresh random bytes, never used again.
class AcceptingCode {
public:
    AcceptingCode(const CodeBinding& binding, const CodeNonce& nonce);

    // Takes message 1 and gives message 2.
    std::string answer(std::string_view commitment);
    // Takes message 3; the code is known from then on. A nonce that is not
    // the one committed to raises CodeExchangeError, as does any message of
    // the wrong size or out of turn.
    void check(std::string_view reveal);
    const std::string& code() const noexcept { return code_; }

private:
    CodeBinding binding_;
    CodeNonce nonce_;
    std::string commitment_;
    std::string code_;
};

}  // namespace transfer::fast
