// The README's examples (examples/) as a user builds them: against a tree
// installed with `cmake --install`, then run against nginx and a line
// server on loopback.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "nginx_server.h"
#include "peer_process.h"
#include "scripted_server.h"
#include "test_pki.h"

using tolvextest::RunCommand;
using tolvextest::ScriptConn;
using tolvextest::TempDir;

namespace {

class Examples : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string prefix = dir_->Path() + "/prefix";
    bin_ = dir_->Path() + "/build";
    status_ = RunCommand(std::string(TOLVEX_CMAKE_COMMAND " --install " TOLVEX_BUILD_DIR " --prefix ") + prefix, &log_);
    if (status_ != 0) return;
    status_ = RunCommand(
        std::string(TOLVEX_CMAKE_COMMAND " -S " TOLVEX_SOURCE_DIR "/examples -B ") + bin_ + " -DCMAKE_PREFIX_PATH=" +
            prefix + " -DCMAKE_CXX_COMPILER=" TOLVEX_CXX_COMPILER " -DCMAKE_CXX_FLAGS='" TOLVEX_EXAMPLES_CXX_FLAGS "'",
        &log_);
    if (status_ != 0) return;
    status_ = RunCommand(std::string(TOLVEX_CMAKE_COMMAND " --build ") + bin_, &log_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(status_, 0) << log_; }

  static TempDir* dir_;
  static std::string bin_;
  static int status_;
  static std::string log_;
};
TempDir* Examples::dir_ = nullptr;
std::string Examples::bin_;
int Examples::status_ = -1;
std::string Examples::log_;

TEST_F(Examples, FetchPagePrintsStatusAndBody) {
  tolvextest::NginxServer::Options options;
  options.ipv6 = false;
  tolvextest::NginxServer nginx(options);
  const std::string body = std::string("binary\0body\r\n", 13) + std::string(100000, 'b');
  nginx.WriteFile("page.bin", body);
  ASSERT_TRUE(nginx.Start()) << nginx.Log();
  const std::string saved = dir_->Path() + "/saved.bin";
  std::string out;
  // The body to a file, the status line (stderr) to `out`.
  ASSERT_EQ(RunCommand("{ " + bin_ + "/fetch_page " + nginx.Url("/page.bin") + " >" + saved + "; }", &out), 0) << out;
  EXPECT_EQ(out, "200 OK\n");
  const std::string got = tolvextest::ReadFileBytes(saved);
  EXPECT_TRUE(got == body) << got.size() << " bytes, " << body.size() << " expected";
  // A 404 is a completed exchange; a refused connection is not.
  ASSERT_EQ(RunCommand("{ " + bin_ + "/fetch_page " + nginx.Url("/missing") + " >/dev/null; }", &out), 0) << out;
  EXPECT_EQ(out, "404 Not Found\n");
  const std::string closed = "http://127.0.0.1:" + std::to_string(tolvextest::RefusingPort()) + "/";
  EXPECT_EQ(RunCommand(bin_ + "/fetch_page " + closed, &out), 1);
  EXPECT_NE(out.find("failed: Connection refused"), std::string::npos) << out;
  EXPECT_EQ(RunCommand(bin_ + "/fetch_page", &out), 1);
}

TEST_F(Examples, LineClientTalksToALineServer) {
  // Answers each line with its upper-case form until the client closes.
  tolvextest::ScriptedServer server([](ScriptConn& c) {
    for (std::string line; !(line = c.RecvUntil("\r\n")).empty() && line.size() >= 2;) {
      std::string answer = line.substr(0, line.size() - 2);
      for (char& ch : answer) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (!c.Send(answer + "\r\n")) break;
    }
  });
  std::string out;
  ASSERT_EQ(
      RunCommand("printf 'hello\\nline two\\n\\n' | " + bin_ + "/line_client 127.0.0.1 " + server.PortText(), &out), 0)
      << out;
  EXPECT_EQ(out, "HELLO\nLINE TWO\n\n");
  const std::string closed = std::to_string(tolvextest::RefusingPort());
  EXPECT_EQ(RunCommand("echo x | " + bin_ + "/line_client 127.0.0.1 " + closed, &out), 1);
  EXPECT_NE(out.find("error: Connection refused"), std::string::npos) << out;
}

// The README shows each example whole, from its first #include on.
TEST(ExamplesInReadme, AgreeWithTheFiles) {
  const std::string readme = tolvextest::ReadFileBytes(TOLVEX_SOURCE_DIR "/README.md");
  for (const char* name : {"fetch_page.cpp", "line_client.cpp"}) {
    const std::string file = tolvextest::ReadFileBytes(std::string(TOLVEX_SOURCE_DIR "/examples/") + name);
    const size_t code = file.find("#include");
    ASSERT_NE(code, std::string::npos) << name;
    EXPECT_NE(readme.find("```cpp\n" + file.substr(code) + "```\n"), std::string::npos)
        << name << " differs from its copy in README.md";
  }
}

}  // namespace
