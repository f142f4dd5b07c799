// The one-shot fetch with options: a private CA for HTTPS (nginx with a
// certificate from the test CA) and a time limit for the whole fetch against
// peers that stall at each step.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "httpsend.h"
#include "nginx_server.h"
#include "scripted_server.h"
#include "test_pki.h"

using tolvex::HttpGetText;
using tolvex::THttpGetOptions;
using tolvex::TStringList;

namespace {

class HttpGetTextOptions : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    pki_ = tolvextest::GetTestPki();
    if (pki_ == nullptr) return;
    tolvextest::NginxServer::Options options;
    options.tls_sites = {{"localhost", pki_->server_cert, pki_->server_key}};
    nginx_ = new tolvextest::NginxServer(options);
    nginx_->WriteFile("page.txt", "private\r\nCA\r\n");
    if (!nginx_->Start()) {
      start_log_ = nginx_->Log();
      delete nginx_;
      nginx_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    ASSERT_NE(nginx_, nullptr) << start_log_;
  }

  static const tolvextest::TestPki* pki_;
  static tolvextest::NginxServer* nginx_;
  static std::string start_log_;
};
const tolvextest::TestPki* HttpGetTextOptions::pki_ = nullptr;
tolvextest::NginxServer* HttpGetTextOptions::nginx_ = nullptr;
std::string HttpGetTextOptions::start_log_;

TEST_F(HttpGetTextOptions, PrivateCaFileLetsHttpsThrough) {
  const std::string url = nginx_->TlsUrl("localhost", "/page.txt");
  TStringList lines = {"before"};
  // The system store does not know the test CA.
  EXPECT_FALSE(HttpGetText(url, lines));
  EXPECT_FALSE(HttpGetText(url, lines, THttpGetOptions{}));
  THttpGetOptions missing;
  missing.CertCAFile = pki_->dir + "/no-such-ca.pem";
  EXPECT_FALSE(HttpGetText(url, lines, missing));
  EXPECT_EQ(lines, TStringList{"before"});

  THttpGetOptions options;
  options.CertCAFile = pki_->ca_cert;
  ASSERT_TRUE(HttpGetText(url, lines, options));
  EXPECT_EQ(lines, (TStringList{"private", "CA"}));
}

// A loopback listener whose accept queue is full: a further connect stalls.
class FullBacklog {
public:
  FullBacklog() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 0) != 0) return;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 3; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), len);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~FullBacklog() {
    for (int fd : fillers_) ::close(fd);
    if (listen_ >= 0) ::close(listen_);
  }
  std::string PortText() const { return std::to_string(port_); }

private:
  int listen_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// Each stall would hold the plain fetch for 90 s or more; the option ends
// the whole fetch after 300 ms.
TEST(HttpGetTextTimeout, EndsTheWholeFetchInTime) {
  // Reads what comes and says nothing until the client gives up.
  tolvextest::ScriptedServer silent([](tolvextest::ScriptConn& c) { c.RecvAll(20000); });
  // Sends the header and then drips the body, a byte a second.
  tolvextest::ScriptedServer dripping([](tolvextest::ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 20 && c.Send("x"); ++i) c.Sleep(1000);
  });
  FullBacklog backlog;
  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"no answer", "http://127.0.0.1:" + silent.PortText() + "/"},
      {"TLS handshake unanswered", "https://127.0.0.1:" + silent.PortText() + "/"},
      {"body drips", "http://127.0.0.1:" + dripping.PortText() + "/"},
      {"connect stalls", "http://127.0.0.1:" + backlog.PortText() + "/"},
  };
  THttpGetOptions options;
  options.Timeout = 300;
  for (const auto& k : cases) {
    TStringList lines = {"kept"};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(HttpGetText(k.url, lines, options)) << k.name;
    // Far below the client's own waits; generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << k.name;
    EXPECT_EQ(lines, TStringList{"kept"}) << k.name;
  }
}

}  // namespace
