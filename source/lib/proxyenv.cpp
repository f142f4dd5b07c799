/*
 * Turns proxy settings, given as text or read from environment variables, into a TProxySetting and
 * loads one into a THTTPSend. ProxyFromEnvironment picks the variables to read from the URL's
 * scheme, returns no proxy when no_proxy/NO_PROXY lists the host (NoProxyMatches), and otherwise
 * parses the value with ParseProxyURL, putting the variable's name in front of any error.
 * ApplyProxy sends the HTTP kind to the client's proxy fields and the SOCKS kinds to its socket,
 * resetting the other side each time. Variables are read through a TEnvironmentGetter, so a caller
 * can supply its own in place of ProcessEnvironment.
 */
#include <tolvex/proxyenv.h>

#include <cstdlib>
#include <initializer_list>

#include <tolvex/httpsend.h>
#include <tolvex/tolvexcode.h>
#include <tolvex/tolvexip.h>
#include <tolvex/tolvexutil.h>

#include "internal/tolvextext.h"

namespace tolvex {

namespace {

// Only ASCII letters are lowered; every other byte stays as it is.
std::string Lower(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return S;
}

TProxySetting Refuse(const std::string& Text, const std::string& Why) {
  TProxySetting p;
  p.Error = "Proxy \"" + Text + "\": " + Why;
  return p;
}

// The raw bytes of an address text (4 or 16); "" for a name.
std::string AddressBytes(const std::string& Host) {
  if (IsIP(Host)) return IPToID(Host);
  if (IsIP6(Host)) {
    const TIp6Bytes b = StrToIp6(Host);
    return std::string(b.begin(), b.end());
  }
  return {};
}

// Whether the first Bits bits of A and B agree.
bool SamePrefix(const std::string& A, const std::string& B, uint64_t Bits) {
  // Walks A's bytes, taking whole bytes and then a partial mask: with Bits 10, byte 0 is compared
  // under 0xFF and byte 1 under 0xC0. Bits 0 matches anything. The caller keeps A and B the same
  // length and Bits within it.
  for (size_t i = 0; i < A.size() && Bits > 0; ++i) {
    const uint64_t take = Bits >= 8 ? 8 : Bits;
    const auto mask = static_cast<uint8_t>(0xFF << (8 - take));
    if ((static_cast<uint8_t>(A[i]) & mask) != (static_cast<uint8_t>(B[i]) & mask)) return false;
    Bits -= take;
  }
  return true;
}

// An entry without its ":port" and brackets.
std::string EntryHost(std::string E) {
  // "[::1]:8080" gives "::1"; without a "]" everything after the "[" is kept.
  if (!E.empty() && E[0] == '[') {
    const size_t close = E.find(']');
    return E.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  // One colon is a port; more make an IPv6 address.
  const size_t colon = E.find(':');
  // "host:80" becomes "host", while "fe80::1" stays whole.
  if (colon != std::string::npos && E.find(':', colon + 1) == std::string::npos) E.erase(colon);
  return E;
}

// Host arrives lowered and without trailing dots, and HostBytes is its address form. If either
// side is an address, both must be addresses of the same family, so an IPv4 entry never matches an
// IPv6 host and a name never matches an address entry.
bool EntryMatches(const std::string& Host, const std::string& HostBytes, std::string Entry) {
  std::string bitsText;
  const size_t slash = Entry.find('/');
  if (slash != std::string::npos) {
    bitsText = Entry.substr(slash + 1);
    Entry.erase(slash);
  }
  Entry = EntryHost(Entry);
  // A network written "fe80::/10" ends in "::", which the address check refuses.
  if (Entry.size() > 2 && Entry.compare(Entry.size() - 2, 2, "::") == 0) Entry += "0";
  const std::string entryBytes = AddressBytes(Entry);
  if (!entryBytes.empty() || !HostBytes.empty()) {
    if (entryBytes.size() != HostBytes.size() || entryBytes.empty()) return false;
    uint64_t bits = entryBytes.size() * 8;
    if (slash != std::string::npos) {
      uint64_t v = 0;
      if (!text::ParseDecimal(bitsText, bits, v)) return false;
      bits = v;
    }
    return SamePrefix(HostBytes, entryBytes, bits);
  }
  while (!Entry.empty() && Entry[0] == '.') Entry.erase(0, 1);
  while (!Entry.empty() && Entry.back() == '.') Entry.pop_back();
  if (Entry.empty()) return false;
  Entry = Lower(Entry);
  if (Host == Entry) return true;
  // Suffix match on a dot boundary: "example.com" (or ".example.com") matches "a.example.com" but
  // not "badexample.com".
  return Host.size() > Entry.size() && Host.compare(Host.size() - Entry.size(), Entry.size(), Entry) == 0 &&
         Host[Host.size() - Entry.size() - 1] == '.';
}

std::optional<std::string> FirstSet(const TEnvironmentGetter& Env, std::initializer_list<const char*> Names,
                                    std::string& Source) {
  for (const char* n : Names) {
    std::optional<std::string> v = Env(n);
    // An empty variable counts as unset, and the search goes on to the next name.
    if (v && !v->empty()) {
      Source = n;
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace

TEnvironmentGetter ProcessEnvironment() {
  return [](const std::string& Name) -> std::optional<std::string> {
    const char* v = std::getenv(Name.c_str());  // NOLINT(concurrency-mt-unsafe): read-only use
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

const char* ProxyKindName(TProxyKind Kind) {
  switch (Kind) {
    case TProxyKind::pkNone:
      return "none";
    case TProxyKind::pkHTTP:
      return "http";
    case TProxyKind::pkSOCKS4:
      return "socks4";
    case TProxyKind::pkSOCKS4a:
      return "socks4a";
    case TProxyKind::pkSOCKS5:
      return "socks5";
    case TProxyKind::pkSOCKS5h:
      return "socks5h";
  }
  // Values outside the enum also read as "none".
  return "none";
}

TProxySetting ParseProxyURL(const std::string& Text) {
  // Checked before trimming, and the error does not echo the text, so the bytes never reach an
  // error message.
  if (text::HasLineBreakOrNul(Text)) return Refuse("?", "line break or NUL in the proxy text");
  std::string rest = std::string(text::Trim(Text, text::TBlank::Control));
  TProxySetting p;
  p.Kind = TProxyKind::pkHTTP;
  const size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    const std::string s = Lower(rest.substr(0, scheme));
    if (s == "http")
      p.Kind = TProxyKind::pkHTTP;
    else if (s == "socks4")
      p.Kind = TProxyKind::pkSOCKS4;
    else if (s == "socks4a")
      p.Kind = TProxyKind::pkSOCKS4a;
    else if (s == "socks5")
      p.Kind = TProxyKind::pkSOCKS5;
    else if (s == "socks5h")
      p.Kind = TProxyKind::pkSOCKS5h;
    else
      return Refuse(Text, "unsupported proxy scheme \"" + s + "\" (http, socks4, socks4a, socks5, socks5h)");
    rest.erase(0, scheme + 3);
  }
  // Anything after the authority (a "/" some tools write) is ignored.
  std::string auth = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" splits, so an "@" inside the credentials stays with them.
  const size_t at = auth.rfind('@');
  if (at != std::string::npos) {
    const std::string cred = auth.substr(0, at);
    auth.erase(0, at + 1);
    // The first colon splits, so the password may itself contain colons.
    const size_t colon = cred.find(':');
    p.User = DecodeURL(cred.substr(0, colon));
    if (colon != std::string::npos) p.Password = DecodeURL(cred.substr(colon + 1));
  }
  std::string portText;
  if (!auth.empty() && auth[0] == '[') {
    const size_t close = auth.find(']');
    if (close == std::string::npos) return Refuse(Text, "no \"]\" after the IPv6 address");
    p.Host = auth.substr(1, close - 1);
    if (!IsIP6(p.Host)) return Refuse(Text, "\"" + p.Host + "\" in brackets is no IPv6 address");
    const std::string after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Refuse(Text, "text after the \"]\" that is no \":port\"");
      portText = after.substr(1);
    }
  } else {
    const size_t colon = auth.find(':');
    // Two or more colons without brackets would leave the port ambiguous.
    if (colon != std::string::npos && auth.find(':', colon + 1) != std::string::npos)
      return Refuse(Text, "write an IPv6 address in brackets");
    p.Host = auth.substr(0, colon);
    if (colon != std::string::npos) portText = auth.substr(colon + 1);
  }
  if (p.Host.empty()) return Refuse(Text, "no host");
  if (text::HasLineBreakOrNul(p.User) || text::HasLineBreakOrNul(p.Password))
    return Refuse(Text, "line break or NUL in the credentials");
  p.Port = "1080";
  if (!portText.empty()) {
    uint64_t v = 0;
    // Port 0 is refused; leading zeros are accepted and dropped, so "08080" is stored as "8080".
    if (!text::ParseDecimal(portText, 65535, v) || v == 0)
      return Refuse(Text, "port \"" + portText + "\" is not 1-65535");
    p.Port = std::to_string(v);
  }
  return p;
}

bool NoProxyMatches(const std::string& Host, const std::string& NoProxy) {
  std::string host = Host;
  // The host is normalised as the entries are: brackets off, trailing dots off, lowered.
  if (!host.empty() && host[0] == '[') host = EntryHost(host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  host = Lower(host);
  const std::string hostBytes = AddressBytes(host);
  size_t i = 0;
  while (i < NoProxy.size()) {
    // Entries may be separated by commas, spaces or tabs, and empty ones are skipped.
    const size_t end = NoProxy.find_first_of(", \t", i);
    const std::string entry = NoProxy.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end == std::string::npos ? NoProxy.size() : end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (EntryMatches(host, hostBytes, entry)) return true;
  }
  return false;
}

TProxySetting ProxyFromEnvironment(const std::string& URL, const TEnvironmentGetter& Env) {
  std::string prot, user, pass, host, port, path, para;
  ParseURL(URL, prot, user, pass, host, port, path, para);
  prot = Lower(prot);
  std::string source;
  std::optional<std::string> value;
  // For http only the lowercase http_proxy is read, never HTTP_PROXY.
  if (prot == "http")
    value = FirstSet(Env, {"http_proxy", "all_proxy", "ALL_PROXY"}, source);
  else if (prot == "https")
    value = FirstSet(Env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, source);
  else
    value = FirstSet(Env, {"all_proxy", "ALL_PROXY"}, source);
  // No variable set gives a default setting with no Error.
  if (!value) return {};
  std::optional<std::string> noProxy = Env("no_proxy");
  // A no_proxy that is set but empty still wins over NO_PROXY and matches nothing.
  if (!noProxy) noProxy = Env("NO_PROXY");
  if (noProxy && NoProxyMatches(host, *noProxy)) return {};
  TProxySetting p = ParseProxyURL(*value);
  if (!p.Error.empty()) p.Error = source + ": " + p.Error;
  p.Source = source;
  return p;
}

bool ApplyProxy(THTTPSend& Http, const TProxySetting& Proxy) {
  // A setting with an Error leaves the client untouched.
  if (!Proxy.Error.empty()) return false;
  TTCPBlockSocket* sock = Http.Sock();
  const bool http = Proxy.Kind == TProxyKind::pkHTTP;
  const bool socks = Proxy.IsSet() && !http;
  // The side not in use is reset to empty values and ports 8080 or 1080, so a proxy from an
  // earlier setting does not linger.
  Http.SetProxyHost(http ? Proxy.Host : "");
  Http.SetProxyPort(http ? Proxy.Port : "8080");
  Http.SetProxyUser(http ? Proxy.User : "");
  Http.SetProxyPass(http ? Proxy.Password : "");
  sock->SetSocksIP(socks ? Proxy.Host : "");
  sock->SetSocksPort(socks ? Proxy.Port : "1080");
  sock->SetSocksUsername(socks ? Proxy.User : "");
  sock->SetSocksPassword(socks ? Proxy.Password : "");
  const bool four = Proxy.Kind == TProxyKind::pkSOCKS4 || Proxy.Kind == TProxyKind::pkSOCKS4a;
  // The SOCKS type is set even when no SOCKS proxy is used: version 4 for socks4 and socks4a,
  // otherwise 5.
  sock->SetSocksType(four ? ST_Socks4 : ST_Socks5);
  // Who resolves names: the proxy for the "a" and "h" forms.
  sock->SetSocksResolver(!socks || Proxy.Kind == TProxyKind::pkSOCKS4a || Proxy.Kind == TProxyKind::pkSOCKS5h);
  return true;
}

}  // namespace tolvex
