#include "cli/terminal_window.h"

namespace cli {

void TerminalWindow::setStatusText(const std::string& text) {
    lastStatus_ = text;
    progressStart_.reset();
    console_.status(text);
}

void TerminalWindow::setProgress(const transfer::Progress& progress) {
    lastProgress_ = progress.done();
    const auto now = std::chrono::steady_clock::now();
    if (!progressStart_) progressStart_ = ProgressStart{now, progress.done()};
    const double seconds = std::chrono::duration<double>(now - progressStart_->time).count();
    const double rate = seconds > 0 ? static_cast<double>(progress.done() - progressStart_->done) / seconds : 0;
    console_.progress(progress.done(), progress.total(), rate);
}

std::optional<std::filesystem::path> TerminalWindow::chooseFileToSend(const std::string& /*title*/) {
    return fileToSend_;
}

std::optional<std::filesystem::path> TerminalWindow::chooseSaveLocation(const std::string& /*title*/,
                                                                        const std::string& suggestedName) {
    if (!chooseSave_) return std::nullopt;
    return chooseSave_(suggestedName);
}

}  // namespace cli
