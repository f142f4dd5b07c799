// Proxies named by the environment, read the way command-line HTTP tools
// read them, and applied to a THTTPSend.
//
//   tolvex::TProxySetting p = tolvex::ProxyFromEnvironment(URL);
//   if (!p.Error.empty()) { /* a variable names no usable proxy: stop */ }
//   tolvex::ApplyProxy(Http, p);  // HTTP proxy, SOCKS proxy, or none
//
// Variables, first set (non-empty) wins:
//   http URLs   http_proxy (lower case only: HTTP_PROXY may come from a
//               CGI request's "Proxy:" header), then all_proxy, ALL_PROXY
//   https URLs  https_proxy, HTTPS_PROXY, then all_proxy, ALL_PROXY
// no_proxy (or NO_PROXY when no_proxy is unset): names and addresses that
// go direct, separated by commas or blanks. "*" matches every host; a name
// matches itself and its subdomains (a leading dot is ignored); an IP
// address matches itself, and an address/bits range matches its network.
// A ":port" on an entry is ignored, as is the URL's port.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tolvex {

class THTTPSend;

enum class TProxyKind : uint8_t {
  pkNone,     // direct connection
  pkHTTP,     // an HTTP proxy (CONNECT tunnel for https URLs)
  pkSOCKS4,   // SOCKS4, names resolved here
  pkSOCKS4a,  // SOCKS4a, names resolved by the proxy
  pkSOCKS5,   // SOCKS5, names resolved here
  pkSOCKS5h,  // SOCKS5, names resolved by the proxy
};

// A proxy to use, or none. Host has no brackets (an IPv6 address is bare).
struct TProxySetting {
  TProxyKind Kind = TProxyKind::pkNone;
  std::string Host;
  std::string Port;
  std::string User;      // percent-decoded
  std::string Password;  // percent-decoded
  // Why the proxy text could not be used ("" when it could). Kind is then
  // pkNone: a caller that goes direct anyway would bypass the proxy the
  // user asked for, so check it.
  std::string Error;
  // The variable the setting came from ("" when none or parsed directly).
  std::string Source;

  bool IsSet() const { return Kind != TProxyKind::pkNone; }
};

// Looks up an environment variable; nullopt when it is not set.
using TEnvironmentGetter = std::function<std::optional<std::string>(const std::string& Name)>;
// The process environment (getenv).
TEnvironmentGetter ProcessEnvironment();

// "[scheme://][user[:password]@]host[:port][/]" with the schemes http,
// socks4, socks4a, socks5 and socks5h; without a scheme it is http, without
// a port 1080. An IPv6 host is written in brackets. Error says what is wrong.
TProxySetting ParseProxyURL(const std::string& Text);
// Whether Host (a name or an address, brackets allowed) goes direct by the
// no_proxy list NoProxy.
bool NoProxyMatches(const std::string& Host, const std::string& NoProxy);
// The proxy for URL by the environment Env (the process's by default).
TProxySetting ProxyFromEnvironment(const std::string& URL, const TEnvironmentGetter& Env = ProcessEnvironment());
// Sets Http's HTTP proxy settings or its socket's SOCKS settings from Proxy
// and clears the other kind; pkNone clears both. False (and nothing
// changed) when Proxy.Error is set.
bool ApplyProxy(THTTPSend& Http, const TProxySetting& Proxy);

// Short lower-case name of a kind: "none", "http", "socks4", "socks4a",
// "socks5", "socks5h".
const char* ProxyKindName(TProxyKind Kind);

}  // namespace tolvex
