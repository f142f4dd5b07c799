#include <tolvex/tolvexip.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

using namespace tolvex;

namespace {

TIp6Bytes FromWords(std::initializer_list<uint16_t> w) {
  TIp6Bytes b{};
  size_t i = 0;
  for (uint16_t g : w) {
    b[2 * i] = static_cast<uint8_t>(g >> 8);
    b[2 * i + 1] = static_cast<uint8_t>(g & 0xFF);
    ++i;
  }
  return b;
}

bool LibcPton6(const std::string& text, TIp6Bytes& out) {
  in6_addr a{};
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  std::memcpy(out.data(), &a, 16);
  return true;
}

bool LibcPton4(const std::string& text, std::string& out) {
  in_addr a{};
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  out.assign(reinterpret_cast<const char*>(&a), 4);
  return true;
}

std::string LibcNtop6(const TIp6Bytes& b) {
  char buf[INET6_ADDRSTRLEN];
  in6_addr a{};
  std::memcpy(&a, b.data(), 16);
  return inet_ntop(AF_INET6, &a, buf, sizeof buf);
}

std::vector<std::string> SplitAll(const std::string& s, char d) {
  std::vector<std::string> r(1);
  for (char c : s) {
    if (c == d)
      r.emplace_back();
    else
      r.back() += c;
  }
  return r;
}

std::string Join(const std::vector<std::string>& parts, const std::string& d) {
  std::string r;
  for (size_t i = 0; i < parts.size(); ++i) r += (i ? d : "") + parts[i];
  return r;
}

// Blanks at random around every part: the functions trim them away.
std::string SprinkleBlanks(std::mt19937& rng, const std::string& text, char d) {
  std::vector<std::string> parts = SplitAll(text, d);
  for (auto& p : parts) p = std::string(rng() % 3, ' ') + p + std::string(rng() % 3, ' ');
  return Join(parts, std::string(1, d));
}

}  // namespace

// ---- IPv4 -------------------------------------------------------------------

TEST(IsIP, DottedQuads) {
  const std::pair<std::string, bool> cases[] = {
      {"1.2.3.4", true},
      {"255.255.255.255", true},
      {"0.0.0.0", true},
      {"001.02.3.4", true},
      {" 1 . 2 . 3 . 4 ", true},
      {"0000000001.2.3.4", true},
      {"256.1.1.1", false},
      {"1.2.3.256", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..2.3", false},
      {"a.b.c.d", false},
      {"+1.2.3.4", false},
      {"", false},
      {"1.2.3.", false},
      {".1.2.3", false},
      {"1.2.3.4 x", false},
      {"1.2.3.\t4", false},
      {"1.2. 3 3.4", false},
      {"-1.2.3.4", false},
      {"99999999999999999999.1.1.1", false},
      {std::string("1.2.3.4\0", 8), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(IsIP(text), ok) << "'" << text << "'";
}

TEST(IPToID, FourRawBytes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"1.2.3.4", std::string("\x01\x02\x03\x04", 4)},
      {"10.0.0.1", std::string("\x0A\x00\x00\x01", 4)},
      {"255.255.255.255", "\xFF\xFF\xFF\xFF"},
      {" 010 .1.1.1", std::string("\x0A\x01\x01\x01", 4)},
      // Not a dotted quad: unreadable parts count as 0, numbers keep their low byte.
      {"", std::string(4, '\0')},
      {"a.b", std::string(4, '\0')},
      {"256.257.-1.x", std::string("\x00\x01\xFF\x00", 4)},
      {"99999999999.1.2.3", std::string("\x00\x01\x02\x03", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(IPToID(c.in), c.out) << "'" << c.in << "'";
}

// The C library's inet_pton is the reference. Deliberate differences of ours:
// leading zeros are decimal ("010" is 10, the C library refuses it) and blanks
// around the parts are ignored.
TEST(IsIP, AgreesWithInetPton) {
  std::mt19937 rng(6401);
  int accepted = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    if (i % 3 != 0) {
      // Near-valid: mostly 4 parts, values mostly up to 255, some leading zeros.
      const int parts = rng() % 4 == 0 ? 3 + static_cast<int>(rng() % 3) : 4;
      for (int p = 0; p < parts; ++p) {
        if (p) text += '.';
        const auto r = static_cast<unsigned>(rng() % 40);
        if (r == 0) continue;  // empty part
        if (r < 4) text += std::string(1 + rng() % 3, '0');
        text += std::to_string(r < 38 ? rng() % 256 : rng() % 1000);
      }
    } else {
      const char alphabet[] = "0123456789..";
      const size_t n = rng() % 16;
      for (size_t k = 0; k < n; ++k) text += alphabet[rng() % (sizeof alphabet - 1)];
    }
    // Leading zeros: compare against the text with them removed.
    std::vector<std::string> parts = SplitAll(text, '.');
    for (auto& p : parts)
      while (p.size() > 1 && p[0] == '0') p.erase(0, 1);
    const std::string canonical = Join(parts, ".");

    std::string raw;
    const bool ref = LibcPton4(canonical, raw);
    SCOPED_TRACE("'" + text + "'");
    ASSERT_EQ(IsIP(text), ref);
    ASSERT_EQ(IsIP(SprinkleBlanks(rng, text, '.')), ref);
    if (ref) {
      ASSERT_EQ(IPToID(text), raw);
      ++accepted;
    }
  }
  EXPECT_GT(accepted, 1000);  // the generator reaches both outcomes
}

// ---- IPv6 recognition -------------------------------------------------------

TEST(IsIP6, Texts) {
  const std::pair<std::string, bool> cases[] = {
      {"::", true},
      {"::1", true},
      {"1::2", true},
      {"fe80::1%12", true},
      {"fe80::1%ffff", true},
      {"1:2:3:4:5:6:7:8", true},
      {"1::3:4:5:6:7:8", true},
      {"ABCD:ef01::", false},
      {":1", true},  // a single leading colon is dropped by the splitter
      {" 1 : 2 :: 3 ", true},
      {"00000001::1", true},  // leading zeros beyond four digits
      {"1:2", true},          // no "::" needed below eight groups
      {"1", false},
      {"", false},
      {" ", false},
      {":::1", false},
      {"1::2::3", false},
      {"1::", false},  // a trailing "::" never sets the result
      {"fe80::", false},
      {"1:2:3:4:5:6:7:8:9", false},
      {"::1:2:3:4:5:6:7", false},  // a leading "::" counts as two parts
      {"::ffff:1.2.3.4", false},   // no IPv4-embedded form
      {"fe80::1%eth0", false},     // zones are hexadecimal only
      {"fe80::1%", false},
      {"fe80::%1", false},
      {"1%2::3", false},  // a zone only on the last part
      {"fe80::1%10000", false},
      {"1ffff::1", false},
      {"g::1", false},
      {"1:-2::3", false},
      {std::string("::1\0", 4), false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(IsIP6(text), ok) << "'" << text << "'";
}

namespace {

// Random IPv6 texts over hex digits and colons: mostly well-formed (eight
// groups, or a "::" in place of a run of groups), some damaged.
std::string RandomIp6Text(std::mt19937& rng) {
  const char* digits[] = {"0123456789abcdef", "0123456789ABCDEF"};
  const int groups = static_cast<int>(rng() % 10 == 0 ? rng() % 10 : 8);
  std::vector<std::string> parts;
  for (int g = 0; g < groups; ++g) {
    std::string p;
    const size_t width = 1 + rng() % (rng() % 20 == 0 ? 6 : 4);
    const char* set = digits[rng() % 2];
    for (size_t k = 0; k < width; ++k) p += rng() % 3 == 0 ? '0' : set[rng() % 16];
    parts.push_back(p);
  }
  std::string text;
  if (groups > 0 && rng() % 3 != 0) {
    // Replace a run of groups by "::".
    const size_t start = rng() % parts.size();
    const size_t len = 1 + rng() % (parts.size() - start);
    std::vector<std::string> left(parts.begin(), parts.begin() + static_cast<long>(start));
    std::vector<std::string> right(parts.begin() + static_cast<long>(start + len), parts.end());
    text = Join(left, ":") + "::" + Join(right, ":");
  } else {
    text = Join(parts, ":");
  }
  switch (rng() % 12) {
    case 0:
      text.insert(rng() % (text.size() + 1), ":");
      break;
    case 1:
      if (!text.empty()) text.erase(rng() % text.size(), 1);
      break;
    case 2:
      text.insert(rng() % (text.size() + 1), rng() % 2 ? "g" : "::");
      break;
    default:
      break;
  }
  return text;
}

// Group texts between colons; "" for the empty ones.
bool HasLongGroup(const std::string& text) {
  for (const auto& p : SplitAll(text, ':'))
    if (p.size() > 4) return true;
  return false;
}

}  // namespace

// The C library's inet_pton is the reference. Deliberate differences of ours,
// each checked on its own here and in the table above:
//  - a trailing "::" is refused;
//  - a leading "::" counts as two parts, so "::" followed by seven groups is refused;
//  - groups may carry leading zeros beyond four digits;
//  - a single colon at either end is dropped, and fewer than eight groups
//    need no "::" ("1:2" is accepted);
//  - IPv4-embedded forms are refused, hexadecimal zones accepted, blanks
//    around the parts ignored (not produced by this generator; see the table
//    and the blank check below).
TEST(IsIP6, AgreesWithInetPton) {
  std::mt19937 rng(6402);
  int agreedTrue = 0, agreedFalse = 0;
  for (int i = 0; i < 6000; ++i) {
    const std::string text = RandomIp6Text(rng);
    SCOPED_TRACE("'" + text + "'");
    TIp6Bytes ref{};
    const bool pton = LibcPton6(text, ref);
    const bool ours = IsIP6(text);
    if (text != "::") {  // only the exact text "::" is special, " :: " is not
      ASSERT_EQ(IsIP6(SprinkleBlanks(rng, text, ':')), ours);
    }

    const size_t n = text.size();
    const bool trailingPair = n > 2 && text.compare(n - 2, 2, "::") == 0;
    const bool leadingPairPlusSeven = text.compare(0, 2, "::") == 0 && text.find("::", 1) == std::string::npos &&
                                      std::count(text.begin(), text.end(), ':') == 8;
    const bool loneEndColon = (n > 0 && text[0] == ':' && text.compare(0, 2, "::") != 0) ||
                              (n > 0 && text[n - 1] == ':' && !trailingPair && text != "::");
    const bool shortWithoutPair = text.find("::") == std::string::npos && std::count(text.begin(), text.end(), ':') < 7;

    if (trailingPair || leadingPairPlusSeven) {
      ASSERT_FALSE(ours);
    } else if (HasLongGroup(text)) {
      ASSERT_FALSE(pton);
      // Same verdict as with the surplus leading zeros removed.
      std::vector<std::string> parts = SplitAll(text, ':');
      for (auto& p : parts)
        while (p.size() > 4 && p[0] == '0') p.erase(0, 1);
      ASSERT_EQ(ours, IsIP6(Join(parts, ":")));
    } else if (loneEndColon || shortWithoutPair) {
      ASSERT_FALSE(pton);
    } else {
      ASSERT_EQ(ours, pton);
      ++(ours ? agreedTrue : agreedFalse);
    }

    // StrToIp6 reads every text the C library reads, "1::" forms included.
    if (pton) {
      ASSERT_EQ(StrToIp6(text), ref);
    }
  }
  EXPECT_GT(agreedTrue, 1000);
  EXPECT_GT(agreedFalse, 300);
}

TEST(IsIP6, HexZoneOnAnyAcceptedText) {
  std::mt19937 rng(6403);
  for (int i = 0; i < 2000; ++i) {
    const std::string text = RandomIp6Text(rng);
    // A zone needs a last group to sit on: not after "::" or a trailing colon.
    if (text.empty() || text.back() == ':') continue;
    char zone[8];
    std::snprintf(zone, sizeof zone, "%%%x", static_cast<unsigned>(rng() % 65536));
    ASSERT_EQ(IsIP6(text + zone), IsIP6(text)) << text;
    ASSERT_FALSE(IsIP6(text + "%lo")) << text;
  }
}

// ---- IPv6 conversions -------------------------------------------------------

TEST(ExpandIP6, WritesOutTheDoubleColon) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"::1", "0:0:0:0:0:0:0:1"},
      {"1::", "1:0:0:0:0:0:0:0"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"1:2:3::4:5:6", "1:2:3:0:0:4:5:6"},
      {"1::3:4:5:6:7:8", "1:0:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {":1", "0:1"},  // without "::" only the ends change
      {"1:", "1:0"},
      {"", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      // Eight colons only where a "::" at either end stands for one group.
      {"::1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4::5:6:7:8", ""},
      {":::1:2:3:4:5:6", ""},
      {"::1:2:3:4:5:6::", ""},
      {"::::::::", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandIP6(c.in), c.out) << "'" << c.in << "'";
}

TEST(StrToIp6, Bytes) {
  struct Case {
    std::string in;
    TIp6Bytes out;
  };
  const TIp6Bytes zero{};
  const Case cases[] = {
      {"2001:db8::1", FromWords({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
      {"2001:DB8::1", FromWords({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
      {"1:2:3:4:5:6:7:8", FromWords({1, 2, 3, 4, 5, 6, 7, 8})},
      {"ffff::", FromWords({0xffff, 0, 0, 0, 0, 0, 0, 0})},
      {" 1 :: 2 ", FromWords({1, 0, 0, 0, 0, 0, 0, 2})},
      {"::", zero},
      {"zz::1", zero},
      {"fe80::1%12", zero},  // the zone is not removed
      {"1::10000", zero},
      {"1:2:3:4:5:6:7:8:9", zero},
      {"::1:2:3:4:5:6:7", FromWords({0, 1, 2, 3, 4, 5, 6, 7})},
      {"1:2:3:4:5:6:7::", FromWords({1, 2, 3, 4, 5, 6, 7, 0})},
      {" 5fc : : b ", FromWords({0x5fc, 0, 0, 0, 0, 0, 0, 0xb})},  // a spaced-out "::"
      {"1:2:3:4:5:6:7:8::", zero},
      {"", zero},
      {"::ffff:1.2.3.4", zero},
  };
  for (const auto& c : cases) EXPECT_EQ(StrToIp6(c.in), c.out) << "'" << c.in << "'";
}

TEST(Ip6ToStr, CompressesTheLongestLeftmostRun) {
  struct Case {
    TIp6Bytes in;
    std::string out;
  };
  const Case cases[] = {
      {FromWords({0, 0, 0, 0, 0, 0, 0, 0}), "::0"},
      {FromWords({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {FromWords({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {FromWords({0x2001, 0xDB8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {FromWords({1, 0, 2, 3, 4, 5, 6, 7}), "1::2:3:4:5:6:7"},
      {FromWords({1, 2, 3, 4, 5, 6, 7, 0}), "1:2:3:4:5:6:7::"},
      {FromWords({0, 1, 2, 3, 4, 5, 6, 7}), "::1:2:3:4:5:6:7"},
      {FromWords({0xABCD, 0xEF, 0x10, 1, 0xF000, 0x0F00, 0x00F0, 0x000F}), "abcd:ef:10:1:f000:f00:f0:f"},
      {FromWords({0, 0, 1, 0, 0, 0, 1, 0}), "0:0:1::1:0"},
      {FromWords({0, 0, 5, 0, 6, 0, 0, 7}), "::5:0:6:0:0:7"},
      {FromWords({0, 0, 0, 0, 0, 0xFFFF, 0x0102, 0x0304}), "::ffff:102:304"},  // no dotted form
  };
  for (const auto& c : cases) EXPECT_EQ(Ip6ToStr(c.in), c.out);
}

// The C library's inet_ntop is the reference. Deliberate differences of ours:
// all-zero gives "::0"; a run of a single zero group is compressed too; no
// IPv4-embedded (dotted) form is written.
TEST(Ip6ToStr, AgreesWithInetNtop) {
  std::mt19937 rng(6404);
  int compared = 0;
  for (int i = 0; i < 6000; ++i) {
    TIp6Bytes b{};
    int longestZeroRun = 0, run = 0;
    for (size_t g = 0; g < 8; ++g) {
      uint16_t w = 0;
      switch (rng() % 4) {
        case 0:
          w = static_cast<uint16_t>(rng() % 16);
          break;
        case 1:
          w = static_cast<uint16_t>(rng());
          break;
        default:
          break;  // zero-heavy, so runs of every length occur
      }
      if (i % 500 == 0) w = 0;
      b[2 * g] = static_cast<uint8_t>(w >> 8);
      b[2 * g + 1] = static_cast<uint8_t>(w & 0xFF);
      run = w == 0 ? run + 1 : 0;
      longestZeroRun = std::max(longestZeroRun, run);
    }
    const std::string ours = Ip6ToStr(b);
    const std::string ref = LibcNtop6(b);
    SCOPED_TRACE(ours + " vs " + ref);

    // Every text we write reads back to the same bytes, through both readers.
    TIp6Bytes back{};
    ASSERT_TRUE(LibcPton6(ours, back));
    ASSERT_EQ(back, b);
    ASSERT_EQ(StrToIp6(ours), b);
    // IsIP6 refuses two of the forms we write: a trailing "::" and a
    // leading "::" followed by seven groups.
    const bool trailingPair = ours.size() > 2 && ours.compare(ours.size() - 2, 2, "::") == 0;
    const bool leadingPairPlusSeven = ours.compare(0, 2, "::") == 0 && std::count(ours.begin(), ours.end(), ':') == 8;
    ASSERT_EQ(IsIP6(ours), !trailingPair && !leadingPairPlusSeven);

    if (longestZeroRun == 8) {
      ASSERT_EQ(ours, "::0");
    } else if (longestZeroRun == 1 || ref.find('.') != std::string::npos) {
      ASSERT_NE(ours, ref);
    } else {
      ASSERT_EQ(ours, ref);
      ++compared;
    }
  }
  EXPECT_GT(compared, 2000);
}

TEST(Ip6, RoundTripThroughText) {
  const std::pair<std::string, std::string> cases[] = {
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"FE80::0001", "fe80::1"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"::", "::0"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Ip6ToStr(StrToIp6(in)), out);
  EXPECT_FALSE(IsIP6("1::"));  // the compressed form of 1:0:0:0:0:0:0:0 is not accepted back
}

// Arbitrary bytes (NULs, high bytes, very long texts) through every function.
TEST(IpSweep, ArbitraryBytesGiveDocumentedResults) {
  std::mt19937 rng(6405);
  const std::string alphabet = std::string("0123456789abcdefABCDEFg:.% \0\xFF", 30);
  for (int i = 0; i < 20000; ++i) {
    const size_t len = i % 200 == 0 ? 5000 + rng() % 5000 : rng() % 48;
    std::string text(len, '\0');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    (void)IsIP(text);
    ASSERT_EQ(IPToID(text).size(), 4u);
    const bool v6 = IsIP6(text);
    const std::string expanded = ExpandIP6(text);
    if (std::count(text.begin(), text.end(), ':') > 8) {
      ASSERT_EQ(expanded, "");
    }
    const TIp6Bytes bytes = StrToIp6(text);
    ASSERT_EQ(StrToIp6(Ip6ToStr(bytes)), bytes);
    if (v6 && text.find('%') == std::string::npos) {
      TIp6Bytes ref{};
      // Accepted blanks only surround parts, so dropping them all is safe.
      std::string bare = text;
      bare.erase(std::remove(bare.begin(), bare.end(), ' '), bare.end());
      if (LibcPton6(bare, ref)) {
        ASSERT_EQ(bytes, ref) << text;
      }
    }
  }
}

// Megabyte texts are refused in one pass, not walked part by part.
TEST(IpSweep, HugeTextsAreRefusedQuickly) {
  std::string colons;
  for (int i = 0; i < 1 << 20; ++i) colons += "1:";
  const std::string dots = std::string(1 << 21, '.');
  const std::string digits = std::string(1 << 21, '7');
  const std::string* texts[] = {&colons, &dots, &digits};
  for (const std::string* t : texts) {
    EXPECT_FALSE(IsIP(*t));
    EXPECT_FALSE(IsIP6(*t));
    EXPECT_EQ(ExpandIP6(*t), t == &colons ? "" : *t);
    EXPECT_EQ(StrToIp6(*t), TIp6Bytes{});
    EXPECT_EQ(IPToID(*t).size(), 4u);
  }
}
