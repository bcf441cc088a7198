// Where an accepted file is saved: a new file inside the receiving folder,
// under the safe suggested name, never outside the folder and never over an
// existing file unless overwriting was asked for.
#pragma once

#include <filesystem>
#include <string>

namespace cli {

// The name used when an offer's name leaves nothing usable ("", "..").
inline constexpr const char* kUnnamedFile = "未命名檔案";

// Makes the file for a suggested name (transfer::names::suggestedFileName,
// which holds no "/" and is never "." or "..") in dir and returns its path.
// The file is made new and empty; when the name is taken, "name (1).ext",
// "name (2).ext" and so on are tried. With overwrite, an existing file of the
// name (not a folder) is first removed, so that its links and other names
// are left alone. A name too long for the file system is shortened.
// Raises transfer::InOutError when no file can be made.
std::filesystem::path createSaveTarget(const std::filesystem::path& dir, const std::string& suggestedName,
                                       bool overwrite);

}  // namespace cli
