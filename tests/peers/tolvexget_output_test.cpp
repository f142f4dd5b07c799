// What tolvexget reports as curl users read it: -w, the exit status, -v and
// --trace, each compared with curl 7.88 against the same loopback peer where
// curl shows the meaning.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nginx_server.h"
#include "peer_process.h"
#include "scripted_server.h"
#include "test_pki.h"

using tolvextest::NginxServer;
using tolvextest::RefusingPort;
using tolvextest::RunCommand;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;
using tolvextest::TempDir;
using tolvextest::TestPki;

namespace {

// Reads the whole file as bytes. A file that cannot be opened reads as "", so a check against ""
// cannot tell a missing file from an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// code stays -1 until a run fills it; out and err hold the program's standard output and standard
// error.
struct Result {
  int code = -1;
  std::string out, err;
};

// Runs PROGRAM (tolvexget or curl) with args, already shell-quoted.
Result RunProgram(const std::string& program, const std::string& args, const std::string& stdin_text = "") {
  // One directory serves every run in the process. The three files are rewritten on each run, so
  // the Result keeps copies before the next run starts.
  static TempDir dir;
  const std::string out = dir.Path() + "/stdout", err = dir.Path() + "/stderr", in = dir.Path() + "/stdin";
  std::ofstream(in, std::ios::binary) << stdin_text;
  Result r;
  // The braces make the redirections apply to the timed command as a group. stdin always comes
  // from the file, which is empty by default, and timeout ends any run still going after 60 s.
  // RunCommand's return value is taken as the exit status, for example 7 for a refused connection.
  r.code = RunCommand("{ timeout 60 " + program + " " + args + " <" + in + " >" + out + " 2>" + err + "; }");
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}
// Runs the program named by TOLVEXGET_PATH with the given arguments and input.
Result Get(const std::string& args, const std::string& stdin_text = "") {
  return RunProgram(TOLVEXGET_PATH, args, stdin_text);
}
// curl gets exactly the argument string tolvexget gets, so the two Results compare directly.
Result Curl(const std::string& args) { return RunProgram("curl", args); }

// Reads the request head, then sends Answer whole and closes.
ScriptedServer::Script Answer(const std::string& answer, int delay_ms = 0) {
  // Any request body is left unread. delay_ms holds the answer back, which makes the wait before
  // the first byte measurable.
  return [answer, delay_ms](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    if (delay_ms > 0) c.Sleep(delay_ms);
    c.Send(answer);
    c.Close();
  };
}

// The URL is single-quoted for the shell, so paths such as "/{a,b}/[1-2]" reach the program
// untouched.
std::string Url(const ScriptedServer& s, const std::string& path = "/") {
  return "'http://127.0.0.1:" + s.PortText() + path + "'";
}

// The variables whose values do not depend on timing or on the client's
// own request head.
const char* const kStableFormat =
    "%{http_code} %{response_code} %{http_version} %{size_download} %{size_header} [%{content_type}] "
    "%{num_redirects} [%{redirect_url}] %{url_effective} %{remote_ip} %{remote_port} %{exitcode} "
    "[%header{x-tag}] %{ssl_verify_result}\\n";

// In each row, one server serves the answer to both programs, run with identical arguments. The
// exit status and the -w output must match byte for byte.
TEST(TolvexgetOutput, WriteOutMatchesCurl) {
  struct Case {
    std::string name, answer, args, path;
  };
  // In "redirect not followed", Location ../b?q=1 resolves against /a/c: its directory /a/, one
  // level up, gives /b?q=1, the value redirect_url must print. "HEAD" checks how a padded header
  // value is trimmed, and "body to the close" has no length at all.
  const std::vector<Case> cases = {
      {"200 with a type", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Tag: t1\r\nContent-Length: 5\r\n\r\nhello",
       "", "/"},
      {"404 of HTTP/1.0", "HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\nno\n", "", "/x"},
      {"redirect not followed", "HTTP/1.1 302 Found\r\nLocation: ../b?q=1\r\nContent-Length: 0\r\n\r\n", "", "/a/c"},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nX-Tag:  padded \r\n\r\n", "-I", "/"},
      {"body to the close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Answer(c.answer));
    // -o /dev/null leaves only the -w text on stdout.
    const std::string args = "-s -o /dev/null " + c.args + " -w '" + kStableFormat + "' " + Url(server, c.path);
    const Result theirs = Curl(args);
    const Result mine = Get(args);
    EXPECT_EQ(mine.code, theirs.code) << mine.err;
    EXPECT_EQ(mine.out, theirs.out);
  }
  // Followed redirects: the count and the address reached.
  ScriptedServer server([](ScriptConn& c) {
    // Routes by a prefix test on the request line: /start gets a 301 to /next, /next gets a 307 to
    // /end, and anything else gets the final 200.
    const std::string head = c.RecvUntil("\r\n\r\n");
    if (head.rfind("GET /start ", 0) == 0)
      c.Send("HTTP/1.1 301 Moved\r\nLocation: /next\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    else if (head.rfind("GET /next ", 0) == 0)
      c.Send("HTTP/1.1 307 Again\r\nLocation: /end\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    else
      c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    c.Close();
  });
  const std::string args =
      "-s -L -o /dev/null -w '%{num_redirects} %{url_effective} %{http_code}' " + Url(server, "/start");
  const Result theirs = Curl(args), mine = Get(args);
  EXPECT_EQ(mine.out, theirs.out);
  // Beyond matching curl, the values are pinned: two redirects followed, ending at /end with
  // status 200.
  EXPECT_EQ(mine.out, "2 http://127.0.0.1:" + server.PortText() + "/end 200");
}

TEST(TolvexgetOutput, WriteOutTimingsAreMeasured) {
  // The server waits 300 ms before its answer: the time to the first byte
  // shows it, the set-up before it does not.
  ScriptedServer server(Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 300));
  const Result r =
      Get("-s -o /dev/null -w '%{time_namelookup} %{time_connect} %{time_appconnect} "
          "%{time_pretransfer} %{time_starttransfer} %{time_total}' " +
          Url(server));
  ASSERT_EQ(r.code, 0) << r.err;
  double lookup = -1, connect = -1, app = -1, pre = -1, start = -1, total = -1;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%lf %lf %lf %lf %lf %lf", &lookup, &connect, &app, &pre, &start, &total), 6)
      << r.out;
  // Even a numeric host takes a measurable lookup time, and the lookup never ends after the
  // connect.
  EXPECT_GT(lookup, 0);
  EXPECT_LE(lookup, connect);
  EXPECT_EQ(app, 0);  // no TLS
  EXPECT_LE(connect, pre);
  // The set-up stays well under the 300 ms delay and the first byte comes after it, so the delay
  // falls between pretransfer and starttransfer.
  EXPECT_LT(pre, 0.25);
  EXPECT_GE(start, 0.3);
  EXPECT_LE(start, total);
  EXPECT_LT(total, 5);
}

TEST(TolvexgetOutput, WriteOutFromFilesStreamsAndJson) {
  ScriptedServer server(
      Answer("HTTP/1.1 200 OK\r\nContent-Type: text/\x1b[31mred\r\nContent-Length: 2\r\nX-Bell: \x07!\r\n\r\nok"));
  TempDir tmp;
  // The file holds a literal backslash-n, which -w turns into a newline. %{stderr} sends the text
  // that follows to standard error until %{stdout} switches back.
  std::ofstream(tmp.Path() + "/fmt") << "code=%{http_code}\\n%{stderr}to-err%{stdout}type=%{content_type}";
  Result r = Get("-s -o /dev/null -w @" + tmp.Path() + "/fmt " + Url(server));
  EXPECT_EQ(r.code, 0) << r.err;
  // The server's escape sequence reaches no terminal.
  EXPECT_EQ(r.out, "code=200\ntype=text/?[31mred");
  EXPECT_EQ(r.err, "to-err");
  // @- reads the format from standard input, which Get supplies here.
  r = Get("-s -o /dev/null -w @- " + Url(server), "[%header{x-bell}]");
  // The BEL byte in the header value is printed as '?'.
  EXPECT_EQ(r.out, "[?!]");
  r = Get("-s -o /dev/null -w '%{json}' " + Url(server));
  // In the JSON form, http_code is a number, errormsg is null on success, and no raw escape byte
  // from Content-Type gets through.
  EXPECT_NE(r.out.find("\"http_code\":200,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"errormsg\":null"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  // An unknown name is named on standard error and prints nothing.
  r = Get("-o /dev/null -w 'a%{bogus}b' " + Url(server));
  EXPECT_EQ(r.out, "ab");
  EXPECT_NE(r.err.find("unknown --write-out variable: 'bogus'"), std::string::npos) << r.err;
}

// Each row runs curl and tolvexget with the same arguments against the same
// peer; the exit status must agree, and tolvexget says why in curl's words.
TEST(TolvexgetOutput, ExitStatusesMatchCurl) {
  struct Case {
    std::string name;
    ScriptedServer::Script script;  // nullptr: no server
    std::string args;               // {url} is the server's URL
    int status;
    std::string says;
  };
  // A loopback URL on RefusingPort(), used for the connection-refused rows.
  const std::string refused = "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/";
  // Some rows traced: "partial body" promises 10 bytes and sends 3 (status 18). "timeout" sends 2
  // of 10 bytes and then sleeps 1.5 s, past -m 0.5 (28). "write error" writes 200000 bytes to
  // /dev/full, which reports no space (23). "bad gzip" expects "" as its text, which find always
  // matches.
  const std::vector<Case> cases = {
      {"refused", nullptr, refused, 7, "Failed to connect to 127.0.0.1 port "},
      {"no such host", nullptr, "http://no-such-host.invalid/", 6, "Could not resolve host no-such-host.invalid"},
      {"no such proxy", nullptr, "-x no-such-proxy.invalid:3128 http://127.0.0.1/", 5, "Could not resolve proxy"},
      {"unknown scheme", nullptr, "foo://127.0.0.1/", 1, "only http and https"},
      {"-f with 404", Answer("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno"), "-f {url}", 22,
       "returned error: 404"},
      {"empty reply", [](ScriptConn& c) { c.RecvUntil("\r\n\r\n"), c.Close(); }, "{url}", 52,
       "Empty reply from server"},
      {"partial body", Answer("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"), "{url}", 18,
       "the connection closed after 3 of 10 bytes"},
      {"timeout",
       [](ScriptConn& c) {
         c.RecvUntil("\r\n\r\n");
         c.Send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
         c.Sleep(1500);
       },
       "-m 0.5 {url}", 28, "timed out"},
      {"too many redirects",
       [](ScriptConn& c) {
         c.RecvUntil("\r\n\r\n");
         c.Send("HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         c.Close();
       },
       "-L --max-redirs 2 {url}", 47, "Maximum (2) redirects followed"},
      {"HTTP/0.9 refused", Answer("hello, no status line\n"), "{url}", 1, "HTTP/0.9"},
      {"HTTP/0.9 taken", Answer("hello, no status line\n"), "--http0.9 {url}", 0, ""},
      {"bad gzip", Answer("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nnogzp"),
       "--compressed {url}", 61, ""},
      {"write error", Answer("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'x')),
       "-o /dev/full {url}", 23, "No space left"},
      {"TLS to a plain server", Answer("HTTP/1.1 400 Bad Request\r\n\r\n"), "https://127.0.0.1:{port}/", 35,
       "TLS handshake with 127.0.0.1"},
      {"--fail-with-body", Answer("HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nbody"), "--fail-with-body {url}", 22,
       "returned error: 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScriptedServer> server;
    std::string args = c.args;
    if (c.script) {
      server = std::make_unique<ScriptedServer>(c.script);
      // Replaces the first occurrence of each placeholder: {url} with the quoted URL and {port}
      // with the bare port. Rows without a script keep their arguments as written.
      for (const std::string key : {"{url}", "{port}"})
        if (const auto at = args.find(key); at != std::string::npos)
          args.replace(at, key.size(), key == "{url}" ? Url(*server) : server->PortText());
    }
    // Adds -o /dev/null unless the row has its own -o, as "write error" does.
    const std::string out = c.args.find("-o ") == std::string::npos ? "-o /dev/null " : "";
    // curl runs silent, while tolvexget gets -S so its error text reaches stderr for the checks
    // below.
    const Result theirs = Curl("-s " + out + args);
    EXPECT_EQ(theirs.code, c.status) << "curl disagrees with the table";
    const Result mine = Get("-S " + out + args);
    EXPECT_EQ(mine.code, c.status) << mine.err;
    EXPECT_NE(mine.err.find(c.says), std::string::npos) << mine.err;
    // A failing run's message must name its status in parentheses, for example "(28)".
    if (c.status != 0) {
      EXPECT_NE(mine.err.find("(" + std::to_string(c.status) + ")"), std::string::npos) << mine.err;
    }
  }
}

// --fail-with-body still writes the 503 body to the file, plain -f writes none, and both exit with
// 22.
TEST(TolvexgetOutput, FailWithBodyWritesTheBody) {
  ScriptedServer server(Answer("HTTP/1.1 503 Busy\r\nContent-Length: 9\r\n\r\ntry later"));
  TempDir tmp;
  const Result r = Get("-s --fail-with-body -o " + tmp.Path() + "/b " + Url(server));
  EXPECT_EQ(r.code, 22);
  EXPECT_EQ(ReadFile(tmp.Path() + "/b"), "try later");
  const Result plain = Get("-s -f -o " + tmp.Path() + "/c " + Url(server));
  EXPECT_EQ(plain.code, 22);
  // A file that is absent and one that is empty both read as "" here.
  EXPECT_EQ(ReadFile(tmp.Path() + "/c"), "");
}

TEST(TolvexgetOutput, SeveralUrlsExitWithTheLastFailure) {
  ScriptedServer server(Answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  const std::string refused = "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/";
  // curl would exit 0 here, as its last transfer succeeded; a failure must not read as success.
  const Result r = Get("-s " + refused + " " + Url(server));
  EXPECT_EQ(r.code, 7);
  // The second URL still runs and prints its body, although the exit status reports the first
  // URL's failure.
  EXPECT_EQ(r.out, "ok");
}

TEST(TolvexgetOutput, VerboseShowsTheExchangeAsCurlUsersReadIt) {
  // The answer carries an escape sequence and a BEL byte inside a header value.
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Esc: \x1b]0;title\x07\r\n\r\nhello";
  ScriptedServer server(Answer(answer));
  const Result r = Get("-v -o /dev/null -H 'X-Mine: 1' " + Url(server, "/v"));
  ASSERT_EQ(r.code, 0) << r.err;
  // The expected pieces: the connect lines, the request lines prefixed "> ", the answer head
  // prefixed "< " with ESC and BEL shown as '?', and the body summarised as a byte count.
  for (const std::string& want :
       {"*   Trying 127.0.0.1:" + server.PortText() + "...\n",
        "* Connected to 127.0.0.1 (127.0.0.1) port " + server.PortText() + "\n", std::string("> GET /v HTTP/1."),
        std::string("> X-Mine: 1\n> \n< HTTP/1.1 200 OK\n< Content-Length: 5\n< X-Esc: ?]0;title?\n< \n"),
        std::string("{ [5 bytes data]\n")})
    EXPECT_NE(r.err.find(want), std::string::npos) << want << " in\n" << r.err;
  // Internal HR_ event names stay out of -v output.
  EXPECT_EQ(r.err.find("HR_"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
  // The socket's own events have an option of their own.
  const Result events = Get("--socket-events -o /dev/null " + Url(server));
  EXPECT_NE(events.err.find("* HR_Connect 127.0.0.1:" + server.PortText() + "\n"), std::string::npos) << events.err;
}

// The answer's part of a trace, from the first received block on, without
// the information lines (their wording differs).
std::string AnswerPart(const std::string& trace) {
  // Keeps lines from a "<= Recv" line until the next "=> Send", dropping the "== Info" lines in
  // between; a last line without a newline is still taken. For example, "== Info: x\n<= Recv
  // header, 17 bytes\n0000: HTTP" keeps the last two lines.
  std::string out;
  bool on = false;
  for (size_t at = 0; at < trace.size();) {
    auto eol = trace.find('\n', at);
    if (eol == std::string::npos) eol = trace.size();
    const std::string line = trace.substr(at, eol - at);
    at = eol + 1;
    if (line.rfind("<= Recv", 0) == 0) on = true;
    if (line.rfind("=> Send", 0) == 0) on = false;
    if (on && line.rfind("== Info", 0) != 0) out += line + "\n";
  }
  return out;
}

TEST(TolvexgetOutput, TraceFilesInCurlsLayout) {
  // The body has both line endings, a long run of one byte and two non-printable bytes, so the
  // dump layout of each is compared.
  const std::string body = "line one\r\nline two\n" + std::string(70, 'z') + "\x01\xff";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  ScriptedServer server(Answer(answer));
  TempDir tmp;
  // For each option, both programs write their traces to the same two files, which are rewritten
  // per option.
  for (const std::string option : {"--trace", "--trace-ascii"}) {
    SCOPED_TRACE(option);
    const std::string mine = tmp.Path() + "/mine", theirs = tmp.Path() + "/theirs";
    ASSERT_EQ(Curl("-s -o /dev/null " + option + " " + theirs + " " + Url(server)).code, 0);
    const Result r = Get("-s -o /dev/null " + option + " " + mine + " " + Url(server));
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string a = ReadFile(mine), b = ReadFile(theirs);
    // Only the answer part must equal curl's byte for byte; the request side and the info lines
    // are checked loosely below.
    EXPECT_EQ(AnswerPart(a), AnswerPart(b));
    EXPECT_FALSE(AnswerPart(a).empty());
    // The trace must open with the info line of the connect attempt.
    EXPECT_EQ(a.rfind("== Info:   Trying 127.0.0.1:", 0), 0u) << a;
    EXPECT_NE(a.find("=> Send header, "), std::string::npos) << a;
  }
}

// One nginx serves the whole suite: it is started once in SetUpTestSuite and freed in
// TearDownTestSuite. Failures there are reported by each test's SetUp. If no PKI came, nginx_
// stays null, and the first ASSERT in SetUp ends the test before Log() would be called on it.
class TolvexgetOutputTls : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    pki_ = tolvextest::GetTestPki();
    if (pki_ == nullptr) return;
    NginxServer::Options opts;
    // The site is served with server_chain rather than server_cert.
    opts.tls_sites.push_back({"localhost", pki_->server_chain, pki_->server_key});
    nginx_ = new NginxServer(opts);
    nginx_->WriteFile("a.txt", "over tls\n");
    started_ = nginx_->Start();
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    ASSERT_TRUE(started_) << nginx_->Log();
  }
  static const TestPki* pki_;
  static NginxServer* nginx_;
  static bool started_;
};
const TestPki* TolvexgetOutputTls::pki_ = nullptr;
NginxServer* TolvexgetOutputTls::nginx_ = nullptr;
bool TolvexgetOutputTls::started_ = false;

TEST_F(TolvexgetOutputTls, HandshakeTimedCertificateShownAndRefusalsNumbered) {
  const std::string url = "'" + nginx_->TlsUrl("localhost", "/a.txt") + "'";
  const std::string format = "%{http_code} %{ssl_verify_result} %{time_connect} %{time_appconnect} %{time_pretransfer}";
  Result r = Get("-v -o /dev/null --cacert " + pki_->ca_cert + " -w '" + format + "' " + url);
  ASSERT_EQ(r.code, 0) << r.err;
  int code = 0, verify = -1;
  double connect = 0, app = 0, pre = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %d %lf %lf %lf", &code, &verify, &connect, &app, &pre), 5) << r.out;
  EXPECT_EQ(code, 200);
  EXPECT_EQ(verify, 0);
  // The handshake time comes after the TCP connect and no later than pretransfer.
  EXPECT_GT(app, connect);
  EXPECT_LE(app, pre);
  // -v must show the TLS version, the certificate summary and the verify result before the request
  // line.
  for (const char* want : {"* SSL connection using TLSv1.", "* Server certificate:\n",
                           "*  subject: ", "* SSL certificate verify ok.\n", "> GET /a.txt HTTP/1."})
    EXPECT_NE(r.err.find(want), std::string::npos) << want << " in\n" << r.err;

  // Without the test CA the peer is refused (60); a CA file that cannot be read is 77.
  struct Case {
    std::string args;
    int status;
  };
  const std::vector<Case> cases = {
      {"", 60},
      {"--cacert /nonexistent/ca.pem", 77},
  };
  // Each refusal must give the same status from curl and from tolvexget.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Result theirs = Curl("-s -o /dev/null " + c.args + " " + url);
    EXPECT_EQ(theirs.code, c.status);
    r = Get("-s -o /dev/null " + c.args + " " + url);
    EXPECT_EQ(r.code, c.status) << r.err;
  }
}

}  // namespace

namespace {

// Answers each request with its request target as the body.
void EchoTarget(ScriptConn& c) {
  // The target is the text between the first and second spaces of the request line: "GET /a/1
  // HTTP/1.1" gives "/a/1".
  const std::string head = c.RecvUntil("\r\n\r\n");
  const auto blank = head.find(' ');
  const std::string target = head.substr(blank + 1, head.find(' ', blank + 1) - blank - 1);
  c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(target.size()) + "\r\nConnection: close\r\n\r\n" +
         target);
  c.Close();
}

std::string Listing(const std::string& dir) {
  // One "name=content" line per file, in ls order with dot files included; an empty directory
  // gives "".
  std::string out;
  RunCommand("cd " + dir + " && for f in $(ls -A); do echo \"$f=$(cat $f)\"; done", &out);
  return out;
}

TEST(TolvexgetOutput, GlobbedUrlsAndNumberedFilesAsCurl) {
  ScriptedServer server(EchoTarget);
  TempDir mine, theirs;
  // The two sets {a,b} and [1-2] make four URLs. #1 and #2 in the output name take each URL's
  // values, so /b/2 is saved as f_b_2.
  const std::string args = "-s " + Url(server, "/{a,b}/[1-2]") + " -o 'f_#1_#2'";
  ASSERT_EQ(RunCommand("cd " + theirs.Path() + " && curl " + args), 0);
  // The runs under cd below capture no output, so this first shows the binary can run.
  const Result r = Get("-o /dev/null --version");  // the program runs at all
  ASSERT_EQ(r.code, 0);
  ASSERT_EQ(RunCommand("cd " + mine.Path() + " && " TOLVEXGET_PATH " " + args), 0);
  EXPECT_EQ(Listing(mine.Path()), Listing(theirs.Path()));
  EXPECT_EQ(Listing(mine.Path()), "f_a_1=/a/1\nf_a_2=/a/2\nf_b_1=/b/1\nf_b_2=/b/2\n");
  // Several transfers into one output, a file and a pipe: each body in turn.
  const std::string all = "-s " + Url(server, "/{a,b}/[1-2]");
  // Without -o, every body goes to stdout in URL order.
  EXPECT_EQ(Get(all).out, "/a/1/a/2/b/1/b/2");
  ASSERT_EQ(RunCommand(TOLVEXGET_PATH " " + all + " | cat >" + mine.Path() + "/piped"), 0);
  EXPECT_EQ(ReadFile(mine.Path() + "/piped"), "/a/1/a/2/b/1/b/2");
  // -g: one request for the literal path; a bad pattern is a malformed URL (3).
  const int before = server.Accepted();
  Result g = Get("-g -s " + Url(server, "/{a,b}"));
  EXPECT_EQ(g.code, 0) << g.err;
  EXPECT_EQ(server.Accepted(), before + 1);
  EXPECT_NE(g.out.find("a,b"), std::string::npos) << g.out;
  // The bad patterns are an unclosed brace and a range running backwards.
  for (const std::string bad : {"/{a", "/[3-1]"}) {
    EXPECT_EQ(Curl("-s " + Url(server, bad)).code, 3);
    EXPECT_EQ(Get("-s " + Url(server, bad)).code, 3) << bad;
  }
}

TEST(TolvexgetOutput, ResolveFamiliesVersionAndRefusals) {
  // --resolve: the address is ours, the Host line the name's.
  ScriptedServer server(EchoTarget);
  const std::string name = "h.test:" + server.PortText();
  const std::string args = "-s -o /dev/null --resolve " + name + ":127.0.0.1 http://" + name + "/r";
  ASSERT_EQ(Curl(args).code, 0);
  const Result r = Get(args + " -w '%{remote_ip} %{http_code}'");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "127.0.0.1 200");
  // Stop comes first, so both recorded requests, curl's (0) and tolvexget's (1), are complete
  // before they are read.
  server.Stop();
  EXPECT_EQ(server.ReceivedOn(0).substr(0, server.ReceivedOn(0).find("\r\n")), "GET /r HTTP/1.1");
  for (size_t i : {0, 1})
    EXPECT_NE(server.ReceivedOn(i).find("\r\nHost: " + name + "\r\n"), std::string::npos) << server.ReceivedOn(i);

  // -4 and -6 against an IPv6 listener.
  ScriptedServer six(EchoTarget, true);
  const std::string url6 = "'http://[::1]:" + six.PortText() + "/'";
  // -6 must reach ::1. With -4 against the IPv6 literal, the status only has to match curl's.
  EXPECT_EQ(Get("-s -6 -o /dev/null -w '%{remote_ip}' " + url6).out, "::1");
  EXPECT_EQ(Get("-s -4 -o /dev/null " + url6).code, Curl("-s -4 -o /dev/null " + url6).code);

  const Result version = Get("-V");
  EXPECT_EQ(version.code, 0);
  // The -V output must name the program, zlib, the two protocols and a Features line.
  for (const char* want : {"tolvexget ", " zlib/", "\nProtocols: http https\n", "\nFeatures: "})
    EXPECT_NE(version.out.find(want), std::string::npos) << want << " in " << version.out;
  // --http2 is refused with status 2 and a message naming the versions this client speaks.
  const Result h2 = Get("--http2 http://127.0.0.1:1/");
  EXPECT_EQ(h2.code, 2);
  EXPECT_NE(h2.err.find("--http2: this client speaks HTTP/1.1 and HTTP/1.0 only"), std::string::npos) << h2.err;
  // Two parallel URLs into /dev/null are no clash.
  ScriptedServer two(EchoTarget);
  // Two parallel transfers may both name /dev/null as their output.
  EXPECT_EQ(Get("-s -Z -o /dev/null -o /dev/null " + Url(two, "/1") + " " + Url(two, "/2")).code, 0);
  // Nor into one pipe: both bodies come out of it.
  TempDir piped;
  // Both parallel bodies go to one pipe through /dev/stdout, and echo appends the exit status. The
  // order of the bodies is left open: "/1/2 0\n" or "/2/1 0\n".
  EXPECT_EQ(RunCommand("{ timeout 60 " TOLVEXGET_PATH " -s -Z -o /dev/stdout -o /dev/stdout " + Url(two, "/1") + " " +
                       Url(two, "/2") + " </dev/null; echo \" $?\"; } | cat >" + piped.Path() + "/out"),
            0);
  const std::string both = ReadFile(piped.Path() + "/out");
  EXPECT_TRUE(both == "/1/2 0\n" || both == "/2/1 0\n") << both;
}

// A scripted HTTP proxy: it answers every request with the request line it got.
TEST(TolvexgetOutput, ProxiesFromTheOptionAndTheEnvironmentAsCurl) {
  ScriptedServer proxy([](ScriptConn& c) {
    const std::string head = c.RecvUntil("\r\n\r\n");
    const std::string line = head.substr(0, head.find("\r\n"));
    const bool auth = head.find("\r\nProxy-Authorization: Basic dTpw\r\n") != std::string::npos;
    std::string body = line.substr(0, line.rfind(' ')) + (auth ? " +auth" : "");
    // The client names the default port in the absolute form; curl leaves it out.
    if (const auto at = body.find(":80/"); at != std::string::npos) body.erase(at, 3);
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body);
    c.Close();
  });
  const std::string at = "127.0.0.1:" + proxy.PortText();
  // A .invalid name never resolves, so a row that goes direct fails with 6 and only a proxy that
  // is used returns 0.
  const std::string origin = "http://origin.invalid/x";
  struct Case {
    std::string env, args, out;
    int code;
  };
  // The lower-case http_proxy (with or without a scheme) and all_proxy are used, and the
  // upper-case HTTP_PROXY is not. no_proxy=.invalid bypasses the proxy unless --noproxy replaces
  // it, --noproxy '*' and -x '' turn the proxy off, and credentials in -x or --proxy-user add the
  // auth marker.
  const std::vector<Case> cases = {
      {"http_proxy=http://" + at, "", "GET " + origin, 0},
      {"http_proxy=" + at, "", "GET " + origin, 0},
      {"HTTP_PROXY=http://" + at, "", "", 6},
      {"all_proxy=http://" + at, "", "GET " + origin, 0},
      {"http_proxy=http://" + at + " no_proxy=.invalid", "", "", 6},
      {"http_proxy=http://" + at + " no_proxy=.invalid", "--noproxy other.test", "GET " + origin, 0},
      {"http_proxy=http://" + at, "--noproxy '*'", "", 6},
      {"http_proxy=http://" + at, "-x ''", "", 6},
      {"", "-x http://u:p@" + at, "GET " + origin + " +auth", 0},
      {"", "-x " + at + " --proxy-user u:p", "GET " + origin + " +auth", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + " " + c.args);
    // env -u clears any inherited proxy variables, so only the row's own settings count.
    const std::string env = "env -u http_proxy -u https_proxy -u all_proxy -u no_proxy " + c.env + " ";
    const Result theirs = RunProgram(env + "curl", "-s " + c.args + " " + origin);
    const Result mine = RunProgram(env + TOLVEXGET_PATH, "-s " + c.args + " " + origin);
    EXPECT_EQ(theirs.code, c.code) << "curl disagrees with the table";
    EXPECT_EQ(mine.code, c.code) << mine.err;
    EXPECT_EQ(mine.out, c.out);
    EXPECT_EQ(mine.out, theirs.out);
  }
  // A proxy text that cannot be used stops the transfer; it never goes direct.
  const Result bad = Get("-x 'http://[::1' " + origin);
  EXPECT_EQ(bad.code, Curl("-s -x 'http://[::1' " + origin).code);
  const Result env_bad = RunProgram("env http_proxy=ftp://" + at + " " TOLVEXGET_PATH, origin);
  EXPECT_NE(env_bad.code, 0);
  EXPECT_NE(env_bad.err.find("http_proxy"), std::string::npos) << env_bad.err;
}

}  // namespace

namespace {

// Reads the whole request (head and body), then resets the connection the
// first Resets times and answers "ok" after that.
ScriptedServer::Script ResetThenOk(int resets, std::string answer = "") {
  // Every copy of the returned lambda shares this count, so it runs across all connections to one
  // server. ResetThenOk(1), for example, resets the first connection and answers the second.
  auto seen = std::make_shared<int>(0);
  if (answer.empty()) answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  return [resets, seen, answer](ScriptConn& c) {
    const std::string head = c.RecvUntil("\r\n\r\n");
    if (const auto at = head.find("Content-Length: "); at != std::string::npos)
      c.RecvExact(std::stoul(head.substr(at + 16)));
    // Post-increment: connections 0 to resets-1 are reset after their whole request was read, and
    // later ones get the answer.
    if ((*seen)++ < resets) return c.Reset();
    c.Send(answer);
    c.Close();
  };
}

TEST(TolvexgetOutput, RetriesNeverRepeatAnOrder) {
  struct Case {
    std::string name, args;
    ScriptedServer::Script script;
    int code, connections;
  };
  const std::string busy = "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // Two traced rows: "GET 503 twice" always answers 503, so --retry 2 gives three connections and
  // exit 0, since a 503 without -f is no failure. "max time" waits 0.4 s between tries, so a third
  // try would start near 0.8 s, past the 0.6 s cap, which leaves two.
  const std::vector<Case> cases = {
      // The server took the whole order before it failed: once only.
      {"POST reset", "--retry 2 --retry-delay 0.1 -d order=1", ResetThenOk(5), 56, 1},
      {"POST reset, all errors", "--retry 2 --retry-delay 0.1 --retry-all-errors -d order=1", ResetThenOk(5), 56, 1},
      {"PATCH 503", "--retry 2 --retry-delay 0.1 -X PATCH -d x", ResetThenOk(0, busy), 0, 1},
      {"unknown method", "--retry 2 --retry-delay 0.1 -X BREW", ResetThenOk(5), 56, 1},
      // The same failure of an idempotent request is tried again.
      {"GET reset", "--retry 2 --retry-delay 0.1", ResetThenOk(1), 0, 2},
      {"PUT reset", "--retry 2 --retry-delay 0.1 -X PUT -d x", ResetThenOk(1), 0, 2},
      {"GET 503 twice", "--retry 2 --retry-delay 0.1", ResetThenOk(0, busy), 0, 3},
      // --retry-max-time ends the tries before --retry does.
      {"max time", "--retry 5 --retry-delay 0.4 --retry-max-time 0.6", ResetThenOk(9), 56, 2},
      // -f's failure is passing only with --retry-all-errors.
      {"-f 404", "--retry 2 --retry-delay 0.1 -f",
       ResetThenOk(0, "HTTP/1.1 404 No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), 22, 1},
      {"-f 404, all errors", "--retry 2 --retry-delay 0.1 -f --retry-all-errors",
       ResetThenOk(0, "HTTP/1.1 404 No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), 22, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    const Result r = Get("-s -o /dev/null " + c.args + " " + Url(server));
    EXPECT_EQ(r.code, c.code) << r.err;
    // Stop first, so Accepted counts every connection the run made.
    server.Stop();
    EXPECT_EQ(server.Accepted(), c.connections);
  }
  // A refused POST sent nothing: tried again with --retry-connrefused only.
  const std::string refused = "http://127.0.0.1:" + std::to_string(RefusingPort()) + "/";
  Result r = Get("--retry 1 --retry-delay 0.1 -d order=1 " + refused);
  EXPECT_EQ(r.code, 7);
  // Without --retry-connrefused, no retry is announced.
  EXPECT_EQ(r.err.find("trying again"), std::string::npos) << r.err;
  r = Get("--retry 1 --retry-delay 0.1 --retry-connrefused -d order=1 " + refused);
  EXPECT_EQ(r.code, 7);
  EXPECT_NE(r.err.find("trying again in 0.1 s"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// A memory cap leaves room for some worker threads only: the transfer runs
// with those (or fails with 1), never dies on a signal, and leaves no
// temporary file behind.
TEST(TolvexgetOutput, ParallelUnderAMemoryCapNeverAborts) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit under the cap";
#endif
  ScriptedServer server([](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    c.Close();
  });
  std::string args = "-sS -Z --parallel-max 60";
  // Sixty transfers, each with its own output file f0 to f59, all allowed to run at once.
  for (int i = 0; i < 60; ++i) args += " -o f" + std::to_string(i) + " " + Url(server);
  // Four rounds, each in a fresh directory, since the number of threads that fit can differ from
  // run to run.
  for (int round = 0; round < 4; ++round) {
    TempDir dir;
    std::string out;
    // ulimit -v caps the virtual address space of the shell and the program at 250000 KiB. The cd
    // puts the output files and any temporary files in the round's own directory.
    const int code = RunCommand("cd " + dir.Path() + " && ulimit -v 250000 && " TOLVEXGET_PATH " " + args, &out);
    EXPECT_TRUE(code == 0 || code == 1) << code << "\n" << out;
    std::string temps;
    // grep -c prints 0 when nothing matches, so "0\n" means no name containing "tolvexget" is
    // left.
    RunCommand("ls -A " + dir.Path() + " | grep -c tolvexget", &temps);
    EXPECT_EQ(temps, "0\n");
  }
}

}  // namespace

namespace {

// The first request is redirected with Status to the other server; the
// second server records what follows.
TEST(TolvexgetOutput, RedirectOptionsAsCurl) {
  struct Case {
    std::string args, status, want_line;
    bool body, auth;
  };
  // A 301 with -d turns into a GET without a body unless --post301 is given, and --post301 does
  // not cover a 303. Credentials follow to the other host only with --location-trusted.
  const std::vector<Case> cases = {
      {"-L -d x", "301 Moved", "GET /next ", false, false},
      {"-L -d x --post301", "301 Moved", "POST /next ", true, false},
      {"-L -d x --post302", "302 Found", "POST /next ", true, false},
      {"-L -d x --post303", "303 See Other", "POST /next ", true, false},
      {"-L -d x --post301", "303 See Other", "GET /next ", false, false},
      {"--location-trusted -u u:p", "302 Found", "GET /next ", false, true},
      {"-L -u u:p", "302 Found", "GET /next ", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args + " " + c.status);
    for (const char* program : {"curl", TOLVEXGET_PATH}) {
      SCOPED_TRACE(program);
      // Fresh servers for each program, so Received holds that program's request alone.
      ScriptedServer second([](ScriptConn& conn) {
        const std::string head = conn.RecvUntil("\r\n\r\n");
        // -d x sends a one-byte body; reading it before answering keeps the body in what Received
        // returns.
        if (head.find("Content-Length: 1\r\n") != std::string::npos) conn.RecvExact(1);
        conn.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        conn.Close();
      });
      // Location uses localhost while the first server is reached as 127.0.0.1. The redirect
      // therefore goes to a different host name, which decides whether credentials go along.
      const std::string next = "http://localhost:" + second.PortText() + "/next";
      const std::string moved =
          "HTTP/1.1 " + c.status + "\r\nLocation: " + next + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ScriptedServer first([moved](ScriptConn& conn) {
        const std::string head = conn.RecvUntil("\r\n\r\n");
        if (head.find("Content-Length: 1\r\n") != std::string::npos) conn.RecvExact(1);
        conn.Send(moved);
        conn.Close();
      });
      const Result r = RunProgram(program, "-s " + c.args + " " + Url(first));
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out, "ok");
      second.Stop();
      const std::string got = second.Received();
      EXPECT_EQ(got.rfind(c.want_line, 0), 0u) << got;
      // When the request carried the body, "x" is the last byte received.
      EXPECT_EQ(got.size() > 0 && got.back() == 'x', c.body) << got;
      EXPECT_EQ(got.find("\r\nAuthorization: Basic dTpw\r\n") != std::string::npos, c.auth) << got;
    }
  }
}

}  // namespace
