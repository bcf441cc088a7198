#include "transfer/fast/receive_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string_view>

#include "transfer/errors.h"
#include "transfer/sha256.h"
#include "transfer/texts.h"
#include "transfer/utf8.h"

namespace transfer {

namespace {

constexpr std::string_view kPartialSuffix = ".part";
constexpr std::size_t kFingerprintDigits = 16;

std::vector<std::string_view> componentsOf(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = path.find('/', start);
        components.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return components;
        start = slash + 1;
    }
}

std::string_view fileNameOf(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The folders of a relative path, with their last "/": "" for a file at the top.
std::string folderOf(std::string_view path) {
    return std::string(path.substr(0, path.size() - fileNameOf(path).size()));
}

std::optional<std::string> problemWithComponents(const std::string& path) {
    const auto components = componentsOf(path);
    if (path.empty() || path.front() == '/' || components.size() > kMaxSetDepth) return texts::unstorablePath(path);
    for (const std::string_view component : components) {
        if (component.empty() || component == "." || component == ".." || component.size() > kMaxComponentBytes ||
            component.find('\0') != std::string_view::npos)
            return texts::unstorablePath(path);
    }
    return std::nullopt;
}

// The start of an entry's partial name: its file name, cut so that the
// fingerprint and the suffix still fit.
std::string partialStem(std::string_view path) {
    const std::size_t room = kMaxComponentBytes - 1 - kFingerprintDigits - kPartialSuffix.size();
    return utf8::cut(std::string(fileNameOf(path)), room);
}

// Whether `name` is "<stem>.<16 hex digits>.part": a partial file of some
// version of the file whose partial names start with `stem`.
bool isPartialOf(std::string_view name, std::string_view stem) {
    if (name.size() != stem.size() + 1 + kFingerprintDigits + kPartialSuffix.size()) return false;
    if (!name.starts_with(stem) || name[stem.size()] != '.' || !name.ends_with(kPartialSuffix)) return false;
    const std::string_view digits = name.substr(stem.size() + 1, kFingerprintDigits);
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int openNoFollow(int dir, const std::string& name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A partial file is written by this user alone: nobody else can hold it open
// for writing, and so change a file after it was checked and named.
constexpr mode_t kPartialMode = 0600;

// A partial this program may take up again (see ReceiveFolder).
bool isOwnPartial(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

FileIdentity fileIdentity(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Whether `name` in the folder open on `dir` is the file `file` (a link as
// itself).
bool names(int dir, const std::string& name, const FileIdentity& file) {
    struct stat info {};
    return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && fileIdentity(info) == file;
}

// The process's umask, read rather than set: umask(2) would change it for
// every thread while it is asked.
mode_t currentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
    }
    return 022;
}

// A received file gets the permissions any new file of this user gets.
mode_t finishedMode() {
    static const mode_t mode = 0666 & ~currentUmask();
    return mode;
}

// A new, empty partial of this user's under `name`, for appending: whatever
// had the name goes, so that a link or a file of another is never written
// into. None, with errno set, when it cannot be made, also when something
// takes the name again meanwhile.
UniqueFd makePartial(int dir, const std::string& name, FileIdentity& made) {
    const int flags = O_RDWR | O_APPEND | O_CREAT | O_EXCL;
    UniqueFd fd(openNoFollow(dir, name, flags, kPartialMode));
    if (!fd && errno == EEXIST) {
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return {};
        fd.reset(openNoFollow(dir, name, flags, kPartialMode));
    }
    struct stat info {};
    if (fd && ::fstat(fd.get(), &info) != 0) {
        const int error = errno;
        fd.reset();
        errno = error;
        return {};
    }
    made = fileIdentity(info);
    return fd;
}

// A new, empty partial with no name in the folder open on `dir`, for
// appending. It has the permissions of the received file from the start:
// without a name nobody else can open it. None when the file system cannot
// make one, or when it could not be named later (that goes through /proc);
// the caller then names it.
UniqueFd makeUnnamed(int dir, FileIdentity& made) {
    static const bool canName = ::access("/proc/self/fd", X_OK) == 0;
    if (!canName) return {};
    UniqueFd fd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0666));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) return {};
    made = fileIdentity(info);
    return fd;
}

// Gives the file open on `fd` the name `name` in the folder open on `dir`,
// never over an existing name. False, with errno set, when it cannot:
// EEXIST when the name is taken. By the descriptor itself where the kernel
// lets the user who opened the file do that (since Linux 6.10), which spares
// a walk through /proc; through /proc elsewhere.
bool linkOpenFile(int fd, int dir, const std::string& name) {
    static std::atomic<bool> byDescriptor{true};
    if (byDescriptor.load(std::memory_order_relaxed)) {
        if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT && errno != EPERM) return false;
        byDescriptor.store(false, std::memory_order_relaxed);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, path.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

bool renameWithoutReplacing(int dir, const std::string& from, const std::string& to) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    // A file system without RENAME_NOREPLACE: a new link fails on a taken
    // name just the same.
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return false;
    ::unlinkat(dir, from.c_str(), 0);
    return true;
}

std::optional<std::string> problemWithSetPaths(std::span<const fast::Entry> entries) {
    std::set<std::string_view> files;
    std::set<std::string_view> folders;
    for (const fast::Entry& entry : entries) {
        if (auto problem = problemWithComponents(entry.path)) return problem;
        if (!files.insert(entry.path).second) return texts::repeatedPath(entry.path);
        for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
             slash = entry.path.find('/', slash + 1))
            folders.insert(std::string_view(entry.path).substr(0, slash));
    }
    for (const std::string_view folder : folders) {
        if (files.contains(folder)) return texts::fileAndFolderPath(folder);
    }
    return std::nullopt;
}

std::string setNameOf(std::span<const fast::Entry> entries) {
    if (entries.empty()) return {};
    const std::string& first = entries.front().path;
    const std::size_t slash = first.find('/');
    if (slash != std::string::npos) {
        const std::string_view top = std::string_view(first).substr(0, slash + 1);
        bool shared = true;
        for (const fast::Entry& entry : entries) shared = shared && entry.path.starts_with(top);
        if (shared) return std::string(top.substr(0, slash));
    }
    const std::string name(fileNameOf(first));
    if (entries.size() == 1) return name;
    return texts::andOtherFiles(name, entries.size());
}

std::string shortSizeText(std::int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string partialName(const fast::Entry& entry, std::string_view sender) {
    Sha256 hash;
    const std::string fingerprint = entry.path + '\0' + std::to_string(entry.size) + '\0' +
                                    std::to_string(entry.modifiedNs) + '\0' + std::string(sender);
    hash.update(fingerprint);
    const std::string digits = toHex(hash.finish()).substr(0, kFingerprintDigits);
    return partialStem(entry.path) + "." + digits + std::string(kPartialSuffix);
}

// --- One file ---

void PartialFile::close() {
    if (!file_.isOpen()) return;
    if (!inPlace_ && !modeSet_) {
        if (::fchmod(file_.descriptor(), finishedMode()) != 0) {
            const int error = errno;
            file_ = BinaryFile{};
            throw InOutError::fromErrno(error, target_);
        }
        modeSet_ = true;
    }
    if (!unnamed_) file_.close();  // one with no name is closed once named
}

void PartialFile::finish(bool replace) {
    close();
    if (inPlace_) return;
    const int dir = folder();
    if (unnamed_ && !replace) {
        // Named through its descriptor: no other file can take the name.
        if (!linkOpenFile(file_.descriptor(), dir, name_)) throw InOutError::fromErrno(errno, target_);
        unnamed_ = false;
        try {
            file_.close();
        } catch (const Exception&) {
            if (names(dir, name_, written_)) ::unlinkat(dir, name_.c_str(), 0);
            throw;
        }
        return;
    }
    // One that replaces a file is named as a partial first, then renamed
    // over it in one step.
    if (unnamed_) {
        if (!nameUnnamed()) throw InOutError::fromErrno(errno, partialPath());
        file_.close();
    }
    // Only the file written here takes the name, and only it is reported.
    if (!names(dir, partName_, written_)) throw InOutError(io_code::AccessDenied);
    const bool renamed = replace ? ::renameat(dir, partName_.c_str(), dir, name_.c_str()) == 0
                                 : renameWithoutReplacing(dir, partName_, name_);
    if (!renamed) throw InOutError::fromErrno(errno, target_);
    if (!names(dir, name_, written_)) throw InOutError(io_code::AccessDenied);
}

void PartialFile::restart() { makeAfresh(unnamed_); }

void PartialFile::makeAfresh(bool unnamed) {
    file_ = BinaryFile{};
    UniqueFd fd = unnamed ? makeUnnamed(folder(), written_) : UniqueFd{};
    unnamed_ = modeSet_ = static_cast<bool>(fd);
    if (!fd) fd = makePartial(folder(), partName_, written_);
    if (!fd) throw InOutError::fromErrno(errno, partialPath());
    file_ = BinaryFile::adoptAppending(fd.release());
}

bool PartialFile::nameUnnamed() {
    const int dir = folder();
    const int fd = file_.descriptor();
    if (!linkOpenFile(fd, dir, partName_)) {
        // Whatever has the name goes, as it does for a named partial.
        if (errno != EEXIST) return false;
        if (::unlinkat(dir, partName_.c_str(), 0) != 0 && errno != ENOENT) return false;
        if (!linkOpenFile(fd, dir, partName_)) return false;
    }
    unnamed_ = false;
    return true;
}

void PartialFile::discard() noexcept {
    if (unnamed_) {
        file_ = BinaryFile{};  // nothing has its name: closing it removes it
        return;
    }
    keep();
    if (parent_ && !inPlace_) ::unlinkat(folder(), partName_.c_str(), 0);
}

bool PartialFile::keep() noexcept {
    if (!file_.isOpen()) return false;  // finished, discarded or kept already
    std::int64_t size = -1;
    try {
        size = file_.size();
    } catch (const Exception&) {
        // A partial whose size cannot be read is checked by its digest when
        // it is offered again.
    }
    // One with no name gets the partial's before it is closed, and a
    // partial's permissions, unless it holds nothing to resume from.
    if (unnamed_ && (size == 0 || ::fchmod(file_.descriptor(), kPartialMode) != 0 || !nameUnnamed())) {
        file_ = BinaryFile{};
        return false;
    }
    try {
        file_.close();
    } catch (const Exception&) {
        file_ = BinaryFile{};
    }
    if (inPlace_) return false;
    if (size != 0) return true;
    ::unlinkat(folder(), partName_.c_str(), 0);  // holds nothing to resume from
    return false;
}

// --- The folder ---

// The folder the user chose is taken as it names it, a link to a folder
// included (a Downloads folder kept on another disk); only inside it is no
// link ever followed.
ReceiveFolder::ReceiveFolder(const std::filesystem::path& dir, std::string sender, bool tellsHeld)
    : path_(dir), sender_(std::move(sender)), tellsHeld_(tellsHeld) {
    fd_.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) throw InOutError::fromErrno(errno, dir);
}

std::int64_t ReceiveFolder::freeBytes() const {
    struct statvfs info {};
    if (::fstatvfs(fd_.get(), &info) != 0) throw InOutError::fromErrno(errno, path_);
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

int ReceiveFolder::parentOf(const std::string& relativePath, bool make) const {
    const std::shared_ptr<const UniqueFd> parent = sharedParentOf(relativePath, make);
    return parent ? parent->get() : -1;
}

std::shared_ptr<const UniqueFd> ReceiveFolder::sharedParentOf(const std::string& relativePath, bool make) const {
    const std::string folder = folderOf(relativePath);
    // A folder found missing stays so until this folder makes it.
    const auto known = parents_.find(folder);
    if (known != parents_.end() && (known->second || !make)) return known->second;
    bool made = false;
    UniqueFd opened = openParent(relativePath, make, &made);
    if (made) madeFolders_.insert(folder);
    std::shared_ptr<const UniqueFd>& kept = parents_[folder];
    kept = opened ? std::make_shared<const UniqueFd>(std::move(opened)) : nullptr;
    return kept;
}

UniqueFd ReceiveFolder::openParent(const std::string& relativePath, bool make, bool* madeLast) const {
    UniqueFd current(openNoFollow(fd_.get(), ".", O_PATH | O_DIRECTORY));
    if (!current) throw InOutError::fromErrno(errno, path_);
    auto components = componentsOf(relativePath);
    components.pop_back();
    std::filesystem::path reached = path_;
    for (const std::string_view component : components) {
        const std::string name(component);
        reached /= name;
        const bool made = make && ::mkdirat(current.get(), name.c_str(), 0777) == 0;
        if (make && !made && errno != EEXIST) throw InOutError::fromErrno(errno, reached);
        if (madeLast) *madeLast = made;
        UniqueFd next(openNoFollow(current.get(), name, O_PATH | O_DIRECTORY));
        if (!next) {
            if (make) throw InOutError::fromErrno(errno, reached);
            return {};
        }
        current = std::move(next);
    }
    return current;
}

std::vector<std::string> ReceiveFolder::existing(std::span<const fast::Entry> entries) const {
    std::vector<std::string> found;
    for (const fast::Entry& entry : entries) {
        const int parent = parentOf(entry.path, false);
        struct stat info {};
        const std::string name(fileNameOf(entry.path));
        if (parent >= 0) {
            if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) found.push_back(entry.path);
            continue;
        }
        // A folder of the path is missing, or something else has its name.
        std::filesystem::path prefix;
        for (const std::string_view component : componentsOf(entry.path)) {
            prefix /= std::string(component);
            if (::fstatat(fd_.get(), prefix.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) break;
            if (!S_ISDIR(info.st_mode)) {
                found.push_back(entry.path);
                break;
            }
        }
    }
    return found;
}

fast::Resume ReceiveFolder::held(const fast::Entry& entry) const {
    if (!tellsHeld_) return {};
    try {
        const int parent = parentOf(entry.path, false);
        if (parent < 0) return {};
        const UniqueFd file(openNoFollow(parent, partialNameOf(entry), O_RDONLY | O_NONBLOCK));
        struct stat info {};
        if (!file || ::fstat(file.get(), &info) != 0 || !isOwnPartial(info)) return {};
        if (info.st_size <= 0 || info.st_size > entry.size) return {};
        return {info.st_size, sha256OfPrefix(file.get(), info.st_size)};
    } catch (const Exception&) {
        return {};  // an unreadable partial is made afresh
    }
}

std::optional<ReceiveFolder::WholeFile> ReceiveFolder::heldWhole(const fast::Entry& entry) const {
    if (!tellsHeld_) return std::nullopt;
    try {
        const int parent = parentOf(entry.path, false);
        if (parent < 0) return std::nullopt;
        const UniqueFd file(openNoFollow(parent, std::string(fileNameOf(entry.path)), O_RDONLY | O_NONBLOCK));
        struct stat info {};
        if (!file || ::fstat(file.get(), &info) != 0 || !isOwnPartial(info) || info.st_size != entry.size)
            return std::nullopt;
        return WholeFile{{info.st_size, info.st_size > 0 ? sha256OfPrefix(file.get(), info.st_size) : fast::Digest{}},
                         fileIdentity(info)};
    } catch (const Exception&) {
        return std::nullopt;  // an unreadable file is treated as one that differs
    }
}

bool ReceiveFolder::stillHolds(const fast::Entry& entry, const FileIdentity& identity) const {
    const int parent = parentOf(entry.path, false);
    struct stat info {};
    return parent >= 0 &&
           ::fstatat(parent, std::string(fileNameOf(entry.path)).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
           isOwnPartial(info) && fileIdentity(info) == identity;
}

PartialFile ReceiveFolder::open(const fast::Entry& entry, std::int64_t held) const {
    PartialFile made;
    made.parent_ = sharedParentOf(entry.path, true);
    made.name_ = std::string(fileNameOf(entry.path));
    made.partName_ = partialNameOf(entry);
    made.target_ = path_ / entry.path;
    const int dir = made.folder();
    if (held == 0) {
        const bool unnamed = entry.size <= kMostUnnamedBytes && !namesEveryPartial_;
        made.makeAfresh(unnamed);
        if (unnamed && !made.unnamed_) namesEveryPartial_ = true;  // a file system that cannot is not asked again
        // Whatever had the partial's name goes, as it does for a named one;
        // a folder this reception made holds nothing of old.
        if (made.unnamed_ && !madeFolders_.contains(folderOf(entry.path))) ::unlinkat(dir, made.partName_.c_str(), 0);
        return made;
    }
    UniqueFd fd(openNoFollow(dir, made.partName_, O_RDWR | O_APPEND | O_NONBLOCK));
    struct stat info {};
    if (fd && (::fstat(fd.get(), &info) != 0 || !isOwnPartial(info) || info.st_size < held ||
               ::ftruncate(fd.get(), held) != 0))
        throw InOutError(io_code::AccessDenied);
    made.written_ = fileIdentity(info);
    if (!fd) throw InOutError::fromErrno(errno, made.partialPath());
    made.file_ = BinaryFile::adoptAppending(fd.release());
    return made;
}

void ReceiveFolder::removeStalePartials(std::span<const fast::Entry> entries) const {
    // The entries by their folder, so that each folder is read once.
    std::map<std::string_view, std::vector<const fast::Entry*>> byFolder;
    for (const fast::Entry& entry : entries) {
        const std::string_view path = entry.path;
        byFolder[path.substr(0, path.size() - fileNameOf(path).size())].push_back(&entry);
    }
    for (const auto& [folder, inFolder] : byFolder) {
        try {
            const UniqueFd parent = openParent(inFolder.front()->path, false);
            if (!parent) continue;
            UniqueFd listed(openNoFollow(parent.get(), ".", O_RDONLY | O_DIRECTORY));
            DIR* opened = listed ? ::fdopendir(listed.get()) : nullptr;
            if (!opened) continue;
            static_cast<void>(listed.release());  // the listing closes it now
            const std::unique_ptr<DIR, int (*)(DIR*)> listing(opened, ::closedir);
            std::set<std::string> stems;
            for (const fast::Entry* entry : inFolder) stems.insert(partialStem(entry->path));
            std::vector<std::string> stale;
            while (const dirent* item = ::readdir(listing.get())) {
                const std::string_view name = item->d_name;
                const std::size_t stemSize =
                    name.size() - std::min(name.size(), 1 + kFingerprintDigits + kPartialSuffix.size());
                if (stems.contains(std::string(name.substr(0, stemSize))) &&
                    isPartialOf(name, name.substr(0, stemSize)))
                    stale.emplace_back(name);
            }
            for (const std::string& name : stale) {
                struct stat info {};
                if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
                    info.st_uid == ::geteuid())
                    ::unlinkat(parent.get(), name.c_str(), 0);
            }
        } catch (const Exception&) {
            // A folder that cannot be read keeps its partials: they only take room.
        }
    }
}

std::optional<FileIdentity> ReceiveFolder::identityOf(const std::string& name) const {
    struct stat info {};
    if (::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return fileIdentity(info);
}

std::optional<PartialFile> ReceiveFolder::openSpecial(const std::string& name) const {
    struct stat info {};
    if (::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode)) return std::nullopt;
    // A pipe with no reader would block the open: O_NONBLOCK fails it
    // instead, and is dropped once it is open, so that writes wait as usual.
    UniqueFd fd(openNoFollow(fd_.get(), name, O_WRONLY | O_APPEND | O_NONBLOCK));
    if (!fd || ::fcntl(fd.get(), F_SETFL, O_APPEND) != 0) throw InOutError::fromErrno(errno, path_ / name);
    PartialFile made;
    made.name_ = name;
    made.target_ = path_ / name;
    made.inPlace_ = true;
    made.file_ = BinaryFile::adopt(fd.release());
    return made;
}

}  // namespace transfer
