/*
 * Runs a private nginx for tests out of a scratch directory. The constructor lays out the document
 * root, WriteFile and WriteSparseFile put content there, and Start writes nginx.conf from Config
 * and ServerBody, launches nginx and waits for its ports. Each Start stops any earlier run and
 * picks fresh ports, so the Url methods only hold after a successful Start.
 */
#include "nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tolvextest {

namespace {

// Binds a throwaway socket to ::1; if the socket or bind fails, the [::1] listen lines are left
// out of the config.
bool LoopbackIPv6Works() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A missing file yields an empty string, so Log and AccessLog can be read before nginx has written
// anything.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

NginxServer::NginxServer() : NginxServer(Options{}) {}

// The auth directory exists for files under /auth/, which ServerBody puts behind basic auth; tmp
// holds the temp paths that Config sets.
NginxServer::NginxServer(Options options) : options_(std::move(options)) {
  doc_root_ = dir_.Path() + "/www";
  std::filesystem::create_directories(doc_root_ + "/auth");
  std::filesystem::create_directories(dir_.Path() + "/tmp");
}

NginxServer::~NginxServer() { Stop(); }

// Leading slashes are stripped, so "/a/b.txt" lands at doc_root_/a/b.txt rather than being joined
// as an absolute path. Missing parents are created, and an existing file is truncated.
std::string NginxServer::WriteFile(const std::string& path, const std::string& content) const {
  std::string rel = path;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  const std::string full = doc_root_ + "/" + rel;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
  return full;
}

// Extends an empty file to size bytes with ftruncate, so large bodies need no written data;
// returns an empty string if open or truncate fails.
std::string NginxServer::WriteSparseFile(const std::string& path, int64_t size) const {
  const std::string full = WriteFile(path, "");
  const int fd = ::open(full.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok ? full : std::string{};
}

std::string NginxServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxServer::Url6(const std::string& path) const { return "http://[::1]:" + std::to_string(port_) + path; }

// The host is passed separately so a test can choose the SNI name that selects among tls_sites.
std::string NginxServer::TlsUrl(const std::string& host, const std::string& path) const {
  return "https://" + host + ":" + std::to_string(tls_port_) + path;
}

// Returns nginx.out, which also holds Start's missing-binary note, followed by error.log.
std::string NginxServer::Log() const {
  return ReadFile(dir_.Path() + "/nginx.out") + ReadFile(dir_.Path() + "/error.log");
}

std::string NginxServer::AccessLog() const { return ReadFile(dir_.Path() + "/access.log"); }

// The plain server and every TLS server get this same body. $connection in X-Connection lets tests
// see whether requests reused a connection.
std::string NginxServer::ServerBody() const {
  const std::string& d = dir_.Path();
  std::ostringstream s;
  s << "    root " << doc_root_ << ";\n"
    << "    add_header X-Connection $connection always;\n"
    << "    location / { }\n"
    << "    location /auth/ {\n"
    << "      auth_basic \"tolvex\";\n"
    << "      auth_basic_user_file " << d << "/htpasswd;\n"
    << "    }\n"
    // add_header in a location hides the server's, so X-Connection is repeated.
    << "    location = /cookie {\n"
    << "      add_header X-Connection $connection always;\n"
    << "      add_header Set-Cookie \"a=1; Path=/; HttpOnly\" always;\n"
    << "      add_header Set-Cookie \"b=2\" always;\n"
    << "      default_type text/plain;\n"
    << "      return 200 \"cookie\\n\";\n"
    << "    }\n"
    << "    location = /conn { default_type text/plain; return 200 \"$connection\\n\"; }\n"
    << "    location = /close { keepalive_timeout 0; default_type text/plain; return 200 \"close\\n\"; }\n"
    << "    location = /sni { default_type text/plain; return 200 \"$ssl_server_name\\n\"; }\n"
    << "    location = /echo {\n"
    << "      default_type text/plain;\n"
    << "      return 200 \"$request\\nHost: $http_host\\nCookie: $http_cookie\\n\";\n"
    << "    }\n"
    << options_.extra_server << "\n";
  return s.str();
}

// port_, tls_port_ and has_ipv6_ must already be set, since they go into the listen lines.
std::string NginxServer::Config() const {
  const std::string& d = dir_.Path();
  std::ostringstream s;
  s << "daemon off;\n"
    << "master_process on;\n"
    << "worker_processes 1;\n"
    << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << d << "/nginx.pid;\n"
    << "error_log " << d << "/error.log warn;\n"
    << "events { worker_connections 256; }\n"
    << "http {\n"
    << "  log_format tolvex '$connection \"$request\" $status \"$http_cookie\"';\n"
    << "  access_log " << d << "/access.log tolvex;\n"
    << "  client_body_temp_path " << d << "/tmp/body;\n"
    << "  proxy_temp_path " << d << "/tmp/proxy;\n"
    << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
    << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
    << "  scgi_temp_path " << d << "/tmp/scgi;\n"
    << "  types { text/html html htm; text/plain txt; application/octet-stream bin; }\n"
    << "  default_type application/octet-stream;\n"
    << "  sendfile on;\n"
    << "  keepalive_timeout 65;\n"
    << "  keepalive_requests 1000;\n"
    << options_.extra_http << "\n"
    << "  server {\n"
    << "    listen 127.0.0.1:" << port_ << ";\n";
  if (has_ipv6_) s << "    listen [::1]:" << port_ << ";\n";
  s << "    server_name localhost;\n" << ServerBody() << "  }\n";
  // The first TLS site is default_server, so a handshake whose SNI matches no server_name is
  // served by it.
  for (size_t i = 0; i < options_.tls_sites.size(); ++i) {
    const TlsSite& site = options_.tls_sites[i];
    s << "  server {\n"
      << "    listen 127.0.0.1:" << tls_port_ << " ssl" << (i == 0 ? " default_server" : "") << ";\n";
    if (has_ipv6_) s << "    listen [::1]:" << tls_port_ << " ssl" << (i == 0 ? " default_server" : "") << ";\n";
    s << "    server_name " << site.server_name << ";\n"
      << "    ssl_certificate " << site.cert_file << ";\n"
      << "    ssl_certificate_key " << site.key_file << ";\n"
      << ServerBody() << "  }\n";
  }
  s << "}\n";
  return s.str();
}

bool NginxServer::Start() {
  // Stopping first means a repeated Start never leaves an earlier nginx running.
  Stop();
  const std::string nginx = FindProgram("nginx");
  const std::string& d = dir_.Path();
  if (nginx.empty()) {
    dir_.Write("nginx.out", "nginx is not installed (scripts/deps.sh installs nginx-light)\n");
    return false;
  }
  // This is set before Config runs, because Config reads it.
  has_ipv6_ = options_.ipv6 && LoopbackIPv6Works();
  dir_.Write("htpasswd", options_.auth_user + ":{PLAIN}" + options_.auth_password + "\n");
  // A free port can be taken by someone else before nginx binds it: retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    tls_port_ = options_.tls_sites.empty() ? 0 : FreePort();
    // An attempt is skipped if no port was found or both picks collided. A tls_port_ of 0 alone
    // only means there are no TLS sites.
    if (port_ == 0 || port_ == tls_port_) continue;
    dir_.Write("nginx.conf", Config());
    ::unlink((d + "/error.log").c_str());
    const std::vector<std::string> argv = {nginx, "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    // A failed attempt stops the process and retries with new ports; after five failures Start
    // returns false.
    if (!process_.StartAndWait(argv, d + "/nginx.out", "127.0.0.1", port_, 10000)) {
      process_.Stop();
      continue;
    }
    // The TLS port is checked separately because StartAndWait is given only the plain port.
    if (tls_port_ != 0 && !WaitForPort("127.0.0.1", tls_port_, 5000)) {
      process_.Stop();
      continue;
    }
    return true;
  }
  return false;
}

void NginxServer::Stop() { process_.Stop(); }

}  // namespace tolvextest
