/*
 * Checks TBlockSocket::GetErrorDesc as a pure mapping from a code to a text. The tests cover the
 * fixed table entries and the fallback text, which carries the decimal code even for negative and
 * extreme values. A sweep over one range counts how many codes hit the table.
 */
#include <tolvex/blcksock.h>

#include <gtest/gtest.h>

using namespace tolvex;

TEST(GetErrorDesc, KnownCodesHaveTheirFixedTexts) {
  struct Case {
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0, ""},
      {10004, "Interrupted system call"},
      {10009, "Bad file number"},
      {10022, "Invalid argument"},
      {10035, "Operation would block"},
      {10041, "Protocol wrong type for Socket"},
      {10049, "Can't assign requested address"},
      {10053, "Software caused connection abort"},
      {10054, "Connection reset by peer"},
      {10055, "No Buffer space available"},
      {10058, "Can't send after Socket shutdown"},
      {10059, "Too many references:can't splice"},
      {10060, "Connection timed out"},
      {10061, "Connection refused"},
      {10071, "Too many levels of remote in path"},
      {10091, "Network subsystem is unusable"},
      {10092, "Winsock DLL cannot support this application"},
      {10093, "Winsock not initialized"},
      {10101, "Disconnect"},
      {11001, "Host not found"},
      {11002, "Non authoritative - host not found"},
      {11003, "Non recoverable error"},
      {11004, "Valid name, no data record of requested type"},
  };
  // Streaming c.code into the failure message tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(TBlockSocket::GetErrorDesc(c.code), c.text) << c.code;
}

TEST(GetErrorDesc, EveryOtherCodeGetsTheFallbackWithItsNumber) {
  struct Case {
    int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {10072, "Other Winsock error (10072)"},  // between two entries
      {-1, "Other Winsock error (-1)"},
      {1, "Other Winsock error (1)"},
      {10000, "Other Winsock error (10000)"},
      {10090, "Other Winsock error (10090)"},
      {11000, "Other Winsock error (11000)"},  // just below the resolution codes
      {11005, "Other Winsock error (11005)"},  // just above them
      {INT32_MIN, "Other Winsock error (-2147483648)"},
      {INT32_MAX, "Other Winsock error (2147483647)"},
  };
  for (const Case& c : cases) EXPECT_EQ(TBlockSocket::GetErrorDesc(c.code), c.text) << c.code;
}

TEST(GetErrorDesc, EveryCodeBetween10000And11010IsTextOrFallback) {
  // Guards against a duplicated or mistyped code in the table: each code
  // maps to exactly one text, and texts of real codes never look like the
  // fallback.
  int known = 0;
  // The bounds are inclusive, so 1011 codes are checked. ASSERT stops at the first empty text,
  // which no code in this range may produce.
  for (int32_t c = 10000; c <= 11010; ++c) {
    std::string t = TBlockSocket::GetErrorDesc(c);
    ASSERT_FALSE(t.empty()) << c;
    // rfind with position 0 is a starts-with test: any text not beginning with the fallback prefix
    // counts as a table entry.
    if (t.rfind("Other Winsock error (", 0) != 0) ++known;
  }
  // The 22 nonzero codes of the first test all lie in this range and are part of this count. The
  // fallback codes 10000, 10072, 10090, 11000 and 11005 must not add to it.
  EXPECT_EQ(known, 51);
}
