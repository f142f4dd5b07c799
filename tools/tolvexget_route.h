// Where a request goes: --resolve's fixed addresses, and the proxy from -x,
// --noproxy and the environment.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <tolvex/proxyenv.h>

namespace tolvexget {

// --resolve HOST:PORT:ADDR entries by "host:port" (the host in lower case,
// without brackets). Throws UsageError for an entry that is not HOST:PORT:ADDR.
std::map<std::string, std::string> ParseResolve(const std::vector<std::string>& Entries);

// The URL with its host replaced by Addr (bracketed when IPv6); the scheme,
// user information, port, path and query stay.
std::string ReplaceHost(const std::string& URL, const std::string& Addr);

// "host[:port]" of the URL as written, for the Host line.
std::string Authority(const std::string& URL);

// The proxy for URL: -x (Given, "" for none), else the environment, with
// --noproxy (NoProxy) in place of no_proxy when given.
tolvex::TProxySetting ChooseProxy(const std::string& URL, const std::string* Given, const std::string* NoProxy,
                                  const tolvex::TEnvironmentGetter& Env = tolvex::ProcessEnvironment());

}  // namespace tolvexget
