// The datagrams two copies of the program exchange. Every datagram is a
// two-letter ASCII tag followed by a body that runs to the end of the
// datagram; there is no length field, sequence number or terminator.
//
//   "OK"                      probe: is a receiving copy there?
//   "AK"                      acknowledgement of the last request
//   "NK"                      the receiving user declined the offer
//   "OP" size(10) name        offer; size right-aligned "%10d", name bytes
//   "DA" data(0..1024)        one block of the file
//   "CL" name                 end of the file
//
// Datagrams are byte strings held in std::string; names on the wire are
// Big5 (code page 950) bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace transfer::wire {

inline constexpr int kPort = 6668;
inline constexpr std::size_t kBlockSize = 1024;
inline constexpr std::size_t kTagSize = 2;
inline constexpr std::size_t kSizeFieldWidth = 10;
// The receiving side reads at most this many bytes of a datagram, enough for
// a "DA" with a full block. A longer "DA" is dropped whole; a longer "OP" is
// read with its name cut to its first 1022 bytes. (The endpoint keeps
// datagrams of up to 2048 bytes; a longer one is a failed read.)
inline constexpr std::size_t kReceiveBufferSize = 1034;

enum class Kind { Unknown, Probe, Ack, Refusal, Offer, Data, Close };

// Classifies a datagram by its first two bytes, case-sensitively. Shorter
// datagrams and other tags are Unknown.
Kind classify(std::string_view datagram);

std::string encodeProbe();    // "OK"
std::string encodeAck();      // "AK"
std::string encodeRefusal();  // "NK"
// "OP", the size as "%10d", then the name bytes.
std::string encodeOffer(std::int32_t size, std::string_view name);
// "CL" followed by the name bytes.
std::string encodeClose(std::string_view name);
// Makes `message` the "DA" datagram of `block`, reusing its storage.
void encodeData(std::string& message, std::string_view block);

// The size a sender announces for a file of `fileSize` bytes. The field holds a
// signed 32-bit count; larger files announce the largest value it carries.
std::int32_t announcedSize(std::int64_t fileSize);

struct Offer {
    std::int32_t size = 0;
    std::string name;  // bytes 12 to the end, every byte kept
};
// Reads an "OP" datagram (its tag is not checked): the size from bytes 2 to 11
// (or to the end of a shorter datagram), the name from byte 12 on.
Offer decodeOffer(std::string_view datagram);

// Reads a size field: bytes of value 32 or less are stripped from both ends,
// the rest is read up to its end or its first zero byte as a signed 32-bit
// integer, decimal (optional sign) or hexadecimal ("$", "x", "X", "0x", "0X",
// no sign, at most FFFFFFFF, taken as the bit pattern). Anything else is 0.
std::int32_t readSizeField(std::string_view field);

// The data block of a "DA" datagram: everything after the tag.
std::string_view dataPayload(std::string_view datagram);

// The last component of a Big5 name: what follows its last "\" or ":" that is
// not the second byte of a double-byte character.
std::string_view lastComponent(std::string_view big5Name);

}  // namespace transfer::wire
