/*
 * Helpers that let tests run real network peers as child processes on loopback: free-port
 * discovery, TCP readiness polling, program lookup, scratch folders and shell commands.
 * PeerProcess forks a program into its own process group with standard output and error in a log
 * file. StartAndWait then polls the port every 20 ms and checks each time that the child is still
 * alive. Stop signals the whole group, so processes the peer forks are stopped too, and reaps the
 * child. A pid_ of -1 means no child, which turns Stop and Running into no-ops.
 */
#include "peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tolvextest {

// A TCP handle bound to a free port on 127.0.0.1, with that port in Port;
// -1 (and Port 0) when none could be had.
static int BindFreeLoopbackPort(int& Port) {
  // Port is reset first so every failure path leaves it 0.
  Port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 stays in the address, so the kernel picks a free port, which getsockname then reads
  // back; the handle is never put into listen state.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  Port = ntohs(a.sin_port);
  return fd;
}

int FreePort() {
  int port = 0;
  const int fd = BindFreeLoopbackPort(port);
  // Closing releases the port, so another socket may take it before the caller binds it.
  if (fd >= 0) ::close(fd);
  return port;
}

int RefusingPort() {
  int port = 0;
  BindFreeLoopbackPort(port);  // the handle stays open on purpose
  return port;
}

static bool TryConnect(const std::string& host, int port) {
  // Any colon marks an IPv6 literal such as "::1"; everything else is parsed as IPv4.
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  // A blocking connect: success only shows that something listens, no data is exchanged.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return ok;
}

bool WaitForPort(const std::string& host, int port, int timeout_ms) {
  // With a timeout_ms of 0 or less the loop never runs and no connection is tried.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (TryConnect(host, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string FindProgram(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The fixed folders come after PATH, so a program found in PATH wins; empty entries are skipped
  // below.
  path += ":/usr/sbin:/sbin:/usr/bin:/bin:/usr/lib/squid";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    const std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tolvex-test-XXXXXX";
  const char* p = ::mkdtemp(tmpl);
  // If mkdtemp fails the object uses /tmp itself, which the destructor then leaves in place.
  path_ = p ? p : "/tmp";
  ::chmod(path_.c_str(), 0755);  // peers that drop privileges must still read their configs
}

TempDir::~TempDir() {
  if (path_ != "/tmp") {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string full = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

bool PeerProcess::Start(const std::vector<std::string>& argv, const std::string& log_file,
                        const std::vector<std::string>& env) {
  // Any previous child is stopped first, so one object never tracks two processes.
  Stop();
  if (argv.empty() || ::access(argv[0].c_str(), X_OK) != 0) return false;
  log_ = log_file;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setpgid(0, 0);
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // The strings belong to the child's copy of env, which stays valid until execv replaces the
    // image.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // If execv fails the child leaves with status 127 without running the parent's cleanup, and
    // Running then reports it gone.
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
  return true;
}

bool PeerProcess::StartAndWait(const std::vector<std::string>& argv, const std::string& log_file,
                               const std::string& host, int port, int timeout_ms, const std::vector<std::string>& env) {
  if (!Start(argv, log_file, env)) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that exits early fails at once instead of after the whole timeout.
    if (!Running()) return false;
    if (TryConnect(host, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool PeerProcess::Running() {
  if (pid_ <= 0) return false;
  int status;
  // WNOHANG returns the pid only once the child has exited, reaping it; clearing pid_ keeps Stop
  // from signalling a reused pid.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void PeerProcess::Stop() {
  // Signals go to the group and to the pid itself, because kill(-pid) finds no group while the
  // child has not yet reached setpgid.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  // 100 checks 20 ms apart give about two seconds of grace before SIGKILL.
  for (int i = 0; i < 100; ++i) {
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  // The blocking wait reaps the killed child.
  int status;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string PeerProcess::Log() const {
  // An unset or unreadable log yields an empty string.
  std::ifstream f(log_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int RunCommand(const std::string& command, std::string* output) {
  // Standard error is merged into the captured output.
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (output) *output = out;
  // -1 also covers a command ended by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tolvextest
