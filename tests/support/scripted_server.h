// A loopback TCP server that plays a script per connection, for tests that
// need exact bytes or faults (early close, reset, stall). Binds port 0, runs
// one thread, records what the client sent, stops and joins in its destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvextest {

// One accepted connection, as the script sees it. Every wait is bounded.
class ScriptConn {
public:
  explicit ScriptConn(int fd) : fd_(fd) {}
  ~ScriptConn();
  ScriptConn(const ScriptConn&) = delete;
  ScriptConn& operator=(const ScriptConn&) = delete;

  // Sends all bytes; false when the peer is gone.
  bool Send(const std::string& bytes);
  // Reads exactly n bytes (less on close or timeout).
  std::string RecvExact(size_t n, int timeout_ms = 5000);
  // Reads until `delim` has arrived (included) or close/timeout.
  std::string RecvUntil(const std::string& delim, int timeout_ms = 5000);
  // Reads what arrives within timeout_ms (at least one wait).
  std::string RecvSome(int timeout_ms = 200);
  // Reads until the peer closes or timeout.
  std::string RecvAll(int timeout_ms = 5000);
  void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  // Half-close: no more sends from the server.
  void ShutdownWrite();
  // Orderly close.
  void Close();
  // Abortive close: the client sees a reset (RST).
  void Reset();
  int fd() const { return fd_; }
  // Everything received on this connection so far.
  const std::string& Received() const { return received_; }

private:
  bool WaitReadable(int timeout_ms);
  int fd_;
  std::string received_;
};

class ScriptedServer {
public:
  using Script = std::function<void(ScriptConn&)>;

  // Listens on 127.0.0.1 (or ::1 when ipv6) on a free port and runs `script`
  // for each accepted connection, one after another, on the server thread.
  explicit ScriptedServer(Script script, bool ipv6 = false);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }
  std::string Host() const { return ipv6_ ? "::1" : "127.0.0.1"; }
  int Accepted() const { return accepted_.load(); }
  // All bytes the clients sent, connection after connection.
  std::string Received() const;
  // Bytes received on connection i (0-based); empty if there is no such connection.
  std::string ReceivedOn(size_t i) const;
  // Stops accepting and joins the thread (the destructor does it too).
  void Stop();

private:
  void Run();
  Script script_;
  bool ipv6_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace tolvextest
