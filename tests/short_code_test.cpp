#include "transfer/fast/short_code.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using transfer::fast::AcceptingCode;
using transfer::fast::CodeBinding;
using transfer::fast::CodeExchangeError;
using transfer::fast::CodeNonce;
using transfer::fast::ConnectingCode;
using transfer::fast::Fingerprint;
using transfer::fast::shortCode;

namespace {

template <class Array>
Array filled(std::uint8_t value) {
    Array bytes{};
    bytes.fill(value);
    return bytes;
}

std::vector<std::uint8_t> material(std::uint8_t first) {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

const Fingerprint kConnectingKey = filled<Fingerprint>(0x22);
const Fingerprint kAcceptingKey = filled<Fingerprint>(0x11);
const CodeNonce kRa = filled<CodeNonce>(0xAA);
const CodeNonce kRb = filled<CodeNonce>(0xBB);

// Runs the three messages between two sides, as the wire would carry them.
std::pair<std::string, std::string> exchange(ConnectingCode& connecting, AcceptingCode& accepting) {
    const std::string answer = accepting.answer(connecting.commitment());
    accepting.check(connecting.reveal(answer));
    return {connecting.code(), accepting.code()};
}

// Fixed by an independent computation (Python's hashlib over the same
// length-prefixed fields), so that two builds of the program agree on codes.
TEST(ShortCode, KnownAnswerAndBothSidesAgree) {
    const CodeBinding connectingView{material(0), kConnectingKey, kAcceptingKey};
    const CodeBinding acceptingView{material(0), kAcceptingKey, kConnectingKey};
    EXPECT_EQ(shortCode(connectingView, kRa, kRb), "378340");

    ConnectingCode connecting(connectingView, kRa);
    AcceptingCode accepting(acceptingView, kRb);
    EXPECT_TRUE(connecting.code().empty());
    const auto [mine, theirs] = exchange(connecting, accepting);
    EXPECT_EQ(mine, "378340");
    EXPECT_EQ(theirs, "378340");
}

// Every input reaches the code: one byte changed in any of them gives
// another code (for these inputs; a dropped field would give the same).
TEST(ShortCode, EachInputChangesTheCode) {
    const CodeBinding base{material(0), kConnectingKey, kAcceptingKey};
    const std::string expected = shortCode(base, kRa, kRb);
    const std::vector<std::pair<const char*, std::function<void(CodeBinding&, CodeNonce&, CodeNonce&)>>> changes = {
        {"keying material", [](CodeBinding& b, CodeNonce&, CodeNonce&) { b.keyingMaterial[31] ^= 1; }},
        {"longer keying material", [](CodeBinding& b, CodeNonce&, CodeNonce&) { b.keyingMaterial.push_back(0); }},
        {"own fingerprint", [](CodeBinding& b, CodeNonce&, CodeNonce&) { b.own[0] ^= 1; }},
        {"peer fingerprint", [](CodeBinding& b, CodeNonce&, CodeNonce&) { b.peer[31] ^= 1; }},
        {"connecting nonce", [](CodeBinding&, CodeNonce& ra, CodeNonce&) { ra[5] ^= 1; }},
        {"accepting nonce", [](CodeBinding&, CodeNonce&, CodeNonce& rb) { rb[5] ^= 1; }},
        {"nonces swapped", [](CodeBinding&, CodeNonce& ra, CodeNonce& rb) { std::swap(ra, rb); }},
    };
    for (const auto& [name, change] : changes) {
        CodeBinding binding = base;
        CodeNonce ra = kRa;
        CodeNonce rb = kRb;
        change(binding, ra, rb);
        EXPECT_NE(shortCode(binding, ra, rb), expected) << name;
    }
}

// Someone in the middle runs a handshake with each side, so each side sees
// its own exporter and the middle's key for the other. Relaying the nonces
// unchanged, or answering each side with nonces of its own, leaves the two
// users with codes that differ.
TEST(ShortCode, AManInTheMiddleLeavesDifferentCodes) {
    const Fingerprint middleKey = filled<Fingerprint>(0x33);
    ConnectingCode connecting({material(0), kConnectingKey, middleKey}, kRa);
    AcceptingCode accepting({material(100), kAcceptingKey, middleKey}, kRb);
    // The middle's own sides, toward each user.
    AcceptingCode towardConnecting({material(0), middleKey, kConnectingKey}, filled<CodeNonce>(0x01));
    ConnectingCode towardAccepting({material(100), middleKey, kAcceptingKey}, filled<CodeNonce>(0x02));

    // Relayed: the accepting side checks the connecting side's own nonce.
    const std::string commitment = connecting.commitment();
    accepting.check(connecting.reveal(accepting.answer(commitment)));
    EXPECT_NE(connecting.code(), accepting.code());

    // Two exchanges of its own: each user agrees with the middle, not with the other.
    ConnectingCode user1({material(0), kConnectingKey, middleKey}, kRa);
    AcceptingCode user2({material(100), kAcceptingKey, middleKey}, kRb);
    const auto [first, middleFirst] = exchange(user1, towardConnecting);
    const auto [middleSecond, second] = exchange(towardAccepting, user2);
    EXPECT_EQ(first, middleFirst);
    EXPECT_EQ(second, middleSecond);
    EXPECT_NE(first, second);
}

// Messages that break the exchange's rules end it, before any code is known.
TEST(ShortCode, BrokenExchangesAreRefused) {
    const CodeBinding connectingView{material(0), kConnectingKey, kAcceptingKey};
    const CodeBinding acceptingView{material(0), kAcceptingKey, kConnectingKey};
    const std::string ra(kRa.begin(), kRa.end());
    const std::vector<std::pair<const char*, std::function<void(ConnectingCode&, AcceptingCode&)>>> cases = {
        {"reveal that is not the committed nonce",
         [](ConnectingCode& c, AcceptingCode& a) {
             c.reveal(a.answer(c.commitment()));
             a.check(std::string(32, 'x'));
         }},
        {"reveal before any commitment", [&](ConnectingCode&, AcceptingCode& a) { a.check(ra); }},
        {"commitment of 31 bytes", [](ConnectingCode& c, AcceptingCode& a) { a.answer(c.commitment().substr(1)); }},
        {"second commitment",
         [](ConnectingCode& c, AcceptingCode& a) {
             a.answer(c.commitment());
             a.answer(c.commitment());
         }},
        {"reveal of 33 bytes",
         [&](ConnectingCode& c, AcceptingCode& a) {
             a.answer(c.commitment());
             a.check(ra + "x");
         }},
        {"answer of 0 bytes", [](ConnectingCode& c, AcceptingCode&) { c.reveal(""); }},
        {"second answer",
         [](ConnectingCode& c, AcceptingCode& a) {
             const std::string answer = a.answer(c.commitment());
             c.reveal(answer);
             c.reveal(answer);
         }},
    };
    for (const auto& [name, run] : cases) {
        ConnectingCode connecting(connectingView, kRa);
        AcceptingCode accepting(acceptingView, kRb);
        EXPECT_THROW(run(connecting, accepting), CodeExchangeError) << name;
        EXPECT_TRUE(accepting.code().empty()) << name;
    }
}

}  // namespace
