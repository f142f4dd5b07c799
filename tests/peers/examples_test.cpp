// The README's examples (examples/) as a user builds them: against a tree
// installed with `cmake --install`, then run against nginx and a line
// server on loopback.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "nginx_server.h"
#include "peer_process.h"
#include "proxy_peers.h"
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

// Runs an example; its standard output and error go to Out.
int RunExample(const std::string& Bin, const std::string& Args, std::string& Out, const std::string& Env = "") {
  return RunCommand(Env + " " + Bin + " " + Args + " 2>&1", &Out);
}

// The guide's examples (docs/guide.md) against nginx: HTTPS, a response
// header, a download, decoding, today's defaults, cookies and failures.
TEST_F(Examples, GuideExamplesAgainstNginx) {
  const tolvextest::TestPki* pki = tolvextest::GetTestPki();
  ASSERT_NE(pki, nullptr);
  tolvextest::NginxServer::Options options;
  options.ipv6 = false;
  options.tls_sites = {{"localhost", pki->server_cert, pki->server_key}};
  options.extra_http = "  gzip on;\n  gzip_http_version 1.0;\n  gzip_min_length 1;\n  gzip_types text/plain;\n";
  tolvextest::NginxServer nginx(options);
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += "guide line " + std::to_string(i) + "\n";
  nginx.WriteFile("text.txt", text);
  ASSERT_TRUE(nginx.Start()) << nginx.Log();
  const std::string b = bin_ + "/";
  std::string out;

  EXPECT_EQ(RunExample(b + "https_get", nginx.TlsUrl("localhost", "/text.txt") + " " + pki->ca_cert, out), 0) << out;
  EXPECT_EQ(out, "200, " + std::to_string(text.size()) + " bytes\n");
  EXPECT_EQ(RunExample(b + "https_get", nginx.TlsUrl("localhost", "/text.txt"), out), 1) << out;
  EXPECT_NE(out.find("certificate"), std::string::npos) << out;

  EXPECT_EQ(RunExample(b + "read_header", nginx.Url("/text.txt") + " content-length", out), 0) << out;
  EXPECT_EQ(out, "200 OK\n" + std::to_string(text.size()) + "\n");
  EXPECT_EQ(RunExample(b + "read_header", nginx.Url("/text.txt") + " X-None", out), 3) << out;

  const std::string saved = dir_->Path() + "/download.txt";
  EXPECT_EQ(RunExample(b + "download", nginx.Url("/text.txt") + " " + saved, out), 0) << out;
  EXPECT_TRUE(tolvextest::ReadFileBytes(saved) == text);
  EXPECT_EQ(RunExample(b + "download", nginx.Url("/missing") + " " + saved, out), 1) << out;

  EXPECT_EQ(RunCommand("{ " + b + "decoded_get " + nginx.Url("/text.txt") + " >" + saved + "; }", &out), 0) << out;
  EXPECT_EQ(out, "Content-Encoding: gzip\n");
  EXPECT_TRUE(tolvextest::ReadFileBytes(saved) == text);

  EXPECT_EQ(RunExample(b + "todays_defaults", nginx.Url("/text.txt"), out), 0) << out;
  EXPECT_EQ(out, "defaults: HTTP/1.0, text/html, Mozilla/4.0 (compatible; Tolvex)\n200 over HTTP/1.1\n");

  const std::string jar = dir_->Path() + "/jar.txt";
  EXPECT_EQ(RunExample(b + "cookie_file", nginx.Url("/cookie") + " " + jar, out), 0) << out;
  EXPECT_EQ(RunExample(b + "cookie_file", nginx.Url("/echo") + " " + jar, out), 0) << out;
  EXPECT_NE(out.find("Cookie: lang=en; a=1; b=2"), std::string::npos) << out;

  EXPECT_EQ(RunExample(b + "why_failed", nginx.Url("/missing"), out), 0) << out;
  EXPECT_EQ(out, "ok 404\n");
  const std::string closed = std::to_string(tolvextest::RefusingPort());
  EXPECT_EQ(RunExample(b + "why_failed", "http://127.0.0.1:" + closed + "/", out), 1) << out;
  EXPECT_NE(out.find("category: connect\n"), std::string::npos) << out;
  EXPECT_NE(out.find("phase: connect\n"), std::string::npos) << out;
  EXPECT_NE(out.find("code: 10061\n"), std::string::npos) << out;
  EXPECT_EQ(RunExample(b + "why_failed", "http://no-such-host.invalid/", out), 1) << out;
  EXPECT_NE(out.find("category: name_resolution\n"), std::string::npos) << out;
}

// The guide's examples that need a peer of their own: bodies sent, a proxy
// from the environment, a cancel.
TEST_F(Examples, GuideExamplesWithScriptedPeersAndAProxy) {
  const std::string b = bin_ + "/";
  std::string out;
  // Answers each request with its own head and body, so the client's bytes show.
  tolvextest::ScriptedServer echo([](ScriptConn& c) {
    for (;;) {
      std::string head = c.RecvUntil("\r\n\r\n", 3000);
      if (head.size() < 4) return;
      const size_t p = head.find("Content-Length: ");
      const std::string body = p == std::string::npos ? "" : c.RecvExact(std::stoul(head.substr(p + 16)), 3000);
      const std::string answer = head.substr(0, head.find("\r\n")) + "|" + body;
      if (!c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer)) return;
    }
  });
  const std::string url = "http://127.0.0.1:" + echo.PortText() + "/in";
  EXPECT_EQ(RunExample(b + "post_data", url, out), 0) << out;
  EXPECT_EQ(out, "form: 200\njson: 200 POST /in HTTP/1.0|{\"name\":\"Ann Lee\",\"city\":\"Brno\"}\n");
  const std::string received = echo.Received();
  EXPECT_NE(received.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos);
  EXPECT_NE(received.find("name=Ann+Lee&city=Brno"), std::string::npos);
  EXPECT_NE(received.find("Content-Type: application/json\r\n"), std::string::npos);

  const std::string file = dir_->Path() + "/upload.bin";
  {
    std::string bytes(100000, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  EXPECT_EQ(RunExample(b + "upload", url + " " + file, out), 0) << out;
  EXPECT_EQ(out, "put: 200, 100000 bytes\nform: 200\n");
  const std::string bytes = tolvextest::ReadFileBytes(file);
  EXPECT_NE(echo.Received().find("PUT /in HTTP/1.0\r\n"), std::string::npos);
  EXPECT_NE(echo.Received().find("\r\nContent-Length: 100000\r\n"), std::string::npos);
  EXPECT_TRUE(echo.Received().find("\r\n\r\n" + bytes + "POST /in") != std::string::npos);
  EXPECT_NE(echo.Received().find("\r\nContent-Type: multipart/form-data; boundary="), std::string::npos);
  EXPECT_TRUE(echo.Received().find("Content-Disposition: form-data; name=\"file\"; filename=\"upload.bin\"\r\n"
                                   "Content-Type: application/octet-stream\r\n\r\n" +
                                   bytes + "\r\n--") != std::string::npos);
  EXPECT_EQ(RunExample(b + "upload", url + " " + dir_->Path() + "/absent", out), 1) << out;
  EXPECT_NE(out.find("No such file"), std::string::npos) << out;

  auto socks = tolvextest::ProxyPeer::Microsocks("guide", "pw");
  ASSERT_TRUE(socks->Ok()) << socks->Why();
  const std::string proxy = "socks5h://guide:pw@127.0.0.1:" + socks->PortText();
  EXPECT_EQ(RunExample(b + "proxy_get", url, out, "env -i http_proxy=" + proxy), 0) << out;
  EXPECT_EQ(out, "proxy: socks5h\n200 GET /in HTTP/1.0|");
  EXPECT_EQ(RunExample(b + "proxy_get", url + " socks5h://guide:wrong@127.0.0.1:" + socks->PortText(), out), 1) << out;
  EXPECT_NE(out.find("proxy"), std::string::npos) << out;
  EXPECT_EQ(RunExample(b + "proxy_get", url, out, "env -i http_proxy=ftp://x"), 1) << out;
  EXPECT_NE(out.find("unsupported proxy scheme"), std::string::npos) << out;

  // /a moves to /b; /loop moves to itself.
  tolvextest::ScriptedServer hops([](ScriptConn& c) {
    for (;;) {
      const std::string head = c.RecvUntil("\r\n\r\n", 3000);
      if (head.size() < 4) return;
      const std::string answer = head.rfind("GET /b ", 0) == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"
                                 : head.rfind("GET /a ", 0) == 0
                                     ? "HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"
                                     : "HTTP/1.1 301 Moved\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n";
      if (!c.Send(answer)) return;
    }
  });
  const std::string hopsAt = "http://127.0.0.1:" + hops.PortText();
  EXPECT_EQ(RunExample(b + "redirects", hopsAt + "/a", out), 0) << out;
  EXPECT_EQ(out, "200 after 1 redirects: " + hopsAt + "/b\n");
  EXPECT_EQ(RunExample(b + "redirects", hopsAt + "/loop", out), 1) << out;
  EXPECT_NE(out.find("redirects"), std::string::npos) << out;

  tolvextest::ScriptedServer stall([](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n", 3000);
    c.Sleep(2000);
  });
  EXPECT_EQ(RunExample(b + "time_limits", "http://127.0.0.1:" + stall.PortText() + "/ 300", out), 1) << out;
  EXPECT_EQ(out.rfind("cancelled: ", 0), 0u) << out;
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

// The guide shows every example of examples/ but the line client whole.
TEST(ExamplesInGuide, AgreeWithTheFiles) {
  const std::string guide = tolvextest::ReadFileBytes(TOLVEX_SOURCE_DIR "/docs/guide.md");
  for (const char* name : {"fetch_page.cpp", "https_get.cpp", "post_data.cpp", "read_header.cpp", "download.cpp",
                           "upload.cpp", "proxy_get.cpp", "time_limits.cpp", "cookie_file.cpp", "redirects.cpp",
                           "decoded_get.cpp", "why_failed.cpp", "todays_defaults.cpp"}) {
    const std::string file = tolvextest::ReadFileBytes(std::string(TOLVEX_SOURCE_DIR "/examples/") + name);
    const size_t code = file.find("#include");
    ASSERT_NE(code, std::string::npos) << name;
    EXPECT_NE(guide.find("```cpp\n" + file.substr(code) + "```\n"), std::string::npos)
        << name << " differs from its copy in docs/guide.md";
  }
}

}  // namespace
