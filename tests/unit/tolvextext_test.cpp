#include "internal/tolvextext.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

using namespace tolvex;
using namespace std::string_literals;

namespace {

TEST(TolvexText, HexDigitValue) {
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'g', -1},   {'G', -1},
               {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1}};
  for (const auto& c : cases) EXPECT_EQ(text::HexDigitValue(c.c), c.value) << int(c.c);
}

// Whole-text parsers: 1*DIGIT or 1*HEXDIG and nothing else, within Max.
TEST(TolvexText, ParseDecimalAndHex) {
  const struct {
    std::string in;
    unsigned base;
    uint64_t max;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"", 10, 255, false, 0},
      {"0", 10, 255, true, 0},
      {"0000000000000000000000000255", 10, 255, true, 255},
      {"256", 10, 255, false, 0},
      {"+1", 10, 255, false, 0},
      {"-1", 10, 255, false, 0},
      {" 1", 10, 255, false, 0},
      {"1 ", 10, 255, false, 0},
      {"1a", 10, 255, false, 0},
      {"5", 10, 0, false, 0},
      {"0", 10, 0, true, 0},
      {"9223372036854775807", 10, INT64_MAX, true, INT64_MAX},
      {"9223372036854775808", 10, INT64_MAX, false, 0},
      {"18446744073709551615", 10, UINT64_MAX, true, UINT64_MAX},
      {"18446744073709551616", 10, UINT64_MAX, false, 0},
      {"99999999999999999999999999", 10, UINT64_MAX, false, 0},
      {"", 16, 0xFFFF, false, 0},
      {"ffff", 16, 0xFFFF, true, 0xFFFF},
      {"FFFF", 16, 0xFFFF, true, 0xFFFF},
      {"00000aB", 16, 0xFFFF, true, 0xAB},
      {"10000", 16, 0xFFFF, false, 0},
      {"0x1", 16, 0xFFFF, false, 0},
      {"+1", 16, 0xFFFF, false, 0},
      {"1 ", 16, 0xFFFF, false, 0},
      {"g", 16, 0xFFFF, false, 0},
      {"ffffffffffffffff", 16, UINT64_MAX, true, UINT64_MAX},
      {"10000000000000000", 16, UINT64_MAX, false, 0},
  };
  for (const auto& c : cases) {
    uint64_t v = 12345;
    const bool ok = c.base == 16 ? text::ParseHex(c.in, c.max, v) : text::ParseDecimal(c.in, c.max, v);
    EXPECT_EQ(ok, c.ok) << c.in << " base " << c.base;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.in;
    } else {
      EXPECT_EQ(v, 12345u) << c.in << ": a failed parse leaves the output alone";
    }
  }
}

// The prefix reader: every leading digit is used, even past an overflow, so
// callers can tell "too large" from "not a number".
TEST(TolvexText, ReadPrefix) {
  const struct {
    std::string in;
    unsigned base;
    uint64_t max;
    size_t used;
    bool overflow;
    uint64_t value;
  } cases[] = {
      {"", 10, 65535, 0, false, 0},
      {"x1", 10, 65535, 0, false, 0},
      {"12x", 10, 65535, 2, false, 12},
      {"65535", 10, 65535, 5, false, 65535},
      {"65536", 10, 65535, 5, true, 0},
      {"99999x", 10, 65535, 5, true, 0},
      {"1ag", 16, UINT64_MAX, 2, false, 0x1a},
      {"FfFf;", 16, 0xFFFF, 4, false, 0xFFFF},
      {"10000", 16, 0xFFFF, 5, true, 0},
  };
  for (const auto& c : cases) {
    const text::TDigits d = c.base == 16 ? text::ReadHex(c.in, c.max) : text::ReadDecimal(c.in, c.max);
    EXPECT_EQ(d.Used, c.used) << c.in;
    EXPECT_EQ(d.Overflow, c.overflow) << c.in;
    if (!c.overflow) {
      EXPECT_EQ(d.Value, c.value) << c.in;
    }
  }
}

TEST(TolvexText, ParseInteger) {
  using text::TSign;
  const struct {
    std::string in;
    int64_t min, max;
    TSign signs;
    bool ok;
    int64_t value;
  } cases[] = {
      {"", INT32_MIN, INT32_MAX, TSign::PlusOrMinus, false, 0},
      {"-", INT32_MIN, INT32_MAX, TSign::PlusOrMinus, false, 0},
      {"+", INT32_MIN, INT32_MAX, TSign::PlusOrMinus, false, 0},
      {"--1", INT32_MIN, INT32_MAX, TSign::PlusOrMinus, false, 0},
      {"+-1", INT32_MIN, INT32_MAX, TSign::PlusOrMinus, false, 0},
      {" 1", INT32_MIN, INT32_MAX, TSign::PlusOrMinus, false, 0},
      {"1 ", INT32_MIN, INT32_MAX, TSign::PlusOrMinus, false, 0},
      {"+5", INT32_MIN, INT32_MAX, TSign::PlusOrMinus, true, 5},
      {"+5", INT32_MIN, INT32_MAX, TSign::MinusOnly, false, 0},
      {"-5", INT32_MIN, INT32_MAX, TSign::MinusOnly, true, -5},
      {"-0", INT32_MIN, INT32_MAX, TSign::MinusOnly, true, 0},
      {"-0", 0, INT64_MAX, TSign::MinusOnly, true, 0},
      {"-1", 0, INT64_MAX, TSign::MinusOnly, false, 0},
      {"2147483647", INT32_MIN, INT32_MAX, TSign::PlusOrMinus, true, INT32_MAX},
      {"2147483648", INT32_MIN, INT32_MAX, TSign::PlusOrMinus, false, 0},
      {"-2147483648", INT32_MIN, INT32_MAX, TSign::PlusOrMinus, true, INT32_MIN},
      {"-2147483649", INT32_MIN, INT32_MAX, TSign::PlusOrMinus, false, 0},
      {"-0000000002147483648", INT32_MIN, INT32_MAX, TSign::PlusOrMinus, true, INT32_MIN},
      {"9223372036854775807", INT64_MIN, INT64_MAX, TSign::MinusOnly, true, INT64_MAX},
      {"9223372036854775808", INT64_MIN, INT64_MAX, TSign::MinusOnly, false, 0},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, TSign::MinusOnly, true, INT64_MIN},
      {"-9223372036854775809", INT64_MIN, INT64_MAX, TSign::MinusOnly, false, 0},
      {"5", 10, 20, TSign::PlusOrMinus, false, 0},
      {"0", 10, 20, TSign::PlusOrMinus, false, 0},
      {"-3", -10, -5, TSign::PlusOrMinus, false, 0},
      {"-7", -10, -5, TSign::PlusOrMinus, true, -7},
      {"0", -10, -5, TSign::PlusOrMinus, false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 42;
    EXPECT_EQ(text::ParseInteger(c.in, c.min, c.max, c.signs, v), c.ok)
        << c.in << " in [" << c.min << "," << c.max << "]";
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.in;
    }
  }
  EXPECT_EQ(text::DecimalOr("-17", 9), -17);
  EXPECT_EQ(text::DecimalOr("2147483648", 9), 9);
  EXPECT_EQ(text::DecimalOr("1x", 9), 9);
}

TEST(TolvexText, ParseChunkSize) {
  const struct {
    std::string in;
    bool ok;
    int64_t size;
  } cases[] = {
      {"0", true, 0},
      {"1a", true, 0x1A},
      {"1A;name=value", true, 0x1A},
      {"1a \t ; ext", true, 0x1A},
      {"1a \t", true, 0x1A},
      {"0000000000000000000001", true, 1},
      {"7fffffffffffffff", true, INT64_MAX},
      {"8000000000000000", false, 0},
      {"ffffffffffffffffffff", false, 0},
      {"", false, 0},
      {";", false, 0},
      {" 1a", false, 0},
      {"+1a", false, 0},
      {"0x1a", false, 0},
      {"1a x", false, 0},
      {"1a\r", false, 0},
      {"1g", false, 0},
  };
  for (const auto& c : cases) {
    int64_t size = -1;
    EXPECT_EQ(text::ParseChunkSize(c.in, size), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(size, c.size) << c.in;
    }
  }
}

TEST(TolvexText, Trim) {
  using text::TBlank;
  const struct {
    std::string in;
    TBlank kind;
    std::string left, right, both;
  } cases[] = {
      {"", TBlank::Control, "", "", ""},
      {"   ", TBlank::Space, "", "", ""},
      {" \t a b \t ", TBlank::Space, "\t a b \t ", " \t a b \t", "\t a b \t"},
      {" \t a b \t ", TBlank::SpaceTab, "a b \t ", " \t a b", "a b"},
      {"\r\n\x01 a\x7f \0"s, TBlank::SpaceTab, "\r\n\x01 a\x7f \0"s, "\r\n\x01 a\x7f \0"s, "\r\n\x01 a\x7f \0"s},
      {"\r\n\x01 a\x7f \0"s, TBlank::Control, "a\x7f \0"s, "\r\n\x01 a\x7f", "a\x7f"},
      {"\xa0x\xa0", TBlank::Control, "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::TrimLeft(c.in, c.kind), c.left) << int(c.kind) << " [" << c.in << "]";
    EXPECT_EQ(text::TrimRight(c.in, c.kind), c.right) << int(c.kind) << " [" << c.in << "]";
    EXPECT_EQ(text::Trim(c.in, c.kind), c.both) << int(c.kind) << " [" << c.in << "]";
  }
}

TEST(TolvexText, HasLineBreakOrNul) {
  const struct {
    std::string in;
    bool hit;
  } cases[] = {{"", false},     {"X-A: b\tc", false}, {"a\rb", true}, {"a\nb", true},
               {"a\0b"s, true}, {"\0"s, true},        {"ab\r", true}, {"\x01\x7f\xff", false}};
  for (const auto& c : cases) EXPECT_EQ(text::HasLineBreakOrNul(c.in), c.hit) << c.in.size();
}

TEST(TolvexText, Counters) {
  const struct {
    int32_t counter, amount, wrapped;
  } adds[] = {{0, 5, 5}, {INT32_MAX, 1, INT32_MIN}, {INT32_MAX, INT32_MAX, -2}, {-1, 1, 0}};
  for (const auto& a : adds) {
    int32_t c = a.counter;
    text::AddWrapping(c, a.amount);
    EXPECT_EQ(c, a.wrapped) << a.counter << "+" << a.amount;
  }
  const struct {
    int64_t v;
    int32_t min, clamped;
  } clamps[] = {{INT64_MAX, INT32_MIN, INT32_MAX},
                {INT64_MIN, INT32_MIN, INT32_MIN},
                {-5, INT32_MIN, -5},
                {-5, 0, 0},
                {int64_t{INT32_MAX} + 1, 0, INT32_MAX},
                {7, 0, 7}};
  for (const auto& c : clamps) EXPECT_EQ(text::ClampToInt32(c.v, c.min), c.clamped) << c.v;
}

}  // namespace
