/*
 * Parses --resolve entries, swaps a URL's host for a fixed address, gives the authority for the
 * Host line, and picks the proxy. HostSpan alone decides where the host sits in a URL; ReplaceHost
 * and Authority both use its span, so a change there changes both. ChooseProxy lets -x override
 * the environment, and lets --noproxy override no_proxy either way.
 */
#include "tolvexget_route.h"

#include <algorithm>
#include <cctype>

#include <tolvex/tolvexip.h>
#include <tolvex/tolvexutil.h>
#include "tolvexget_options.h"

using namespace tolvex;

namespace tolvexget {

namespace {

std::string Lower(std::string Text) {
  std::transform(Text.begin(), Text.end(), Text.begin(),
                 [](unsigned char C) { return static_cast<char>(std::tolower(C)); });
  return Text;
}

// [begin, end) of the host in URL's authority; npos when there is none.
void HostSpan(const std::string& URL, size_t& Begin, size_t& End) {
  const auto scheme = URL.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t stop = URL.find_first_of("/?#", start);
  if (stop == std::string::npos) stop = URL.size();
  const auto at = URL.rfind('@', stop);
  // The last '@' before the path ends the user information, so a password holding '@' still leaves
  // Begin at the host.
  if (at != std::string::npos && at >= start) start = at + 1;
  Begin = start;
  if (start < stop && URL[start] == '[') {
    const auto close = URL.find(']', start);
    End = close == std::string::npos || close > stop ? stop : close + 1;
    return;
  }
  const auto colon = URL.find(':', start);
  End = colon == std::string::npos || colon > stop ? stop : colon;
}

}  // namespace

std::map<std::string, std::string> ParseResolve(const std::vector<std::string>& Entries) {
  std::map<std::string, std::string> out;
  for (const auto& entry : Entries) {
    const auto bad = [&] { return UsageError{"--resolve: expected HOST:PORT:ADDR, got '" + entry + "'"}; };
    const auto first = entry.find(':');
    if (first == std::string::npos || first == 0) throw bad();
    const auto second = entry.find(':', first + 1);
    if (second == std::string::npos) throw bad();
    std::string host = Lower(entry.substr(0, first));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string digits = entry.substr(first + 1, second - first - 1);
    // Checking the digits first keeps signs, spaces and text away from stoi; the port must be 1 to
    // 65535.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) throw bad();
    const int port = std::stoi(digits);
    if (port < 1 || port > 65535) throw bad();
    std::string addr = entry.substr(second + 1);
    if (addr.size() > 2 && addr.front() == '[' && addr.back() == ']') addr = addr.substr(1, addr.size() - 2);
    // Only an address: a name here would be looked up anyway.
    if (!IsIP(addr) && !IsIP6(addr)) throw bad();
    out[host + ":" + std::to_string(port)] = addr;
  }
  return out;
}

std::string ReplaceHost(const std::string& URL, const std::string& Addr) {
  size_t begin = 0, end = 0;
  HostSpan(URL, begin, end);
  const std::string shown = Addr.find(':') != std::string::npos ? "[" + Addr + "]" : Addr;
  return URL.substr(0, begin) + shown + URL.substr(end);
}

std::string Authority(const std::string& URL) {
  size_t begin = 0, end = 0;
  HostSpan(URL, begin, end);
  size_t stop = URL.find_first_of("/?#", end);
  if (stop == std::string::npos) stop = URL.size();
  return URL.substr(begin, stop - begin);
}

TProxySetting ChooseProxy(const std::string& URL, const std::string* Given, const std::string* NoProxy,
                          const TEnvironmentGetter& Env) {
  TProxySetting none;
  std::string prot, user, pass, host, port, path, para;
  ParseURL(URL, prot, user, pass, host, port, path, para);
  // With -x given the environment is not read: an empty value means no proxy, and a --noproxy
  // match on the host bypasses it.
  if (Given != nullptr) {
    if (Given->empty()) return none;
    if (NoProxy != nullptr && NoProxyMatches(host, *NoProxy)) return none;
    return ParseProxyURL(*Given);
  }
  if (NoProxy == nullptr) return ProxyFromEnvironment(URL, Env);
  // --noproxy stands in for no_proxy and NO_PROXY.
  const std::string list = *NoProxy;
  // The wrapper answers both no_proxy spellings with the copied list and passes other names to
  // Env, which it holds by reference.
  return ProxyFromEnvironment(URL, [&Env, list](const std::string& Name) -> std::optional<std::string> {
    if (Name == "no_proxy" || Name == "NO_PROXY") return list;
    return Env(Name);
  });
}

}  // namespace tolvexget
