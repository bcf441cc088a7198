#include "transfer/fast/short_code.h"

#include <algorithm>
#include <cstring>

#include "transfer/texts.h"

namespace transfer::fast {

namespace {

// Each hash of the exchange starts with a label of its own, so that no
// commitment can pass for a code's input or the other way round.
constexpr std::string_view kCommitLabel = "udpfiletransfer code commitment";
constexpr std::string_view kCodeLabel = "udpfiletransfer code";

std::span<const char> bytesOf(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A field of variable length goes in after its length (4 bytes, big-endian),
// so that no two different inputs hash alike.
void addField(Sha256& hash, std::span<const char> bytes) {
    const auto size = static_cast<std::uint32_t>(bytes.size());
    const char length[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                            static_cast<char>(size)};
    hash.update(length);
    hash.update(bytes);
}

// A digest or a nonce (both 32 bytes) as a message.
std::string asString(const Sha256::Digest& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string commitmentTo(std::span<const char> nonce) {
    Sha256 hash;
    addField(hash, kCommitLabel);
    addField(hash, nonce);
    return asString(hash.finish());
}

CodeNonce nonceOf(std::string_view message) {
    if (message.size() != kCodeNonceSize) throw CodeExchangeError(texts::kCodeExchangeBroken);
    CodeNonce nonce{};
    std::memcpy(nonce.data(), message.data(), nonce.size());
    return nonce;
}

// The digest's first 8 bytes as a number, modulo 10^digits: the bias of the
// modulo is below 10^-13.
std::string digitsOf(const Sha256::Digest& digest) {
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < 8; ++i) number = number << 8 | digest[i];
    std::string code(kCodeDigits, '0');
    for (auto digit = code.rbegin(); digit != code.rend(); ++digit, number /= 10)
        *digit = static_cast<char>('0' + number % 10);
    return code;
}

}  // namespace

std::string shortCode(const CodeBinding& binding, const CodeNonce& connecting, const CodeNonce& accepting) {
    // Sorted, so that both sides, each with its own first, hash alike.
    const auto [low, high] = std::minmax(binding.own, binding.peer);
    Sha256 hash;
    addField(hash, kCodeLabel);
    addField(hash, bytesOf(binding.keyingMaterial));
    addField(hash, bytesOf(low));
    addField(hash, bytesOf(high));
    addField(hash, bytesOf(connecting));
    addField(hash, bytesOf(accepting));
    return digitsOf(hash.finish());
}

// --- ConnectingCode ---

ConnectingCode::ConnectingCode(const CodeBinding& binding, const CodeNonce& nonce) : binding_(binding), nonce_(nonce) {}

std::string ConnectingCode::commitment() const { return commitmentTo(bytesOf(nonce_)); }

std::string ConnectingCode::reveal(std::string_view answer) {
    if (revealed_) throw CodeExchangeError(texts::kCodeExchangeBroken);
    const CodeNonce accepting = nonceOf(answer);
    revealed_ = true;
    code_ = shortCode(binding_, nonce_, accepting);
    return asString(nonce_);
}

// --- AcceptingCode ---

AcceptingCode::AcceptingCode(const CodeBinding& binding, const CodeNonce& nonce) : binding_(binding), nonce_(nonce) {}

std::string AcceptingCode::answer(std::string_view commitment) {
    if (!commitment_.empty() || commitment.size() != Sha256::Digest().size())
        throw CodeExchangeError(texts::kCodeExchangeBroken);
    commitment_ = std::string(commitment);
    return asString(nonce_);
}

void AcceptingCode::check(std::string_view reveal) {
    if (commitment_.empty() || !code_.empty()) throw CodeExchangeError(texts::kCodeExchangeBroken);
    const CodeNonce connecting = nonceOf(reveal);
    if (commitmentTo(bytesOf(connecting)) != commitment_) throw CodeExchangeError(texts::kCodeExchangeBroken);
    code_ = shortCode(binding_, connecting, nonce_);
}

}  // namespace transfer::fast
