// Debian's nginx as a real HTTP (and HTTPS) peer on loopback.
//
// Everything lives in a TempDir of its own: the config, the document root,
// the pid file, the logs and nginx's temp folders. nginx runs in the
// foreground as a master with one worker (as root in CI, where it keeps the
// worker as root too) and is stopped by the destructor.
//
//   tolvextest::NginxServer nginx;
//   nginx.WriteFile("hello.txt", "hi");      // before or after Start
//   ASSERT_TRUE(nginx.Start()) << nginx.Log();
//   http.HTTPMethod("GET", nginx.Url("/hello.txt"));
//
// Built-in locations of the plain server (and of every HTTPS site):
//   /            static files from DocRoot(); ranges, HEAD, 404 page with a body
//   /auth/       files from DocRoot()/auth behind Basic auth (AuthUser/AuthPassword)
//   /cookie      200 "cookie\n" with "Set-Cookie: a=1; Path=/; HttpOnly" and
//                "Set-Cookie: b=2"
//   /conn        200 with the connection's serial number and "\n" as the body
//   /close       200 "close\n" with "Connection: close" (keep-alive disabled)
//   /sni         200 with the server name the TLS client announced and "\n"
//   /echo        200 with the request line, then "Host: " and "Cookie: " lines
//                holding what the client sent, each ending with "\n"
// Every response carries "X-Connection: <serial>" (nginx's $connection):
// two responses with the same value came over the same TCP connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "peer_process.h"

namespace tolvextest {

class NginxServer {
public:
  // One name-based HTTPS site; the first one is the default server (the
  // answer to a handshake without or with an unknown server name).
  struct TlsSite {
    std::string server_name;
    std::string cert_file;  // PEM
    std::string key_file;   // PEM
  };

  struct Options {
    // Also listen on [::1] (same port) when the machine has IPv6 loopback.
    bool ipv6 = true;
    // Non-empty: one more listener (TlsPort()) serving these sites.
    std::vector<TlsSite> tls_sites;
    // Raw directives added inside http { } and inside every server { }.
    std::string extra_http;
    std::string extra_server;
    // Credentials accepted by /auth/.
    std::string auth_user = "user";
    std::string auth_password = "secret";
  };

  NginxServer();
  explicit NginxServer(Options options);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Writes the config and starts nginx; true once it accepts connections.
  // On false, Log() tells why (also when nginx is not installed).
  bool Start();
  void Stop();

  // Writes DocRoot()/path (folders created) and returns the full file path.
  std::string WriteFile(const std::string& path, const std::string& content) const;
  // A file of `size` bytes without writing them (sparse, reads as zeros):
  // for large-download benchmarks. Returns the full path, "" on failure.
  std::string WriteSparseFile(const std::string& path, int64_t size) const;

  const std::string& DocRoot() const { return doc_root_; }
  const std::string& Dir() const { return dir_.Path(); }
  int Port() const { return port_; }
  int TlsPort() const { return tls_port_; }
  bool HasIPv6() const { return has_ipv6_; }
  const Options& Opts() const { return options_; }
  // "http://127.0.0.1:<port>" followed by path ("/x" style).
  std::string Url(const std::string& path = "/") const;
  // "http://[::1]:<port>" followed by path; only meaningful when HasIPv6().
  std::string Url6(const std::string& path = "/") const;
  // "https://<host>:<tls port>" followed by path.
  std::string TlsUrl(const std::string& host, const std::string& path = "/") const;

  // nginx's own output and error log.
  std::string Log() const;
  // The access log: one line per request:
  //   <connection> "<request line>" <status> "<Cookie header>"
  std::string AccessLog() const;

private:
  std::string Config() const;
  std::string ServerBody() const;
  TempDir dir_;
  Options options_;
  std::string doc_root_;
  int port_ = 0;
  int tls_port_ = 0;
  bool has_ipv6_ = false;
  PeerProcess process_;
};

}  // namespace tolvextest
