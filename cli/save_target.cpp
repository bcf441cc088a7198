#include "cli/save_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "transfer/errors.h"

namespace cli {

namespace {

// Bytes a file name may hold on Linux file systems, less room for " (9999)".
constexpr std::size_t kMaxNameBytes = 255 - 8;
// A longer tail after the last "." is no extension worth keeping apart.
constexpr std::size_t kMaxExtensionBytes = 32;
constexpr int kMaxNumberedNames = 9999;

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Cuts UTF-8 text to at most `bytes` bytes without splitting a character.
std::string cutUtf8(std::string text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    while (bytes > 0 && isContinuationByte(text[bytes])) --bytes;
    text.resize(bytes);
    return text;
}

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

// Makes `path` as a new empty file; false when something of that name exists.
bool createNew(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw transfer::InOutError::fromErrno(errno, path);
    }
    ::close(fd);
    return true;
}

// Removes what has the name, unless it is a folder: the new file then takes
// the name without writing into the old one's data.
void removeForOverwrite(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return;
    ::unlink(path.c_str());
}

}  // namespace

std::filesystem::path createSaveTarget(const std::filesystem::path& dir, const std::string& suggestedName,
                                       bool overwrite) {
    SplitName name = split(suggestedName.empty() ? std::string(kUnnamedFile) : suggestedName);
    name.stem = cutUtf8(std::move(name.stem), kMaxNameBytes - name.extension.size());
    if (name.stem.empty()) name.stem = kUnnamedFile;

    const std::filesystem::path first = dir / (name.stem + name.extension);
    if (overwrite) removeForOverwrite(first);
    if (createNew(first)) return first;
    for (int number = 1; number <= kMaxNumberedNames; ++number) {
        const auto path = dir / (name.stem + " (" + std::to_string(number) + ")" + name.extension);
        if (createNew(path)) return path;
    }
    throw transfer::InOutError::fromErrno(EEXIST, first);
}

}  // namespace cli
