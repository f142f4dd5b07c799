#include <tolvex/tolvexclasses.h>

#include <gtest/gtest.h>

#include <string>

#include "peer_process.h"
#include "test_pki.h"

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

TEST(FileStream, ModesOpenCreateAppendAndTruncate) {
  tolvextest::TempDir dir;
  const std::string path = dir.Path() + "/f.bin";
  {
    TFileStream absent(path, TFileMode::fmRead);
    EXPECT_FALSE(absent.IsOpen());
    EXPECT_NE(absent.LastError().find("Cannot open " + path + " for reading: No such file"), std::string::npos)
        << absent.LastError();
    char c;
    EXPECT_EQ(absent.Read(&c, 1), 0);
    EXPECT_NE(absent.LastError().find("not open"), std::string::npos);
  }
  {
    TFileStream f(path, TFileMode::fmCreate);
    ASSERT_TRUE(f.IsOpen()) << f.LastError();
    EXPECT_EQ(f.Write(std::string("hello\0world", 11).data(), 11), 11);
    EXPECT_EQ(f.Size(), 11);
    f.SetPosition(6);
    char buf[16] = {};
    EXPECT_EQ(f.Read(buf, 16), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_TRUE(f.Close());
  }
  {
    TFileStream again(path, TFileMode::fmCreateNew);
    EXPECT_FALSE(again.IsOpen());
    EXPECT_NE(again.LastError().find("File exists"), std::string::npos) << again.LastError();
  }
  {
    TFileStream a(path, TFileMode::fmAppend);
    a.SetPosition(0);  // appends go to the end wherever the position is
    EXPECT_EQ(a.Write("!", 1), 1);
  }
  {
    TFileStream w(path, TFileMode::fmWrite);  // keeps the content, writes from the start
    EXPECT_EQ(w.Write("J", 1), 1);
    EXPECT_EQ(w.Size(), 12);
  }
  EXPECT_EQ(tolvextest::ReadFileBytes(path), std::string("Jello\0world!", 12));
  {
    TFileStream r(path, TFileMode::fmRead);
    EXPECT_EQ(r.Write("x", 1), 0);
    EXPECT_NE(r.LastError().find("Writing " + path + ": Bad file descriptor"), std::string::npos) << r.LastError();
    EXPECT_EQ(r.Seek(-1, TSeekOrigin::soBeginning), -1);
    EXPECT_NE(r.LastError().find("Invalid argument"), std::string::npos) << r.LastError();
  }
  {
    TFileStream rw(path, TFileMode::fmReadWrite);
    rw.SetSize(3);
    EXPECT_EQ(rw.LastError(), "");
  }
  EXPECT_EQ(tolvextest::ReadFileBytes(path), "Jel");
  {
    TFileStream t(path, TFileMode::fmCreate);
    EXPECT_EQ(t.Size(), 0);
  }
}

TEST(FileStream, AFullDiskIsReportedNotSwallowed) {
  TFileStream full("/dev/full", TFileMode::fmWrite);
  ASSERT_TRUE(full.IsOpen()) << full.LastError();
  EXPECT_LT(full.Write("data", 4), 4);
  EXPECT_NE(full.LastError().find("No space left on device"), std::string::npos) << full.LastError();
}
