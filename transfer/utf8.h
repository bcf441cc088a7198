// UTF-8 as the program checks and cuts it: names from the network, from the
// file system and from the command line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace transfer::utf8 {

// The length of the well-formed character at the start of `text`: shortest
// forms only, no surrogates, nothing past U+10FFFF. 0 when `text` is empty or
// does not start with one.
std::size_t characterLength(std::string_view text);

// True when all of `text` is well-formed UTF-8.
bool isValid(std::string_view text);

inline bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Cuts `text` to at most `bytes` bytes without splitting a character.
std::string cut(std::string text, std::size_t bytes);

}  // namespace transfer::utf8
