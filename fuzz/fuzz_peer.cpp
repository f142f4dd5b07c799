/*
 * Implements the fuzz helpers: a once-per-process start-up, the abort on a broken property, and a
 * loopback TCP peer. The constructor binds a kernel-chosen port on 127.0.0.1. Start joins any
 * earlier serve thread, then runs Serve on a new one, which accepts one connection, writes the
 * bytes in the given pieces, half-closes and drains until the client closes. finishing_ is the
 * only state shared with that thread: Finish sets it and joins, and Serve checks it only when a
 * poll times out.
 */
#include "fuzz_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <tolvex/tolvexstartup.h>

namespace tolvexfuzz {

// A function-local static is built on the first call only and destroyed at exit, so calling this
// for every input starts nothing twice.
void StartStack() { static const auto Startup = std::make_unique<tolvex::TTolvexStartup>(); }

void Fail(const char* What, const char* File, int Line) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", File, Line, What);
  std::abort();
}

namespace {

using Clock = std::chrono::steady_clock;

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a write to a closed client return an error instead of raising SIGPIPE.
    const ssize_t r = ::send(fd, data, size, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    size -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

LoopbackPeer::LoopbackPeer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0) {
    std::perror("LoopbackPeer");
    std::abort();
  }
  // sin_port was left zero, so bind took a free port; getsockname reads it back.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

LoopbackPeer::~LoopbackPeer() {
  Finish();
  ::close(listen_fd_);
}

void LoopbackPeer::Start(std::string Bytes, std::vector<size_t> Cuts) {
  Finish();
  finishing_ = false;
  thread_ = std::thread(&LoopbackPeer::Serve, this, std::move(Bytes), std::move(Cuts));
}

void LoopbackPeer::Finish() {
  finishing_ = true;
  if (thread_.joinable()) thread_.join();
}

void LoopbackPeer::Serve(std::string Bytes, std::vector<size_t> Cuts) {
  // Every wait is bounded: a client that never connects or never closes
  // cannot keep the fuzzer here for more than a few seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int fd = -1;
  while (fd < 0 && Clock::now() < deadline) {
    if (WaitReadable(listen_fd_, 10))
      fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    else if (finishing_)
      return;
  }
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  size_t at = 0;
  bool ok = true;
  for (size_t cut : Cuts) {
    // Cuts that do not advance or reach the end are skipped: Size 10 with cuts {4,4,12} sends
    // bytes 0..4, then 4..10 after the loop.
    if (cut <= at || cut >= Bytes.size()) continue;
    ok = SendAll(fd, Bytes.data() + at, cut - at);
    at = cut;
    if (!ok) break;
    ::usleep(100);
  }
  if (ok) SendAll(fd, Bytes.data() + at, Bytes.size() - at);
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (Clock::now() < deadline) {
    if (!WaitReadable(fd, 20)) {
      if (finishing_) break;
      continue;
    }
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
  }
  ::close(fd);
}

std::vector<size_t> CutsEvery(size_t Size, size_t Stride, size_t MaxPieces) {
  std::vector<size_t> cuts;
  if (Stride == 0) return cuts;
  // Pieces are one more than cuts, so this caps them at MaxPieces: Size 10, Stride 3 gives
  // {3,6,9}.
  for (size_t at = Stride; at < Size && cuts.size() + 1 < MaxPieces; at += Stride) cuts.push_back(at);
  return cuts;
}

}  // namespace tolvexfuzz
