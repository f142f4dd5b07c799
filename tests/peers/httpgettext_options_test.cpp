// The one-shot fetch with options: a private CA for HTTPS (nginx with a
// certificate from the test CA) and a time limit for the whole fetch against
// peers that stall at each step.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <tolvex/httpsend.h>
#include "full_backlog.h"
#include "nginx_server.h"
#include "scripted_server.h"
#include "test_pki.h"

using tolvex::HttpGetText;
using tolvex::THttpGetOptions;
using tolvex::TStringList;
using tolvextest::FullBacklog;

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
