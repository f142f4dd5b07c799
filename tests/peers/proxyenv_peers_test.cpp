// A proxy named the way the environment names it, applied to the client and
// used against a real SOCKS server (microsocks, with user name and password).
#include <tolvex/proxyenv.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include <tolvex/httpsend.h>

#include "proxy_peers.h"
#include "scripted_server.h"

using namespace tolvex;
using tolvextest::ProxyPeer;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;

namespace {

// The lambda captures a copy of Vars, so the getter outlives the map it was built from. Any name
// not in the map returns nullopt, so ProxyFromEnvironment sees only the variables a case lists.
TEnvironmentGetter Env(std::map<std::string, std::string> Vars) {
  return [Vars](const std::string& Name) -> std::optional<std::string> {
    const auto it = Vars.find(Name);
    if (it == Vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyEnvPeers, SocksProxyFromTheEnvironmentCarriesTheRequest) {
  // The user name contains a space and the password contains "@" and ":". In the proxy URLs they
  // appear percent-encoded as %20, %40 and %3A.
  auto socks = ProxyPeer::Microsocks("env user", "p@ss:word");
  ASSERT_TRUE(socks->Ok()) << socks->Why();
  ScriptedServer target([](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n", 3000);
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\nproxied");
  });
  const std::string url = "http://127.0.0.1:" + target.PortText() + "/";
  const std::string proxy = socks->Host() + ":" + socks->PortText();
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool ok;
    TErrorCategory category;
  };
  const Case cases[] = {
      {"socks5h with encoded credentials",
       {{"http_proxy", "socks5h://env%20user:p%40ss%3Aword@" + proxy}},
       true,
       TErrorCategory::ecNone},
      {"socks5 from ALL_PROXY",
       {{"ALL_PROXY", "socks5://env%20user:p%40ss%3Aword@" + proxy}},
       true,
       TErrorCategory::ecNone},
      // The wrong password shows the request really goes through the proxy.
      {"wrong password", {{"http_proxy", "socks5h://env%20user:wrong@" + proxy}}, false, TErrorCategory::ecProxy},
      {"no_proxy sends it direct",
       {{"http_proxy", "socks5h://env%20user:wrong@" + proxy}, {"no_proxy", "127.0.0.1"}},
       true,
       TErrorCategory::ecNone},
  };
  // A single client serves every case. The no_proxy case follows the failing case, so it succeeds
  // only if ApplyProxy with a direct setting replaces the SOCKS setting left by the case before.
  THTTPSend h;
  h.SetTimeout(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TProxySetting p = ProxyFromEnvironment(url, Env(c.vars));
    // An empty Error means the proxy value was understood.
    ASSERT_EQ(p.Error, "");
    ASSERT_TRUE(ApplyProxy(h, p));
    h.Clear();
    EXPECT_EQ(h.HTTPMethod("GET", url), c.ok) << h.ErrorText();
    EXPECT_EQ(h.ErrorCategory(), c.category) << h.ErrorText();
    if (c.ok) {
      EXPECT_EQ(h.ResultCode(), 200);
      EXPECT_EQ(h.Document().DataString(), "proxied");
    } else {
      EXPECT_TRUE(h.ErrorAtProxy());
      // The error text must name the proxy's host, which is the part of "host:port" before the
      // first colon.
      EXPECT_NE(h.ErrorText().find(proxy.substr(0, proxy.find(':'))), std::string::npos) << h.ErrorText();
    }
  }
}

}  // namespace
