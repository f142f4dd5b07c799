// THTTPSend against a real nginx on loopback.
#include "httpsend.h"

#include <gtest/gtest.h>

#include <string>

#include "nginx_server.h"
#include "peer_process.h"

using namespace tolvex;
using tolvextest::NginxServer;
using tolvextest::RunCommand;

namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// One nginx for the whole file: starting it costs more than the tests.
class NginxTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    nginx_ = new NginxServer();
    nginx_->WriteFile("small.txt", "hello\r\nworld\n");
    nginx_->WriteFile("empty.txt", "");
    nginx_->WriteFile("big.bin", Pattern(5 * 1024 * 1024 + 17));
    nginx_->WriteFile("auth/secret.txt", "for members\n");
    started_ = nginx_->Start();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(started_) << nginx_->Log(); }
  static NginxServer* nginx_;
  static bool started_;
};
NginxServer* NginxTest::nginx_ = nullptr;
bool NginxTest::started_ = false;

TEST_F(NginxTest, HarnessServesItsBuiltInLocations) {
  std::string out;
  ASSERT_EQ(RunCommand("curl -sS -i " + nginx_->Url("/small.txt"), &out), 0) << out;
  EXPECT_NE(out.find("hello\r\nworld\n"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Connection: "), std::string::npos) << out;
  ASSERT_EQ(RunCommand("curl -sS -o /dev/null -w '%{http_code}' " + nginx_->Url("/auth/secret.txt"), &out), 0);
  EXPECT_EQ(out, "401");
  ASSERT_EQ(RunCommand("curl -sS -u user:secret " + nginx_->Url("/auth/secret.txt"), &out), 0);
  EXPECT_EQ(out, "for members\n");
  ASSERT_EQ(RunCommand("curl -sS -i " + nginx_->Url("/cookie"), &out), 0);
  EXPECT_NE(out.find("Set-Cookie: a=1; Path=/; HttpOnly"), std::string::npos) << out;
  if (nginx_->HasIPv6()) {
    ASSERT_EQ(RunCommand("curl -sS -g " + nginx_->Url6("/small.txt"), &out), 0) << out;
    EXPECT_EQ(out, "hello\r\nworld\n");
  }
}

}  // namespace
