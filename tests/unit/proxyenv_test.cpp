// Proxies from the environment: the proxy text, the no_proxy list, which
// variable applies to which URL, and what applying a choice sets.
#include <tolvex/proxyenv.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include <tolvex/httpsend.h>

using namespace tolvex;

namespace {

TEST(ProxyEnv, ParsesProxyTexts) {
  // One row holds an input text and the fields ParseProxyURL must yield from it; an empty user or
  // password means none was given.
  struct Case {
    const char* text;
    TProxyKind kind;
    const char* host;
    const char* port;
    const char* user;
    const char* pass;
  };
  const Case cases[] = {
      {"proxy.example:3128", TProxyKind::pkHTTP, "proxy.example", "3128", "", ""},
      {"http://proxy.example", TProxyKind::pkHTTP, "proxy.example", "1080", "", ""},
      {"HTTP://proxy.example:8080/", TProxyKind::pkHTTP, "proxy.example", "8080", "", ""},
      {"socks4://10.0.0.1:1081", TProxyKind::pkSOCKS4, "10.0.0.1", "1081", "", ""},
      {"socks4a://h:1", TProxyKind::pkSOCKS4a, "h", "1", "", ""},
      {"socks5://[::1]:1080", TProxyKind::pkSOCKS5, "::1", "1080", "", ""},
      {"socks5h://[fe80::1]", TProxyKind::pkSOCKS5h, "fe80::1", "1080", "", ""},
      {"http://al%40ce:p%3Ass@h:1", TProxyKind::pkHTTP, "h", "1", "al@ce", "p:ss"},
      {"http://user@h:2", TProxyKind::pkHTTP, "h", "2", "user", ""},
      // An unencoded "@" in the password: the last one ends the credentials.
      {"http://u:p@ss@h:3", TProxyKind::pkHTTP, "h", "3", "u", "p@ss"},
      {"  http://h:4  ", TProxyKind::pkHTTP, "h", "4", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TProxySetting p = ParseProxyURL(c.text);
    EXPECT_EQ(p.Error, "");
    EXPECT_EQ(p.Kind, c.kind);
    EXPECT_EQ(p.Host, c.host);
    EXPECT_EQ(p.Port, c.port);
    EXPECT_EQ(p.User, c.user);
    EXPECT_EQ(p.Password, c.pass);
  }
  // Each bad text is paired with a fragment its Error must contain, so the cause of the failure is
  // checked without pinning the whole message. Ports 0, 65536 and "80x" all fall outside 1-65535.
  // "::1:1080" is an IPv6 address without brackets. "%0a" decodes to a line break inside the
  // password.
  const std::pair<const char*, const char*> bad[] = {
      {"https://h:1", "unsupported proxy scheme"},
      {"ftp://h", "unsupported"},
      {"::1:1080", "brackets"},
      {"[::1:1080", "]"},
      {"[nothost]:1", "no IPv6"},
      {"h:0", "1-65535"},
      {"h:65536", "1-65535"},
      {"h:80x", "1-65535"},
      {"http://:8080", "no host"},
      {"", "no host"},
      {"http://u:p%0a@h:1", "line break"},
      {"[::1]x", "port"},
  };
  for (const auto& [text, why] : bad) {
    SCOPED_TRACE(text);
    const TProxySetting p = ParseProxyURL(text);
    // A failed parse must both report why and leave the setting unset.
    EXPECT_FALSE(p.IsSet());
    EXPECT_NE(p.Error.find(why), std::string::npos) << p.Error;
  }
}

TEST(ProxyEnv, NoProxyListMatchesLikeTheCommandLineTools) {
  struct Case {
    const char* host;
    const char* list;
    bool direct;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"www.example.com", "example.com", true},
      {"www.example.com", ".example.com", true},
      {"EXAMPLE.com.", "example.COM", true},
      {"badexample.com", "example.com", false},
      {"example.com", "www.example.com", false},
      {"example.org", "example.com, other.net", false},
      {"other.net", "example.com, other.net", true},
      {"other.net", "example.com other.net", true},
      {"anything", "*", true},
      {"anything", "a,*", true},
      {"example.com", "example.com:8080", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", false},
      {"127.0.0.2", "127.0.0.0/8", true},
      {"128.0.0.1", "127.0.0.0/8", false},
      {"10.1.2.3", "10.1.0.0/16", true},
      {"::1", "::1", true},
      {"[::1]", "[::1]:80", true},
      {"::1", "0:0:0:0:0:0:0:1", true},
      {"fe80::1", "fe80::/16", true},
      {"fe81::1", "fe80::/16", false},
      // An address does not match a name's suffix, nor a name an address.
      {"127.0.0.1", "0.0.1", false},
      {"localhost", "127.0.0.1", false},
      {"h", "", false},
      {"h", " , ,", false},
  };
  for (const Case& c : cases) {
    // The trace shows both the host and the list of a failing row.
    SCOPED_TRACE(std::string(c.host) + " in \"" + c.list + "\"");
    EXPECT_EQ(NoProxyMatches(c.host, c.list), c.direct);
  }
}

// For http URLs only lower-case http_proxy counts, while for https both https_proxy and
// HTTPS_PROXY count, lower case first. all_proxy and then ALL_PROXY are the fallback, and an empty
// value counts as unset. no_proxy is read before NO_PROXY, and only the first one set is used: in
// "no_proxy before NO_PROXY", "y" does not match x, so the proxy applies even though NO_PROXY is
// "*".
TEST(ProxyEnv, PicksTheVariableForTheURL) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    const char* url;
    const char* source;  // "" for a direct connection
    const char* host;
  };
  const Case cases[] = {
      {"http_proxy for http", {{"http_proxy", "hp:1"}, {"https_proxy", "sp:2"}}, "http://x/", "http_proxy", "hp"},
      {"https_proxy for https", {{"http_proxy", "hp:1"}, {"https_proxy", "sp:2"}}, "https://x/", "https_proxy", "sp"},
      {"HTTP_PROXY ignored", {{"HTTP_PROXY", "hp:1"}}, "http://x/", "", ""},
      {"HTTP_PROXY ignored, all_proxy used",
       {{"HTTP_PROXY", "hp:1"}, {"ALL_PROXY", "ap:3"}},
       "http://x/",
       "ALL_PROXY",
       "ap"},
      {"HTTPS_PROXY taken", {{"HTTPS_PROXY", "sp:2"}}, "https://x/", "HTTPS_PROXY", "sp"},
      {"lower case first", {{"https_proxy", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "https://x/", "https_proxy", "a"},
      {"all_proxy fallback", {{"all_proxy", "socks5h://ap:3"}}, "https://x/", "all_proxy", "ap"},
      {"all_proxy before ALL_PROXY", {{"all_proxy", "a:1"}, {"ALL_PROXY", "b:1"}}, "http://x/", "all_proxy", "a"},
      {"empty means unset", {{"http_proxy", ""}, {"all_proxy", "ap:3"}}, "http://x/", "all_proxy", "ap"},
      {"no_proxy suffix", {{"http_proxy", "hp:1"}, {"no_proxy", "example.com"}}, "http://www.example.com:81/", "", ""},
      {"NO_PROXY when no_proxy unset", {{"http_proxy", "hp:1"}, {"NO_PROXY", "*"}}, "http://x/", "", ""},
      {"no_proxy before NO_PROXY",
       {{"http_proxy", "hp:1"}, {"no_proxy", "y"}, {"NO_PROXY", "*"}},
       "http://x/",
       "http_proxy",
       "hp"},
      {"no_proxy bracketed address", {{"http_proxy", "hp:1"}, {"no_proxy", "::1"}}, "http://[::1]:8080/", "", ""},
      {"nothing set", {}, "http://x/", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's map is copied into a local that outlives the call, and the lookup lambda captures
    // that local by reference.
    const Env env = c.env;
    // The lambda answers each variable lookup from the row's map and returns nullopt for a name it
    // lacks, so each row fixes exactly which variables exist.
    const TProxySetting p = ProxyFromEnvironment(c.url, [&env](const std::string& n) -> std::optional<std::string> {
      const auto it = env.find(n);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(p.Error, "");
    EXPECT_EQ(p.Source, c.source);
    EXPECT_EQ(p.Host, c.host);
    // A setting is in use exactly when it names a source variable; an empty source means a direct
    // connection.
    EXPECT_EQ(p.IsSet(), std::string(c.source) != "");
  }
  // A variable that names no usable proxy is an error, not a direct connection.
  const TProxySetting bad = ProxyFromEnvironment("http://x/", [](const std::string& n) -> std::optional<std::string> {
    if (n == "http_proxy") return std::string("https://secure-proxy:443");
    return std::nullopt;
  });
  EXPECT_FALSE(bad.IsSet());
  EXPECT_NE(bad.Error.find("http_proxy"), std::string::npos) << bad.Error;
  THTTPSend h;
  h.SetProxyHost("kept");
  // Applying a setting that carries an error returns false and leaves the proxy host set earlier
  // on the sender untouched.
  EXPECT_FALSE(ApplyProxy(h, bad));
  EXPECT_EQ(h.ProxyHost(), "kept");
}

// An HTTP proxy fills the sender's proxy host, port and credentials while the socket's SOCKS
// address stays empty. A SOCKS proxy clears the HTTP proxy host and fills the socket's SOCKS
// fields. An empty setting clears both.
TEST(ProxyEnv, ApplyingSetsOneKindAndClearsTheOther) {
  THTTPSend h;
  // s is the socket held by h, read after each apply, so the SOCKS rows act on the same objects
  // one after another.
  TTCPBlockSocket& s = *h.Sock();
  ASSERT_TRUE(ApplyProxy(h, ParseProxyURL("http://u:p@hp:3128")));
  EXPECT_EQ(h.ProxyHost(), "hp");
  EXPECT_EQ(h.ProxyPort(), "3128");
  EXPECT_EQ(h.ProxyUser(), "u");
  EXPECT_EQ(h.ProxyPass(), "p");
  EXPECT_EQ(s.SocksIP(), "");

  struct Case {
    const char* text;
    TSocksType type;
    bool proxyResolves;
  };
  // socks4a and socks5h map to the same TSocksType as socks4 and socks5. They differ only in
  // SocksResolver, which is true when the proxy resolves names.
  for (const Case& c : {Case{"socks4://sp:1", ST_Socks4, false}, Case{"socks4a://sp:1", ST_Socks4, true},
                        Case{"socks5://sp:1", ST_Socks5, false}, Case{"socks5h://a:b@sp:1", ST_Socks5, true}}) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(ApplyProxy(h, ParseProxyURL(c.text)));
    EXPECT_EQ(h.ProxyHost(), "");
    EXPECT_EQ(s.SocksIP(), "sp");
    EXPECT_EQ(s.SocksPort(), "1");
    EXPECT_EQ(s.SocksType(), c.type);
    EXPECT_EQ(s.SocksResolver(), c.proxyResolves);
  }
  // Only the last row, socks5h, carried credentials, so these are its "a" and "b".
  EXPECT_EQ(s.SocksUsername(), "a");
  EXPECT_EQ(s.SocksPassword(), "b");
  // A default-constructed setting means a direct connection: applying it succeeds and clears the
  // HTTP proxy host, the SOCKS address and the SOCKS user.
  ASSERT_TRUE(ApplyProxy(h, TProxySetting{}));
  EXPECT_EQ(h.ProxyHost(), "");
  EXPECT_EQ(s.SocksIP(), "");
  EXPECT_EQ(s.SocksUsername(), "");
}

}  // namespace
