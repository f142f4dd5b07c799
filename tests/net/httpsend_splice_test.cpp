// A plain body moved from the socket into a file or pipe inside the kernel:
// the same bytes, errors, limits and timeouts as through Write.
#include <fcntl.h>
#include <unistd.h>

#include <tolvex/httpsend.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "peer_process.h"
#include "scripted_server.h"
#include "test_pki.h"

using namespace tolvex;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;
using tolvextest::TempDir;

namespace {

std::string Pattern(size_t Size) {
  std::string s(Size, '\0');
  for (size_t i = 0; i < Size; ++i) s[i] = static_cast<char>(i * 13 + i / 4093);
  return s;
}

// A stream kept in a pipe; a thread reads the other end.
class PipeStream : public TStream {
public:
  PipeStream() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(read_, buf, sizeof buf);
        if (n <= 0) break;
        got_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  ~PipeStream() override { Finish(); }
  // Closes the writing end and returns all that came through.
  const std::string& Finish() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
    if (reader_.joinable()) reader_.join();
    if (read_ >= 0) ::close(read_);
    read_ = -1;
    return got_;
  }
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override {
    const ssize_t n = ::write(write_, Buffer, static_cast<size_t>(Count));
    return n < 0 ? 0 : static_cast<int32_t>(n);
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  int64_t Size() const override { return 0; }
  void SetSize(int64_t) override {}
  int32_t DirectHandle(int64_t& Room) override {
    Room = INT64_MAX;
    return write_;
  }

private:
  int read_ = -1, write_ = -1;
  std::thread reader_;
  std::string got_;
};

// A file stream that takes at most Limit bytes, directly or through Write.
class CappedFile : public TFileStream {
public:
  CappedFile(const std::string& Name, int64_t Limit) : TFileStream(Name, TFileMode::fmCreate), limit_(Limit) {}
  int32_t Write(const void* Buffer, int32_t Count) override {
    if (taken_ + Count > limit_) return 0;
    taken_ += Count;
    return TFileStream::Write(Buffer, Count);
  }
  int32_t DirectHandle(int64_t& Room) override {
    const int32_t h = TFileStream::DirectHandle(Room);
    Room = limit_ - taken_;
    return h;
  }
  bool DirectWritten(int64_t Count, const std::string& Error) override {
    taken_ += Count;
    return TFileStream::DirectWritten(Count, Error);
  }

private:
  int64_t limit_;
  int64_t taken_ = 0;
};

// Sends the head and the first Split bytes of the body in one piece (they
// arrive together, read ahead with the head), then the rest after a pause.
ScriptedServer::Script Answer(const std::string& Body, bool WithLength, size_t Split) {
  return [=](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n", 3000);
    const std::string head = WithLength
                                 ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(Body.size()) + "\r\n\r\n"
                                 : std::string("HTTP/1.0 200 OK\r\n\r\n");
    const size_t first = std::min(Split, Body.size());
    c.Send(head + Body.substr(0, first));
    c.Sleep(30);
    c.Send(Body.substr(first));
    c.Close();
  };
}

// Fetches from the server into Out; counts the monitor's calls for bytes
// that went past memory, and the progress reports.
struct Fetched {
  bool ok = false;
  int32_t moved_calls = 0;
  int64_t moved = 0;
  int64_t progress = 0;
  std::string error;
  TErrorCategory category = TErrorCategory::ecNone;
};

Fetched Fetch(ScriptedServer& Server, TStream& Out, int32_t Timeout = 5000, bool MovedBytes = true) {
  Fetched f;
  THTTPSend h;
  h.SetTimeout(Timeout);
  h.SetOutputStream(&Out);
  h.Sock()->SetOnMonitor([&](TBlockSocket*, bool Writing, const void* Buffer, int32_t Len) {
    if (!Writing && Buffer == nullptr) {
      ++f.moved_calls;
      f.moved += Len;
    }
  });
  h.Sock()->SetMonitorMovedBytes(MovedBytes);
  h.SetOnProgress([&](THTTPSend*, int64_t Received, int64_t) { f.progress = Received; });
  f.ok = h.HTTPMethod("GET", "http://127.0.0.1:" + Server.PortText() + "/b");
  f.error = h.ErrorText();
  f.category = h.ErrorCategory();
  return f;
}

// A monitor that never said it takes moved bytes reads every buffer it is
// given: the body then passes through memory.
TEST(HTTPSendSplice, AMonitorThatReadsBuffersKeepsTheBodyInMemory) {
  const std::string body = Pattern((1 << 20) + 5);
  ScriptedServer server(Answer(body, true, 0));
  TempDir dir;
  TFileStream out(dir.Path() + "/b", TFileMode::fmCreate);
  const Fetched f = Fetch(server, out, 5000, false);
  ASSERT_TRUE(out.Close());
  ASSERT_TRUE(f.ok) << f.error;
  EXPECT_EQ(f.moved_calls, 0);
  EXPECT_EQ(tolvextest::ReadFileBytes(dir.Path() + "/b"), body);
}

TEST(HTTPSendSplice, BodiesArriveWholeInAFileAndAPipe) {
  const struct {
    size_t size, split;
    bool length;
  } rows[] = {
      {1, 1, true},        {4095, 100, true},          {65536 + 13, 0, true},          {(3 << 20) + 7, 5000, true},
      {1000, 1000, false}, {(2 << 20) + 1, 17, false}, {(1 << 20) + 300000, 0, false},
  };
  for (const auto& row : rows) {
    for (const bool pipe : {false, true}) {
      SCOPED_TRACE(std::to_string(row.size) + (row.length ? " with a length" : " to the close") +
                   (pipe ? ", pipe" : ", file"));
      const std::string body = Pattern(row.size);
      ScriptedServer server(Answer(body, row.length, row.split));
      TempDir dir;
      std::string got;
      Fetched f;
      if (pipe) {
        PipeStream out;
        f = Fetch(server, out);
        got = out.Finish();
      } else {
        TFileStream out(dir.Path() + "/b", TFileMode::fmCreate);
        f = Fetch(server, out);
        ASSERT_TRUE(out.Close());
        got = tolvextest::ReadFileBytes(dir.Path() + "/b");
      }
      ASSERT_TRUE(f.ok) << f.error;
      EXPECT_TRUE(got == body) << got.size();
      EXPECT_EQ(f.progress, static_cast<int64_t>(row.size));
      // What the head's read brought along went the usual way; the rest
      // (beyond what one read can buffer) did not pass through memory.
      EXPECT_LE(f.moved, static_cast<int64_t>(row.size - row.split));
      if (row.size - row.split >= (1u << 20)) {
        EXPECT_GT(f.moved, 0);
      }
    }
  }
}

TEST(HTTPSendSplice, EarlyCloseResetAndStallFailAsThroughMemory) {
  const std::string body = Pattern(300000);
  TempDir dir;
  {
    ScriptedServer server([&](ScriptConn& c) {
      c.RecvUntil("\r\n\r\n", 3000);
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n");
      c.Sleep(20);
      c.Send(body);
      c.Close();
    });
    TFileStream out(dir.Path() + "/short", TFileMode::fmCreate);
    const Fetched f = Fetch(server, out);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.category, TErrorCategory::ecPeerClosed);
    EXPECT_NE(f.error.find("after 300000 of 400000 bytes of the body"), std::string::npos) << f.error;
    EXPECT_GT(f.moved, 0);
    // What arrived is in the file, and nothing else.
    EXPECT_TRUE(tolvextest::ReadFileBytes(dir.Path() + "/short") == body);
  }
  {
    // A body read to the close must end with an orderly close.
    ScriptedServer server([&](ScriptConn& c) {
      c.RecvUntil("\r\n\r\n", 3000);
      c.Send("HTTP/1.0 200 OK\r\n\r\n");
      c.Sleep(20);
      c.Send(body);
      c.Sleep(20);
      c.Reset();
    });
    PipeStream out;
    const Fetched f = Fetch(server, out);
    EXPECT_FALSE(f.ok);
    EXPECT_NE(f.error.find("reset"), std::string::npos) << f.error;
  }
  {
    std::atomic<bool> done{false};
    ScriptedServer server([&](ScriptConn& c) {
      c.RecvUntil("\r\n\r\n", 3000);
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n");
      c.Sleep(20);
      c.Send(body);
      for (int i = 0; i < 100 && !done.load(); ++i) c.Sleep(20);
    });
    TFileStream out(dir.Path() + "/stall", TFileMode::fmCreate);
    const auto t0 = std::chrono::steady_clock::now();
    const Fetched f = Fetch(server, out, 300);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.category, TErrorCategory::ecTimeout) << f.error;
    EXPECT_LT(s, 1.8);
    EXPECT_GT(f.moved, 0);
  }
}

TEST(HTTPSendSplice, StreamRoomAndRefusingFilesKeepTheUsualPath) {
  const std::string body = Pattern(700000);
  TempDir dir;
  {
    // The stream takes 500000 bytes: they go directly, the next packet
    // through Write, which refuses it.
    ScriptedServer server(Answer(body, true, 0));
    CappedFile out(dir.Path() + "/capped", 500000);
    const Fetched f = Fetch(server, out);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.category, TErrorCategory::ecLocalStream) << f.error;
    EXPECT_TRUE(tolvextest::ReadFileBytes(dir.Path() + "/capped") == body.substr(0, 500000));
  }
  {
    // A file opened for appending cannot be spliced into: the bytes come
    // back out of the pipe and are written.
    const std::string path = dir.Write("appended", "before:");
    ScriptedServer server(Answer(body, false, 0));
    TFileStream out(path, TFileMode::fmAppend);
    const Fetched f = Fetch(server, out);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.moved, 0);
    EXPECT_EQ(f.progress, static_cast<int64_t>(body.size()));
    EXPECT_TRUE(tolvextest::ReadFileBytes(path) == "before:" + body);
  }
  {
    // A pipe nobody reads: the stream's failure, not the connection's.
    ScriptedServer server(Answer(body, true, 0));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::close(fds[0]);
    class Broken : public TStream {
    public:
      explicit Broken(int Fd) : fd_(Fd) {}
      int32_t Read(void*, int32_t) override { return 0; }
      int32_t Write(const void*, int32_t) override { return 0; }
      int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
      int64_t Size() const override { return 0; }
      void SetSize(int64_t) override {}
      int32_t DirectHandle(int64_t& Room) override {
        Room = INT64_MAX;
        return fd_;
      }

    private:
      int fd_;
    } out(fds[1]);
    // The splice raises SIGPIPE as a write would; the process ignores it here.
    std::signal(SIGPIPE, SIG_IGN);
    const Fetched f = Fetch(server, out);
    ::close(fds[1]);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.category, TErrorCategory::ecLocalStream) << f.error;
  }
}

// The null device takes the body without it passing through memory; the
// length and the close are checked as for a file.
TEST(HTTPSendSplice, TheNullDeviceTakesTheBodyUnread) {
  const std::string body = Pattern((3 << 20) + 5);
  {
    ScriptedServer server(Answer(body, true, 0));
    TFileStream out("/dev/null", TFileMode::fmCreate);
    const Fetched f = Fetch(server, out);
    ASSERT_TRUE(f.ok) << f.error;
    EXPECT_EQ(f.progress, static_cast<int64_t>(body.size()));
    EXPECT_GT(f.moved, int64_t{1} << 20);
  }
  {
    ScriptedServer server([&](ScriptConn& c) {
      c.RecvUntil("\r\n\r\n", 3000);
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n");
      c.Sleep(20);
      c.Send(body);
      c.Close();
    });
    TFileStream out("/dev/null", TFileMode::fmCreate);
    const Fetched f = Fetch(server, out);
    EXPECT_FALSE(f.ok);
    EXPECT_EQ(f.category, TErrorCategory::ecPeerClosed);
    EXPECT_NE(f.error.find("after " + std::to_string(body.size()) + " of"), std::string::npos) << f.error;
    EXPECT_GT(f.moved, 0);
  }
}

}  // namespace
