// THTTPSend through real HTTP proxies (squid, tinyproxy) to a real nginx:
// plain requests with absolute targets, proxy Basic auth, and HTTPS through
// a CONNECT tunnel.
#include <tolvex/httpsend.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nginx_server.h"
#include "proxy_peers.h"
#include "test_pki.h"

using namespace tolvex;
using tolvextest::NginxServer;
using tolvextest::ProxyPeer;

namespace {

// TLS counts as available when the socket's SSL plugin is anything other than TSSLNone. The HTTPS
// tests skip on a TSSLNone plugin, reporting that there is no TLS library.
bool TlsAvailable() {
  TTCPBlockSocket s;
  return dynamic_cast<TSSLNone*>(s.SSL()) == nullptr;
}

// Squid takes seconds to start: one nginx and one of each proxy per binary.
class ProxyTest : public ::testing::Test {
protected:
  // Runs once before any test in the binary. TLS sites are configured only when GetTestPki
  // returned a PKI, so the plain tests still run without one. A failed nginx start is recorded in
  // nginx_ok_ rather than asserted here; SetUp then fails each test with the server log.
  static void SetUpTestSuite() {
    pki_ = tolvextest::GetTestPki();
    NginxServer::Options o;
    if (pki_) {
      // Both names use server_key, each with its own certificate.
      o.tls_sites = {{"localhost", pki_->server_cert, pki_->server_key},
                     {"other.test", pki_->other_cert, pki_->server_key}};
    }
    nginx_ = new NginxServer(o);
    nginx_->WriteFile("page.html", "<p>through the proxy</p>\n");
    nginx_->WriteFile("auth/a.txt", "members\n");
    nginx_ok_ = nginx_->Start();
    // The peers are released into raw static pointers that the fixture owns, and TearDownTestSuite
    // deletes them in reverse order of creation. Each test checks Ok() on its own proxy, so a
    // proxy that failed to start only fails the tests that use it.
    squid_ = ProxyPeer::Squid().release();
    squid_auth_ = ProxyPeer::Squid("puser", "ppass").release();
    tinyproxy_ = ProxyPeer::Tinyproxy().release();
  }
  static void TearDownTestSuite() {
    delete tinyproxy_;
    delete squid_auth_;
    delete squid_;
    delete nginx_;
  }
  void SetUp() override { ASSERT_TRUE(nginx_ok_) << nginx_->Log(); }

  // Points the client at proxy p, with a 10000 ms timeout. The port is handed over as text, the
  // form PortText gives.
  static void UseProxy(THTTPSend& h, const ProxyPeer& p) {
    h.SetTimeout(10000);
    h.SetProxyHost(p.Host());
    h.SetProxyPort(p.PortText());
  }

  static const tolvextest::TestPki* pki_;
  static NginxServer* nginx_;
  static bool nginx_ok_;
  static ProxyPeer* squid_;
  static ProxyPeer* squid_auth_;
  static ProxyPeer* tinyproxy_;
};
const tolvextest::TestPki* ProxyTest::pki_ = nullptr;
NginxServer* ProxyTest::nginx_ = nullptr;
bool ProxyTest::nginx_ok_ = false;
ProxyPeer* ProxyTest::squid_ = nullptr;
ProxyPeer* ProxyTest::squid_auth_ = nullptr;
ProxyPeer* ProxyTest::tinyproxy_ = nullptr;

TEST_F(ProxyTest, PlainRequestsThroughBothProxies) {
  for (ProxyPeer* p : {squid_, tinyproxy_}) {
    ASSERT_TRUE(p->Ok()) << p->Why();
    THTTPSend h;
    UseProxy(h, *p);
    h.SetUsername("user");
    h.SetPassword("secret");
    ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/page.html"))) << h.Sock()->LastErrorDesc();
    EXPECT_EQ(h.ResultCode(), 200);
    EXPECT_EQ(h.Document().DataString(), "<p>through the proxy</p>\n");
    // For a plain request through a proxy, TargetPort is the proxy's port, not nginx's.
    EXPECT_EQ(h.TargetPort(), p->PortText());
    // Origin credentials pass through the proxy untouched.
    h.Clear();
    ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/auth/a.txt")));
    EXPECT_EQ(h.ResultCode(), 200);
    EXPECT_EQ(h.Document().DataString(), "members\n");
  }
}

TEST_F(ProxyTest, ProxyBasicAuth) {
  ASSERT_TRUE(squid_auth_->Ok()) << squid_auth_->Why();
  THTTPSend h;
  UseProxy(h, *squid_auth_);
  // A refusal is still a completed exchange.
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/page.html")));
  // With no proxy credentials, squid_auth_ answers 407.
  EXPECT_EQ(h.ResultCode(), 407);
  h.SetProxyUser("puser");
  h.SetProxyPass("wrong");
  h.Clear();
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/page.html")));
  // A wrong password also gives 407, so the proxy checks the password itself and not merely that
  // credentials are present.
  EXPECT_EQ(h.ResultCode(), 407);
  h.SetProxyPass("ppass");
  h.Clear();
  // This is the same client, now with the right password. The Clear before each request keeps
  // every ResultCode tied to its own request.
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/page.html")));
  EXPECT_EQ(h.ResultCode(), 200);
  EXPECT_EQ(h.Document().DataString(), "<p>through the proxy</p>\n");
}

TEST_F(ProxyTest, KeepAliveToTheProxy) {
  ASSERT_TRUE(squid_->Ok()) << squid_->Why();
  THTTPSend h;
  UseProxy(h, *squid_);
  h.SetProtocol("1.1");
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/page.html")));
  // With protocol 1.1 the connection is kept, and AlivePort names the proxy, so the kept
  // connection goes to squid rather than to nginx.
  ASSERT_EQ(h.AlivePort(), squid_->PortText());
  // A new connection would have a new local port.
  const int32_t local_port = h.Sock()->GetLocalSinPort();
  h.Clear();
  ASSERT_TRUE(h.HTTPMethod("GET", nginx_->Url("/page.html")));
  EXPECT_EQ(h.ResultCode(), 200);
  // An unchanged local port shows that the second request reused the kept connection to the proxy.
  EXPECT_EQ(h.Sock()->GetLocalSinPort(), local_port);
}

TEST_F(ProxyTest, HttpsThroughAConnectTunnel) {
  if (!TlsAvailable() || !pki_) GTEST_SKIP() << "no TLS library or no openssl command";
  for (ProxyPeer* p : {squid_, squid_auth_}) {
    ASSERT_TRUE(p->Ok()) << p->Why();
    THTTPSend h;
    UseProxy(h, *p);
    if (p == squid_auth_) {
      h.SetProxyUser("puser");
      h.SetProxyPass("ppass");
    }
    // The test CA is set on the socket's SSL plugin before the request, so nginx's certificate can
    // be verified inside the tunnel.
    h.Sock()->SSL()->SetCertCAFile(pki_->ca_cert);
    ASSERT_TRUE(h.HTTPMethod("GET", nginx_->TlsUrl("localhost", "/sni"))) << h.Sock()->LastErrorDesc();
    EXPECT_EQ(h.ResultCode(), 200);
    EXPECT_EQ(h.Document().DataString(), "localhost\n");
    // The tunnel goes to the origin; the proxy is only its way there.
    EXPECT_EQ(h.TargetHost(), "localhost");
    EXPECT_EQ(h.TargetPort(), std::to_string(nginx_->TlsPort()));
    EXPECT_TRUE(h.Sock()->HTTPTunnel());
    // After the exchange through the tunnel, the test expects SNIHost() to read empty, even though
    // /sni answered "localhost".
    EXPECT_EQ(h.Sock()->SSL()->SNIHost(), "");
  }
}

// A CONNECT that the proxy refuses is not a completed exchange, unlike the plain 407 in
// ProxyBasicAuth. HTTPMethod returns false, the socket error is WSASYSNOTREADY, ResultCode reads
// 500, and no connection is kept.
TEST_F(ProxyTest, TunnelRefusedWithoutProxyCredentials) {
  if (!TlsAvailable() || !pki_) GTEST_SKIP() << "no TLS library or no openssl command";
  ASSERT_TRUE(squid_auth_->Ok()) << squid_auth_->Why();
  THTTPSend h;
  UseProxy(h, *squid_auth_);
  EXPECT_FALSE(h.HTTPMethod("GET", nginx_->TlsUrl("localhost", "/sni")));
  EXPECT_EQ(h.Sock()->LastError(), WSASYSNOTREADY);
  EXPECT_EQ(h.ResultCode(), 500);
  EXPECT_EQ(h.AliveHost(), "");
}

}  // namespace
