// The progress of a transfer as the window title shows it after each block.
// Progress changes with every block, but a window shows it only at the rate
// its user can read it; so a block hands over the figures, and the text is
// made from them only when it is shown.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace transfer {

class Progress {
public:
    Progress() = default;

    // After an acknowledged block: sent and size in bytes, the rate of that
    // block in KiB/s; the rate is written with one decimal and the user's
    // decimal separator.
    static Progress sending(std::int64_t sent, std::int64_t size, double rate, const std::string& decimalSeparator);
    // After a received block: received and announced bytes.
    static Progress receiving(std::int64_t received, std::int64_t total);

    // The same progress with `prefix` before its title text (which file of
    // a set it belongs to).
    Progress withPrefix(std::string prefix) const {
        Progress prefixed = *this;
        prefixed.prefix_ = std::move(prefix);
        return prefixed;
    }

    // The title text: the prefix, the counts, the percentage truncated toward zero and,
    // when sending, the rate. total must not be 0.
    std::string text() const;
    // How much of the transfer is done, from 0 to 1.
    double fraction() const { return total_ > 0 ? static_cast<double>(done_) / static_cast<double>(total_) : 0.0; }

    // The figures, for a front end that shows progress its own way.
    std::int64_t done() const noexcept { return done_; }
    std::int64_t total() const noexcept { return total_; }

private:
    bool sending_ = false;
    std::int64_t done_ = 0;
    std::int64_t total_ = 1;
    double rate_ = 0;
    std::string decimalSeparator_;
    std::string prefix_;
};

}  // namespace transfer
