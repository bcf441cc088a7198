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

struct FileSet {
    std::vector<SetEntry> files;
    // What was chosen or found in a folder but is not sent: links, devices,
    // pipes, sockets, and what could not be read.
    std::vector<std::filesystem::path> skipped;
    // The name of the one thing chosen (a file or a folder); empty for several.
    std::string chosenName;

    std::int64_t totalSize() const;
    // The set as a title names it: the file's name for one file chosen by
    // itself, the folder's name for one folder, otherwise the first name
    // and the count ("a.jpg 等 20 個檔案").
    std::string shownName() const;
};

// One file, offered under its own name. Its size and time are 0 when it
// cannot be read: opening it for the send tells what is wrong.
FileSet singleFile(const std::filesystem::path& file);

// The files and folders a user chose: folders are walked in the byte order
// of their names, depth first, links are not followed, and anything but a
// regular file is skipped and listed.
FileSet collectFiles(std::span<const std::filesystem::path> chosen);

}  // namespace transfer
