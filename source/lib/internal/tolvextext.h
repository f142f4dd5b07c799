// Text and number helpers shared by the library's modules: digit values,
// whole-text and prefix number parsing with explicit limits, trims with a
// named idea of whitespace, header-injection checks and counter arithmetic.
// Private to the library; the public headers never include it.
#ifndef TOLVEX_INTERNAL_TOLVEXTEXT_H
#define TOLVEX_INTERNAL_TOLVEXTEXT_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace tolvex::text {

constexpr bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// 0-15 for a hexadecimal digit of either case, -1 for anything else.
constexpr int HexDigitValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

// The leading digits of a text, read the way a prefix parser does: Used
// counts every digit (all of them, even past an overflow) and Overflow says
// the value went over the limit, in which case Value is meaningless.
struct TDigits {
  uint64_t Value = 0;
  size_t Used = 0;
  bool Overflow = false;
};

constexpr TDigits ReadDigits(std::string_view S, unsigned Base, uint64_t Max) {
  TDigits r;
  for (; r.Used < S.size(); ++r.Used) {
    const int d = Base == 16 ? HexDigitValue(S[r.Used]) : IsDigit(S[r.Used]) ? S[r.Used] - '0' : -1;
    if (d < 0) break;
    const auto u = static_cast<uint64_t>(d);
    if (r.Overflow || u > Max || r.Value > (Max - u) / Base) {
      r.Overflow = true;
      continue;
    }
    r.Value = r.Value * Base + u;
  }
  return r;
}

constexpr TDigits ReadDecimal(std::string_view S, uint64_t Max = std::numeric_limits<uint64_t>::max()) {
  return ReadDigits(S, 10, Max);
}

constexpr TDigits ReadHex(std::string_view S, uint64_t Max = std::numeric_limits<uint64_t>::max()) {
  return ReadDigits(S, 16, Max);
}

// The whole text is 1*DIGIT (no sign, no blanks, any leading zeros) with a
// value of at most Max.
constexpr bool ParseDecimal(std::string_view S, uint64_t Max, uint64_t& Out) {
  const TDigits d = ReadDecimal(S, Max);
  if (d.Used == 0 || d.Used != S.size() || d.Overflow) return false;
  Out = d.Value;
  return true;
}

// The whole text is 1*HEXDIG of either case with a value of at most Max.
constexpr bool ParseHex(std::string_view S, uint64_t Max, uint64_t& Out) {
  const TDigits d = ReadHex(S, Max);
  if (d.Used == 0 || d.Used != S.size() || d.Overflow) return false;
  Out = d.Value;
  return true;
}

enum class TSign { MinusOnly, PlusOrMinus };

// The whole text is an optional sign and 1*DIGIT within [Min, Max]; "-0"
// reads as 0. Which signs are allowed differs between callers.
constexpr bool ParseInteger(std::string_view S, int64_t Min, int64_t Max, TSign Signs, int64_t& Out) {
  bool negative = false;
  if (!S.empty() && (S[0] == '-' || (S[0] == '+' && Signs == TSign::PlusOrMinus))) {
    negative = S[0] == '-';
    S.remove_prefix(1);
  }
  // Magnitudes as unsigned so that the most negative value fits.
  const uint64_t limit =
      negative ? (Min > 0 ? 0 : uint64_t{0} - static_cast<uint64_t>(Min)) : (Max < 0 ? 0 : static_cast<uint64_t>(Max));
  uint64_t m = 0;
  if (!ParseDecimal(S, limit, m)) return false;
  if (m == 0) {
    if (Min > 0 || Max < 0) return false;
    Out = 0;
    return true;
  }
  if (negative) {
    if (Max < -static_cast<int64_t>(m - 1) - 1) return false;
    Out = -static_cast<int64_t>(m - 1) - 1;
  } else {
    if (static_cast<int64_t>(m) < Min) return false;
    Out = static_cast<int64_t>(m);
  }
  return true;
}

// A signed decimal that fits 32 bits, '+' allowed; anything else is
// Default.
constexpr int32_t DecimalOr(std::string_view S, int32_t Default) {
  int64_t v = 0;
  return ParseInteger(S, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), TSign::PlusOrMinus,
                      v)
             ? static_cast<int32_t>(v)
             : Default;
}

// chunk-size [ BWS ";" chunk-ext ], chunk-size = 1*HEXDIG, exact up to
// 2^63-1. Nothing may come before the digits; after them only blanks, or
// blanks and the extensions, which are ignored.
constexpr bool ParseChunkSize(std::string_view Line, int64_t& Size) {
  const TDigits d = ReadHex(Line, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  if (d.Used == 0 || d.Overflow) return false;
  Size = static_cast<int64_t>(d.Value);
  size_t i = d.Used;
  while (i < Line.size() && (Line[i] == ' ' || Line[i] == '\t')) ++i;
  return i == Line.size() || Line[i] == ';';
}

// What a trim takes off the ends.
enum class TBlank {
  Space,     // ' ' only
  SpaceTab,  // ' ' and HT
  Control,   // every byte up to and including ' '
};

constexpr bool IsBlank(char C, TBlank Kind) {
  switch (Kind) {
    case TBlank::Space:
      return C == ' ';
    case TBlank::SpaceTab:
      return C == ' ' || C == '\t';
    case TBlank::Control:
      return static_cast<unsigned char>(C) <= ' ';
  }
  return false;
}

constexpr std::string_view TrimLeft(std::string_view S, TBlank Kind) {
  size_t b = 0;
  while (b < S.size() && IsBlank(S[b], Kind)) ++b;
  return S.substr(b);
}

constexpr std::string_view TrimRight(std::string_view S, TBlank Kind) {
  size_t e = S.size();
  while (e > 0 && IsBlank(S[e - 1], Kind)) --e;
  return S.substr(0, e);
}

constexpr std::string_view Trim(std::string_view S, TBlank Kind) { return TrimRight(TrimLeft(S, Kind), Kind); }

// CR, LF or NUL: bytes that would end a protocol line early or cut it short.
constexpr bool HasLineBreakOrNul(std::string_view S) {
  return S.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The 32-bit traffic counters wrap the way the platform's own do, instead of
// overflowing on a long-lived handle.
constexpr void AddWrapping(int32_t& Counter, int32_t Amount) {
  Counter = static_cast<int32_t>(static_cast<uint32_t>(Counter) + static_cast<uint32_t>(Amount));
}

// V clamped into [Min, INT32_MAX].
constexpr int32_t ClampToInt32(int64_t V, int32_t Min = std::numeric_limits<int32_t>::min()) {
  if (V < Min) return Min;
  if (V > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(V);
}

}  // namespace tolvex::text

#endif
