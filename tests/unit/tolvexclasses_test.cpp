#include <tolvex/tolvexclasses.h>

#include <gtest/gtest.h>

using namespace tolvex;

TEST(MemoryStream, WriteReadSeekAndGaps) {
  TMemoryStream s;
  EXPECT_EQ(s.Write("hello", 5), 5);
  EXPECT_EQ(s.Size(), 5);
  EXPECT_EQ(s.Position(), 5);
  s.SetPosition(1);
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "ello");
  EXPECT_EQ(s.Read(buf, 8), 0);
  // Writing past the end fills the gap with zeros.
  s.Seek(2, TSeekOrigin::soEnd);
  s.Write("x", 1);
  EXPECT_EQ(s.DataString(), std::string("hello\0\0x", 8));
  s.SetSize(2);
  EXPECT_EQ(s.Position(), 2);
  s.Clear();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Position(), 0);
}

TEST(StringList, SplitsAtEveryLineBreakKind) {
  struct Case {
    std::string text;
    TStringList lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb\nc\rd", {"a", "b", "c", "d"}},
      {"a\r\n", {"a"}},
      {"\n\n", {"", ""}},
      {"a\n\rb", {"a", "", "b"}},
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
  };
  for (const auto& c : cases) {
    TStringList l{"old"};
    StringsSetText(l, c.text);
    EXPECT_EQ(l, c.lines) << c.text;
  }
  TMemoryStream s;
  s.Write("skip|one\r\ntwo", 13);
  s.SetPosition(5);
  TStringList l;
  StringsLoadFromStream(l, s);
  EXPECT_EQ(l, (TStringList{"one", "two"}));
  EXPECT_EQ(StringsText(l), "one\r\ntwo\r\n");
}
