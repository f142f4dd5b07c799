/*
 * Expands curl-style URL patterns into concrete URLs. Split cuts the text into literal pieces and
 * choice lists, using Range for each "[...]" range. ExpandGlob walks their cross product like an
 * odometer, recording for each URL the value every pattern took. GlobName substitutes those values
 * for "#N", and HasGlobReference tests whether it would. Bad input throws UsageError with
 * cExitMalformedUrl and a 1-based position.
 */
#include "tolvexget_glob.h"

#include <cstdint>

#include "tolvexget_options.h"
#include "tolvexget_status.h"

namespace tolvexget {

namespace {

// One piece of a pattern: literal text (a single choice) or the choices of
// a "{...}" or "[...]".
struct Piece {
  std::vector<std::string> choices;
  bool pattern = false;
};

[[noreturn]] void Bad(const std::string& Pattern, size_t At, const std::string& Why) {
  throw UsageError{"bad URL pattern at position " + std::to_string(At + 1) + " in '" + Pattern + "': " + Why,
                   cExitMalformedUrl};
}

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// "[::1]" or "[fe80::1%25eth0]": an address, not a range.
bool LooksLikeIPv6(const std::string& Inside) {
  if (Inside.find(':') == std::string::npos) return false;
  for (const char c : Inside)
    if (!(IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.' || c == '%'))
      return false;
  return true;
}

bool ParseCount(const std::string& Text, uint64_t& Out) {
  // Eighteen digits stay below 10^18, so Out * 10 cannot overflow uint64_t.
  if (Text.empty() || Text.size() > 18) return false;
  Out = 0;
  for (const char c : Text) {
    if (!IsDigit(c)) return false;
    Out = Out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::vector<std::string> Range(const std::string& Pattern, size_t At, const std::string& Inside, size_t Limit) {
  std::string body = Inside;
  uint64_t step = 1;
  // The first ':' splits off the step: "[1-10:2]" gives step 2 and body "1-10"; a zero or
  // non-digit step is refused.
  if (const auto colon = body.find(':'); colon != std::string::npos) {
    if (!ParseCount(body.substr(colon + 1), step) || step == 0) Bad(Pattern, At, "bad step in '[" + Inside + "]'");
    body.erase(colon);
  }
  const auto dash = body.find('-');
  // The dash needs text on both sides, so "[-5]" and "[3-]" fail.
  if (dash == std::string::npos || dash == 0 || dash + 1 >= body.size())
    Bad(Pattern, At, "expected [FIRST-LAST] in '[" + Inside + "]'");
  const std::string first = body.substr(0, dash), last = body.substr(dash + 1);
  std::vector<std::string> out;
  // Two single non-digits form a letter range, both lower or both upper case; "[a-e:2]" gives a,
  // c, e.
  if (first.size() == 1 && last.size() == 1 && !IsDigit(first[0]) && !IsDigit(last[0])) {
    const char a = first[0], b = last[0];
    const bool lower = a >= 'a' && a <= 'z' && b >= 'a' && b <= 'z';
    const bool upper = a >= 'A' && a <= 'Z' && b >= 'A' && b <= 'Z';
    if (!(lower || upper) || a > b) Bad(Pattern, At, "bad letter range '[" + Inside + "]'");
    for (uint64_t c = static_cast<unsigned char>(a); c <= static_cast<unsigned char>(b); c += step)
      out.emplace_back(1, static_cast<char>(c));
    return out;
  }
  uint64_t from = 0, to = 0;
  if (!ParseCount(first, from) || !ParseCount(last, to) || from > to)
    Bad(Pattern, At, "bad number range '[" + Inside + "]'");
  // Counts before building: "[1-10:3]" makes 9 / 3 + 1 = 4 values (1, 4, 7, 10); letter ranges
  // skip this, having at most 26.
  if ((to - from) / step + 1 > Limit) Bad(Pattern, At, "range '[" + Inside + "]' makes too many URLs");
  // "[001-100]": the first number's width pads every value.
  const size_t width = first.size() > 1 && first[0] == '0' ? first.size() : 0;
  for (uint64_t n = from; n <= to; n += step) {
    std::string text = std::to_string(n);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    out.push_back(std::move(text));
    // Breaks before n += step could pass to and wrap around near the uint64_t maximum.
    if (to - n < step) break;
  }
  return out;
}

std::vector<Piece> Split(const std::string& P, size_t Limit) {
  std::vector<Piece> pieces;
  std::string literal;
  const auto flush = [&] {
    if (literal.empty()) return;
    pieces.push_back({{literal}, false});
    literal.clear();
  };
  for (size_t i = 0; i < P.size(); ++i) {
    const char c = P[i];
    // A backslash at the very end has nothing to escape and is kept as itself.
    if (c == '\\' && i + 1 < P.size()) {
      literal += P[++i];
    } else if (c == '{') {
      // Starting with one empty choice makes "{a,}" yield "a" and ""; only a bare "{}" is refused.
      std::vector<std::string> choices(1);
      size_t j = i + 1;
      for (; j < P.size() && P[j] != '}'; ++j) {
        if (P[j] == '{' || P[j] == '[') Bad(P, j, "nested pattern");
        if (P[j] == '\\' && j + 1 < P.size())
          choices.back() += P[++j];
        else if (P[j] == ',')
          choices.emplace_back();
        else
          choices.back() += P[j];
      }
      if (j >= P.size()) Bad(P, i, "unmatched '{'");
      if (choices.size() == 1 && choices[0].empty()) Bad(P, i, "empty '{}'");
      flush();
      pieces.push_back({choices, true});
      i = j;
    } else if (c == '[') {
      const auto close = P.find(']', i + 1);
      if (close == std::string::npos) Bad(P, i, "unmatched '['");
      const std::string inside = P.substr(i + 1, close - i - 1);
      // An IPv6 literal stays literal, brackets included, and joins the text around it.
      if (LooksLikeIPv6(inside)) {
        literal += P.substr(i, close - i + 1);
      } else {
        flush();
        pieces.push_back({Range(P, i, inside, Limit), true});
      }
      i = close;
    } else if (c == '}' || c == ']') {
      Bad(P, i, std::string("unmatched '") + c + "'");
    } else {
      literal += c;
    }
  }
  flush();
  return pieces;
}

}  // namespace

std::vector<GlobUrl> ExpandGlob(const std::string& Pattern, size_t Limit) {
  const std::vector<Piece> pieces = Split(Pattern, Limit);
  size_t total = 1;
  for (const auto& p : pieces) {
    // Dividing Limit by the running total tests total * size > Limit without overflow: with Limit
    // 100000, sizes 1000 then 101 fail at the second, as 101 > 100.
    if (p.choices.size() > Limit / total) Bad(Pattern, 0, "more than " + std::to_string(Limit) + " URLs");
    total *= p.choices.size();
  }
  std::vector<GlobUrl> out;
  out.reserve(total);
  std::vector<size_t> at(pieces.size(), 0);
  for (size_t n = 0; n < total; ++n) {
    GlobUrl g;
    for (size_t k = 0; k < pieces.size(); ++k) {
      g.url += pieces[k].choices[at[k]];
      if (pieces[k].pattern) g.values.push_back(pieces[k].choices[at[k]]);
    }
    out.push_back(std::move(g));
    // The rightmost pattern turns fastest.
    for (size_t k = pieces.size(); k-- > 0;) {
      // Carry: an index past its choices resets to 0 and the piece to its left advances; literal
      // pieces, having one choice, just pass the carry on.
      if (++at[k] < pieces[k].choices.size()) break;
      at[k] = 0;
    }
  }
  return out;
}

std::string GlobName(const std::string& Name, const std::vector<std::string>& Values) {
  std::string out;
  for (size_t i = 0; i < Name.size(); ++i) {
    if (Name[i] == '#' && i + 1 < Name.size() && IsDigit(Name[i + 1])) {
      size_t j = i + 1;
      uint64_t n = 0;
      while (j < Name.size() && IsDigit(Name[j]) && n < 1000000) n = n * 10 + static_cast<uint64_t>(Name[j++] - '0');
      // #0 or a number past the values is copied as written: with two values "#12" stays "#12",
      // not value 1 then "2".
      if (n >= 1 && n <= Values.size()) {
        out += Values[n - 1];
        i = j - 1;
        continue;
      }
    }
    out += Name[i];
  }
  return out;
}

bool HasGlobReference(const std::string& Name, size_t Values) {
  // Each replaced "#N" is two or more characters and becomes one, so any replacement makes the
  // result differ from Name; with no values nothing can be replaced.
  return Values > 0 && GlobName(Name, std::vector<std::string>(Values, std::string("\x01"))) != Name;
}

}  // namespace tolvexget
