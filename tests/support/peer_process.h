// Real peers from Debian packages (nginx, squid, tinyproxy, danted,
// microsocks, openssl s_server), started by a test on free loopback ports and
// stopped when the object goes away.
#pragma once

#include <string>
#include <vector>

namespace tolvextest {

// A port that was free a moment ago on 127.0.0.1.
int FreePort();

// A port on 127.0.0.1 that refuses connections for the rest of the process:
// it stays bound without listening, so no other socket can take it (a port
// only free a moment ago may meanwhile be a new listener's, or become the
// source port of a connection to itself).
int RefusingPort();

// True when something accepts TCP connections on host:port within timeout_ms.
bool WaitForPort(const std::string& host, int port, int timeout_ms = 10000);

// Full path of a program, searched in PATH and the sbin folders; empty if absent.
std::string FindProgram(const std::string& name);

// A fresh folder under /tmp, removed with its contents by the destructor.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes a file in the folder and returns its full path.
  std::string Write(const std::string& name, const std::string& content) const;

private:
  std::string path_;
};

// A child process with its standard output and error in a log file.
class PeerProcess {
public:
  PeerProcess() = default;
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts argv[0] (a full path) with the given arguments; extra environment
  // entries are "NAME=value". Returns false when the program could not start.
  bool Start(const std::vector<std::string>& argv, const std::string& log_file,
             const std::vector<std::string>& env = {});
  // Starts and waits until host:port accepts connections.
  bool StartAndWait(const std::vector<std::string>& argv, const std::string& log_file, const std::string& host,
                    int port, int timeout_ms = 10000, const std::vector<std::string>& env = {});
  bool Running();
  // SIGTERM, then SIGKILL after a grace period; waits for the child.
  void Stop();
  int Pid() const { return pid_; }
  // The log's content (for failure messages).
  std::string Log() const;

private:
  int pid_ = -1;
  std::string log_;
};

// Runs a command line through /bin/sh and returns its exit status; output goes to `output` when given.
int RunCommand(const std::string& command, std::string* output = nullptr);

}  // namespace tolvextest
