// Where accepted files are saved: new files inside the receiving folder, under
// the safe suggested name, never outside the folder and never over an
// existing file unless overwriting was asked for.
//
// The folder is opened once, and every file is made, renamed and removed
// relative to that descriptor; a file is made with O_EXCL and O_NOFOLLOW and
// then written through the descriptor it was made with. Others who may write
// to the folder (a shared inbox) can rename things in it at any moment: no
// path is opened again after the check that made it, so a link planted there
// never leads a write out of the folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "transfer/unique_fd.h"
#include "transfer/binary_file.h"

namespace cli {

// The name used when an offer's name leaves nothing usable ("", "..").
inline constexpr const char* kUnnamedFile = "未命名檔案";
// Added to the name of a file whose reception ended before the sender closed
// it, so that it cannot pass for a finished file: "報告.pdf.part".
inline constexpr const char* kUnfinishedSuffix = ".part";

// A file made for a reception.
struct SaveTarget {
    std::filesystem::path path;  // in the folder, for messages
    std::string name;            // its name in the folder
    transfer::FileIdentity identity;
    transfer::BinaryFile file;  // empty, open for appending
};

class SaveFolder {
public:
    // Opens the folder; raises transfer::InOutError when it cannot.
    explicit SaveFolder(std::filesystem::path dir);

    const std::filesystem::path& path() const noexcept { return path_; }

    // Makes the file for a suggested name (transfer::names::suggestedFileName,
    // which holds no "/" and is never "." or ".."). When the name is taken,
    // "name (1).ext", "name (2).ext" and so on are tried. With overwrite, an
    // existing file of the name (not a folder) is first removed, so that its
    // links and other names are left alone. A name too long for the file
    // system is shortened. Raises transfer::InOutError when no file can be made.
    SaveTarget create(const std::string& suggestedName, bool overwrite) const;

    // A path in the folder for a suggested name that nothing has (with
    // overwrite, that no folder has), numbered as create() numbers them; the
    // file itself is not made. Raises transfer::InOutError when there is none.
    std::filesystem::path freePath(const std::string& suggestedName, bool overwrite) const;

    // The name create() and freePath() try first for a suggested name: the
    // suggested one fitted to the file system, not numbered.
    static std::string firstName(const std::string& suggestedName);

    // Renames the file `name`, while it still is the file `identity`, to
    // "name.part" ("name.1.part", "name.2.part" ... when taken), never
    // replacing anything. Returns the new path; nothing when the name holds
    // another file now. Raises transfer::InOutError when it cannot be renamed.
    std::optional<std::filesystem::path> markUnfinished(const std::string& name,
                                                        const transfer::FileIdentity& identity) const;

    // Removes the file `name` while it still is the file `identity`; false
    // when the name holds another file now or nothing.
    bool remove(const std::string& name, const transfer::FileIdentity& identity) const noexcept;

private:
    bool holds(const std::string& name, const transfer::FileIdentity& identity) const noexcept;
    std::optional<transfer::BinaryFile> createNew(const std::string& name) const;
    void removeForOverwrite(const std::string& name) const noexcept;

    std::filesystem::path path_;
    UniqueFd fd_;
};

}  // namespace cli
