// A name with an IPv6 and an IPv4 address, the server on one of them only:
// the client must reach it whichever family it tries first. The name comes
// from a scratch hosts file mounted over /etc/hosts in a mount namespace of
// this process alone (hence a binary of its own, and root).
#include <tolvex/blcksock.h>
#include <tolvex/httpsend.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "peer_process.h"
#include "scripted_server.h"

using namespace tolvex;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;

namespace {

// Gives "dual.test" both loopback addresses, IPv6 first. Empty on success,
// else why not.
std::string MountScratchHosts(const tolvextest::TempDir& Dir) {
  const std::string hosts = Dir.Write("hosts", "::1 dual.test\n127.0.0.1 dual.test\n127.0.0.1 localhost\n");
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("mount private: ") + std::strerror(errno);
  if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind mount: ") + std::strerror(errno);
  return {};
}

class ConnectAddresses : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new tolvextest::TempDir();
    why_ = ::geteuid() == 0 ? MountScratchHosts(*dir_) : "not root: no mount namespace";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << why_;
    TStringList list;
    TTCPBlockSocket probe;
    probe.ResolveNameToIP("dual.test", list);
    ASSERT_EQ(list.size(), 2u) << "the scratch hosts file is not in effect";
  }
  static tolvextest::TempDir* dir_;
  static std::string why_;
};
tolvextest::TempDir* ConnectAddresses::dir_ = nullptr;
std::string ConnectAddresses::why_;

ScriptedServer::Script Ok() {
  return [](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n", 3000);
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };
}

TEST_F(ConnectAddresses, EveryFamilyOrderReachesTheOneListeningAddress) {
  for (const bool v6 : {true, false}) {
    // A listener on one family; the other address of the name refuses.
    ScriptedServer server(Ok(), v6);
    for (const bool preferIP4 : {true, false}) {
      for (const int32_t connectTimeout : {0, 3000}) {
        SCOPED_TRACE(std::string(v6 ? "server on ::1" : "server on 127.0.0.1") +
                     (preferIP4 ? ", IPv4 first" : ", IPv6 first") + ", connect timeout " +
                     std::to_string(connectTimeout));
        THTTPSend h;
        h.Sock()->SetPreferIP4(preferIP4);
        h.SetConnectTimeout(connectTimeout);
        ASSERT_TRUE(h.HTTPMethod("GET", "http://dual.test:" + server.PortText() + "/")) << h.ErrorText();
        EXPECT_EQ(h.Document().DataString(), "ok");
        EXPECT_EQ(h.Sock()->GetRemoteSinIP(), v6 ? "::1" : "127.0.0.1");
      }
    }
  }
}

TEST_F(ConnectAddresses, NoAddressAnswersAndQueuedOptionsReachEachHandle) {
  const std::string port = std::to_string(tolvextest::RefusingPort());
  TTCPBlockSocket s;
  int created = 0;
  int closed = 0;
  s.SetOnStatus([&](TBlockSocket*, THookSocketReason Reason, const std::string&) {
    if (Reason == HR_SocketCreate) ++created;
    if (Reason == HR_SocketClose) ++closed;
  });
  // What the system makes of a 48 KiB send buffer, on a socket of our own.
  const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
  int want = 48 * 1024;
  ::setsockopt(plain, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
  socklen_t len = sizeof want;
  ::getsockopt(plain, SOL_SOCKET, SO_SNDBUF, &want, &len);
  ::close(plain);
  std::vector<int> buffers;
  s.SetOnCreateSocket([&](TBlockSocket* Sender) {
    int got = 0;
    socklen_t n = sizeof got;
    ::getsockopt(static_cast<int>(Sender->Socket()), SOL_SOCKET, SO_SNDBUF, &got, &n);
    buffers.push_back(got);
  });
  s.SetSizeSendBuffer(48 * 1024);
  s.SetConnectTimeout(2000);
  s.Connect("dual.test", port);
  EXPECT_EQ(s.LastError(), WSAECONNREFUSED);
  EXPECT_EQ(created, 2);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(buffers, (std::vector<int>{want, want}));
  s.CloseSocket();
  // An address literal is that one address only.
  s.Connect("::1", port);
  EXPECT_EQ(s.LastError(), WSAECONNREFUSED);
}

}  // namespace
