#include <tolvex/tolvexcode.h>

#include <gtest/gtest.h>

#include <random>

#include "peer_process.h"

using namespace tolvex;

TEST(DecodeURL, EscapesAndWhatStaysLiteral) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a%20b", "a b"},
      {"%41%42", "AB"},
      {"%4a", "J"},
      {"%4A%4a", "JJ"},
      {"%00x", std::string("\0x", 2)},
      {"%FF", "\xFF"},
      {"a%2Gb", "a%2Gb"},  // not an escape: unchanged
      {"%%41", "%A"},      // the first "%" stays, the next one starts an escape
      {"%G%41", "%GA"},
      {"a+b", "a+b"},
      {"", ""},
      {"plain", "plain"},
      // An escape cut off at the end of the text is dropped.
      {"100%", "100"},
      {"50%2", "50"},
      {"%", ""},
      {"%4", ""},
      {"x%zz", "x%zz"},
      // Soft line breaks: the delimiter and the break go.
      {"a%\r\nb", "ab"},
      {"a%\n\rb", "ab"},
      {"a%\rb", "ab"},
      {"a%\nb", "ab"},
      {"a%\r\rb", "a\rb"},
      {"a%\n\nb", "a\nb"},
      {"a%\r", "a"},  // cut off, not a soft break
      {"a%\r\n", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeURL(c.in), c.out) << "'" << c.in << "'";
}

TEST(EncodeForm, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a+b"},
      {"+&=%", "%2B%26%3D%25"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\r\n", 3), "%00%0D%0A"},
      {"*'()!", "%2A%27%28%29%21"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeFormComponent(c.in), c.out) << "'" << c.in << "'";
    EXPECT_EQ(DecodeURL(c.out), c.in.find(' ') == std::string::npos ? c.in : "a+b");
  }
  EXPECT_EQ(EncodeForm({{"q", "a b&c"}, {"", "lone=1"}, {"n m", ""}}), "q=a+b%26c&lone%3D1&n+m=");
  EXPECT_EQ(EncodeForm({}), "");
}

TEST(DecodeTriplet, AnyDelimiter) {
  EXPECT_EQ(DecodeTriplet("a=3Db=\r\nc", '='), "a=bc");
  EXPECT_EQ(DecodeTriplet("a%41", '='), "a%41");
  EXPECT_EQ(DecodeTriplet(std::string("\0"
                                      "41",
                                      3),
                          '\0'),
            "A");
}

TEST(DecodeURL, InvertsPercentEncodingOfEveryByte) {
  std::mt19937 rng(6303);
  const char* hex[] = {"0123456789ABCDEF", "0123456789abcdef"};
  for (int i = 0; i < 2000; ++i) {
    std::string raw(rng() % 40, '\0');
    std::string enc;
    for (char& c : raw) {
      c = static_cast<char>(rng() & 0xFF);
      const auto b = static_cast<unsigned char>(c);
      // Escape every byte that could be taken for a delimiter, and others at random.
      if (c == '%' || rng() % 2) {
        const char* h = hex[rng() % 2];
        enc += '%';
        enc += h[b >> 4];
        enc += h[b & 15];
      } else {
        enc += c;
      }
    }
    ASSERT_EQ(DecodeURL(enc), raw) << enc;
  }
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"user:pass", "dXNlcjpwYXNz"},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xFF\xFF\xFF", "////"},
      {"\xFB\xEF\xBE", "++++"},
      {std::string("\0", 1), "AA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeBase64(c.in), c.out) << c.in;
}

TEST(Base64, AgreesWithCoreutilsBase64) {
  const std::string base64 = tolvextest::FindProgram("base64");
  if (base64.empty()) GTEST_SKIP() << "coreutils base64 not found";
  tolvextest::TempDir dir;
  std::mt19937 rng(6304);
  for (int i = 0; i < 40; ++i) {
    std::string raw(static_cast<size_t>(i < 8 ? i : rng() % 300), '\0');
    for (char& c : raw) c = static_cast<char>(rng() & 0xFF);
    const std::string file = dir.Write("in" + std::to_string(i), raw);
    std::string out;
    ASSERT_EQ(tolvextest::RunCommand(base64 + " -w0 " + file, &out), 0);
    EXPECT_EQ(EncodeBase64(raw), out) << "length " << raw.size();
  }
}

TEST(Encode3to4, OtherAlphabetsAndShortTables) {
  // A URL-safe alphabet with "." as padding.
  const std::string urlsafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";
  EXPECT_EQ(Encode3to4("\xFB\xEF", urlsafe), "--8.");
  EXPECT_EQ(Encode3to4("\xFF", urlsafe), "_w..");
  // A table without all 65 symbols cannot encode: empty result, no read past it.
  EXPECT_EQ(Encode3to4("abc", urlsafe.substr(0, 64)), "");
  EXPECT_EQ(Encode3to4("abc", ""), "");
  EXPECT_EQ(Encode3to4("", urlsafe), "");
}

TEST(Base64, LengthAndPaddingForEveryRemainder) {
  std::mt19937 rng(6305);
  for (size_t n = 0; n < 300; ++n) {
    std::string raw(n, '\0');
    for (char& c : raw) c = static_cast<char>(rng() & 0xFF);
    const std::string enc = EncodeBase64(raw);
    ASSERT_EQ(enc.size(), (n + 2) / 3 * 4);
    size_t pad = 0;
    while (pad < enc.size() && enc[enc.size() - 1 - pad] == '=') ++pad;
    ASSERT_EQ(pad, (3 - n % 3) % 3) << n;
  }
}
