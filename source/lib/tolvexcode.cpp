/*
 * Percent-style decoding, form encoding and Base64 encoding of byte strings. DecodeTriplet handles
 * escapes with any delimiter, and Encode3to4 maps each 3 bytes to 4 characters of any 65-character
 * table.
 */
#include <tolvex/tolvexcode.h>

#include "internal/tolvextext.h"

namespace tolvex {

namespace {

// Index 64, the final '=', is the padding mark Encode3to4 uses.
const std::string cBase64Table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

}  // namespace

std::string DecodeTriplet(const std::string& Value, char Delimiter) {
  std::string out;
  out.reserve(Value.size());
  const size_t n = Value.size();
  size_t i = 0;
  while (i < n) {
    const char c = Value[i];
    // Text outside escapes is copied unchanged, so DecodeURL leaves '+' as is.
    if (c != Delimiter) {
      out += c;
      ++i;
      continue;
    }
    // The delimiter and anything after it are dropped, so "a%4" decodes to "a".
    if (n - i < 3) break;  // escape cut off by the end of the text
    const char a = Value[i + 1];
    const char b = Value[i + 2];
    if (a == '\r' || a == '\n') {
      // Soft line break: drop the delimiter and the break (CR LF or LF CR).
      const char pair = a == '\r' ? '\n' : '\r';
      i += (b == pair) ? 3 : 2;
      continue;
    }
    const int hi = text::HexDigitValue(a);
    const int lo = text::HexDigitValue(b);
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 3;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string DecodeURL(const std::string& Value) { return DecodeTriplet(Value, '%'); }

// Letters, digits and -._~ pass through, a space becomes '+', and every other byte becomes %XX in
// upper case. For example, "a b&" becomes "a+b%26".
std::string EncodeFormComponent(const std::string& Value) {
  static const char cHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Value.size() * 3);
  for (const char c : Value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += cHex[b >> 4];
      out += cHex[b & 15u];
    }
  }
  return out;
}

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& Fields) {
  std::string out;
  for (const auto& [name, value] : Fields) {
    if (!out.empty()) out += '&';
    // An empty name writes only the value, with no '='.
    if (!name.empty()) out += EncodeFormComponent(name) + "=";
    out += EncodeFormComponent(value);
  }
  return out;
}

std::string Encode3to4(const std::string& Value, const std::string& Table) {
  // A table shorter than 65 characters yields an empty result.
  if (Table.size() < 65) return std::string();
  std::string out;
  out.reserve((Value.size() + 2) / 3 * 4);
  const size_t n = Value.size();
  for (size_t i = 0; i < n; i += 3) {
    const unsigned b0 = static_cast<unsigned char>(Value[i]);
    unsigned d0 = b0 >> 2;
    unsigned d1 = (b0 & 3u) << 4;
    // Missing input bytes leave 64, the padding index. "M" (77) gives d0 19 and d1 16, so with the
    // standard table the result is "TQ==".
    unsigned d2 = 64;
    unsigned d3 = 64;
    if (i + 1 < n) {
      const unsigned b1 = static_cast<unsigned char>(Value[i + 1]);
      d1 += b1 >> 4;
      d2 = (b1 & 15u) << 2;
      if (i + 2 < n) {
        const unsigned b2 = static_cast<unsigned char>(Value[i + 2]);
        d2 += b2 >> 6;
        d3 = b2 & 63u;
      }
    }
    out += Table[d0];
    out += Table[d1];
    out += Table[d2];
    out += Table[d3];
  }
  return out;
}

std::string EncodeBase64(const std::string& Value) { return Encode3to4(Value, cBase64Table); }

}  // namespace tolvex
