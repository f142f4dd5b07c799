// A loopback listener whose accept queue is full, so a further connect
// stalls: the system drops its SYNs and retries them for minutes. For tests
// of connect timeouts, deadlines and cancelling.
#pragma once

#include <string>
#include <vector>

namespace tolvextest {

class FullBacklog {
public:
  FullBacklog();
  ~FullBacklog();
  FullBacklog(const FullBacklog&) = delete;
  FullBacklog& operator=(const FullBacklog&) = delete;

  std::string PortText() const { return std::to_string(port_); }

private:
  int listen_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace tolvextest
