// tolvexget as a user runs it: the built program as a subprocess against a
// real nginx (bodies compared byte for byte with curl's) and against scripted
// servers where the exact request bytes matter.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nginx_server.h"
#include "peer_process.h"
#include "proxy_peers.h"
#include "scripted_server.h"
#include "test_pki.h"
#include "tolvexget_url.h"

using tolvextest::FindProgram;
using tolvextest::NginxServer;
using tolvextest::ProxyPeer;
using tolvextest::RefusingPort;
using tolvextest::RunCommand;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;
using tolvextest::TempDir;
using tolvextest::TestPki;

namespace {

// Reads the whole file as raw bytes, so CR, LF and NUL survive. A file that cannot be opened
// leaves the stream failed, and the iterator pair then yields an empty string, which the tests
// treat as "no body".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Deterministic pseudo-random bytes: a fixed seed stepped by three xorshift operations, with the
// low byte of each state kept. The same n always gives the same bytes, and a shorter pattern is a
// prefix of a longer one, so nginx files, scripted bodies and expected outputs can be rebuilt
// independently.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Outcome of one run: code is the shell's exit status (-1 until RunCommand sets it), out and err
// are the captured streams, and seconds is wall time including process start-up.
struct Result {
  int code = -1;
  std::string out, err;
  double seconds = 0;
};

// Runs tolvexget with args (already shell-quoted where needed).
Result Get(const std::string& args, const std::string& env = "") {
  static TempDir dir;
  Result r;
  const std::string out = dir.Path() + "/stdout", err = dir.Path() + "/stderr";
  const auto t0 = std::chrono::steady_clock::now();
  // The braces group the whole command so the redirections apply to the program and not to the
  // shell prefix. timeout 60 stops a hung run from hanging the suite. TOLVEXGET_PATH is a string
  // literal joined at compile time.
  r.code = RunCommand("{ " + env + " timeout 60 " TOLVEXGET_PATH " " + args + " >" + out + " 2>" + err + "; }");
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

// Lines of the --peer-cert block, "key: value".
std::string WriteOutValue(const std::string& text, const std::string& key) {
  const std::string tag = key + ": ";
  const auto at = text.find(tag);
  if (at == std::string::npos) return "<missing " + key + ">";
  const auto eol = text.find('\n', at);
  return text.substr(at + tag.size(), eol - at - tag.size());
}

// One nginx serves the whole suite. It is started once in SetUpTestSuite, and the result is kept
// in started_, so a failed start makes every test stop in SetUp with nginx's log instead of
// crashing on the pointer. Each test gets its own TempDir for output files.
class TolvexgetNginx : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    NginxServer::Options opts;
    // Extra locations. /echo-cookie prints the Cookie header in brackets. absolute_redirect off
    // makes nginx send relative Locations exactly as written. /r/307 points to the bare relative
    // "308", which resolves to /r/308, which in turn sends a scheme-relative Location. /r/loop
    // points to itself. /gz/ compresses every type and size, also for HTTP/1.0 requests.
    opts.extra_server =
        "    location = /echo-cookie { default_type text/plain; return 200 \"[$http_cookie]\\n\"; }\n"
        "    location /r/ {\n"
        "      absolute_redirect off;\n"
        "      location = /r/301 { return 301 /small.txt; }\n"
        "      location = /r/302 { return 302 $scheme://$http_host/big.bin; }\n"
        "      location = /r/303 { return 303 ../small.txt; }\n"
        "      location = /r/307 { return 307 308; }\n"
        "      location = /r/308 { return 308 //$http_host/small.txt?x=1; }\n"
        "      location = /r/loop { return 302 /r/loop; }\n"
        "    }\n"
        "    location /gz/ { gzip on; gzip_http_version 1.0; gzip_proxied any; gzip_types *; gzip_min_length 1; }\n";
    nginx_ = new NginxServer(opts);
    // The CRLF inside the text catches any line-ending conversion. The 13 bytes are checked as
    // Content-Length in IncludeWriteOutAndVerboseShapes.
    nginx_->WriteFile("small.txt", "hello\r\nworld\n");
    nginx_->WriteFile("empty.txt", "");
    // An odd size (3 MiB + 7) keeps any block-size rounding from hiding a lost or extra tail.
    nginx_->WriteFile("big.bin", Pattern(3 * 1024 * 1024 + 7));
    nginx_->WriteFile("slow.bin", Pattern(192 * 1024));
    nginx_->WriteFile("auth/secret.txt", "for members\n");
    std::string text;
    for (int i = 0; text.size() < 2 * 1024 * 1024; ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
    nginx_->WriteFile("gz/text.txt", text);
    // Pattern bytes barely compress, and the odd 5-byte tail makes the compressed and plain sizes
    // unaligned.
    nginx_->WriteFile("gz/noise.bin", Pattern(512 * 1024 + 5));
    nginx_->WriteFile("gz/tiny.txt", "x");
    started_ = nginx_->Start();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  // A missing curl is reported here once per test, because every comparison in this fixture runs
  // curl on the same URL.
  void SetUp() override {
    ASSERT_TRUE(started_) << nginx_->Log();
    ASSERT_FALSE(FindProgram("curl").empty()) << "curl is needed to compare bodies";
  }
  static NginxServer* nginx_;
  static bool started_;
  TempDir tmp_;
};
// Static members are defined outside the class. They are null and false until SetUpTestSuite runs.
NginxServer* TolvexgetNginx::nginx_ = nullptr;
bool TolvexgetNginx::started_ = false;

// Each case fetches the same URL once with tolvexget and once with curl into separate files and
// compares them byte for byte. Error pages (404, 401) count as bodies too, and both clients exit 0
// for them.
TEST_F(TolvexgetNginx, BodiesMatchCurlByteForByte) {
  struct Case {
    // tolvex_args and curl_args differ only where the two clients spell an option differently, as
    // in the HEAD case.
    std::string name, path, tolvex_args, curl_args;
  };
  std::vector<Case> cases = {
      {"text", "/small.txt", "", ""},
      {"binary", "/big.bin", "", ""},
      {"empty", "/empty.txt", "", ""},
      {"not-found page", "/missing.txt", "", ""},
      {"basic auth", "/auth/secret.txt", "-u user:secret", "-u user:secret"},
      {"auth refused page", "/auth/secret.txt", "-u user:wrong", "-u user:wrong"},
      {"range", "/big.bin", "-r 1000-70999", "-r 1000-70999"},
      {"open range", "/big.bin", "-r 3145000-", "-r 3145000-"},
      {"keep-alive 1.1", "/big.bin", "--http1.1", "--http1.1"},
      {"HEAD", "/small.txt", "-X HEAD", "-I"},
  };
  // An empty path marks the IPv6 case, which always fetches /big.bin over Url6. curl needs -g so
  // it does not read the brackets of the IPv6 literal as a glob pattern.
  if (nginx_->HasIPv6()) cases.push_back({"ipv6", "", "", "-g"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = c.path.empty() ? nginx_->Url6("/big.bin") : nginx_->Url(c.path);
    const std::string mine = tmp_.Path() + "/mine", theirs = tmp_.Path() + "/theirs";
    const Result r = Get(c.tolvex_args + " -o " + mine + " '" + url + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    std::string curl_out;
    ASSERT_EQ(RunCommand("curl -sS " + c.curl_args + " -o " + theirs + " '" + url + "'", &curl_out), 0) << curl_out;
    // curl -I writes the response head into its output file, while tolvexget with -X HEAD is
    // expected to write no body at all. For that case the comparison is therefore against an empty
    // string.
    const std::string a = ReadFile(mine), b = c.curl_args == "-I" ? std::string() : ReadFile(theirs);
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "bodies differ";
  }
}

// /conn answers with one line that names the nginx connection serving it. Equal lines mean the
// connection was reused, and different lines mean a fresh connection.
TEST_F(TolvexgetNginx, SeveralUrlsShareOneClient) {
  const std::string conn = "'" + nginx_->Url("/conn") + "'";
  // HTTP/1.1 keeps the connection: both answers name the same nginx connection.
  Result r = Get("--http1.1 " + conn + " " + conn + " " + conn);
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = r.out;
  // Takes the first line with its newline. If the output had no newline, find returns npos, npos +
  // 1 wraps to 0, and first is empty.
  auto first = lines.substr(0, lines.find('\n') + 1);
  EXPECT_EQ(lines, first + first + first);
  // HTTP/1.0 closes after every exchange.
  r = Get("--http1.0 " + conn + " " + conn);
  ASSERT_EQ(r.code, 0) << r.err;
  first = r.out.substr(0, r.out.find('\n') + 1);
  EXPECT_EQ(r.out.size(), 2 * first.size());
  // With HTTP/1.0 the second line must name a different connection, which shows the client
  // reconnected.
  EXPECT_NE(r.out.substr(first.size()), first);

  // Cookies set by one exchange go out with the next; preset ones from the start.
  r = Get("--cookie pre=0 '" + nginx_->Url("/echo-cookie") + "' '" + nginx_->Url("/cookie") + "' '" +
          nginx_->Url("/echo-cookie") + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[pre=0]\ncookie\n[pre=0; a=1; b=2]\n");
}

// The -i output is checked for its status line, a header and the split at the first blank line.
// The -w format is printed once per URL. --socket-events writes one "* HR_" trace line per socket
// event to stderr.
TEST_F(TolvexgetNginx, IncludeWriteOutAndVerboseShapes) {
  const std::string url = nginx_->Url("/small.txt");
  Result r = Get("-i --http1.1 '" + url + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.out;
  // 13 is the length of "hello\r\nworld\n": 5 + 2 + 5 + 1.
  EXPECT_NE(r.out.find("\r\nContent-Length: 13\r\n"), std::string::npos) << r.out;
  const auto blank = r.out.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_EQ(r.out.substr(blank + 4), "hello\r\nworld\n");

  // Two URLs with one -o: the first line of the write-out belongs to small.txt (200, 13 bytes,
  // exit 0, empty error), and the second line starts with the 404 of /missing.
  r = Get("-w '%{http_code} %{size_download} %{exitcode} [%{errormsg}]\\n' -o " + tmp_.Path() + "/b '" + url + "' '" +
          nginx_->Url("/missing") + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "200 13 0 []\n");
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1, 4), "404 ");

  r = Get("--socket-events -o /dev/null '" + url + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string port = std::to_string(nginx_->Port());
  for (const std::string& want : std::vector<std::string>{
           "* HR_ResolvingBegin 127.0.0.1:" + port + "\n", "* HR_SocketCreate IPv4\n",
           "* HR_Connect 127.0.0.1:" + port + "\n", "* HR_WriteCount ", "* HR_ReadCount ", "* HR_SocketClose \n"})
    EXPECT_NE(r.err.find(want), std::string::npos) << want << " in\n" << r.err;
  size_t lines = 0;
  // Walks stderr line by line, moving to just past each newline, and requires every line to begin
  // with "* HR_", so no other output is mixed into the trace.
  for (size_t at = 0; at < r.err.size(); at = r.err.find('\n', at) + 1, ++lines)
    EXPECT_EQ(r.err.compare(at, 5, "* HR_"), 0) << r.err.substr(at, 40);
  EXPECT_GE(lines, 6u);
}

// Each case gives arguments, the expected exit status and a piece of expected stderr. An empty
// in_stderr always matches, because find("") returns 0. Status 2 is the usage-error status in
// these cases, and a 404 without -f is still a successful fetch.
TEST_F(TolvexgetNginx, ExitStatusTellsTransportFailureAndUsageError) {
  const std::string good = "'" + nginx_->Url("/small.txt") + "'";
  const std::string refused = "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/";
  struct Case {
    std::string args;
    int code;
    std::string in_stderr;
  };
  // In the header case the shell's $(printf ...) puts a real CR LF inside the header value, and
  // the request is expected to be refused with status 3. In the three-URL case the middle URL is
  // refused, and the run's status is that failure even though the other two succeed.
  const std::vector<Case> cases = {
      {"'" + nginx_->Url("/missing") + "'", 0, ""},
      {refused, 7, "Connection refused (10061)"},
      {"-o /dev/null " + good + " " + refused + " " + good, 7, refused + ": Failed to connect"},
      {"-H \"$(printf 'X-Evil: a\\r\\nHost: other')\" " + good, 3, "Request refused"},
      {"-o /nonexistent/dir/file " + good, 23, "cannot write"},
      {"", 2, "URL is required"},
      {"--no-such-option " + good, 2, ""},
      {"-r 5 " + good, 2, "--range"},
      {"-r 9-3 " + good, 2, "--range"},
      {"-r 0-0 " + good, 2, "--range: 0-0"},
      {"--tls TLSv9 " + good, 2, "--tls"},
      {"-x 'http://[::1' " + good, 5, "--proxy"},
      {"--socks5 h:1 --socks4 h:2 " + good, 2, ""},
      {"-H NoColon " + good, 2, "--header"},
      {"-d a --data-file /etc/hostname " + good, 2, ""},
      {"--data-file /nonexistent " + good, 2, "--data-file"},
      {"--timeout -5 " + good, 2, ""},
      {"--limit-rate fast " + good, 2, "--limit-rate"},
      {"--cookie /etc/hostname " + good, 2, "--cookie"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Get(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << r.err;
  }
  // A failing URL does not stop the others, and nothing of theirs is lost.
  const Result r = Get(good + " " + refused + " " + good);
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.out, "hello\r\nworld\nhello\r\nworld\n");

  // Every option in the list, plus the password environment variable, must be named somewhere in
  // the --help text.
  const Result help = Get("--help");
  EXPECT_EQ(help.code, 0);
  for (const char* option :
       {"--request", "--data-file",  "--content-type", "--header",       "--user",         "--range",
        "--http0.9", "--http1.0",    "--http1.1",      "--no-keepalive", "--expect100",    "--timeout",
        "--proxy",   "--proxy-user", "--socks5",       "--socks4",       "--socks-user",   "--socks-local-resolve",
        "--cacert",  "--insecure",   "--cert",         "--key",          "--key-password", "TOLVEX_KEY_PASSWORD",
        "--pfx",     "--ciphers",    "--tls",          "--limit-rate",   "--limit-send",   "--cookie",
        "--output",  "--include",    "--verbose",      "--peer-cert",    "--write-out"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// The unthrottled run first shows the fetch itself works, so a slow result can only come from the
// rate limit. The throttled copy is then compared with the served file, so pacing must not drop or
// duplicate any bytes.
TEST_F(TolvexgetNginx, ReceiveLimitSlowsTheDownload) {
  const std::string url = "'" + nginx_->Url("/slow.bin") + "'";
  const Result fast = Get("-o " + tmp_.Path() + "/f " + url);
  ASSERT_EQ(fast.code, 0) << fast.err;
  // 192 KiB at 64 KiB/s: well over a second even if the first block is free.
  const Result slow = Get("--limit-rate 64k -o " + tmp_.Path() + "/s " + url);
  ASSERT_EQ(slow.code, 0) << slow.err;
  EXPECT_GE(slow.seconds, 1.5);
  EXPECT_EQ(ReadFile(tmp_.Path() + "/s"), ReadFile(nginx_->DocRoot() + "/slow.bin"));
}

// Each redirect case is compared with curl following the same chain. Without -L, both clients must
// write the 301 response's own body.
TEST_F(TolvexgetNginx, RedirectsFollowedAsCurlFollowsThem) {
  struct Case {
    std::string name, path, args;
  };
  // Absolute, path-absolute, relative ("../", "308") and scheme-relative Locations.
  const std::vector<Case> cases = {
      {"301 to a path", "/r/301", "-L"},
      {"302 to an absolute URL", "/r/302", "-L"},
      {"303 to ../", "/r/303", "-L"},
      {"307 then 308 scheme-relative", "/r/307", "-L"},
      {"not followed without -L", "/r/301", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url = nginx_->Url(c.path);
    const std::string mine = tmp_.Path() + "/mine", theirs = tmp_.Path() + "/theirs";
    const Result r = Get(c.args + " -o " + mine + " '" + url + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    std::string curl_out;
    ASSERT_EQ(RunCommand("curl -sS " + c.args + " -o " + theirs + " '" + url + "'", &curl_out), 0) << curl_out;
    const std::string a = ReadFile(mine), b = ReadFile(theirs);
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "bodies differ";
  }

  // A Location pointing at itself is expected to end with status 47, a "redirect loop" message and
  // nothing on stdout.
  Result r = Get("-L '" + nginx_->Url("/r/loop") + "'");
  EXPECT_EQ(r.code, 47);
  EXPECT_NE(r.err.find("redirect loop"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // /r/307 needs two hops (307, then 308) before the 200, so --max-redirs 1 stops the chain early.
  r = Get("-L --max-redirs 1 '" + nginx_->Url("/r/307") + "'");
  EXPECT_EQ(r.code, 47);
  EXPECT_NE(r.err.find("stopped after 1 redirects"), std::string::npos) << r.err;
  // -I shows every answer of the chain and no body.
  r = Get("-I -L '" + nginx_->Url("/r/307") + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  // npos is the largest size_t, so a < b < c together with c != npos proves that all three status
  // lines were found, in chain order.
  const auto a = r.out.find(" 307 "), b = r.out.find(" 308 "), c = r.out.find(" 200 OK\r\n");
  EXPECT_TRUE(a < b && b < c && c != std::string::npos) << r.out;
  // Every head of the chain, the last one included, ends with its blank line, and no body follows.
  EXPECT_EQ(r.out.substr(r.out.size() - 4), "\r\n\r\n");
}

TEST_F(TolvexgetNginx, CompressedBodiesMatchCurlAndTheFiles) {
  // A HEAD request first confirms that nginx really answers this path with gzip, so the
  // comparisons below cannot pass on uncompressed bodies.
  const Result head = Get("-I --compressed '" + nginx_->Url("/gz/text.txt") + "'");
  ASSERT_EQ(head.code, 0) << head.err;
  ASSERT_NE(head.out.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << head.out;
  for (const std::string file : {"text.txt", "noise.bin", "tiny.txt"}) {
    // The empty version string uses the client's default HTTP version, whose body is read until
    // the connection closes. --http1.1 gets a chunked body. Each decoded result must equal both
    // curl's output and the file on disk.
    for (const std::string version : {"", "--http1.1"}) {  // read to the close, chunked
      SCOPED_TRACE(file + " " + version);
      const std::string url = "'" + nginx_->Url("/gz/" + file) + "'";
      const std::string mine = tmp_.Path() + "/mine", theirs = tmp_.Path() + "/theirs";
      const Result r = Get(version + " --compressed -o " + mine + " " + url);
      ASSERT_EQ(r.code, 0) << r.err;
      std::string curl_out;
      ASSERT_EQ(RunCommand("curl -sS --compressed " + version + " -o " + theirs + " " + url, &curl_out), 0);
      const std::string a = ReadFile(mine), b = ReadFile(theirs);
      EXPECT_TRUE(a == b) << "differs from curl: " << a.size() << " vs " << b.size();
      EXPECT_TRUE(a == ReadFile(nginx_->DocRoot() + "/gz/" + file)) << "differs from the file";
    }
  }
}

// -O names each output after the last path segment of its URL, with the query left off. The "cd
// dir &&" prefix makes the files land in the temporary directory.
TEST_F(TolvexgetNginx, RemoteNameAndParallelFiles) {
  const std::string dir = tmp_.Path();
  Result r = Get("-O '" + nginx_->Url("/big.bin") + "' '" + nginx_->Url("/small.txt?x=1") + "'", "cd " + dir + " &&");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir + "/big.bin") == ReadFile(nginx_->DocRoot() + "/big.bin"));
  EXPECT_EQ(ReadFile(dir + "/small.txt"), "hello\r\nworld\n");
  // "/", "/a/.." and "/a/." give no usable name, so -O is expected to fail with status 23 and a
  // message naming --remote-name.
  for (const std::string bad : {"/", "/a/..", "/a/."}) {
    r = Get("-O '" + nginx_->Url(bad) + "'", "cd " + dir + " &&");
    EXPECT_EQ(r.code, 23) << bad;
    EXPECT_NE(r.err.find("--remote-name"), std::string::npos) << r.err;
  }

  // Three bodies at once, two workers, each to its own file.
  r = Get("-Z --parallel-max 2 -o " + dir + "/1 -o " + dir + "/2 -o " + dir + "/3 '" + nginx_->Url("/big.bin") + "' '" +
          nginx_->Url("/gz/text.txt") + "' '" + nginx_->Url("/missing") + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(ReadFile(dir + "/1") == ReadFile(nginx_->DocRoot() + "/big.bin"));
  EXPECT_TRUE(ReadFile(dir + "/2") == ReadFile(nginx_->DocRoot() + "/gz/text.txt"));
  EXPECT_NE(ReadFile(dir + "/3").find("404"), std::string::npos);
  // --parallel-max as curl reads it: 0 is the default, more than 300 is 300.
  for (const std::string n : {"0", "1000", "-1"}) {
    r = Get("-Z --parallel-max " + n + " -o " + dir + "/p1 -o " + dir + "/p2 '" + nginx_->Url("/small.txt") + "' '" +
            nginx_->Url("/empty.txt") + "'");
    EXPECT_EQ(r.code, n == "-1" ? 2 : 0) << n << ": " << r.err;
  }
  // Bodies of parallel transfers never share one output.
  for (const std::string& args :
       std::vector<std::string>{"-Z", "-Z -o " + dir + "/one", "-Z -o " + dir + "/x -o " + dir + "/x"}) {
    r = Get(args + " '" + nginx_->Url("/small.txt") + "' '" + nginx_->Url("/empty.txt") + "'");
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_NE(r.err.find("--parallel"), std::string::npos) << r.err;
  }
}

// Cookie lines of a Netscape file, comments and blank lines left out, sorted.
std::vector<std::string> CookieLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const auto eol = text.find('\n', at);
    // A last line without a trailing newline is still taken whole, and at then jumps to the end so
    // the loop stops.
    const std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    at = eol == std::string::npos ? text.size() : eol + 1;
    if (!line.empty() && (line[0] != '#' || line.rfind("#HttpOnly_", 0) == 0)) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(TolvexgetNginx, CookieFilesReadAndWrittenAsCurlDoes) {
  const std::string mine = tmp_.Path() + "/mine.jar", theirs = tmp_.Path() + "/theirs.jar";
  const std::string set = "'" + nginx_->Url("/cookie") + "'", echo = "'" + nginx_->Url("/echo-cookie") + "'";
  Result r = Get("-o /dev/null -c " + mine + " " + set);
  ASSERT_EQ(r.code, 0) << r.err;
  std::string curl_out;
  ASSERT_EQ(RunCommand("curl -sS -o /dev/null -c " + theirs + " " + set, &curl_out), 0) << curl_out;
  // Both jars must hold the same cookie lines after sorting. The count of two matches the a and b
  // that /cookie sets.
  EXPECT_EQ(CookieLines(ReadFile(mine)), CookieLines(ReadFile(theirs))) << ReadFile(mine);
  EXPECT_EQ(CookieLines(ReadFile(mine)).size(), 2u);

  // Each reads the other's file and sends the same cookies (the order
  // follows the file's).
  const auto pairs = [](std::string line) {
    std::vector<std::string> items;
    line = line.substr(1, line.find(']') - 1);
    for (size_t at = 0; at <= line.size();) {
      const auto end = std::min(line.find("; ", at), line.size());
      items.push_back(line.substr(at, end - at));
      at = end + 2;
    }
    std::sort(items.begin(), items.end());
    return items;
  };
  // Each client reads the other's jar, so the file format must work in both directions.
  r = Get("-b " + theirs + " " + echo);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(pairs(r.out), (std::vector<std::string>{"a=1", "b=2"})) << r.out;
  ASSERT_EQ(RunCommand("curl -sS -b " + mine + " " + echo, &curl_out), 0);
  EXPECT_EQ(pairs(curl_out), pairs(r.out)) << curl_out;

  // Scope from the file: another domain, Secure over plain HTTP, another
  // path and an expired cookie stay at home. (curl counts 127.0.0.1 as a
  // secure origin and sends the Secure one too; the jar keeps to TLS.)
  const std::string scoped = tmp_.Path() + "/scoped.jar";
  // Netscape fields, tab-separated: domain, include-subdomains flag, path, secure flag, expiry,
  // name, value. An expiry of 0 marks a session cookie, and 1 lies long in the past, so only
  // "plain" matches host, path, plain HTTP and time.
  std::ofstream(scoped) << "# Netscape HTTP Cookie File\n"
                        << "127.0.0.1\tFALSE\t/\tFALSE\t0\tplain\t1\n"
                        << "127.0.0.1\tFALSE\t/\tTRUE\t0\tsecure\t2\n"
                        << "other.test\tTRUE\t/\tFALSE\t0\tother\t3\n"
                        << "127.0.0.1\tFALSE\t/elsewhere\tFALSE\t0\tpath\t4\n"
                        << "127.0.0.1\tFALSE\t/\tFALSE\t1\texpired\t5\n";
  r = Get("-b " + scoped + " " + echo);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "[plain=1]\n");

  // The jar of parallel workers is written as one.
  const std::string both = tmp_.Path() + "/both.jar";
  // Two parallel workers: one receives a and b from /cookie, and the other loads the scoped file.
  // The single jar must hold cookies from both, including "other", which is kept in the jar even
  // though it is never sent to this host.
  r = Get("-Z -c " + both + " -b " + scoped + " -o " + tmp_.Path() + "/1 -o " + tmp_.Path() + "/2 " + set + " " + echo);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string jar = ReadFile(both);
  for (const char* name : {"\ta\t1", "\tb\t2", "\tplain\t1", "\tother\t3"})
    EXPECT_NE(jar.find(name), std::string::npos) << name << " in\n" << jar;

  // Given /etc/hostname as a cookie source, -b is expected to fail as a usage error naming
  // --cookie.
  r = Get("-b /etc/hostname " + echo);
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find("--cookie"), std::string::npos) << r.err;
}

// The progress bar depends on the arguments and on whether stderr is a terminal. Here stderr is
// always a file, so a bar appears only when -# asks for it.
TEST_F(TolvexgetNginx, ProgressBarOnlyWhenAskedOrOnATerminal) {
  const std::string url = "'" + nginx_->Url("/big.bin") + "' ";
  // Standard error is a file here, so no bar without -#.
  Result r = Get("-o " + tmp_.Path() + "/b " + url);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  r = Get("-# -o " + tmp_.Path() + "/b " + url);
  ASSERT_EQ(r.code, 0) << r.err;
  // The last state stays on the line: the whole size, known from the answer.
  const std::string last = r.err.substr(r.err.rfind('\r') + 1);
  // big.bin is 3 * 1048576 + 7 bytes, which rounds to "3.00 MiB". The 20 '#' show a full bar at
  // 100.0%.
  EXPECT_EQ(last.rfind("100.0% [####################] 3.00 MiB of 3.00 MiB  ", 0), 0u) << last;
  EXPECT_NE(last.find("/s"), std::string::npos) << last;
  EXPECT_EQ(last.back(), '\n');
  // Without a declared length: bytes and rate only.
  r = Get("--http1.1 -# -o " + tmp_.Path() + "/b '" + nginx_->Url("/gz/text.txt") + "' --compressed");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find('%'), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/s"), std::string::npos) << r.err;
  // Not for standard output, and -s silences it.
  for (const std::string& args : std::vector<std::string>{"-# ", "-s -# -o " + tmp_.Path() + "/b "}) {
    r = Get(args + url);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "") << args;
  }
}

// Calls the URL helpers directly, without running the program. ResolveReference joins a Location
// to the URL it came from, and the base's fragment never carries over. Dot segments are removed,
// with "../../../../d" stopping at the root. An empty reference gives the base without its
// fragment, and a bare authority gains a "/" path.
TEST(TolvexgetUrl, LocationResolvedAgainstTheAddressItCameFrom) {
  const std::string base = "http://h.test:8080/a/b/c?q=1#frag";
  const struct {
    std::string location, want;
  } cases[] = {
      {"https://other.test/x", "https://other.test/x"},
      {"//other.test/x?y", "http://other.test/x?y"},
      {"/x/./y/../z", "http://h.test:8080/x/z"},
      {"d", "http://h.test:8080/a/b/d"},
      {"../d", "http://h.test:8080/a/d"},
      {"../../../../d", "http://h.test:8080/d"},
      {"./", "http://h.test:8080/a/b/"},
      {"?p=2", "http://h.test:8080/a/b/c?p=2"},
      {"", "http://h.test:8080/a/b/c?q=1"},
      {"#top", "http://h.test:8080/a/b/c?q=1"},
      {"d#top", "http://h.test:8080/a/b/d"},
      {"http://[::1]:81", "http://[::1]:81/"},
  };
  for (const auto& c : cases) EXPECT_EQ(tolvexget::ResolveReference(base, c.location), c.want) << c.location;
  // Typed without a scheme, as the client accepts it.
  EXPECT_EQ(tolvexget::ResolveReference("127.0.0.1:81/p/q", "r"), "http://127.0.0.1:81/p/r");

  // Origins compare scheme and host without regard to case, and treat the default port 80 the same
  // as an omitted one. A different scheme, port or host gives a different origin.
  EXPECT_EQ(tolvexget::Origin("HTTP://H.test/x"), tolvexget::Origin("http://h.test:80/y"));
  EXPECT_NE(tolvexget::Origin("http://h.test/"), tolvexget::Origin("https://h.test/"));
  EXPECT_NE(tolvexget::Origin("http://h.test/"), tolvexget::Origin("http://h.test:81/"));
  EXPECT_NE(tolvexget::Origin("http://h.test/"), tolvexget::Origin("http://g.test/"));

  // RemoteName is the last path segment with the query and fragment removed. It is empty when the
  // path ends in "/", is missing, or ends in "." or "..". Percent escapes are kept as written.
  const struct {
    std::string url, name;
  } names[] = {{"http://h/a/file.tar.gz?x=1#f", "file.tar.gz"},
               {"http://h/a/", ""},
               {"http://h", ""},
               {"http://h/a/..", ""},
               {"http://h/.", ""},
               {"h/x%20y", "x%20y"}};
  for (const auto& n : names) EXPECT_EQ(tolvexget::RemoteName(n.url), n.name) << n.url;
}

// --help, the manual page and the README's tolvexget section name the same options.
TEST(TolvexgetDocs, HelpManualAndReadmeAgree) {
  // Collects "--name" tokens. A token runs over letters, digits and '-', and over a '.' only when
  // a digit follows, so "--http1.1" stays whole while the full stop after "--insecure." is
  // dropped. Tokens whose first character after "--" is not a letter, such as "---" rules, are
  // skipped.
  const auto long_options = [](const std::string& text) {
    std::set<std::string> found;
    for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
      size_t end = at + 2;
      while (end < text.size() &&
             (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-' ||
              (text[end] == '.' && end + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[end + 1])))))
        ++end;
      if (end > at + 2 && std::isalpha(static_cast<unsigned char>(text[at + 2])))
        found.insert(text.substr(at, end - at));
      // Puts the next search just past the token, because the for step searches from at + 2.
      at = end - 2;
    }
    return found;
  };
  const Result help = Get("--help");
  ASSERT_EQ(help.code, 0);
  const std::set<std::string> from_help = long_options(help.out);
  // More than 40 options guards against a help text the scanner cannot read, which would make the
  // comparisons below pass emptily.
  ASSERT_GT(from_help.size(), 40u) << help.out;

  // The manual writes "\-\-name"; roff escapes go first.
  std::string man = ReadFile(TOLVEX_SOURCE_DIR "/tools/tolvexget.1");
  // Turns roff "\-" into '-' and strips the \fB and \fR font switches, so "\fB\-\-name\fR" reads
  // as "--name" for the scanner.
  for (size_t at; (at = man.find("\\-")) != std::string::npos;) man.replace(at, 2, "-");
  for (size_t at; (at = man.find("\\fB")) != std::string::npos;) man.erase(at, 3);
  for (size_t at; (at = man.find("\\fR")) != std::string::npos;) man.erase(at, 3);

  const std::string readme_all = ReadFile(TOLVEX_SOURCE_DIR "/README.md");
  const auto start = readme_all.find("\n## tolvexget\n");
  ASSERT_NE(start, std::string::npos);
  // The section runs from its own heading to the next "## " heading. The search starts at start +
  // 5 so the section's own heading is not found. If no later heading exists, find returns npos and
  // substr clamps to the end of the file.
  const std::string readme = readme_all.substr(start, readme_all.find("\n## ", start + 5) - start);

  std::set<std::string> in_man = long_options(man), in_readme = long_options(readme);
  // "--help" is added to both sets, so the help option counts as documented even where the manual
  // or README does not name it.
  in_man.insert("--help");
  in_readme.insert("--help");
  for (const auto& o : from_help) {
    EXPECT_TRUE(in_man.count(o)) << o << " is missing from the manual page";
    EXPECT_TRUE(in_readme.count(o)) << o << " is missing from the README";
  }
  for (const auto& o : in_man) EXPECT_TRUE(from_help.count(o)) << o << " is in the manual page but not in --help";
  for (const auto& o : in_readme) EXPECT_TRUE(from_help.count(o)) << o << " is in the README but not in --help";
}

// Answers every request with "ok" once the whole request (body included) is in,
// and a 100 Continue first when the client asks for one.
void AnswerOk(ScriptConn& c) {
  std::string req = c.RecvUntil("\r\n");
  if (req.find(" HTTP/") != std::string::npos) {
    req += c.RecvUntil("\r\n\r\n");
    if (req.find("Expect: 100-continue\r\n") != std::string::npos) c.Send("HTTP/1.1 100 Continue\r\n\r\n");
    const auto at = req.find("Content-Length: ");
    if (at != std::string::npos) c.RecvExact(std::stoul(req.substr(at + 16)));
  }
  // The reply is always HTTP/1.0 with a two-byte "ok" and a close, so each scripted connection
  // serves exactly one exchange.
  c.Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  c.Close();
}

// Each case starts a fresh scripted server and checks the request bytes it received. present and
// absent are substrings, and exact, when set, must match the whole request.
TEST(TolvexgetWire, OptionsReachTheRequest) {
  TempDir tmp;
  // Six bytes including a NUL and a CR LF. The explicit length keeps the NUL from ending the
  // string, and the data-file case shows the body is sent verbatim.
  const std::string binary("a\0b\r\nc", 6);
  const std::string data_file = tmp.Write("body.bin", binary);
  struct Case {
    std::string args;
    std::vector<std::string> present, absent;
    std::string exact;  // the whole request, when set
  };
  // The first case pins the default request exactly. In the Host case, the request line must be
  // followed directly by Keep-Alive, so the default Host line is gone and the -H value appears
  // later. The -u case has a space in the user and a colon in the password.
  const std::vector<Case> cases = {
      {"",
       {},
       {},
       "GET /p HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n"
       "User-Agent: Mozilla/4.0 (compatible; Tolvex)\r\nAccept: */*\r\n\r\n"},
      {"-X put -d hello --content-type text/plain",
       {"PUT /p HTTP/1.1\r\n", "\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n", "\r\n\r\nhello"},
       {},
       ""},
      {"-d abc",
       {"POST /p HTTP/1.1\r\n", "\r\nContent-Type: application/x-www-form-urlencoded\r\n", "\r\n\r\nabc"},
       {},
       ""},
      {"--data-file " + data_file + " --content-type ''",
       {"POST /p ", "\r\nContent-Length: 6\r\n", "\r\n\r\n" + binary},
       {"Content-Type"},
       ""},
      {"-H 'X-One: 1' -H 'X-Two: 2'",
       {"User-Agent: Mozilla/4.0 (compatible; Tolvex)\r\nAccept: */*\r\nX-One: 1\r\nX-Two: 2\r\n\r\n"},
       {},
       ""},
      {"-H 'Host: v.test'", {"GET /p HTTP/1.1\r\nKeep-Alive: 300\r\n", "\r\nHost: v.test\r\n"}, {"Host: 127"}, ""},
      {"-r 100-", {"\r\nRange: bytes=100-\r\n"}, {}, ""},
      {"-r 0-99", {"\r\nRange: bytes=0-99\r\n"}, {}, ""},
      {"--http1.1 --no-keepalive", {"GET /p HTTP/1.1\r\n", "\r\nConnection: close\r\n"}, {"Keep-Alive"}, ""},
      // Only the answer may be HTTP/0.9; the request keeps its version.
      {"--http0.9", {"GET /p HTTP/1."}, {}, ""},
      {"-u 'us er:p:w'", {"\r\nAuthorization: Basic dXMgZXI6cDp3\r\n"}, {}, ""},
      {"--cookie a=1 --cookie b=2", {"\r\nCookie: a=1; b=2\r\n"}, {}, ""},
      {"--http1.1 --expect100 -d xyz", {"\r\nExpect: 100-continue\r\n", "\r\n\r\nxyz"}, {}, ""},
      {"--limit-send 1m -d 12345", {"\r\n\r\n12345"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ScriptedServer server(AnswerOk);
    const std::string url = "http://127.0.0.1:" + server.PortText() + "/p";
    const Result r = Get(c.args + " " + url);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ok");
    server.Stop();
    const std::string sent = server.Received();
    if (!c.exact.empty()) {
      std::string exact = c.exact;
      // The server's port is known only after it starts, so the {port} placeholder is filled in
      // here.
      if (const auto at = exact.find("{port}"); at != std::string::npos) exact.replace(at, 6, server.PortText());
      EXPECT_EQ(sent, exact);
    }
    for (const auto& p : c.present) EXPECT_NE(sent.find(p), std::string::npos) << p << " in\n" << sent;
    for (const auto& a : c.absent) EXPECT_EQ(sent.find(a), std::string::npos) << a << " in\n" << sent;
  }
}

// danted refuses SOCKS4a, so a scripted proxy shows the name going to the proxy.
TEST(TolvexgetWire, Socks4SendsHostNamesAs4a) {
  ScriptedServer server([](ScriptConn& c) {
    // 8 + 3 + 10 = 21 bytes: the fixed header, "su" with its NUL, and "localhost" with its NUL.
    c.RecvExact(8 + 3 + 10);  // header, user id "su" and NUL, "localhost" and NUL
    c.Send(std::string("\0\x5a\0\0\0\0\0\0", 8));
    AnswerOk(c);
  });
  const Result r = Get("--socks4 127.0.0.1:" + server.PortText() + " --socks-user su http://localhost:8080/");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok");
  server.Stop();
  const std::string want("\x04\x01\x1f\x90\0\0\0\x01su\0localhost\0GET / HTTP/1.1\r\nHost: localhost:8080\r\n", 47);
  EXPECT_EQ(server.Received().substr(0, want.size()), want);
}

// The server promises 10 bytes, sends 3 and then stalls for 1.5 s. The run must end with status 28
// well before the server gives up. -w still reports the 200, status 28 and the 3 bytes that did
// arrive.
TEST(TolvexgetWire, TimeoutEndsAStalledExchange) {
  ScriptedServer server([](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    c.Sleep(1500);
  });
  const Result r = Get("--timeout 300 -w '%{http_code} %{exitcode} %{size_download}' -o /dev/null http://127.0.0.1:" +
                       server.PortText() + "/");
  EXPECT_EQ(r.code, 28);
  EXPECT_NE(r.err.find("(10060)"), std::string::npos) << r.err;
  EXPECT_LT(r.seconds, 2.5);
  EXPECT_EQ(r.out, "200 28 3");
}

// A server that does not know the expectation gets the body after the wait.
TEST(TolvexgetWire, ExpectIgnoredByTheServer) {
  ScriptedServer server([](ScriptConn& c) {
    const std::string req = c.RecvUntil("\r\n\r\n");
    if (req.find("Expect: 100-continue\r\n") == std::string::npos) return;
    if (c.RecvExact(3) != "xyz") return;
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  const Result r =
      Get("--http1.1 --expect100 --expect100-timeout 0.3 -d xyz http://127.0.0.1:" + server.PortText() + "/");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "ok");
}

// The body sent after a 100 belongs to the same request: counted and shown
// as body, never as the head of another.
TEST(TolvexgetWire, BodyAfterContinue) {
  ScriptedServer server([](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    c.Send("HTTP/1.1 100 Continue\r\n\r\n");
    if (c.RecvExact(5) != "xy=za") return;
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  const Result r = Get(
      "-v --http1.1 --expect100 -d xy=za -o /dev/null -w '%{size_upload}' http://127.0.0.1:" + server.PortText() + "/");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "5");
  EXPECT_EQ(r.err.find("> xy=za"), std::string::npos) << r.err;
}

// Answers the i-th connection with answers[i] (the last one repeats), after
// reading the whole request; "RESET" resets the connection instead.
ScriptedServer::Script Answers(std::vector<std::string> answers) {
  auto next = std::make_shared<size_t>(0);
  return [answers, next](ScriptConn& c) {
    std::string req = c.RecvUntil("\r\n\r\n");
    const auto at = req.find("Content-Length: ");
    if (at != std::string::npos) c.RecvExact(std::stoul(req.substr(at + 16)));
    const std::string& answer = answers[std::min(*next, answers.size() - 1)];
    ++*next;
    if (answer == "RESET") return c.Reset();
    c.Send(answer);
    c.Close();
  };
}

// Content-Length always matches the body. headers is inserted as written, so each extra header
// must end in "\r\n". Connection: close ends the exchange.
std::string Reply(const std::string& status, const std::string& body, const std::string& headers = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
         "Connection: close\r\n\r\n" + body;
}

// window_bits picks the zlib format: 15 gives a zlib wrapper, -15 raw deflate, and 16 + 15 gzip.
// Everything is compressed in one Z_FINISH call into a buffer of deflateBound plus 32 bytes, which
// is then cut to total_out. A zlib failure fails the test through EXPECT without aborting it.
std::string Deflated(const std::string& data, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The first server answers with the redirect and then with a 200. A "{other}" Location sends the
// follow-up to a second server on another port. The follow-up's request line, body and credentials
// are compared with the case.
TEST(TolvexgetWire, RedirectKeepsOrDropsMethodBodyAndCredentials) {
  struct Case {
    // location may be a path, a relative reference such as "b", or "{other}" for the second
    // server.
    std::string name, args, status, location;  // "{other}": a second server
    std::string want_line;                     // the followed request's first line
    // body_kept means the follow-up carries both "xyz" and a Content-Length. auth_kept means it
    // carries the Authorization and Cookie lines.
    bool body_kept, auth_kept;
  };
  // Sets credentials three ways: -u Basic, an explicit Authorization header, and cookies from both
  // -H and -b.
  const std::string auth = "-u us:pw -H 'Authorization: Bearer t' -H 'Cookie: c=1' -b s=2 ";
  const std::vector<Case> cases = {
      {"303 after POST", "-d xyz", "303 See Other", "/b", "GET /b ", false, true},
      {"302 after POST", "-d xyz", "302 Found", "/b", "GET /b ", false, true},
      {"301 after POST", "-d xyz", "301 Moved Permanently", "b", "GET /b ", false, true},
      {"307 keeps POST", "-d xyz", "307 Temporary Redirect", "/b", "POST /b ", true, true},
      {"308 keeps PUT", "-X PUT -d xyz", "308 Permanent Redirect", "/b", "PUT /b ", true, true},
      {"302 keeps PUT", "-X PUT -d xyz", "302 Found", "/b", "PUT /b ", true, true},
      {"303 after PUT", "-X PUT -d xyz", "303 See Other", "/b", "GET /b ", false, true},
      {"same host keeps credentials", auth, "302 Found", "/b", "GET /b ", false, true},
      {"another host gets none", auth, "302 Found", "{other}", "GET /b ", false, false},
      {"307 to another host keeps the body", auth + "-d xyz", "307 Temporary Redirect", "{other}", "POST /b ", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer other(AnswerOk);
    const bool away = c.location == "{other}";
    const std::string location = away ? "http://127.0.0.1:" + other.PortText() + "/b" : c.location;
    ScriptedServer first(Answers({Reply(c.status, "moved", "Location: " + location + "\r\n"), Reply("200 OK", "ok")}));
    const Result r = Get("-L " + c.args + " http://127.0.0.1:" + first.PortText() + "/a");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ok");
    first.Stop();
    other.Stop();
    const std::string original = first.ReceivedOn(0);
    const std::string followed = away ? other.Received() : first.ReceivedOn(1);
    EXPECT_EQ(followed.rfind(c.want_line, 0), 0u) << followed;
    EXPECT_EQ(followed.find("\r\n\r\nxyz") != std::string::npos, c.body_kept) << followed;
    EXPECT_EQ(followed.find("Content-Length") != std::string::npos, c.body_kept) << followed;
    // The credential checks apply only to cases that use the auth arguments, recognised by their
    // "-u ".
    if (c.args.find("-u ") == std::string::npos) continue;
    // One line per name: the -H Authorization line replaces the one of -u,
    // and the cookies of -H and -b share one line.
    for (const char* secret : {"Authorization: Bearer t\r\n", "Cookie: c=1; s=2\r\n"}) {
      EXPECT_NE(original.find(secret), std::string::npos) << secret << " in\n" << original;
      EXPECT_EQ(followed.find(secret) != std::string::npos, c.auth_kept) << secret << " in\n" << followed;
    }
    EXPECT_EQ(original.find("Authorization: Basic"), std::string::npos) << original;
    // When credentials are kept, the first Cookie line found must be the merged one. Otherwise no
    // Cookie line may appear at all.
    EXPECT_EQ(followed.find("Cookie:"), c.auth_kept ? followed.find("Cookie: c=1; s=2") : std::string::npos);
  }
}

// The client speaks HTTP only. An address of another scheme, given or a
// redirect's, would get an HTTP request on that scheme's port, and a server
// there that talks and closes would pass for a fetch that worked.
TEST(TolvexgetWire, OnlyHttpAndHttpsAreFetched) {
  TempDir tmp;
  const auto ftp = [](ScriptConn& c) {
    c.Send("220 ready\r\n");
    c.RecvSome(300);
    c.Send("500 what?\r\n");
    c.Close();
  };
  {
    ScriptedServer server(ftp);
    const Result r = Get("-o " + tmp.Path() + "/f ftp://127.0.0.1:" + server.PortText() + "/f");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("only http and https"), std::string::npos) << r.err;
    server.Stop();
    EXPECT_EQ(server.Accepted(), 0);
  }
  {
    ScriptedServer server(ftp);
    const std::string away = "FTP://127.0.0.1:" + server.PortText() + "/f";
    ScriptedServer first(Answers({Reply("302 Found", "moved", "Location: " + away + "\r\n")}));
    const Result r = Get("-L -o " + tmp.Path() + "/g http://127.0.0.1:" + first.PortText() + "/a");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("only http and https"), std::string::npos) << r.err;
    server.Stop();
    EXPECT_EQ(server.Accepted(), 0);
  }
  struct stat st {};
  EXPECT_NE(::stat((tmp.Path() + "/f").c_str(), &st), 0);
  EXPECT_NE(::stat((tmp.Path() + "/g").c_str(), &st), 0);
}

// A Location of another scheme without "//" is no path on the same server:
// followed as one, it would take the credentials along.
TEST(TolvexgetWire, RedirectsToSchemesWithoutSlashesFail) {
  for (const char* location : {"file:/etc/passwd", "javascript:alert(1)", "mailto:a@b.test"}) {
    SCOPED_TRACE(location);
    ScriptedServer server(
        Answers({Reply("302 Found", "moved", std::string("Location: ") + location + "\r\n"), Reply("200 OK", "ok")}));
    const Result r = Get("-L -u user:secret http://127.0.0.1:" + server.PortText() + "/a");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("only http and https"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    server.Stop();
    EXPECT_EQ(server.Accepted(), 1);
  }
}

// Each case lists the answers per connection, the expected status, the expected stdout and how
// many connections the server should see. Statuses 408, 429, 500, 502, 503 and 504 and a reset are
// retried. A 404 is not retried, and nothing is retried without --retry.
TEST(TolvexgetWire, RetryMendsPassingFailuresOnly) {
  const std::string ok = Reply("200 OK", "ok");
  struct Case {
    std::string name, args;
    std::vector<std::string> answers;
    int code;
    std::string out;
    int connections;
  };
  const std::vector<Case> cases = {
      {"503 twice, then fine",
       "--retry 2",
       {Reply("503 Service Unavailable", "busy"), Reply("503 Service Unavailable", "busy"), ok},
       0,
       "ok",
       3},
      {"429 with Retry-After",
       "--retry 1",
       {Reply("429 Too Many Requests", "slow", "Retry-After: 1\r\n"), ok},
       0,
       "ok",
       2},
      {"408, 500, 502, 504",
       "--retry 4",
       {Reply("408 Request Timeout", ""), Reply("500 Internal Server Error", ""), Reply("502 Bad Gateway", ""),
        Reply("504 Gateway Timeout", ""), ok},
       0,
       "ok",
       5},
      {"reset, then fine", "--retry 1", {"RESET", ok}, 0, "ok", 2},
      {"tries run out: the last answer counts", "--retry 1", {Reply("503 Service Unavailable", "busy")}, 0, "busy", 2},
      {"tries run out with -f", "-f --retry 1", {Reply("503 Service Unavailable", "busy")}, 22, "", 2},
      {"404 is no reason to try again", "--retry 3", {Reply("404 Not Found", "none"), ok}, 0, "none", 1},
      {"no retry without --retry", "", {Reply("503 Service Unavailable", "busy"), ok}, 0, "busy", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Answers(c.answers));
    const Result r = Get(c.args + " http://127.0.0.1:" + server.PortText() + "/");
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    server.Stop();
    EXPECT_EQ(server.Accepted(), c.connections);
    // Every run that made more than one connection must have announced its retry, with a 1-second
    // wait in each of these cases.
    if (c.connections > 1) {
      EXPECT_NE(r.err.find("trying again in 1 s"), std::string::npos) << r.err;
    }
  }
  // Part of a body went to standard output: no new try. Into a file: the try
  // starts afresh.
  const std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 400000\r\n\r\n" + std::string(300000, 'p');
  TempDir tmp;
  for (const bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "to a file" : "to standard output");
    ScriptedServer server(Answers({partial, ok}));
    const Result r = Get("--retry 2 " + (to_file ? "-o " + tmp.Path() + "/f " : std::string()) +
                         "http://127.0.0.1:" + server.PortText() + "/");
    server.Stop();
    if (to_file) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(server.Accepted(), 2);
      EXPECT_EQ(ReadFile(tmp.Path() + "/f"), "ok");
    } else {
      // On stdout the partial bytes are already out, so the run is expected to end with status 18
      // after a single connection. stdout holds only 'p' bytes, with no second copy.
      EXPECT_EQ(r.code, 18);
      EXPECT_EQ(server.Accepted(), 1);
      EXPECT_GT(r.out.size(), 0u);
      EXPECT_EQ(r.out.find_first_not_of('p'), std::string::npos);
    }
  }

  // A refused connection is tried again, and reported when the tries run out.
  const Result r = Get("--retry 1 --retry-connrefused http://127.0.0.1:" + std::to_string(RefusingPort()) + "/");
  EXPECT_EQ(r.code, 7);
  EXPECT_NE(r.err.find("trying again"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(10061)"), std::string::npos) << r.err;
}

// text mixes 1000 pattern bytes, a long run of 'z' and "end", so the compressed form is short and
// the decoded form is easy to check. broken flips bits in the middle of the gzip stream. The
// output file starts as "old" in every case.
TEST(TolvexgetWire, CompressedBodiesDecodedAndDamageRefused) {
  TempDir tmp;
  const std::string text = Pattern(1000) + std::string(70000, 'z') + "end";
  const std::string gz = Deflated(text, 16 + 15);
  std::string broken = gz;
  broken[broken.size() / 2] ^= 0x55;
  struct Case {
    std::string name, encoding, body, args;
    int code;
    std::string out, err;
  };
  // A damaged stream leaves the output file as it was.
  const std::vector<Case> cases = {
      {"gzip", "gzip", gz, "--compressed", 0, text, ""},
      {"x-gzip", "x-gzip", gz, "--compressed", 0, text, ""},
      {"two gzip members", "gzip", Deflated("one ", 31) + Deflated("two", 31), "--compressed", 0, "one two", ""},
      {"deflate with zlib header", "deflate", Deflated(text, 15), "--compressed", 0, text, ""},
      {"bare deflate", "deflate", Deflated(text, -15), "--compressed", 0, text, ""},
      {"gzip twice", "gzip, gzip", Deflated(gz, 16 + 15), "--compressed", 0, text, ""},
      {"an unknown coding is refused", "compress", "raw", "--compressed", 61, "", "\"compress\" cannot be decoded"},
      {"unknown coding not asked for: as sent", "compress", "raw", "", 0, "raw", ""},
      {"not asked for: as sent", "gzip", gz, "", 0, gz, ""},
      {"empty body", "gzip", "", "--compressed", 0, "", ""},
      {"damaged gzip", "gzip", broken, "--compressed", 61, "", "broken gzip data"},
      {"cut-off gzip", "gzip", gz.substr(0, gz.size() - 9), "--compressed", 61, "", "ends inside its gzip data"},
      {"junk after deflate", "deflate", Deflated("a", 15) + "junk", "--compressed", 61, "", "after the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Answers({Reply("200 OK", c.body, "Content-Encoding: " + c.encoding + "\r\n")}));
    const std::string file = tmp.Write("out", "old");
    const Result r = Get(c.args + " -o " + file + " http://127.0.0.1:" + server.PortText() + "/");
    EXPECT_EQ(r.code, c.code) << r.err;
    const std::string got = ReadFile(file);
    EXPECT_TRUE(got == (c.code == 0 ? c.out : "old")) << got.size() << " bytes";
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    server.Stop();
    const std::string sent = server.Received();
    // Accept-Encoding is expected exactly when the arguments are non-empty. In this table that is
    // only with --compressed.
    EXPECT_EQ(sent.find("\r\nAccept-Encoding: gzip, deflate, br, zstd\r\n") != std::string::npos, !c.args.empty())
        << sent;
  }
}

// Each case starts from a file holding "old", and afterwards the temporary directory must list
// only "out". A fetch ending with the status shown must leave the file unchanged, and no temporary
// file may remain.
TEST(TolvexgetWire, FailedFetchLeavesTheOutputAlone) {
  TempDir tmp;
  const std::string ok = Reply("200 OK", "fresh");
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc";
  struct Case {
    std::string name, args;
    std::vector<std::string> answers;
    int code;
    std::string file;  // what the file holds afterwards
  };
  const std::vector<Case> cases = {
      {"success replaces it", "", {ok}, 0, "fresh"},
      {"cut-off body", "", {cut}, 18, "old"},
      {"-f and 404", "-f", {Reply("404 Not Found", "gone")}, 22, "old"},
      {"one of two URLs fails", "{url}", {ok, cut}, 18, "old"},
      {"redirect loop", "-L", {Reply("302 Found", "", "Location: /\r\n")}, 47, "old"},
      {"refused", "refused", {ok}, 7, "old"},
      {"refused, with a request body", "-d request-body refused", {ok}, 7, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Answers(c.answers));
    const std::string url = "http://127.0.0.1:" + server.PortText() + "/";
    std::string args = c.args;
    // "{url}" stands for the server's own URL, so the run becomes "URL -o file URL". The second
    // connection gets the cut-off answer.
    if (args == "{url}") args = url;
    // A trailing "refused" marker is removed, and the fetch is aimed at RefusingPort instead. "-d
    // request-body refused" becomes "-d request-body " aimed at the refusing port.
    const bool refused = args.size() >= 7 && args.compare(args.size() - 7, 7, "refused") == 0;
    const std::string target = refused ? "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/" : url;
    if (refused) args.erase(args.size() - 7);
    const std::string file = tmp.Write("out", "old");
    const Result r = Get(args + " -o " + file + " " + target);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(ReadFile(file), c.file);
    std::string listing;
    RunCommand("ls -A " + tmp.Path(), &listing);
    EXPECT_EQ(listing, "out\n") << "temporary files left behind";
  }
  // The replaced file keeps its mode; a new one gets the usual mode, not the
  // temporary file's private one.
  {
    ScriptedServer server(Answers({ok}));
    const std::string url = "http://127.0.0.1:" + server.PortText() + "/";
    const std::string kept = tmp.Write("kept", "old"), fresh = tmp.Path() + "/fresh";
    ::chmod(kept.c_str(), 0640);
    EXPECT_EQ(Get("-o " + kept + " -o " + fresh + " " + url + " " + url).code, 0);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // umask can only be read by setting it, so it is set to 0 and restored at once. The new file
    // must then have 0666 with the umask bits cleared.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
    ::unlink(kept.c_str());
    ::unlink(fresh.c_str());
  }

  // On standard output a failed exchange leaves at most the body bytes that
  // arrived (a file or pipe takes them as they come, as curl writes them),
  // never the request body.
  ScriptedServer server(Answers({cut, ok}));
  const std::string url = "http://127.0.0.1:" + server.PortText() + "/";
  Result r = Get(url + " " + url);
  EXPECT_EQ(r.code, 18);
  EXPECT_EQ(r.out, "abcfresh");
  r = Get("-d request-body http://127.0.0.1:" + std::to_string(RefusingPort()) + "/");
  EXPECT_EQ(r.code, 7);
  EXPECT_EQ(r.out, "");
}

// Large plain bodies go from the socket straight into a file or pipe; the
// checks around them stay.
TEST(TolvexgetWire, LargeBodiesToFilesAndPipesKeepTheirChecks) {
  // 3 MiB of letters. The i / 5000 term shifts the sequence every 5000 bytes: i = 0 gives 'a', i =
  // 1 gives 'h', and i = 5000 gives (35000 + 1) % 26 = 5, which is 'f'.
  std::string body(3 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7 + i / 5000) % 26);
  // The head first, the body after a pause: it is not read ahead with the head.
  const auto slow = [](const std::string& Head, const std::string& Body) {
    // Sends the head, waits 30 ms, sends the whole body and closes. Big bodies therefore arrive
    // after the head has already been parsed.
    return [=](ScriptConn& c) {
      c.RecvUntil("\r\n\r\n");
      c.Send(Head);
      c.Sleep(30);
      c.Send(Body);
      c.Close();
    };
  };
  TempDir tmp;
  {
    ScriptedServer server(slow("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n", body));
    const std::string url = "http://127.0.0.1:" + server.PortText() + "/";
    EXPECT_EQ(Get("-o " + tmp.Path() + "/o " + url).code, 0);
    EXPECT_TRUE(ReadFile(tmp.Path() + "/o") == body);
    std::string piped;
    // Runs the program without Get, so its stdout is a pipe into cat rather than a file.
    EXPECT_EQ(RunCommand(TOLVEXGET_PATH " -s " + url + " | cat", &piped), 0);
    EXPECT_TRUE(piped == body) << piped.size();
    // -w sees every byte.
    const Result r = Get("-w '%{size_download}' -o /dev/null " + url);
    EXPECT_EQ(r.out, std::to_string(body.size()));
  }
  {
    // -C -: the rest is appended after what the file holds.
    ScriptedServer server(slow("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 1000-" +
                                   std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                                   "\r\nContent-Length: " + std::to_string(body.size() - 1000) + "\r\n\r\n",
                               body.substr(1000)));
    // The file already holds the first 1000 bytes. -C - must ask for "bytes=1000-", and it must
    // append the 206 body so the file equals the whole body.
    const std::string file = tmp.Write("part", body.substr(0, 1000));
    EXPECT_EQ(Get("-C - -o " + file + " http://127.0.0.1:" + server.PortText() + "/").code, 0);
    EXPECT_TRUE(ReadFile(file) == body);
    EXPECT_NE(server.ReceivedOn(0).find("Range: bytes=1000-"), std::string::npos);
  }
  {
    // --max-filesize without a length: nothing past the limit reaches the
    // output, and the fetch fails.
    ScriptedServer server(slow("HTTP/1.0 200 OK\r\n\r\n", body));
    const Result r = Get("--max-filesize 1000000 http://127.0.0.1:" + server.PortText() + "/");
    EXPECT_EQ(r.code, 63) << r.err;
    EXPECT_LE(r.out.size(), 1000000u);
    EXPECT_TRUE(r.out == body.substr(0, r.out.size()));
  }
  {
    // Into the null device the same checks: a body cut short, and one past
    // --max-filesize without a length.
    ScriptedServer cut(
        slow("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n", body));
    Result r = Get("-w '%{size_download}' -o /dev/null http://127.0.0.1:" + cut.PortText() + "/");
    EXPECT_EQ(r.code, 18) << r.err;
    EXPECT_EQ(r.out, std::to_string(body.size()));
    ScriptedServer big(slow("HTTP/1.0 200 OK\r\n\r\n", body));
    r = Get("--max-filesize 1000000 -o /dev/null http://127.0.0.1:" + big.PortText() + "/");
    EXPECT_EQ(r.code, 63) << r.err;
  }
}

// The server sends 100000 of a promised 1000000 bytes and stalls. timeout signals the program
// after 1 s and itself exits with 124. For both signals the file must still read "old", and no
// temporary file may remain.
TEST(TolvexgetWire, InterruptedFetchLeavesNoTemporaryFile) {
  ScriptedServer server([](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'x'));
    c.Sleep(5000);
  });
  TempDir tmp;
  const std::string file = tmp.Write("out", "old");
  for (const char* sig : {"INT", "TERM"}) {
    SCOPED_TRACE(sig);
    const int code = RunCommand(std::string("timeout -s ") + sig + " 1 " TOLVEXGET_PATH " -o " + file +
                                " http://127.0.0.1:" + server.PortText() + "/");
    EXPECT_EQ(code, 124);
    EXPECT_EQ(ReadFile(file), "old");
    std::string listing;
    RunCommand("ls -A " + tmp.Path(), &listing);
    EXPECT_EQ(listing, "out\n");
  }
}

// -f turns the 404 into status 22 with "returned error: 404". -s hides every message, and -S
// brings error messages back under -s. When a case expects no message, stderr must be entirely
// empty.
TEST(TolvexgetWire, FailSilentShowErrorAgentReferer) {
  ScriptedServer server(Answers({Reply("404 Not Found", "gone")}));
  const std::string url = " http://127.0.0.1:" + server.PortText() + "/p";
  const std::string refused = " http://127.0.0.1:" + std::to_string(RefusingPort()) + "/";
  struct Case {
    std::string args;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {url, 0, "gone", ""},        {"-f" + url, 22, "", "returned error: 404"},
      {"-fs" + url, 22, "", ""},   {"-fsS" + url, 22, "", "404"},
      {"-s" + refused, 7, "", ""}, {"-sS" + refused, 7, "", "(10061)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result r = Get(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  server.Stop();
  ScriptedServer wire(AnswerOk);
  // -I sends HEAD and prints the answer's head, here AnswerOk's HTTP/1.0 status line. -A and -e
  // must appear as User-Agent and Referer.
  const Result r = Get("-A 'Agent/1' -e http://from.test/ -I http://127.0.0.1:" + wire.PortText() + "/q");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r.out;
  wire.Stop();
  const std::string sent = wire.Received();
  EXPECT_EQ(sent.rfind("HEAD /q HTTP/1.1\r\n", 0), 0u) << sent;
  EXPECT_NE(sent.find("\r\nUser-Agent: Agent/1\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nReferer: http://from.test/\r\n"), std::string::npos) << sent;
}

// A server's words reach the terminal in our messages only as text: no
// escape sequence of its reason phrase or Location gets through to stderr.
TEST(TolvexgetWire, ServerTextInMessagesHasNoControlBytes) {
  // The reason phrase and the Location both carry terminal control sequences. The message must
  // still contain the readable word "owned" but no ESC or BEL byte. The Location case ends with
  // status 1 because its scheme is not http.
  const std::string evil = "\x1b]0;owned\x07\x1b[2J";
  ScriptedServer busy(Answers({Reply("503 Busy" + evil, "no")}));
  ScriptedServer moved(Answers({Reply("302 Found", "", "Location: ftp://h.test/" + evil + "\r\n")}));
  for (const auto& [args, code] :
       std::vector<std::pair<std::string, int>>{{"-f http://127.0.0.1:" + busy.PortText() + "/", 22},
                                                {"-L http://127.0.0.1:" + moved.PortText() + "/", 1}}) {
    SCOPED_TRACE(args);
    const Result r = Get(args);
    EXPECT_EQ(r.code, code) << r.err;
    EXPECT_NE(r.err.find("owned"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find_first_of("\x1b\x07"), std::string::npos) << r.err;
  }
}

// As with curl, "-o -" is standard output, not a file named "-".
TEST(TolvexgetWire, DashOutputIsStandardOutput) {
  TempDir tmp;
  ScriptedServer server(AnswerOk);
  const std::string url = " http://127.0.0.1:" + server.PortText() + "/";
  // The second argument set sends the first URL to stdout and the second to the file "two".
  // Neither set may create a file named "-" in the working directory.
  for (const std::string& args : {"-o -" + url, "-o - -o two" + url + url}) {
    SCOPED_TRACE(args);
    const Result r = Get(args, "cd " + tmp.Path() + " &&");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ok");
    struct stat st {};
    EXPECT_NE(::stat((tmp.Path() + "/-").c_str(), &st), 0) << "a file named '-'";
  }
  EXPECT_EQ(ReadFile(tmp.Path() + "/two"), "ok");
}

TEST(TolvexgetWire, WriteErrorOnStandardOutputFails) {
  ScriptedServer server(Answers({Reply("200 OK", "body")}));
  const std::string url = " http://127.0.0.1:" + server.PortText() + "/";
  TempDir tmp;
  for (const std::string& args : std::vector<std::string>{"-w '%{http_code}' -o " + tmp.Path() + "/b",
                                                          "--peer-cert -o " + tmp.Path() + "/b", "-i", ""}) {
    SCOPED_TRACE(args);
    std::string out;
    // "2>&1" comes before ">/dev/full", so stderr goes to the captured output and only stdout hits
    // the full device. Every argument set writes something to stdout (write-out, peer report, head
    // or body), and each run must fail with status 23 and the system's "No space left" text.
    const int code = RunCommand("{ timeout 60 " TOLVEXGET_PATH " " + args + url + " 2>&1 >/dev/full; }", &out);
    EXPECT_EQ(code, 23);
    EXPECT_NE(out.find("No space left"), std::string::npos) << out;
  }
}

// Each server answers only once it has seen the other's connection: that
// happens only when the two fetches run at the same time.
TEST(TolvexgetWire, ParallelFetchesRunAtOnce) {
  // Each script refers to the other server, which does not exist until both are built, so the
  // pointers are atomics filled in after construction. met counts the scripts that saw the other
  // server accept a connection.
  std::atomic<ScriptedServer*> a{nullptr}, b{nullptr};
  std::atomic<int> met{0};
  const auto waiting_for = [&met](std::atomic<ScriptedServer*>& other, const std::string& body) {
    return [&other, &met, body](ScriptConn& c) {
      c.RecvUntil("\r\n\r\n");
      // Waits up to 200 * 50 ms = 10 s for the other server to accept, then answers anyway. A
      // sequential client still finishes, but met ends below 2.
      for (int i = 0; i < 200; ++i) {
        if (other.load() != nullptr && other.load()->Accepted() > 0) {
          ++met;
          break;
        }
        c.Sleep(50);
      }
      c.Send(Reply("200 OK", body));
      c.Close();
    };
  };
  ScriptedServer sa(waiting_for(b, "A")), sb(waiting_for(a, "B"));
  a = &sa;
  b = &sb;
  TempDir tmp;
  const Result r = Get("-Z -o " + tmp.Path() + "/a -o " + tmp.Path() + "/b http://127.0.0.1:" + sa.PortText() +
                       "/ http://127.0.0.1:" + sb.PortText() + "/");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(ReadFile(tmp.Path() + "/a"), "A");
  EXPECT_EQ(ReadFile(tmp.Path() + "/b"), "B");
  EXPECT_EQ(met.load(), 2);
}

TEST(TolvexgetWire, MaxTimeAndConnectTimeoutBoundTheExchange) {
  // One byte every 800 ms: each wait is short, the whole is not.
  ScriptedServer drip([](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 20\r\n\r\n");
    for (int i = 0; i < 20 && c.Send("x"); ++i) c.Sleep(800);
  });
  Result r = Get("--max-time 1.5 -o /dev/null http://127.0.0.1:" + drip.PortText() + "/");
  EXPECT_EQ(r.code, 28);
  EXPECT_NE(r.err.find("(10060)"), std::string::npos) << r.err;
  EXPECT_LT(r.seconds, 10);
  drip.Stop();

  // A listener whose queue is full leaves the next handshake unanswered.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  // Four non-blocking connects that are never accepted fill the queue, so the client's own
  // handshake gets no answer and --connect-timeout 1 must give status 28.
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  }
  r = Get("--connect-timeout 1 http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  EXPECT_EQ(r.code, 28);
  EXPECT_NE(r.err.find("(10060)"), std::string::npos) << r.err;
  EXPECT_LT(r.seconds, 10);
  for (int fd : fillers) ::close(fd);
  ::close(listener);

  // Each malformed duration is a usage error (status 2). Port 1 is never contacted, because
  // argument checking comes first.
  for (const std::string bad :
       {"--max-time x", "--max-time -1", "--connect-timeout 1.2.3", "--max-time ''", "--expect100-timeout -1"}) {
    r = Get(bad + " http://127.0.0.1:1/");
    EXPECT_EQ(r.code, 2) << bad;
  }
}

// Through the real proxies: the same bytes as curl through the same proxy.
class TolvexgetProxies : public TolvexgetNginx {
protected:
  // The nginx suite starts first, then four proxies. The factories return owning pointers, which
  // are released into the statics and deleted in TearDownTestSuite before nginx stops.
  static void SetUpTestSuite() {
    TolvexgetNginx::SetUpTestSuite();
    tinyproxy_ = ProxyPeer::Tinyproxy().release();
    squid_ = ProxyPeer::Squid("pu", "pp").release();
    danted_ = ProxyPeer::Danted().release();
    microsocks_ = ProxyPeer::Microsocks("su", "sp").release();
  }
  static void TearDownTestSuite() {
    for (ProxyPeer** p : {&tinyproxy_, &squid_, &danted_, &microsocks_}) {
      delete *p;
      *p = nullptr;
    }
    TolvexgetNginx::TearDownTestSuite();
  }
  void SetUp() override {
    TolvexgetNginx::SetUp();
    // A proxy that failed to start stops each test with its own reason, instead of showing up as a
    // body mismatch.
    for (ProxyPeer* p : {tinyproxy_, squid_, danted_, microsocks_}) ASSERT_TRUE(p->Ok()) << p->Why();
  }
  static std::string At(const ProxyPeer* p) { return p->Host() + ":" + p->PortText(); }
  static ProxyPeer *tinyproxy_, *squid_, *danted_, *microsocks_;
};
ProxyPeer* TolvexgetProxies::tinyproxy_ = nullptr;
ProxyPeer* TolvexgetProxies::squid_ = nullptr;
ProxyPeer* TolvexgetProxies::danted_ = nullptr;
ProxyPeer* TolvexgetProxies::microsocks_ = nullptr;

TEST_F(TolvexgetProxies, BodiesMatchCurlThroughEachProxy) {
  const std::string by_ip = nginx_->Url("/big.bin");
  // The name-based URL lets the --socks-local-resolve case resolve localhost in the client, while
  // curl's plain --socks5 also resolves locally.
  const std::string by_name = "http://localhost:" + std::to_string(nginx_->Port()) + "/big.bin";
  struct Case {
    std::string name, url, tolvex_args, curl_args;
  };
  const std::vector<Case> cases = {
      {"tinyproxy", by_ip, "-x " + At(tinyproxy_), "-x http://" + At(tinyproxy_)},
      {"squid with proxy auth", by_ip, "-x " + At(squid_) + " --proxy-user pu:pp",
       "-x http://" + At(squid_) + " --proxy-user pu:pp"},
      {"danted socks5", by_ip, "--socks5 " + At(danted_), "--socks5 " + At(danted_)},
      {"danted socks4", by_ip, "--socks4 " + At(danted_), "--socks4 " + At(danted_)},
      {"danted socks5, local names", by_name, "--socks5 " + At(danted_) + " --socks-local-resolve",
       "--socks5 " + At(danted_)},
      {"microsocks with user", by_ip, "-x socks5h://su:sp@" + At(microsocks_), "-x socks5h://su:sp@" + At(microsocks_)},
      {"squid, gzip", nginx_->Url("/gz/text.txt"), "--compressed -x " + At(squid_) + " --proxy-user pu:pp",
       "--compressed -x http://" + At(squid_) + " --proxy-user pu:pp"},
      {"tinyproxy, redirects", nginx_->Url("/r/307"), "-L -x " + At(tinyproxy_), "-L -x http://" + At(tinyproxy_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mine = tmp_.Path() + "/mine", theirs = tmp_.Path() + "/theirs";
    std::string curl_out;
    ASSERT_EQ(RunCommand("curl -sS " + c.curl_args + " -o " + theirs + " '" + c.url + "'", &curl_out), 0) << curl_out;
    const Result r = Get(c.tolvex_args + " -o " + mine + " '" + c.url + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string a = ReadFile(mine), b = ReadFile(theirs);
    EXPECT_EQ(a.size(), b.size()) << r.out;
    EXPECT_TRUE(a == b) << "bodies differ";
  }
  // A refusal is a completed exchange (squid's page carries a time stamp, so no byte comparison).
  const Result refused =
      Get("-w '%{http_code}' -o /dev/null -x " + At(squid_) + " --proxy-user pu:bad '" + by_ip + "'");
  EXPECT_EQ(refused.code, 0) << refused.err;
  EXPECT_EQ(refused.out, "407");
  // A SOCKS5 proxy that wants a password and gets none refuses the connection.
  const Result no_user = Get("--socks5 " + At(microsocks_) + " '" + by_ip + "'");
  EXPECT_EQ(no_user.code, 97);
  EXPECT_NE(no_user.err.find("(10091)"), std::string::npos) << no_user.err;
}

// TLS against nginx with the test PKI: server verification, client
// certificates in each form, the peer report and the CONNECT tunnel.
class TolvexgetTls : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    pki_ = tolvextest::GetTestPki();
    if (pki_ == nullptr) return;
    NginxServer::Options opts;
    opts.tls_sites.push_back({"localhost", pki_->server_chain, pki_->server_key});
    opts.extra_server =
        "    ssl_verify_client optional;\n    ssl_client_certificate " + pki_->ca_cert +
        ";\n    location = /whoami { default_type text/plain; return 200 \"[$ssl_client_s_dn]\\n\"; }\n";
    nginx_ = new NginxServer(opts);
    nginx_->WriteFile("big.bin", Pattern(2 * 1024 * 1024 + 3));
    started_ = nginx_->Start();
    tinyproxy_ = ProxyPeer::Tinyproxy().release();
  }
  static void TearDownTestSuite() {
    delete tinyproxy_;
    tinyproxy_ = nullptr;
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    ASSERT_TRUE(started_) << nginx_->Log();
    ASSERT_TRUE(tinyproxy_->Ok()) << tinyproxy_->Why();
  }
  // Builds an https URL naming the configured TLS site "localhost" rather than the address.
  static std::string Url(const std::string& path) { return nginx_->TlsUrl("localhost", path); }
  static const TestPki* pki_;
  static NginxServer* nginx_;
  static bool started_;
  static ProxyPeer* tinyproxy_;
  TempDir tmp_;
};
const TestPki* TolvexgetTls::pki_ = nullptr;
NginxServer* TolvexgetTls::nginx_ = nullptr;
bool TolvexgetTls::started_ = false;
ProxyPeer* TolvexgetTls::tinyproxy_ = nullptr;

// The same body comparison with curl over TLS, covering verification by name and by address, -k,
// keep-alive and a CONNECT tunnel through tinyproxy.
TEST_F(TolvexgetTls, BodiesMatchCurlOverTls) {
  const std::string ca = " --cacert " + pki_->ca_cert;
  const std::string proxy = tinyproxy_->Host() + ":" + tinyproxy_->PortText();
  struct Case {
    std::string name, url, tolvex_args, curl_args;
  };
  const std::vector<Case> cases = {
      {"verified by name", Url("/big.bin"), ca, ca},
      {"verified by address", nginx_->TlsUrl("127.0.0.1", "/big.bin"), ca, ca},
      {"insecure", Url("/big.bin"), "-k", "-k"},
      {"kept alive", Url("/big.bin"), ca + " --http1.1", ca + " --http1.1"},
      {"CONNECT tunnel", Url("/big.bin"), ca + " -x " + proxy, ca + " -x http://" + proxy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mine = tmp_.Path() + "/mine", theirs = tmp_.Path() + "/theirs";
    std::string curl_out;
    ASSERT_EQ(RunCommand("curl -sS " + c.curl_args + " -o " + theirs + " '" + c.url + "'", &curl_out), 0) << curl_out;
    const Result r = Get(c.tolvex_args + " -o " + mine + " '" + c.url + "'");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string a = ReadFile(mine), b = ReadFile(theirs);
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "bodies differ";
  }
}

TEST_F(TolvexgetTls, VerificationPeerReportAndClientCertificates) {
  // The test CA is in no system store: verification fails, -k gets through.
  Result r = Get("-o /dev/null '" + Url("/big.bin") + "'");
  EXPECT_EQ(r.code, 60);
  EXPECT_NE(r.err.find("(10091)"), std::string::npos) << r.err;

  // The --peer-cert report gives the server certificate's subject, issuer, serial and fingerprint
  // as "key: value" lines on stdout. Over plain http it gives one line saying there is no TLS
  // session.
  r = Get("--peer-cert --cacert " + pki_->ca_cert + " -o /dev/null '" + Url("/whoami") + "'");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(WriteOutValue(r.out, "peer_subject").find("localhost"), std::string::npos) << r.out;
  EXPECT_NE(WriteOutValue(r.out, "peer_issuer").find("Tolvex Test CA"), std::string::npos) << r.out;
  EXPECT_NE(WriteOutValue(r.out, "peer_serial"), "-1") << r.out;
  EXPECT_NE(WriteOutValue(r.out, "peer_fingerprint"), "") << r.out;
  r = Get("--peer-cert -o /dev/null '" + nginx_->Url("/whoami") + "'");
  EXPECT_EQ(r.out, "peer_subject: (no TLS session)\n");

  const std::string ca = "--cacert " + pki_->ca_cert + " ";
  struct Case {
    std::string name, args, env;
  };
  // The client certificate is given four ways: a PEM pair, an encrypted key with its password on
  // the command line, the same key with the password in the environment, and a PKCS#12 bundle. In
  // each case nginx must see CN=client1.
  const std::vector<Case> cases = {
      {"PEM pair", "--cert " + pki_->client_cert + " --key " + pki_->client_key, ""},
      {"encrypted key, password option",
       "--cert " + pki_->client_cert + " --key " + pki_->client_key_encrypted + " --key-password " + TestPki::kPassword,
       ""},
      {"encrypted key, password from the environment",
       "--cert " + pki_->client_cert + " --key " + pki_->client_key_encrypted,
       std::string("TOLVEX_KEY_PASSWORD=") + TestPki::kPassword},
      {"PKCS#12", "--pfx " + pki_->client_p12 + " --key-password " + TestPki::kPassword, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r = Get(ca + c.args + " '" + Url("/whoami") + "'", c.env);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("CN=client1"), std::string::npos) << r.out;
  }
  // Without a client certificate the optional check lets the request through, and /whoami prints
  // "[]".
  r = Get(ca + "'" + Url("/whoami") + "'");
  EXPECT_EQ(r.out, "[]\n");
}

// A permissive cipher list must not let an anonymous server through: with
// verification on there is no certificate to check, so the fetch fails.
TEST(TolvexgetAnonymousTls, PermissiveCipherListStillNeedsACertificate) {
  // openssl s_server serves TLS 1.2 with no certificate and only anonymous ciphers. Even with
  // every cipher allowed, verification must fail with status 60 and "server sent no certificate".
  // With -k the handshake succeeds, and the s_server -www page is expected to mention ADH.
  const TestPki* pki = tolvextest::GetTestPki();
  ASSERT_NE(pki, nullptr);
  if (FindProgram("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  TempDir dir;
  tolvextest::PeerProcess server;
  const int port = tolvextest::FreePort();
  ASSERT_TRUE(server.StartAndWait({FindProgram("openssl"), "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                   "-nocert", "-tls1_2", "-cipher", "aNULL:@SECLEVEL=0", "-www"},
                                  dir.Path() + "/s_server.log", "127.0.0.1", port))
      << server.Log();
  const std::string url = "'https://127.0.0.1:" + std::to_string(port) + "/'";
  Result r = Get("--ciphers 'ALL:@SECLEVEL=0' --cacert " + pki->ca_cert + " " + url);
  // curl's number for a peer that could not be verified.
  EXPECT_EQ(r.code, 60) << r.out;
  EXPECT_NE(r.err.find("server sent no certificate"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  r = Get("-k --ciphers 'ALL:@SECLEVEL=0' " + url);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("ADH"), std::string::npos);
}

}  // namespace
