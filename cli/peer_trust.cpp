#include "cli/peer_trust.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iostream>

#include "platform/tls/texts.h"
#include "transfer/sha256.h"

namespace cli {

namespace {

// Fewer digits than this would let someone make a key that starts alike.
constexpr std::size_t kShortestFingerprint = 16;

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string peerText(const std::string& address, const std::string& code, const platform::tls::Fingerprint& key) {
    return "對方 " + address + ",確認碼 " + code + ",金鑰指紋 " + transfer::toHex(key);
}

}  // namespace

bool pinMatches(const std::string& given, const std::string& code, const platform::tls::Fingerprint& fingerprint) {
    if (given == code) return true;
    const std::string wanted = lowered(given);
    return wanted.size() >= kShortestFingerprint && transfer::toHex(fingerprint).starts_with(wanted);
}

std::optional<bool> ConsoleTrust::askTerminal(const std::string& question) {
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) return std::nullopt;
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
}

bool ConsoleTrust::confirmNewPeer(const std::string& code, const platform::tls::Fingerprint& fingerprint,
                                  const std::string& address) {
    const std::string peer = peerText(address, code, fingerprint);
    if (!options_.pin.empty()) {
        const bool matches = pinMatches(options_.pin, code, fingerprint);
        console_.error(std::string(matches ? "信任新的對方(符合 --pin):" : "拒絕新的對方(不符合 --pin):") + peer);
        return matches;
    }
    if (options_.trustNew) {
        console_.error("信任新的對方(--trust-new):" + peer);
        return true;
    }
    if (const std::optional<bool> answer = ask_(platform::tls::texts::newPeerQuestion(code) + "(" + peer + ")"))
        return *answer;
    console_.error("拒絕新的對方:" + peer + "。請與對方比對確認碼後,以 --trust-new 或 --pin 指定");
    return false;
}

bool ConsoleTrust::allowUnencrypted(const std::string& address, const platform::tls::Pin&,
                                    platform::tls::PlainReason why) {
    const std::string question =
        platform::tls::texts::plainQuestion(address, why == platform::tls::PlainReason::OlderCopy);
    if (options_.allowPlain) {
        console_.error(question + "(--allow-plain:傳送)");
        return true;
    }
    console_.error(question + "(未傳送;加上 --allow-plain 才會傳送)");
    return false;
}

}  // namespace cli
