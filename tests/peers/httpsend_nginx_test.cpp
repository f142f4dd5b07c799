// THTTPSend against a real nginx on loopback.
#include <tolvex/httpsend.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <tolvex/ssl_openssl.h>
#include "nginx_server.h"
#include "peer_process.h"
#include "scripted_server.h"
#include "test_pki.h"

using namespace tolvex;
using tolvextest::NginxServer;
using tolvextest::RunCommand;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainAllocator = false;  // the sanitizers keep freed memory in quarantine
#else
// Without sanitizers, freed buffers go back to the allocator at once, so the peak resident size
// measured in LargeBodyIntoAStream reflects only what the client really held; with them the check
// is skipped.
constexpr bool kPlainAllocator = true;
#endif

// Fills n bytes from a fixed-seed linear congruential sequence, taking the top byte of the 32-bit
// state each step, so every call with the same n gives the same bytes and a test can rebuild the
// served file to compare against.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// One nginx for the whole file: starting it costs more than the tests.
class NginxTest : public ::testing::Test {
protected:
  // A missing PKI only drops the TLS sites, so the plain-HTTP tests still run; a failed start is
  // kept in started_ and reported by each test's SetUp with the nginx log.
  static void SetUpTestSuite() {
    pki_ = tolvextest::GetTestPki();
    NginxServer::Options o;
    if (pki_) {
      // Both TLS names use the same server key; other.test is the name HttpsAnnouncesTheServerName
      // asks for by SNI.
      o.tls_sites = {{"localhost", pki_->server_cert, pki_->server_key},
                     {"other.test", pki_->other_cert, pki_->server_key}};
    }
    // Cookies with every kind of scope, and an echo under /docs/.
    o.extra_server =
        "    location = /scoped {\n"
        "      add_header Set-Cookie \"docs=1; Path=/docs\";\n"
        "      add_header Set-Cookie \"sec=1; Secure\";\n"
        "      add_header Set-Cookie \"wide=1; Domain=example.com\";\n"
        "      add_header Set-Cookie \"gone=1; Max-Age=0\";\n"
        "      default_type text/plain;\n"
        "      return 200 \"scoped\\n\";\n"
        "    }\n"
        "    location /docs/ { default_type text/plain; return 200 \"Cookie: $http_cookie\\n\"; }\n";
    // Compressed answers for clients that ask (DecodeContent).
    o.extra_http = "  gzip on;\n  gzip_http_version 1.0;\n  gzip_min_length 1;\n  gzip_types text/plain;\n";
    nginx_ = new NginxServer(o);
    nginx_->WriteFile("small.txt", "hello\r\nworld\n");
    nginx_->WriteFile("empty.txt", "");
    // 5 MiB plus 17 bytes: the Ranges test reads from 5 MiB to the end and gets exactly those 17
    // bytes.
    nginx_->WriteFile("big.bin", Pattern(5 * 1024 * 1024 + 17));
    nginx_->WriteFile("auth/secret.txt", "for members\n");
    started_ = nginx_->Start();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  // nginx_ stays allocated even when Start failed, so its log is still there to print.
  void SetUp() override { ASSERT_TRUE(started_) << nginx_->Log(); }
  static const tolvextest::TestPki* pki_;
  static NginxServer* nginx_;
  static bool started_;
};
const tolvextest::TestPki* NginxTest::pki_ = nullptr;
NginxServer* NginxTest::nginx_ = nullptr;
bool NginxTest::started_ = false;

// Checks the harness with curl, independent of the client: plain files, the 401-then-200 of /auth
// with user:secret, the a=1 cookie of /cookie and the X-Connection header the other tests use to
// tell connections apart.
TEST_F(NginxTest, HarnessServesItsBuiltInLocations) {
  std::string out;
  ASSERT_EQ(RunCommand("curl -sS -i " + nginx_->Url("/small.txt"), &out), 0) << out;
  EXPECT_NE(out.find("hello\r\nworld\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Connection: "), std::string::npos) << out;
  ASSERT_EQ(RunCommand("curl -sS -o /dev/null -w '%{http_code}' " + nginx_->Url("/auth/secret.txt"), &out), 0);
  EXPECT_EQ(out, "401");
  ASSERT_EQ(RunCommand("curl -sS -u user:secret " + nginx_->Url("/auth/secret.txt"), &out), 0);
  EXPECT_EQ(out, "for members\n");
  ASSERT_EQ(RunCommand("curl -sS -i " + nginx_->Url("/cookie"), &out), 0);
  EXPECT_NE(out.find("Set-Cookie: a=1; Path=/; HttpOnly"), std::string::npos) << out;
  if (nginx_->HasIPv6()) {
    ASSERT_EQ(RunCommand("curl -sS -g " + nginx_->Url6("/small.txt"), &out), 0) << out;
    EXPECT_EQ(out, "hello\r\nworld\n");
  }
}

// Returns the rest of the first header line that starts with "Name: " exactly (case-sensitive),
// e.g. "Content-Length: 5242897" gives "5242897"; an absent header and an empty value both give
// "".
std::string HeaderValue(const THTTPSend& h, const std::string& name) {
  for (const auto& line : h.Headers())
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  return {};
}

TEST_F(NginxTest, StaticFilesOfEverySize) {
  struct Case {
    const char* path;
    std::string body;
    const char* mime;
  };
  const Case cases[] = {
      {"/small.txt", "hello\r\nworld\n", "text/plain"},
      {"/empty.txt", "", "text/plain"},
      {"/big.bin", Pattern(5 * 1024 * 1024 + 17), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    THTTPSend h;
    h.SetTimeout(10000);
    ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url(c.path))) << h.Sock()->LastErrorDesc();
    EXPECT_EQ(h.ResultCode(), 200);
    EXPECT_EQ(h.ResultString(), "OK");
    EXPECT_EQ(h.MimeType(), c.mime);
    EXPECT_EQ(h.TransferEncoding(), TE_IDENTITY);
    // DownloadSize is the 32-bit count; all three bodies here fit in it.
    EXPECT_EQ(h.DownloadSize(), static_cast<int32_t>(c.body.size()));
    EXPECT_TRUE(h.Document().DataString() == c.body) << h.Document().Size();
    // The header list starts with the status line and ends with the empty line that closed the
    // header block.
    EXPECT_EQ(h.Headers().front(), "HTTP/1.1 200 OK");
    EXPECT_EQ(h.Headers().back(), "");
  }
}

// Counts what it is given and how much of it is not zero; keeps nothing.
class ZeroCountingStream : public TStream {
public:
  // Reads nothing and ignores seeks and resizes, returning the running size, so the test sees only
  // what the client writes.
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override {
    const auto* p = static_cast<const unsigned char*>(Buffer);
    // Counts the bytes that are not zero: a sparse file must arrive as zeros only.
    nonzero += Count - std::count(p, p + Count, 0);
    size += Count;
    return Count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return size; }
  int64_t Size() const override { return size; }
  void SetSize(int64_t) override {}
  int64_t size = 0;
  int64_t nonzero = 0;
};

// A large body (a sparse file: zeros) arrives whole into the caller's
// stream while the client's memory stays flat. Past 2 GiB with
// TOLVEX_LARGE_TESTS=1 (about 2 s of CPU); 96 MiB otherwise, the 64-bit
// sizes being covered by scripted peers in httpsend_test.
TEST_F(NginxTest, LargeBodyIntoAStream) {
  const bool large = std::getenv("TOLVEX_LARGE_TESTS") != nullptr;
  // 2^31 + 12345 = 2147495993 bytes is past INT32_MAX; the small case is 96 MiB + 12345 =
  // 100675641 bytes.
  const int64_t size = large ? (int64_t{1} << 31) + 12345 : (int64_t{96} << 20) + 12345;
  // A non-empty result is taken as the file having been made.
  ASSERT_NE(nginx_->WriteSparseFile("huge.bin", size), "");
  rusage before{};
  // ru_maxrss is the peak resident size in KiB on Linux, so the bound below allows 16 MiB of
  // growth over the whole download.
  getrusage(RUSAGE_SELF, &before);
  ZeroCountingStream out;
  int64_t progressed = 0, total = 0;
  THTTPSend h;
  h.SetTimeout(20000);
  h.SetOutputStream(&out);
  h.SetOnProgress([&](THTTPSend*, int64_t r, int64_t t) {
    progressed = r;
    total = t;
  });
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/huge.bin"))) << h.Sock()->LastErrorDesc();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(out.size, size);
  EXPECT_EQ(out.nonzero, 0);
  // With an output stream set, the body goes there and the document stays empty.
  EXPECT_EQ(h.Document().Size(), 0);
  EXPECT_EQ(h.DownloadSize64(), size);
  // The 32-bit size saturates at INT32_MAX when the true size does not fit; the 64-bit one stays
  // exact.
  EXPECT_EQ(h.DownloadSize(), large ? INT32_MAX : size);
  // The last progress call reports the full size both as received and as total.
  EXPECT_EQ(progressed, size);
  EXPECT_EQ(total, size);
  if (kPlainAllocator) {
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "KiB";
  }
}

TEST_F(NginxTest, GzipAnswersAreDecodedWhenAsked) {
  std::string text;
  // About 300000 bytes of lines that repeat every 977, so gzip shrinks them and the decoded copy
  // must match byte for byte.
  for (int i = 0; text.size() < 300000; ++i) text += "gzip line " + std::to_string(i % 977) + "\n";
  nginx_->WriteFile("text.txt", text);
  // gzip_http_version 1.0 in the config lets nginx compress for both protocols.
  for (const char* protocol : {"1.0", "1.1"}) {
    SCOPED_TRACE(protocol);
    THTTPSend h;
    h.SetProtocol(protocol);
    h.SetDecodeContent(true);
    ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/text.txt"))) << h.ErrorText();
    // Content-Encoding is still reported after decoding, and the lowercase name finds it.
    EXPECT_EQ(h.ResponseHeader("content-encoding"), "gzip");
    EXPECT_TRUE(h.Document().DataString() == text) << h.Document().Size();
    // Without asking, the same file comes as it is.
    THTTPSend plain;
    plain.SetProtocol(protocol);
    ASSERT_TRUE(plain.HTTPMethod("GET", nginx_->Url("/text.txt")));
    EXPECT_FALSE(plain.HasResponseHeader("Content-Encoding"));
    EXPECT_TRUE(plain.Document().DataString() == text);
  }
}

TEST_F(NginxTest, HttpGetText) {
  TStringList list{"old"};
  ASSERT_TRUE(HttpGetText(nginx_->Url("/small.txt"), list));
  // Both CRLF and LF end a line, and the list is replaced, not appended to: "hello\r\nworld\n"
  // gives two lines with no empty third one.
  EXPECT_EQ(list, (TStringList{"hello", "world"}));
  ASSERT_TRUE(HttpGetText(nginx_->Url("/empty.txt"), list));
  EXPECT_TRUE(list.empty());
  // An error page is a document like any other.
  ASSERT_TRUE(HttpGetText(nginx_->Url("/no-such-page"), list));
  EXPECT_NE(std::find(list.begin(), list.end(), "<head><title>404 Not Found</title></head>"), list.end())
      << StringsText(list);
}

TEST_F(NginxTest, NotFoundKeepsItsBody) {
  THTTPSend h;
  h.SetTimeout(10000);
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/no-such-page")));
  // A 404 still counts as a successful exchange, and the error page is kept as the document.
  EXPECT_EQ(h.ResultCode(), 404);
  EXPECT_EQ(h.ResultString(), "Not Found");
  EXPECT_NE(h.Document().DataString().find("<title>404 Not Found</title>"), std::string::npos);
  EXPECT_EQ(h.MimeType(), "text/html");
}

TEST_F(NginxTest, BasicAuth) {
  struct Case {
    std::string url_auth;  // inserted after "http://"
    const char* user;
    const char* pass;
    int32_t code;
  };
  // %65 is the percent-encoded "e", so the last case checks that URL credentials are decoded
  // before use.
  const Case cases[] = {
      {"", "", "", 401},
      {"", "user", "secret", 200},
      {"", "user", "wrong", 401},
      {"user:secret@", "", "", 200},
      // The URL's credentials win over the client's.
      {"user:secret@", "user", "wrong", 200},
      {"us%65r:s%65cret@", "", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url_auth + "/" + c.user + ":" + c.pass);
    THTTPSend h;
    h.SetTimeout(10000);
    h.SetUsername(c.user);
    h.SetPassword(c.pass);
    // Credentials, when present, sit between the scheme and the host.
    const std::string url = "http://" + c.url_auth + "127.0.0.1:" + std::to_string(nginx_->Port()) + "/auth/secret.txt";
    ASSERT_TRUE(h.HTTPMethod("GET", url));
    EXPECT_EQ(h.ResultCode(), c.code);
    if (c.code == 200) {
      EXPECT_EQ(h.Document().DataString(), "for members\n");
    }
  }
}

TEST_F(NginxTest, CookiesComeBackWithTheNextRequest) {
  THTTPSend h;
  h.SetTimeout(10000);
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/cookie")));
  // The jar keeps cookies in the order the server set them.
  ASSERT_EQ(h.CookieJar().Cookies().size(), 2u);
  EXPECT_EQ(h.CookieJar().Cookies()[0].Name + "=" + h.CookieJar().Cookies()[0].Value, "a=1");
  EXPECT_TRUE(h.CookieJar().Cookies()[0].HttpOnly);
  EXPECT_EQ(h.CookieJar().Cookies()[1].Name + "=" + h.CookieJar().Cookies()[1].Value, "b=2");
  // Clear resets the exchange but keeps the cookie jar, which the next request draws on.
  h.Clear();
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/echo")));
  EXPECT_NE(h.Document().DataString().find("Cookie: a=1; b=2\n"), std::string::npos) << h.Document().DataString();
}

// Cookies go back only where their scope allows: nginx on its plain and its
// TLS port under three host names, and a TLS server of our own that sets a
// Secure cookie.
TEST_F(NginxTest, CookiesKeepToTheirScope) {
  ASSERT_TRUE(pki_) << "no test PKI";
  tolvextest::ScriptedServer tlsOrigin([](tolvextest::ScriptConn& c) {
    TTCPBlockSocket s(SSLClassOf<TSSLOpenSSL>());
    // The socket works on a duplicate of the harness's descriptor, so closing it does not close
    // the one the harness holds.
    s.SetSocket(static_cast<TSocket>(::dup(c.fd())));
    s.SSL()->SetCertificateFile(pki_->server_cert);
    s.SSL()->SetPrivateKeyFile(pki_->server_key);
    s.SSL()->SetVerifyCert(false);
    if (!s.SSL()->Accept()) return;
    // Reads request lines until the empty one that ends the header block, or until an error.
    while (!s.RecvString(5000).empty() && s.LastError() == 0) {
    }
    s.SendString("HTTP/1.0 200 OK\r\nSet-Cookie: s=1; Secure\r\nSet-Cookie: p=1\r\nContent-Length: 0\r\n\r\n");
    s.CloseSocket();
  });
  THTTPSend h;
  h.SetTimeout(10000);
  // One CA file serves both nginx's TLS port and the scripted TLS origin, whose certificates come
  // from the same test PKI.
  h.Sock()->SSL()->SetCertCAFile(pki_->ca_cert);
  const std::string plain = std::to_string(nginx_->Port());
  const std::string tls = std::to_string(nginx_->TlsPort());
  // These three requests fill the jar; the expected lines below show that of the /scoped cookies
  // only docs=1 ever comes back, and s=1 only over TLS.
  for (const std::string& url : {"http://127.0.0.1:" + plain + "/cookie", "http://127.0.0.1:" + plain + "/scoped",
                                 "https://127.0.0.1:" + tlsOrigin.PortText() + "/set"}) {
    h.Clear();
    ASSERT_TRUE(h.HTTPMethod("GET", url)) << url << ": " << h.Sock()->LastErrorDesc();
    ASSERT_EQ(h.ResultCode(), 200) << url;
  }
  struct Case {
    std::string url;
    std::string cookie;  // the Cookie line the server saw
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:" + plain + "/echo", "a=1; b=2; p=1"},
      // Ports do not separate cookies; TLS adds the Secure one.
      {"https://127.0.0.1:" + tls + "/echo", "a=1; b=2; s=1; p=1"},
      {"http://127.0.0.1:" + plain + "/docs/x", "docs=1; a=1; b=2; p=1"},
      {"http://127.0.0.1:" + plain + "/docsx", "a=1; b=2; p=1"},
      // Another host name for the same server gets nothing.
      {"http://localhost:" + plain + "/echo", ""},
      {"https://localhost:" + tls + "/echo", ""},
  };
  if (nginx_->HasIPv6()) cases.push_back({"http://[::1]:" + plain + "/echo", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    h.Clear();
    ASSERT_TRUE(h.HTTPMethod("GET", c.url)) << h.Sock()->LastErrorDesc();
    const std::string body = h.Document().DataString();
    // /docsx is not under /docs/, so nginx answers 404 without the echo; the cookies it got are
    // checked in the access log afterwards.
    if (c.url.find("/docsx") != std::string::npos) {
      EXPECT_EQ(h.ResultCode(), 404);
      continue;
    }
    EXPECT_NE(body.find("Cookie: " + c.cookie + "\n"), std::string::npos) << body;
  }
  // What nginx logged for /docsx: the cookies it was sent.
  EXPECT_NE(nginx_->AccessLog().find("\"GET /docsx HTTP/1.0\" 404 \"a=1; b=2; p=1\""), std::string::npos)
      << nginx_->AccessLog();
}

TEST_F(NginxTest, Ranges) {
  const std::string big = Pattern(5 * 1024 * 1024 + 17);
  struct Case {
    int32_t start, end;
    int32_t code;
    std::string body;
  };
  const Case cases[] = {
      {10, 19, 206, big.substr(10, 10)},
      {5 * 1024 * 1024, 0, 206, big.substr(5 * 1024 * 1024)},
      {0, 0, 200, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
    THTTPSend h;
    h.SetTimeout(10000);
    h.SetRangeStart(c.start);
    h.SetRangeEnd(c.end);
    ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/big.bin")));
    EXPECT_EQ(h.ResultCode(), c.code);
    EXPECT_TRUE(h.Document().DataString() == c.body) << h.Document().Size();
  }
}

TEST_F(NginxTest, Head) {
  THTTPSend h;
  h.SetTimeout(10000);
  h.SetProtocol("1.1");
  ASSERT_TRUE(h.HTTPMethod("HEAD", nginx_->Url("/big.bin")));
  EXPECT_EQ(h.ResultCode(), 200);
  // 5 * 1024 * 1024 + 17 = 5242897, the size of big.bin, though no body is read.
  EXPECT_EQ(HeaderValue(h, "Content-Length"), std::to_string(5 * 1024 * 1024 + 17));
  EXPECT_EQ(h.Document().Size(), 0);
  // The connection is still in step: the next exchange on it works.
  h.Clear();
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/small.txt")));
  EXPECT_EQ(h.Document().DataString(), "hello\r\nworld\n");
}

TEST_F(NginxTest, KeepAliveReusesTheConnection) {
  THTTPSend h;
  h.SetTimeout(10000);
  h.SetProtocol("1.1");
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/small.txt")));
  // X-Connection names the server-side connection; equal values mean the same connection was
  // reused.
  const std::string first = HeaderValue(h, "X-Connection");
  ASSERT_FALSE(first.empty());
  h.Clear();
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/big.bin")));
  EXPECT_EQ(HeaderValue(h, "X-Connection"), first);
  h.Clear();
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/conn")));
  EXPECT_EQ(h.Document().DataString(), first + "\n");
  h.Clear();
  // nginx ends this one with "Connection: close": the next exchange connects anew.
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/close")));
  // After a close from the server the client keeps no live host.
  EXPECT_EQ(h.AliveHost(), "");
  h.Clear();
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/small.txt")));
  EXPECT_NE(HeaderValue(h, "X-Connection"), first);
}

// With no protocol set, requests go out as HTTP/1.0 (as the access-log check above also expects),
// so each exchange opens a new connection.
TEST_F(NginxTest, Protocol10ConnectsEveryTime) {
  THTTPSend h;
  h.SetTimeout(10000);
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/small.txt")));
  const std::string first = HeaderValue(h, "X-Connection");
  h.Clear();
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/small.txt")));
  EXPECT_NE(HeaderValue(h, "X-Connection"), first);
}

TEST_F(NginxTest, IPv6Loopback) {
  if (!nginx_->HasIPv6()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  THTTPSend h;
  h.SetTimeout(10000);
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url6("/small.txt"))) << h.Sock()->LastErrorDesc();
  EXPECT_EQ(h.ResultCode(), 200);
  EXPECT_EQ(h.Document().DataString(), "hello\r\nworld\n");
  // The target host is kept without brackets; the Host header below puts them back with the port.
  EXPECT_EQ(h.TargetHost(), "::1");
  h.Clear();
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url6("/echo")));
  EXPECT_NE(h.Document().DataString().find("Host: [::1]:" + std::to_string(nginx_->Port()) + "\n"), std::string::npos)
      << h.Document().DataString();
}

// Without a TLS library, a default socket's SSL layer is TSSLNone.
bool TlsAvailable() {
  TTCPBlockSocket s;
  return dynamic_cast<TSSLNone*>(s.SSL()) == nullptr;
}

TEST_F(NginxTest, HttpsAnnouncesTheServerName) {
  if (!TlsAvailable() || !pki_) GTEST_SKIP() << "no TLS library or no openssl command";
  THTTPSend h;
  h.SetTimeout(10000);
  h.SetProtocol("1.1");
  h.Sock()->SSL()->SetCertCAFile(pki_->ca_cert);
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->TlsUrl("localhost", "/sni"))) << h.Sock()->LastErrorDesc();
  EXPECT_EQ(h.Document().DataString(), "localhost\n");
  // The announced name is not stored on the socket; the URL host was used.
  EXPECT_EQ(h.Sock()->SSL()->SNIHost(), "");
  const std::string conn = HeaderValue(h, "X-Connection");
  // The TLS connection is kept and reused like a plain one.
  h.Clear();
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->TlsUrl("localhost", "/echo")));
  EXPECT_EQ(HeaderValue(h, "X-Connection"), conn);
  EXPECT_NE(h.Document().DataString().find("Host: localhost:" + std::to_string(nginx_->TlsPort()) + "\n"),
            std::string::npos);

  // A name the owner sets is announced instead, for one connection only:
  // a request without it is no request for that connection.
  THTTPSend other;
  other.SetTimeout(10000);
  other.SetProtocol("1.1");
  // Verification is off here: the name the owner sets need not match the URL host.
  other.Sock()->SSL()->SetVerifyCert(false);
  other.Sock()->SSL()->SetSNIHost("other.test");
  ASSERT_TRUE(other.HTTPMethod("GET", nginx_->TlsUrl("localhost", "/sni"))) << other.Sock()->LastErrorDesc();
  EXPECT_EQ(other.Document().DataString(), "other.test\n");
  // The owner-set name is cleared after the handshake that used it.
  EXPECT_EQ(other.Sock()->SSL()->SNIHost(), "");
  other.Clear();
  ASSERT_TRUE(other.HTTPMethod("GET", nginx_->TlsUrl("localhost", "/sni")));
  // The second request announced localhost, so it came over a new handshake rather than the kept
  // connection.
  EXPECT_EQ(other.Document().DataString(), "localhost\n");
}

}  // namespace
