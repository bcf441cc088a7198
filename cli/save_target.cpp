#include "cli/save_target.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "transfer/errors.h"
#include "transfer/fast/receive_folder.h"
#include "transfer/utf8.h"

namespace cli {

namespace {

// Bytes a file name may hold on Linux file systems: the limit a fast-mode
// reception keeps to for each component of a path.
constexpr std::size_t kMaxNameBytes = transfer::kMaxComponentBytes;
// Room kept for " (9999)" beside a suggested name, and a byte to spare.
constexpr std::size_t kNumberBytes = 8;
// A longer tail after the last "." is no extension worth keeping apart.
constexpr std::size_t kMaxExtensionBytes = 32;
constexpr int kMaxNumberedNames = 9999;

struct SplitName {
    std::string stem;
    std::string extension;  // with its ".", or empty
};

// "report.tar.gz" is "report.tar" and ".gz"; ".profile" has no extension.
SplitName split(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.size() - dot > kMaxExtensionBytes) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// The suggested name, or kUnnamedFile, cut so that " (9999)" still fits.
SplitName fittedName(const std::string& suggestedName) {
    SplitName name = split(suggestedName.empty() ? std::string(kUnnamedFile) : suggestedName);
    name.stem = transfer::utf8::cut(std::move(name.stem), kMaxNameBytes - kNumberBytes - name.extension.size());
    if (name.stem.empty()) name.stem = kUnnamedFile;
    return name;
}

// "name.ext", or "name (<number>).ext".
std::string numberedName(const SplitName& name, int number) {
    if (number == 0) return name.stem + name.extension;
    return name.stem + " (" + std::to_string(number) + ")" + name.extension;
}

// "name.part", or "name.<number>.part", cut so that it fits a file name.
std::string unfinishedName(const std::string& name, int number) {
    const std::string suffix = (number == 0 ? std::string() : "." + std::to_string(number)) + kUnfinishedSuffix;
    return transfer::utf8::cut(name, kMaxNameBytes - suffix.size()) + suffix;
}

transfer::FileIdentity identityOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

SaveFolder::SaveFolder(std::filesystem::path dir) : path_(std::move(dir)) {
    // O_PATH: the folder needs no read permission to have files made in it.
    fd_.reset(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) throw transfer::InOutError::fromErrno(errno, path_);
}

SaveTarget SaveFolder::create(const std::string& suggestedName, bool overwrite) const {
    const SplitName name = fittedName(suggestedName);
    const std::string first = numberedName(name, 0);
    if (overwrite) removeForOverwrite(first);
    for (int number = 0; number <= kMaxNumberedNames; ++number) {
        const std::string candidate = numberedName(name, number);
        if (auto file = createNew(candidate)) {
            const transfer::FileIdentity identity = file->identity();
            return {path_ / candidate, candidate, identity, std::move(*file)};
        }
    }
    throw transfer::InOutError::fromErrno(EEXIST, path_ / first);
}

std::filesystem::path SaveFolder::freePath(const std::string& suggestedName, bool overwrite) const {
    const SplitName name = fittedName(suggestedName);
    for (int number = 0; number <= kMaxNumberedNames; ++number) {
        const std::string candidate = numberedName(name, number);
        struct stat status {};
        if (::fstatat(fd_.get(), candidate.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) throw transfer::InOutError::fromErrno(errno, path_ / candidate);
            return path_ / candidate;
        }
        if (overwrite && !S_ISDIR(status.st_mode)) return path_ / candidate;
    }
    throw transfer::InOutError::fromErrno(EEXIST, path_ / numberedName(name, 0));
}

std::string SaveFolder::firstName(const std::string& suggestedName) {
    return numberedName(fittedName(suggestedName), 0);
}

// Makes the file new and empty; nothing when something of the name exists.
std::optional<transfer::BinaryFile> SaveFolder::createNew(const std::string& name) const {
    int fd;
    do {
        fd = ::openat(fd_.get(), name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return transfer::BinaryFile::adopt(fd);
    if (errno == EEXIST) return std::nullopt;
    throw transfer::InOutError::fromErrno(errno, path_ / name);
}

// Removes what has the name, unless it is a folder: the new file then takes
// the name without writing into the old one's data.
void SaveFolder::removeForOverwrite(const std::string& name) const noexcept {
    struct stat status {};
    if (::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(status.st_mode)) return;
    ::unlinkat(fd_.get(), name.c_str(), 0);
}

bool SaveFolder::holds(const std::string& name, const transfer::FileIdentity& identity) const noexcept {
    struct stat status {};
    return ::fstatat(fd_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && identityOf(status) == identity;
}

std::optional<std::filesystem::path> SaveFolder::markUnfinished(const std::string& name,
                                                                const transfer::FileIdentity& identity) const {
    if (!holds(name, identity)) return std::nullopt;
    for (int number = 0; number <= kMaxNumberedNames; ++number) {
        const std::string candidate = unfinishedName(name, number);
        if (transfer::renameWithoutReplacing(fd_.get(), name, candidate)) return path_ / candidate;
        if (errno != EEXIST) throw transfer::InOutError::fromErrno(errno, path_ / name);
    }
    throw transfer::InOutError::fromErrno(EEXIST, path_ / unfinishedName(name, 0));
}

bool SaveFolder::remove(const std::string& name, const transfer::FileIdentity& identity) const noexcept {
    return holds(name, identity) && ::unlinkat(fd_.get(), name.c_str(), 0) == 0;
}

}  // namespace cli
