// The best any HTTP client could do on this machine over loopback: the bound
// the benchmark script prints beside tolvexget's and curl's figures.
//
//   bound_client get HOST PORT PATH           one GET; the body is read into
//                                             a page-aligned 256 KiB buffer
//                                             in phase with its offset, and
//                                             dropped
//   bound_client splice HOST PORT PATH FILE   one GET; the body is moved
//                                             with splice() into FILE
//   bound_client keepalive HOST PORT PATH N   N GETs over one connection
//   bound_client connect HOST PORT PATH N     N GETs, each on a new
//                                             connection
//
// Each prints one line whose last two fields are the rate and its unit.
// Plain system calls, minimal parsing: a Content-Length is expected for
// keepalive; get and splice also read to the close.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kPiece = 256 * 1024;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int Connect(const char* Host, int Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(Port));
  if (fd < 0 || ::inet_pton(AF_INET, Host, &sa.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int Fd, const std::string& Data) {
  size_t done = 0;
  while (done < Data.size()) {
    const ssize_t n = ::send(Fd, Data.data() + done, Data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads the header block alone (peeking, then taking exactly its bytes), so
// the body is still on the socket. Returns the Content-Length or -1.
long long ReadHead(int Fd) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(Fd, buf, sizeof buf, MSG_PEEK);
    if (n <= 0) std::exit(1);
    const std::string_view view(buf, static_cast<size_t>(n));
    const size_t end = view.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (static_cast<size_t>(n) == sizeof buf) std::exit(1);
      continue;  // the rest of the head has not arrived yet
    }
    if (::recv(Fd, buf, end + 4, 0) != static_cast<ssize_t>(end + 4)) std::exit(1);
    const std::string_view head(buf, end);
    const size_t at = head.find("Content-Length: ");
    return at == std::string_view::npos ? -1 : std::strtoll(buf + at + 16, nullptr, 10);
  }
}

std::string Request(const char* Host, const char* Path, bool Close) {
  return std::string("GET ") + Path + " HTTP/1.1\r\nHost: " + Host + "\r\n" + (Close ? "Connection: close\r\n" : "") +
         "\r\n";
}

int Get(const char* Host, int Port, const char* Path) {
  auto* buf = static_cast<char*>(::operator new (kPiece + kPage, std::align_val_t{kPage}));
  const double t0 = Now();
  const int fd = Connect(Host, Port);
  if (!SendAll(fd, Request(Host, Path, true))) return 1;
  const long long length = ReadHead(fd);
  long long total = 0;
  while (length < 0 || total < length) {
    // Body byte F lands at F mod 4096 within a page.
    const ssize_t n = ::recv(fd, buf + total % kPage, kPiece, 0);
    if (n <= 0) break;
    total += n;
  }
  ::close(fd);
  const double s = Now() - t0;
  std::printf("bound get: %lld bytes in %.3f s, %.1f MiB/s\n", total, s, static_cast<double>(total) / s / 1048576.0);
  ::operator delete (buf, std::align_val_t{kPage});
  return 0;
}

int Splice(const char* Host, int Port, const char* Path, const char* File) {
  const int out = ::open(File, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int pipefd[2];
  if (out < 0 || ::pipe(pipefd) != 0) {
    std::perror(File);
    return 1;
  }
  ::fcntl(pipefd[1], F_SETPIPE_SZ, 1 << 20);
  const double t0 = Now();
  const int fd = Connect(Host, Port);
  if (!SendAll(fd, Request(Host, Path, true))) return 1;
  const long long length = ReadHead(fd);
  long long total = 0;
  while (length < 0 || total < length) {
    const ssize_t n = ::splice(fd, nullptr, pipefd[1], nullptr, 1 << 20, SPLICE_F_MOVE | SPLICE_F_MORE);
    if (n <= 0) break;
    for (ssize_t left = n; left > 0;) {
      const ssize_t m = ::splice(pipefd[0], nullptr, out, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
      if (m <= 0) {
        std::perror("splice");
        return 1;
      }
      left -= m;
    }
    total += n;
  }
  ::close(fd);
  ::close(out);
  const double s = Now() - t0;
  std::printf("bound splice: %lld bytes in %.3f s, %.1f MiB/s\n", total, s, static_cast<double>(total) / s / 1048576.0);
  return 0;
}

// One response into Buf, which holds Have bytes already: the head, then
// Content-Length bytes (or everything to the close when there is none).
// Keeps what follows for the next response. False on a failure.
bool ReadResponse(int Fd, char* Buf, size_t& Have) {
  size_t end = std::string_view::npos;
  for (;;) {
    end = std::string_view(Buf, Have).find("\r\n\r\n");
    if (end != std::string_view::npos) break;
    if (Have == kPiece) return false;
    const ssize_t n = ::recv(Fd, Buf + Have, kPiece - Have, 0);
    if (n <= 0) return false;
    Have += static_cast<size_t>(n);
  }
  const std::string_view head(Buf, end);
  const size_t at = head.find("Content-Length: ");
  if (at == std::string_view::npos) {
    while (::recv(Fd, Buf, kPiece, 0) > 0) {
    }
    Have = 0;
    return true;
  }
  const size_t need = end + 4 + std::strtoull(Buf + at + 16, nullptr, 10);
  if (need > kPiece) {
    // Larger than the buffer: counted and dropped, never past its end.
    for (size_t left = need - Have; left > 0;) {
      const ssize_t n = ::recv(Fd, Buf, std::min(left, kPiece), 0);
      if (n <= 0) return false;
      left -= static_cast<size_t>(n);
    }
    Have = 0;
    return true;
  }
  while (Have < need) {
    const ssize_t n = ::recv(Fd, Buf + Have, kPiece - Have, 0);
    if (n <= 0) return false;
    Have += static_cast<size_t>(n);
  }
  std::memmove(Buf, Buf + need, Have - need);
  Have -= need;
  return true;
}

int Many(const char* Host, int Port, const char* Path, int Count, bool NewConnection) {
  auto* buf = static_cast<char*>(::operator new (kPiece, std::align_val_t{kPage}));
  const std::string req = Request(Host, Path, NewConnection);
  const double t0 = Now();
  int fd = -1;
  size_t have = 0;
  int done = 0;
  for (; done < Count; ++done) {
    if (fd < 0) {
      fd = Connect(Host, Port);
      have = 0;
    }
    if (!SendAll(fd, req) || !ReadResponse(fd, buf, have)) break;
    if (NewConnection) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  const double s = Now() - t0;
  std::printf("bound %s: %d requests in %.3f s, %.0f requests/s\n", NewConnection ? "connect" : "keep-alive", done, s,
              done / s);
  ::operator delete (buf, std::align_val_t{kPage});
  return done == Count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "get" && argc == 5) return Get(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "splice" && argc == 6) return Splice(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
  if ((mode == "keepalive" || mode == "connect") && argc == 6)
    return Many(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]), mode == "connect");
  std::fprintf(stderr,
               "usage: bound_client get HOST PORT PATH\n"
               "       bound_client splice HOST PORT PATH FILE\n"
               "       bound_client keepalive HOST PORT PATH N\n"
               "       bound_client connect HOST PORT PATH N\n");
  return 2;
}
