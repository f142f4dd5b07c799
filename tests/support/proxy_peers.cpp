/*
 * Starts real SOCKS and HTTP proxies as child processes for tests. Each factory creates a
 * ProxyPeer, picks a free loopback port and writes a configuration into the peer's TempDir that
 * sends logs to the logs folder. It then calls Launch, which finds the program, starts it through
 * PeerProcess::StartAndWait on Host() and port_, and records ok_ and error_. The factories return
 * the object even when the start failed, so the caller checks Ok() and reads Why().
 */
#include "proxy_peers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace tolvextest {

namespace {

bool IsRoot() { return ::geteuid() == 0; }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

// dir_ is declared before logs_, so the TempDir already exists when its logs folder is created
// here.
ProxyPeer::ProxyPeer() {
  logs_ = dir_.Path() + "/logs";
  std::filesystem::create_directories(logs_);
  ::chmod(logs_.c_str(), 0777);
}

// Stopping first means the proxy has exited before dir_'s destructor removes its configuration and
// logs.
ProxyPeer::~ProxyPeer() { proc_.Stop(); }

bool ProxyPeer::Launch(const std::string& program, const std::vector<std::string>& args, int timeout_ms) {
  // An empty path means the program is in neither PATH nor the sbin folders; no process is started
  // then.
  const std::string path = FindProgram(program);
  if (path.empty()) {
    error_ = program + " is not installed";
    return false;
  }
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  // StartAndWait fails when the program exits before the port accepts, so each proxy must stay in
  // the foreground; its own output goes to stdout.log beside its other logs.
  ok_ = proc_.StartAndWait(argv, logs_ + "/stdout.log", Host(), port_, timeout_ms);
  if (!ok_) {
    error_ = program + " did not start on port " + std::to_string(port_);
    // Stop also ends a child that is still running when the timeout expires.
    proc_.Stop();
  }
  return ok_;
}

std::string ProxyPeer::Why() const { return error_ + "\n" + Log(); }

std::string ProxyPeer::Log() const {
  std::string out;
  std::error_code ec;
  // The error_code overload turns a missing folder into an empty result instead of an exception;
  // files come in directory order, each under a "--- name" header.
  for (const auto& e : std::filesystem::directory_iterator(logs_, ec)) {
    if (!e.is_regular_file()) continue;
    out += "--- " + e.path().filename().string() + "\n" + ReadFile(e.path().string());
  }
  return out;
}

std::unique_ptr<ProxyPeer> ProxyPeer::Danted() {
  std::unique_ptr<ProxyPeer> p(new ProxyPeer);
  p->port_ = FreePort();
  std::string conf = "logoutput: " + p->logs_ +
                     "/danted.log\n"
                     "internal: 127.0.0.1 port = " +
                     p->PortText() +
                     "\n"
                     "external: 127.0.0.1\n"
                     "clientmethod: none\n"
                     "socksmethod: none\n";
  // Only root can switch users, so these lines are added only then.
  if (IsRoot()) conf += "user.privileged: root\nuser.unprivileged: nobody\n";
  // Rules are matched top down: loopback clients may connect, SOCKS requests pass only between
  // loopback addresses, and the final block logs and rejects everything else.
  conf +=
      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
      "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect bind bindreply }\n"
      "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 log: error }\n";
  const std::string file = p->dir_.Write("danted.conf", conf);
  p->Launch("danted", {"-f", file, "-p", p->logs_ + "/danted.pid", "-N", "1"}, 15000);
  return p;
}

std::unique_ptr<ProxyPeer> ProxyPeer::Microsocks(const std::string& user, const std::string& pass) {
  std::unique_ptr<ProxyPeer> p(new ProxyPeer);
  p->port_ = FreePort();
  // It has no access rules; outgoing connections bound to 127.0.0.1 can only
  // reach loopback.
  p->Launch("microsocks", {"-i", "127.0.0.1", "-p", p->PortText(), "-u", user, "-P", pass, "-b", "127.0.0.1"}, 10000);
  return p;
}

std::unique_ptr<ProxyPeer> ProxyPeer::Squid(const std::string& user, const std::string& pass) {
  std::unique_ptr<ProxyPeer> p(new ProxyPeer);
  p->port_ = FreePort();
  const std::string& L = p->logs_;
  std::string conf = "http_port 127.0.0.1:" + p->PortText() +
                     "\n"
                     "pid_filename " +
                     L +
                     "/squid.pid\n"
                     "cache_log " +
                     L +
                     "/cache.log\n"
                     "access_log stdio:" +
                     L +
                     "/access.log\n"
                     "cache_store_log none\n"
                     "coredump_dir " +
                     L +
                     "\n"
                     "cache deny all\n"
                     "cache_mem 4 MB\n"
                     "visible_hostname localhost\n"
                     "netdb_filename none\n"
                     "pinger_enable off\n"
                     "shutdown_lifetime 0 seconds\n"
                     "dns_nameservers 127.0.0.1\n"
                     "acl to_loopback dst 127.0.0.0/8 ::1\n"
                     "acl from_loopback src 127.0.0.0/8 ::1\n"
                     "http_access deny !from_loopback\n"
                     "http_access deny !to_loopback\n";
  if (!user.empty()) {
    std::string out;
    const std::string pw = p->dir_.Path() + "/htpasswd";
    // -i reads the password from standard input, so it never shows in ps.
    if (RunCommand("printf '%s' '" + pass + "' | htpasswd -c -i -m " + pw + " '" + user + "'", &out) != 0) {
      p->error_ = "htpasswd failed: " + out;
      // Returning before Launch leaves ok_ false, with the htpasswd output in error_.
      return p;
    }
    ::chmod(pw.c_str(), 0644);
    const std::string helper = FindProgram("basic_ncsa_auth");
    conf += "auth_param basic program " + helper + " " + pw +
            "\n"
            "auth_param basic realm tolvex\n"
            "acl authed proxy_auth REQUIRED\n"
            "http_access deny !authed\n";
  }
  conf += "http_access allow all\n";
  const std::string file = p->dir_.Write("squid.conf", conf);
  // A service name of its own keeps concurrent instances apart.
  p->Launch("squid", {"-N", "-n", "tolvex" + p->PortText(), "-f", file}, 60000);
  return p;
}

std::unique_ptr<ProxyPeer> ProxyPeer::Tinyproxy() {
  std::unique_ptr<ProxyPeer> p(new ProxyPeer);
  p->port_ = FreePort();
  // Each line is an extended regular expression anchored at both ends, so only these exact host
  // names match.
  const std::string filter = p->dir_.Write("filter", "^127\\.0\\.0\\.1$\n^::1$\n^localhost$\n");
  std::string conf;
  // As with danted, the user switch is configured only when running as root.
  if (IsRoot()) conf += "User nobody\nGroup nogroup\n";
  conf += "Port " + p->PortText() +
          "\n"
          "Listen 127.0.0.1\n"
          "Timeout 60\n"
          "LogFile \"" +
          p->logs_ +
          "/tinyproxy.log\"\n"
          "LogLevel Info\n"
          "PidFile \"" +
          p->logs_ +
          "/tinyproxy.pid\"\n"
          "MaxClients 20\n"
          "Allow 127.0.0.1\n"
          // Only loopback targets pass the host filter.
          "Filter \"" +
          filter +
          "\"\n"
          "FilterDefaultDeny Yes\n"
          "FilterExtended Yes\n";
  const std::string file = p->dir_.Write("tinyproxy.conf", conf);
  // -d keeps tinyproxy in the foreground, so the child that PeerProcess tracks is the proxy
  // itself.
  p->Launch("tinyproxy", {"-d", "-c", file}, 10000);
  return p;
}

}  // namespace tolvextest
