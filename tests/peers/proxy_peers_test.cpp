// The TCP socket through real proxies on loopback: danted (SOCKS4 and SOCKS5,
// CONNECT and BIND), microsocks (SOCKS5 with user name and password), squid
// (CONNECT tunnel, with and without Basic authentication) and tinyproxy.
#include <tolvex/blcksock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "peer_process.h"
#include "proxy_peers.h"
#include "scripted_server.h"
#include "test_pki.h"

namespace tolvex {
namespace {

using tolvextest::ProxyPeer;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;

// The target behind the proxies: echoes, and remembers the port the last
// client came from, so the proxy's report of it can be checked.
class EchoTarget {
public:
  // For each connection, the handler records the client's source port for IPv4 or IPv6 and then
  // echoes until a read of up to 3000 ms returns nothing. peerPort_ is atomic so that the
  // handler's write and PeerPort's read cannot race if they run on different threads.
  explicit EchoTarget(bool ipv6 = false)
      : server_(
            [this](ScriptConn& c) {
              sockaddr_storage ss{};
              socklen_t len = sizeof ss;
              ::getpeername(c.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
              peerPort_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
              for (;;) {
                const std::string s = c.RecvSome(3000);
                if (s.empty()) break;
                c.Send(s);
              }
            },
            ipv6) {}
  std::string Host() const { return server_.Host(); }
  std::string PortText() const { return server_.PortText(); }
  int Port() const { return server_.Port(); }
  int PeerPort() const { return peerPort_; }

private:
  // Declared before server_, so it is constructed before the server starts and destroyed after the
  // server is gone, which keeps it valid for as long as the handler can write it.
  std::atomic<int> peerPort_{0};
  ScriptedServer server_;
};

// Reads back exactly msg.size() bytes within 5000 ms. Equality shows the bytes crossed the proxy
// in both directions.
void ExpectRoundTrip(TTCPBlockSocket& t, const std::string& msg) {
  t.SendString(msg);
  EXPECT_EQ(t.LastError(), 0) << t.LastErrorDesc();
  EXPECT_EQ(t.RecvBufferStr(static_cast<int32_t>(msg.size()), 5000), msg) << t.LastErrorDesc();
}

// A port on 127.0.0.1 where nothing listens.
std::string ClosedPort() { return std::to_string(tolvextest::RefusingPort()); }

// --- danted ---

class Danted : public ::testing::Test {
protected:
  // One danted serves the whole suite, while each test gets its own EchoTarget through the fixture
  // member.
  static void SetUpTestSuite() { proxy_ = ProxyPeer::Danted().release(); }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(proxy_->Ok()) << proxy_->Why(); }
  void Use(TTCPBlockSocket& t, TSocksType type) {
    t.SetSocksIP(proxy_->Host());
    t.SetSocksPort(proxy_->PortText());
    t.SetSocksType(type);
    t.SetSocksTimeout(5000);
  }
  static ProxyPeer* proxy_;
  EchoTarget target_;
};
ProxyPeer* Danted::proxy_ = nullptr;

TEST_F(Danted, ConnectCarriesBytesAndReportsTheProxysAddresses) {
  // The same checks run once over SOCKS5 and once over SOCKS4.
  for (const TSocksType type : {ST_Socks5, ST_Socks4}) {
    SCOPED_TRACE(type == ST_Socks5 ? "SOCKS5" : "SOCKS4");
    TTCPBlockSocket t;
    Use(t, type);
    t.Connect("127.0.0.1", target_.PortText());
    ASSERT_EQ(t.LastError(), 0) << t.LastErrorDesc() << proxy_->Log();
    EXPECT_TRUE(t.UsingSocks());
    ExpectRoundTrip(t, "through danted");
    EXPECT_EQ(t.GetRemoteSinIP(), "127.0.0.1");
    EXPECT_EQ(t.GetRemoteSinPort(), target_.Port());
    // The local address is the one the proxy reports for its end of the onward connection, so it
    // must equal the source port the target recorded.
    EXPECT_EQ(t.GetLocalSinIP(), "127.0.0.1");
    EXPECT_EQ(t.GetLocalSinPort(), target_.PeerPort()) << "the proxy's end of the onward connection";
  }
}

TEST_F(Danted, Socks5HostNameResolvedByTheProxy) {
  TTCPBlockSocket t;
  Use(t, ST_Socks5);
  t.Connect("localhost", target_.PortText());
  ASSERT_EQ(t.LastError(), 0) << t.LastErrorDesc() << proxy_->Log();
  // Over SOCKS5 the name is passed for the proxy to resolve, and the remote address reads back as
  // the name that was given, not as an address.
  EXPECT_EQ(t.GetRemoteSinIP(), "localhost");
  ExpectRoundTrip(t, "named");
}

TEST_F(Danted, Refusals) {
  struct Case {
    const char* name;
    TSocksType type;
    std::string host, port;
    int32_t socksError;
  };
  // The codes are the proxy's reply codes from the SOCKS standards: 91 is a SOCKS4 rejection, 2 is
  // a SOCKS5 "not allowed by ruleset", and 5 is a SOCKS5 "connection refused". Every refusal
  // surfaces as WSASYSNOTREADY, with the proxy's code left in SocksLastError.
  const Case cases[] = {
      {"SOCKS4a names are refused", ST_Socks4, "localhost", target_.PortText(), 91},
      {"target outside the rules", ST_Socks5, "10.255.255.1", "80", 2},
      {"target port closed", ST_Socks5, "127.0.0.1", ClosedPort(), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTCPBlockSocket t;
    Use(t, c.type);
    t.Connect(c.host, c.port);
    EXPECT_EQ(t.LastError(), WSASYSNOTREADY) << t.LastErrorDesc();
    EXPECT_EQ(t.SocksLastError(), c.socksError);
  }
}

// With a SOCKS5 BIND, Listen leaves the proxy listening and GetLocalSinPort gives the proxy's
// port. The peer connects straight to that port, and Accept returns the listening socket itself,
// which then carries the peer's traffic. "from the peer" is 13 bytes and "back" is 4.
TEST_F(Danted, BindAcceptsAPeerThroughTheProxy) {
  TTCPBlockSocket l;
  Use(l, ST_Socks5);
  l.Bind("127.0.0.1", "0");
  ASSERT_EQ(l.LastError(), 0);
  l.Listen();
  ASSERT_EQ(l.LastError(), 0) << l.LastErrorDesc() << proxy_->Log();
  EXPECT_EQ(l.GetLocalSinIP(), "127.0.0.1");
  const int proxyPort = l.GetLocalSinPort();
  ASSERT_GT(proxyPort, 0);

  TTCPBlockSocket peer;
  peer.Connect("127.0.0.1", std::to_string(proxyPort));
  ASSERT_EQ(peer.LastError(), 0) << peer.LastErrorDesc();
  EXPECT_EQ(l.Accept(), l.Socket());
  ASSERT_EQ(l.LastError(), 0) << l.LastErrorDesc() << proxy_->Log();
  EXPECT_EQ(l.GetRemoteSinIP(), "127.0.0.1");
  // The proxy reports the peer's address when the peer arrives, so the remote port must match the
  // peer's own local port.
  EXPECT_EQ(l.GetRemoteSinPort(), peer.GetLocalSinPort());

  peer.SendString("from the peer");
  EXPECT_EQ(l.RecvBufferStr(13, 5000), "from the peer");
  l.SendString("back");
  EXPECT_EQ(peer.RecvBufferStr(4, 5000), "back");
}

// --- microsocks ---

class Microsocks : public ::testing::Test {
protected:
  // The password contains a colon, so the user name and password must travel as separate fields.
  static void SetUpTestSuite() { proxy_ = ProxyPeer::Microsocks("alice", "wonder:land").release(); }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(proxy_->Ok()) << proxy_->Why(); }
  static ProxyPeer* proxy_;
  EchoTarget target_;
};
ProxyPeer* Microsocks::proxy_ = nullptr;

TEST_F(Microsocks, UserNameAndPassword) {
  struct Case {
    const char* user;
    const char* pass;
    bool ok;
  };
  const Case cases[] = {
      {"alice", "wonder:land", true},
      {"alice", "wrong", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.pass);
    TTCPBlockSocket t;
    t.SetSocksIP(proxy_->Host());
    t.SetSocksPort(proxy_->PortText());
    t.SetSocksTimeout(5000);
    t.SetSocksUsername(c.user);
    t.SetSocksPassword(c.pass);
    t.Connect("127.0.0.1", target_.PortText());
    // A rejected login leaves WSASYSNOTREADY, with UsingSocks false.
    if (!c.ok) {
      EXPECT_EQ(t.LastError(), WSASYSNOTREADY) << t.LastErrorDesc();
      EXPECT_FALSE(t.UsingSocks());
      continue;
    }
    ASSERT_EQ(t.LastError(), 0) << t.LastErrorDesc() << proxy_->Log();
    ExpectRoundTrip(t, "through microsocks");
    // microsocks does not tell its bound address; the reply's zeros come through.
    EXPECT_EQ(t.GetLocalSinIP(), "0.0.0.0");
    EXPECT_EQ(t.GetLocalSinPort(), 0);
  }
}

// --- squid and tinyproxy ---

class HttpProxies : public ::testing::Test {
protected:
  // The authenticating squid's password contains a space.
  static void SetUpTestSuite() {
    squid_ = ProxyPeer::Squid().release();
    squidAuth_ = ProxyPeer::Squid("bob", "s3cret pass").release();
    tinyproxy_ = ProxyPeer::Tinyproxy().release();
  }
  static void TearDownTestSuite() {
    delete squid_;
    delete squidAuth_;
    delete tinyproxy_;
    squid_ = squidAuth_ = tinyproxy_ = nullptr;
  }
  // An ASSERT failing in this helper returns only from Use. The calling test continues and then
  // fails on its own LastError check.
  static void Use(TTCPBlockSocket& t, const ProxyPeer* p) {
    ASSERT_TRUE(p->Ok()) << p->Why();
    t.SetHTTPTunnelIP(p->Host());
    t.SetHTTPTunnelPort(p->PortText());
    t.SetHTTPTunnelTimeout(10000);
  }
  static ProxyPeer* squid_;
  static ProxyPeer* squidAuth_;
  static ProxyPeer* tinyproxy_;
  EchoTarget target_;
};
ProxyPeer* HttpProxies::squid_ = nullptr;
ProxyPeer* HttpProxies::squidAuth_ = nullptr;
ProxyPeer* HttpProxies::tinyproxy_ = nullptr;

TEST_F(HttpProxies, TunnelCarriesBytes) {
  for (const ProxyPeer* p : {squid_, tinyproxy_}) {
    SCOPED_TRACE(p == squid_ ? "squid" : "tinyproxy");
    TTCPBlockSocket t;
    Use(t, p);
    t.Connect("127.0.0.1", target_.PortText());
    ASSERT_EQ(t.LastError(), 0) << t.LastErrorDesc() << p->Log();
    EXPECT_TRUE(t.HTTPTunnel());
    EXPECT_EQ(t.GetRemoteSinIP(), "127.0.0.1");
    EXPECT_EQ(t.GetRemoteSinPort(), target_.Port());
    // The payload looks like an HTTP request, but the target only echoes it, so getting it back
    // unchanged shows that the proxy forwards raw bytes after CONNECT.
    ExpectRoundTrip(t, "GET / HTTP/1.0\r\n\r\n");
  }
}

TEST_F(HttpProxies, SquidTunnelToABracketedIPv6Target) {
  std::unique_ptr<EchoTarget> v6;
  try {
    // EchoTarget throws runtime_error when it cannot listen on the IPv6 loopback, and the test
    // then skips.
    v6 = std::make_unique<EchoTarget>(true);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  TTCPBlockSocket t;
  Use(t, squid_);
  t.Connect("::1", v6->PortText());
  ASSERT_EQ(t.LastError(), 0) << t.LastErrorDesc() << squid_->Log();
  // An IPv6 target reads back in bracketed form.
  EXPECT_EQ(t.GetRemoteSinIP(), "[::1]");
  ExpectRoundTrip(t, "six");
}

TEST_F(HttpProxies, SquidBasicAuthentication) {
  struct Case {
    const char* user;
    const char* pass;
    int32_t error;
  };
  const Case cases[] = {
      {"", "", WSASYSNOTREADY},  // 407
      {"bob", "wrong", WSASYSNOTREADY},
      {"bob", "s3cret pass", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.pass);
    TTCPBlockSocket t;
    Use(t, squidAuth_);
    t.SetHTTPTunnelUser(c.user);
    t.SetHTTPTunnelPass(c.pass);
    t.Connect("127.0.0.1", target_.PortText());
    EXPECT_EQ(t.LastError(), c.error) << t.LastErrorDesc() << squidAuth_->Log();
    // A tunnel is in use only in the case that succeeded.
    EXPECT_EQ(t.HTTPTunnel(), c.error == 0);
    if (c.error == 0) ExpectRoundTrip(t, "authenticated");
  }
}

TEST_F(HttpProxies, RefusedTargets) {
  struct Case {
    const char* name;
    const ProxyPeer* proxy;
    const char* host;
  };
  // squid refuses targets outside loopback and tinyproxy refuses the filtered name. Both refusals
  // give WSASYSNOTREADY and leave no tunnel.
  const Case cases[] = {
      {"squid: outside loopback", squid_, "10.255.255.1"},
      {"tinyproxy: filtered name", tinyproxy_, "blocked.invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTCPBlockSocket t;
    Use(t, c.proxy);
    t.Connect(c.host, "80");
    EXPECT_EQ(t.LastError(), WSASYSNOTREADY) << t.LastErrorDesc();
    EXPECT_FALSE(t.HTTPTunnel());
  }
}

// --- TLS through the proxies ---

// The real TLS plugin over each path: the handshake runs on the connection
// the proxy carries, with the peer verified against the test CA.
TEST(TlsThroughProxies, HandshakeAndTrafficOverEachPath) {
  {
    // The probe lives in its own block so it is destroyed before the test goes on. Only the
    // OpenSSL plugin runs this test.
    TTCPBlockSocket probe;
    if (probe.SSL()->LibName() != "ssl_openssl") GTEST_SKIP() << "the OpenSSL libraries did not load";
  }
  const tolvextest::TestPki* pki = tolvextest::GetTestPki();
  ASSERT_NE(pki, nullptr);
  tolvextest::TempDir dir;
  const int port = tolvextest::FreePort();
  tolvextest::PeerProcess server;
  // With -www, openssl s_server answers an HTTP GET with a status page, and the loop checks that
  // page's first line.
  ASSERT_TRUE(server.StartAndWait(
      {tolvextest::FindProgram("openssl"), "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
       pki->server_cert, "-key", pki->server_key, "-www"},
      dir.Path() + "/s_server.log", "127.0.0.1", port))
      << server.Log();
  auto danted = ProxyPeer::Danted();
  auto squid = ProxyPeer::Squid();
  ASSERT_TRUE(danted->Ok()) << danted->Why();
  ASSERT_TRUE(squid->Ok()) << squid->Why();

  // The client code is the same over all three paths, which differ only in their proxy settings.
  // Connect runs first and SSLDoConnect second, so the handshake runs over whatever connection the
  // proxy carries. GetVerifyCert returning 0 means the certificate verified against the test CA.
  for (const char* path : {"direct", "socks", "tunnel"}) {
    SCOPED_TRACE(path);
    TTCPBlockSocket t;
    if (std::string(path) == "socks") {
      t.SetSocksIP(danted->Host());
      t.SetSocksPort(danted->PortText());
    } else if (std::string(path) == "tunnel") {
      t.SetHTTPTunnelIP(squid->Host());
      t.SetHTTPTunnelPort(squid->PortText());
    }
    t.SSL()->SetCertCAFile(pki->ca_cert);
    t.Connect("127.0.0.1", std::to_string(port));
    ASSERT_EQ(t.LastError(), 0) << t.LastErrorDesc();
    t.SSLDoConnect();
    ASSERT_EQ(t.LastError(), 0) << t.LastErrorDesc();
    ASSERT_TRUE(t.SSL()->SSLEnabled());
    EXPECT_EQ(t.SSL()->GetVerifyCert(), 0);
    t.SendString("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(t.RecvString(10000), "HTTP/1.0 200 ok") << t.LastErrorDesc();
    t.CloseSocket();
    // Closing the socket also turns TLS off on it.
    EXPECT_FALSE(t.SSL()->SSLEnabled());
  }
}

}  // namespace
}  // namespace tolvex
