// THTTPSend with files and the answer's header lines: a download streamed to
// a TFileStream, an upload read from one, and header lookup by name.
#include <tolvex/httpsend.h>

#include <gtest/gtest.h>

#include <string>

#include "peer_process.h"
#include "scripted_server.h"
#include "test_pki.h"

using namespace tolvex;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;

namespace {

std::string ReadHead(ScriptConn& c) { return c.RecvUntil("\r\n\r\n", 3000); }

TEST(HTTPSendHeaders, LookupByNameSeesTheAnswerOnly) {
  ScriptedServer server([](ScriptConn& c) {
    ReadHead(c);
    c.Send(
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 200 OK\r\n"
        "Content-Type:  text/plain ; charset=utf-8 \r\n"
        "X-Folded: one\r\n  two\r\n"
        "Set-Cookie: a=1\r\n"
        "set-cookie: b=2\r\n"
        "X-Empty:\r\n"
        "Content-Length: 2\r\n"
        "Connection: close\r\n\r\nok");
  });
  THTTPSend h;
  // A request line of the owner's with the same name is not the answer's.
  h.Headers().push_back("X-Folded: from the request");
  ASSERT_TRUE(h.HTTPMethod("GET", "http://127.0.0.1:" + server.PortText() + "/")) << h.ErrorText();
  const struct {
    const char* name;
    const char* value;
    bool present;
  } cases[] = {
      {"content-type", "text/plain ; charset=utf-8", true},
      {"CONTENT-LENGTH", "2", true},
      {"Set-Cookie", "a=1, b=2", true},
      {"X-Empty", "", true},
      {"X-Missing", "", false},
      {"Content", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h.ResponseHeader(c.name), c.value);
    EXPECT_EQ(h.HasResponseHeader(c.name), c.present);
  }
  EXPECT_NE(h.ResponseHeader("x-folded").find("one"), std::string::npos);
  EXPECT_EQ(h.ResponseHeader("x-folded").find("request"), std::string::npos);
  const TStringList lines = h.ResponseHeaders();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("Content-Type:", 0), 0u) << lines.front();
  EXPECT_EQ(lines.back(), "Connection: close");
  for (const auto& l : lines) EXPECT_NE(l.rfind("HTTP/", 0), 0u) << l;
}

TEST(HTTPSendFiles, DownloadToAFileAndUploadFromOne) {
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
  std::string uploaded;
  ScriptedServer server([&](ScriptConn& c) {
    const std::string head = ReadHead(c);
    if (head.rfind("PUT", 0) == 0) {
      const size_t p = head.find("Content-Length: ");
      uploaded = c.RecvExact(std::stoul(head.substr(p + 16)), 5000);
      c.Send("HTTP/1.0 201 Created\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  tolvextest::TempDir dir;
  const std::string url = "http://127.0.0.1:" + server.PortText() + "/f";
  {
    TFileStream out(dir.Path() + "/down.bin", TFileMode::fmCreate);
    ASSERT_TRUE(out.IsOpen()) << out.LastError();
    THTTPSend h;
    h.SetOutputStream(&out);
    ASSERT_TRUE(h.HTTPMethod("GET", url)) << h.ErrorText();
    EXPECT_EQ(h.Document().Size(), 0);
    ASSERT_TRUE(out.Close()) << out.LastError();
  }
  EXPECT_TRUE(tolvextest::ReadFileBytes(dir.Path() + "/down.bin") == body);
  {
    TFileStream in(dir.Path() + "/down.bin", TFileMode::fmRead);
    THTTPSend h;
    // The body to send is the document; the file is loaded into it.
    h.Document().SetSize(in.Size());
    ASSERT_EQ(in.Read(h.Document().Memory(), static_cast<int32_t>(in.Size())), in.Size());
    h.SetMimeType("application/octet-stream");
    ASSERT_TRUE(h.HTTPMethod("PUT", url)) << h.ErrorText();
    EXPECT_EQ(h.ResultCode(), 201);
  }
  server.Stop();
  EXPECT_TRUE(uploaded == body) << uploaded.size();
  // A full disk fails the download, in the local stream's words.
  TFileStream full("/dev/full", TFileMode::fmWrite);
  ScriptedServer again([&](ScriptConn& c) {
    ReadHead(c);
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  });
  THTTPSend h;
  h.SetOutputStream(&full);
  EXPECT_FALSE(h.HTTPMethod("GET", "http://127.0.0.1:" + again.PortText() + "/"));
  EXPECT_EQ(h.ErrorCategory(), TErrorCategory::ecLocalStream) << h.ErrorText();
}

}  // namespace
