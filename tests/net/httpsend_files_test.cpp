// THTTPSend with files and the answer's header lines: a download streamed to
// a TFileStream, an upload read from one, and header lookup by name.
#include <tolvex/httpform.h>
#include <tolvex/httpsend.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "peer_process.h"
#include "scripted_server.h"
#include "test_pki.h"

using namespace tolvex;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;

namespace {

std::string ReadHead(ScriptConn& c) { return c.RecvUntil("\r\n\r\n", 3000); }

// A request body as the server saw it: by its Content-Length, or its chunks
// joined; Complete is false when the framing ended early.
struct TBodySeen {
  std::string Head;
  std::string Body;
  bool Chunked = false;
  bool Complete = false;
};

// Chooses the framing from the head: a chunked Transfer-Encoding line means chunks, otherwise the
// Content-Length value, or an empty body when there is none.
TBodySeen ReadRequest(ScriptConn& c) {
  TBodySeen r;
  r.Head = ReadHead(c);
  const size_t p = r.Head.find("Content-Length: ");
  r.Chunked = r.Head.find("Transfer-Encoding: chunked\r\n") != std::string::npos;
  if (!r.Chunked) {
    // The offset 16 skips "Content-Length: ", and stoul stops at the line's CR, so
    // "Content-Length: 700000\r\n" gives 700000.
    const size_t want = p == std::string::npos ? 0 : std::stoul(r.Head.substr(p + 16));
    r.Body = c.RecvExact(want, 3000);
    r.Complete = r.Body.size() == want;
    return r;
  }
  for (;;) {
    const std::string line = c.RecvUntil("\r\n", 3000);
    // Fewer than three characters cannot hold a hex digit plus the line end, so the framing
    // stopped early and the body stays incomplete.
    if (line.size() < 3) return r;
    // Base 16, stopping at the first non-hex character: "1000\r\n" gives 4096.
    const size_t n = std::stoul(line, nullptr, 16);
    if (n == 0) {
      // The zero chunk ends the body, which counts as complete only if the empty line follows at
      // once.
      r.Complete = c.RecvExact(2, 3000) == "\r\n";
      return r;
    }
    // Reads the chunk's data with the CRLF that closes it; a short read leaves the body
    // incomplete, and only the n data bytes are kept.
    const std::string data = c.RecvExact(n + 2, 3000);
    if (data.size() != n + 2) return r;
    r.Body += data.substr(0, n);
  }
}

// Gives Text, then fails (FailAt bytes in) or ends; cannot seek when Fixed.
class ScriptStream : public TStream {
public:
  ScriptStream(std::string Text, bool Fixed, int64_t FailAt = -1)
      : FText(std::move(Text)), FFixed(Fixed), FFailAt(FailAt) {}
  // At FailAt every call returns -1 with an error text; before that, reads stop at FailAt, so with
  // FailAt 300000 and 65536-byte requests the fifth call returns 37856 and the sixth fails.
  int32_t Read(void* Buffer, int32_t Count) override {
    if (FFailAt >= 0 && FPos >= FFailAt) {
      FError = "the disk went away";
      return -1;
    }
    int64_t n = std::min<int64_t>(Count, static_cast<int64_t>(FText.size()) - FPos);
    if (FFailAt >= 0) n = std::min(n, FFailAt - FPos);
    std::memcpy(Buffer, FText.data() + FPos, static_cast<size_t>(n));
    FPos += n;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void* /*Buffer*/, int32_t /*Count*/) override { return 0; }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    // Every seek fails when Fixed, which is how a stream that cannot be rewound looks to the
    // client.
    if (FFixed) return -1;
    FPos = Origin == TSeekOrigin::soBeginning ? Offset
           : Origin == TSeekOrigin::soCurrent ? FPos + Offset
                                              : Size() + Offset;
    return FPos;
  }
  int64_t Size() const override { return static_cast<int64_t>(FText.size()); }
  void SetSize(int64_t /*NewSize*/) override {}
  const std::string& LastError() const override { return FError; }

private:
  std::string FText;
  bool FFixed;
  int64_t FFailAt;
  int64_t FPos = 0;
  std::string FError;
};

std::string Pattern(size_t Size) {
  std::string s(Size, '\0');
  // i*13 alone would repeat every 256 bytes; the i/1000 term shifts it every 1000, so a block sent
  // at the wrong offset does not compare equal.
  for (size_t i = 0; i < Size; ++i) s[i] = static_cast<char>(i * 13 + i / 1000);
  return s;
}

TEST(HTTPSendInputStream, BodyReadAsItIsSent) {
  const std::string body = Pattern(700 * 1000);
  // Size -1 tells SetInputStream the length is unknown, paired with chunked framing on 1.1; "ends
  // early" announces one byte more than the stream holds.
  const struct {
    const char* name;
    int64_t size;  // given to SetInputStream
    int64_t failAt;
    const char* protocol;
    bool ok;
    bool chunked;
  } cases[] = {
      {"known size", static_cast<int64_t>(body.size()), -1, "1.0", true, false},
      {"unknown size", -1, -1, "1.1", true, true},
      {"fails at once, chunked", -1, 0, "1.1", false, true},
      {"fails mid-body, known size", static_cast<int64_t>(body.size()), 300000, "1.1", false, false},
      {"fails mid-body, chunked", -1, 300000, "1.1", false, true},
      {"ends early", static_cast<int64_t>(body.size()) + 1, -1, "1.1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TBodySeen seen;
    ScriptedServer server([&](ScriptConn& conn) {
      seen = ReadRequest(conn);
      conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    ScriptStream in(body, false, c.failAt);
    THTTPSend h;
    h.SetProtocol(c.protocol);
    h.SetInputStream(&in, c.size);
    const bool ok = h.HTTPMethod("PUT", "http://127.0.0.1:" + server.PortText() + "/up");
    server.Stop();
    if (c.ok) {
      EXPECT_EQ(seen.Chunked, c.chunked) << seen.Head;
      ASSERT_TRUE(ok) << h.ErrorText();
      EXPECT_TRUE(seen.Complete);
      EXPECT_TRUE(seen.Body == body) << seen.Body.size();
      EXPECT_EQ(h.UploadSize64(), static_cast<int64_t>(body.size()));
      EXPECT_EQ(h.Document().DataString(), "ok");
    } else {
      // Never a short body the server could take for the whole one.
      EXPECT_FALSE(ok);
      // Every failed row must leave the server with incomplete framing: fewer bytes than
      // announced, or no closing zero chunk.
      EXPECT_FALSE(seen.Complete) << seen.Body.size();
      EXPECT_EQ(h.ErrorCategory(), TErrorCategory::ecLocalStream) << h.ErrorText();
      EXPECT_EQ(h.ErrorPhase(), TExchangePhase::epSend);
      // Rows that fail inside the stream expect its own error text; the "ends early" row expects
      // the count 700000 against the announced 700001.
      EXPECT_NE(h.ErrorText().find(c.failAt >= 0 ? "the disk went away" : "ended after 700000 of 700001"),
                std::string::npos)
          << h.ErrorText();
    }
  }
}

// Each row makes an upload of unknown length impossible; the request is refused before any
// connection is made, as Accepted() confirms.
TEST(HTTPSendInputStream, ChunkedNeedsHTTP11AndItsOwnFraming) {
  ScriptedServer server([](ScriptConn& conn) { ReadHead(conn); });
  const std::string url = "http://127.0.0.1:" + server.PortText() + "/";
  const struct {
    const char* protocol;
    const char* line;
  } cases[] = {
      {"1.0", nullptr},
      {"1.1", "Content-Length: 5"},
      {"1.1", "Transfer-Encoding:"},
      {"1.1", "Transfer-Encoding: gzip"},
  };
  for (const auto& c : cases) {
    ScriptStream in("hello", false);
    THTTPSend h;
    h.SetProtocol(c.protocol);
    // The owner's own framing lines clash with the chunked framing the client would add.
    if (c.line != nullptr) h.Headers().push_back(c.line);
    h.SetInputStream(&in);
    EXPECT_FALSE(h.HTTPMethod("POST", url)) << c.protocol;
    EXPECT_EQ(h.ErrorCategory(), TErrorCategory::ecBadRequest);
    EXPECT_NE(h.RequestError(), "");
  }
  EXPECT_EQ(server.Accepted(), 0);
}

// The body is needed a second time: after a kept connection that turns out
// closed, and for a 307. A stream that can seek is read again from where it
// started; one that cannot is never sent half or twice.
TEST(HTTPSendInputStream, SentAgainOnlyWhenItCanBeRewound) {
  const std::string body = "0123456789" + Pattern(100000);
  for (const bool redirect : {false, true}) {
    for (const bool fixed : {false, true}) {
      SCOPED_TRACE(std::string(redirect ? "307" : "stale") + (fixed ? ", cannot seek" : ", seekable"));
      std::vector<TBodySeen> seen;
      // Runs once per accepted connection and appends each request it reads; seen.empty() marks
      // the first connection.
      ScriptedServer server([&](ScriptConn& conn) {
        // The stale case serves a kept-alive GET, then reads the PUT and closes unanswered, so the
        // client must resend on a new connection.
        if (!redirect && seen.empty()) {
          // A first GET kept alive, then the connection closes under the PUT.
          ReadHead(conn);
          conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
          seen.push_back(ReadRequest(conn));
          conn.Close();
          return;
        }
        seen.push_back(ReadRequest(conn));
        // The first request gets a 307 to /two, every later one a 201; Connection: close ends each
        // connection.
        if (redirect && seen.size() == 1)
          conn.Send("HTTP/1.1 307 Again\r\nLocation: /two\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        else
          conn.Send("HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      });
      const std::string url = "http://127.0.0.1:" + server.PortText() + "/one";
      THTTPSend h;
      h.SetProtocol("1.1");
      h.SetMaxRedirects(3);
      if (!redirect) {
        ASSERT_TRUE(h.HTTPMethod("GET", url)) << h.ErrorText();
      }
      h.Clear();
      ScriptStream in("skipped" + body, fixed);
      // The seven-byte "skipped" prefix is read first, so the stream starts at position 7 and a
      // rewind must return there, not to 0.
      ASSERT_EQ(in.Read(std::string(7, ' ').data(), 7), 7);
      h.SetInputStream(&in, static_cast<int64_t>(body.size()));
      const bool ok = h.HTTPMethod("PUT", url);
      server.Stop();
      // A stream that cannot seek reaches the server once; a seekable one twice.
      ASSERT_EQ(seen.size(), fixed ? 1u : 2u);
      EXPECT_TRUE(seen[0].Body == body);
      if (fixed) {
        EXPECT_FALSE(ok);
        EXPECT_EQ(server.Accepted(), 1);
        if (redirect) {
          EXPECT_NE(h.ErrorText().find("cannot be moved back"), std::string::npos) << h.ErrorText();
        }
      } else {
        EXPECT_TRUE(ok) << h.ErrorText();
        EXPECT_EQ(h.ResultCode(), 201);
        EXPECT_TRUE(seen[1].Body == body) << seen[1].Body.size();
      }
    }
  }
}

TEST(HTTPSendHeaders, LookupByNameSeesTheAnswerOnly) {
  ScriptedServer server([](ScriptConn& c) {
    ReadHead(c);
    // An interim 100 answer precedes the real one; lookups and the header list must see only the
    // 200's lines.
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
  // Names match case-insensitively and only in full, so "Content" finds nothing; outer spaces are
  // trimmed, and the two Set-Cookie lines join with ", ".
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
  // The folded value must contain its first part, and the request's own X-Folded line must not
  // appear in the answer's.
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

// Parts of a multipart body as (head lines, content); fails the test when
// the delimiters are not where they belong.
std::vector<std::pair<std::string, std::string>> SplitMultipart(const std::string& Body, const std::string& Boundary) {
  // Boundary B: "--B\r\nH\r\n\r\nx\r\n--B--\r\n" starts at 5, finds "\r\n--B" at 11, splits
  // "H\r\n\r\nx" into head "H\r\n" and content "x", and the "--" at 16 ends the loop.
  std::vector<std::pair<std::string, std::string>> parts;
  const std::string delim = "--" + Boundary;
  EXPECT_EQ(Body.rfind(delim + "\r\n", 0), 0u);
  const std::string close = "\r\n" + delim + "--\r\n";
  EXPECT_TRUE(Body.size() >= close.size() && Body.compare(Body.size() - close.size(), close.size(), close) == 0);
  size_t at = delim.size() + 2;
  for (;;) {
    // The CRLF before each delimiter belongs to the delimiter, so content keeps exactly its own
    // bytes.
    const size_t end = Body.find("\r\n" + delim, at);
    if (end == std::string::npos) break;
    const std::string part = Body.substr(at, end - at);
    const size_t blank = part.find("\r\n\r\n");
    EXPECT_NE(blank, std::string::npos) << part;
    if (blank == std::string::npos) break;
    // The head keeps its last CRLF (blank + 2) and the content starts after the empty line (blank
    // + 4).
    parts.emplace_back(part.substr(0, blank + 2), part.substr(blank + 4));
    at = end + 2 + delim.size();
    if (Body.compare(at, 2, "--") == 0) break;
    at += 2;
  }
  return parts;
}

TEST(HTTPForm, MultipartPartsAsTheServerReadsThem) {
  tolvextest::TempDir dir;
  const std::string photo = dir.Path() + "/a b.txt";
  const std::string note = dir.Path() + "/note";
  const std::string content = Pattern(300 * 1000);
  {
    TFileStream f(photo, TFileMode::fmCreate);
    ASSERT_EQ(f.Write(content.data(), static_cast<int32_t>(content.size())), static_cast<int32_t>(content.size()));
    TFileStream n(note, TFileMode::fmCreate);
    ASSERT_EQ(n.Write("from a file", 11), 11);
  }
  TMultipartForm form;
  EXPECT_EQ(form.Boundary().size(), 40u);
  form.AddField("title", "Holiday");
  ASSERT_TRUE(form.AddFile("photo", photo)) << form.LastError();
  ASSERT_TRUE(form.AddFieldFromFile("note", note)) << form.LastError();
  // A field name with a quote and a CRLF, and three bytes including a zero byte given by explicit
  // length; the expected head shows the name as q%22x%0D%0A.
  form.AddFileData("q\"x\r\n", "r.bin", std::string("\0\1\2", 3), "application/x-raw");
  // Taken after the four parts; the failing AddFile below must leave it unchanged.
  const int64_t size = form.Size();
  EXPECT_FALSE(form.AddFile("gone", dir.Path() + "/missing"));
  EXPECT_NE(form.LastError().find("missing"), std::string::npos) << form.LastError();
  EXPECT_EQ(form.Size(), size);

  TBodySeen seen;
  ScriptedServer server([&](ScriptConn& conn) {
    seen = ReadRequest(conn);
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  const std::string url = "http://127.0.0.1:" + server.PortText() + "/form";
  THTTPSend h;
  // AttachTo puts the body and type on the client; the announced Content-Length must equal the
  // size taken before the send.
  form.AttachTo(h);
  ASSERT_TRUE(h.HTTPMethod("POST", url)) << h.ErrorText();
  server.Stop();
  EXPECT_NE(seen.Head.find("\r\nContent-Type: multipart/form-data; boundary=" + form.Boundary() + "\r\n"),
            std::string::npos)
      << seen.Head;
  EXPECT_NE(seen.Head.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
  const auto parts = SplitMultipart(seen.Body, form.Boundary());
  const std::pair<std::string, std::string> expected[] = {
      {"Content-Disposition: form-data; name=\"title\"\r\n", "Holiday"},
      {"Content-Disposition: form-data; name=\"photo\"; filename=\"a b.txt\"\r\nContent-Type: text/plain\r\n", content},
      {"Content-Disposition: form-data; name=\"note\"\r\n", "from a file"},
      {"Content-Disposition: form-data; name=\"q%22x%0D%0A\"; filename=\"r.bin\"\r\nContent-Type: "
       "application/x-raw\r\n",
       std::string("\0\1\2", 3)},
  };
  ASSERT_EQ(parts.size(), std::size(expected)) << seen.Body.substr(0, 400);
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].first, expected[i].first);
    EXPECT_TRUE(parts[i].second == expected[i].second) << i << ": " << parts[i].second.size();
  }

  // A file that shrank after it was added: the body cannot be what was announced.
  { TFileStream(photo, TFileMode::fmCreate); }
  // The photo was just recreated empty, so the form's recorded size now exceeds the file; seen is
  // reset for the new server, which only reads.
  seen = TBodySeen{};
  ScriptedServer again([&](ScriptConn& conn) { seen = ReadRequest(conn); });
  THTTPSend h2;
  form.AttachTo(h2);
  EXPECT_FALSE(h2.HTTPMethod("POST", "http://127.0.0.1:" + again.PortText() + "/form"));
  again.Stop();
  EXPECT_FALSE(seen.Complete);
  EXPECT_EQ(h2.ErrorCategory(), TErrorCategory::ecLocalStream);
  EXPECT_NE(h2.ErrorText().find("a b.txt is shorter"), std::string::npos) << h2.ErrorText();
}

TEST(HTTPForm, UrlEncodedFields) {
  THTTPSend h;
  TMemoryStream unused;
  // An input stream is set first; SetFormBody must drop it so the body comes from Document.
  h.SetInputStream(&unused, 0);
  // A space becomes +, & = and * become %26, %3D and %2A, ü becomes its UTF-8 bytes %C3%BC, and ~
  // . - _ stay as they are.
  SetFormBody(h, {{"q", "a b&c=d"}, {"ü", "~x.y-_*"}});
  EXPECT_EQ(h.Document().DataString(), "q=a+b%26c%3Dd&%C3%BC=~x.y-_%2A");
  EXPECT_EQ(h.MimeType(), "application/x-www-form-urlencoded");
  EXPECT_EQ(h.InputStream(), nullptr);
}

}  // namespace
