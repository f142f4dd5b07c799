// Percent-decoding and Base64, built on two general routines: a
// delimiter-plus-two-hex-digits decoder and a 3-to-4 encoder over any
// 65-symbol alphabet.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tolvex {

// Decodes escapes made of Delimiter and two hexadecimal digits. A
// Delimiter followed by CR, LF, CR LF or LF CR is a soft line break and is
// dropped with the break. A Delimiter that is not followed by two hex
// digits stays as it is, except at the very end of the text, where the
// cut-off escape (Delimiter and at most one byte) is dropped.
std::string DecodeTriplet(const std::string& Value, char Delimiter);

// DecodeTriplet with '%'. A '+' stays a '+'.
std::string DecodeURL(const std::string& Value);

// One name or value of an application/x-www-form-urlencoded body: ALPHA,
// DIGIT, "-", ".", "_" and "~" stay, a blank becomes "+", every other byte
// "%XX" with upper-case hex digits.
std::string EncodeFormComponent(const std::string& Value);

// "name=value" pairs, each side encoded as above, joined with "&". A pair
// with an empty name gives the encoded value alone.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& Fields);

// Encodes each started group of three bytes as four symbols of Table, which
// holds the symbols for 0..63 and the padding symbol at index 64. A Table
// shorter than 65 bytes gives "".
std::string Encode3to4(const std::string& Value, const std::string& Table);

// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string EncodeBase64(const std::string& Value);

}  // namespace tolvex
