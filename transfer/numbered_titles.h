// The titles of one file of a send of several: each status text and each
// progress of that file's transfer gets "(2/20) " before it, so that the
// user sees which file of how many is on its way. Everything else is the
// window's own.
#pragma once

#include <cstddef>
#include <string>

#include "transfer/window_ops.h"

namespace transfer {

// "(2/20) ": which file of how many; `number` counts from 1.
inline std::string numberPrefix(std::size_t number, std::size_t count) {
    return "(" + std::to_string(number) + "/" + std::to_string(count) + ") ";
}

class NumberedTitles final : public ForwardingWindow {
public:
    // `number` counts from 1.
    NumberedTitles(WindowOps& window, std::size_t number, std::size_t count)
        : ForwardingWindow(window), prefix_(numberPrefix(number, count)) {}

    void setStatusText(const std::string& text) override { window_.setStatusText(prefix_ + text); }
    void setProgress(const Progress& progress) override { window_.setProgress(progress.withPrefix(prefix_)); }

private:
    std::string prefix_;
};

}  // namespace transfer
