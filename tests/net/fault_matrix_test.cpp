// Fault injection: a scripted peer cuts a representative exchange after
// every byte offset, by an orderly close, a reset or a stall, and the
// client's documented outcome is checked for each cut: result, LastError,
// status code, document and whether the connection is kept.
#include <tolvex/httpsend.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <tolvex/ssl_openssl.h>
#include <tolvex/tolvexutil.h>
#include "nginx_server.h"
#include "scripted_server.h"
#include "test_pki.h"

using namespace tolvex;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;

namespace {

constexpr int32_t kReset = WSAECONNRESET;  // peer closed or reset
constexpr int32_t kTimedOut = WSAETIMEDOUT;
// Long enough that a loaded machine still delivers the bytes before the cut
// (and, instrumented, still completes a TLS handshake whose bytes all came).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int32_t kStallTimeout = 1500;
#else
constexpr int32_t kStallTimeout = 300;
#endif

enum class Fault { Close, Reset, Stall };
const char* Name(Fault f) { return f == Fault::Close ? "close" : f == Fault::Reset ? "reset" : "stall"; }

// Ends the server's side after the cut. A close drains what the client
// still sends so the kernel does not turn it into a reset; a stall waits,
// sending nothing more, until the client gives up and closes.
void Finish(ScriptConn& c, Fault f) {
  switch (f) {
    case Fault::Close:
      c.ShutdownWrite();
      c.RecvAll(5000);
      break;
    case Fault::Reset:
      c.Reset();
      break;
    case Fault::Stall:
      c.RecvAll(5000);
      break;
  }
}

struct Outcome {
  bool result = false;
  int32_t error = 0;
  int32_t code = 0;
  std::string document;
  bool alive = false;  // the connection is kept for the next exchange
  std::string status;  // first header line; "" when none is expected
};

std::string Describe(const Outcome& o) {
  return "result=" + std::to_string(o.result) + " error=" + std::to_string(o.error) +
         " code=" + std::to_string(o.code) + " alive=" + std::to_string(o.alive) + " status='" + o.status +
         "' document='" + o.document + "'";
}

// One representative exchange: the request the client makes, the bytes the
// server answers with, and what the client must end with when the answer
// is cut after k bytes by the given fault.
struct Exchange {
  std::string name;
  std::string protocol = "1.0";
  bool expect = false;  // POST "data" with the expect handshake
  std::string response;
  std::function<Outcome(size_t k, Fault f)> expected;
};

Outcome Run(const Exchange& x, size_t k, Fault f) {
  const size_t interim = x.expect ? x.response.find("\r\n\r\n") + 4 : 0;
  ScriptedServer server([&](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    if (x.expect) {
      c.Send(x.response.substr(0, std::min(k, interim)));
      // The client sends its body once it has seen the interim answer end
      // (its last LF); read it before going on, so a reset cannot overtake
      // it.
      if (k >= interim) c.RecvExact(4);
      if (k > interim) c.Send(x.response.substr(interim, k - interim));
    } else {
      c.Send(x.response.substr(0, k));
    }
    Finish(c, f);
  });
  Outcome o;
  {
    THTTPSend http;
    http.SetTimeout(f == Fault::Stall ? kStallTimeout : 5000);
    http.SetProtocol(x.protocol);
    std::string method = "GET";
    if (x.expect) {
      http.SetStatus100(true);
      WriteStrToStream(http.Document(), "data");
      method = "POST";
    }
    o.result = http.HTTPMethod(method, "http://127.0.0.1:" + server.PortText() + "/");
    o.error = http.Sock()->LastError();
    o.code = http.ResultCode();
    o.document = http.Document().DataString();
    o.alive = http.Sock()->Socket() != INVALID_SOCKET;
    if (o.alive)
      EXPECT_EQ(http.AliveHost(), "127.0.0.1") << x.name;
    else
      EXPECT_EQ(http.AliveHost(), "") << x.name;
    o.status = http.Headers().empty() ? "" : http.Headers().front();
  }
  return o;
}

int32_t ErrorOf(Fault f) { return f == Fault::Stall ? kTimedOut : kReset; }

// Stages every exchange goes through: the status line, the header block and
// the body, each complete from the offset where its last line end has
// arrived (only an LF ends a line).
Outcome Before(size_t k, Fault f, size_t statusDone, const std::string& status) {
  Outcome o;
  o.error = ErrorOf(f);
  if (k < statusDone) {
    o.document = "\r\n";  // no status line: the client says so with a lone CR LF
    return o;
  }
  o.code = 200;
  o.status = status;
  return o;
}

std::vector<Exchange> Exchanges() {
  std::vector<Exchange> all;
  const std::string status10 = "HTTP/1.0 200 OK";
  const std::string status11 = "HTTP/1.1 200 OK";

  {
    Exchange x;
    x.name = "length";
    const std::string head = status10 + "\r\nContent-Length: 5\r\n\r\n";
    x.response = head + "hello";
    const size_t statusDone = status10.size() + 2, full = x.response.size();
    x.expected = [=](size_t k, Fault f) {
      Outcome o = Before(k, f, statusDone, status10);
      if (k == full) {
        o.result = true, o.error = 0, o.document = "hello";  // 1.0: closed after the response
      }
      return o;
    };
    all.push_back(x);
  }
  {
    Exchange x;
    x.name = "chunked";
    x.protocol = "1.1";
    const std::string head = status11 + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string body = "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n";
    x.response = head + body;
    const size_t statusDone = status11.size() + 2, b0 = head.size();
    x.expected = [=](size_t k, Fault f) {
      Outcome o = Before(k, f, statusDone, status11);
      if (k < b0) return o;
      const size_t b = k - b0;
      // Chunk data is kept once the whole chunk arrived.
      o.document = b >= 16 ? "helloabc" : b >= 8 ? "hello" : "";
      // The body ends with the empty line after the last chunk; a cut
      // before it fails the exchange.
      if (b >= body.size()) o.result = true, o.error = 0, o.alive = true;
      return o;
    };
    all.push_back(x);
  }
  {
    Exchange x;
    x.name = "close-delimited";
    const std::string head = status10 + "\r\nContent-Type: text/plain\r\n\r\n";
    const std::string body = "until the close";
    x.response = head + body;
    const size_t statusDone = status10.size() + 2, headersDone = head.size(), b0 = head.size();
    x.expected = [=](size_t k, Fault f) {
      Outcome o = Before(k, f, statusDone, status10);
      if (k < headersDone) return o;
      o.document = k > b0 ? body.substr(0, k - b0) : "";
      // The peer's orderly close is the end of this body; a reset or a
      // stall is not.
      if (f == Fault::Close) o.result = true, o.error = 0;
      return o;
    };
    all.push_back(x);
  }
  {
    Exchange x;
    x.name = "100-continue";
    x.protocol = "1.1";
    x.expect = true;
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string head = status11 + "\r\nContent-Length: 2\r\n\r\n";
    x.response = interim + head + "ok";
    const size_t interimStatus = interim.size() - 2, interimDone = interim.size();
    const size_t statusDone = interim.size() + status11.size() + 2, full = x.response.size();
    x.expected = [=](size_t k, Fault f) {
      Outcome o;
      o.error = ErrorOf(f);
      if (k < interimDone) {
        // Failed while sending: the request lines and body are still there.
        o.status = "POST / HTTP/1.1";
        o.document = "data";
        // The code of the interim answer, once its status line is whole.
        o.code = k < interimStatus ? 0 : 100;
        return o;
      }
      o = Before(k, f, statusDone, status11);
      if (k == full) o.result = true, o.error = 0, o.document = "ok", o.alive = true;
      return o;
    };
    all.push_back(x);
  }
  return all;
}

struct Case {
  const Exchange* x;
  size_t k;
  Fault f;
};

// Runs every case on a few threads: stalls spend most of their time waiting.
void RunAll(const std::vector<Case>& cases, std::atomic<int>& passed) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < cases.size();) {
        const Case& c = cases[i];
        const Outcome got = Run(*c.x, c.k, c.f);
        const Outcome want = c.x->expected(c.k, c.f);
        const bool same = got.result == want.result && got.error == want.error && got.code == want.code &&
                          got.document == want.document && got.alive == want.alive && got.status == want.status;
        if (same)
          ++passed;
        else
          ADD_FAILURE() << c.x->name << " cut after " << c.k << " of " << c.x->response.size() << " bytes by "
                        << Name(c.f) << "\n  got:  " << Describe(got) << "\n  want: " << Describe(want);
      }
    });
  }
  for (auto& w : workers) w.join();
}

TEST(FaultMatrix, HttpResponsesCutAtEveryOffset) {
  const std::vector<Exchange> exchanges = Exchanges();
  std::vector<Case> cases;
  for (const auto& x : exchanges)
    for (size_t k = 0; k <= x.response.size(); ++k)
      for (Fault f : {Fault::Close, Fault::Reset, Fault::Stall}) cases.push_back({&x, k, f});
  std::atomic<int> passed{0};
  RunAll(cases, passed);
  EXPECT_EQ(passed.load(), static_cast<int>(cases.size()));
  std::printf("fault matrix (HTTP): %d of %zu cases as documented\n", passed.load(), cases.size());
}

// A response that carries more bytes than its length declared leaves them
// in the socket's line buffer, not on the handle. The idle connection must
// not be reused for the next request: those bytes would be read as the
// start of its response.
TEST(FaultMatrix, SurplusAfterDeclaredLengthIsNotTakenForTheNextResponse) {
  ScriptedServer server([](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    if (c.Received().find("/first") != std::string::npos) {
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloHTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged");
      // Keep the connection open and idle, as a keep-alive server would.
      c.RecvUntil("\r\n\r\n", 2000);
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale");
      c.RecvAll(2000);
      return;
    }
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond");
    c.RecvAll(2000);
  });
  THTTPSend http;
  http.SetTimeout(2000);
  http.SetProtocol("1.1");
  const std::string base = "http://127.0.0.1:" + server.PortText();
  ASSERT_TRUE(http.HTTPMethod("GET", base + "/first"));
  EXPECT_EQ(http.Document().DataString(), "hello");
  ASSERT_TRUE(http.HTTPMethod("GET", base + "/second"));
  EXPECT_EQ(http.Document().DataString(), "second");
  EXPECT_EQ(server.Accepted(), 2);
}

// A response with tens of thousands of Set-Cookie lines (about 1 MiB of
// header) must cost time in proportion to its size: with a search of the
// cookie list per line it took minutes of CPU. The jar stays bounded.
TEST(FaultMatrix, ManyCookiesCostTimeInProportion) {
  constexpr int kCookies = 50000;
  std::string response = "HTTP/1.0 200 OK\r\n";
  for (int i = 0; i < kCookies; ++i) response += "Set-Cookie: c" + std::to_string(i) + "=v; Path=/\r\n";
  response += "Set-Cookie: C7=again\r\nContent-Length: 2\r\n\r\nok";
  ScriptedServer server([&](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    c.Send(response);
    Finish(c, Fault::Close);
  });
  THTTPSend http;
  http.SetTimeout(5000);
  // Past the default bound of the header section: this is about time.
  http.SetMaxHeaderBytes(4 << 20);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(http.HTTPMethod("GET", "http://127.0.0.1:" + server.PortText() + "/"));
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 20.0);
  // The jar keeps the newest few thousand; names keep their letter case.
  const auto& jar = http.CookieJar().Cookies();
  ASSERT_GE(jar.size(), 2u);
  EXPECT_LE(jar.size(), 3000u);
  EXPECT_EQ(jar.back().Name + "=" + jar.back().Value, "C7=again");
  EXPECT_EQ(jar[jar.size() - 2].Name, "c" + std::to_string(kCookies - 1));
  EXPECT_NE(jar.front().Name, "c0");
  EXPECT_TRUE(http.Cookies().empty());
}

// Removals as well: a server that fills the jar and then sets and removes
// cookies line after line (now and then the oldest, which moves the most)
// must not cost more per line than the jar's other work. Rebuilding the jar's index
// for every removal took seconds of CPU per MiB of header.
TEST(FaultMatrix, CookieRemovalsCostTimeInProportion) {
  constexpr int kJar = 2999;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Instrumented, the lines alone cost seconds per MiB: keep the behaviour,
  // the bound is for the plain build.
  constexpr size_t kHeader = 1 << 19;
#else
  constexpr size_t kHeader = 8 << 20;
#endif
  std::string response = "HTTP/1.0 200 OK\r\n";
  for (int i = 0; i < kJar; ++i) response += "Set-Cookie: c" + std::to_string(i) + "=1\r\n";
  std::string last;
  for (int i = 0; response.size() < kHeader; ++i) {
    const std::string name = i % 16 == 0 ? "c" + std::to_string(i / 16 % kJar) : "last";
    last = name + "=" + std::to_string(i);
    response += "Set-Cookie: " + name + "=; Max-Age=0\r\nSet-Cookie: " + last + "\r\n";
  }
  response += "Content-Length: 2\r\n\r\nok";
  ScriptedServer server([&](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    c.Send(response);
    Finish(c, Fault::Close);
  });
  THTTPSend http;
  http.SetTimeout(5000);
  http.SetMaxHeaderBytes(2 * kHeader);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(http.HTTPMethod("GET", "http://127.0.0.1:" + server.PortText() + "/"));
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 20.0);
  // Every name is there once, the last one set at the end.
  const auto& jar = http.CookieJar().Cookies();
  std::set<std::string> names;
  for (const auto& c : jar) names.insert(c.Name);
  EXPECT_EQ(jar.size(), static_cast<size_t>(kJar + 1));
  EXPECT_EQ(names.size(), jar.size());
  EXPECT_EQ(jar.back().Name + "=" + jar.back().Value, last);
}

// --- Proxy handshakes: the proxy's side cut after every byte ---

struct Handshake {
  std::string name;
  std::function<void(TTCPBlockSocket&, int port, int32_t timeout)> setup;
  // The bytes the client sends before each part of the proxy's answer, and
  // that part.
  std::vector<std::pair<size_t, std::string>> steps;
  std::string target;
  // Bytes of the answer after which the SOCKS opening has succeeded.
  size_t opened = 0;
};

struct HandshakeOutcome {
  int32_t error = 0;
  bool flag = false;  // UsingSocks / HTTPTunnel
};

HandshakeOutcome RunHandshake(const Handshake& h, size_t k, Fault f) {
  ScriptedServer server([&](ScriptConn& c) {
    size_t sent = 0;
    for (const auto& [ask, answer] : h.steps) {
      if (sent >= k) break;
      if (ask == 0)
        c.RecvUntil("\r\n\r\n");
      else
        c.RecvExact(ask);
      const size_t n = std::min(answer.size(), k - sent);
      c.Send(answer.substr(0, n));
      sent += n;
    }
    if (k == 0 && !h.steps.empty() && h.steps[0].first == 0) c.RecvUntil("\r\n\r\n");
    Finish(c, f);
  });
  HandshakeOutcome o;
  {
    TTCPBlockSocket sock;
    h.setup(sock, server.Port(), f == Fault::Stall ? kStallTimeout : 5000);
    sock.Connect(h.target, "80");
    o.error = sock.LastError();
    o.flag = sock.SocksIP().empty() ? sock.HTTPTunnel() : sock.UsingSocks();
    sock.CloseSocket();
  }
  return o;
}

TEST(FaultMatrix, ProxyHandshakesCutAtEveryOffset) {
  const std::string reply5 = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10);
  auto socks = [](TSocksType type, bool auth) {
    return [=](TTCPBlockSocket& s, int port, int32_t timeout) {
      s.SetSocksIP("127.0.0.1");
      s.SetSocksPort(std::to_string(port));
      s.SetSocksType(type);
      s.SetSocksTimeout(timeout);
      if (auth) s.SetSocksUsername("user"), s.SetSocksPassword("pass");
    };
  };
  const std::string connect = "HTTP/1.1 200 Connection established\r\nProxy-Agent: x\r\n\r\n";
  std::vector<Handshake> all = {
      {"socks5", socks(ST_Socks5, false), {{3, std::string("\x05\x00", 2)}, {10, reply5}}, "127.0.0.1", 2},
      {"socks5 auth",
       socks(ST_Socks5, true),
       {{4, std::string("\x05\x02", 2)}, {11, std::string("\x01\x00", 2)}, {10, reply5}},
       "127.0.0.1",
       4},
      {"socks4", socks(ST_Socks4, false), {{9, std::string("\x00\x5a\x00\x50\x7f\x00\x00\x01", 8)}}, "127.0.0.1", 0},
      {"connect tunnel",
       [](TTCPBlockSocket& s, int port, int32_t timeout) {
         s.SetHTTPTunnelIP("127.0.0.1");
         s.SetHTTPTunnelPort(std::to_string(port));
         s.SetHTTPTunnelTimeout(timeout);
       },
       {{0, connect}},
       "127.0.0.1",
       0},
  };
  struct HCase {
    const Handshake* h;
    size_t k, total;
    Fault f;
  };
  std::vector<HCase> cases;
  for (const auto& h : all) {
    size_t total = 0;
    for (const auto& step : h.steps) total += step.second.size();
    for (size_t k = 0; k <= total; ++k)
      for (Fault f : {Fault::Close, Fault::Reset, Fault::Stall}) cases.push_back({&h, k, total, f});
  }
  std::atomic<int> passed{0};
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < cases.size();) {
        const auto& [h, k, total, f] = cases[i];
        const HandshakeOutcome got = RunHandshake(*h, k, f);
        // Only the whole answer opens the path; any cut leaves the receive
        // operation's own code. SOCKS is in use from the end of the opening
        // on; the tunnel counts as granted once its status line is whole,
        // even if the rest never comes.
        const int32_t want = k == total ? 0 : ErrorOf(f);
        const bool wantFlag = h->steps[0].first == 0 ? k > connect.find('\n') : k >= h->opened;
        if (got.error == want && got.flag == wantFlag)
          ++passed;
        else
          ADD_FAILURE() << h->name << " cut after " << k << " of " << total << " bytes by " << Name(f) << ": error "
                        << got.error << " (want " << want << "), flag " << got.flag;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(passed.load(), static_cast<int>(cases.size()));
  std::printf("fault matrix (proxies): %d of %zu cases as documented\n", passed.load(), cases.size());
}

// --- TLS: a relay between the client and nginx cuts what nginx sends ---

// Forwards both ways between the client and 127.0.0.1:Upstream, passing at
// most Limit bytes from the server to the client; then the fault. Every
// byte passed on is kept in Seen.
void Relay(ScriptConn& c, int upstream, size_t limit, Fault f, std::string* seen) {
  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(upstream));
  if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(up);
    return;
  }
  size_t passed = 0;
  bool upOpen = true;
  char buf[16384];
  while (passed < limit && upOpen) {
    pollfd p[2] = {{c.fd(), POLLIN, 0}, {up, POLLIN, 0}};
    if (::poll(p, 2, 5000) <= 0) break;
    if (p[0].revents) {
      const ssize_t r = ::recv(c.fd(), buf, sizeof buf, 0);
      if (r <= 0) break;
      ::send(up, buf, static_cast<size_t>(r), MSG_NOSIGNAL);
    }
    if (p[1].revents) {
      const ssize_t r = ::recv(up, buf, std::min(sizeof buf, limit - passed), 0);
      if (r <= 0) {
        upOpen = false;
        break;
      }
      c.Send(std::string(buf, static_cast<size_t>(r)));
      if (seen) seen->append(buf, static_cast<size_t>(r));
      passed += static_cast<size_t>(r);
    }
  }
  ::close(up);
  Finish(c, f);
}

// End offsets, in what the server sent, of the handshake (the record after
// its ChangeCipherSpec: the encrypted Finished) and of the last record of
// application data. TLS 1.2 keeps record types visible.
bool TlsBoundaries(const std::string& s, size_t& handshake, size_t& data) {
  handshake = data = 0;
  bool ccs = false;
  for (size_t at = 0; at + 5 <= s.size();) {
    const auto type = static_cast<uint8_t>(s[at]);
    const size_t end = at + 5 + (static_cast<uint8_t>(s[at + 3]) << 8 | static_cast<uint8_t>(s[at + 4]));
    if (end > s.size()) return false;
    if (type == 20)
      ccs = true;
    else if (type == 22 && ccs && handshake == 0)
      handshake = end;
    else if (type == 23)
      data = end;
    at = end;
  }
  return handshake > 0 && data > handshake;
}

TEST(FaultMatrix, TlsCutDuringHandshakeAndRecords) {
  {
    TTCPBlockSocket probe;
    if (probe.SSL()->LibName() != "ssl_openssl") GTEST_SKIP() << "the OpenSSL libraries did not load";
  }
  const tolvextest::TestPki* pki = tolvextest::GetTestPki();
  ASSERT_NE(pki, nullptr);
  tolvextest::NginxServer::Options options;
  options.tls_sites.push_back({"localhost", pki->server_cert, pki->server_key});
  options.extra_http = "ssl_protocols TLSv1.2;";
  tolvextest::NginxServer nginx(options);
  const std::string body = "tls body\n";
  nginx.WriteFile("t.txt", body);
  ASSERT_TRUE(nginx.Start()) << nginx.Log();

  struct Got {
    bool result;
    int32_t error;
    int32_t code;
    std::string document;
    bool alive;
    std::string aliveHost;
  };
  auto fetch = [&](size_t limit, Fault f, std::string* seen) {
    ScriptedServer relay([&](ScriptConn& c) { Relay(c, nginx.TlsPort(), limit, f, seen); });
    Got g;
    THTTPSend http;
    const int32_t timeout = f == Fault::Stall ? kStallTimeout : 10000;
    http.SetTimeout(timeout);
    auto* ssl = dynamic_cast<TSSLOpenSSL*>(http.Sock()->SSL());
    ssl->SetTimeout(timeout);
    ssl->SetCertCAFile(pki->ca_cert);
    g.result = http.HTTPMethod("GET", "https://127.0.0.1:" + relay.PortText() + "/t.txt");
    g.error = http.Sock()->LastError();
    g.code = http.ResultCode();
    g.document = http.Document().DataString();
    g.alive = http.Sock()->Socket() != INVALID_SOCKET;
    g.aliveHost = http.AliveHost();
    return g;
  };

  // nginx numbers its connections in a header of every response; with 100
  // of them made first, every response below has the same length.
  for (int i = 0; i < 100; ++i) {
    TStringList lines;
    ASSERT_TRUE(HttpGetText(nginx.Url("/t.txt"), lines));
  }
  std::string stream;
  const Got whole = fetch(SIZE_MAX, Fault::Close, &stream);
  ASSERT_TRUE(whole.result) << whole.error;
  ASSERT_EQ(whole.document, body);
  size_t handshake, data;
  ASSERT_TRUE(TlsBoundaries(stream, handshake, data)) << stream.size() << " bytes from the server";

  // Every few offsets, and all offsets around the two boundaries.
  std::vector<std::pair<size_t, Fault>> cases;
  for (size_t k = 0; k <= stream.size(); ++k) {
    const bool edge =
        (k + 2 >= handshake && k <= handshake + 1) || (k + 2 >= data && k <= data + 1) || k == 0 || k == stream.size();
    if (edge || k % 5 == 0) cases.push_back({k, Fault::Close});
    if (edge || k % 11 == 0) cases.push_back({k, Fault::Reset});
    if (edge || k % 97 == 0) cases.push_back({k, Fault::Stall});
  }
  std::atomic<int> passed{0};
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < cases.size();) {
        const auto [k, f] = cases[i];
        const Got g = fetch(k, f, nullptr);
        bool ok;
        std::string want;
        if (k < handshake) {
          // Any TLS failure is 10091 (a stall a timeout, 10060), and nothing
          // was sent or received. The handle stays until the next exchange
          // or the client's end, but the connection is not taken for reuse.
          want = "false, 10091 (stall 10060), code 500, not kept";
          const int32_t code =
              f == Fault::Stall ? (g.error == WSAETIMEDOUT ? WSAETIMEDOUT : WSASYSNOTREADY) : WSASYSNOTREADY;
          ok = !g.result && g.error == code && g.code == 500 && g.aliveHost.empty() && g.document.empty();
        } else if (k < data) {
          // The session is up, the response is cut inside its records: the
          // TLS read fails (10091), the peer's close between two records
          // reads as a close (10054), a stall as a timeout (10060).
          want = "false, 10091/10054/10060, closed";
          const bool codeOk = f == Fault::Stall ? (g.error == WSAETIMEDOUT || g.error == WSASYSNOTREADY)
                                                : (g.error == WSAECONNRESET || g.error == WSASYSNOTREADY);
          ok = !g.result && codeOk && !g.alive;
        } else {
          want = "true, 0, code 200, the body";
          ok = g.result && g.error == 0 && g.code == 200 && g.document == body;
        }
        if (ok)
          ++passed;
        else
          ADD_FAILURE() << "TLS cut after " << k << " of " << stream.size() << " bytes (handshake ends at " << handshake
                        << ", data at " << data << ") by " << Name(f) << ": result " << g.result << " error " << g.error
                        << " code " << g.code << " alive " << g.alive << " document '" << g.document << "'; want "
                        << want;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(passed.load(), static_cast<int>(cases.size()));
  std::printf("fault matrix (TLS): %d of %zu cases as documented\n", passed.load(), cases.size());
}

// Bytes that are not TLS at all, where the server's handshake should be.
TEST(FaultMatrix, TlsGarbageInsteadOfHandshake) {
  {
    TTCPBlockSocket probe;
    if (probe.SSL()->LibName() != "ssl_openssl") GTEST_SKIP() << "the OpenSSL libraries did not load";
  }
  for (const std::string& garbage : {std::string("HTTP/1.0 200 OK\r\n\r\nnot tls"), std::string(5000, '\x16'),
                                     std::string("\x16\x03\x03\xff\xff", 5) + std::string(300, 'A')}) {
    ScriptedServer server([&](ScriptConn& c) {
      c.RecvSome(2000);
      c.Send(garbage);
      Finish(c, Fault::Close);
    });
    THTTPSend http;
    http.SetTimeout(2000);
    dynamic_cast<TSSLOpenSSL*>(http.Sock()->SSL())->SetTimeout(2000);
    EXPECT_FALSE(http.HTTPMethod("GET", "https://127.0.0.1:" + server.PortText() + "/"));
    EXPECT_EQ(http.Sock()->LastError(), WSASYSNOTREADY);
    EXPECT_FALSE(http.Sock()->LastErrorDesc().empty());
    EXPECT_EQ(http.ResultCode(), 500);
    EXPECT_EQ(http.AliveHost(), "");
  }
}

// --- Reset versus orderly close, at the socket ---
//
// Both end a read with 10054; PeerClosedOrderly tells them apart. On TLS
// only a close_notify is orderly: a bare FIN or a reset may have cut the
// data short.

enum class End { Fin, Reset, CloseNotify };

struct EndCase {
  const char* name;
  bool tls;
  End end;
  bool orderly;
};

// Our own TLS server on the scripted connection: "hello", then wait for
// "ok", then end the way the case says.
void TlsHelloThenEnd(ScriptConn& c, End end, const tolvextest::TestPki& pki) {
  TTCPBlockSocket s(SSLClassOf<TSSLOpenSSL>());
  s.SetSocket(static_cast<TSocket>(::dup(c.fd())));
  auto& p = *dynamic_cast<TSSLOpenSSL*>(s.SSL());
  p.SetVerifyCert(false);
  p.SetTimeout(5000);
  p.SetCertificateFile(pki.server_cert);
  p.SetPrivateKeyFile(pki.server_key);
  if (!p.Accept()) return;
  s.SendString("hello");
  s.RecvPacket(5000);
  if (end == End::CloseNotify) {
    p.Shutdown();
    c.ShutdownWrite();
    c.RecvAll(5000);
    return;
  }
  // Drop the session without a word; the handle is ours to end.
  p.DeInit();
  s.AbortSocket();
  if (end == End::Reset) {
    c.Reset();
  } else {
    c.ShutdownWrite();
    c.RecvAll(5000);
  }
}

TEST(FaultMatrix, SocketReadsTellAResetFromAnOrderlyClose) {
  const EndCase cases[] = {
      {"plain FIN", false, End::Fin, true},
      {"plain reset", false, End::Reset, false},
      {"TLS close_notify", true, End::CloseNotify, true},
      {"TLS bare FIN", true, End::Fin, false},
      {"TLS reset", true, End::Reset, false},
  };
  const tolvextest::TestPki* pki = tolvextest::GetTestPki();
  for (const EndCase& k : cases) {
    if (k.tls) {
      TTCPBlockSocket probe;
      if (probe.SSL()->LibName() != "ssl_openssl" || !pki) continue;
    }
    ScriptedServer server([&](ScriptConn& c) {
      if (k.tls) {
        TlsHelloThenEnd(c, k.end, *pki);
        return;
      }
      c.Send("hello");
      c.RecvUntil("ok");
      if (k.end == End::Reset) {
        c.Reset();
      } else {
        c.ShutdownWrite();
        c.RecvAll(5000);
      }
    });
    TTCPBlockSocket s(SSLClassOf<TSSLOpenSSL>());
    s.Connect("127.0.0.1", server.PortText());
    ASSERT_EQ(s.LastError(), 0) << k.name;
    if (k.tls) {
      s.SSL()->SetVerifyCert(false);
      s.SSLDoConnect();
      ASSERT_EQ(s.LastError(), 0) << k.name << ": " << s.LastErrorDesc();
    }
    EXPECT_EQ(s.RecvBufferStr(5, 5000), "hello") << k.name;
    s.SendString("ok");
    std::string more;
    for (int i = 0; i < 50 && s.LastError() == 0; ++i) more += s.RecvPacket(5000);
    EXPECT_EQ(more, "") << k.name;
    EXPECT_EQ(s.LastError(), kReset) << k.name << ": " << s.LastErrorDesc();
    EXPECT_EQ(s.PeerClosedOrderly(), k.orderly) << k.name;
    if (k.tls && !k.orderly) {
      EXPECT_NE(s.LastErrorDesc().find("close_notify"), std::string::npos) << k.name << ": " << s.LastErrorDesc();
    }
  }
}

// The same distinction for an HTTP body read to the close: only an orderly
// end (a FIN; on TLS a close_notify) completes it.
TEST(FaultMatrix, HttpBodyToTheCloseEndsWellOnlyOnAnOrderlyClose) {
  const EndCase cases[] = {
      {"plain FIN", false, End::Fin, true},
      {"plain reset", false, End::Reset, false},
      {"TLS close_notify", true, End::CloseNotify, true},
      {"TLS bare FIN", true, End::Fin, false},
      {"TLS reset", true, End::Reset, false},
  };
  const std::string response = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end";
  const tolvextest::TestPki* pki = tolvextest::GetTestPki();
  for (const EndCase& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.tls) {
      TTCPBlockSocket probe;
      if (probe.SSL()->LibName() != "ssl_openssl" || !pki) continue;
    }
    ScriptedServer server([&](ScriptConn& c) {
      if (!k.tls) {
        c.RecvUntil("\r\n\r\n");
        c.Send(response);
        c.Sleep(100);
        Finish(c, k.end == End::Reset ? Fault::Reset : Fault::Close);
        return;
      }
      TTCPBlockSocket s(SSLClassOf<TSSLOpenSSL>());
      s.SetSocket(static_cast<TSocket>(::dup(c.fd())));
      auto& p = *dynamic_cast<TSSLOpenSSL*>(s.SSL());
      p.SetVerifyCert(false);
      p.SetTimeout(5000);
      p.SetCertificateFile(pki->server_cert);
      p.SetPrivateKeyFile(pki->server_key);
      if (!p.Accept()) return;
      s.RecvTerminated(5000, "\r\n\r\n");
      s.SendString(response);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (k.end == End::CloseNotify) {
        p.Shutdown();
        c.ShutdownWrite();
        c.RecvAll(5000);
        return;
      }
      p.DeInit();
      s.AbortSocket();
      Finish(c, k.end == End::Reset ? Fault::Reset : Fault::Close);
    });
    THTTPSend http;
    http.SetTimeout(5000);
    http.Sock()->SSL()->SetVerifyCert(false);
    const std::string url = std::string(k.tls ? "https" : "http") + "://127.0.0.1:" + server.PortText() + "/";
    EXPECT_EQ(http.HTTPMethod("GET", url), k.orderly);
    EXPECT_EQ(http.ResultCode(), 200);
    EXPECT_EQ(http.Document().DataString(), "until the end");
    if (k.orderly) {
      EXPECT_EQ(http.Sock()->LastError(), 0);
    } else {
      EXPECT_EQ(http.Sock()->LastError(), kReset);
      EXPECT_NE(http.Sock()->LastErrorDesc().find("before the end of the body"), std::string::npos)
          << http.Sock()->LastErrorDesc();
    }
  }
}

}  // namespace
