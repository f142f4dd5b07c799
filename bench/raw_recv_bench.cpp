// The physical upper bound for the HTTP benchmarks, and their chunked source.
//
//   raw_recv_bench get HOST PORT PATH         one GET, then recv() into a
//                                             256 KiB buffer until the close
//   raw_recv_bench keepalive HOST PORT PATH N N GETs over one HTTP/1.1
//                                             connection, minimal parsing
//   raw_recv_bench serve PORT SIZE CHUNK      serves SIZE bytes per request:
//                                             "/chunked..." in CHUNK-byte
//                                             chunks, anything else with a
//                                             Content-Length; runs until killed
//
// bench/run_benchmarks.sh drives it. Plain BSD sockets on purpose: this is
// what any HTTP client on this machine could reach at best.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kBufferSize = 256 * 1024;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int Connect(const char* host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::inet_pton(AF_INET, host, &sa.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int Get(const char* host, int port, const char* path) {
  std::vector<char> buffer(kBufferSize);
  const double t0 = Now();
  const int fd = Connect(host, port);
  const std::string req = std::string("GET ") + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  SendAll(fd, req.data(), req.size());
  long long total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += n;
  }
  ::close(fd);
  const double s = Now() - t0;
  std::printf("raw get: %lld bytes in %.3f s, %.1f MiB/s\n", total, s, static_cast<double>(total) / s / 1048576.0);
  return 0;
}

// Reads one response (header block, then Content-Length bytes) into `buf`
// holding `have` bytes already; returns the bytes left over for the next one.
bool ReadResponse(int fd, std::vector<char>& buf, size_t& have) {
  size_t header_end = std::string::npos;
  for (;;) {
    const std::string_view view(buf.data(), have);
    header_end = view.find("\r\n\r\n");
    if (header_end != std::string::npos) break;
    const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  const std::string_view head(buf.data(), header_end);
  const auto at = head.find("Content-Length: ");
  if (at == std::string::npos) return false;
  const size_t length = std::strtoull(buf.data() + at + 16, nullptr, 10);
  size_t need = header_end + 4 + length;
  while (have < need) {
    if (need > buf.size()) {
      // Larger than the buffer: count and drop.
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return false;
      need -= static_cast<size_t>(n);
      continue;
    }
    const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  std::memmove(buf.data(), buf.data() + need, have - need);
  have -= need;
  return true;
}

int KeepAlive(const char* host, int port, const char* path, int count) {
  std::vector<char> buffer(kBufferSize);
  size_t have = 0;
  const double t0 = Now();
  const int fd = Connect(host, port);
  const std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  int done = 0;
  for (; done < count; ++done)
    if (!SendAll(fd, req.data(), req.size()) || !ReadResponse(fd, buffer, have)) break;
  ::close(fd);
  const double s = Now() - t0;
  std::printf("raw keep-alive: %d requests in %.3f s, %.0f requests/s\n", done, s, done / s);
  return done == count ? 0 : 1;
}

int Serve(int port, long long size, int chunk) {
  std::signal(SIGPIPE, SIG_IGN);
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 16) != 0) {
    std::perror("bind");
    return 1;
  }
  // One block of whole chunks, sent again and again.
  char size_line[32];
  const int line_len = std::snprintf(size_line, sizeof size_line, "%x\r\n", chunk);
  std::string chunks;
  const int per_block = std::max(1, static_cast<int>(kBufferSize / (chunk + line_len + 2)));
  for (int i = 0; i < per_block; ++i) {
    chunks.append(size_line, static_cast<size_t>(line_len));
    chunks.append(static_cast<size_t>(chunk), 'x');
    chunks.append("\r\n");
  }
  const std::string plain(kBufferSize, 'x');
  std::vector<char> req(65536);
  for (;;) {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, req.data(), req.size(), 0);
      if (n <= 0) break;
      head.append(req.data(), static_cast<size_t>(n));
    }
    const bool chunked = head.rfind("GET /chunked", 0) == 0;
    bool ok = true;
    if (chunked) {
      const std::string h = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      ok = SendAll(fd, h.data(), h.size());
      long long left = size / chunk;  // whole chunks; SIZE is a multiple of CHUNK
      while (ok && left >= per_block) {
        ok = SendAll(fd, chunks.data(), chunks.size());
        left -= per_block;
      }
      const size_t tail = static_cast<size_t>(left) * (static_cast<size_t>(chunk + line_len) + 2);
      if (ok && tail > 0) ok = SendAll(fd, chunks.data(), tail);
      if (ok) ok = SendAll(fd, "0\r\n\r\n", 5);
    } else {
      const std::string h =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
      ok = SendAll(fd, h.data(), h.size());
      long long left = size;
      while (ok && left > 0) {
        const size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(plain.size())));
        ok = SendAll(fd, plain.data(), n);
        left -= static_cast<long long>(n);
      }
    }
    ::shutdown(fd, SHUT_WR);
    // Let the client read to the end before the close.
    while (::recv(fd, req.data(), req.size(), 0) > 0) {
    }
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "get" && argc == 5) return Get(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "keepalive" && argc == 6) return KeepAlive(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
  if (mode == "serve" && argc == 5) return Serve(std::atoi(argv[2]), std::atoll(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr,
               "usage: raw_recv_bench get HOST PORT PATH\n"
               "       raw_recv_bench keepalive HOST PORT PATH N\n"
               "       raw_recv_bench serve PORT SIZE CHUNK\n");
  return 2;
}
