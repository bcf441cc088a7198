// The window's operations for a terminal: the status text and progress go to
// the console's live line, the file to send and the host are the command's
// arguments, and where an offered file is saved is decided by the command.
// For a classic offer the command makes the file as it decides; the
// receiving side is then handed that open file, so that the path is never
// opened a second time. For a fast one it names the place, and the receiving
// side makes the file beside it, relative to the folder (see transfer/fast/receive_folder.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/console.h"
#include "cli/save_target.h"
#include "platform/event_pump.h"
#include "transfer/window_ops.h"

namespace cli {

class TerminalWindow final : public transfer::WindowOps {
public:
    // Makes the file for an offered name; nothing declines the offer.
    using SaveChooser = std::function<std::optional<SaveTarget>(const std::string& suggestedName)>;

    TerminalWindow(Console& console, EventPump& pump) : console_(console), pump_(pump) {}

    void setHost(std::string host) { host_ = std::move(host); }
    void setFileToSend(std::filesystem::path file) { fileToSend_ = std::move(file); }
    // Several files and folders, collected: sent in place of the one file.
    void setFilesToSend(transfer::FileSet files) { filesToSend_ = std::move(files); }
    void setSaveChooser(SaveChooser chooser) { chooseSave_ = std::move(chooser); }
    // Names the place of a file offered in fast mode (made by the receiving
    // side, which resumes there); nothing declines the offer.
    using PlaceChooser = std::function<std::optional<transfer::SavePlace>(const std::string& suggestedName)>;
    void setPlaceChooser(PlaceChooser chooser) { choosePlace_ = std::move(chooser); }
    // Where a set of files is received, and whether it may replace files
    // there; without a folder, sets are declined.
    void setSetFolder(std::filesystem::path dir, bool replace) {
        setFolder_ = std::move(dir);
        replaceInSet_ = replace;
    }

    std::int64_t lastProgress() const noexcept { return lastProgress_; }

    void setStatusText(const std::string& text) override;
    void setProgress(const transfer::Progress& progress) override;
    std::string ipText() const override { return host_; }
    std::optional<std::filesystem::path> chooseFileToSend(const std::string& title) override;
    std::optional<transfer::FileSet> chooseFilesToSend(const std::string& title) override;
    std::optional<std::filesystem::path> chooseSaveLocation(const std::string& title,
                                                            const std::string& suggestedName) override;
    std::optional<transfer::SavePlace> chooseSavePlace(const std::string& /*title*/,
                                                       const std::string& suggestedName) override {
        if (!choosePlace_) return std::nullopt;
        return choosePlace_(suggestedName);
    }
    std::optional<std::filesystem::path> chooseSaveFolder(const std::string& /*title*/,
                                                          const std::string& /*summary*/) override {
        return setFolder_;
    }
    bool confirmReplace(const std::vector<std::string>& /*existing*/) override { return replaceInSet_; }
    // The file the chooser made for `path`; no other path is ever opened.
    transfer::BinaryFile openChosenFile(const std::filesystem::path& path,
                                        const std::optional<transfer::FileIdentity>& untouchable) override;
    void waitForEvents(std::chrono::nanoseconds maxWait) override { pump_.waitForEvents(maxWait); }

private:
    Console& console_;
    EventPump& pump_;
    std::string host_;
    std::optional<std::filesystem::path> fileToSend_;
    std::optional<transfer::FileSet> filesToSend_;
    SaveChooser chooseSave_;
    PlaceChooser choosePlace_;
    std::optional<SaveTarget> chosen_;  // made by the chooser, not yet handed over
    std::optional<std::filesystem::path> setFolder_;
    bool replaceInSet_ = false;
    std::int64_t lastProgress_ = 0;
    // The first progress since the last status text: the rate is taken from
    // there, so that a wait for the peer's answer does not lower it.
    struct ProgressStart {
        std::chrono::steady_clock::time_point time;
        std::int64_t done = 0;
    };
    std::optional<ProgressStart> progressStart_;
};

}  // namespace cli
