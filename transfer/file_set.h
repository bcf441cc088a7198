// The files one send carries: one file chosen in the open dialog, or several
// files and folders chosen or dropped together. Each entry keeps where it is
// read from and the relative path it is offered under, so that a receiver
// between copies of this program can rebuild the folders inside the one it
// chose; a classic peer gets each file under its own name alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "transfer/errors.h"
#include "transfer/fast/wire.h"

namespace transfer {

struct SetEntry {
    std::filesystem::path source;  // read from here
    // The path it is offered under: UTF-8, '/' between components, relative,
    // with no empty, "." or ".." component; the file's name for a file chosen
    // by itself.
    std::string relativePath;
    std::int64_t size = 0;        // when the set was made
    std::int64_t modifiedNs = 0;  // modification time, ns since 1970
};

// Why a chosen or found item is not sent.
enum class SkipReason {
    Link,         // a symbolic link: never followed
    Pipe,         // a named pipe (FIFO)
    Socket,       // a local socket
    Device,       // a character or block device
    Missing,      // not there (a name typed wrong, or gone meanwhile)
    Unreadable,   // a file or folder this user may not read, or whose walk failed
    PathTooLong,  // a path longer than the fast mode's offer carries
    NoName,       // the root folder, which has no name to be offered under
};

struct SkippedItem {
    std::filesystem::path path;
    SkipReason why;
    bool operator==(const SkippedItem&) const = default;
};

struct FileSet {
    std::vector<SetEntry> files;
    // What was chosen or found in a folder but is not sent, each with why.
    std::vector<SkippedItem> skipped;
    // The name of the one thing chosen (a file or a folder); empty for several.
    std::string chosenName;

    std::int64_t totalSize() const;
    std::vector<std::filesystem::path> skippedPaths() const;
    // The set as a title names it: the file's name for one file chosen by
    // itself, the folder's name for one folder, otherwise the first name
    // and the count ("a.jpg 等 20 個檔案").
    std::string shownName() const;
};

// One file, offered under its own name. Its size and time are 0 when it
// cannot be read: opening it for the send tells what is wrong.
FileSet singleFile(const std::filesystem::path& file);

// The most entries one set holds: what the fast mode's offer carries.
inline constexpr std::size_t kMaxSetEntries = fast::kMaxEntries;

// A set that cannot be made: more files (or more skipped items) than one
// send carries, or paths that make its offer too long.
class SetTooLarge : public Exception {
public:
    using Exception::Exception;
};

// The files and folders a user chose: folders are walked in the byte order
// of their names, depth first, links are not followed, and anything but a
// regular file this user may read is skipped and listed with its reason
// (a chosen name that is not there too). A chosen file is offered under its own
// name, a file in a chosen folder under "<folder name>/<path inside>"; empty
// folders carry nothing. Names that are not UTF-8 are offered with each
// invalid sequence as U+FFFD (read from their real names); a name taken
// already among its siblings (two chosen files of the same name, or names
// that read alike after that replacement) gets " (2)", " (3)"... before its
// extension. A path longer than the fast mode carries is skipped and listed.
// Raises SetTooLarge beyond kMaxSetEntries files or skipped items, beyond
// four times as many items of any kind (folders too), or when the offer of
// the set would pass the fast mode's limit.
FileSet collectFiles(std::span<const std::filesystem::path> chosen);

}  // namespace transfer
