#include "transfer/set_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <string_view>

#include "transfer/errors.h"
#include "transfer/sha256.h"
#include "transfer/utf8.h"

namespace transfer {

namespace {

constexpr std::string_view kPartialSuffix = ".part";
constexpr std::size_t kFingerprintDigits = 16;

// Splits at every slash and keeps empty pieces, so "a//b" gives "a", "", "b" and
// problemWithComponents can refuse it. The views point into `path`, which must outlive them.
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

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
std::string_view fileNameOf(std::string_view path) { return path.substr(path.rfind('/') + 1); }

std::optional<std::string> problemWithComponents(const std::string& path) {
    const auto components = componentsOf(path);
    // The component count includes the file name itself.
    if (path.empty() || path.front() == '/' || components.size() > kMaxSetDepth)
        return "對方傳來的路徑無法存放:" + path;
    for (const std::string_view component : components) {
        // A NUL byte is refused because c_str() would end the name there, and the system calls
        // would then see another name than the one checked.
        if (component.empty() || component == "." || component == ".." || component.size() > kMaxComponentBytes ||
            component.find('\0') != std::string_view::npos)
            return "對方傳來的路徑無法存放:" + path;
    }
    return std::nullopt;
}

// O_NOFOLLOW guards only the last component of a name, so callers pass a single component, never a
// path with slashes.
int openNoFollow(int dir, const std::string& name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

bool renameWithoutReplacing(int dir, const std::string& from, const std::string& to) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // EINVAL is how a file system refuses the flag. Any other error, EEXIST among them, goes back
    // to the caller with errno untouched.
    if (errno != EINVAL) return false;
    // A file system without RENAME_NOREPLACE: a new link fails on a taken
    // name just the same.
    if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return false;
    ::unlinkat(dir, from.c_str(), 0);
    return true;
}

std::optional<std::string> problemWithSetPaths(std::span<const fast::Entry> entries) {
    // Both sets hold views into the entries' own strings, so no path is copied.
    std::set<std::string_view> files;
    std::set<std::string_view> folders;
    for (const fast::Entry& entry : entries) {
        if (auto problem = problemWithComponents(entry.path)) return problem;
        if (!files.insert(entry.path).second) return "對方傳來的路徑重複:" + entry.path;
        // Adds each leading folder: "a/b/c.txt" gives "a" and "a/b".
        for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
             slash = entry.path.find('/', slash + 1))
            folders.insert(std::string_view(entry.path).substr(0, slash));
    }
    // Checked only after all entries are in, because "a" may be offered before or after "a/b".
    for (const std::string_view folder : folders) {
        if (files.contains(folder)) return "對方傳來的路徑既是檔案又是資料夾:" + std::string(folder);
    }
    return std::nullopt;
}

std::string setNameOf(std::span<const fast::Entry> entries) {
    if (entries.empty()) return {};
    const std::string& first = entries.front().path;
    const std::size_t slash = first.find('/');
    if (slash != std::string::npos) {
        // The slash stays in the prefix so that "ab/x" is not counted as lying in the folder "a".
        const std::string_view top = std::string_view(first).substr(0, slash + 1);
        bool shared = true;
        for (const fast::Entry& entry : entries) shared = shared && entry.path.starts_with(top);
        if (shared) return std::string(top.substr(0, slash));
    }
    const std::string name(fileNameOf(first));
    // Reached by a single entry only when its path has no folder; a lone "a/b.txt" shares its own
    // top folder and was already named "a".
    if (entries.size() == 1) return name;
    return name + " 等 " + std::to_string(entries.size()) + " 個檔案";
}

std::string shortSizeText(std::int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " B";
    static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // 1536 bytes stop at once as "1.5 KB"; 1048576 start as 1024 KB and take one more step to "1.0
    // MB". The second condition keeps `unit` inside the table.
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    return text;
}

std::string partialName(const fast::Entry& entry) {
    Sha256 hash;
    const std::string fingerprint =
        entry.path + '\0' + std::to_string(entry.size) + '\0' + std::to_string(entry.modifiedNs);
    hash.update(fingerprint);
    const std::string digits = toHex(hash.finish()).substr(0, kFingerprintDigits);
    const std::size_t room = kMaxComponentBytes - 1 - kFingerprintDigits - kPartialSuffix.size();
    return utf8::cut(std::string(fileNameOf(entry.path)), room) + "." + digits + std::string(kPartialSuffix);
}

// --- One file ---

void SetFile::finish(bool replace) {
    if (file_.isOpen()) file_.close();
    const int dir = parent_.get();
    const bool renamed = replace ? ::renameat(dir, partName_.c_str(), dir, name_.c_str()) == 0
                                 : renameWithoutReplacing(dir, partName_, name_);
    if (!renamed) throw InOutError::fromErrno(errno, target_);
}

void SetFile::restart() {
    // O_APPEND: the next write goes to the new end, byte 0.
    if (::ftruncate(file_.descriptor(), 0) != 0) throw InOutError::fromErrno(errno, target_);
}

void SetFile::discard() noexcept {
    keep();
    if (parent_) ::unlinkat(parent_.get(), partName_.c_str(), 0);
}

void SetFile::keep() noexcept {
    try {
        if (file_.isOpen()) file_.close();
    } catch (const Exception&) {
        // A partial that could not be closed is checked by its digest when
        // it is offered again.
    }
}

// --- The folder ---

SetFolder::SetFolder(const std::filesystem::path& dir) : path_(dir) {
    fd_.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_) throw InOutError::fromErrno(errno, dir);
}

std::int64_t SetFolder::freeBytes() const {
    struct statvfs info {};
    if (::fstatvfs(fd_.get(), &info) != 0) throw InOutError::fromErrno(errno, path_);
    // f_bavail counts blocks of f_frsize bytes, not of f_bsize. Both are widened first so that the
    // product is computed in 64 bits.
    return static_cast<std::int64_t>(info.f_bavail) * static_cast<std::int64_t>(info.f_frsize);
}

UniqueFd SetFolder::openParent(const std::string& relativePath, bool make) const {
    // Opening "." gives a descriptor of its own, so the walk can replace it and the caller can own
    // the result while fd_ stays open. With no folders in the path, this is the result.
    UniqueFd current(openNoFollow(fd_.get(), ".", O_PATH | O_DIRECTORY));
    if (!current) throw InOutError::fromErrno(errno, path_);
    auto components = componentsOf(relativePath);
    components.pop_back();
    std::filesystem::path reached = path_;
    for (const std::string_view component : components) {
        const std::string name(component);
        reached /= name;
        // EEXIST is accepted whatever has the name; the open below decides whether it is a folder.
        if (make && ::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
            throw InOutError::fromErrno(errno, reached);
        // O_DIRECTORY matters here: O_PATH with O_NOFOLLOW alone would open a link itself, while
        // with it a link or a file fails. Each step starts from the descriptor just reached, so
        // swapping a folder already passed cannot redirect the walk.
        UniqueFd next(openNoFollow(current.get(), name, O_PATH | O_DIRECTORY));
        if (!next) {
            if (make) throw InOutError::fromErrno(errno, reached);
            return {};
        }
        current = std::move(next);
    }
    return current;
}

std::vector<std::string> SetFolder::existing(std::span<const fast::Entry> entries) const {
    std::vector<std::string> found;
    for (const fast::Entry& entry : entries) {
        UniqueFd parent = openParent(entry.path, false);
        struct stat info {};
        const std::string name(fileNameOf(entry.path));
        if (parent) {
            if (::fstatat(parent.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) found.push_back(entry.path);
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

fast::Resume SetFolder::held(const fast::Entry& entry) const {
    try {
        const UniqueFd parent = openParent(entry.path, false);
        if (!parent) return {};
        const UniqueFd file(openNoFollow(parent.get(), partialName(entry), O_RDONLY));
        struct stat info {};
        if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return {};
        if (info.st_size <= 0 || info.st_size > entry.size) return {};
        return {info.st_size, sha256OfPrefix(file.get(), info.st_size)};
    } catch (const Exception&) {
        return {};  // an unreadable partial is made afresh
    }
}

SetFile SetFolder::open(const fast::Entry& entry, std::int64_t held) const {
    SetFile made;
    made.parent_ = openParent(entry.path, true);
    made.name_ = std::string(fileNameOf(entry.path));
    made.partName_ = partialName(entry);
    made.target_ = path_ / entry.path;
    const int dir = made.parent_.get();
    const int appending = O_RDWR | O_APPEND;
    int fd = -1;
    if (held > 0) {
        fd = openNoFollow(dir, made.partName_, appending);
        struct stat info {};
        if (fd >= 0 && (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
                        info.st_size < held || ::ftruncate(fd, held) != 0)) {
            ::close(fd);
            throw InOutError(io_code::AccessDenied);
        }
    } else {
        // Whatever has the partial's name goes: a link or a file of another
        // is never written into.
        if (::unlinkat(dir, made.partName_.c_str(), 0) != 0 && errno != ENOENT)
            throw InOutError::fromErrno(errno, path_ / made.partName_);
        fd = openNoFollow(dir, made.partName_, appending | O_CREAT | O_EXCL, 0666);
    }
    if (fd < 0) throw InOutError::fromErrno(errno, made.target_);
    made.file_ = BinaryFile::adopt(fd);
    return made;
}

}  // namespace transfer
