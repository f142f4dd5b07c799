// IPv4 and IPv6 address texts: recognising them and converting between the
// text and raw byte forms. Pure functions; they never fail: an unusable
// input gives false, "" or an all-zero address.
//
// Blanks (byte 32) around the parts of an address are ignored.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tolvex {

// An IPv6 address in network order (byte 0 is the high byte of group 0).
using TIp6Bytes = std::array<uint8_t, 16>;
// The 8 groups of an IPv6 address, group 0 first.
using TIp6Words = std::array<uint16_t, 8>;

// True for a dotted quad of four decimal parts 0..255 (leading zeros allowed).
bool IsIP(const std::string& Value);

// True for an IPv6 text of hexadecimal groups with at most one "::",
// optionally followed by a hexadecimal zone ("%12"). Not accepted: a
// trailing "::", IPv4-embedded forms, named zones.
bool IsIP6(const std::string& Value);

// The 4 raw bytes of a dotted quad; a part that is not a decimal number
// counts as 0. Always 4 bytes. Meant for texts IsIP accepts.
std::string IPToID(const std::string& Host);

// The IPv6 text with its "::" written out as zero groups; "" for "" or for
// more than 7 colons.
std::string ExpandIP6(const std::string& Value);

// The 16 bytes of an IPv6 text; all zero when the text is not usable.
TIp6Bytes StrToIp6(const std::string& Value);

// The compressed lower-case text of an address: the longest (leftmost on a
// tie) run of zero groups, even a single one, becomes "::"; all zero gives
// "::0". No IPv4-embedded form is produced.
std::string Ip6ToStr(const TIp6Bytes& Value);

}  // namespace tolvex
