// The SOCKS client against scripted proxies on loopback: exact request
// bytes, replies of every shape, refusals, faults and the BIND exchange.
#include <tolvex/blcksock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "scripted_server.h"

namespace tolvex {
namespace {

using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;

// Packs each int into one byte of a string, so zero bytes stay inside it; for example, B({5, 0})
// gives the two bytes 05 00. Values above 255 do not fit in a byte.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Renders bytes as upper-case hex pairs, each followed by a space, so "AB" becomes "41 42 ". The
// tests compare Hex() of both sides so that a mismatch shows readable bytes instead of raw control
// characters.
std::string Hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    // The buffer holds two hex digits, a space and the terminating zero.
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// Reads one SOCKS5 request (header, address by its type, port).
std::string ReadSocks5Request(ScriptConn& c) {
  // The header is version, command or reply code, reserved byte and address type. If fewer than
  // four bytes arrive, the partial header is returned as it is.
  std::string r = c.RecvExact(4);
  if (r.size() < 4) return r;
  // The address length depends on the type byte: IPv4 is 4 bytes plus a 2-byte port (6), and IPv6
  // is 16 plus 2 (18).
  switch (r[3]) {
    case 1:
      return r + c.RecvExact(6);
    case 4:
      return r + c.RecvExact(18);
    case 3: {
      const std::string l = c.RecvExact(1);
      if (l.empty()) return r;
      // A name is a length byte, that many bytes, then the 2-byte port. "example.org" has length
      // 11, so 13 more bytes are read.
      return r + l + c.RecvExact(static_cast<unsigned char>(l[0]) + 2u);
    }
    default:
      return r;
  }
}

// Reads one SOCKS4 request: 8 bytes, the user id up to its zero, and for 4a
// the host name up to its zero.
std::string ReadSocks4Request(ScriptConn& c) {
  // The fixed part is version, command, 2-byte port and 4-byte IPv4 address.
  std::string r = c.RecvExact(8);
  if (r.size() < 8) return r;
  r += c.RecvUntil(std::string(1, '\0'));
  // An address of 0.0.0.x with x not zero marks the 4a form, where a zero-terminated host name
  // follows the user id.
  if (r.compare(4, 3, std::string(3, '\0')) == 0 && r[7] != 0) r += c.RecvUntil(std::string(1, '\0'));
  return r;
}

// Echoes until the client closes or stays silent for two seconds.
void Echo(ScriptConn& c) {
  for (;;) {
    // An empty read, whether from a close or from the two-second wait, ends the echo.
    const std::string s = c.RecvSome(2000);
    if (s.empty()) break;
    c.Send(s);
  }
}

// The reply code 0 means success and the address type 1 means IPv4; the port bytes 0x1F 0x90 give
// 8080.
const std::string kReply5Ok = B({5, 0, 0, 1, 10, 1, 2, 3, 0x1F, 0x90});  // 10.1.2.3:8080

// A SOCKS5 proxy without authentication that answers the request with
// `reply` and then echoes.
ScriptedServer::Script Socks5(std::string reply) {
  return [reply](ScriptConn& c) {
    // Only the greeting "version 5, one method, no authentication" is accepted. Any other greeting
    // makes the script return without a reply.
    if (c.RecvExact(3) != B({5, 1, 0})) return;
    c.Send(B({5, 0}));
    ReadSocks5Request(c);
    c.Send(reply);
    Echo(c);
  };
}

// Gives the tests a shared client socket `s`, plus helpers to point it at a scripted proxy and to
// collect what the proxy received.
class SocksTest : public ::testing::Test {
protected:
  // The default type is SOCKS5, and the timeout stays at 3000 so that a stalled script fails the
  // test instead of hanging it.
  void Use(ScriptedServer& proxy, TSocksType type = ST_Socks5) {
    s.SetSocksIP(proxy.Host());
    s.SetSocksPort(proxy.PortText());
    s.SetSocksType(type);
    s.SetSocksTimeout(3000);
  }
  // The proxy stops when the client has closed, so its record is complete.
  std::string Sent(ScriptedServer& proxy) {
    // The client must close first. Stopping the proxy while the client is still connected could
    // cut the record short.
    s.CloseSocket();
    proxy.Stop();
    return proxy.Received();
  }
  TTCPBlockSocket s;
};

// The client reports the proxy's bound address from the reply as local and the target as remote.
// After the handshake the stream is plain data in both directions.
TEST_F(SocksTest, Socks5ConnectSendsExactBytesAndReportsProxyAddresses) {
  ScriptedServer proxy(Socks5(kReply5Ok));
  Use(proxy);
  s.Connect("10.0.0.1", "80");
  ASSERT_EQ(s.LastError(), 0) << s.LastErrorDesc();
  EXPECT_TRUE(s.UsingSocks());
  EXPECT_EQ(s.SocksLastError(), 0);
  EXPECT_EQ(s.GetLocalSinIP(), "10.1.2.3");
  EXPECT_EQ(s.GetLocalSinPort(), 8080);
  EXPECT_EQ(s.GetRemoteSinIP(), "10.0.0.1");
  EXPECT_EQ(s.GetRemoteSinPort(), 80);
  s.SendString("ping");
  EXPECT_EQ(s.RecvBufferStr(4, 3000), "ping");
  EXPECT_EQ(Hex(Sent(proxy)), Hex(B({5, 1, 0, 5, 1, 0, 1, 10, 0, 0, 1, 0, 0x50}) + "ping"));
}

// The connect status names the target, also after a refusal; with
// RaiseExcept the refusal is raised instead.
TEST_F(SocksTest, RefusalIsReportedWithTheTarget) {
  // Reply code 2 is a refusal with an all-zero address.
  ScriptedServer proxy(Socks5(B({5, 2, 0, 1, 0, 0, 0, 0, 0, 0})));
  Use(proxy);
  std::vector<std::string> connects;
  s.SetOnStatus([&](TBlockSocket*, THookSocketReason r, const std::string& v) {
    if (r == HR_Connect) connects.push_back(v);
  });
  s.Connect("192.0.2.7", "25");
  EXPECT_EQ(s.LastError(), WSASYSNOTREADY);
  // Two status events are expected: one for the TCP connect to the proxy and one for the target
  // once the handshake has run, even though the handshake was refused.
  EXPECT_EQ(connects, (std::vector<std::string>{proxy.Host() + ":" + proxy.PortText(), "192.0.2.7:25"}));

  s.CloseSocket();
  connects.clear();
  // With exceptions on, the refusal is thrown with the same code, and the target's status event no
  // longer fires.
  s.SetRaiseExcept(true);
  try {
    s.Connect("192.0.2.7", "25");
    ADD_FAILURE() << "no exception";
  } catch (const ETolvexError& e) {
    EXPECT_EQ(e.ErrorCode(), WSASYSNOTREADY);
  }
  EXPECT_EQ(connects.size(), 1u) << "only the proxy connect was reported";
  s.CloseSocket();
}

// Each case is checked against a fresh proxy and client. The expected request is greeting, CONNECT
// header, the address form under test, and port 443 as 1,0xBB.
TEST_F(SocksTest, Socks5RequestAddressForms) {
  struct Case {
    const char* host;
    bool proxyResolves;
    std::string address;  // type byte and address
  };
  const std::string name = "example.org";  // 11 bytes
  // When the proxy resolves, a name goes out as type 3 with its length and an IPv6 literal as type
  // 4. When the proxy does not resolve, "localhost" is resolved here and sent as IPv4 type 1.
  const Case cases[] = {
      {"example.org", true, B({3, 11}) + name},
      {"::1", true, B({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"localhost", false, B({1, 127, 0, 0, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ScriptedServer proxy(Socks5(kReply5Ok));
    TTCPBlockSocket t;
    t.SetSocksIP(proxy.Host());
    t.SetSocksPort(proxy.PortText());
    t.SetSocksTimeout(3000);
    t.SetSocksResolver(c.proxyResolves);
    t.Connect(c.host, "443");
    EXPECT_EQ(t.LastError(), 0) << t.LastErrorDesc();
    // Even when the name was resolved locally, the remote address reports the host string the
    // caller passed.
    EXPECT_EQ(t.GetRemoteSinIP(), c.host) << "the target as passed, not resolved";
    t.CloseSocket();
    proxy.Stop();
    EXPECT_EQ(Hex(proxy.Received()), Hex(B({5, 1, 0, 5, 1, 0}) + c.address + B({1, 0xBB})));
  }
}

TEST_F(SocksTest, Socks5UserPasswordNegotiation) {
  struct Case {
    const char* name;
    std::string user, pass;
    std::string greeting;  // what the client must offer
    int method;            // the proxy's choice
    int verdict;           // sub-negotiation status, -1 when none is expected
    int32_t error;
    std::string desc = "";
  };
  // With a user set, the client offers methods 2 and 0; without one, it offers only 0. The "auth
  // demanded without user" case expects success, with a sub-negotiation that carries an empty user
  // and an empty password.
  const Case cases[] = {
      {"accepted", "alice", "s3cret", B({5, 2, 2, 0}), 2, 0, 0},
      {"rejected", "alice", "wrong", B({5, 2, 2, 0}), 2, 1, WSASYSNOTREADY, "SOCKS5: authentication refused"},
      {"proxy skips auth", "alice", "s3cret", B({5, 2, 2, 0}), 0, -1, 0},
      {"auth demanded without user", "", "", B({5, 1, 0}), 2, 0, 0},
      {"no acceptable method", "alice", "s3cret", B({5, 2, 2, 0}), 0xFF, -1, WSASYSNOTREADY,
       "SOCKS5: the proxy accepts none of the offered authentication methods"},
      {"method not offered", "", "", B({5, 1, 0}), 1, -1, WSASYSNOTREADY,
       "SOCKS5: the proxy chose an authentication method that was not offered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sub;
    ScriptedServer proxy([&](ScriptConn& k) {
      if (k.RecvExact(c.greeting.size()) != c.greeting) return;
      k.Send(B({5, c.method}));
      // Only methods 0 and 2 lead to a request. For any other choice the script stops after
      // sending it.
      if (c.method != 0 && c.method != 2) return;
      if (c.method == 2) {
        // This reads the sub-negotiation version, the user length and the user; the next byte is
        // the password length.
        sub = k.RecvExact(2 + c.user.size());
        sub += k.RecvExact(1);
        // The password is read only if the length byte actually arrived.
        if (sub.size() == 3 + c.user.size()) sub += k.RecvExact(static_cast<unsigned char>(sub.back()));
        k.Send(B({1, c.verdict}));
        if (c.verdict != 0) return;
      }
      ReadSocks5Request(k);
      k.Send(kReply5Ok);
      // Holds the connection open until the client closes it or the wait ends.
      k.RecvAll(2000);
    });
    TTCPBlockSocket t;
    t.SetSocksIP(proxy.Host());
    t.SetSocksPort(proxy.PortText());
    t.SetSocksTimeout(3000);
    t.SetSocksUsername(c.user);
    t.SetSocksPassword(c.pass);
    t.Connect("127.0.0.1", "7");
    EXPECT_EQ(t.LastError(), c.error) << t.LastErrorDesc();
    if (c.error != 0) {
      EXPECT_EQ(t.LastErrorDesc(), c.desc);
    }
    // UsingSocks is true only when the whole handshake succeeded.
    EXPECT_EQ(t.UsingSocks(), c.error == 0);
    t.CloseSocket();
    proxy.Stop();
    if (c.method == 2) {
      // The sub-negotiation is version 1, user length, user, password length, password. For
      // "alice"/"s3cret" that is 1,5,"alice",6,"s3cret".
      EXPECT_EQ(Hex(sub),
                Hex(B({1, static_cast<int>(c.user.size())}) + c.user + B({static_cast<int>(c.pass.size())}) + c.pass));
    }
  }
}

// Every non-zero reply code from 1 to 8 must give WSASYSNOTREADY. The description must start with
// the fixed prefix and end with the code in parentheses, and the code must be stored in
// SocksLastError.
TEST_F(SocksTest, Socks5ReplyCodesAreRefusals) {
  for (int code = 1; code <= 8; ++code) {
    SCOPED_TRACE(code);
    ScriptedServer proxy(Socks5(B({5, code, 0, 1, 0, 0, 0, 0, 0, 0})));
    TTCPBlockSocket t;
    t.SetSocksIP(proxy.Host());
    t.SetSocksPort(proxy.PortText());
    t.SetSocksTimeout(3000);
    t.Connect("127.0.0.1", "9");
    EXPECT_EQ(t.LastError(), WSASYSNOTREADY);
    EXPECT_EQ(t.LastErrorDesc().rfind("SOCKS5: proxy refused the request: ", 0), 0u) << t.LastErrorDesc();
    EXPECT_NE(t.LastErrorDesc().find("(" + std::to_string(code) + ")"), std::string::npos);
    if (code == 5) {
      EXPECT_EQ(t.LastErrorDesc(), "SOCKS5: proxy refused the request: connection refused (5)");
    }
    EXPECT_EQ(t.SocksLastError(), code);
    // A refused reply leaves the response address empty, even though the reply carried an address
    // field.
    EXPECT_EQ(t.SocksResponseIP(), "");
  }
}

TEST_F(SocksTest, Socks5ReplyAddressTypes) {
  struct Case {
    const char* name;
    std::string reply;
    const char* ip;
    int port;
  };
  // The name case uses length 10 for "proxy.test" and port 0x0438, which is 1080. IPv6 replies
  // come back in compressed text. An empty name with port 0,7 yields "" and 7.
  const Case cases[] = {
      {"ipv4", kReply5Ok, "10.1.2.3", 8080},
      {"name", B({5, 0, 0, 3, 10}) + "proxy.test" + B({0x04, 0x38}), "proxy.test", 1080},
      {"ipv6", B({5, 0, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), "2001:db8::1", 80},
      {"ipv6 loopback", B({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 21}), "::1", 21},
      {"empty name", B({5, 0, 0, 3, 0, 0, 7}), "", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy(Socks5(c.reply));
    TTCPBlockSocket t;
    t.SetSocksIP(proxy.Host());
    t.SetSocksPort(proxy.PortText());
    t.SetSocksTimeout(3000);
    t.Connect("127.0.0.1", "9");
    EXPECT_EQ(t.LastError(), 0) << t.LastErrorDesc();
    EXPECT_EQ(t.SocksResponseIP(), c.ip);
    EXPECT_EQ(t.GetLocalSinIP(), c.ip);
    EXPECT_EQ(t.GetLocalSinPort(), c.port);
  }
}

// Each case breaks the exchange at a different point. The client timeout of 300 is far below the
// script's 3000 wait, so stalls surface as WSAETIMEDOUT, while closes surface as WSAECONNRESET.
TEST_F(SocksTest, MalformedOrMissingRepliesLeaveAClearError) {
  struct Case {
    const char* name;
    std::string greetingReply;  // after the greeting
    std::string reply;          // after the request
    bool close;                 // close instead of waiting
    int32_t error;
  };
  const Case cases[] = {
      {"bad method version", B({4, 0}), "", false, WSASYSNOTREADY},
      {"bad reply version", B({5, 0}), B({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), false, WSASYSNOTREADY},
      {"unknown address type", B({5, 0}), B({5, 0, 0, 5, 0, 0, 0, 0, 0, 0}), false, WSASYSNOTREADY},
      {"closed before choice", "", "", true, WSAECONNRESET},
      {"short choice then close", B({5}), "", true, WSAECONNRESET},
      {"short reply then close", B({5, 0}), B({5, 0, 0, 1, 127}), true, WSAECONNRESET},
      {"name cut short", B({5, 0}), B({5, 0, 0, 3, 20}) + "abc", true, WSAECONNRESET},
      {"stall before choice", "", "", false, WSAETIMEDOUT},
      {"stall inside reply", B({5, 0}), B({5, 0, 0, 1, 127, 0}), false, WSAETIMEDOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy([&](ScriptConn& k) {
      k.RecvExact(3);
      k.Send(c.greetingReply);
      // The request is read and answered only after a well-formed two-byte version-5 choice.
      // Otherwise the client is expected to stop at the choice.
      if (c.greetingReply.size() == 2 && c.greetingReply[0] == 5) {
        ReadSocks5Request(k);
        k.Send(c.reply);
      }
      if (c.close) return;
      k.RecvAll(3000);
    });
    TTCPBlockSocket t;
    t.SetSocksIP(proxy.Host());
    t.SetSocksPort(proxy.PortText());
    t.SetSocksTimeout(300);
    t.Connect("127.0.0.1", "9");
    EXPECT_EQ(t.LastError(), c.error) << t.LastErrorDesc();
    EXPECT_FALSE(t.LastErrorDesc().empty());
  }
}

TEST_F(SocksTest, Socks4AndSocks4aRequests) {
  struct Case {
    const char* host;
    std::string expected;
  };
  const Case cases[] = {
      {"10.0.0.1", B({4, 1, 0, 80, 10, 0, 0, 1}) + "ab" + B({0})},
      {"example.org", B({4, 1, 0, 80, 0, 0, 0, 1}) + "ab" + B({0}) + "example.org" + B({0})},
      {"::1", B({4, 1, 0, 80, 0, 0, 0, 1}) + "ab" + B({0}) + "::1" + B({0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ScriptedServer proxy([](ScriptConn& k) {
      ReadSocks4Request(k);
      // This is a grant reply: version 0, code 90, with zero port and address.
      k.Send(B({0, 90, 0, 0, 0, 0, 0, 0}));
      Echo(k);
    });
    TTCPBlockSocket t;
    t.SetSocksIP(proxy.Host());
    t.SetSocksPort(proxy.PortText());
    t.SetSocksType(ST_Socks4);
    t.SetSocksTimeout(3000);
    t.SetSocksUsername("ab");
    t.Connect(c.host, "80");
    EXPECT_EQ(t.LastError(), 0) << t.LastErrorDesc();
    EXPECT_TRUE(t.UsingSocks());
    EXPECT_EQ(t.GetLocalSinIP(), "0.0.0.0");
    EXPECT_EQ(t.SocksResponsePort(), "0");
    EXPECT_EQ(t.GetRemoteSinIP(), c.host);
    t.SendString("x");
    EXPECT_EQ(t.RecvBufferStr(1, 3000), "x");
    t.CloseSocket();
    proxy.Stop();
    EXPECT_EQ(Hex(proxy.Received()), Hex(c.expected + "x"));
  }
}

TEST_F(SocksTest, Socks4Replies) {
  struct Case {
    std::string reply;
    int32_t error;
    int32_t socksError;
    const char* ip;
    const char* port;
    std::string desc;
  };
  const Case cases[] = {
      {B({0, 90, 0x1F, 0x90, 192, 168, 1, 2}), 0, 90, "192.168.1.2", "8080", ""},
      {B({0, 91, 0, 0, 0, 0, 0, 0}), WSASYSNOTREADY, 91, "", "",
       "SOCKS4: proxy refused the request: request rejected or failed (91)"},
      {B({0, 92, 0, 0, 0, 0, 0, 0}), WSASYSNOTREADY, 92, "", "",
       "SOCKS4: proxy refused the request: the proxy cannot reach the client's identd (92)"},
      {B({0, 93, 0, 0, 0, 0, 0, 0}), WSASYSNOTREADY, 93, "", "",
       "SOCKS4: proxy refused the request: identd reports another user id (93)"},
      {B({4, 90, 0, 0, 0, 0, 0, 0}), WSASYSNOTREADY, -1, "", "", "SOCKS4: malformed reply from the proxy"},
      {B({0, 90, 0}), WSAECONNRESET, -1, "", "", "Connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Hex(c.reply));
    ScriptedServer proxy([&](ScriptConn& k) {
      ReadSocks4Request(k);
      k.Send(c.reply);
    });
    TTCPBlockSocket t;
    t.SetSocksIP(proxy.Host());
    t.SetSocksPort(proxy.PortText());
    t.SetSocksType(ST_Socks4);
    t.SetSocksTimeout(3000);
    t.Connect("127.0.0.1", "80");
    EXPECT_EQ(t.LastError(), c.error);
    EXPECT_EQ(t.LastErrorDesc(), c.desc);
    EXPECT_EQ(t.SocksLastError(), c.socksError);
    EXPECT_EQ(t.SocksResponseIP(), c.ip);
    EXPECT_EQ(t.SocksResponsePort(), c.port);
  }
}

TEST_F(SocksTest, Socks4OpeningSendsNothing) {
  ScriptedServer proxy([](ScriptConn& k) { k.RecvAll(3000); });
  // No proxy is configured yet, so this is a direct TCP connection to the script.
  s.Connect(proxy.Host(), proxy.PortText());  // the plain connection only
  ASSERT_EQ(s.LastError(), 0);
  s.SetSocksType(ST_Socks4);
  // Opening under SOCKS4 succeeds without writing anything; the proxy's record is expected to be
  // empty.
  EXPECT_TRUE(s.SocksOpen());
  EXPECT_TRUE(s.UsingSocks());
  EXPECT_EQ(Sent(proxy), "");
}

TEST_F(SocksTest, FieldsThatDoNotFitAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    TSocksType type;
    std::string user, pass, host;
    int32_t error;
    bool proxyResolves = true;
  };
  const std::string long256(256, 'a');
  // Length fields are one byte, so 256 characters cannot be encoded. SOCKS4 fields end at a zero,
  // so an embedded zero is refused. When resolving here, an unknown name fails with
  // WSAHOST_NOT_FOUND instead of being sent.
  const Case cases[] = {
      {"long user", ST_Socks5, long256, "p", "127.0.0.1", WSAENAMETOOLONG},
      {"long password", ST_Socks5, "u", long256, "127.0.0.1", WSAENAMETOOLONG},
      {"long host name", ST_Socks5, "", "", long256 + ".org", WSAENAMETOOLONG},
      {"zero in socks4 user id", ST_Socks4, std::string("a\0b", 3), "", "127.0.0.1", WSAEINVAL},
      {"zero in socks4a host", ST_Socks4, "", "", std::string("evil\0host", 9), WSAEINVAL},
      // Not 0.0.0.0, which would reach the proxy's own services.
      {"name that does not resolve here", ST_Socks5, "", "", "no-such-host.invalid", WSAHOST_NOT_FOUND, false},
      {"same through socks4", ST_Socks4, "", "", "no-such-host.invalid", WSAHOST_NOT_FOUND, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy([](ScriptConn& k) { k.RecvAll(1000); });
    TTCPBlockSocket t;
    t.SetSocksIP(proxy.Host());
    t.SetSocksPort(proxy.PortText());
    t.SetSocksType(c.type);
    t.SetSocksTimeout(1000);
    t.SetSocksUsername(c.user);
    t.SetSocksPassword(c.pass);
    t.SetSocksResolver(c.proxyResolves);
    t.Connect(c.host, "80");
    EXPECT_EQ(t.LastError(), c.error);
    t.CloseSocket();
    // The pause gives a connection that was started too late time to be accepted before the count
    // is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    proxy.Stop();
    // A count of zero shows that the check happens before the TCP connection to the proxy is even
    // made.
    EXPECT_EQ(proxy.Accepted(), 0);
  }
  // At the limit the fields still go out.
  const std::string name255(255, 'n');
  ScriptedServer proxy(Socks5(kReply5Ok));
  Use(proxy);
  s.Connect(name255, "80");
  EXPECT_EQ(s.LastError(), 0) << s.LastErrorDesc();
  // A length of 255 still fits in the byte field, so the request goes out as type 3, length 255,
  // the name and port 0,80.
  EXPECT_EQ(Hex(Sent(proxy)), Hex(B({5, 1, 0, 5, 1, 0, 3, 255}) + name255 + B({0, 80})));
}

TEST_F(SocksTest, SocksCodeRefusesWhatTheFramingCannotCarry) {
  TSocksBlockSocket k;
  // SocksCode yields only the address part: type 1, the four IPv4 bytes and port 0,80.
  EXPECT_EQ(Hex(k.SocksCode("10.0.0.1", "80")), Hex(B({1, 10, 0, 0, 1, 0, 80})));
  // On refusal it returns an empty string and leaves the reason in LastError.
  EXPECT_EQ(k.SocksCode(std::string(256, 'h'), "80"), "");
  EXPECT_EQ(k.LastError(), WSAENAMETOOLONG);
  k.SetSocksType(ST_Socks4);
  k.SetSocksUsername(std::string("x\0y", 3));
  EXPECT_EQ(k.SocksCode("10.0.0.1", "80"), "");
  EXPECT_EQ(k.LastError(), WSAEINVAL);
}

TEST_F(SocksTest, SocksDecodeTable) {
  struct Case {
    const char* name;
    TSocksType type;
    std::string value;
    int32_t result;
    const char* ip;
    const char* port;
  };
  // The expected result is one past the last decoded byte, counted from 1: an 8-byte SOCKS4 reply
  // gives 9, a 10-byte IPv4 reply gives 11, and a 22-byte IPv6 reply gives 23. A short or unknown
  // address gives 5, just past the 4-byte header, and a missing header gives 0. In every short or
  // unknown case the seeded address and port are kept.
  const Case cases[] = {
      {"socks4", ST_Socks4, B({0, 90, 0x01, 0xBB, 1, 2, 3, 4}), 9, "1.2.3.4", "443"},
      {"socks4 short", ST_Socks4, B({0, 90, 1, 1, 1, 2, 3}), 0, "keep", "0"},
      {"socks5 short", ST_Socks5, B({5, 0, 0}), 0, "keep", "0"},
      {"ipv4", ST_Socks5, B({5, 0, 0, 1, 1, 2, 3, 4, 0, 80}), 11, "1.2.3.4", "80"},
      {"ipv4 short", ST_Socks5, B({5, 0, 0, 1, 1, 2, 3, 4, 0}), 5, "keep", "0"},
      {"name", ST_Socks5, B({5, 0, 0, 3, 3}) + "abc" + B({1, 0}), 11, "abc", "256"},
      {"name short", ST_Socks5, B({5, 0, 0, 3, 3}) + "abc" + B({1}), 5, "keep", "0"},
      {"ipv6", ST_Socks5, B({5, 0, 0, 4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1}), 23, "fe80::2",
       "1"},
      {"ipv6 short", ST_Socks5, B({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}), 5, "keep", "0"},
      {"unknown type", ST_Socks5, B({5, 0, 0, 9, 0, 0, 0, 0, 0, 0}), 5, "keep", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seed the response address through a decode that sets it.
    TSocksBlockSocket k;
    // This seeds the response IP as "keep" and the port as "0", so that kept values can be told
    // apart from values that were cleared.
    k.SocksDecode(B({5, 0, 0, 3, 4}) + "keep" + B({0, 0}));
    k.SetSocksType(c.type);
    EXPECT_EQ(k.SocksDecode(c.value), c.result);
    EXPECT_EQ(k.SocksResponseIP(), c.ip);
    EXPECT_EQ(k.SocksResponsePort(), c.port);
  }
}

// BIND: the first reply names the address the proxy listens on, the second
// the peer that connected to it.
TEST_F(SocksTest, BindThroughAProxy) {
  std::string request;
  ScriptedServer proxy([&](ScriptConn& k) {
    k.RecvExact(3);
    k.Send(B({5, 0}));
    request = ReadSocks5Request(k);
    // 0x15B3 is 5555.
    k.Send(B({5, 0, 0, 1, 0, 0, 0, 0, 0x15, 0xB3}));  // 0.0.0.0:5555
    k.Sleep(100);
    // 0x10E1 is 4321.
    k.Send(B({5, 0, 0, 1, 10, 9, 8, 7, 0x10, 0xE1}));  // peer 10.9.8.7:4321
    Echo(k);
  });
  Use(proxy);
  // The local bind happens first; its port is carried in the BIND request.
  s.Bind("127.0.0.1", "0");
  ASSERT_EQ(s.LastError(), 0);
  const int boundPort = s.GetLocalSinPort();
  ASSERT_GT(boundPort, 0);
  s.Listen();
  ASSERT_EQ(s.LastError(), 0) << s.LastErrorDesc();
  // An all-zero address in the first reply is replaced by the host the client used to reach the
  // proxy.
  EXPECT_EQ(s.GetLocalSinIP(), "127.0.0.1") << "0.0.0.0 in the reply means the proxy's own address";
  EXPECT_EQ(s.GetLocalSinPort(), 5555);
  EXPECT_EQ(s.GetRemoteSinIP(), "");
  // Accept waits for the second reply and returns the same socket, now bound to the peer, instead
  // of a new one.
  EXPECT_EQ(s.Accept(), s.Socket());
  EXPECT_EQ(s.LastError(), 0);
  EXPECT_EQ(s.GetRemoteSinIP(), "10.9.8.7");
  EXPECT_EQ(s.GetRemoteSinPort(), 4321);
  s.SendString("via");
  EXPECT_EQ(s.RecvBufferStr(3, 3000), "via");
  Sent(proxy);
  EXPECT_EQ(Hex(request), Hex(B({5, 2, 0, 1, 127, 0, 0, 1, (boundPort >> 8) & 0xFF, boundPort & 0xFF})));
}

// Failures in either BIND reply surface as WSANO_RECOVERY. A failure in the first reply appears
// after Listen and keeps the proxy's code; a failure in the second appears after Accept.
TEST_F(SocksTest, BindFailuresGive11003) {
  for (const bool failFirst : {true, false}) {
    SCOPED_TRACE(failFirst ? "first reply" : "second reply");
    ScriptedServer proxy([&](ScriptConn& k) {
      k.RecvExact(3);
      k.Send(B({5, 0}));
      ReadSocks5Request(k);
      if (failFirst) {
        // The first reply refuses with code 2, which must show up in SocksLastError.
        k.Send(B({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));
        return;
      }
      k.Send(B({5, 0, 0, 1, 127, 0, 0, 1, 0x15, 0xB3}));
      // The first reply succeeds, so Listen is expected to pass. The failure must then come from
      // this second reply, during Accept.
      k.Send(B({5, 0, 0, 7}));  // unknown address type in the second reply
      k.RecvAll(2000);
    });
    TTCPBlockSocket t;
    t.SetSocksIP(proxy.Host());
    t.SetSocksPort(proxy.PortText());
    t.SetSocksTimeout(2000);
    t.Bind("127.0.0.1", "0");
    t.Listen();
    if (failFirst) {
      EXPECT_EQ(t.LastError(), WSANO_RECOVERY);
      EXPECT_EQ(t.SocksLastError(), 2);
      continue;
    }
    ASSERT_EQ(t.LastError(), 0);
    t.Accept();
    EXPECT_EQ(t.LastError(), WSANO_RECOVERY);
  }
}

}  // namespace
}  // namespace tolvex
