// Paths on Linux are bytes, in no particular encoding: a file may be named in
// Big5 or Latin-1 on a system whose texts are UTF-8. The command line takes
// its path arguments as the bytes they are, and shows such bytes as valid
// UTF-8 text wherever it prints them.
#pragma once

#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>
#include <string_view>

namespace cli {

// The bytes as UTF-8 text: valid characters as they are, every other byte as
// "\xNN".
std::string shownText(std::string_view bytes);
// A path for messages, with shownText.
std::string shownPath(const std::filesystem::path& path);

// The program's arguments as text that keeps every byte: valid UTF-8 as its
// characters, any other byte B as the lone surrogate U+DC00+B, which no
// valid UTF-8 holds. argumentBytes gives the bytes back.
QStringList argumentsFromArgv(int argc, const char* const* argv);
std::string argumentBytes(const QString& argument);

}  // namespace cli
