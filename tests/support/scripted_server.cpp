/*
 * A loopback TCP server whose behaviour is a script supplied by the test. The constructor binds an
 * ephemeral port and starts a thread that accepts connections one at a time, wraps each in a
 * ScriptConn and runs the script on it before accepting the next, so a second client waits in the
 * listen backlog meanwhile. ScriptConn's receive helpers read under a deadline and record every
 * byte read. After the script returns, those bytes are stored per connection in accept order under
 * mu_. Stop sets stop_ and joins the thread, which notices within one 50 ms poll once the running
 * script has returned.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tolvextest {

ScriptConn::~ScriptConn() { Close(); }

bool ScriptConn::WaitReadable(int timeout_ms) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int r;
  // Retries after a signal interrupt; a timeout or an error returns false. End of stream also
  // counts as readable, and the next recv then returns 0.
  do r = ::poll(&p, 1, timeout_ms);
  while (r < 0 && errno == EINTR);
  return r > 0;
}

bool ScriptConn::Send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE; partial writes
    // loop until every byte is sent.
    const ssize_t r = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return fd_ >= 0;
}

std::string ScriptConn::RecvExact(size_t n, int timeout_ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !WaitReadable(static_cast<int>(left))) break;
    char buf[65536];
    // Asking for at most the missing count never consumes bytes past n; a timeout or end of stream
    // returns fewer than n.
    const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
    received_.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string ScriptConn::RecvUntil(const std::string& delim, int timeout_ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // One byte at a time so nothing after the delimiter is consumed.
  while (out.size() < delim.size() || out.compare(out.size() - delim.size(), delim.size(), delim) != 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // On timeout or end of stream the bytes read so far come back without the delimiter, so
    // callers can check the ending.
    if (left <= 0 || !WaitReadable(static_cast<int>(left))) break;
    char c;
    const ssize_t r = ::recv(fd_, &c, 1, 0);
    if (r <= 0) break;
    out.push_back(c);
    received_.push_back(c);
  }
  return out;
}

std::string ScriptConn::RecvSome(int timeout_ms) {
  std::string out;
  if (!WaitReadable(timeout_ms)) return out;
  char buf[65536];
  const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
  if (r > 0) {
    out.assign(buf, static_cast<size_t>(r));
    received_ += out;
  }
  return out;
}

std::string ScriptConn::RecvAll(int timeout_ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The deadline covers the whole call: under a steady stream it still returns after timeout_ms,
  // otherwise once the peer closes.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !WaitReadable(static_cast<int>(left))) break;
    char buf[65536];
    const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
    received_.append(buf, static_cast<size_t>(r));
  }
  return out;
}

void ScriptConn::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void ScriptConn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void ScriptConn::Reset() {
  if (fd_ < 0) return;
  // A zero-second linger makes close send a reset instead of a normal FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

ScriptedServer::ScriptedServer(Script script, bool ipv6) : script_(std::move(script)), ipv6_(ipv6) {
  listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("ScriptedServer: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // Port 0 remains in the address, so the kernel picks a free port, read back with getsockname
  // below.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("ScriptedServer: bind/listen failed");
  }
  len = sizeof ss;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // The thread starts last, once listen_fd_ and port_ are set, because Run uses listen_fd_ at
  // once.
  thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() { Stop(); }

void ScriptedServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void ScriptedServer::Run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit bounds how long Stop waits while no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The slot is reserved before the script runs, so indexes follow accept order and
      // ReceivedOn(index) stays empty until the script returns.
      index = received_.size();
      received_.emplace_back();
    }
    ScriptConn conn(fd);
    // No lock is held here, so the test thread can call Received while the script runs; conn
    // closes the socket at the end of this iteration unless the script already did.
    script_(conn);
    std::string rest = conn.Received();
    std::lock_guard<std::mutex> lock(mu_);
    received_[index] = std::move(rest);
  }
}

std::string ScriptedServer::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string all;
  // Connections are joined in accept order.
  for (const auto& r : received_) all += r;
  return all;
}

std::string ScriptedServer::ReceivedOn(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  // An index out of range gives an empty string, the same as a connection still in progress.
  return i < received_.size() ? received_[i] : std::string();
}

}  // namespace tolvextest
