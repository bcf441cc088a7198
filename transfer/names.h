// File names between the wire (Big5, code page 950, as copies on Windows send
// them) and this system (UTF-8).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace transfer::names {

// Big5 bytes as UTF-8 text for showing; a byte sequence that is not valid
// Big5 shows as U+FFFD, a zero byte as U+FFFD too.
std::string big5ToUtf8(std::string_view big5);

// UTF-8 text as Big5 bytes; every character that Big5 cannot hold (and every
// invalid UTF-8 sequence) becomes "?", as a Windows copy of the program does.
std::string utf8ToBig5(std::string_view utf8);

// The file name to suggest in the save dialog for an offered wire name: its
// last component (see wire::lastComponent) converted to UTF-8. The suggestion
// never leaves the folder the dialog shows: invalid sequences, zero bytes,
// control characters and "/" become "_", and a name that is empty, "." or
// ".." is suggested as nothing.
std::string suggestedFileName(std::string_view wireName);

// The file name to suggest for a path offered in the fast mode (UTF-8, "/"
// between components): its last component, made safe by the same rules as
// suggestedFileName, with each invalid UTF-8 sequence as "_". Only "/"
// separates components there: "\" and ":" are ordinary characters of a name
// on the systems that speak the fast mode.
std::string suggestedFileNameForPath(std::string_view utf8Path);

// The name a sender puts on the wire for a chosen path: the file name of the
// path (after its last "/") in Big5.
std::string wireNameForPath(const std::filesystem::path& path);

// The name a fast-mode sender offers for a chosen path: the file name of the
// path as UTF-8, each sequence that is not UTF-8 as U+FFFD.
std::string fastNameForPath(const std::filesystem::path& path);

}  // namespace transfer::names
