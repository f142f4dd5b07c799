/*
 * Opens a loopback listener with a backlog of zero, then starts three non-blocking connects to it
 * that are never accepted, so its accept queue fills. The destructor closes the fillers, then the
 * listener.
 */
#include "full_backlog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tolvextest {

FullBacklog::FullBacklog() {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port zero in the address lets bind pick a free port; if bind or listen fails, port_ stays 0
  // and no fillers are made.
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 0) != 0) return;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  for (int i = 0; i < 3; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), len);
    fillers_.push_back(fd);
  }
  // The fillers' handshakes complete in the background.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

FullBacklog::~FullBacklog() {
  for (int fd : fillers_) ::close(fd);
  if (listen_ >= 0) ::close(listen_);
}

}  // namespace tolvextest
