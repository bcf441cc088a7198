#include "platform/tls/pins.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "platform/tls/private_file.h"
#include "platform/tls/texts.h"
#include "transfer/errors.h"

namespace platform::tls {

namespace {

// The file's first line, so that a file of another kind, or of a later
// format, is told from a damaged one by its first bytes.
constexpr std::string_view kHeader = "udpfiletransfer pinned peers 1\n";
constexpr char kSeparator = '\t';
constexpr std::size_t kFieldCount = 4;
// The header and kMaxPins lines of a fingerprint, a time and two hints.
constexpr std::size_t kMaxLine = 64 + 20 + 2 * PinStore::kMaxHint + kFieldCount;
constexpr std::size_t kMaxFileSize = kHeader.size() + PinStore::kMaxPins * kMaxLine;

std::optional<Fingerprint> fingerprintFromHex(std::string_view text) {
    Fingerprint fingerprint{};
    if (text.size() != 2 * fingerprint.size()) return std::nullopt;
    for (std::size_t i = 0; i < fingerprint.size(); ++i) {
        const char* first = text.data() + 2 * i;
        // from_chars takes upper-case digits and no sign for base 16; toHex writes lower case.
        if (!std::all_of(first, first + 2, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return std::nullopt;
        std::from_chars(first, first + 2, fingerprint[i], 16);
    }
    return fingerprint;
}

std::vector<std::string_view> fieldsOf(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t end = line.find(kSeparator, start);
        fields.push_back(line.substr(start, end - start));
        if (end == std::string_view::npos) return fields;
        start = end + 1;
    }
}

std::optional<Pin> pinOf(std::string_view line) {
    const std::vector<std::string_view> fields = fieldsOf(line);
    if (fields.size() != kFieldCount) return std::nullopt;
    const std::optional<Fingerprint> fingerprint = fingerprintFromHex(fields[0]);
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), seconds);
    if (!fingerprint || error != std::errc() || end != fields[1].data() + fields[1].size() || seconds < 0 ||
        !PinStore::hintFits(fields[2]) || !PinStore::hintFits(fields[3]))
        return std::nullopt;
    return Pin{*fingerprint, std::string(fields[2]), std::string(fields[3]),
               std::chrono::system_clock::time_point(std::chrono::seconds(seconds))};
}

std::vector<Pin> parse(const std::filesystem::path& path, std::string_view text) {
    if (!text.starts_with(kHeader)) refuse(path, texts::kDamaged);
    text.remove_prefix(kHeader.size());
    std::vector<Pin> pins;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) refuse(path, texts::kDamaged);  // cut short
        const std::optional<Pin> pin = pinOf(text.substr(0, end));
        if (!pin || pins.size() == PinStore::kMaxPins) refuse(path, texts::kDamaged);
        pins.push_back(*pin);
        text.remove_prefix(end + 1);
    }
    return pins;
}

std::string format(const std::vector<Pin>& pins) {
    std::string text(kHeader);
    for (const Pin& pin : pins) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(pin.pinnedAt.time_since_epoch()).count();
        text += transfer::toHex(pin.fingerprint) + kSeparator + std::to_string(seconds) + kSeparator + pin.nameHint +
                kSeparator + pin.addressHint + '\n';
    }
    return text;
}

auto byFingerprint(const Fingerprint& fingerprint) {
    return [&fingerprint](const Pin& pin) { return pin.fingerprint == fingerprint; };
}

}  // namespace

bool PinStore::hintFits(std::string_view hint) {
    return hint.size() <= kMaxHint && std::none_of(hint.begin(), hint.end(), [](char c) {
               return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
           });
}

PinStore::PinStore(std::filesystem::path folder) : folder_(std::move(folder)), path_(folder_ / kFileName) {}

std::vector<Pin> PinStore::all() const {
    preparePrivateFolder(folder_);
    const std::optional<std::string> text = readPrivateFile(path_, kMaxFileSize);
    return text ? parse(path_, *text) : std::vector<Pin>{};
}

std::optional<Pin> PinStore::lookup(const Fingerprint& fingerprint) const {
    const std::vector<Pin> pins = all();
    const auto found = std::find_if(pins.begin(), pins.end(), byFingerprint(fingerprint));
    if (found == pins.end()) return std::nullopt;
    return *found;
}

void PinStore::pin(const Pin& peer) {
    if (!hintFits(peer.nameHint) || !hintFits(peer.addressHint))
        throw transfer::InOutError(transfer::io_code::AccessDenied, texts::kBadHint);
    std::vector<Pin> pins = all();
    std::erase_if(pins, byFingerprint(peer.fingerprint));
    if (pins.size() >= kMaxPins) throw transfer::InOutError(transfer::io_code::AccessDenied, texts::kTooManyPins);
    pins.push_back(peer);
    save(pins);
}

void PinStore::forget(const Fingerprint& fingerprint) {
    std::vector<Pin> pins = all();
    if (std::erase_if(pins, byFingerprint(fingerprint)) > 0) save(pins);
}

void PinStore::save(const std::vector<Pin>& pins) const { replacePrivateFile(path_, format(pins)); }

}  // namespace platform::tls
