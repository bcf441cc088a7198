/*
 * Answers the window's questions from what the command set beforehand, and passes status and
 * progress on to the console. Saving takes two calls: chooseSaveLocation() keeps the file already
 * made and returns only its path, then openChosenFile() hands over that same open file when the
 * path matches.
 */
#include "cli/terminal_window.h"

#include "transfer/errors.h"

namespace cli {

void TerminalWindow::setStatusText(const std::string& text) {
    progressStart_.reset();
    console_.status(text);
}

void TerminalWindow::setProgress(const transfer::Progress& progress) {
    lastProgress_ = progress.done();
    const auto now = std::chrono::steady_clock::now();
    // The first report after a status text is the baseline, so bytes done earlier do not raise the
    // rate: 1000 done, then 5000 two seconds later, gives 2000 bytes per second.
    if (!progressStart_) progressStart_ = ProgressStart{now, progress.done()};
    const double seconds = std::chrono::duration<double>(now - progressStart_->time).count();
    const double rate = seconds > 0 ? static_cast<double>(progress.done() - progressStart_->done) / seconds : 0;
    console_.progress(progress.done(), progress.total(), rate);
}

std::optional<std::filesystem::path> TerminalWindow::chooseFileToSend(const std::string& /*title*/) {
    return fileToSend_;
}

std::optional<transfer::FileSet> TerminalWindow::chooseFilesToSend(const std::string& title) {
    if (filesToSend_) return filesToSend_;
    return WindowOps::chooseFilesToSend(title);
}

std::optional<std::filesystem::path> TerminalWindow::chooseSaveLocation(const std::string& /*title*/,
                                                                        const std::string& suggestedName) {
    chosen_.reset();
    if (!chooseSave_) return std::nullopt;
    chosen_ = chooseSave_(suggestedName);
    if (!chosen_) return std::nullopt;
    return chosen_->path;
}

transfer::BinaryFile TerminalWindow::openChosenFile(const std::filesystem::path& path,
                                                    const std::optional<transfer::FileIdentity>& untouchable) {
    // Emptied before the checks, so a choice serves one call even when it is refused.
    std::optional<SaveTarget> chosen = std::exchange(chosen_, std::nullopt);
    if (!chosen || chosen->path != path || (untouchable && chosen->identity == *untouchable))
        throw transfer::InOutError(transfer::io_code::AccessDenied);
    return std::move(chosen->file);
}

}  // namespace cli
