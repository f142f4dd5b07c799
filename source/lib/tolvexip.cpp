#include <tolvex/tolvexip.h>

#include <tolvex/tolvexutil.h>

#include "internal/tolvextext.h"

namespace tolvex {

namespace {

// One or more decimal digits with a value of at most 255; any number of
// leading zeros.
bool IsByteText(const std::string& S) {
  uint64_t v = 0;
  return text::ParseDecimal(S, 255, v);
}

// One or more hex digits with a value of at most FFFF; any number of
// leading zeros.
bool ParseHexGroup(const std::string& S, uint16_t& Group) {
  uint64_t v = 0;
  if (!text::ParseHex(S, 0xFFFF, v)) return false;
  Group = static_cast<uint16_t>(v);
  return true;
}

bool IsHexGroup(const std::string& S) {
  uint16_t g;
  return ParseHexGroup(S, g);
}

// A decimal integer with an optional sign that fits 32 bits; anything else
// reads as 0.
int32_t DecimalOrZero(const std::string& S) { return text::DecimalOr(S, 0); }

const char cHexDigits[] = "0123456789abcdef";

void AppendHexGroup(std::string& Text, uint16_t Group) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (Group >> shift) & 0xFu;
    if (d != 0 || started || shift == 0) {
      Text += cHexDigits[d];
      started = true;
    }
  }
}

}  // namespace

bool IsIP(const std::string& Value) {
  std::string rest = Value;
  for (int i = 0; i < 3; ++i)
    if (!IsByteText(Fetch(rest, "."))) return false;
  return IsByteText(rest);
}

bool IsIP6(const std::string& Value) {
  if (Value == "::") return true;
  std::string rest = Value;
  int parts = 0;
  int empties = 0;
  bool first = true;
  bool result = false;
  while (!rest.empty()) {
    std::string part = Fetch(rest, ":");
    if (!first && part.empty()) ++empties;
    first = false;
    if (empties > 1) return false;
    ++parts;
    if (part.empty()) continue;
    if (parts > 8) return false;
    if (rest.empty()) {
      const size_t pct = part.find('%');
      if (pct != std::string::npos) {
        if (!IsHexGroup(part.substr(pct + 1))) return false;
        part.erase(pct);
      }
    }
    if (!IsHexGroup(part)) return false;
    // A lone group is no address.
    if (rest.empty()) result = !(parts == 1 && empties == 0);
  }
  return result;
}

std::string IPToID(const std::string& Host) {
  std::string rest = Host;
  std::string r;
  for (int i = 0; i < 4; ++i) r += static_cast<char>(static_cast<uint32_t>(DecimalOrZero(Fetch(rest, "."))) & 0xFFu);
  return r;
}

std::string ExpandIP6(const std::string& Value) {
  if (Value.empty()) return std::string();
  const int32_t colons = CountOfChar(Value, ':');
  // Eight colons make an address only when a "::" at either end stands for
  // one zero group, a form Ip6ToStr writes ("::1:2:3:4:5:6:7").
  const size_t pair = Value.find("::");
  const bool edgePair =
      colons == 8 && (pair == 0 || pair == Value.size() - 2) && Value.find("::", pair + 1) == std::string::npos;
  if (colons > 7 && !edgePair) return std::string();
  std::string s = Value;
  if (s.front() == ':') s.insert(0, "0");
  if (s.back() == ':') s += '0';
  std::string filler;
  for (int32_t i = 0; i < 8 - colons; ++i) filler += ":0";
  filler += ':';
  return ReplaceString(s, "::", filler);
}

TIp6Bytes StrToIp6(const std::string& Value) {
  TIp6Bytes result{};
  TIp6Words words{};
  // More colons than any address has: refuse before splitting, so a huge
  // text costs one pass.
  if (CountOfChar(Value, ':') > 8) return result;
  // Blanks around the parts are ignored, as IsIP6 does; dropping them first
  // keeps a spaced-out "::" (": :") from being read as two groups.
  std::string bare;
  for (std::string rest = Value; !rest.empty();) {
    const bool more = rest.find(':') != std::string::npos;
    bare += TrimSP(FetchBin(rest, ":"));
    if (more) bare += ':';
  }
  std::string s = ExpandIP6(bare);
  size_t n = 0;
  while (!s.empty()) {
    if (n >= words.size()) return TIp6Bytes{};
    const std::string part = Fetch(s, ":");
    uint16_t g = 0;
    if (!part.empty() && !ParseHexGroup(part, g)) return TIp6Bytes{};
    words[n++] = g;
  }
  for (size_t i = 0; i < words.size(); ++i) {
    result[2 * i] = static_cast<uint8_t>(words[i] >> 8);
    result[2 * i + 1] = static_cast<uint8_t>(words[i] & 0xFF);
  }
  return result;
}

std::string Ip6ToStr(const TIp6Bytes& Value) {
  TIp6Words words{};
  for (size_t i = 0; i < words.size(); ++i) words[i] = static_cast<uint16_t>(Value[2 * i] * 256u + Value[2 * i + 1]);

  // Longest run of zero groups, leftmost on a tie; a single zero counts.
  int runStart = -1;
  int runLen = 0;
  for (int i = 0; i < 8;) {
    if (words[static_cast<size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > runLen) {
      runStart = i;
      runLen = j - i;
    }
    i = j;
  }
  const auto inRun = [&](int I) { return runStart >= 0 && I >= runStart && I < runStart + runLen; };

  std::string text;
  bool skip = false;
  for (int i = 0; i < 8; ++i) {
    if (inRun(i)) {
      skip = true;
      continue;
    }
    if (skip) {
      text += text.empty() ? "::" : ":";
      skip = false;
    }
    AppendHexGroup(text, words[static_cast<size_t>(i)]);
    text += ':';
  }
  if (skip) {
    if (text.empty())
      text = "::0";
    else
      text += ':';
  }
  if (!inRun(7)) text.pop_back();
  return text;
}

}  // namespace tolvex
