#include <tolvex/tolvexutil.h>

#include <gtest/gtest.h>

#include <climits>
#include <random>

#include <tolvex/tolvexclasses.h>

using namespace tolvex;

namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

std::string RandomBytes(std::mt19937& rng, size_t maxLen, const std::string& alphabet = "") {
  std::uniform_int_distribution<size_t> len(0, maxLen);
  std::string s(len(rng), '\0');
  for (char& c : s) {
    if (alphabet.empty())
      c = static_cast<char>(rng() & 0xFF);
    else
      c = alphabet[rng() % alphabet.size()];
  }
  return s;
}

}  // namespace

// ---- ParseURL ---------------------------------------------------------------

TEST(ParseURL, SplitsTheAddressForms) {
  struct Case {
    std::string url, prot, user, pass, host, port, path, para, result;
  };
  const Case cases[] = {
      {"host", "http", "", "", "host", "80", "/", "", "/"},
      {"host:8080/a/b?x=1&y=2", "http", "", "", "host", "8080", "/a/b", "x=1&y=2", "/a/b?x=1&y=2"},
      {"https://host/index.html", "https", "", "", "host", "443", "/index.html", "", "/index.html"},
      {"HTTPS://host:8443/", "HTTPS", "", "", "host", "8443", "/", "", "/"},
      {"ftp://host/pub/", "ftp", "", "", "host", "21", "/pub/", "", "/pub/"},
      {"FtP://host", "FtP", "", "", "host", "21", "/", "", "/"},
      {"[::1]:8080/x", "http", "", "", "::1", "8080", "/x", "", "/x"},
      {"[fe80::1]/", "http", "", "", "fe80::1", "80", "/", "", "/"},
      {"https://[2001:db8::1]", "https", "", "", "2001:db8::1", "443", "/", "", "/"},
      {"[::1", "http", "", "", "::1", "80", "/", "", "/"},  // no closing bracket
      {"[::1]x:9", "http", "", "", "::1", "80", "/", "", "/"},
      {"", "http", "", "", "localhost", "80", "/", "", "/"},
      {"/only/a/path", "http", "", "", "localhost", "80", "/only/a/path", "", "/only/a/path"},
      {"host:", "http", "", "", "host", "", "/", "", "/"},
      // The fragment is dropped; the authority ends at "/" or "?".
      {"host/p#frag", "http", "", "", "host", "80", "/p", "", "/p"},
      {"host/p?a?b#f", "http", "", "", "host", "80", "/p", "a?b", "/p?a?b"},
      {"host?q", "http", "", "", "host", "80", "/", "q", "/?q"},
      {"http://127.0.0.1:8080#@127.0.0.1:9090/x", "http", "", "", "127.0.0.1", "8080", "/", "", "/"},
      {"http://127.0.0.1:8080?@127.0.0.1:9090/x", "http", "", "", "127.0.0.1", "8080", "/", "@127.0.0.1:9090/x",
       "/?@127.0.0.1:9090/x"},
      {"http://h#x://evil/", "http", "", "", "h", "80", "/", "", "/"},
      // A "://" in the path or query is no scheme.
      {"host/r?u=http://evil/", "http", "", "", "host", "80", "/r", "u=http://evil/", "/r?u=http://evil/"},
      {"host?u=http://evil/", "http", "", "", "host", "80", "/", "u=http://evil/", "/?u=http://evil/"},
      {"gopher://host/x", "gopher", "", "", "host", "80", "/x", "", "/x"},
      {"://host", "", "", "", "host", "80", "/", "", "/"},
      {" host", "http", "", "", " host", "80", "/", "", "/"},
      // Credentials.
      {"http://us%40er:p%3Ass@host:81/p", "http", "us%40er", "p%3Ass", "host", "81", "/p", "", "/p"},
      {"http://user@host/", "http", "user", "", "host", "80", "/", "", "/"},
      {"http://u:p:q@host", "http", "u", "p:q", "host", "80", "/", "", "/"},
      {"http://:pw@h", "http", "", "pw", "h", "80", "/", "", "/"},
      {"http://u@", "http", "u", "", "localhost", "80", "/", "", "/"},
      {"http://u@a@b/", "http", "u", "", "a@b", "80", "/", "", "/"},
      {"http://u:p@h:81?x@y", "http", "u", "p", "h", "81", "/", "x@y", "/?x@y"},
      // An "@" after the first "/" is part of the path.
      {"host/a@b", "http", "", "", "host", "80", "/a@b", "", "/a@b"},
      {"/a@b", "http", "", "", "localhost", "80", "/a@b", "", "/a@b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("URL '" + c.url + "'");
    std::string prot = "x", user = "x", pass = "x", host = "x", port = "x", path = "x", para = "x";
    const std::string result = ParseURL(c.url, prot, user, pass, host, port, path, para);
    EXPECT_EQ(prot, c.prot);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(pass, c.pass);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(para, c.para);
    EXPECT_EQ(result, c.result);
  }
}

TEST(ParseURL, TellsWhyAPortCannotBeUsed) {
  struct Case {
    std::string url;
    bool usable;
  };
  const Case cases[] = {
      {"host", true},        {"https://host/", true}, {"host:1", true},
      {"host:65535", true},  {"host:080", true},      {"[::1]:8080/x", true},
      {"[::1]/x", true},     {"host/p:99999", true},  // a colon in the path is no port
      {"host:83616", false},                          // would wrap to 18080
      {"host:65536", false}, {"host:0", false},       {"host:99999999999999999999999", false},
      {"host:", false},      {"host:http", false},  // service names are not looked up
      {"host:+80", false},   {"host:-1", false},      {"host:8 0", false},
      {"[::1]:x/", false},   {"host:80#:x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("URL '" + c.url + "'");
    std::string prot, user, pass, host, port, path, para, problem = "x";
    ParseURL(c.url, prot, user, pass, host, port, path, para, problem);
    EXPECT_EQ(problem.empty(), c.usable) << problem;
    if (!c.usable) {
      EXPECT_NE(problem.find("port"), std::string::npos) << problem;
    }
  }
}

TEST(ParseURL, NeverFailsOnArbitraryBytes) {
  std::mt19937 rng(6101);
  for (int i = 0; i < 5000; ++i) {
    const std::string url = RandomBytes(rng, 40, std::string(":/@?[]#hx%\0 ", 12));
    std::string prot, user, pass, host, port, path, para;
    const std::string result = ParseURL(url, prot, user, pass, host, port, path, para);
    ASSERT_FALSE(host.empty());
    ASSERT_EQ(result.substr(0, 1), "/");
    ASSERT_EQ(path.substr(0, 1), "/");
    // The target is the path, plus "?" and the parameters when there was a "?".
    ASSERT_TRUE(result == path || result == path + "?" + para) << url;
  }
}

// ---- Splitting and trimming ---------------------------------------------------

TEST(Separate, TextBeforeAndAfterTheFirstDelimiter) {
  struct Case {
    std::string value, delim, left, right;
  };
  const Case cases[] = {
      {"a b c", " ", "a", "b c"},
      {"abc", " ", "abc", "abc"},
      {"ab:", ":", "ab", ""},
      {":ab", ":", "", "ab"},  // delimiter at the first byte
      {"ab:", "::", "ab:", "ab:"},
      {"a::b::c", "::", "a", "b::c"},
      {"ab::", "::", "ab", ""},  // delimiter at the last bytes
      {"::", "::", "", ""},
      {"", ":", "", ""},
      {"abc", "", "abc", "abc"},  // an empty delimiter never occurs
      {Bytes({'a', 0, 'b', 0}), std::string(1, '\0'), "a", Bytes({'b', 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.value + "' / '" + c.delim + "'");
    EXPECT_EQ(SeparateLeft(c.value, c.delim), c.left);
    EXPECT_EQ(SeparateRight(c.value, c.delim), c.right);
  }
}

TEST(Fetch, WalksADelimitedListToTheEnd) {
  std::string v = "a,b";
  EXPECT_EQ(FetchBin(v, ","), "a");
  EXPECT_EQ(v, "b");
  EXPECT_EQ(FetchBin(v, ","), "b");
  EXPECT_EQ(v, "");

  v = " a , b ";
  EXPECT_EQ(Fetch(v, ","), "a");
  EXPECT_EQ(v, "b");

  // Empty fields, a trailing delimiter, and a delimiter at the first byte.
  v = ",x,,y,";
  std::vector<std::string> fields;
  for (int guard = 0; !v.empty() && guard < 10; ++guard) fields.push_back(FetchBin(v, ","));
  EXPECT_EQ(fields, (std::vector<std::string>{"", "x", "", "y"}));

  // Fetch trims blanks only; a tab stays.
  v = "\t a \t; b";
  EXPECT_EQ(Fetch(v, ";"), "\t a \t");
  EXPECT_EQ(v, "b");
  v = "   ";
  EXPECT_EQ(Fetch(v, ","), "");
  EXPECT_EQ(v, "");
}

TEST(Trim, RemovesBlanksOnly) {
  struct Case {
    std::string s, left, right, both;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {" a b ", "a b ", " a b", "a b"},
      {"\t a \t", "\t a \t", "\t a \t", "\t a \t"},
      {Bytes({' ', 0, ' '}), Bytes({0, ' '}), Bytes({' ', 0}), Bytes({0})},
      {"x", "x", "x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSPLeft(c.s), c.left);
    EXPECT_EQ(TrimSPRight(c.s), c.right);
    EXPECT_EQ(TrimSP(c.s), c.both);
  }
}

TEST(ReplaceString, LeftToRightWithoutOverlapOrRescan) {
  struct Case {
    std::string value, search, replace, result;
  };
  const Case cases[] = {
      {"aaa", "aa", "b", "ba"},
      {"abc", "b", "bb", "abbc"},
      {"abab", "ab", "", ""},
      {"xaxbx", "x", "yy", "yyayybyy"},  // first and last byte
      {"abc", "", "z", "abc"},
      {"", "a", "z", ""},
      {"abc", "abcd", "z", "abc"},
      {"::", "::", ":0:0:", ":0:0:"},
      {Bytes({0, 'a', 0}), std::string(1, '\0'), "-", "-a-"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceString(c.value, c.search, c.replace), c.result);
}

TEST(CountOfChar, CountsEveryByteIncludingNul) {
  EXPECT_EQ(CountOfChar("", ':'), 0);
  EXPECT_EQ(CountOfChar(":a::b:", ':'), 4);
  EXPECT_EQ(CountOfChar(Bytes({0, 1, 0, 0xFF}), '\0'), 2);
  EXPECT_EQ(CountOfChar(Bytes({0xFF, 0xFF}), static_cast<char>(0xFF)), 2);
}

// ---- Line ends and headers --------------------------------------------------

TEST(PosCRLF, FirstLineEndAndItsKind) {
  struct Case {
    std::string value;
    int32_t pos;
    std::string term;
  };
  const Case cases[] = {
      {"ab\r\ncd", 2, "\r\n"},
      {"ab\n\rcd", 2, "\n\r"},
      {"ab\rcd", 2, "\r"},
      {"ab\ncd", 2, "\n"},
      {"ab\r", 2, "\r"},  // last byte: single-byte line end
      {"ab\n", 2, "\n"},
      {"\r\n", 0, "\r\n"},  // first byte
      {"\nx\r\n", 0, "\n"},
      {"\r\rx", 0, "\r"},
      {"\n\n", 0, "\n"},
      {"ab", -1, ""},
      {"", -1, ""},
      {Bytes({0, '\n', 0}), 1, "\n"},
  };
  for (const auto& c : cases) {
    std::string term = "old";
    EXPECT_EQ(PosCRLF(c.value, term), c.pos);
    EXPECT_EQ(term, c.term);
  }
}

TEST(NormalizeHeader, JoinsContinuationLines) {
  const TStringList h{"X-A: 1", " 2", "X-B: 3", ""};
  int32_t i = 0;
  EXPECT_EQ(NormalizeHeader(h, i), "X-A: 1 2");
  EXPECT_EQ(i, 2);
  EXPECT_EQ(NormalizeHeader(h, i), "X-B: 3");
  EXPECT_EQ(i, 3);
  EXPECT_EQ(NormalizeHeader(h, i), "");
  EXPECT_EQ(i, 4);

  struct Case {
    TStringList lines;
    std::string result;
    int32_t next;
  };
  const Case cases[] = {
      {{"A: 1", "\t2 \t", "B", ""}, "A: 1 2", 2},  // tab start, trimmed both ends
      {{"A: 1", "=x", ":y", "\"z\"", "B", ""}, "A: 1 =x :y \"z\"", 4},
      {{"A: 1", "   ", "B", ""}, "A: 1", 2},  // a blank-only continuation adds nothing visible
      {{"A: 1", "", " 2", ""}, "A: 1", 1},    // an empty line ends the header
      {{"A: 1", " 2"}, "A: 1", 1},            // the last line is never joined
      {{"A: 1 \r\t "}, "A: 1", 1},            // trailing blanks and controls go
      {{"", " 2", ""}, "", 1},
      {{" lead", "x"}, " lead", 1},  // leading blanks of the first line stay
      {{"A",
        " \x01"
        "b\x02",
        "c"},
       "A b",
       2},  // continuation trimmed of control bytes
  };
  for (const auto& c : cases) {
    int32_t idx = 0;
    EXPECT_EQ(NormalizeHeader(c.lines, idx), c.result);
    EXPECT_EQ(idx, c.next);
  }
}

TEST(NormalizeHeader, IndexOutsideTheListGivesEmptyAndAdvances) {
  const TStringList h{"A: 1", ""};
  for (int32_t start : {-5, -1, 2, 100}) {
    int32_t i = start;
    EXPECT_EQ(NormalizeHeader(h, i), "");
    EXPECT_EQ(i, start + 1);
  }
  const TStringList empty;
  int32_t i = 0;
  EXPECT_EQ(NormalizeHeader(empty, i), "");
  EXPECT_EQ(i, 1);
  i = INT32_MAX;
  EXPECT_EQ(NormalizeHeader(h, i), "");
  EXPECT_EQ(i, INT32_MAX);
}

// ---- Numbers and ticks ------------------------------------------------------

TEST(Integers, BigEndianCodingAndSwap) {
  EXPECT_EQ(CodeInt(0x1234), Bytes({0x12, 0x34}));
  EXPECT_EQ(CodeInt(0xFFFF), Bytes({0xFF, 0xFF}));
  EXPECT_EQ(CodeInt(0), Bytes({0, 0}));
  EXPECT_EQ(CodeLongInt(1), Bytes({0, 0, 0, 1}));
  EXPECT_EQ(CodeLongInt(-2), Bytes({0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(CodeLongInt(0x01020304), Bytes({1, 2, 3, 4}));
  EXPECT_EQ(SwapBytes(1), 16777216);
  EXPECT_EQ(SwapBytes(0x01020304), 0x04030201);
  EXPECT_EQ(SwapBytes(static_cast<int32_t>(0x80000000u)), 0x80);
  EXPECT_EQ(SwapBytes(0xFF), static_cast<int32_t>(0xFF000000u));

  const std::string three = Bytes({0xAB, 0x01, 0xFF});
  struct Case {
    std::string v;
    int32_t index;
    uint16_t result;
  };
  const Case cases[] = {
      {three, 0, 0xAB01}, {three, 1, 0x01FF},  // the last pair
      {three, 2, 0},                           // second byte missing: 0, not 0xFF00
      {three, 3, 0},      {three, -1, 0},     {three, INT32_MAX, 0}, {"", 0, 0}, {CodeInt(40000), 0, 40000},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeInt(c.v, c.index), c.result) << c.index;
}

TEST(TickDelta, WrapAndBackwardSteps) {
  struct Case {
    uint32_t oldT, newT, delta;
  };
  const Case cases[] = {
      {100, 100, 0},
      {50, 100, 50},
      {100, 50, 50},                            // a step backwards is not a huge wrap
      {4294967290u, 10, 16},                    // the counter wrapped
      {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu},  // boundary of the wrap rule
      {0x80000001u, 0x80000000u, 1},            // both in the upper half
      {0x7FFFFFFFu, 0x7FFFFFFEu, 1},            // both in the lower half
      {0xFFFFFFFFu, 0, 1},
      {0, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) EXPECT_EQ(TickDelta(c.oldT, c.newT), c.delta) << c.oldT << " " << c.newT;
}

// ---- Streams and memory -----------------------------------------------------

TEST(StreamStrings, ReadAndWriteExactBytes) {
  TMemoryStream s;
  const std::string data = Bytes({'a', 0, 'b', 0xFF, '\r', '\n'});
  WriteStrToStream(s, data);
  WriteStrToStream(s, "");
  EXPECT_EQ(s.DataString(), data);
  EXPECT_EQ(s.Position(), 6);

  s.SetPosition(1);
  EXPECT_EQ(ReadStrFromStream(s, 3), Bytes({0, 'b', 0xFF}));
  EXPECT_EQ(ReadStrFromStream(s, 100), "\r\n");  // short read: the length actually read
  EXPECT_EQ(ReadStrFromStream(s, 5), "");
  s.SetPosition(0);
  EXPECT_EQ(ReadStrFromStream(s, 0), "");
  EXPECT_EQ(ReadStrFromStream(s, -1), "");
  EXPECT_EQ(s.Position(), 0);

  // Writing at a position inside the stream overwrites.
  s.SetPosition(2);
  WriteStrToStream(s, "XY");
  EXPECT_EQ(s.DataString(), Bytes({'a', 0, 'X', 'Y', '\r', '\n'}));
}

TEST(IncPoint, MovesByBytes) {
  char buf[16];
  EXPECT_EQ(IncPoint(static_cast<void*>(buf), 5), static_cast<void*>(buf + 5));
  EXPECT_EQ(IncPoint(static_cast<const void*>(buf + 5), -5), static_cast<const void*>(buf));
}

// ---- Arbitrary input --------------------------------------------------------

// Random byte strings (NULs and high bytes included) through every splitter;
// the results must keep the invariants the parsers rely on.
TEST(UtilSweep, ArbitraryBytesKeepTheInvariants) {
  std::mt19937 rng(6202);
  const std::string alphabet = std::string("ab :,\r\n\t\"=\0\xFF", 13);
  for (int i = 0; i < 20000; ++i) {
    const std::string v = RandomBytes(rng, i % 100 == 0 ? 3000 : 24, alphabet);
    const std::string d = RandomBytes(rng, 2, alphabet);
    const std::string r = RandomBytes(rng, 3, alphabet);

    const std::string left = SeparateLeft(v, d), right = SeparateRight(v, d);
    if (!d.empty() && v.find(d) != std::string::npos)
      ASSERT_EQ(left + d + right, v);
    else
      ASSERT_TRUE(left == v && right == v);

    // Independent split that keeps a trailing empty field.
    std::vector<std::string> split;
    if (!d.empty()) {
      size_t from = 0;
      for (size_t q = v.find(d); q != std::string::npos; q = v.find(d, from)) {
        split.push_back(v.substr(from, q - from));
        from = q + d.size();
      }
      split.push_back(v.substr(from));
    } else {
      split.push_back(v);
    }
    std::string joined;
    for (size_t k = 0; k < split.size(); ++k) joined += (k ? r : "") + split[k];
    ASSERT_EQ(ReplaceString(v, d, r), d.empty() ? v : joined);

    // FetchBin walks the same fields; a trailing delimiter leaves no last field.
    if (!v.empty() && split.back().empty()) split.pop_back();
    if (v.empty()) split.clear();
    std::vector<std::string> walked;
    std::string rest = v;
    while (!rest.empty() && walked.size() <= split.size()) walked.push_back(FetchBin(rest, d));
    ASSERT_EQ(walked, split);

    std::string term;
    const int32_t p = PosCRLF(v, term);
    if (p < 0) {
      ASSERT_EQ(v.find_first_of("\r\n"), std::string::npos);
    } else {
      ASSERT_EQ(v.substr(static_cast<size_t>(p), term.size()), term);
      ASSERT_TRUE(term == "\r" || term == "\n" || term == "\r\n" || term == "\n\r");
    }

    const int32_t n = static_cast<int32_t>(v.size());
    for (int32_t k : {-1, 0, n - 2, n - 1, n}) (void)DecodeInt(v, k);

    TStringList lines;
    StringsSetText(lines, v);
    int32_t idx = 0;
    int calls = 0;
    while (idx < static_cast<int32_t>(lines.size())) {
      const int32_t before = idx;
      const std::string h = NormalizeHeader(lines, idx);
      ASSERT_GT(idx, before);
      ASSERT_TRUE(h.empty() || static_cast<unsigned char>(h.back()) > 32);
      ASSERT_LE(++calls, static_cast<int>(lines.size()));
    }

    std::string prot, user, pass, host, port, path, para;
    (void)ParseURL(v, prot, user, pass, host, port, path, para);
  }
}
