// The other copies this installation has pinned: each known by its
// certificate's fingerprint, pinned once both users compared the short code,
// with the name and address it had then as hints for the user. Kept in one
// file beside the identity (mode 0600), bounded in size and count, replaced
// whole by a rename at each change. The window and the command line of the
// same user share it; each change reads the file afresh, so one does not
// undo the other's earlier change.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tls/identity.h"

namespace platform::tls {

struct Pin {
    Fingerprint fingerprint{};
    std::string nameHint;     // the peer's host name when it was pinned
    std::string addressHint;  // its address then
    std::chrono::system_clock::time_point pinnedAt;
    bool operator==(const Pin&) const = default;
};

class PinStore {
public:
    static constexpr const char* kFileName = "pinned-peers";
    // More peers than a user compares codes with; a list this long is one
    // that something else has been filling.
    static constexpr std::size_t kMaxPins = 1000;
    // A hint longer than a host name may be (255 bytes) is not kept.
    static constexpr std::size_t kMaxHint = 255;
    // Whether a hint can be kept: at most kMaxHint bytes, no control characters.
    static bool hintFits(std::string_view hint);

    // The pins kept in `folder` (the identity's).
    explicit PinStore(std::filesystem::path folder);

    // Every pin, oldest first. Raises InOutError (its text names the file and
    // why) for a file that is damaged or not safely this user's, as the
    // identity does; the file is left as it is.
    std::vector<Pin> all() const;
    std::optional<Pin> lookup(const Fingerprint& fingerprint) const;
    // Pins a peer, or gives a pinned one new hints and time. Raises
    // InOutError when the list is full or a hint cannot be kept (longer than
    // kMaxHint, or with control characters).
    void pin(const Pin& peer);
    // Forgets a peer; nothing happens when it was not pinned.
    void forget(const Fingerprint& fingerprint);

private:
    void save(const std::vector<Pin>& pins) const;

    std::filesystem::path folder_;
    std::filesystem::path path_;
};

}  // namespace platform::tls
