// THTTPSend against scripted loopback peers: exact request bytes, every
// response framing, faults, the expect handshake and connection reuse.
#include <tolvex/httpsend.h>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tolvex/tolvexutil.h>
#include "peer_process.h"
#include "scripted_server.h"

using namespace tolvex;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Read only by HeaderFloodsEndAtTheBound, which checks the growth of peak resident memory only
// when this is true. Under a sanitizer, freed blocks still count toward the peak, so that bound
// would not hold.
constexpr bool kPlainAllocator = false;  // the sanitizers keep freed memory in quarantine
#else
constexpr bool kPlainAllocator = true;
#endif

// Typed int32_t copies of the two socket error codes that several tests compare with LastError().
constexpr int32_t kWSAECONNRESET = WSAECONNRESET;
constexpr int32_t kWSAETIMEDOUT = WSAETIMEDOUT;

// Lifts DecodeStatus, ParseCookies and PrepareHeaders into the public section. Tests can then call
// these steps directly on an object that never connects.
class TestHTTPSend : public THTTPSend {
public:
  using THTTPSend::DecodeStatus;
  using THTTPSend::ParseCookies;
  using THTTPSend::PrepareHeaders;
};

// Reads one request (header block and a body by its Content-Length); "" when
// the client closed or sent nothing.
std::string ReadRequest(ScriptConn& c, int timeout_ms = 2000) {
  // RecvUntil returns whatever arrived up to and including the blank line, or less when the client
  // closes or the wait runs out. A head that does not end in CR LF CR LF is returned as it is, so
  // a cut-off request never leads to a body read.
  std::string head = c.RecvUntil("\r\n\r\n", timeout_ms);
  if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) return head;
  // Only this exact spelling is searched for. The prefix "\r\nContent-Length: " is 18 bytes long,
  // so p + 18 is the first digit, and stoul stops at the CR that ends the line. For example,
  // "...\r\nContent-Length: 7\r\n\r\n" reads 7 more bytes. A request without the line, such as a
  // plain GET, reads no body.
  const auto p = head.find("\r\nContent-Length: ");
  if (p != std::string::npos) head += c.RecvExact(std::stoul(head.substr(p + 18)), timeout_ms);
  return head;
}

// Answers every request on a connection with `response` until the client
// closes; with close_after, closes after the first answer.
ScriptedServer::Script Answer(std::string response, bool close_after = true) {
  // The response and flag are captured by value, so the script keeps its own copy after the
  // caller's string is gone. An empty read means the client closed or stayed silent for the whole
  // wait, which ends this connection's script. With close_after false, one connection serves any
  // number of requests, and the reuse tests count connections on that basis.
  return [response, close_after](ScriptConn& c) {
    while (!ReadRequest(c).empty()) {
      c.Send(response);
      if (close_after) break;
    }
  };
}

// Answers one request with raw bytes and closes.
ScriptedServer::Script Raw(std::string bytes) {
  // The request is read and discarded first, so the reply always follows the client's complete
  // request and never overlaps its write.
  return [bytes](ScriptConn& c) {
    ReadRequest(c);
    c.Send(bytes);
  };
}

// The path is appended as given, so callers pass it with its leading slash. The host is always the
// IPv4 loopback literal, so no name lookup takes place.
std::string Url(const ScriptedServer& s, const std::string& path = "/") {
  return "http://127.0.0.1:" + s.PortText() + path;
}

// Each entry is followed by "|". The empty entry that marks the end of a head therefore shows as a
// doubled "||" at the end, and an empty list gives "". For example, {"HTTP/1.1 200 OK",
// "Content-Length: 5", ""} becomes "HTTP/1.1 200 OK|Content-Length: 5||".
std::string Lines(const TStringList& l) {
  std::string out;
  for (const auto& s : l) out += s + "|";
  return out;
}

// The jar's cookies as "name=value" items, in the jar's order.
TStringList JarPairs(const THTTPSend& h) {
  // Only name and value are compared, so attributes such as Path or HttpOnly never enter the
  // expectations.
  TStringList out;
  for (const TCookie& c : h.CookieJar().Cookies()) out.push_back(c.Name + "=" + c.Value);
  return out;
}

// Checks a new client's defaults, then what Clear resets. The request-side range, type, header
// lines and document go back to their defaults, but the hand-filled Cookies list is expected to
// survive.
TEST(HTTPSendObject, NewClientDefaultsAndClear) {
  THTTPSend h;
  EXPECT_EQ(h.ResultCode(), 0);
  EXPECT_EQ(h.MimeType(), "text/html");
  EXPECT_EQ(h.Protocol(), "1.0");
  EXPECT_EQ(h.Timeout(), 90000);
  EXPECT_EQ(h.TargetPort(), "80");
  EXPECT_EQ(h.TargetHost(), "127.0.0.1");
  EXPECT_EQ(h.IPInterface(), "0.0.0.0");
  EXPECT_EQ(h.ProxyPort(), "8080");
  EXPECT_EQ(h.UserAgent(), "Mozilla/4.0 (compatible; Tolvex)");
  EXPECT_EQ(h.KeepAliveTimeout(), 300);
  EXPECT_TRUE(h.KeepAlive());
  EXPECT_FALSE(h.Status100());
  EXPECT_EQ(h.Expect100Timeout(), 1000);
  EXPECT_TRUE(h.AddPortNumberToHost());
  // Before any request the client owns its socket and holds no open handle, and line ends are
  // converted by default.
  EXPECT_TRUE(h.Sock()->ConvertLineEnd());
  EXPECT_EQ(h.Sock()->Owner(), &h);
  EXPECT_EQ(h.Sock()->Socket(), INVALID_SOCKET);

  h.SetRangeStart(5);
  h.SetRangeEnd(9);
  h.SetMimeType("text/plain");
  h.Headers().push_back("X: 1");
  // Writing leaves the document's position at its end. After Clear, both its size and its position
  // are expected to be 0.
  WriteStrToStream(h.Document(), "body");
  h.Cookies().push_back("a=1");
  h.Clear();
  EXPECT_EQ(h.RangeStart(), 0);
  EXPECT_EQ(h.RangeEnd(), 0);
  EXPECT_EQ(h.MimeType(), "text/html");
  EXPECT_TRUE(h.Headers().empty());
  EXPECT_EQ(h.Document().Size(), 0);
  EXPECT_EQ(h.Document().Position(), 0);
  // The hand-filled cookie list is the owner's setting and is not part of what Clear empties.
  EXPECT_EQ(h.Cookies(), TStringList{"a=1"});
}

// The code is taken from the word after the version; the reason is the rest, with outer whitespace
// trimmed and inner double blanks kept. A code that is not a number, or that does not fit, gives 0
// while the reason is still taken. For example, "HTTP/1.1  301   Moved  Permanently \t" gives 301
// and "Moved  Permanently".
TEST(HTTPSendObject, DecodeStatus) {
  struct Case {
    const char* line;
    int32_t code;
    const char* reason;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", 200, "OK"},
      {"HTTP/1.1 200", 200, ""},
      {"HTTP/1.0 404 Not Found", 404, "Not Found"},
      {"HTTP/1.1  301   Moved  Permanently \t", 301, "Moved  Permanently"},
      {"HTTP/1.1 abc def", 0, "def"},
      {"HTTP/1.1 99999999999 Big", 0, "Big"},
      {"garbage", 0, ""},
      {"", 0, ""},
  };
  // One object serves every case, so each call must replace both the code and the reason. For
  // example, "garbage" must clear the "Big" left by the case before it.
  TestHTTPSend h;
  for (const auto& c : cases) {
    h.DecodeStatus(c.line);
    EXPECT_EQ(h.ResultCode(), c.code) << c.line;
    EXPECT_EQ(h.ResultString(), c.reason) << c.line;
  }
}

// --- The request on the wire ---------------------------------------------

struct RequestCase {
  // Names the case in SCOPED_TRACE. A url without a scheme, such as a bare "{}", shows that
  // host:port alone is fetched as http.
  const char* name;
  std::string method;
  std::string url;  // "{}" stands for host:port of the scripted server
  std::function<void(THTTPSend&)> setup;
  std::string expected;  // "{}" stands for host:port
};

std::string Fill(std::string s, const std::string& hostport) {
  for (size_t p; (p = s.find("{}")) != std::string::npos;) s.replace(p, 2, hostport);
  return s;
}

// UA and KA are the lines a default client generates. Almost every expected string places them, so
// a change in the generated order shows up across many cases at once.
TEST(HTTPSendRequest, ExactBytes) {
  const std::string UA = "User-Agent: Mozilla/4.0 (compatible; Tolvex)\r\n";
  const std::string KA = "Keep-Alive: 300\r\nConnection: keep-alive\r\n";
  // A setup that leaves the client at its defaults.
  auto none = [](THTTPSend&) {};
  const std::vector<RequestCase> cases = {
      {"defaults", "GET", "{}", none, "GET / HTTP/1.0\r\nHost: {}\r\n" + KA + UA + "\r\n"},
      {"lower-case method", "get", "http://{}/a/b?x=1&y=2", none,
       "GET /a/b?x=1&y=2 HTTP/1.0\r\nHost: {}\r\n" + KA + UA + "\r\n"},
      {"options star", "OPTIONS", "http://{}/*", none, "OPTIONS * HTTP/1.0\r\nHost: {}\r\n" + KA + UA + "\r\n"},
      {"range open", "GET", "{}",
       [](THTTPSend& h) {
         // A RangeEnd of 0 leaves the range open, so the request asks for bytes=100- with no upper
         // end.
         h.SetRangeStart(100);
         h.SetRangeEnd(0);
       },
       "GET / HTTP/1.0\r\nHost: {}\r\n" + KA + "Range: bytes=100-\r\n" + UA + "\r\n"},
      {"range closed", "GET", "{}", [](THTTPSend& h) { h.SetRangeEnd(99); },
       "GET / HTTP/1.0\r\nHost: {}\r\n" + KA + "Range: bytes=0-99\r\n" + UA + "\r\n"},
      {"no keep-alive, no agent, no port", "GET", "{}",
       [](THTTPSend& h) {
         // Each setter removes one generated element. KeepAlive false replaces the Keep-Alive and
         // keep-alive Connection lines with "Connection: close". An empty agent drops the
         // User-Agent line. The Host line loses its port.
         h.SetKeepAlive(false);
         h.SetUserAgent("");
         h.SetAddPortNumberToHost(false);
       },
       "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"},
      {"protocol 0.9", "GET", "{}/x", [](THTTPSend& h) { h.SetProtocol("0.9"); }, "GET /x\r\n"},
      {"credentials from the client", "GET", "{}",
       [](THTTPSend& h) {
         // The client's own user and password produce the Authorization line, which goes right
         // after Host. The colon inside the password is encoded as part of the password.
         h.SetUsername("user");
         h.SetPassword("pa:ss");
       },
       "GET / HTTP/1.0\r\nHost: {}\r\nAuthorization: Basic dXNlcjpwYTpzcw==\r\n" + KA + UA + "\r\n"},
      // The URL's user wins and is percent-decoded.
      {"credentials from the URL", "GET", "http://a%40b:p%3Aq@{}/",
       [](THTTPSend& h) {
         // These client values must not reach the wire in this case: the expected Authorization
         // value comes from the URL's user and password alone.
         h.SetUsername("other");
         h.SetPassword("x");
       },
       "GET / HTTP/1.0\r\nHost: {}\r\nAuthorization: Basic YUBiOnA6cQ==\r\n" + KA + UA + "\r\n"},
      // A password without a user in the URL is replaced by the client's.
      {"password only in the URL", "GET", "http://:pw@{}/", [](THTTPSend& h) { h.SetUsername("u"); },
       "GET / HTTP/1.0\r\nHost: {}\r\nAuthorization: Basic dTo=\r\n" + KA + UA + "\r\n"},
      {"every generated line in order", "POST", "{}/p",
       [](THTTPSend& h) {
         // Protocol 1.1 only changes the version on the request line here. The expected bytes fix
         // the order of every generated line: Host, Authorization, Keep-Alive and Connection,
         // Cookie, Range, User-Agent, Content-Type and Content-Length. The owner's lines follow,
         // then the body.
         h.SetProtocol("1.1");
         h.SetUsername("u");
         h.SetPassword("p");
         // The hand-filled list is joined with "; " into one Cookie line; b= keeps its empty
         // value.
         h.Cookies() = {"a=1", "b="};
         // Both ends of the range are sent as given, bytes=1-2.
         h.SetRangeStart(1);
         h.SetRangeEnd(2);
         h.SetMimeType("text/plain");
         h.Headers() = {"X-One: 1", "X-Two: 2"};
         WriteStrToStream(h.Document(), "hello");
       },
       "POST /p HTTP/1.1\r\nHost: {}\r\nAuthorization: Basic dTpw\r\n" + KA +
           "Cookie: a=1; b=\r\nRange: bytes=1-2\r\n" + UA +
           "Content-Type: text/plain\r\nContent-Length: 5\r\nX-One: 1\r\nX-Two: 2\r\n\r\nhello"},
      {"body without a type, owner's empty last line kept", "PUT", "{}",
       [](THTTPSend& h) {
         // An empty MimeType leaves out Content-Type even though a body is sent. The owner's list
         // ends with an empty entry, yet the expected bytes hold exactly one blank line before the
         // body.
         h.SetMimeType("");
         h.Headers() = {"X-A: 1", ""};
         WriteStrToStream(h.Document(), "x");
       },
       "PUT / HTTP/1.0\r\nHost: {}\r\n" + KA + UA + "Content-Length: 1\r\nX-A: 1\r\n\r\nx"},
      // Two Host lines make a request servers must refuse: the owner's wins.
      {"the owner's Host line", "GET", "{}",
       [](THTTPSend& h) {
         // "host: vhost.test" in lower case still replaces the generated Host line. Header names
         // are compared without regard to case, and the owner's line stands among the owner's
         // lines, not in Host's place.
         h.Headers() = {"X-A: 1", "host: vhost.test"};
       },
       "GET / HTTP/1.0\r\n" + KA + UA + "X-A: 1\r\nhost: vhost.test\r\n\r\n"},
      // One line per name: the owner's wins wherever it stands, an empty
      // value removes the generated line and is not sent itself.
      {"the owner's lines replace generated ones", "POST", "{}",
       [](THTTPSend& h) {
         // SetUsername alone would generate an Authorization line; the owner's Bearer line
         // replaces it. Content-Length stays generated in its place, and the owner's content-type
         // follows it among the owner's lines. "Accept:" has no generated line to remove and is
         // not sent.
         h.SetUsername("u");
         h.Headers() = {"content-type: application/json", "User-Agent: mine", "Authorization: Bearer t",
                        "Accept:", "X-A: 1"};
         WriteStrToStream(h.Document(), "[1]");
       },
       "POST / HTTP/1.0\r\nHost: {}\r\n" + KA +
           "Content-Length: 3\r\ncontent-type: application/json\r\nUser-Agent: mine\r\n"
           "Authorization: Bearer t\r\nX-A: 1\r\n\r\n[1]"},
      {"empty values remove generated lines", "GET", "{}",
       [](THTTPSend& h) {
         // Each empty owner line removes its generated counterpart, including the Cookie line
         // built from the hand-filled list. Only the request line and the blank line remain. Two
         // blanks after the colon still count as an empty value.
         h.Cookies() = {"a=1"};
         h.Headers() = {"Host:", "keep-alive:", "Connection:", "User-Agent:  ", "Cookie:"};
       },
       "GET / HTTP/1.0\r\n\r\n"},
      // "Name;" is the empty value that is sent, in the generated line's place.
      {"Name; sends an empty value", "GET", "{}",
       [](THTTPSend& h) {
         // "user-agent;" removes the generated User-Agent and is sent as "user-agent:" in the
         // owner's position. "X-Empty;" is sent as "X-Empty:".
         h.Headers() = {"user-agent;", "X-Empty;", "X-A: 1"};
       },
       "GET / HTTP/1.0\r\nHost: {}\r\n" + KA + "user-agent:\r\nX-Empty:\r\nX-A: 1\r\n\r\n"},
      {"the owner's Connection and a fitting length", "PUT", "{}",
       [](THTTPSend& h) {
         // The owner's Connection replaces only the generated Connection line; "Keep-Alive: 300"
         // is still sent. An owner's Content-Length that equals the body size, 3 here, is sent in
         // the owner's position and not generated a second time.
         h.SetMimeType("");
         h.Headers() = {"Connection: close", "Content-Length: 3"};
         WriteStrToStream(h.Document(), "abc");
       },
       "PUT / HTTP/1.0\r\nHost: {}\r\nKeep-Alive: 300\r\n" + UA + "Connection: close\r\nContent-Length: 3\r\n\r\nabc"},
      // The owner's cookies first, then the hand-set list and the jar's, on
      // the owner's first Cookie line.
      {"one Cookie line", "GET", "{}",
       [](THTTPSend& h) {
         // The two owner lines differ only in the case of the name and are merged into the first.
         // The hand-filled a=1 comes after both owner values.
         h.Cookies() = {"a=1"};
         h.Headers() = {"X-A: 1", "Cookie: mine=1", "COOKIE: more=2"};
       },
       "GET / HTTP/1.0\r\nHost: {}\r\n" + KA + UA + "X-A: 1\r\nCookie: mine=1; more=2; a=1\r\n\r\n"},
      {"a hand-set Expect turns the handshake off", "POST", "{}",
       [](THTTPSend& h) {
         // Protocol 1.1 with Status100 would add "Expect: 100-continue" after Content-Length. The
         // owner's empty Expect line removes it, so the body follows the head without the
         // handshake's wait.
         h.SetProtocol("1.1");
         h.SetStatus100(true);
         h.SetMimeType("");
         h.Headers() = {"Expect:"};
         WriteStrToStream(h.Document(), "x");
       },
       "POST / HTTP/1.1\r\nHost: {}\r\n" + KA + UA + "Content-Length: 1\r\n\r\nx"},
      // A blank or a byte past 0x7E never splits or bends the request line.
      {"request target encoded", "GET", "http://{}/a b/\xC3\xA9?x=1 HTTP/1.1", none,
       "GET /a%20b/%C3%A9?x=1%20HTTP/1.1 HTTP/1.0\r\nHost: {}\r\n" + KA + UA + "\r\n"},
      // Expect only goes with HTTP/1.1.
      {"status100 ignored for 1.0", "POST", "{}",
       [](THTTPSend& h) {
         // At the default protocol 1.0, Status100 adds no Expect line. The default type text/html
         // is sent as Content-Type because a body is present.
         h.SetStatus100(true);
         WriteStrToStream(h.Document(), "x");
       },
       "POST / HTTP/1.0\r\nHost: {}\r\n" + KA + UA + "Content-Type: text/html\r\nContent-Length: 1\r\n\r\nx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server reads twice, waiting up to 2 s and then up to 50 ms, and records only what those
    // reads collected. A request whose body is held back for long, as behind an expect wait, would
    // show as missing bytes.
    ScriptedServer server([](ScriptConn& conn) {
      conn.RecvSome(2000);
      conn.RecvSome(50);
      conn.Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    {
      // A new client for each case, so no setting carries over. The block ends the client after
      // the server has stopped.
      THTTPSend h;
      h.SetTimeout(3000);
      c.setup(h);
      const std::string hostport = "127.0.0.1:" + server.PortText();
      // The same host:port fills both the URL and the expected bytes, because the Host line
      // carries the port the URL named.
      EXPECT_TRUE(h.HTTPMethod(c.method, Fill(c.url, hostport)));
      EXPECT_EQ(h.ResultCode(), 200);
      // Request-side settings are consumed by the call.
      EXPECT_EQ(h.RangeStart(), 0);
      EXPECT_EQ(h.RangeEnd(), 0);
      EXPECT_EQ(h.Document().DataString(), "ok");
      // Stop comes before Received, so the recorded bytes are complete when they are compared.
      server.Stop();
      EXPECT_EQ(server.Received(), Fill(c.expected, hostport));
    }
  }
}

// The scripted server plays the proxy, so host names need no resolution.
TEST(HTTPSendRequest, ThroughAProxy) {
  // Through a proxy, the request line carries the absolute URL as the caller wrote its scheme,
  // with the port filled in (80 when none is given). The Host line leaves out a default :80. An
  // IPv6 literal keeps its brackets in both places.
  struct Case {
    const char* url;
    const char* request_line;
    const char* host;
  };
  const Case cases[] = {
      {"example.test", "GET http://example.test:80/ HTTP/1.0", "Host: example.test"},
      {"http://example.test:8080/a?b", "GET http://example.test:8080/a?b HTTP/1.0", "Host: example.test:8080"},
      {"HTTP://[::1]/x", "GET HTTP://[::1]:80/x HTTP/1.0", "Host: [::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ScriptedServer proxy(Answer("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
    {
      THTTPSend h;
      h.SetTimeout(3000);
      // Proxy user and password become "Proxy-Authorization: Basic ...", and keep-alive is
      // requested with Proxy-Connection instead of Connection.
      h.SetProxyHost("127.0.0.1");
      h.SetProxyPort(proxy.PortText());
      h.SetProxyUser("pu");
      h.SetProxyPass("pp");
      ASSERT_TRUE(h.HTTPMethod("GET", c.url));
      // TargetHost and TargetPort report where the socket connected, which is the proxy, not the
      // URL's host.
      EXPECT_EQ(h.TargetHost(), "127.0.0.1");
      EXPECT_EQ(h.TargetPort(), proxy.PortText());
    }
    proxy.Stop();
    EXPECT_EQ(proxy.Received(), std::string(c.request_line) + "\r\n" + c.host +
                                    "\r\nProxy-Authorization: Basic cHU6cHA=\r\nKeep-Alive: 300\r\n"
                                    "Proxy-Connection: keep-alive\r\n"
                                    "User-Agent: Mozilla/4.0 (compatible; Tolvex)\r\n\r\n");
  }
}

// A short body goes out with the head in one write; a long one fills the
// first 64 KiB piece with it, and the rest follows straight from the
// document. Nagle's
// algorithm is off by the first write, or a body's last short segment may
// wait for the peer's delayed acknowledgement.
TEST(HTTPSendRequest, UploadSizeAndWhatEachWriteCarries) {
  // The sizes fall just under, exactly at and well past the 64 KiB piece: 50, 65535, 65536 and
  // 200000 bytes.
  for (size_t n : {size_t{50}, size_t{65535}, size_t{65536}, size_t{200000}}) {
    SCOPED_TRACE(n);
    ScriptedServer server(Answer("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
    const std::string body(n, 'b');
    int32_t upload = 0;
    std::vector<size_t> writes;
    int32_t nodelay = -1;
    {
      THTTPSend h;
      h.SetTimeout(3000);
      // The hook sees every write count as decimal text. At the first write it reads TCP_NODELAY
      // from the live socket, so the option must already be set before any byte goes out.
      h.Sock()->SetOnStatus([&](TBlockSocket* s, THookSocketReason r, const std::string& v) {
        if (r != HR_WriteCount) return;
        if (writes.empty()) {
          int32_t len = sizeof(nodelay);
          GetSockOpt(s->Socket(), cIPPROTO_TCP, cTCP_NODELAY, &nodelay, &len);
        }
        writes.push_back(std::stoul(v));
      });
      WriteStrToStream(h.Document(), body);
      ASSERT_TRUE(h.HTTPMethod("POST", Url(server)));
      upload = h.UploadSize();
      // After the call the document holds the response's empty body, not the request's body.
      EXPECT_EQ(h.Document().Size(), 0);  // the response's (empty) body
    }
    server.Stop();
    const std::string got = server.Received();
    ASSERT_GT(got.size(), n);
    EXPECT_EQ(got.substr(got.size() - n), body);
    const size_t header = got.size() - n;
    // UploadSize counts head plus body while the body is under 65536 bytes, and the body alone
    // from 65536 on. With a head of h bytes, n = 50 gives h + 50, while n = 65536 gives 65536.
    EXPECT_EQ(upload, static_cast<int32_t>(n < 65536 ? header + n : n));
    EXPECT_EQ(nodelay, 1);
    ASSERT_FALSE(writes.empty());
    // The first write carries head and body up to 65536 bytes. For n = 50 that is h + 50; for n =
    // 65535 it is 65536, because any head is longer than one byte.
    EXPECT_EQ(writes.front(), std::min(header + n, size_t{65536}));
    size_t total = 0;
    for (size_t w : writes) total += w;
    // The writes add up to every byte the server received, so nothing goes out outside the counted
    // writes.
    EXPECT_EQ(total, got.size());
  }
}

// --- Responses -----------------------------------------------------------

struct ResponseCase {
  const char* name;
  // Sent by the Raw script, which closes after sending, so a body without framing ends at the
  // close.
  std::string bytes;  // sent after the request, then the server closes
  std::string method;
  bool result;
  int32_t code;
  std::string body;
  // Compared only when the call succeeds.
  TTransferEncoding te;
  std::string headers;  // Lines() of the headers; "*" = not checked
};

TEST(HTTPSendResponse, FramingsAndOddHeaders) {
  // Each string is 26 bytes, the size named by the chunk sizes 1a and 1A.
  const std::string a26(26, 'a'), b26(26, 'b');
  // Expectations across the cases: Content-Length stops the body, leaving EXTRA unread. Header
  // lists end with an empty entry and leave out trailers. Interim status lines are kept in order,
  // but their own header lines (X-A, Link) are not. A folded line joins its value with one blank.
  // HEAD, 204 and 304 read no body despite a length. A response that starts with an empty line is
  // all body, with code 0 and no header lines.
  const std::vector<ResponseCase> cases = {
      {"identity", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA", "GET", true, 200, "hello", TE_IDENTITY,
       "HTTP/1.1 200 OK|Content-Length: 5||"},
      {"identity, zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "GET", true, 200, "", TE_IDENTITY, "*"},
      {"no blank after the colon", "HTTP/1.1 200 OK\r\nContent-Length:11\r\n\r\nall of this", "GET", true, 200,
       "all of this", TE_IDENTITY, "*"},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3, 3\r\n\r\nabc", "GET", true,
       200, "abc", TE_IDENTITY, "*"},
      {"length past 32 bits, cut short", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nabc", "GET", false, 200,
       "", TE_IDENTITY, "*"},
      {"to the close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=x\r\n\r\nline1\r\nline2", "GET", true, 200,
       "line1\r\nline2", TE_UNKNOWN, "*"},
      {"chunked: extension, both hex cases, trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a;name=value\r\n" + a26 + "\r\n1A\r\n" + b26 +
           "\r\n0\r\nX-Trailer: t\r\n\r\n",
       "GET", true, 200, a26 + b26, TE_CHUNKED, "HTTP/1.1 200 OK|Transfer-Encoding: chunked||"},
      {"chunked before Content-Length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 100\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "GET", true,
       200, "abc", TE_CHUNKED, "*"},
      {"Content-Length before chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "GET",
       true, 200, "abc", TE_CHUNKED, "*"},
      {"chunk size past 32 bits, cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1000000003\r\nabc\r\n", "GET", false, 200,
       "abc", TE_CHUNKED, "*"},
      {"a bad length beside chunked framing is ignored",
       "HTTP/1.1 200 OK\r\nContent-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "GET", true,
       200, "abc", TE_CHUNKED, "*"},
      {"chunk larger than what arrives",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n7fffffff\r\nabc", "GET", false, 200, "abc",
       TE_CHUNKED, "*"},
      {"no status line", "\r\nhello there\r\nmore\r\n", "GET", true, 0, "hello there\r\nmore\r\n", TE_UNKNOWN, ""},
      {"100 Continue, then 200", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "GET",
       true, 200, "ok", TE_IDENTITY, "HTTP/1.1 100 Continue|HTTP/1.1 200 OK|Content-Length: 2||"},
      {"103 with hints, then 200",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "GET", true, 200, "ok", TE_IDENTITY, "HTTP/1.1 103 Early Hints|HTTP/1.1 200 OK|Content-Length: 2||"},
      {"102, 100 and 199, then 404",
       "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 199 Odd\r\n\r\n"
       "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx",
       "GET", true, 404, "x", TE_IDENTITY,
       "HTTP/1.1 102 Processing|HTTP/1.1 100 Continue|HTTP/1.1 199 Odd|HTTP/1.1 404 Not Found|Content-Length: 1||"},
      {"continuation lines joined", "HTTP/1.0 200 OK\r\nX-Long: a\r\n\tb\r\nContent-Length: 1\r\n\r\nz", "GET", true,
       200, "z", TE_IDENTITY, "HTTP/1.0 200 OK|X-Long: a b|Content-Length: 1||"},
      {"HEAD reads no body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "HEAD", true, 200, "", TE_IDENTITY, "*"},
      // It goes out as HEAD, and is read as one.
      {"head in lower case reads none", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "head", true, 200, "",
       TE_IDENTITY, "*"},
      {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", "GET", true, 204, "", TE_IDENTITY,
       "*"},
      {"304 with a length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", "GET", true, 304, "",
       TE_IDENTITY, "*"},
      {"404 with a body", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", "GET", true, 404, "gone",
       TE_IDENTITY, "*"},
      {"close mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this", "GET", false, 200, "", TE_IDENTITY,
       "*"},
      {"close mid-header", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Cut: ab", "GET", false, 200, "", TE_IDENTITY,
       "HTTP/1.1 200 OK|Content-Length: 5|"},
      {"close before any byte", "", "GET", false, 0, "\r\n", TE_UNKNOWN, ""},
  };
  // Every case asks with protocol 1.1 and a fresh client. The result decides which of the later
  // checks apply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Raw(c.bytes));
    THTTPSend h;
    h.SetTimeout(3000);
    h.SetProtocol("1.1");
    EXPECT_EQ(h.HTTPMethod(c.method, Url(server)), c.result);
    EXPECT_EQ(h.ResultCode(), c.code);
    EXPECT_EQ(h.Document().DataString(), c.body);
    if (c.headers != "*") {
      EXPECT_EQ(Lines(h.Headers()), c.headers);
    }
    if (c.result) {
      // After a success the document is rewound, so the caller reads the body from its start.
      EXPECT_EQ(h.Document().Position(), 0);
      EXPECT_EQ(h.TransferEncoding(), c.te);
      // LastError is 0 after any success, including a body read until the server closed.
      EXPECT_EQ(h.Sock()->LastError(), 0);
    }
  }
}

// Every byte of a head means one thing: only CR LF or LF ends a line, a
// status line has a version and three digits, a field line has a name and
// a colon, Transfer-Encoding beats Content-Length and names its codings as
// a list, and a chunked body ends with its trailer section's empty line.
TEST(HTTPSendResponse, HeadsAreReadOneWay) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // The length is given explicitly because a single NUL written as a plain literal would give an
  // empty string.
  const std::string nul("\0", 1);
  struct Case {
    const char* name;
    std::string bytes;  // then the server closes
    bool result;
    std::string body;
    const char* error;  // part of LastErrorDesc when the result is false
    // Compared on success, and on failures in a chunked body.
    TTransferEncoding te = TE_IDENTITY;
    // The codings left after a final chunked is taken off, lower-cased and trimmed. For example,
    // "Deflate ,gzip" and " CHUNKED " give {"deflate", "gzip"}. When chunked is not last, or
    // absent, every coding stays and the body is read raw until the close, even beside a
    // Content-Length, while identity is dropped from the list.
    std::vector<std::string> remaining = {};
  };
  // Shared prefix for the cases whose fault lies inside the chunked body.
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<Case> cases = {
      {"bare CR inside a value", ok + "X-Reflected: q\rSet-Cookie: injected=1\r\nContent-Length: 2\r\n\r\nok", false,
       "", "CR"},
      {"CR CR LF", ok + "X-Note: y\r\r\nContent-Length: 2\r\n\r\nok", false, "", "CR"},
      {"LF CR", ok + "X-Note: y\n\rContent-Length: 2\r\n\r\nok", false, "", "CR"},
      {"bare CR in the status line", "HTTP/1.1 200 O\rK\r\nContent-Length: 2\r\n\r\nok", false, "", "CR"},
      {"bare LFs, a body that starts with CR", "HTTP/1.1 200 OK\nContent-Length: 3\n\n\rab", true, "\rab", ""},
      {"bare LFs, chunked", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\n\rb\n0\n\n", true, "\rb", "",
       TE_CHUNKED},
      {"NUL in a value", ok + "Content-Length: 5" + nul + "\r\n\r\nhello", false, "", "NUL"},
      {"NUL in a name", ok + "X-A" + nul + "b: 1\r\nContent-Length: 2\r\n\r\nok", false, "", "NUL"},
      {"NUL in the reason", "HTTP/1.1 200 O" + nul + "K\r\nContent-Length: 2\r\n\r\nok", false, "", "NUL"},
      {"a line of NUL", ok + nul + "\r\nContent-Length: 2\r\n\r\nok", false, "", "NUL"},
      {"no colon", ok + "X-Foo bar\r\nContent-Length: 2\r\n\r\nok", false, "", "Malformed header line"},
      {"folded onto a line without colon", ok + "Set-Cookie\r\n : inj=1\r\nContent-Length: 2\r\n\r\nok", false, "",
       "Malformed header line"},
      {"blank before the colon", ok + "Content-Length : 2\r\n\r\nok", false, "", "Malformed header line"},
      {"folded first line", ok + " X: 1\r\nContent-Length: 2\r\n\r\nok", false, "", "Malformed header line"},
      {"cut after a folded line", ok + "X-A: 1\r\n b\r\nX-C", false, "", ""},
      {"1.x reads as 1.1", "HTTP/1.9 200 OK\r\nContent-Length: 2\r\n\r\nok", true, "ok", ""},
      {"no reason", "HTTP/1.0 200\r\nContent-Length: 2\r\n\r\nok", true, "ok", ""},
      {"interim, then a line that is no status line",
       "HTTP/1.1 100 Continue\r\n\r\nhelloHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "",
       "Malformed answer"},
      {"xchunked is no chunked",
       ok + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       true,
       "5\r\nhello\r\n0\r\n\r\n",
       "",
       TE_UNKNOWN,
       {"xchunked"}},
      {"chunked not last",
       ok + "Transfer-Encoding: chunked, gzip\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       true,
       "2\r\nab\r\n0\r\n\r\n",
       "",
       TE_UNKNOWN,
       {"chunked", "gzip"}},
      {"identity beside a length", ok + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\n5\r\nhe", true,
       "5\r\nhe", "", TE_UNKNOWN},
      {"gzip beside a length",
       ok + "Content-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n5\r\nhe",
       true,
       "5\r\nhe",
       "",
       TE_UNKNOWN,
       {"gzip"}},
      {"gzip, chunked",
       ok + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       true,
       "ab",
       "",
       TE_CHUNKED,
       {"gzip"}},
      {"codings over two lines, any case",
       ok + "Transfer-Encoding: Deflate ,gzip\r\nTransfer-Encoding:  CHUNKED \r\n\r\n2\r\nab\r\n0\r\n\r\n",
       true,
       "ab",
       "",
       TE_CHUNKED,
       {"deflate", "gzip"}},
      {"bare CR after chunk data", chunked + "5\r\nhello\r0\r\n\r\n", false, "hello", "CR", TE_CHUNKED},
      {"LF after chunk data", chunked + "5\r\nhello\n0\r\n\r\n", true, "hello", "", TE_CHUNKED},
      {"last chunk without its empty line", chunked + "5\r\nhello\r\n0\r\n", false, "hello",
       "The connection closed inside the chunked body's trailer section", TE_CHUNKED},
      {"trailers cut short", chunked + "5\r\nhello\r\n0\r\nX-T: 1\r\n", false, "hello", "trailer section", TE_CHUNKED},
      {"closed before the last chunk", chunked + "5\r\nhello\r\n", false, "hello",
       "The connection closed inside the chunked body", TE_CHUNKED},
  };
  // A fresh server and client per case, at protocol 1.1, so a refused head never shares a
  // connection with the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Raw(c.bytes));
    THTTPSend h;
    h.SetTimeout(3000);
    h.SetProtocol("1.1");
    EXPECT_EQ(h.HTTPMethod("GET", Url(server)), c.result) << h.Sock()->LastErrorDesc();
    EXPECT_EQ(h.Document().DataString(), c.body);
    // TransferEncoding is compared on success, and for chunked failures where the head itself was
    // read.
    if (c.result || c.te == TE_CHUNKED) {
      EXPECT_EQ(h.TransferEncoding(), c.te);
    }
    EXPECT_EQ(h.RemainingCodings(), c.remaining);
    // Nothing of a refused head is taken: no cookie from behind a CR.
    EXPECT_TRUE(h.CookieJar().Cookies().empty());
    if (c.result) {
      EXPECT_EQ(h.ResultCode(), 200);
    } else {
      EXPECT_NE(h.Sock()->LastError(), 0);
      EXPECT_NE(h.Sock()->LastErrorDesc().find(c.error), std::string::npos) << h.Sock()->LastErrorDesc();
      // A failed head never leaves a kept connection behind.
      EXPECT_EQ(h.AliveHost(), "");
      // Of a refused head only the lines before the fault are kept.
      for (size_t i = 1; i < h.Headers().size(); ++i) {
        const std::string& line = h.Headers()[i];
        EXPECT_EQ(line.find_first_of(std::string("\r\0", 2)), std::string::npos) << Lines(h.Headers());
        EXPECT_TRUE(line.empty() || line.find(": ") != std::string::npos) << Lines(h.Headers());
      }
    }
  }
}

// A status line is "HTTP/1." DIGIT, a blank and three digits; the rest is the
// reason. Anything else that starts like one is refused, not read as code 0
// or a negative code.
TEST(HTTPSendResponse, MalformedStatusLinesFail) {
  // Covers a sign, trailing letters, too many or too few digits, no code, a version of the wrong
  // shape or major number, a lower-case name, a doubled blank and tabs. Each must fail with
  // WSAEINVAL and "Malformed status line", code 0 and an empty document. "HTTP/1.0 200" with no
  // reason still passes elsewhere, but "HTTP/1.1 " here does not.
  for (const char* line : {"HTTP/1.1 -500 Bad", "HTTP/1.1 404x", "HTTP/1.1 5000000000", "HTTP/1.1", "HTTP/1.1 ",
                           "HTTP/1.1 20", "HTTP/1 200 OK", "HTTP/11 200 OK", "HTTP/1.10 200 OK", "HTTP/01.1 200 OK",
                           "HTTP/ 200 OK", "HTTP/1.1x 200 OK", "HTTP/2.0 200 OK", "HTTP/3.0 200 OK", "HTTP/0.9 200 OK",
                           "http/1.1 200 OK", "HTTP/1.1  200 OK", "HTTP/1.1\t200 OK", "HTTP/1.1 200\tOK"}) {
    SCOPED_TRACE(line);
    ScriptedServer server(Raw(std::string(line) + "\r\nContent-Length: 2\r\n\r\nok"));
    THTTPSend h;
    h.SetTimeout(3000);
    EXPECT_FALSE(h.HTTPMethod("GET", Url(server)));
    EXPECT_EQ(h.ResultCode(), 0);
    EXPECT_EQ(h.Sock()->LastError(), WSAEINVAL);
    EXPECT_NE(h.Sock()->LastErrorDesc().find("Malformed status line"), std::string::npos) << h.Sock()->LastErrorDesc();
    EXPECT_EQ(h.Document().DataString(), "");
  }
  // The starting values show that a successful parse overwrites both outputs.
  int32_t code = 1;
  std::string reason = "x";
  EXPECT_TRUE(ParseStatusLine("HTTP/1.1 404 Not  Found ", code, reason));
  EXPECT_EQ(code, 404);
  // Unlike DecodeStatus, the parsed reason keeps its inner double blank and its trailing blank.
  EXPECT_EQ(reason, "Not  Found ");
  EXPECT_FALSE(ParseStatusLine("HTTP/1.1 4O4", code, reason));
  // A refused line leaves the earlier 404 in place, so nothing is written on failure.
  EXPECT_EQ(code, 404);
}

// Framings a relay may read differently end the connection; an answer that
// is not a status line where earlier answers ended is no answer.
TEST(HTTPSendConnection, DoubtfulFramingsAreNotKept) {
  struct Case {
    const char* name;
    std::string first;  // the first answer; the second is always "second"
    bool kept;
  };
  const Case cases[] = {
      {"plain length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst", true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\n\r\n", true},
      {"chunked beside a length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared across connections and incremented on the server's thread, so the first answer is
    // sent exactly once, on whichever connection asks first.
    std::atomic<int> n{0};
    ScriptedServer server([&](ScriptConn& conn) {
      while (!ReadRequest(conn, 1000).empty())
        conn.Send(n++ == 0 ? c.first : "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
    });
    THTTPSend h;
    h.SetTimeout(3000);
    h.SetProtocol("1.1");
    ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
    EXPECT_EQ(h.Document().DataString(), "first");
    h.Clear();
    ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
    EXPECT_EQ(h.Document().DataString(), "second");
    server.Stop();
    // A kept connection serves both requests on one accept. A length beside chunked framing makes
    // the client drop it and open a second one.
    EXPECT_EQ(server.Accepted(), c.kept ? 1 : 2);
  }
  // The last chunk's empty line never comes on a kept connection: the body
  // is not complete.
  ScriptedServer silent([](ScriptConn& conn) {
    ReadRequest(conn);
    conn.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n");
    conn.RecvAll(2000);
  });
  THTTPSend h;
  // The answer lacks only the blank line after the last chunk, and the server then holds the
  // connection open. With a 300 ms timeout the call must fail with a timeout instead of waiting
  // out the server's 2 s read.
  h.SetTimeout(300);
  h.SetProtocol("1.1");
  EXPECT_FALSE(h.HTTPMethod("GET", Url(silent)));
  EXPECT_EQ(h.Sock()->LastError(), kWSAETIMEDOUT);
  EXPECT_EQ(h.AliveHost(), "");
  // On a kept connection, bytes where a status line belongs are not read as
  // an HTTP/0.9 body.
  ScriptedServer junk([](ScriptConn& conn) {
    ReadRequest(conn);
    conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ReadRequest(conn);
    conn.Send("not an answer\r\n");
  });
  THTTPSend k;
  k.SetTimeout(3000);
  k.SetProtocol("1.1");
  ASSERT_TRUE(k.HTTPMethod("GET", Url(junk)));
  k.Clear();
  // On a fresh connection the same bytes would be read as a body with code 0, as the "no status
  // line" cases show. On a kept one they are refused, and the document stays empty.
  EXPECT_FALSE(k.HTTPMethod("GET", Url(junk)));
  EXPECT_NE(k.Sock()->LastErrorDesc().find("Malformed answer"), std::string::npos) << k.Sock()->LastErrorDesc();
  EXPECT_EQ(k.Document().DataString(), "");
}

// A body cut short by the server's orderly close says so, with the counts.
TEST(HTTPSendResponse, ShortBodySaysWhatHappened) {
  ScriptedServer server(Raw("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(120, 'x')));
  THTTPSend h;
  h.SetTimeout(3000);
  EXPECT_FALSE(h.HTTPMethod("GET", Url(server)));
  EXPECT_EQ(h.Sock()->LastError(), kWSAECONNRESET);
  // 120 of the announced 5000 bytes arrived before the orderly close. The failure is reported as a
  // reset, with both counts in the description.
  EXPECT_EQ(h.Sock()->LastErrorDesc(), "The connection closed after 120 of 5000 bytes of the body");
  TStringList list{"kept"};
  ScriptedServer again(Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"));
  // The one-shot fetch reports the same short body as a failure.
  EXPECT_FALSE(HttpGetText(Url(again), list));
}

TEST(HTTPSendResponse, MimeTypeAndDownloadSize) {
  ScriptedServer server(
      Raw("HTTP/1.1 200 OK\r\nContent-type: Text/Plain; charset=UTF-8 \r\n"
          "Transfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n2\r\n67\r\n0\r\n\r\n"));
  THTTPSend h;
  h.SetTimeout(3000);
  ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
  // The value keeps the server's letter case and loses its trailing blank.
  EXPECT_EQ(h.MimeType(), "Text/Plain; charset=UTF-8");
  // The chunks carry 5 and 2 bytes. DownloadSize holds 2 from the last data chunk, while the
  // document holds all 7 bytes.
  EXPECT_EQ(h.DownloadSize(), 2);  // the last chunk, not the total
  EXPECT_EQ(h.Document().DataString(), "1234567");
}

// The type is the field's value, however little space the server left.
TEST(HTTPSendResponse, MimeTypeIsTheValueAfterTheColon) {
  // No whitespace after the colon, a tab with a trailing blank, and two blanks must all give the
  // same type.
  for (const char* line : {"Content-Type:text/plain", "content-type:\ttext/plain ", "Content-Type:  text/plain"}) {
    SCOPED_TRACE(line);
    ScriptedServer server(Raw(std::string("HTTP/1.1 200 OK\r\n") + line + "\r\nContent-Length: 0\r\n\r\n"));
    THTTPSend h;
    h.SetTimeout(3000);
    ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
    EXPECT_EQ(h.MimeType(), "text/plain");
  }
}

// Answers whose framing cannot be trusted end the exchange as a failure
// with a reason, and the connection is not kept: where the body ends on it
// is unknown.
TEST(HTTPSendResponse, FramingFaultsFail) {
  // A chunk size must be bare hex digits, optionally followed by a ";" extension as in
  // FramingsAndOddHeaders. A length must be one decimal number, or a list of equal ones. Each
  // fault fails with WSAEINVAL after the status line set code 200, keeps only the bytes read
  // before it, and closes the socket.
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    // For "chunk longer than its size", the three announced bytes are kept, and "def" where the
    // chunk's line end belongs is the fault. For the 2^63 size, the earlier "ab" chunk stays.
    std::string body;  // what arrived before the fault
    const char* reason;
  };
  const Case cases[] = {
      {"chunk size not hex", chunked + "zz\r\nabc\r\n0\r\n\r\n", "", "chunk size"},
      {"chunk size after a blank", chunked + " 3\r\nabc\r\n0\r\n\r\n", "", "chunk size"},
      {"chunk size with 0x", chunked + "0x3\r\nabc\r\n0\r\n\r\n", "", "chunk size"},
      {"empty chunk size line", chunked + "\r\n3\r\nabc\r\n0\r\n\r\n", "", "chunk size"},
      {"chunk size with text after it", chunked + "3 zz\r\nabc\r\n0\r\n\r\n", "", "chunk size"},
      {"chunk size of 2^63", chunked + "2\r\nab\r\n8000000000000000\r\nabc\r\n0\r\n\r\n", "ab", "chunk size"},
      {"chunk longer than its size", chunked + "3\r\nabcdef\r\n0\r\n\r\n", "abc", "longer than its size"},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", "", "Content-Length"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", "", "Content-Length"},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\nhello", "", "Content-Length"},
      {"length past 2^63", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nhello", "", "Content-Length"},
      {"two lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello", "",
       "Content-Length"},
      {"a list of lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello", "", "Content-Length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Raw(c.bytes));
    THTTPSend h;
    h.SetTimeout(3000);
    h.SetProtocol("1.1");
    EXPECT_FALSE(h.HTTPMethod("GET", Url(server)));
    EXPECT_EQ(h.ResultCode(), 200);
    EXPECT_EQ(h.Document().DataString(), c.body);
    EXPECT_EQ(h.Sock()->LastError(), WSAEINVAL);
    EXPECT_NE(h.Sock()->LastErrorDesc().find(c.reason), std::string::npos) << h.Sock()->LastErrorDesc();
    EXPECT_EQ(h.Sock()->Socket(), INVALID_SOCKET);
    EXPECT_EQ(h.AliveHost(), "");
  }
}

// Sizes are exact to 2^63-1; the 32-bit accessors saturate; a large size
// that is not delivered is a failure, not a short success.
TEST(HTTPSendResponse, SizesPast32Bits) {
  // Each response announces a size, sends 10 bytes and closes, so every call fails as a reset.
  // DownloadSize64 still reports the announced size exactly, while DownloadSize saturates at
  // INT32_MAX. The largest accepted size is INT64_MAX, one below the 2^63 refused in
  // FramingFaultsFail.
  struct Case {
    const char* name;
    std::string bytes;
    int64_t download;
  };
  // The chunk sizes are the hex spellings of the same values as the lengths, so the expected
  // download size is the same for both.
  const Case cases[] = {
      {"length of 3,000,000,000", "HTTP/1.1 200 OK\r\nContent-Length: 3000000000\r\n\r\n0123456789", 3000000000},
      {"chunk of 3,000,000,000", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nB2D05E00\r\n0123456789",
       3000000000},
      {"length of 2^63-1", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n0123456789", INT64_MAX},
      {"chunk of 2^63-1", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7fffffffffffffff\r\n0123456789",
       INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Raw(c.bytes));
    THTTPSend h;
    h.SetTimeout(3000);
    EXPECT_FALSE(h.HTTPMethod("GET", Url(server)));
    EXPECT_EQ(h.Sock()->LastError(), kWSAECONNRESET);
    EXPECT_EQ(h.DownloadSize64(), c.download);
    EXPECT_EQ(h.DownloadSize(), INT32_MAX);
    EXPECT_EQ(h.AliveHost(), "");
  }
}

// A caller's stream that keeps a count and a checksum of what it is given,
// not the bytes themselves; it can be made to refuse bytes.
class CountingStream : public TStream {
public:
  // Nothing is kept, so there is never anything to read back.
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override {
    // A write that would take the total past refuse_after is refused whole, returning 0, and none
    // of it is counted; -1 turns this off. With 100000, writes pass while the total stays within
    // 100000, and the first one that would cross it returns 0.
    if (refuse_after >= 0 && size + Count > refuse_after) return 0;
    const auto* p = static_cast<const unsigned char*>(Buffer);
    // The same rolling sum as Sum, so equal sums mean the same bytes in the same order, however
    // the body was split into writes.
    for (int32_t i = 0; i < Count; ++i) sum = sum * 31 + p[i];
    // Takes up to 64 bytes of each write made while fewer than 64 bytes have been counted.
    if (size < 64) head.append(static_cast<const char*>(Buffer), static_cast<size_t>(std::min<int64_t>(Count, 64)));
    size += Count;
    ++writes;
    return Count;
  }
  // Every seek lands at the current end, since the stream never rewinds.
  int64_t Seek(int64_t, TSeekOrigin) override { return size; }
  int64_t Size() const override { return size; }
  void SetSize(int64_t) override {}
  static uint64_t Sum(const std::string& s) {
    uint64_t v = 0;
    for (unsigned char c : s) v = v * 31 + c;
    return v;
  }
  int64_t size = 0;
  uint64_t sum = 0;
  int writes = 0;
  int64_t refuse_after = -1;
  std::string head;
};

TEST(HTTPSendStream, BodiesGoToTheCallersStreamInEveryFraming) {
  std::string body(300000, '\0');
  // The index mixes in i / 1000, so the pattern does not repeat after every 256 bytes and a
  // shifted piece changes the sum.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13 + i / 1000);
  // Without a status line, the first line is the body's start.
  body.replace(0, 12, "first line\r\n");
  std::string chunked;
  // Cuts the body into 70000-byte parts: four of 70000 (hex 11170) and a last of 20000 (hex 4e20).
  // The sizes are written in lower-case hex.
  for (size_t p = 0; p < body.size(); p += 70000) {
    const std::string part = body.substr(p, 70000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx", part.size());
    chunked += std::string(size) + "\r\n" + part + "\r\n";
  }
  struct Case {
    const char* name;
    std::string bytes;
    // The total that progress calls must report: the length when Content-Length gives one, and -1
    // when the size is unknown in advance.
    int64_t total;
  };
  const Case cases[] = {
      {"no status line", "\r\n" + body, -1},
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + body, 300000},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n", -1},
      {"to the close", "HTTP/1.0 200 OK\r\n\r\n" + body, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Raw(c.bytes));
    CountingStream out;
    std::vector<std::pair<int64_t, int64_t>> progress;
    THTTPSend h;
    h.SetTimeout(3000);
    h.SetOutputStream(&out);
    // Every progress call must name this client. Received counts must rise strictly, and the last
    // one must equal the whole body.
    h.SetOnProgress([&](THTTPSend* sender, int64_t received, int64_t total) {
      EXPECT_EQ(sender, &h);
      progress.emplace_back(received, total);
    });
    ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
    // With an output stream set, the body goes only to the stream, so the document stays empty.
    EXPECT_EQ(h.Document().Size(), 0);
    EXPECT_EQ(out.size, static_cast<int64_t>(body.size()));
    EXPECT_EQ(out.sum, CountingStream::Sum(body));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, static_cast<int64_t>(body.size()));
    for (size_t i = 0; i < progress.size(); ++i) {
      EXPECT_EQ(progress[i].second, c.total);
      if (i > 0) {
        EXPECT_GT(progress[i].first, progress[i - 1].first);
      }
    }
  }
}

// Keeps what it is given, and counts the pieces that were not handed over at
// their body offset's place within a page.
class PhaseStream : public TMemoryStream {
public:
  int32_t Write(const void* Buffer, int32_t Count) override {
    // Counts writes whose buffer sits at a different place within a 4096-byte page than the body
    // offset it carries. For example, body offset 5000 (904 into a page) must come from an address
    // that is also 904 into a page. The unsigned subtraction wraps modulo a power of two, which
    // keeps the remainder by 4096 correct.
    if ((reinterpret_cast<uintptr_t>(Buffer) - static_cast<uintptr_t>(Size())) % 4096 != 0) ++misplaced;
    return TMemoryStream::Write(Buffer, Count);
  }
  int misplaced = 0;
};

// Several times the piece buffer, cut at odd places: byte-exact into the
// caller's stream and into the document in every framing. The document is
// page-aligned and stream pieces keep the body's phase within a page.
TEST(HTTPSendStream, BodyLargerThanThePieceBufferArrivesExact) {
  // 3 × 262144 + 4099 = 790531 bytes: three times 262144 plus an uneven tail. The xorshift fill
  // gives bytes without a short period, so a misplaced or repeated piece cannot compare equal.
  std::string body(3 * 262144 + 4099, '\0');
  uint32_t x = 2463534242u;
  for (auto& ch : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  std::string chunked;
  // Chunk sizes grow as n × 7 + 4093: 1, 4100, 32793, 233644, and then a last chunk of the
  // remaining 519993 bytes, because substr cuts the final size to what is left. The borders
  // therefore fall at uneven offsets.
  for (size_t p = 0, n = 1; p < body.size(); p += n, n = n * 7 + 4093) {
    const std::string part = body.substr(p, n);
    char size[32];
    std::snprintf(size, sizeof size, "%zx", part.size());
    chunked += std::string(size) + "\r\n" + part + "\r\n";
  }
  const std::pair<const char*, std::string> cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n"},
      {"to the close", "HTTP/1.0 200 OK\r\n\r\n" + body},
  };
  for (const auto& [name, bytes] : cases) {
    // Each framing is read once into the caller's stream and once into the document.
    for (const bool toStream : {true, false}) {
      SCOPED_TRACE(std::string(name) + (toStream ? ", stream" : ", document"));
      ScriptedServer server(Raw(bytes));
      PhaseStream out;
      THTTPSend h;
      h.SetTimeout(5000);
      if (toStream) h.SetOutputStream(&out);
      ASSERT_TRUE(h.HTTPMethod("GET", Url(server))) << h.Sock()->LastErrorDesc();
      const TMemoryStream& got = toStream ? out : h.Document();
      ASSERT_EQ(got.Size(), static_cast<int64_t>(body.size()));
      EXPECT_TRUE(std::equal(body.begin(), body.end(), got.Memory()));
      // When the document receives the body, the stream gets no writes, so this count is trivially
      // 0 there.
      EXPECT_EQ(out.misplaced, 0);
      if (!toStream) {
        // The document's buffer must start on a 4096-byte boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(h.Document().Memory()) % 4096, 0u);
      }
    }
  }
}

TEST(HTTPSendStream, StreamThatRefusesBytesFailsTheExchange) {
  ScriptedServer server(Raw("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'x')));
  CountingStream out;
  // The stream refuses the first write that would take it past 100000 of the 200000 bytes.
  out.refuse_after = 100000;
  THTTPSend h;
  h.SetTimeout(3000);
  h.SetOutputStream(&out);
  EXPECT_FALSE(h.HTTPMethod("GET", Url(server)));
  // The refusal ends the exchange with WSAENOBUFS and a description naming the output stream, and
  // the connection is not kept.
  EXPECT_EQ(h.Sock()->LastError(), WSAENOBUFS);
  EXPECT_NE(h.Sock()->LastErrorDesc().find("output stream"), std::string::npos);
  EXPECT_EQ(h.AliveHost(), "");
}

// With the document, progress follows its size.
TEST(HTTPSendStream, ProgressWithTheDocument) {
  ScriptedServer server(Raw("HTTP/1.1 200 OK\r\nContent-Length: 150000\r\n\r\n" + std::string(150000, 'y')));
  THTTPSend h;
  h.SetTimeout(3000);
  int64_t last = 0, total = 0;
  h.SetOnProgress([&](THTTPSend*, int64_t r, int64_t t) {
    // Progress reads the document's size at each call, so each report equals the bytes stored so
    // far.
    EXPECT_EQ(r, h.Document().Size());
    last = r;
    total = t;
  });
  ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
  EXPECT_EQ(last, 150000);
  EXPECT_EQ(total, 150000);
}

TEST(HTTPSendResponse, LargeIdentityBodyArrivesWhole) {
  // A 3 MiB + 5 byte body; the size still fits DownloadSize's 32 bits. The i / 65536 term changes
  // the pattern at every 64 KiB.
  std::string body(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 65536);
  ScriptedServer server(Raw("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  THTTPSend h;
  h.SetTimeout(5000);
  ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
  EXPECT_EQ(h.DownloadSize(), static_cast<int32_t>(body.size()));
  EXPECT_TRUE(h.Document().DataString() == body);
}

// A length the server never delivers must not cost memory for bytes that
// never came, and the exchange must end at the timeout.
TEST(HTTPSendResponse, FalseLengthsCostNoMemory) {
  // ru_maxrss is the peak resident size in KiB. Growth under 64 MiB across both cases shows the
  // client did not reserve the announced size in advance.
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  // The length is the largest int32 value, and the chunk size is its hex spelling. Each is
  // followed by only 1000 bytes.
  for (const char* framing : {"Content-Length: 2147483647\r\n\r\n", "Transfer-Encoding: chunked\r\n\r\n7FFFFFFF\r\n"}) {
    SCOPED_TRACE(framing);
    ScriptedServer server([framing](ScriptConn& c) {
      ReadRequest(c);
      c.Send(std::string("HTTP/1.1 200 OK\r\n") + framing + std::string(1000, 'x'));
      // Holds the connection open until the client gives up on it.
      c.RecvAll(5000);
    });
    THTTPSend h;
    h.SetTimeout(200);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(h.HTTPMethod("GET", Url(server)));
    // With a 200 ms timeout the call must end well within 3 s, while the server holds the
    // connection for up to 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(h.Sock()->LastError(), kWSAETIMEDOUT);
    // Only the bytes that actually arrived may be stored.
    EXPECT_LE(h.Document().Size(), 1000);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "KiB";
}

TEST(HTTPSendResponse, EndlessHeaderLineEndsWithAnError) {
  ScriptedServer server([](ScriptConn& c) {
    ReadRequest(c);
    c.Send("HTTP/1.1 200 OK\r\nX-Endless: ");
    // Eight sends of 1 MiB each, with no line end, run past the default 1 MiB header bound.
    const std::string junk(1 << 20, 'a');
    for (int i = 0; i < 8; ++i) c.Send(junk);
  });
  THTTPSend h;
  h.SetTimeout(3000);
  EXPECT_FALSE(h.HTTPMethod("GET", Url(server)));
  EXPECT_EQ(h.ResultCode(), 200);
  // The unfinished line is not stored; only the status line is kept.
  EXPECT_EQ(Lines(h.Headers()), "HTTP/1.1 200 OK|");
  EXPECT_NE(h.Sock()->LastError(), 0);
}

// A peer that never ends the header section (lines, interim answers,
// trailers, a chunk line) is cut off at the bound, with little memory.
TEST(HTTPSendResponse, HeaderFloodsEndAtTheBound) {
  struct Case {
    const char* name;
    std::string start;
    std::string repeat;
    const char* reason;
  };
  const Case cases[] = {
      {"50 MB of header lines", "HTTP/1.1 200 OK\r\n", "X-Flood: abcdefgh\r\n", "header section"},
      {"short header lines", "HTTP/1.1 200 OK\r\n", "a:\r\n", "header section"},
      {"endless 100 Continue", "", "HTTP/1.1 100 Continue\r\n\r\n", "header section"},
      {"endless empty lines before the status", "", "\r\n", "header section"},
      {"endless trailer lines", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n", "T: 1\r\n",
       "header section"},
      {"endless chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;", "a=b;", "longer than"},
  };
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&c](ScriptConn& conn) {
      ReadRequest(conn);
      std::string block;
      while (block.size() < 65536) block += c.repeat;
      // A failed send means the client has gone, so the script stops there.
      if (!conn.Send(c.start)) return;
      // Up to 50 MiB is offered. The client must stop at its header bound long before that, which
      // closes the connection and makes a send fail.
      for (size_t sent = 0; sent < (50u << 20); sent += block.size())
        if (!conn.Send(block)) return;
    });
    THTTPSend h;
    h.SetTimeout(5000);
    h.SetProtocol("1.1");
    EXPECT_FALSE(h.HTTPMethod("GET", Url(server)));
    // Every flood ends with WSAENOBUFS, a description naming what overflowed, and the socket
    // closed. An endless chunk-size line reports that it grew longer than allowed.
    EXPECT_EQ(h.Sock()->LastError(), WSAENOBUFS);
    EXPECT_NE(h.Sock()->LastErrorDesc().find(c.reason), std::string::npos) << h.Sock()->LastErrorDesc();
    EXPECT_EQ(h.Sock()->Socket(), INVALID_SOCKET);
    EXPECT_EQ(h.AliveHost(), "");
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // Under 48 MiB of peak growth across all six floods shows that the bound limits memory, not just
  // the error.
  if (kPlainAllocator) {
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 48 * 1024) << "KiB";
  }
}

// The bound is a setting: a larger section passes when allowed, and the
// same section fails below it.
TEST(HTTPSendResponse, HeaderBoundIsASetting) {
  // About 100000 bytes of header lines, which lies between the 50000 and 200000 bounds below.
  std::string response = "HTTP/1.1 200 OK\r\n";
  while (response.size() < 100000) response += "X-Many: 0123456789\r\n";
  response += "Content-Length: 2\r\n\r\nok";
  // A bound of 0 is expected to pass the same section, so 0 lifts the bound.
  for (int64_t bound : {int64_t{0}, int64_t{200000}, int64_t{50000}}) {
    SCOPED_TRACE(bound);
    ScriptedServer server(Raw(response));
    THTTPSend h;
    h.SetTimeout(3000);
    // The default bound is 1 MiB.
    EXPECT_EQ(h.MaxHeaderBytes(), 1 << 20);
    h.SetMaxHeaderBytes(bound);
    EXPECT_EQ(h.HTTPMethod("GET", Url(server)), bound != 50000);
    EXPECT_EQ(h.Document().DataString(), bound != 50000 ? "ok" : "");
  }
}

TEST(HTTPSendResponse, StallsEndAtTheTimeout) {
  struct Case {
    const char* name;
    std::string bytes;
    int32_t code;
    std::string body;
  };
  // Each case stalls at a different stage. A length body keeps nothing of "ab", a chunked body
  // keeps the complete chunk "ab", and a body read until the close keeps "all". All of them still
  // fail, because the close never comes.
  const Case cases[] = {
      {"before the status line", "", 0, "\r\n"},
      {"in the headers", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 200, ""},
      {"in a length body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", 200, ""},
      {"in a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n", 200, "ab"},
      {"after a body read to the close", "HTTP/1.1 200 OK\r\n\r\nall", 200, "all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&c](ScriptConn& conn) {
      ReadRequest(conn);
      conn.Send(c.bytes);
      // Holds the connection open for up to 5 s, well past the client's 250 ms timeout.
      conn.RecvAll(5000);
    });
    THTTPSend h;
    h.SetTimeout(250);
    h.SetProtocol("1.1");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(h.HTTPMethod("GET", Url(server)));
    const auto took = std::chrono::steady_clock::now() - t0;
    // The call must last at least most of the 250 ms timeout, and end far sooner than the server's
    // 5 s hold.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_EQ(h.Sock()->LastError(), kWSAETIMEDOUT);
    EXPECT_EQ(h.ResultCode(), c.code);
    EXPECT_EQ(h.Document().DataString(), c.body);
    // A connection left inside a response is not kept for the next one.
    EXPECT_EQ(h.AliveHost(), "");
  }
}

// Peers that keep an exchange alive with a trickle: each wait is short, so
// only the whole-exchange deadline ends them.
TEST(HTTPSendResponse, MaxTimeEndsTrickles) {
  struct Case {
    const char* name;
    std::string start;
    std::string repeat;
    // Left at false in every case: each trickle must end in failure.
    bool result = false;
  };
  const Case cases[] = {
      {"a byte at a time", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "x"},
      {"endless 100 Continue", "", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"endless chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nx\r\n"},
      // A chunked body ends with its trailer section's empty line.
      {"endless trailer lines", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "T: 1\r\n"},
      {"a header line at a time", "HTTP/1.1 200 OK\r\n", "X: 1\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&c](ScriptConn& conn) {
      ReadRequest(conn);
      if (!conn.Send(c.start)) return;
      // One piece every 50 ms for up to 200 pieces, about 10 s. Each single wait stays far below
      // the 5000 ms Timeout.
      for (int i = 0; i < 200; ++i) {
        conn.Sleep(50);
        if (!conn.Send(c.repeat)) return;
      }
    });
    THTTPSend h;
    h.SetTimeout(5000);
    h.SetProtocol("1.1");
    // Only this 600 ms limit on the whole exchange can end the trickle, so the call must take at
    // least about 550 ms and well under 4 s.
    h.SetMaxTime(600);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(h.HTTPMethod("GET", Url(server)), c.result);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(550));
    EXPECT_LT(took, std::chrono::milliseconds(4000));
    EXPECT_EQ(h.Sock()->LastError(), c.result ? 0 : kWSAETIMEDOUT);
    EXPECT_EQ(h.AliveHost(), "");
    // The deadline belonged to that exchange only.
    EXPECT_EQ(h.Sock()->Deadline(), 0);
  }
}

// A client Timeout shorter than the socket's own waits bounds them too: a
// TLS handshake the server never answers, and a body the server never
// reads. The socket's settings are the owner's again afterwards.
TEST(HTTPSendResponse, ClientTimeoutBoundsHandshakeAndSend) {
  struct Case {
    const char* name;
    const char* method;
    const char* scheme;
    size_t body;
  };
  const Case cases[] = {
      {"silent TLS handshake", "GET", "https", 0},
      {"a body nobody reads", "POST", "http", size_t{64} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    ScriptedServer server([&done](ScriptConn& conn) {
      conn.RecvSome(1000);  // a hello or the request's start, never answered
      // Sleeps in 10 ms steps for up to 8 s, or until the client has given up and done is set. The
      // connection stays open without answering.
      for (int i = 0; i < 800 && !done; ++i) conn.Sleep(10);
    });
    THTTPSend h;
    // The silent-handshake case runs only when the socket's TLS layer is OpenSSL-backed.
    if (std::string(c.scheme) == "https" && h.Sock()->SSL()->LibName() != "ssl_openssl") GTEST_SKIP();
    h.SetTimeout(1000);
    const std::string body(c.body, 'b');
    // 64 MiB is more than the connection can buffer while the server never reads, so the send
    // itself must stall.
    h.Document().Write(body.data(), static_cast<int32_t>(body.size()));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(h.HTTPMethod(c.method, std::string(c.scheme) + "://127.0.0.1:" + server.PortText() + "/"));
    const auto took = std::chrono::steady_clock::now() - t0;
    done = true;
    // The 1000 ms client Timeout must bound these waits: the call lasts at least 900 ms and ends
    // well before the server's 8 s.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(6000));
    EXPECT_EQ(h.Sock()->LastError(), kWSAETIMEDOUT) << h.Sock()->LastErrorDesc();
    // Afterwards the TLS timeout reads 60000 and the nonblocking send timeout 15000, not the 1000
    // that bounded this call.
    EXPECT_EQ(h.Sock()->SSL()->Timeout(), 60000);
    EXPECT_EQ(h.Sock()->NonblockSendTimeout(), 15000);
  }
}

// Another thread ends a blocked exchange at once; the client stays
// cancelled until its owner clears the flag.
TEST(HTTPSendResponse, CancelFromAnotherThread) {
  ScriptedServer server([](ScriptConn& c) {
    // A request for /stall gets 2 of 10 announced body bytes, and the connection is then held for
    // up to 10 s. Any other request gets a complete answer.
    if (ReadRequest(c).find("/stall") != std::string::npos) {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
      c.RecvAll(10000);
      return;
    }
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  THTTPSend h;
  h.SetTimeout(20000);
  // Cancels after 300 ms, while the call is blocked in the body read.
  std::thread canceller([&h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    h.Cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.HTTPMethod("GET", Url(server, "/stall")));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  canceller.join();
  // The cancelled call fails with WSAECONNABORTED well inside the 20 s timeout.
  EXPECT_EQ(h.Sock()->LastError(), WSAECONNABORTED);
  h.Clear();
  // Still cancelled: the next call fails the same way without connecting, so the server's accept
  // count stays at 1.
  EXPECT_FALSE(h.HTTPMethod("GET", Url(server)));
  EXPECT_EQ(h.Sock()->LastError(), WSAECONNABORTED);
  EXPECT_EQ(server.Accepted(), 1);
  // Clearing the socket's stop flag lets the following call succeed.
  h.Sock()->SetStopFlag(false);
  h.Clear();
  EXPECT_TRUE(h.HTTPMethod("GET", Url(server)));
  EXPECT_EQ(h.Document().DataString(), "ok");
}

TEST(HTTPSendResponse, UnreachableHost) {
  // A port on which connecting is refused.
  const int port = tolvextest::RefusingPort();
  THTTPSend h;
  h.SetTimeout(2000);
  h.Headers().push_back("X-Mine: 1");
  EXPECT_FALSE(h.HTTPMethod("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
  // A failed connect reports code 500 with an empty reason.
  EXPECT_EQ(h.ResultCode(), 500);
  EXPECT_EQ(h.ResultString(), "");
  EXPECT_EQ(h.AliveHost(), "");
  EXPECT_EQ(h.AlivePort(), "");
  EXPECT_NE(h.Sock()->LastError(), 0);
  ASSERT_FALSE(h.Headers().empty());
  EXPECT_EQ(h.Headers().front(), "GET / HTTP/1.0");
  // Headers hold the request that was built: the request line first, and the owner's line with one
  // entry after it.
  EXPECT_EQ(h.Headers()[h.Headers().size() - 2], "X-Mine: 1");
}

// --- The expect handshake ------------------------------------------------

TEST(HTTPSendExpect, ContinueThenBody) {
  ScriptedServer server([](ScriptConn& c) {
    const std::string head = c.RecvUntil("\r\n\r\n");
    // Nothing of the body may come before the go-ahead.
    if (!c.RecvSome(150).empty()) return;
    c.Send("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n");
    c.RecvExact(7);
    // The final answer carries "Connection: close", and the script ends after sending it.
    c.Send("HTTP/1.1 201 Created\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone");
  });
  THTTPSend h;
  h.SetTimeout(3000);
  h.SetProtocol("1.1");
  h.SetStatus100(true);
  WriteStrToStream(h.Document(), "payload");
  ASSERT_TRUE(h.HTTPMethod("POST", Url(server)));
  EXPECT_EQ(h.ResultCode(), 201);
  EXPECT_EQ(h.Document().DataString(), "done");
  // UploadSize counts the 7 body bytes sent after the go-ahead.
  EXPECT_EQ(h.UploadSize(), 7);
  // The consumed 100 Continue is not kept in Headers; the list starts with the final status line.
  EXPECT_EQ(h.Headers().front(), "HTTP/1.1 201 Created");
  server.Stop();
  const std::string got = server.Received();
  // Expect follows Content-Length directly, as the last line of the head.
  EXPECT_NE(got.find("Content-Length: 7\r\nExpect: 100-continue\r\n\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.size() - 7), "payload");
}

// A final answer instead of 100: its header lines go through the normal
// header reading, its body is read by their framing, the request body is
// never sent, and the connection (where the server may still wait for that
// body) is not reused.
TEST(HTTPSendExpect, FinalAnswerInsteadOfContinue) {
  ScriptedServer server([](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    c.Send("HTTP/1.1 417 Expectation Failed\r\nContent-Length: 4\r\nSet-Cookie: e=1\r\n\r\nnope");
    // Holds the connection for 400 ms, so a body sent anyway would be recorded.
    c.RecvAll(400);
  });
  THTTPSend h;
  h.SetTimeout(3000);
  h.SetProtocol("1.1");
  h.SetStatus100(true);
  WriteStrToStream(h.Document(), "payload");
  ASSERT_TRUE(h.HTTPMethod("POST", Url(server)));
  EXPECT_EQ(h.ResultCode(), 417);
  EXPECT_EQ(h.ResultString(), "Expectation Failed");
  EXPECT_EQ(Lines(h.Headers()), "HTTP/1.1 417 Expectation Failed|Content-Length: 4|Set-Cookie: e=1||");
  EXPECT_EQ(h.Document().DataString(), "nope");
  // No body byte was sent, so UploadSize is 0.
  EXPECT_EQ(h.UploadSize(), 0);
  // The final answer's Set-Cookie reaches the jar like any other answer's.
  EXPECT_EQ(JarPairs(h), TStringList{"e=1"});
  EXPECT_EQ(h.AliveHost(), "");
  EXPECT_EQ(h.Sock()->Socket(), INVALID_SOCKET);
  server.Stop();
  EXPECT_EQ(server.Received().find("payload"), std::string::npos);
}

// A server (or proxy) that does not know the expectation gets the body after
// the short wait; a 100 that it sends late, after the body, is skipped.
TEST(HTTPSendExpect, IgnoredExpectationSendsTheBodyAfterTheWait) {
  for (const bool lateContinue : {false, true}) {
    SCOPED_TRACE(lateContinue ? "late 100" : "no 100");
    std::atomic<bool> early{false};
    ScriptedServer server([&](ScriptConn& c) {
      c.RecvUntil("\r\n\r\n");
      // Records whether any body byte came within 100 ms of the head; the client waits 400 ms
      // before sending it.
      early = !c.RecvSome(100).empty();
      if (c.RecvExact(7) != "payload") return;
      // With lateContinue, the 100 arrives after the body and must be skipped, not taken as the
      // final answer.
      if (lateContinue) c.Send("HTTP/1.1 100 Continue\r\n\r\n");
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      c.RecvAll(300);
    });
    THTTPSend h;
    h.SetTimeout(5000);
    h.SetProtocol("1.1");
    h.SetStatus100(true);
    h.SetExpect100Timeout(400);
    WriteStrToStream(h.Document(), "payload");
    ASSERT_TRUE(h.HTTPMethod("POST", Url(server))) << h.Sock()->LastErrorDesc();
    EXPECT_FALSE(early) << "the body went out before the wait";
    EXPECT_EQ(h.ResultCode(), 200);
    EXPECT_EQ(h.Document().DataString(), "ok");
    EXPECT_EQ(h.UploadSize(), 7);
    EXPECT_EQ(h.AliveHost(), "127.0.0.1") << "the body went out: the connection stays usable";
    server.Stop();
  }
}

// Below 0 the handshake waits for the answer as long as Timeout allows.
TEST(HTTPSendExpect, NoAnswerFailsWithCodeZero) {
  ScriptedServer server([](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    c.RecvAll(5000);
  });
  THTTPSend h;
  h.SetTimeout(200);
  h.SetProtocol("1.1");
  h.SetStatus100(true);
  // A negative wait leaves only the 200 ms Timeout to end the wait for an answer.
  h.SetExpect100Timeout(-1);
  WriteStrToStream(h.Document(), "payload");
  EXPECT_FALSE(h.HTTPMethod("POST", Url(server)));
  // No status line ever arrived, so the code stays 0.
  EXPECT_EQ(h.ResultCode(), 0);
  EXPECT_EQ(h.Sock()->LastError(), kWSAETIMEDOUT);
}

// --- Connection reuse ----------------------------------------------------

TEST(HTTPSendConnection, Protocol10ConnectsForEveryExchange) {
  // The server would accept any number of requests on one connection.
  ScriptedServer server(Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false));
  {
    THTTPSend h;
    h.SetTimeout(3000);
    ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
    // At protocol 1.0 the HTTP/1.0 answer has no keep-alive, so nothing is kept after the call.
    EXPECT_EQ(h.AliveHost(), "");
    h.Clear();
    ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
  }
  server.Stop();
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(HTTPSendConnection, Protocol11ReusesAndReconnectsWhenNeeded) {
  // Two servers on different ports, each able to serve several requests per connection.
  ScriptedServer server(Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false));
  ScriptedServer other(Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", false));
  {
    THTTPSend h;
    h.SetTimeout(3000);
    h.SetProtocol("1.1");
    ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
    // After a kept exchange, AliveHost and AlivePort name the connection's end.
    EXPECT_EQ(h.AliveHost(), "127.0.0.1");
    EXPECT_EQ(h.AlivePort(), server.PortText());
    h.Clear();
    ASSERT_TRUE(h.HTTPMethod("GET", Url(server, "/again")));
    EXPECT_EQ(h.Document().DataString(), "ok");
    EXPECT_EQ(server.Accepted(), 1);
    // Another port means another connection.
    h.Clear();
    ASSERT_TRUE(h.HTTPMethod("GET", Url(other)));
    EXPECT_EQ(h.Document().DataString(), "hi");
    EXPECT_EQ(h.AlivePort(), other.PortText());
    h.Clear();
    // The kept connection now goes to the other port, so returning to the first server needs a new
    // connection there, its second accept.
    ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
  }
  server.Stop();
  EXPECT_EQ(server.Accepted(), 2);
  // The /again request went out on the first connection, which shows it was reused.
  EXPECT_NE(server.ReceivedOn(0).find("GET /again HTTP/1.1"), std::string::npos);
}

// A kept connection serves only requests that would open the same kind of
// connection: https on a plain one would go out in clear, a SOCKS proxy set
// since would be bypassed.
TEST(HTTPSendConnection, ReuseNeedsTheSameConnectionShape) {
  ScriptedServer server(Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false));
  {
    THTTPSend h;
    h.SetTimeout(3000);
    h.SetProtocol("1.1");
    ASSERT_TRUE(h.HTTPMethod("GET", Url(server, "/plain")));
    h.Clear();
    // https cannot use the kept plain connection. A new connection tries TLS against the plain
    // server and fails with WSASYSNOTREADY, with a description starting with "TLS".
    EXPECT_FALSE(h.HTTPMethod("GET", "https://127.0.0.1:" + server.PortText() + "/secret"));
    EXPECT_EQ(h.Sock()->LastError(), WSASYSNOTREADY);
    EXPECT_EQ(h.Sock()->LastErrorDesc().rfind("TLS", 0), 0u) << h.Sock()->LastErrorDesc();
  }
  server.Stop();
  ASSERT_EQ(server.Accepted(), 2);
  EXPECT_EQ(server.ReceivedOn(0).find("/secret"), std::string::npos) << "sent in clear on the kept connection";
  EXPECT_EQ(server.ReceivedOn(1).find("/secret"), std::string::npos);
  ASSERT_FALSE(server.ReceivedOn(1).empty());
  EXPECT_EQ(server.ReceivedOn(1)[0], '\x16') << "a TLS handshake record";

  // The proxy refuses, so the request can only have gone through it or past it.
  ScriptedServer origin(Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false));
  ScriptedServer proxy([](ScriptConn& c) {
    // Checks the client's SOCKS greeting, accepts it, reads the connect request and answers it
    // with a refusal.
    if (c.RecvExact(3) != std::string("\x05\x01\x00", 3)) return;
    c.Send(std::string("\x05\x00", 2));
    c.RecvExact(10);
    c.Send(std::string("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  });
  {
    THTTPSend h;
    h.SetTimeout(3000);
    h.SetProtocol("1.1");
    ASSERT_TRUE(h.HTTPMethod("GET", Url(origin, "/direct")));
    // The SOCKS settings are set on the socket after the first connection is kept, so the kept
    // connection no longer has the shape a new one would have.
    h.Sock()->SetSocksIP(proxy.Host());
    h.Sock()->SetSocksPort(proxy.PortText());
    h.Sock()->SetSocksTimeout(3000);
    h.Clear();
    EXPECT_FALSE(h.HTTPMethod("GET", Url(origin, "/via-proxy")));
    // The refusal reply produces this description, which shows the request went to the proxy.
    EXPECT_EQ(h.Sock()->LastErrorDesc(), "SOCKS5: proxy refused the request: connection not allowed by ruleset (2)");
  }
  origin.Stop();
  proxy.Stop();
  EXPECT_EQ(origin.Accepted(), 1);
  EXPECT_EQ(origin.Received().find("/via-proxy"), std::string::npos) << "the proxy was bypassed";
  // The origin saw only the first, direct request, and the proxy exactly one connection.
  EXPECT_EQ(proxy.Accepted(), 1);
}

TEST(HTTPSendConnection, IdleConnectionClosedByTheServer) {
  // The server closes after each answer, although the answer says nothing about closing.
  ScriptedServer server(Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true));
  THTTPSend h;
  h.SetTimeout(3000);
  h.SetProtocol("1.1");
  ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
  EXPECT_EQ(h.AliveHost(), "127.0.0.1");
  // Let the server's close reach us.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  h.Clear();
  // The second call still succeeds on a new connection, the server's second accept.
  ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
  EXPECT_EQ(h.Document().DataString(), "ok");
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(HTTPSendConnection, ConnectionCloseHeader) {
  // The server would keep the connection, but "Connection: Close" in any letter case makes the
  // client close it.
  ScriptedServer server(Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: Close\r\n\r\nok", false));
  THTTPSend h;
  h.SetTimeout(3000);
  h.SetProtocol("1.1");
  ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
  EXPECT_EQ(h.AliveHost(), "");
  EXPECT_EQ(h.Sock()->Socket(), INVALID_SOCKET);
}

// A connection is kept only when both sides meant to keep it: a request that
// said "Connection: close" must be the last one on its connection, and an
// HTTP/1.0 answer keeps it only with "keep-alive", whatever the server does
// after it.
TEST(HTTPSendConnection, KeptOnlyWhenBothSidesKeepIt) {
  struct Case {
    const char* name;
    bool keep_alive;
    std::string answer;
    int connections;
  };
  const Case cases[] = {
      {"both keep", true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1},
      {"we asked for close", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 2},
      {"a 1.0 answer", true, "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 2},
      {"a 1.0 answer with keep-alive", true, "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nok",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server would take any number of requests on one connection.
    ScriptedServer server(Answer(c.answer, false));
    {
      THTTPSend h;
      h.SetTimeout(3000);
      h.SetProtocol("1.1");
      h.SetKeepAlive(c.keep_alive);
      ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
      EXPECT_EQ(h.AliveHost(), c.connections == 1 ? "127.0.0.1" : "");
      h.Clear();
      ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
      EXPECT_EQ(h.Document().DataString(), "ok");
    }
    server.Stop();
    // The count shows whether the client kept the connection: one accept when kept, two when not.
    EXPECT_EQ(server.Accepted(), c.connections);
  }
}

// The server closes a kept connection just as the next request goes out
// (here: after reading it). A request that may be repeated goes once more on
// a new connection; a POST, or any request after a byte of an answer, does
// not.
TEST(HTTPSendConnection, StaleKeptConnection) {
  // After reading the second request, the first connection is closed, reset, or sent one byte of
  // an answer and then closed.
  enum class Cut { Close, Reset, OneByteThenClose };
  struct Case {
    std::string method;
    Cut cut;
    bool repeated;
  };
  // GET, HEAD, PUT, DELETE, OPTIONS and TRACE in any case are repeated on a new connection; POST,
  // PATCH and PURGE are not. A GET that already got one byte of an answer is not repeated either.
  const Case cases[] = {
      {"GET", Cut::Close, true},     {"HEAD", Cut::Reset, true},
      {"PUT", Cut::Close, true},     {"DELETE", Cut::Reset, true},
      {"OPTIONS", Cut::Close, true}, {"TRACE", Cut::Close, true},
      {"get", Cut::Close, true},     {"POST", Cut::Close, false},
      {"POST", Cut::Reset, false},   {"PATCH", Cut::Close, false},
      {"post", Cut::Close, false},   {"PURGE", Cut::Close, false},
      {"delete", Cut::Reset, true},  {"GET", Cut::OneByteThenClose, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " cut " + std::to_string(static_cast<int>(c.cut)));
    std::atomic<int> conn{0};
    ScriptedServer server([&](ScriptConn& sc) {
      if (conn++ == 0) {
        ReadRequest(sc);
        sc.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
        ReadRequest(sc);
        // Reset returns nothing, so returning its call just ends the script.
        if (c.cut == Cut::Reset) return sc.Reset();
        if (c.cut == Cut::OneByteThenClose) sc.Send("H");
        return sc.Close();
      }
      ReadRequest(sc);
      sc.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
    });
    THTTPSend h;
    h.SetTimeout(3000);
    h.SetProtocol("1.1");
    ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
    h.Clear();
    h.Headers().push_back("X-Mine: 1");
    // Every method except HEAD carries a body, so a repeat must send the body again as well.
    if (c.method != "HEAD") WriteStrToStream(h.Document(), "payload");
    EXPECT_EQ(h.HTTPMethod(c.method, Url(server, "/again")), c.repeated);
    if (c.repeated) {
      EXPECT_EQ(h.ResultCode(), 200);
      EXPECT_EQ(h.Document().DataString(), c.method == "HEAD" ? "" : "second");
    } else {
      EXPECT_NE(h.Sock()->LastError(), 0);
      EXPECT_EQ(h.AliveHost(), "");
    }
    server.Stop();
    EXPECT_EQ(server.Accepted(), c.repeated ? 2 : 1);
    if (c.repeated) {
      // The same request, body included, went out both times.
      const std::string again = server.ReceivedOn(1);
      EXPECT_NE(again.find("/again HTTP/1.1"), std::string::npos) << again;
      EXPECT_NE(again.find("X-Mine: 1\r\n"), std::string::npos) << again;
      const std::string first = server.ReceivedOn(0);
      // The first connection's last bytes equal the whole repeated request, so both attempts sent
      // identical bytes.
      EXPECT_EQ(first.substr(first.size() - again.size()), again);
    }
  }
}

// A new connection that fails before an answer is not tried again.
TEST(HTTPSendConnection, FreshConnectionIsNotRepeated) {
  ScriptedServer server([](ScriptConn& c) {
    ReadRequest(c);
    // Closes after reading the only request on a brand-new connection, without any answer.
    c.Close();
  });
  THTTPSend h;
  h.SetTimeout(3000);
  h.SetProtocol("1.1");
  EXPECT_FALSE(h.HTTPMethod("GET", Url(server)));
  // The close is reported as a reset, and the request is not sent a second time.
  EXPECT_EQ(h.Sock()->LastError(), kWSAECONNRESET);
  server.Stop();
  EXPECT_EQ(server.Accepted(), 1);
}

// Trailers after the last chunk must not be read as the next response.
TEST(HTTPSendConnection, ChunkedTrailersDoNotLeakIntoTheNextExchange) {
  ScriptedServer server([](ScriptConn& c) {
    int n = 0;
    while (!ReadRequest(c).empty()) {
      if (n++ == 0)
        c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n");
      else
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo");
    }
  });
  THTTPSend h;
  h.SetTimeout(3000);
  h.SetProtocol("1.1");
  ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
  EXPECT_EQ(h.Document().DataString(), "one");
  h.Clear();
  ASSERT_TRUE(h.HTTPMethod("GET", Url(server)));
  EXPECT_EQ(h.ResultCode(), 200);
  EXPECT_EQ(h.Document().DataString(), "two");
  // Both requests went over one connection.
  EXPECT_EQ(server.Accepted(), 1);
}

// A response that arrives after its exchange gave up must not be taken as
// the answer to the next request.
TEST(HTTPSendConnection, LateResponseIsNotTakenForTheNextOne) {
  ScriptedServer server([](ScriptConn& c) {
    const std::string req = ReadRequest(c);
    if (req.find("GET /first") != std::string::npos) {
      // The first answer comes 1 s late, long after the 150 ms timeout, and the script then ends
      // without answering the next request on that connection.
      c.Sleep(1000);
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
      ReadRequest(c, 1000);
      return;
    }
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
  });
  THTTPSend h;
  h.SetProtocol("1.1");
  h.SetTimeout(150);
  EXPECT_FALSE(h.HTTPMethod("GET", Url(server, "/first")));
  h.SetTimeout(3000);
  h.Clear();
  // "second" is sent only on a new connection, so the client must have dropped the timed-out one
  // instead of reading the late "first" from it.
  ASSERT_TRUE(h.HTTPMethod("GET", Url(server, "/second")));
  EXPECT_EQ(h.Document().DataString(), "second");
}

// --- Redirects -----------------------------------------------------------

std::string Redirect(const std::string& status, const std::string& location) {
  // The 5-byte body "moved" lets callers check whether a redirect's own body reached the output.
  return "HTTP/1.1 " + status + "\r\nLocation: " + location + "\r\nContent-Length: 5\r\n\r\nmoved";
}

// Off by default; on, the method and body go on as browsers take them, and
// credentials stay with their origin.
TEST(HTTPSendRedirects, MethodBodyAndCredentials) {
  struct Case {
    const char* status;
    const char* method;
    // A relative Location "/b" stays on the first server; an absolute one names the other port.
    bool away;              // the Location names another port: another origin
    const char* want_line;  // the followed request's first line
    bool body_kept;
  };
  // POST becomes GET without its body under 301, 302 and 303, and PUT becomes GET under 303. 307
  // and 308 keep the method and body, and so does 302 for PUT.
  const Case cases[] = {
      {"303 See Other", "POST", false, "GET /b ", false},
      {"302 Found", "POST", false, "GET /b ", false},
      {"301 Moved Permanently", "post", false, "GET /b ", false},
      {"307 Temporary Redirect", "POST", false, "POST /b ", true},
      {"308 Permanent Redirect", "PUT", true, "PUT /b ", true},
      {"302 Found", "PUT", true, "PUT /b ", true},
      {"303 See Other", "PUT", false, "GET /b ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.method + (c.away ? " away" : ""));
    ScriptedServer other(Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    const std::string location = c.away ? "http://127.0.0.1:" + other.PortText() + "/b" : "/b";
    std::atomic<int> n{0};
    ScriptedServer first([&](ScriptConn& conn) {
      ReadRequest(conn);
      conn.Send(n++ == 0 ? Redirect(c.status, location) : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    THTTPSend h;
    h.SetTimeout(3000);
    h.SetMaxRedirects(5);
    h.SetUsername("us");
    h.SetPassword("pw");
    h.Cookies() = {"hand=1"};
    // The owner's Cookie line is merged with the hand-filled list into one line, as in ExactBytes.
    h.Headers() = {"Cookie: c=1", "X-Keep: 1"};
    WriteStrToStream(h.Document(), "xyz");
    ASSERT_TRUE(h.HTTPMethod(c.method, Url(first, "/a"))) << h.Sock()->LastErrorDesc();
    EXPECT_EQ(h.ResultCode(), 200);
    EXPECT_EQ(h.Document().DataString(), "ok");
    EXPECT_EQ(h.RedirectCount(), 1);
    // A relative Location is resolved against the first request's URL.
    EXPECT_EQ(h.EffectiveURL(), c.away ? location : Url(first, "/b"));
    // The owner's settings are the owner's again.
    EXPECT_EQ(h.Username(), "us");
    EXPECT_EQ(h.Cookies(), TStringList{"hand=1"});
    first.Stop();
    other.Stop();
    // The followed request is the other server's first, or the first server's second.
    const std::string followed = c.away ? other.ReceivedOn(0) : first.ReceivedOn(1);
    EXPECT_EQ(followed.rfind(c.want_line, 0), 0u) << followed;
    EXPECT_EQ(followed.find("\r\n\r\nxyz") != std::string::npos, c.body_kept) << followed;
    EXPECT_NE(followed.find("X-Keep: 1\r\n"), std::string::npos) << followed;
    // Credentials and the joined Cookie value go only to the same origin, while X-Keep goes
    // everywhere.
    for (const char* secret : {"Authorization: Basic dXM6cHc=", "Cookie: c=1; hand=1"})
      EXPECT_EQ(followed.find(secret) != std::string::npos, !c.away) << secret << " in\n" << followed;
  }
}

TEST(HTTPSendRedirects, LimitsAndRefusals) {
  struct Case {
    int32_t max;
    std::string location;
    bool result;
    int32_t code;
    const char* error;
    int requests;
  };
  // MaxRedirects 0 returns the 302 itself as a success. 2 follows two redirects and fails on the
  // third answer, after three requests. A file: or javascript: Location is refused, with its
  // scheme named in quotes, after one request.
  const Case cases[] = {
      {0, "/again", true, 302, "", 1},
      {2, "/again", false, 302, "Stopped after 2 redirects", 3},
      {5, "file:/etc/passwd", false, 302, "\"file:\"", 1},
      {5, "javascript:alert(1)", false, 302, "\"javascript:\"", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location + " max " + std::to_string(c.max));
    // Each answer closes its connection, so the accept count equals the number of requests.
    ScriptedServer server(Answer(Redirect("302 Found", c.location)));
    THTTPSend h;
    h.SetTimeout(3000);
    h.SetMaxRedirects(c.max);
    TMemoryStream out;
    h.SetOutputStream(&out);
    EXPECT_EQ(h.HTTPMethod("GET", Url(server, "/a")), c.result);
    EXPECT_EQ(h.ResultCode(), c.code);
    EXPECT_NE(h.Sock()->LastErrorDesc().find(c.error), std::string::npos) << h.Sock()->LastErrorDesc();
    // A redirect's body reaches the stream only when it is the result.
    EXPECT_EQ(out.DataString(), c.max == 0 ? "moved" : "");
    server.Stop();
    EXPECT_EQ(server.Accepted(), c.requests);
  }
}

// --- Cookies -------------------------------------------------------------

// Server cookies go to the jar; the hand-filled list is the owner's alone.
TEST(HTTPSendCookies, ParseCookies) {
  struct Case {
    TStringList before;
    TStringList headers;
    TStringList jar;
  };
  // Header names are matched in any case, and only Set-Cookie itself counts, not Set-Cookie2 or
  // X-Set-Cookie. A value may contain "=". Names keep their case, so A and a are different
  // cookies, and a later cookie with the same name replaces the earlier one. A bare "flag" is
  // stored as flag=flag.
  const Case cases[] = {
      {{}, {"HTTP/1.1 200 OK", "Set-Cookie: a=1; Path=/; HttpOnly", ""}, {"a=1"}},
      {{"a=1"}, {"Set-Cookie: A=2"}, {"A=2"}},
      {{"a=1", "z=9"}, {"set-cookie: b=", "SET-COOKIE:  flag ; x=y"}, {"b=", "flag=flag"}},
      {{}, {"Set-Cookie: t=a=b", "Set-Cookie2: x=1", "X-Set-Cookie: y=1"}, {"t=a=b"}},
      {{"noeq", "n=0"}, {"Set-Cookie: NOEQ=1", "Set-Cookie: N=1", "Set-Cookie: N=2"}, {"NOEQ=1", "N=2"}},
      // Secure from a plain exchange, and names or values with control bytes.
      {{}, {"Set-Cookie: s=1; Secure", "Set-Cookie: c=1\x01x", "Set-Cookie: =v"}, {}},
  };
  for (const auto& c : cases) {
    TestHTTPSend h;
    h.Cookies() = c.before;
    h.Headers() = c.headers;
    h.ParseCookies();
    // The hand-filled list is never changed by what the server set.
    EXPECT_EQ(h.Cookies(), c.before) << Lines(c.headers);
    EXPECT_EQ(JarPairs(h), c.jar) << Lines(c.headers);
  }
}

// Hand-filled cookies go to every host; a server's only back to its host
// (on any port: cookies do not tell ports apart).
TEST(HTTPSendCookies, HandFilledGoEverywhereServerCookiesToTheirHost) {
  ScriptedServer first(
      Answer("HTTP/1.0 200 OK\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=\r\nContent-Length: 0\r\n\r\n"));
  ScriptedServer second(Answer("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false));
  {
    THTTPSend h;
    h.SetTimeout(3000);
    h.Cookies().push_back("mine=1");
    ASSERT_TRUE(h.HTTPMethod("GET", Url(first)));
    EXPECT_EQ(JarPairs(h), (TStringList{"a=1", "b="}));
    h.Clear();
    ASSERT_TRUE(h.HTTPMethod("GET", Url(second)));
    h.Clear();
    ASSERT_TRUE(h.HTTPMethod("GET", "http://localhost:" + second.PortText() + "/"));
  }
  first.Stop();
  second.Stop();
  EXPECT_NE(first.Received().find("\r\nCookie: mine=1\r\n"), std::string::npos) << first.Received();
  // Same host, different port: both server cookies follow the hand-filled one.
  EXPECT_NE(second.ReceivedOn(0).find("\r\nCookie: mine=1; a=1; b=\r\n"), std::string::npos) << second.ReceivedOn(0);
  EXPECT_NE(second.ReceivedOn(1).find("\r\nCookie: mine=1\r\n"), std::string::npos) << second.ReceivedOn(1);
}

// --- Unsafe requests -----------------------------------------------------

// The URL's authority alone decides where the request goes, and a port
// that is not one fails before connecting, with the reason on the socket.
TEST(HTTPSendSafety, URLsMeanWhatTheySay) {
  ScriptedServer right(Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  ScriptedServer wrong(Answer("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nwrong"));
  const std::string base = "http://127.0.0.1:" + right.PortText();
  // Placed after #, ? or inside a query value, this text must never be read as user information or
  // the authority.
  const std::string elsewhere = "@127.0.0.1:" + wrong.PortText() + "/x";
  for (const std::string& url : {base + "#" + elsewhere, base + "?" + elsewhere, base + "/p?u=http://" + elsewhere}) {
    SCOPED_TRACE(url);
    THTTPSend h;
    h.SetTimeout(3000);
    ASSERT_TRUE(h.HTTPMethod("GET", url)) << h.Sock()->LastErrorDesc();
    EXPECT_EQ(h.Document().DataString(), "ok");
  }
  right.Stop();
  wrong.Stop();
  // The wrong server was never contacted, no Authorization line went out, and no fragment was
  // sent.
  EXPECT_EQ(wrong.Accepted(), 0);
  EXPECT_EQ(right.Received().find("Authorization"), std::string::npos) << right.Received();
  EXPECT_EQ(right.Received().find('#'), std::string::npos) << "the fragment is never sent";

  struct Case {
    std::string port;
    std::string error;
  };
  const Case cases[] = {
      // 83616 would wrap to 18080.
      {"83616", "Request refused: URL port 83616 is outside 1-65535"},
      {"0", "Request refused: URL port 0 is outside 1-65535"},
      {"http", "Request refused: URL port \"http\" is not a decimal number"},
      {"", "Request refused: URL has an empty port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    THTTPSend h;
    h.SetTimeout(3000);
    EXPECT_FALSE(h.HTTPMethod("GET", "http://127.0.0.1:" + c.port + "/"));
    // Each bad port fails before connecting, with the reason both in RequestError and as the
    // socket's description.
    EXPECT_EQ(h.RequestError(), c.error);
    EXPECT_EQ(h.Sock()->LastError(), WSAEINVAL);
    EXPECT_EQ(h.Sock()->LastErrorDesc(), c.error);
    EXPECT_EQ(h.Sock()->Socket(), INVALID_SOCKET);
  }
  TStringList lines{"kept"};
  // The one-shot fetch refuses port 99999 too and leaves the list as it was.
  EXPECT_FALSE(HttpGetText("http://127.0.0.1:99999/", lines));
  EXPECT_EQ(lines, TStringList{"kept"});
}

// The client speaks HTTP only: another scheme's server would get an HTTP
// request on its port, and its answer would read as success.
TEST(HTTPSendSafety, OnlyHttpAndHttpsAreFetched) {
  ScriptedServer server(Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  for (const char* scheme : {"ftp", "file", "gopher", "FTP"}) {
    SCOPED_TRACE(scheme);
    const std::string url = std::string(scheme) + "://127.0.0.1:" + server.PortText() + "/x";
    THTTPSend h;
    h.SetTimeout(1000);
    EXPECT_FALSE(h.HTTPMethod("GET", url));
    // Each scheme is refused before connecting, with its name as written, including "FTP" in upper
    // case.
    EXPECT_EQ(h.RequestError(), std::string("Request refused: the scheme \"") + scheme + "\" is not http or https");
    EXPECT_EQ(h.Sock()->LastErrorDesc(), h.RequestError());
    TStringList list{"kept"};
    EXPECT_FALSE(HttpGetText(url, list));
    EXPECT_EQ(list, TStringList{"kept"});
  }
  // No scheme at all is http; either letter case is the scheme.
  for (const std::string& url : {"127.0.0.1:" + server.PortText() + "/", "HtTp://127.0.0.1:" + server.PortText()}) {
    TStringList list;
    EXPECT_TRUE(HttpGetText(url, list)) << url;
    EXPECT_EQ(list, TStringList{"ok"});
  }
  server.Stop();
  // Only the two fetches in the second loop connected.
  EXPECT_EQ(server.Accepted(), 2);
}

TEST(HTTPSendSafety, IPv6LiteralsAreBracketedInHost) {
  ScriptedServer server(Answer("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  THTTPSend h;
  h.SetTimeout(3000);
  // An IPv4-mapped address reaches the IPv4 listener through an IPv6 socket.
  if (!h.HTTPMethod("GET", "http://[::ffff:127.0.0.1]:" + server.PortText() + "/")) {
    // Skipped where the platform cannot reach the IPv4 listener through a mapped IPv6 address.
    GTEST_SKIP() << "no IPv4-mapped IPv6 here: " << h.Sock()->LastErrorDesc();
  }
  server.Stop();
  // The Host line keeps the literal in brackets, followed by the port.
  EXPECT_NE(server.Received().find("\r\nHost: [::ffff:127.0.0.1]:" + server.PortText() + "\r\n"), std::string::npos)
      << server.Received();
}

TEST(HTTPSendSafety, LineBreaksAndNulNeverReachTheWire) {
  const std::string nul("\0", 1);
  struct Case {
    const char* name;
    std::string method;
    std::string path;  // after http://127.0.0.1:port
    std::function<void(THTTPSend&)> setup;
  };
  auto none = [](THTTPSend&) {};
  // CR, LF and NUL in the method, target, header lines, agent, type or cookie are refused. So are
  // a tab or DEL in the target (a blank or a byte past 0x7E is percent-encoded instead), a method
  // with a blank or none at all, an owner's Content-Length that does not match the body, is empty
  // or reads "+3", and an owner's Transfer-Encoding.
  const std::vector<Case> cases = {
      {"method", "GET / HTTP/1.1\r\nX-Evil: 1\r\n\r\nGET", "/", none},
      {"method NUL", "GET" + nul, "/", none},
      {"path", "GET", "/a\r\nX-Evil: 1", none},
      {"query", "GET", "/a?q=1\nX-Evil: 1", none},
      {"path NUL", "GET", "/a" + nul + "b", none},
      {"extra header line", "GET", "/", [](THTTPSend& h) { h.Headers().push_back("X-A: 1\r\nX-Evil: 1"); }},
      {"extra header NUL", "GET", "/", [nul](THTTPSend& h) { h.Headers().push_back("X-A: " + nul); }},
      {"user agent", "GET", "/", [](THTTPSend& h) { h.SetUserAgent("ua\rX-Evil: 1"); }},
      {"content type", "POST", "/",
       [](THTTPSend& h) {
         h.SetMimeType("text/plain\r\nX-Evil: 1");
         WriteStrToStream(h.Document(), "x");
       }},
      {"cookie", "GET", "/", [](THTTPSend& h) { h.Cookies().push_back("a=1\nX-Evil: 1"); }},
      {"tab in the path", "GET", "/a\tb", none},
      {"DEL in the query", "GET", "/a?b\x7F", none},
      {"method with a blank", "GET /x", "/", none},
      {"empty method", "", "/", none},
      {"owner's length bigger than the body", "POST", "/",
       [](THTTPSend& h) {
         h.Headers() = {"content-length: 3"};
         WriteStrToStream(h.Document(), "abcdef");
       }},
      {"owner's length without a body", "GET", "/", [](THTTPSend& h) { h.Headers() = {"Content-Length: 3"}; }},
      {"owner's empty length with a body", "PUT", "/",
       [](THTTPSend& h) {
         h.Headers() = {"Content-Length:"};
         WriteStrToStream(h.Document(), "abc");
       }},
      {"owner's length in two forms", "PUT", "/",
       [](THTTPSend& h) {
         h.Headers() = {"Content-Length: +3"};
         WriteStrToStream(h.Document(), "abc");
       }},
      {"owner's Transfer-Encoding", "POST", "/",
       [](THTTPSend& h) {
         h.Headers() = {"Transfer-Encoding: chunked"};
         WriteStrToStream(h.Document(), "3\r\nabc\r\n0\r\n\r\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Answer("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
    THTTPSend h;
    h.SetTimeout(1000);
    c.setup(h);
    EXPECT_FALSE(h.HTTPMethod(c.method, Url(server, c.path)));
    EXPECT_NE(h.RequestError(), "");
    EXPECT_EQ(h.ResultCode(), 500);
    EXPECT_EQ(h.Sock()->Socket(), INVALID_SOCKET);
    // Waits 60 ms so a connect that did happen would reach the server before its accept count is
    // read.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    server.Stop();
    EXPECT_EQ(server.Accepted(), 0);
  }
  // Host, user and password: an unreachable port shows that nothing connects.
  const std::string port = std::to_string(tolvextest::RefusingPort());
  // Host, user and password with a line break or NUL. The port refuses connections anyway, so the
  // checks are a non-empty RequestError and no open socket.
  for (const std::string& url :
       {"http://127.0.0.1\r\nX-Evil: 1:" + port + "/", "http://u\r\nX:p@127.0.0.1:" + port + "/",
        "http://u:p" + nul + "@127.0.0.1:" + port + "/"}) {
    THTTPSend h;
    EXPECT_FALSE(h.HTTPMethod("GET", url));
    EXPECT_NE(h.RequestError(), "");
    EXPECT_EQ(h.Sock()->Socket(), INVALID_SOCKET);
  }
  // A refused call leaves the owner's lines as they were; a corrected one
  // goes out clean and clears the error.
  ScriptedServer server(Answer("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"));
  {
    THTTPSend h;
    h.SetTimeout(1000);
    h.Headers() = {"X-Mine: 1"};
    // The method holds a line feed, so the request is refused.
    EXPECT_FALSE(h.HTTPMethod("GET\n", Url(server)));
    // The refused call leaves the owner's lines exactly as they were.
    EXPECT_EQ(h.Headers(), TStringList{"X-Mine: 1"});
    EXPECT_TRUE(h.HTTPMethod("GET", Url(server)));
    EXPECT_EQ(h.RequestError(), "");
  }
  server.Stop();
  EXPECT_EQ(server.Received().find("GET\n"), std::string::npos);
  // Only the corrected request reached the server, with the owner's line last before the blank
  // line.
  EXPECT_NE(server.Received().find("\r\nX-Mine: 1\r\n\r\n"), std::string::npos) << server.Received();
}

// --- The one-shot fetch --------------------------------------------------

TEST(HttpGetText, ResultsAndList) {
  {
    // 15 bytes: "no such", CR LF, "page", CR LF.
    ScriptedServer server(Raw("HTTP/1.1 404 Not Found\r\nContent-Length: 15\r\n\r\nno such\r\npage\r\n"));
    TStringList list{"old"};
    // A 404 with a body is still a success for the one-shot fetch. The list is replaced by the
    // body's lines, without their line ends.
    EXPECT_TRUE(HttpGetText(Url(server, "/missing"), list));
    EXPECT_EQ(list, (TStringList{"no such", "page"}));
  }
  {
    ScriptedServer server(Raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    TStringList list{"old", "lines"};
    EXPECT_TRUE(HttpGetText(Url(server), list));
    // An empty body replaces the old lines with an empty list.
    EXPECT_TRUE(list.empty());
  }
  {
    TStringList list{"old", "lines"};
    // A failed connect returns false and leaves the list untouched.
    EXPECT_FALSE(HttpGetText("http://127.0.0.1:" + std::to_string(tolvextest::RefusingPort()) + "/", list));
    EXPECT_EQ(list, (TStringList{"old", "lines"}));
  }
  {
    // Cut short: false, and the list is left alone.
    ScriptedServer server(Raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort"));
    TStringList list{"old"};
    EXPECT_FALSE(HttpGetText(Url(server), list));
    EXPECT_EQ(list, TStringList{"old"});
  }
}

}  // namespace
