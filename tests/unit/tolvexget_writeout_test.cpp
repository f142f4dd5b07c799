// tolvexget's -w formatter, the trace dump layout, the exit statuses, URL
// globbing and the request's route, as pure functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tolvex/tolvexsock.h>
#include "tolvexget_glob.h"
#include "tolvexget_options.h"
#include "tolvexget_route.h"
#include "tolvexget_status.h"
#include "tolvexget_trace.h"
#include "tolvexget_writeout.h"

using namespace tolvexget;

namespace {

// Sample gives size_download 2000 and time_total 0.5, so speed_download works out to 2000 / 0.5 =
// 4000. The ETag value carries blanks around it, and X-Bell carries a BEL byte and an ESC
// sequence, so the cases below can check trimming and control-byte masking.
TransferInfo Sample() {
  TransferInfo i;
  i.http_code = 200;
  i.http_version = "1.1";
  i.size_download = 2000;
  i.size_header = 120;
  i.time_namelookup = 0.001;
  i.time_total = 0.5;
  i.url = i.url_effective = "http://h.test/a";
  i.method = "GET";
  i.content_type = "text/plain";
  i.remote_ip = "127.0.0.1";
  i.remote_port = 8080;
  i.headers = {"Content-Type: text/plain", "ETag:  \"x1\" ",
               "X-Bell: a\x07"
               "b\x1b[31m"};
  return i;
}

// Joins the text of every piece not routed to stderr, in order. Text switched to stderr by
// %{stderr} is dropped, so the cases compare only what reaches stdout.
std::string Stdout(const std::vector<WriteOutPiece>& Pieces) {
  std::string out;
  for (const auto& p : Pieces)
    if (!p.to_stderr) out += p.text;
  return out;
}

TEST(WriteOut, FormatsAsCurlDoes) {
  struct Case {
    std::string format, want;
  };
  // Time variables print with six decimals, and %header{} lookups ignore case and trim the blanks
  // around the value. An unterminated %{ or %header{ stays literal, and an unknown variable adds
  // nothing. A lone '%' or '\\' at the end, and an unknown escape such as \\q, are kept as
  // written.
  const std::vector<Case> cases = {
      {"%{http_code}", "200"},
      {"%{response_code}\\n", "200\n"},
      {"%{http_version} %{size_download} %{size_header}", "1.1 2000 120"},
      {"%{time_namelookup} %{time_total}", "0.001000 0.500000"},
      {"%{speed_download}", "4000"},
      {"%{remote_ip}:%{remote_port} %{content_type}", "127.0.0.1:8080 text/plain"},
      {"[%{redirect_url}][%{errormsg}]", "[][]"},
      {"%header{etag}|%header{CONTENT-TYPE}|%header{missing}|", "\"x1\"|text/plain||"},
      // The server's control bytes never reach the terminal.
      {"%header{x-bell}", "a?b?[31m"},
      // Escapes and stray percent signs as curl reads them.
      {"a\\tb\\rc\\n", "a\tb\rc\n"},
      {"100%% %x %", "100% %x %"},
      {"\\\\ \\q \\", "\\\\ \\q \\"},
      {"%{http_code", "%{http_code"},
      {"%header{etag", "%header{etag"},
      {"%{unknown}x", "x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Names the format string in any failure message, since all cases share one loop.
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Stdout(FormatWriteOut(c.format, Sample())), c.want);
  }
}

TEST(WriteOut, NoAnswerPrintsZeroCodeAndMessage) {
  // With no answer the code is printed zero-padded to three digits ("000") and the version as "0".
  // exitcode and errormsg are taken as set here.
  TransferInfo i;
  i.exitcode = 7;
  i.errormsg = "Failed to connect to 127.0.0.1 port 1: Connection refused";
  EXPECT_EQ(Stdout(FormatWriteOut("%{http_code} %{http_version} %{exitcode} %{errormsg}", i)),
            "000 0 7 Failed to connect to 127.0.0.1 port 1: Connection refused");
}

TEST(WriteOut, UnknownVariablesWarnAndStderrSwitches) {
  std::vector<std::string> warnings;
  // "a" goes to stdout; %{stderr} sends "b" to stderr; %{nope} only warns; %{stdout} switches back
  // for "c". The trailing %{stderr} has no text after it and adds no piece, which is why three
  // pieces come out.
  const auto pieces = FormatWriteOut("a%{stderr}b%{nope}%{stdout}c%{stderr}", Sample(), &warnings);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_FALSE(pieces[0].to_stderr);
  EXPECT_EQ(pieces[0].text, "a");
  EXPECT_TRUE(pieces[1].to_stderr);
  EXPECT_EQ(pieces[1].text, "b");
  EXPECT_EQ(pieces[2].text, "c");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "unknown --write-out variable: 'nope'");
}

TEST(WriteOut, JsonIsOneObjectWithNullsAndEscapes) {
  TransferInfo i = Sample();
  i.url_effective = "http://h.test/\"q\\";
  // errormsg is optional; once reset it must appear as a JSON null, not an empty string.
  i.errormsg.reset();
  const std::string json = Stdout(FormatWriteOut("%{json}", i));
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.back(), '}');
  for (const std::string& part :
       {std::string("\"content_type\":\"text/plain\""), std::string("\"errormsg\":null"),
        std::string("\"http_code\":200,"), std::string("\"http_version\":\"1.1\""),
        std::string("\"time_total\":0.500000"), std::string("\"url_effective\":\"http://h.test/\\\"q\\\\\"")})
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  // Keys sorted, as curl lists them.
  EXPECT_LT(json.find("\"content_type\""), json.find("\"exitcode\""));
  EXPECT_LT(json.find("\"time_total\""), json.find("\"url\""));
}

TEST(TraceDump, HexAndAsciiLayouts) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // The head is 27 bytes (0x1b). Hex rows hold 16 bytes at a four-digit hex offset. The short
  // second row is padded so its text column lines up with the first, and CR and LF show as dots.
  EXPECT_EQ(TraceDump("=> Send header", head.data(), head.size(), false),
            "=> Send header, 27 bytes (0x1b)\n"
            "0000: 47 45 54 20 2f 20 48 54 54 50 2f 31 2e 31 0d 0a GET / HTTP/1.1..\n"
            "0010: 48 6f 73 74 3a 20 61 0d 0a 0d 0a                Host: a....\n");
  // Text mode breaks rows at each CR LF and drops it. "GET / HTTP/1.1\r\n" is 16 bytes, so the
  // next row starts at 0x10. "Host: a\r\n" adds 9, so the final empty row starts at 25 (0x19).
  EXPECT_EQ(TraceDump("=> Send header", head.data(), head.size(), true),
            "=> Send header, 27 bytes (0x1b)\n"
            "0000: GET / HTTP/1.1\n"
            "0010: Host: a\n"
            "0019: \n");
  // Without CR LF a row holds 64 characters; bytes outside ASCII print as dots.
  const std::string data = std::string(64, 'x') + "\x01y\n";
  // 64 'x' fill the first row; the second starts at 0x40 and holds "\x01y\n". Both \x01 and a lone
  // LF with no CR print as dots, for 67 bytes (0x43) in all.
  EXPECT_EQ(TraceDump("<= Recv data", data.data(), data.size(), true),
            "<= Recv data, 67 bytes (0x43)\n0000: " + std::string(64, 'x') + "\n0040: .y.\n");
}

TEST(TraceWire, SplitsHeadsFromBodiesAndCounts) {
  // A sink with no stream writes nothing; TWire is used here only for its byte counters.
  TTraceSink none(nullptr, TTraceSink::TStyle::Verbose);
  TWire wire(none);
  // The request head and body in uneven pieces; a 100 Continue before the answer.
  for (const std::string piece : {"POST / HTTP/1.1\r\nHo", "st: a\r\n\r\nab", "cd"})
    wire.Sent(piece.data(), piece.size());
  for (const std::string piece : {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nA: b\r", "\n\r\nbody", "more"})
    wire.Received(piece.data(), piece.size());
  // The head is 17 + 9 + 2 = 28 bytes even though "Ho|st" is split across pieces. The bytes after
  // the blank line, "ab" and "cd", count as 4 bytes of body.
  EXPECT_EQ(wire.RequestHeadBytes, 28);
  EXPECT_EQ(wire.RequestBodyBytes, 4);
  EXPECT_EQ(wire.AnswerHeadBytes, 25 + 17 + 6 + 2);
  // An answer without a status line is all body.
  wire.Sent("GET /\r\n\r\n", 9);
  wire.Received("hello\r\n\r\n", 9);
  // The second answer starts without a status line, so all of it is body and the head counter
  // stays at 50.
  EXPECT_EQ(wire.AnswerHeadBytes, 50);
}

TEST(ExitStatus, StageOfTheFailureDecides) {
  using namespace tolvex;
  struct Case {
    const char* name;
    TFailure f;
    int status;
    const char* says;
  };
  TFailure base;
  base.host = "127.0.0.1";
  base.port = "1";
  // Copies base and applies one change, so each case differs from the common host and port only in
  // the fields its lambda sets.
  const auto with = [&](auto Change) {
    TFailure f = base;
    Change(f);
    return f;
  };
  // Without a category, the stage flags decide the status; the comma expressions inside the
  // lambdas set several of them at once. The stages run tcp_connected, connected, request_sent,
  // answer_started and head_done. An error from resolving is a host or proxy lookup failure
  // depending on via_proxy.
  const std::vector<Case> cases = {
      {"refused", with([](TFailure& f) { f.error = WSAECONNREFUSED; }), cExitCouldNotConnect,
       "Failed to connect to 127.0.0.1 port 1: "},
      {"no such host", with([](TFailure& f) { f.error = WSAHOST_NOT_FOUND; }), cExitHostNotResolved,
       "Could not resolve host: 127.0.0.1"},
      {"no such proxy", with([](TFailure& f) { f.error = WSAHOST_NOT_FOUND, f.via_proxy = true; }),
       cExitProxyNotResolved, "Could not resolve proxy"},
      {"timeout", with([](TFailure& f) { f.error = WSAETIMEDOUT, f.connected = true; }), cExitTimeout, "timed out"},
      {"tunnel refused", with([](TFailure& f) {
         f.error = WSASYSNOTREADY, f.tcp_connected = f.via_proxy = true, f.desc = "proxy CONNECT answered 403";
       }),
       cExitRecvError, "CONNECT tunnel failed"},
      {"TLS handshake", with([](TFailure& f) {
         f.error = WSASYSNOTREADY, f.tcp_connected = f.connected = f.tls_wanted = true,
         f.desc = "TLS: handshake failed";
       }),
       cExitTlsConnect, "TLS connect error"},
      {"peer certificate", with([](TFailure& f) {
         f.error = WSASYSNOTREADY, f.tcp_connected = f.connected = f.tls_wanted = true,
         f.desc = "TLS: certificate verify failed: unable to get local issuer certificate";
       }),
       cExitPeerCert, "certificate verify failed"},
      {"CA file", with([](TFailure& f) {
         f.error = -1, f.tcp_connected = f.connected = f.tls_wanted = true, f.desc = "TLS: CA file /x refused";
       }),
       cExitCaFile, "CA file"},
      {"send", with([](TFailure& f) { f.error = WSAECONNRESET, f.tcp_connected = f.connected = true; }), cExitSendError,
       "sending"},
      {"empty reply", with([](TFailure& f) {
         f.error = WSAECONNRESET, f.tcp_connected = f.connected = f.request_sent = f.closed_orderly = true;
       }),
       cExitEmptyReply, "Empty reply from server: the connection closed before any answer"},
      {"partial", with([](TFailure& f) {
         f.error = WSAECONNRESET, f.tcp_connected = f.connected = f.request_sent = f.answer_started = true;
         f.head_done = f.closed_orderly = true, f.body_received = 120, f.body_expected = 5000;
       }),
       cExitPartialFile, "the connection closed after 120 of 5000 bytes of the body"},
      // The client's own category decides once it gives one.
      {"category: proxy name", with([](TFailure& f) {
         // Once category is set, it and phase or at_proxy decide the status, not the stage flags.
         f.category = TErrorCategory::ecNameResolution, f.at_proxy = true, f.text = "Could not resolve proxy p";
       }),
       cExitProxyNotResolved, "Could not resolve proxy p"},
      {"category: closed in the body", with([](TFailure& f) {
         f.category = TErrorCategory::ecPeerClosed, f.phase = TExchangePhase::epBody, f.text = "closed (10054)";
         f.closed_orderly = true, f.body_received = 3, f.body_expected = 10, f.error = 10054;
       }),
       cExitPartialFile, "the connection closed after 3 of 10 bytes of the body (error 10054)"},
      {"category: closed before any answer", with([](TFailure& f) {
         f.category = TErrorCategory::ecPeerClosed, f.phase = TExchangePhase::epStatus, f.text = "no answer";
       }),
       cExitEmptyReply, "Empty reply from server: no answer"},
      {"category: output refused",
       with([](TFailure& f) { f.category = TErrorCategory::ecLocalStream, f.text = "stream"; }), cExitWriteError,
       "stream"},
      {"bad answer", with([](TFailure& f) {
         f.error = WSAEINVAL, f.tcp_connected = f.connected = f.request_sent = f.answer_started = true;
       }),
       cExitWeirdAnswer, "Weird server reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TVerdict v = Classify(c.f);
    EXPECT_EQ(v.status, c.status);
    EXPECT_NE(v.message.find(c.says), std::string::npos) << v.message;
    // Only cases with a positive socket error and no category must show "(error N)". The CA-file
    // case, with error -1, and the category cases are skipped.
    if (c.f.error > 0 && c.f.category == TErrorCategory::ecNone) {
      EXPECT_NE(v.message.find("(error " + std::to_string(c.f.error) + ")"), std::string::npos);
    }
  }
}

TEST(Glob, ExpandsAsCurlDoes) {
  struct Case {
    std::string pattern;
    std::vector<std::string> urls;
  };
  // Patterns expand left to right with the rightmost varying fastest: {a,b}/[1-2] gives a/1, a/2,
  // b/1, b/2. [08-10] keeps the two-digit width. [1-10:4] steps by 4 to 1, 5, 9. {x,} has an empty
  // alternative.
  const std::vector<Case> cases = {
      {"http://h/plain", {"http://h/plain"}},
      {"http://h/{a,b}/[1-2]", {"http://h/a/1", "http://h/a/2", "http://h/b/1", "http://h/b/2"}},
      {"http://h/[08-10]", {"http://h/08", "http://h/09", "http://h/10"}},
      {"http://h/[1-10:4]", {"http://h/1", "http://h/5", "http://h/9"}},
      {"http://h/[a-e:2]", {"http://h/a", "http://h/c", "http://h/e"}},
      {"http://h/{x,}", {"http://h/x", "http://h/"}},
      // An IPv6 address and escaped brackets are no patterns.
      {"http://[::1]:8080/[1-2]", {"http://[::1]:8080/1", "http://[::1]:8080/2"}},
      {"http://h/\\{a\\}", {"http://h/{a}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<std::string> urls;
    for (const auto& g : ExpandGlob(c.pattern)) urls.push_back(g.url);
    EXPECT_EQ(urls, c.urls);
  }
  const auto expanded = ExpandGlob("http://h/{one,two}/[07-08]");
  ASSERT_EQ(expanded.size(), 4u);
  // Each expansion records one value per pattern, in pattern order, so the fourth of four is
  // {"two", "08"}.
  EXPECT_EQ(expanded[3].values, (std::vector<std::string>{"two", "08"}));
  // #N takes the Nth value, counting from 1, so #2 is "08" and #1 is "two". #9 exceeds the two
  // values and stays literal, as does a '#' with no digit.
  EXPECT_EQ(GlobName("out_#2_#1.txt#9#", expanded[3].values), "out_08_two.txt#9#");
  // A reference counts only if its number lies within 1..count, so #2 fails with one value and #1
  // fails with none.
  EXPECT_TRUE(HasGlobReference("f#1", 1));
  EXPECT_FALSE(HasGlobReference("f#2", 1));
  EXPECT_FALSE(HasGlobReference("f#1", 0));
}

TEST(Glob, BadPatternsAreMalformedUrls) {
  for (const std::string bad :
       {"http://h/{a", "http://h/a}", "http://h/[1-", "http://h/x]", "http://h/[3-1]", "http://h/{}", "http://h/{a{b}}",
        "http://h/[a-Z]", "http://h/[1-9:0]", "http://h/[1-99999999]", "http://h/[1-999][1-999]"}) {
    SCOPED_TRACE(bad);
    try {
      // The second argument caps the URL count. [1-99999999] exceeds 100000 on its own, and
      // [1-999][1-999] makes 999 * 999 = 998001.
      ExpandGlob(bad, 100000);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(e.status, cExitMalformedUrl);
      EXPECT_NE(e.message.find("bad URL pattern"), std::string::npos) << e.message;
    }
  }
}

TEST(Route, ResolveEntriesAndHostReplacement) {
  // Keys come out lowercased as host:port, and a bracketed IPv6 address is stored without its
  // brackets.
  const auto map = ParseResolve({"Example.TEST:443:127.0.0.2", "v6.test:80:[::1]"});
  EXPECT_EQ(map.at("example.test:443"), "127.0.0.2");
  EXPECT_EQ(map.at("v6.test:80"), "::1");
  // Refused entries: no address, a non-numeric port, port 0, an empty host and an address that
  // does not parse.
  for (const std::string bad :
       {"h.test:443", "h.test:x:127.0.0.1", "h.test:0:127.0.0.1", ":1:127.0.0.1", "h.test:443:not-an-address"})
    EXPECT_THROW(ParseResolve({bad}), UsageError) << bad;
  // Only the host changes; userinfo, port, path and query stay. The '@' in the query is not
  // mistaken for the end of userinfo.
  EXPECT_EQ(ReplaceHost("https://u:p@h.test:8443/a?b=@c", "127.0.0.1"), "https://u:p@127.0.0.1:8443/a?b=@c");
  // An IPv6 replacement gains brackets, and one replaced by an IPv4 address loses them.
  EXPECT_EQ(ReplaceHost("http://h.test/x", "::1"), "http://[::1]/x");
  EXPECT_EQ(ReplaceHost("http://[::2]:81", "10.0.0.1"), "http://10.0.0.1:81");
  // Authority drops userinfo but keeps case and port, and it also ends at '?' when there is no
  // path.
  EXPECT_EQ(Authority("http://u@H.test:81/p"), "H.test:81");
  EXPECT_EQ(Authority("http://h.test?q"), "h.test");
}

TEST(Route, ProxyFromTheOptionOrTheEnvironment) {
  // The environment reader returns a value only for http_proxy and no_proxy; every other name has
  // none.
  const auto env = [](const std::string& Name) -> std::optional<std::string> {
    if (Name == "http_proxy") return "http://envproxy:3128";
    if (Name == "no_proxy") return "direct.test";
    return std::nullopt;
  };
  const std::string given = "socks5h://u:p@[::1]:1080", empty, all = "*", some = "h.test";
  using tolvex::TProxyKind;
  // With no -x, an http URL takes http_proxy and the host comes back without scheme or port.
  EXPECT_EQ(ChooseProxy("http://h.test/", nullptr, nullptr, env).Host, "envproxy");
  EXPECT_FALSE(ChooseProxy("http://direct.test/", nullptr, nullptr, env).IsSet());
  // --noproxy replaces no_proxy; -x "" ignores the environment.
  EXPECT_TRUE(ChooseProxy("http://direct.test/", nullptr, &some, env).IsSet());
  EXPECT_FALSE(ChooseProxy("http://h.test/", nullptr, &all, env).IsSet());
  // An empty -x turns proxying off even though http_proxy is set.
  EXPECT_FALSE(ChooseProxy("http://h.test/", &empty, nullptr, env).IsSet());
  const auto p = ChooseProxy("http://other.test/", &given, &some, env);
  // The explicit proxy's scheme selects SOCKS5h, its userinfo gives User, and its bracketed IPv6
  // host comes back bare.
  EXPECT_EQ(p.Kind, TProxyKind::pkSOCKS5h);
  EXPECT_EQ(p.Host, "::1");
  EXPECT_EQ(p.User, "u");
  // --noproxy still applies when the proxy comes from -x, so h.test connects directly.
  EXPECT_FALSE(ChooseProxy("http://h.test/", &given, &some, env).IsSet());
}

}  // namespace
