// What the transfer sides need from the window around them: its status
// line, the IP box, the file choices and the waits through which everything
// else happens while a send waits. The application implements it on Qt
// Widgets, the command line for a terminal, tests with scripts.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "transfer/binary_file.h"
#include "transfer/file_set.h"
#include "transfer/progress_text.h"

namespace transfer {

// Where one file received in fast mode is saved: its path, and whether a file
// that has the name may be replaced. The file is not made yet: it is written
// beside the path first (a partial file, see fast/receive_folder.h) and takes the name
// once its digest matched.
struct SavePlace {
    std::filesystem::path path;
    bool replace = false;
    // A device or pipe at the path is written as it is, not replaced: the
    // user named it (/dev/null in the save dialog). A place the program picked
    // itself in a folder others may write is never someone else's pipe.
    bool intoDevices = true;
    // A file of another name in the same folder that stands for the new one
    // when it already holds the sender's very bytes: a file sent again into
    // a folder where its name is taken, saved under a free name (`path`).
    // It is kept as it is, and nothing is written, only when it is this
    // user's own and a sender that can tell says the bytes are its own;
    // otherwise the file is written to `path`.
    std::optional<std::string> keepIfSame = std::nullopt;
};

class WindowOps {
public:
    virtual ~WindowOps() = default;

    // Replaces the whole window title, the program's status line (UTF-8).
    virtual void setStatusText(const std::string& text) = 0;
    // Replaces the title with the progress after a block. A window may show
    // progress at the rate its user can read it, as long as the latest one is
    // shown and a later status text replaces it; by default its text is a
    // status text at once.
    virtual void setProgress(const Progress& progress) { setStatusText(progress.text()); }
    // The current text of the IP box.
    virtual std::string ipText() const = 0;
    // Shows the open dialog; nothing when the user cancels.
    virtual std::optional<std::filesystem::path> chooseFileToSend(const std::string& title) = 0;
    // The files of the next send: a front end that lets its user choose
    // several files or folders (or drop them) collects them here
    // (collectFiles). By default, the one file chooseFileToSend gives.
    virtual std::optional<FileSet> chooseFilesToSend(const std::string& title) {
        auto path = chooseFileToSend(title);
        if (!path) return std::nullopt;
        return singleFile(*path);
    }
    // Shows the save dialog with a suggested file name; nothing on cancel.
    virtual std::optional<std::filesystem::path> chooseSaveLocation(const std::string& title,
                                                                    const std::string& suggestedName) = 0;
    // The place for one file received in fast mode, where a later offer of
    // the same file resumes what a broken transfer left. By default the save
    // dialog's choice, which asked before replacing a file; a front end that
    // makes the file as it chooses names a place instead.
    virtual std::optional<SavePlace> chooseSavePlace(const std::string& title, const std::string& suggestedName) {
        auto path = chooseSaveLocation(title, suggestedName);
        if (!path) return std::nullopt;
        return SavePlace{std::move(*path), true};
    }
    // Shows a folder dialog for a set of files, with a summary of the set
    // (its name, count, total size and sender); nothing on cancel. A front
    // end without one receives no sets.
    virtual std::optional<std::filesystem::path> chooseSaveFolder(const std::string& /*title*/,
                                                                  const std::string& /*summary*/) {
        return std::nullopt;
    }
    // Asks whether the files of a set that exist in the chosen folder
    // (relative paths) may be replaced; "no" declines the set.
    virtual bool confirmReplace(const std::vector<std::string>& /*existing*/) { return false; }
    // Ends the save, folder or replace dialog shown now, as if cancelled: the
    // offer it asks about has gone (its sender left). Nothing when none is
    // shown, or for a front end whose choices do not wait for a user.
    virtual void endChoice() {}
    // The file for the path chosen last with chooseSaveLocation, empty and
    // open for the reception. By default the path is created, or emptied
    // (BinaryFile::create). A front end that made the file itself while it
    // chose hands over that open file instead: opening the path again would
    // follow whatever took the name in between (a link planted in a shared
    // folder).
    virtual BinaryFile openChosenFile(const std::filesystem::path& path,
                                      const std::optional<FileIdentity>& untouchable) {
        return BinaryFile::create(path, untouchable);
    }
    // Handles the events that are waiting, received datagrams among them, and
    // when there are none sleeps until one arrives or maxWait has passed. An
    // exception from a handler run here ends the call and goes on to the caller.
    virtual void waitForEvents(std::chrono::nanoseconds maxWait) = 0;
};

// A window that hands every operation to another: the base of a window that
// changes a few of them (numbers its titles, counts its dialogs) and must
// pass on all the others, those added later included.
class ForwardingWindow : public WindowOps {
public:
    explicit ForwardingWindow(WindowOps& window) : window_(window) {}

    void setStatusText(const std::string& text) override { window_.setStatusText(text); }
    void setProgress(const Progress& progress) override { window_.setProgress(progress); }
    std::string ipText() const override { return window_.ipText(); }
    std::optional<std::filesystem::path> chooseFileToSend(const std::string& title) override {
        return window_.chooseFileToSend(title);
    }
    std::optional<FileSet> chooseFilesToSend(const std::string& title) override {
        return window_.chooseFilesToSend(title);
    }
    std::optional<std::filesystem::path> chooseSaveLocation(const std::string& title,
                                                            const std::string& suggestedName) override {
        return window_.chooseSaveLocation(title, suggestedName);
    }
    std::optional<SavePlace> chooseSavePlace(const std::string& title, const std::string& suggestedName) override {
        return window_.chooseSavePlace(title, suggestedName);
    }
    std::optional<std::filesystem::path> chooseSaveFolder(const std::string& title,
                                                          const std::string& summary) override {
        return window_.chooseSaveFolder(title, summary);
    }
    bool confirmReplace(const std::vector<std::string>& existing) override { return window_.confirmReplace(existing); }
    void endChoice() override { window_.endChoice(); }
    BinaryFile openChosenFile(const std::filesystem::path& path,
                              const std::optional<FileIdentity>& untouchable) override {
        return window_.openChosenFile(path, untouchable);
    }
    void waitForEvents(std::chrono::nanoseconds maxWait) override { window_.waitForEvents(maxWait); }

protected:
    WindowOps& window_;
};

}  // namespace transfer
