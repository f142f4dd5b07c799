// Real proxies from Debian packages, started on a free 127.0.0.1 port with a
// configuration that lets them forward only to loopback addresses, and
// stopped when the object goes away. Configuration and logs live in a TempDir.
//
//   danted      SOCKS4 and SOCKS5 without authentication; CONNECT and BIND
//   microsocks  SOCKS5 with user name and password
//   squid       HTTP proxy with CONNECT, optionally with proxy Basic auth
//               (basic_ncsa_auth over an htpasswd file)
//   tinyproxy   HTTP proxy with CONNECT, a second implementation
//
// Run as root (as in CI), each drops to an unprivileged user that exists on
// Debian (nobody, or proxy for squid). Squid needs a few seconds to start:
// start each proxy once per test binary (a static fixture or Environment).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "peer_process.h"

namespace tolvextest {

class ProxyPeer {
public:
  ~ProxyPeer();
  ProxyPeer(const ProxyPeer&) = delete;
  ProxyPeer& operator=(const ProxyPeer&) = delete;

  static std::unique_ptr<ProxyPeer> Danted();
  static std::unique_ptr<ProxyPeer> Microsocks(const std::string& user, const std::string& pass);
  // With an empty user no authentication is asked for. The user name and
  // password must not contain a single quote (they pass through a shell).
  static std::unique_ptr<ProxyPeer> Squid(const std::string& user = "", const std::string& pass = "");
  static std::unique_ptr<ProxyPeer> Tinyproxy();

  // True when the proxy runs and accepts connections.
  bool Ok() const { return ok_; }
  // Why it is not running (program missing, start failure) with its logs.
  std::string Why() const;
  std::string Host() const { return "127.0.0.1"; }
  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  // The proxy's own log files and its standard output, for failure messages.
  std::string Log() const;

private:
  ProxyPeer();
  bool Launch(const std::string& program, const std::vector<std::string>& args, int timeout_ms);

  TempDir dir_;
  std::string logs_;  // world-writable folder for a proxy that drops privileges
  PeerProcess proc_;
  int port_ = 0;
  bool ok_ = false;
  std::string error_;
};

}  // namespace tolvextest
