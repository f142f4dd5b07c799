// What THTTPSend says about a failed exchange: the category, the step and a
// sentence that names the host and the cause, for one real fault of each kind.
#include <tolvex/httpsend.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "peer_process.h"
#include "scripted_server.h"

using namespace tolvex;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;

namespace {

// Reads up to the blank line that ends the request head; scripts read it first so whatever they do
// next follows the whole request.
std::string ReadHead(ScriptConn& c) { return c.RecvUntil("\r\n\r\n", 3000); }

// Answers the request head with Bytes, then closes.
ScriptedServer::Script Answer(const std::string& Bytes) {
  // Bytes is captured by value because the script runs later, once per accepted connection, after
  // Answer has returned.
  return [Bytes](ScriptConn& c) {
    ReadHead(c);
    c.Send(Bytes);
  };
}

// Refuses every byte: a local stream that is full.
class FullStream : public TStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  // Write returns 0 for any count, so not one byte is taken; the "output stream full" case expects
  // this to end the exchange as ecLocalStream in epBody.
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  int64_t Size() const override { return 0; }
  void SetSize(int64_t) override {}
};

// One failing exchange: the optional server script, a setup that configures the client and returns
// the URL, and the category, phase, proxy flag and sentence fragments the client must report
// afterwards.
struct Case {
  const char* name;
  // The server's part; nullptr for none.
  ScriptedServer::Script script;
  // Sets up the client; gets the server's port ("" without a server).
  std::function<std::string(THTTPSend&, const std::string& Port)> setup;
  TErrorCategory category;
  TExchangePhase phase;
  bool atProxy;
  // Parts the sentence must contain.
  std::vector<std::string> says;
};

// A SOCKS5 proxy that accepts no method.
void SocksRefuses(ScriptConn& c) {
  // Takes exactly three bytes from the client, then answers with two fixed bytes; the case using
  // it expects ecProxy in epConnect and a sentence naming SOCKS5.
  c.RecvExact(3, 3000);
  c.Send(std::string("\x05\xFF", 2));
}

TEST(HTTPErrorCategory, EachFaultGetsItsCategoryPhaseAndSentence) {
  // Static so the "output stream full" setup can use it from a lambda with an empty capture list.
  static FullStream full;
  // Converted to text once, so the port in the expected sentence is the same one the URL dials.
  const std::string refusing = std::to_string(tolvextest::RefusingPort());
  const std::vector<Case> cases = {
      {"bad URL",
       nullptr,
       [](THTTPSend&, const std::string&) { return std::string("http://127.0.0.1:99999/"); },
       TErrorCategory::ecBadRequest,
       TExchangePhase::epRequest,
       false,
       {"Request refused", "99999"}},
      {"name not resolved",
       nullptr,
       [](THTTPSend&, const std::string&) { return std::string("http://no-such-host.invalid/"); },
       TErrorCategory::ecNameResolution,
       TExchangePhase::epConnect,
       false,
       {"Could not resolve host no-such-host.invalid", "(1100"}},
      {"connection refused",
       nullptr,
       [&](THTTPSend&, const std::string&) { return "http://127.0.0.1:" + refusing + "/"; },
       TErrorCategory::ecConnect,
       TExchangePhase::epConnect,
       false,
       {"Failed to connect to 127.0.0.1 port " + refusing, "Connection refused (10061)"}},
      {"HTTP proxy refused",
       nullptr,
       [&](THTTPSend& h, const std::string&) {
         // The HTTP proxy points at the refusing port, so the connect fails at the proxy,
         // example.test is never reached and the sentence names the proxy.
         h.SetProxyHost("127.0.0.1");
         h.SetProxyPort(refusing);
         return std::string("http://example.test/");
       },
       TErrorCategory::ecConnect,
       TExchangePhase::epConnect,
       true,
       {"proxy 127.0.0.1 port " + refusing}},
      {"SOCKS proxy name not resolved",
       nullptr,
       [](THTTPSend& h, const std::string&) {
         // A proxy name under the reserved .invalid domain; its resolution fails before target
         // port 1 would matter, so the fault is counted at the proxy.
         h.Sock()->SetSocksIP("no-such-proxy.invalid");
         return std::string("http://127.0.0.1:1/");
       },
       TErrorCategory::ecNameResolution,
       TExchangePhase::epConnect,
       true,
       {"Could not resolve proxy no-such-proxy"}},
      {"SOCKS proxy refuses",
       SocksRefuses,
       [](THTTPSend& h, const std::string& Port) {
         h.Sock()->SetSocksIP("127.0.0.1");
         h.Sock()->SetSocksPort(Port);
         return std::string("http://127.0.0.1:1/");
       },
       TErrorCategory::ecProxy,
       TExchangePhase::epConnect,
       true,
       {"The proxy 127.0.0.1 port", "SOCKS5"}},
      {"tunnel refused",
       Answer("HTTP/1.0 403 Forbidden\r\n\r\n"),
       [](THTTPSend& h, const std::string& Port) {
         // The scripted server is the HTTP proxy; an https URL through it needs a tunnel, which
         // the server refuses with 403, so the fault is ecProxy in epConnect.
         h.SetProxyHost("127.0.0.1");
         h.SetProxyPort(Port);
         return std::string("https://example.test/");
       },
       TErrorCategory::ecProxy,
       TExchangePhase::epConnect,
       true,
       {"403"}},
      {"TLS to a plain server",
       Answer("HTTP/1.0 200 OK\r\n\r\nplain text, no TLS\r\n"),
       [](THTTPSend&, const std::string& Port) { return "https://127.0.0.1:" + Port + "/"; },
       TErrorCategory::ecTLSHandshake,
       TExchangePhase::epTLS,
       false,
       {"TLS handshake with 127.0.0.1 port"}},
      {"CA file missing",
       [](ScriptConn& c) { c.RecvSome(500); },
       [](THTTPSend& h, const std::string& Port) {
         // The CA file does not exist, so the failure is local, in epTLS; the server only takes
         // some bytes and never answers.
         h.Sock()->SSL()->SetCertCAFile("/nonexistent/ca.pem");
         return "https://127.0.0.1:" + Port + "/";
       },
       TErrorCategory::ecLocalCertificate,
       TExchangePhase::epTLS,
       false,
       {"CA file /nonexistent/ca.pem"}},
      {"no status line in time",
       [](ScriptConn& c) {
         ReadHead(c);
         c.Sleep(1500);
       },
       [](THTTPSend& h, const std::string& Port) {
         // Setup runs after the loop's SetTimeout(3000), so this 300 is in force, well below the
         // server's 1500 sleep.
         h.SetTimeout(300);
         return "http://127.0.0.1:" + Port + "/";
       },
       TErrorCategory::ecTimeout,
       TExchangePhase::epStatus,
       false,
       {"Timed out waiting for the status line"}},
      {"deadline in the body",
       [](ScriptConn& c) {
         ReadHead(c);
         // Announces ten body bytes but sends three, then stalls longer than the 400 MaxTime; the
         // 3000 per-read timeout is longer than the stall, so only the deadline can end it.
         c.Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc");
         c.Sleep(1500);
       },
       [](THTTPSend& h, const std::string& Port) {
         h.SetMaxTime(400);
         return "http://127.0.0.1:" + Port + "/";
       },
       TErrorCategory::ecTimeout,
       TExchangePhase::epBody,
       false,
       {"deadline"}},
      {"closed without an answer",
       [](ScriptConn& c) { ReadHead(c); },
       [](THTTPSend&, const std::string& Port) { return "http://127.0.0.1:" + Port + "/"; },
       TErrorCategory::ecPeerClosed,
       TExchangePhase::epStatus,
       false,
       {"without an answer"}},
      {"closed inside the body",
       Answer("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
       [](THTTPSend&, const std::string& Port) { return "http://127.0.0.1:" + Port + "/"; },
       TErrorCategory::ecPeerClosed,
       TExchangePhase::epBody,
       false,
       {"before the end of the body"}},
      {"reset inside the body",
       [](ScriptConn& c) {
         ReadHead(c);
         // Same short body as the close case, but the connection is reset after a 100 pause rather
         // than closed, which must give ecReceive instead of ecPeerClosed.
         c.Send("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc");
         c.Sleep(100);
         c.Reset();
       },
       [](THTTPSend&, const std::string& Port) { return "http://127.0.0.1:" + Port + "/"; },
       TErrorCategory::ecReceive,
       TExchangePhase::epBody,
       false,
       {"reading the body", "(10054)"}},
      {"two lengths",
       Answer("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"),
       [](THTTPSend&, const std::string& Port) { return "http://127.0.0.1:" + Port + "/"; },
       TErrorCategory::ecMalformedAnswer,
       TExchangePhase::epHeaders,
       false,
       {"Malformed answer", "Content-Length"}},
      {"bad chunk line",
       Answer("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
       [](THTTPSend&, const std::string& Port) { return "http://127.0.0.1:" + Port + "/"; },
       TErrorCategory::ecMalformedAnswer,
       TExchangePhase::epBody,
       false,
       {"chunk"}},
      {"header section too large",
       Answer("HTTP/1.0 200 OK\r\nX-Big: " + std::string(3000, 'x') + "\r\n\r\n"),
       [](THTTPSend& h, const std::string& Port) {
         // The limit is below the 3000-byte X-Big line alone, so the header section exceeds it and
         // the sentence must quote 1000.
         h.SetMaxHeaderBytes(1000);
         return "http://127.0.0.1:" + Port + "/";
       },
       TErrorCategory::ecSizeLimit,
       TExchangePhase::epHeaders,
       false,
       {"1000"}},
      {"output stream full",
       Answer("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
       [](THTTPSend& h, const std::string& Port) {
         h.SetOutputStream(&full);
         return "http://127.0.0.1:" + Port + "/";
       },
       TErrorCategory::ecLocalStream,
       TExchangePhase::epBody,
       false,
       {"output stream"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScriptedServer> server;
    if (c.script) server = std::make_unique<ScriptedServer>(c.script);
    THTTPSend h;
    h.SetTimeout(3000);
    h.SetConnectTimeout(3000);
    const std::string url = c.setup(h, server ? server->PortText() : "");
    EXPECT_FALSE(h.HTTPMethod("GET", url));
    // Both sides go through ErrorCategoryName so a mismatch prints names; wrapping one in
    // std::string makes the comparison one of text, not of pointers.
    EXPECT_EQ(ErrorCategoryName(h.ErrorCategory()), std::string(ErrorCategoryName(c.category)));
    EXPECT_EQ(ExchangePhaseName(h.ErrorPhase()), std::string(ExchangePhaseName(c.phase)));
    EXPECT_EQ(h.ErrorAtProxy(), c.atProxy);
    for (const std::string& part : c.says) EXPECT_NE(h.ErrorText().find(part), std::string::npos) << h.ErrorText();
    // The specified codes stay beside the category.
    EXPECT_NE(h.Sock()->LastError(), 0);
  }
}

TEST(HTTPErrorCategory, CancelFromAnotherThreadAndSuccessClearsTheError) {
  // Reads the head and then only listens, so the client waits for a status line until it is
  // cancelled.
  ScriptedServer server([](ScriptConn& c) {
    ReadHead(c);
    c.RecvSome(2000);
  });
  THTTPSend h;
  // Cancel is called from this thread after 200 ms, while HTTPMethod is blocked on the main
  // thread.
  std::thread canceller([&h] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    h.Cancel();
  });
  EXPECT_FALSE(h.HTTPMethod("GET", "http://127.0.0.1:" + server.PortText() + "/"));
  canceller.join();
  EXPECT_EQ(h.ErrorCategory(), TErrorCategory::ecCancelled);
  EXPECT_EQ(h.ErrorPhase(), TExchangePhase::epStatus);
  EXPECT_NE(h.ErrorText().find("cancelled"), std::string::npos) << h.ErrorText();

  ScriptedServer ok([](ScriptConn& c) {
    ReadHead(c);
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  // Before the object is reused, the socket's stop flag is lowered and Clear is called; a success
  // must then leave category, phase and text at none.
  h.Sock()->SetStopFlag(false);
  h.Clear();
  ASSERT_TRUE(h.HTTPMethod("GET", "http://127.0.0.1:" + ok.PortText() + "/"));
  EXPECT_EQ(h.ErrorCategory(), TErrorCategory::ecNone);
  EXPECT_EQ(h.ErrorPhase(), TExchangePhase::epNone);
  EXPECT_EQ(h.ErrorText(), "");
}

TEST(HTTPErrorCategory, EveryCategoryHasADistinctNameAndAMeaning) {
  std::set<std::string> names;
  // Covers every category only while the enumerators run from zero without gaps and ecOther is
  // last.
  for (int i = 0; i <= static_cast<int>(TErrorCategory::ecOther); ++i) {
    const auto c = static_cast<TErrorCategory>(i);
    names.insert(ErrorCategoryName(c));
    EXPECT_GT(std::string(ErrorCategoryMeaning(c)).size(), 10u) << ErrorCategoryName(c);
  }
  // The set drops duplicates, so its size equals the number of categories only when no two share a
  // name.
  EXPECT_EQ(names.size(), static_cast<size_t>(TErrorCategory::ecOther) + 1);
}

}  // namespace
