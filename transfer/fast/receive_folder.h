// The folder a fast-mode transfer is received into: the set's folder, or the
// folder of the one file's save place. A peer names the files by relative
// paths; before anything is written they are all checked, and then
// every folder and file is made relative to a descriptor of the chosen
// folder, one component at a time, never following a link: whatever the
// peer names, and whatever others put in the folder meanwhile, nothing is
// written outside it.
//
// Each file is written into a partial file beside its target and takes the
// target's name only once its digest matched. The partial's name tells which
// offered file it belongs to, "NAME.<16 hex digits>.part" (see partialName),
// so that the same file offered again into the same folder resumes from the
// bytes it holds, while a partial is never taken for a finished file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "transfer/unique_fd.h"
#include "transfer/binary_file.h"
#include "transfer/fast/wire.h"

namespace transfer {

// Bytes one component of a path may hold (NAME_MAX of Linux file systems).
inline constexpr std::size_t kMaxComponentBytes = 255;
// Folders one offered path may go down.
inline constexpr std::size_t kMaxSetDepth = 64;

// Why the offered paths cannot be received: a path the file system cannot
// hold, one that would leave the folder, a duplicate, or a file that another
// path needs as a folder. Nothing when every path can be made.
std::optional<std::string> problemWithSetPaths(std::span<const fast::Entry> entries);

// The name a set is shown under: its one top folder ("相片"), the file's
// name for one file, otherwise the first file's name and the count
// ("a.jpg 等 20 個檔案").
std::string setNameOf(std::span<const fast::Entry> entries);

// "35.2 MiB": a size as a user reads it, 1024 to a step, named so, as the
// command line names its sizes.
std::string shortSizeText(std::int64_t bytes);

// The partial file of an entry, in the entry's folder: its name, cut to fit,
// then 16 hex digits of a SHA-256 over the relative path, the size, the
// modification time and the sender, then ".part". The sender is part of it so
// that only the peer whose reception made a partial is told what it holds,
// and only that peer's leaving can remove it.
std::string partialName(const fast::Entry& entry, std::string_view sender);

// A file of at most this many bytes that starts afresh is written into a
// file with no name, which takes the target's name only once it is whole:
// naming a partial and renaming it cost more than all else a small file's
// writing costs. Only a reception the program does not live to end loses
// its bytes (a quarter of a second at 1 MB/s); one that ends unfinished
// keeps them under the partial's name, as any other.
inline constexpr std::int64_t kMostUnnamedBytes = 256 * 1024;

// Renames `from` to `to` inside the folder open on `dir`, never over an
// existing name, also on a file system without RENAME_NOREPLACE. False, with
// errno set, when it fails: EEXIST when the new name is taken.
bool renameWithoutReplacing(int dir, const std::string& from, const std::string& to);

// One file being received: its partial file, open for appending (or a device
// or pipe written as it is). A small file's partial has no name until it is
// whole or kept (see kMostUnnamedBytes).
class PartialFile {
public:
    PartialFile() = default;
    PartialFile(PartialFile&&) noexcept = default;
    PartialFile& operator=(PartialFile&&) noexcept = default;
    // One with no name that is still open gets its name, as a named partial
    // stays when the program ends during its reception.
    ~PartialFile() {
        if (unnamed_) keep();
    }

    BinaryFile& file() noexcept { return file_; }
    const std::filesystem::path& target() const noexcept { return target_; }

    // Closes the partial with the permissions the received file will have
    // (a partial with no name stays open, to be named). Raises InOutError
    // when it cannot.
    void close();
    // Closes the partial and gives it the target's name, replacing a file of
    // that name only when `replace`, with the permissions a new file of this
    // user gets. Raises InOutError when it cannot, or when the name then
    // holds another file than the one written.
    void finish(bool replace);
    // Replaces the partial with a new, empty file made for it, so that the
    // file is written again from its first byte; the old one is never
    // truncated, since whoever else holds it open would keep writing into it.
    // Raises InOutError when it cannot.
    void restart();
    // Closes the partial and removes it: its bytes are of no further use.
    void discard() noexcept;
    // Closes the partial and keeps it, for a later offer to resume; true
    // when it was kept (an empty one is removed, a device kept as it is).
    bool keep() noexcept;
    // Where the partial is kept.
    std::filesystem::path partialPath() const { return target_.parent_path() / partName_; }

private:
    friend class ReceiveFolder;
    int folder() const noexcept { return parent_ ? parent_->get() : -1; }

    std::shared_ptr<const UniqueFd> parent_;  // the target's folder, shared with the ReceiveFolder
    std::string name_;
    std::string partName_;
    std::filesystem::path target_;
    BinaryFile file_;
    // Gives a partial with no name the partial's name, in place of whatever
    // had it. False, with errno set, when it cannot.
    bool nameUnnamed();
    // Makes the partial anew, empty: with no name when `unnamed` and the file
    // system can make one, otherwise under the partial's name, replacing
    // whatever had it. Raises InOutError when it cannot.
    void makeAfresh(bool unnamed);

    FileIdentity written_;  // the partial this program made or took up
    bool inPlace_ = false;  // a device or pipe written as it is, with no partial
    bool unnamed_ = false;  // made with no name (O_TMPFILE), and still so
    bool modeSet_ = false;  // it has the received file's permissions
};

// A partial file is taken up again only when it is this program's own: a
// regular file of this user, with one link, that nobody else may write. It is
// opened without blocking (a pipe planted under its name would hang the
// open) and without following a link. Anything else found under a partial's
// name is replaced by a new file, never written into.
class ReceiveFolder {
public:
    // Opens the chosen folder, following the link when `dir` is one, for the
    // files of `sender` (whose partials it resumes: the key's fingerprint of
    // a peer known by it, otherwise its address); raises InOutError when it
    // cannot. Without `tellsHeld` it holds nothing for anyone (held() and
    // heldWhole() find nothing): a peer whose key is not known may not learn
    // what the folder holds, nor the digests of it.
    ReceiveFolder(const std::filesystem::path& dir, std::string sender, bool tellsHeld = true);

    const std::filesystem::path& path() const noexcept { return path_; }
    // Bytes the folder's file system has free for this user.
    std::int64_t freeBytes() const;
    // The entries whose path already holds something, or whose folders are
    // taken by something that is not a folder.
    std::vector<std::string> existing(std::span<const fast::Entry> entries) const;
    // What the entry's partial file holds: its length and their SHA-256;
    // nothing held when there is no partial, or one that cannot be ours.
    fast::Resume held(const fast::Entry& entry) const;
    // The entry's target when it is a file this program may keep in place of
    // receiving it again: of the entry's size and this user's own, as a
    // partial is taken up (a file of another user in a shared folder is never
    // passed off as received). Its SHA-256 and which file it is; nothing for
    // anything else, or a file that cannot be read.
    struct WholeFile {
        fast::Resume held;  // offset == the entry's size
        FileIdentity identity;
    };
    std::optional<WholeFile> heldWhole(const fast::Entry& entry) const;
    // Whether the entry's target still is the file `identity`, this user's
    // own as heldWhole found it.
    bool stillHolds(const fast::Entry& entry, const FileIdentity& identity) const;
    // Makes the entry's folders and opens its partial, holding its first
    // `held` bytes (none: made afresh). Raises InOutError when it cannot.
    PartialFile open(const fast::Entry& entry, std::int64_t held) const;
    // The file `name` of the folder when it is a device, a pipe or a socket,
    // opened to be written as it is (such a file takes bytes; it is not
    // replaced, nor resumed); nothing when it is anything else.
    std::optional<PartialFile> openSpecial(const std::string& name) const;
    // Which file has the name `name` in the folder (a link as itself).
    std::optional<FileIdentity> identityOf(const std::string& name) const;
    // Removes the partial files beside the entries' targets that are of
    // other versions of them (another size or modification time): once the
    // entries arrived whole, no later offer can resume from those.
    void removeStalePartials(std::span<const fast::Entry> entries) const;

private:
    // The entry's folder, opened once and kept for the entries after it (a
    // descriptor this folder owns); -1 when it does not exist (and `make` is
    // false) or something else has its name. A folder others make meanwhile
    // counts as missing until this folder makes it, which finds it.
    int parentOf(const std::string& relativePath, bool make) const;
    std::shared_ptr<const UniqueFd> sharedParentOf(const std::string& relativePath, bool make) const;
    // Opens the entry's folder, making what is missing when `make`; tells in
    // `madeLast` whether it made the folder itself.
    UniqueFd openParent(const std::string& relativePath, bool make, bool* madeLast = nullptr) const;

    std::string partialNameOf(const fast::Entry& entry) const { return partialName(entry, sender_); }

    std::filesystem::path path_;
    std::string sender_;
    bool tellsHeld_ = true;
    UniqueFd fd_;
    // By the folder's relative path, with its "/"; none for a missing one.
    // A file keeps its folder's: it may outlive this folder.
    mutable std::map<std::string, std::shared_ptr<const UniqueFd>> parents_;
    mutable std::set<std::string> madeFolders_;  // those this folder made, as parents_ names them
    mutable bool namesEveryPartial_ = false;     // the file system makes no file with no name
};

}  // namespace transfer
