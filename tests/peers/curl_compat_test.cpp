// Everyday curl command lines run with curl and with tolvexget against the
// same loopback server: the request the server receives (request line,
// header lines, body), the output and the exit status must be the same.
// Ignored: User-Agent (unless the row sets it), and the Keep-Alive and
// "Connection: keep-alive" lines the client adds.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "peer_process.h"
#include "scripted_server.h"
#include "test_pki.h"

using tolvextest::FindProgram;
using tolvextest::RunCommand;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;
using tolvextest::TempDir;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Takes one whole request (a Content-Length body or a chunked one) and
// answers it with a small body that sets a cookie.
void Answer(ScriptConn& c) {
  const std::string head = c.RecvUntil("\r\n\r\n");
  const std::string lower = Lower(head);
  if (lower.find("\r\nexpect: 100-continue\r\n") != std::string::npos) c.Send("HTTP/1.1 100 Continue\r\n\r\n");
  const auto at = lower.find("\r\ncontent-length: ");
  if (at != std::string::npos) {
    c.RecvExact(std::stoul(head.substr(at + 18)));
  } else if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
    c.RecvUntil("\r\n0\r\n\r\n");
  }
  c.Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nSet-Cookie: s=1; Path=/\r\n\r\nok\n");
  c.Close();
}

// The request as compared: the request line, the header lines sorted, the
// body; a multipart boundary, random in each, reads "{boundary}".
std::string Normalized(std::string request, bool keep_agent) {
  const auto mark = request.find("; boundary=");
  if (mark != std::string::npos) {
    const std::string boundary = request.substr(mark + 11, request.find("\r\n", mark) - mark - 11);
    for (size_t at; !boundary.empty() && (at = request.find(boundary)) != std::string::npos;)
      request.replace(at, boundary.size(), "{boundary}");
  }
  const auto end = request.find("\r\n\r\n");
  if (end == std::string::npos) return "<no complete head>\n" + request;
  std::istringstream head(request.substr(0, end));
  std::string line, request_line;
  std::getline(head, request_line);
  if (!request_line.empty() && request_line.back() == '\r') request_line.pop_back();
  std::vector<std::string> lines;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string l = Lower(line);
    if (l.rfind("keep-alive:", 0) == 0 || l == "connection: keep-alive") continue;
    if (!keep_agent && l.rfind("user-agent:", 0) == 0) continue;
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  std::string out = request_line + "\n";
  for (const auto& l : lines) out += l + "\n";
  return out + "\n" + request.substr(end + 4);
}

struct Outcome {
  int code = -1;
  std::string request, out, dir, file;
};

// One program with Args against a fresh server, in a folder of its own that
// holds the fixture files and serves as HOME.
Outcome RunOne(const std::string& program, const std::string& args, const std::string& input, const std::string& file,
               TempDir& dir) {
  dir.Write("form.txt", "a b\r\nc=d\n");
  dir.Write("data.json", "{\"k\": [1, 2]}\n");
  dir.Write("input.txt", "from standard input\r\n");
  dir.Write("config", "# options\nheader = \"X-From-Config: yes \\\"quoted\\\"\"\ndata: cfg=1\n");
  dir.Write("netrc", "machine 127.0.0.1 login nu password \"n p\"\n");
  dir.Write(".netrc", "machine 127.0.0.1 login nu password \"n p\"\n");
  ScriptedServer server(Answer);
  std::string line = args;
  for (size_t at; (at = line.find("{dir}")) != std::string::npos;) line.replace(at, 5, dir.Path());
  for (size_t at; (at = line.find("{port}")) != std::string::npos;) line.replace(at, 6, server.PortText());
  const std::string url = "http://127.0.0.1:" + server.PortText() + "/p";
  if (line.find("127.0.0.1") == std::string::npos) line += " " + url;
  Outcome r;
  r.dir = dir.Path();
  r.code = RunCommand("cd " + dir.Path() + " && env -u CURL_HOME -u XDG_CONFIG_HOME HOME=" + dir.Path() +
                      " timeout 30 " + program + " -s " + line + " <" + (input.empty() ? "/dev/null" : input) + " >" +
                      dir.Path() + "/stdout 2>" + dir.Path() + "/stderr");
  server.Stop();
  r.request = server.ReceivedOn(0);
  // The two programs meet servers on different ports.
  for (size_t at; (at = r.request.find(":" + server.PortText())) != std::string::npos;)
    r.request.replace(at, server.PortText().size() + 1, ":{port}");
  r.out = ReadFile(dir.Path() + "/stdout");
  if (!file.empty()) r.file = ReadFile(dir.Path() + "/" + file);
  return r;
}

}  // namespace

TEST(CurlCompat, SameRequestOutputAndExitStatus) {
  const std::string curl = FindProgram("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  struct Row {
    std::string name, args;
    std::string input;  // file name in the run's folder for standard input
    bool agent = false;
    std::string file = {};  // a file the run writes, in its folder
  };
  const std::vector<Row> rows = {
      {"plain GET", "", ""},
      {"form fields joined", "-d a=1 -d 'b=two words'", ""},
      {"-d @file drops CR and LF", "-d @form.txt", ""},
      {"-d @- reads standard input", "-d @-", "input.txt"},
      {"--data-binary keeps every byte", "--data-binary @form.txt", ""},
      {"--data-raw takes @ as a character", "--data-raw @form.txt", ""},
      {"--data-urlencode forms", "--data-urlencode 'q=a b&c' --data-urlencode '=x+y' --data-urlencode n@form.txt", ""},
      {"--json twice", "--json '{\"a\":1}' --json @data.json", ""},
      {"-G to the query", "-G -d a=1 --data-urlencode 'b=c d'", ""},
      {"-G beside a query", "-G -d a=1 'http://127.0.0.1:{port}/p?x=1'", ""},
      {"an empty -d", "-d ''", ""},
      {"-X PUT with data", "-X PUT -d payload", ""},
      {"-H replaces Content-Type", "-H 'Content-Type: application/json' -d '{}'", ""},
      {"-H removes Accept, sends an empty line", "-H 'Accept:' -H 'X-Empty;' -H 'X-One: 1'", ""},
      {"-H removes User-Agent", "-H 'User-Agent:'", "", true},
      {"-A sets User-Agent", "-A 'Agent/1.0'", "", true},
      {"-u user:password", "-u 'us er:p:w'", ""},
      {"cookies given", "-b 'a=1; b=2'", ""},
      {"-b jar that does not exist yet, -c jar", "-b {dir}/jar.txt -c {dir}/jar.txt", ""},
      {"-e referer", "-e http://from.test/", ""},
      {"-r range", "-r 0-99", ""},
      {"-I", "-I", ""},
      {"-K config file", "-K config", ""},
      {"--url", "--url http://127.0.0.1:{port}/u", ""},
      {"--netrc-file", "--netrc-file netrc", ""},
      {"the URL's login and password", "http://u%20u:p%3Ap@127.0.0.1:{port}/p", ""},
      {"-u beats the URL's login", "-u a:b http://uu:pp@127.0.0.1:{port}/p", ""},
      {"-u beats .netrc", "--netrc-file netrc -u a:b http://uu:pp@127.0.0.1:{port}/p", ""},
      {"--netrc: the password for the URL's login", "--netrc http://nu@127.0.0.1:{port}/p", ""},
      {"--netrc-file: its password beats the URL's", "--netrc-file netrc http://nu:pp@127.0.0.1:{port}/p", ""},
      {"--netrc-optional: the URL's password stays", "--netrc-optional http://nu:pp@127.0.0.1:{port}/p", ""},
      {"--netrc-optional: a login without password", "--netrc-optional http://nu@127.0.0.1:{port}/p", ""},
      {"-r the last bytes", "-r -500", ""},
      {"--max-filesize below the length", "--max-filesize 2", ""},
      {"--max-filesize at the length", "--max-filesize 3", ""},
      {"--output-dir and --create-dirs", "--create-dirs --output-dir out/a -o b/c.txt", "", false, "out/a/b/c.txt"},
      {"-O with --output-dir", "--create-dirs --output-dir out -O", "", false, "out/p"},
      {"--remote-name-all", "--remote-name-all", "", false, "p"},
      {"-O on a URL that names no file", "-O http://127.0.0.1:{port}/d/", ""},
      {"-F fields and files",
       "-F 'title=a b' -F f=@form.txt -F 'g=<data.json' -F 'j=@form.txt;type=text/y;filename=z.bin' "
       "--form-string 'k=@x;type=q' -F 'l=\"q;type=x\"'",
       ""},
      {"-F a value from standard input", "-F 'v=<-' -F w=1", "input.txt"},
      {"-T to a folder URL", "-T form.txt http://127.0.0.1:{port}/up/", ""},
      {"-T - chunked from standard input", "-T - http://127.0.0.1:{port}/up/", "input.txt"},
      {"-T with -X POST", "-X POST -T data.json", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + ": " + row.args);
    TempDir theirs_dir, mine_dir;
    const Outcome theirs = RunOne(curl, row.args, row.input, row.file, theirs_dir);
    const Outcome mine = RunOne(TOLVEXGET_PATH, row.args, row.input, row.file, mine_dir);
    EXPECT_EQ(Normalized(mine.request, row.agent), Normalized(theirs.request, row.agent));
    EXPECT_EQ(mine.out, theirs.out);
    EXPECT_EQ(mine.file, theirs.file);
    if (!row.file.empty()) {
      EXPECT_EQ(mine.file, "ok\n");
    }
    EXPECT_EQ(mine.code, theirs.code) << ReadFile(mine.dir + "/stderr");
  }
}

namespace {

std::string Base64(const std::string& in) {
  static const char* cTable = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += cTable[(n >> 18) & 63];
    out += cTable[(n >> 12) & 63];
    out += i + 1 < in.size() ? cTable[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? cTable[n & 63] : '=';
  }
  return out;
}

}  // namespace

// What curl's meaning asks for beyond the bytes on the wire.
TEST(TolvexgetRequest, PasswordAskedForOnTheTerminalWithoutEcho) {
  const std::string script = FindProgram("script");
  if (script.empty()) GTEST_SKIP() << "script (a terminal for the prompt) is not installed";
  TempDir dir;
  ScriptedServer server(Answer);
  std::string out;
  // script gives the program a terminal; the password arrives once the prompt is up.
  const int code =
      RunCommand("(sleep 1; printf 'se cret\\n') | timeout 20 " + script +
                     " -qec '" TOLVEXGET_PATH " -s -u bob http://127.0.0.1:" + server.PortText() + "/p' /dev/null",
                 &out);
  server.Stop();
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("Enter host password for user 'bob':"), std::string::npos) << out;
  EXPECT_EQ(out.find("se cret"), std::string::npos) << "echoed: " << out;
  EXPECT_NE(server.ReceivedOn(0).find("\r\nAuthorization: Basic " + Base64("bob:se cret") + "\r\n"), std::string::npos)
      << server.ReceivedOn(0);
}

TEST(TolvexgetRequest, PasswordsLeaveTheProcessList) {
  // The answer waits, so the process list can be read meanwhile.
  ScriptedServer server([](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    c.Sleep(1500);
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    c.Close();
  });
  TempDir dir;
  tolvextest::PeerProcess p;
  ASSERT_TRUE(p.Start({TOLVEXGET_PATH, "-s", "-u", "user:topsecret", "-Upx:psecret", "--socks-user=ss:socksecret",
                       "--key-password", "keysecret", "http://127.0.0.1:" + server.PortText() + "/p"},
                      dir.Path() + "/log"));
  std::string cmdline;
  for (int i = 0; i < 100 && server.Accepted() == 0; ++i) usleep(20000);
  usleep(200000);
  cmdline = ReadFile("/proc/" + std::to_string(p.Pid()) + "/cmdline");
  p.Stop();
  ASSERT_NE(cmdline.find("http://127.0.0.1:"), std::string::npos) << "the program ended too soon";
  for (const char* secret : {"topsecret", "psecret", "socksecret", "keysecret", "user:"})
    EXPECT_EQ(cmdline.find(secret), std::string::npos) << secret;
  EXPECT_NE(cmdline.find("--socks-user="), std::string::npos);
}

TEST(TolvexgetRequest, JarStartsEmptyAndIsPrivate) {
  TempDir dir;
  ScriptedServer server(Answer);
  const std::string jar = dir.Path() + "/sub.jar";
  const int code = RunCommand("umask 022; " TOLVEXGET_PATH " -s -b " + jar + " -c " + jar +
                              " -o /dev/null http://127.0.0.1:" + server.PortText() + "/p");
  server.Stop();
  EXPECT_EQ(code, 0);
  struct stat st {};
  ASSERT_EQ(::stat(jar.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(jar).find("\ts\t1"), std::string::npos) << ReadFile(jar);
}

TEST(TolvexgetRequest, UnreadableDataFileSendsNothing) {
  // curl warns and sends an empty body for -d; an order without its data
  // must not go out. curl stops with 26 for -F and -T too.
  for (const char* option : {"-d @", "-F f=@", "-F 'f=<", "-T "}) {
    SCOPED_TRACE(option);
    ScriptedServer server(Answer);
    std::string out;
    const int code =
        RunCommand(TOLVEXGET_PATH " " + std::string(option) + "/nonexistent/form.txt" + (option[3] == '\'' ? "'" : "") +
                       " http://127.0.0.1:" + server.PortText() + "/p 2>&1",
                   &out);
    server.Stop();
    EXPECT_EQ(code, 26);
    EXPECT_NE(out.find("/nonexistent/form.txt"), std::string::npos) << out;
    EXPECT_EQ(server.Accepted(), 0);
  }
}

// A body that fails while it is sent is a read error (26), and the server
// does not get a body that merely looks complete.
TEST(TolvexgetRequest, UploadThatFailsMidwayExits26) {
  TempDir dir;
  const std::string file = dir.Write("big.bin", std::string(3 << 20, 'x'));
  ScriptedServer server([](ScriptConn& c) {
    const std::string head = c.RecvUntil("\r\n\r\n");
    if (head.find("Expect: 100-continue") != std::string::npos) c.Send("HTTP/1.1 100 Continue\r\n\r\n");
    c.RecvAll(3000);
  });
  // The file shrinks once its size was announced: truncated when the body starts.
  std::string out;
  const int code =
      RunCommand("(sleep 0.5; truncate -s 1000 " + file + ") & " TOLVEXGET_PATH " -s -S --limit-send 1m -T " + file +
                     " http://127.0.0.1:" + server.PortText() + "/up/ 2>&1; r=$?; wait; exit $r",
                 &out);
  server.Stop();
  EXPECT_EQ(code, 26) << out;
  EXPECT_NE(out.find("ended after"), std::string::npos) << out;
}

TEST(TolvexgetRequest, LowerCaseHeadReadsNoBody) {
  // A HEAD answer announces a body it does not send; the connection stays open.
  ScriptedServer server([](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    c.Sleep(4000);
  });
  std::string out;
  const auto t0 = std::chrono::steady_clock::now();
  const int code =
      RunCommand(TOLVEXGET_PATH " -s -X head --timeout 3000 http://127.0.0.1:" + server.PortText() + "/p", &out);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  server.Stop();
  EXPECT_EQ(code, 0);
  EXPECT_LT(seconds, 2.5);
  EXPECT_EQ(server.ReceivedOn(0).rfind("HEAD /p HTTP/1.1\r\n", 0), 0u) << server.ReceivedOn(0);
}

TEST(TolvexgetRequest, MaxFilesizeWithoutALength) {
  ScriptedServer server([](ScriptConn& c) {
    c.RecvUntil("\r\n\r\n");
    c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n");
    c.Close();
  });
  std::string out;
  const int code =
      RunCommand(TOLVEXGET_PATH " -s --max-filesize 15 http://127.0.0.1:" + server.PortText() + "/p", &out);
  server.Stop();
  EXPECT_EQ(code, 63);
  EXPECT_EQ(out, "0123456789");
}

TEST(CurlCompat, ResumeAppendsAsCurlDoes) {
  const std::string curl = FindProgram("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  const struct {
    std::string name, args, answer;
  } rows[] = {
      {"206 appends", "-C -",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 6-10/11\r\nContent-Length: 5\r\n\r\nworld"},
      {"an offset", "-C 6",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 6-10/11\r\nContent-Length: 5\r\n\r\nworld"},
      {"416: complete already", "-C -",
       "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */6\r\nContent-Length: 3\r\n\r\nno\n"},
      {"200: no ranges", "-C -", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string files[2], requests[2];
    int codes[2];
    const std::string programs[2] = {curl, TOLVEXGET_PATH};
    for (int i = 0; i < 2; ++i) {
      TempDir dir;
      const std::string path = dir.Write("part.txt", "hello ");
      const std::string answer = row.answer;
      ScriptedServer server([answer](ScriptConn& c) {
        c.RecvUntil("\r\n\r\n");
        c.Send(answer);
        c.Close();
      });
      codes[i] = RunCommand("timeout 30 " + programs[i] + " -s " + row.args + " -o " + path +
                            " http://127.0.0.1:" + server.PortText() + "/p");
      server.Stop();
      files[i] = ReadFile(path);
      const std::string sent = server.ReceivedOn(0);
      const auto at = sent.find("\r\nRange: ");
      requests[i] = at == std::string::npos ? "" : sent.substr(at + 2, sent.find("\r\n", at + 2) - at - 2);
    }
    EXPECT_EQ(requests[1], requests[0]);
    EXPECT_EQ(files[1], files[0]);
    EXPECT_EQ(codes[1], codes[0]);
  }
}

// TLS version choices against servers that speak one version each: the
// same status code and exit status (35 where the versions do not meet).
TEST(CurlCompat, TlsVersionsAsCurlDoes) {
  const std::string curl = FindProgram("curl");
  const std::string openssl = FindProgram("openssl");
  if (curl.empty() || openssl.empty()) GTEST_SKIP() << "curl or openssl is not installed";
  const tolvextest::TestPki* pki = tolvextest::GetTestPki();
  ASSERT_NE(pki, nullptr);
  TempDir dir;
  tolvextest::PeerProcess servers[2];
  int ports[2];
  const char* versions[2] = {"-tls1_2", "-tls1_3"};
  for (int i = 0; i < 2; ++i) {
    ports[i] = tolvextest::FreePort();
    ASSERT_TRUE(servers[i].StartAndWait({openssl, "s_server", "-accept", "127.0.0.1:" + std::to_string(ports[i]),
                                         "-cert", pki->server_cert, "-key", pki->server_key, "-www", versions[i]},
                                        dir.Path() + "/s_server" + std::to_string(i) + ".log", "127.0.0.1", ports[i]))
        << servers[i].Log();
  }
  const std::string rows[] = {
      "",
      "--tlsv1.0",
      "--tlsv1.2",
      "--tlsv1.3",
      "--tls-max 1.2",
      "--tls-max 1.1",
      "--tls-max default",
      "--tlsv1.2 --tls-max 1.2",
      "--tlsv1.3 --tls-max 1.2",
      "--tlsv1.2 --tlsv1.3",
      "--tlsv1.3 --tlsv1.2",
      "--tls-max 1.4",
  };
  for (const auto& row : rows) {
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(row + std::string(" against ") + versions[i]);
      std::string out[2];
      int code[2];
      const std::string programs[2] = {curl, TOLVEXGET_PATH};
      for (int p = 0; p < 2; ++p) {
        const std::string out_file = dir.Path() + "/out" + std::to_string(p);
        code[p] = RunCommand("timeout 30 " + programs[p] + " -s --cacert " + pki->ca_cert + " " + row +
                             " -o /dev/null -w '%{http_code}' https://127.0.0.1:" + std::to_string(ports[i]) + "/ >" +
                             out_file + " 2>/dev/null");
        out[p] = ReadFile(out_file);
      }
      if (code[0] != 2) {  // the usage messages differ
        EXPECT_EQ(out[1], out[0]);
      }
      EXPECT_EQ(code[1], code[0]);
    }
  }
}

namespace {

// The files in a folder and what they hold, "name=content;" in name order.
std::string Listing(const std::string& dir) {
  std::string out;
  const std::string list = dir + "/.listing";
  RunCommand("cd " + dir + " && ls -A | grep -v '^\\.listing$' >.listing");
  std::istringstream names(ReadFile(list));
  for (std::string name; std::getline(names, name);) out += name + "=" + ReadFile(dir + "/" + name) + ";";
  return out;
}

}  // namespace

// -O -J: the name from Content-Disposition, its base name only, never over
// a file that exists, the URL's name without one.
TEST(CurlCompat, RemoteHeaderNameAsCurlDoes) {
  const std::string curl = FindProgram("curl");
  if (curl.empty()) GTEST_SKIP() << "curl is not installed";
  const struct {
    std::string name, disposition, existing;
    std::string path = "/d/url.txt";
  } rows[] = {
      {"quoted with a blank", "attachment; filename=\"a b.txt\"", ""},
      {"unquoted, then more", "attachment; filename=plain.txt; size=3", ""},
      {"no blank after ;", "attachment;filename=nospace.txt", ""},
      {"a ; inside quotes", "attachment; filename=\"semi;colon.txt\"", ""},
      {"folders dropped", "attachment; filename=\"../../up/x.txt\"", ""},
      {"an absolute path", "attachment; filename=/tmp/abs.txt", ""},
      {"a backslash folder", "attachment; filename=\"dir\\\\sub.txt\"", ""},
      {"only filename* : the URL's name", "attachment; filename*=UTF-8''star.txt", ""},
      {"filename beside filename*", "attachment; filename*=UTF-8''star.txt; filename=\"plain2.txt\"", ""},
      {"no file name", "attachment", ""},
      {"no header", "", ""},
      {"only a folder", "attachment; filename=\"trail/\"", ""},
      {"the parent folder", "attachment; filename=..", ""},
      {"an existing file stays", "attachment; filename=exists.txt", "exists.txt"},
      {"without the header the URL's file is replaced", "", "url.txt"},
      {"a URL that names no file", "attachment; filename=named.txt", "", "/d/"},
      {"neither names a file", "", "", "/d/"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + ": " + row.disposition);
    std::string listings[2];
    int codes[2];
    const std::string programs[2] = {curl, TOLVEXGET_PATH};
    for (int i = 0; i < 2; ++i) {
      TempDir dir;
      if (!row.existing.empty()) dir.Write(row.existing, "old\n");
      const std::string header = row.disposition.empty() ? "" : "Content-Disposition: " + row.disposition + "\r\n";
      ScriptedServer server([header](ScriptConn& c) {
        c.RecvUntil("\r\n\r\n");
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + header + "\r\nok\n");
        c.Close();
      });
      codes[i] = RunCommand("cd " + dir.Path() + " && timeout 30 " + programs[i] +
                            " -s -O -J http://127.0.0.1:" + server.PortText() + row.path + " 2>/dev/null");
      server.Stop();
      listings[i] = Listing(dir.Path());
    }
    EXPECT_EQ(listings[1], listings[0]);
    EXPECT_EQ(codes[1], codes[0]);
  }
}
