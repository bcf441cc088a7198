// Files that only this user may read: the installation's key and the peers it
// pinned. A file here is read only when it is a regular file of this user that
// nobody else can read or write, and it is written whole under a temporary
// name first, so that no other process ever sees it half written or open to
// others.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::tls {

// Makes `folder` (mode 0700) when it is missing. Raises InOutError, with the
// folder's name in the text, when it cannot be made, is not a folder of this
// user, or others may write into it (they could swap our files). A link to
// a folder is followed.
void preparePrivateFolder(const std::filesystem::path& folder);

// The whole file at `path`, or nothing when there is none. Raises InOutError
// with the file's name and why in the text when it is a link, not a regular
// file, not this user's, readable or writable by others, longer than
// `maxSize` bytes, or cannot be read.
std::optional<std::string> readPrivateFile(const std::filesystem::path& path, std::size_t maxSize);

// Puts `bytes` at `path` (mode 0600) unless a file is there already, which
// is left alone: false then. Raises InOutError when it cannot be written.
bool createPrivateFile(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file at `path` with `bytes` (mode 0600) in one rename: a
// reader sees the old file or the new one, never a part.
void replacePrivateFile(const std::filesystem::path& path, std::string_view bytes);

// The InOutError for a file refused for `why` (one of texts.h's reasons).
[[noreturn]] void refuse(const std::filesystem::path& path, const std::string& why);

}  // namespace platform::tls
