// The TCP socket: the HTTP CONNECT tunnel against scripted proxies, the
// choice between the connect paths, the after-connect hook, the orderly close
// and the routing of traffic through a TLS plugin.
#include <tolvex/blcksock.h>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "scripted_server.h"

namespace tolvex {
namespace {

using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;

// Echoes until the client closes or stays silent for two seconds.
void Echo(ScriptConn& c) {
  // The two-second wait also bounds how long a script lingers after its client goes away, so Stop
  // never waits longer than that for an echo peer.
  for (;;) {
    const std::string s = c.RecvSome(2000);
    if (s.empty()) break;
    c.Send(s);
  }
}

// An HTTP proxy that reads one CONNECT request and sends `answer`; then
// echoes (or closes at once when `close` is set).
ScriptedServer::Script TunnelProxy(std::string answer, bool close = false) {
  // answer and close are captured by value because the returned lambda runs on the server's thread
  // long after TunnelProxy has returned.
  return [answer, close](ScriptConn& c) {
    // Reads through the blank line that ends the CONNECT request head, so the answer goes out only
    // after the whole request has arrived, and Received() starts with the full request bytes.
    c.RecvUntil("\r\n\r\n");
    c.Send(answer);
    if (!close) Echo(c);
  };
}

// Uses the steady clock so wall-clock changes cannot skew the timing assertions; the result is
// truncated to whole milliseconds.
long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Points the socket's tunnel at the scripted proxy with a 3000 ms tunnel timeout;
// StallingOrFloodingProxies lowers it to 300 after calling this.
void UseTunnel(TTCPBlockSocket& t, const ScriptedServer& proxy) {
  t.SetHTTPTunnelIP(proxy.Host());
  t.SetHTTPTunnelPort(proxy.PortText());
  t.SetHTTPTunnelTimeout(3000);
}

// --- HTTP tunnel ---

TEST(HttpTunnel, RequestBytesAndSuccess) {
  // host and port go to Connect, user and pass are the proxy credentials, request is the exact
  // CONNECT bytes expected at the proxy, and remoteIP and remotePort are what the socket must
  // report as its peer afterwards.
  struct Case {
    const char* host;
    const char* port;
    const char* user;
    const char* pass;
    std::string request;
    const char* remoteIP;
    int remotePort;
  };
  // The test expects an IPv6 literal in brackets in both the request and GetRemoteSinIP, the
  // service name https sent as 443, no Proxy-Authorization header for an empty user and password,
  // and a colon inside the password kept in the Basic credential.
  const Case cases[] = {
      {"::1", "https", "u", "p", "CONNECT [::1]:443 HTTP/1.0\r\nProxy-Authorization: Basic dTpw\r\n\r\n", "[::1]", 443},
      {"127.0.0.1", "80", "", "", "CONNECT 127.0.0.1:80 HTTP/1.0\r\n\r\n", "127.0.0.1", 80},
      {"www.example.org", "8443", "user", "p:ss",
       "CONNECT www.example.org:8443 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwOnNz\r\n\r\n", "www.example.org",
       8443},
  };
  // Each case gets a fresh proxy and socket, so Received() holds only that case's bytes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    ScriptedServer proxy(TunnelProxy("HTTP/1.1 200 Connection established\r\n\r\n"));
    TTCPBlockSocket t;
    UseTunnel(t, proxy);
    t.SetHTTPTunnelUser(c.user);
    t.SetHTTPTunnelPass(c.pass);
    // With a tunnel set, the TCP connection goes to the proxy, yet the remote address checks below
    // expect the requested target, not the proxy.
    t.Connect(c.host, c.port);
    ASSERT_EQ(t.LastError(), 0) << t.LastErrorDesc();
    EXPECT_TRUE(t.HTTPTunnel());
    EXPECT_EQ(t.GetRemoteSinIP(), c.remoteIP);
    EXPECT_EQ(t.GetRemoteSinPort(), c.remotePort);
    // After its 200 answer the proxy echoes, so the 7 bytes of "through" come back through the
    // tunnel.
    t.SendString("through");
    EXPECT_EQ(t.RecvBufferStr(7, 3000), "through");
    // Closing first makes the echo loop's read return empty at once, so the script ends and
    // Received() holds the request followed by the tunnelled bytes.
    t.CloseSocket();
    proxy.Stop();
    EXPECT_EQ(proxy.Received(), c.request + "through");
  }
}

TEST(HttpTunnel, AnswerRules) {
  // error is the expected LastError and tunnel the expected HTTPTunnel() state; desc is compared
  // only for refusals.
  struct Case {
    const char* name;
    std::string answer;
    bool close;
    int32_t error;
    bool tunnel;
    std::string desc = "";  // the proxy's refusal in words
  };
  // The expectations: bare LF line ends are accepted; a non-2xx status gives WSASYSNOTREADY with
  // the reason text, with the escape control byte removed; with several status lines the last one
  // decides; an 11-character status line is not taken as one, while the same text with its CR (12
  // characters) is; a close gives WSAECONNRESET, with HTTPTunnel already true when a 200 line came
  // first.
  const Case cases[] = {
      {"200 with CR LF", "HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\n", false, 0, true},
      {"200 with bare LF", "HTTP/1.0 200 OK\nProxy-agent: x\n\n", false, 0, true},
      {"407", "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", false, WSASYSNOTREADY,
       false, "proxy CONNECT answered 407 Proxy Authentication Required"},
      {"403 then close", "HTTP/1.0 403 Filtered\r\n\r\n<html>", true, WSASYSNOTREADY, false,
       "proxy CONNECT answered 403 Filtered"},
      {"control bytes in the reason", "HTTP/1.0 502 Bad\x1b[2J Gateway\r\n\r\n", false, WSASYSNOTREADY, false,
       "proxy CONNECT answered 502 Bad[2J Gateway"},
      {"last status line decides", "HTTP/1.1 407 No\r\nHTTP/1.1 200 Yes\r\n\r\n", false, 0, true},
      {"11 characters do not decide", "HTTP/1.0 20\n\n", false, WSASYSNOTREADY, false,
       "proxy CONNECT: no HTTP status line in the answer"},
      {"12 with the CR decide", "HTTP/1.0 20\r\n\r\n", false, 0, true},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, WSASYSNOTREADY, false,
       "proxy CONNECT: no HTTP status line in the answer"},
      {"closed without answer", "", true, WSAECONNRESET, false},
      {"closed before the empty line", "HTTP/1.1 200 OK\r\n", true, WSAECONNRESET, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy(TunnelProxy(c.answer, c.close));
    TTCPBlockSocket t;
    UseTunnel(t, proxy);
    // The target address is never dialled; only the proxy's answer decides the outcome.
    t.Connect("127.0.0.1", "80");
    EXPECT_EQ(t.LastError(), c.error) << t.LastErrorDesc();
    EXPECT_EQ(t.HTTPTunnel(), c.tunnel);
    // The reset cases carry no proxy text, so their description is not compared.
    if (c.error == WSASYSNOTREADY) {
      EXPECT_EQ(t.LastErrorDesc(), c.desc);
    }
  }
}

TEST(HttpTunnel, BytesAfterTheAnswerStayForTheCaller) {
  // The greeting follows the blank line in the same write, so the answer read may pull it in as
  // well; those bytes must still come out of RecvBufferStr instead of being dropped.
  ScriptedServer proxy(TunnelProxy("HTTP/1.1 200 OK\r\n\r\nhello"));
  TTCPBlockSocket t;
  UseTunnel(t, proxy);
  t.Connect("127.0.0.1", "80");
  ASSERT_EQ(t.LastError(), 0);
  EXPECT_EQ(t.RecvBufferStr(5, 3000), "hello");
}

TEST(HttpTunnel, StallingOrFloodingProxiesEndWithAnError) {
  struct Case {
    const char* name;
    std::function<void(ScriptConn&)> script;
    int32_t error;
  };
  // The silent and stalled proxies must end in WSAETIMEDOUT; the two flooding proxies never finish
  // a line or the header block and must end in WSAENOBUFS.
  const Case cases[] = {
      {"silent", [](ScriptConn& c) { c.RecvAll(3000); }, WSAETIMEDOUT},
      {"stalls inside the status line",
       [](ScriptConn& c) {
         c.RecvUntil("\r\n\r\n");
         c.Send("HTTP/1.1 2");
         c.RecvAll(3000);
       },
       WSAETIMEDOUT},
      {"endless line",
       [](ScriptConn& c) {
         c.RecvUntil("\r\n\r\n");
         const std::string chunk(16384, 'A');
         // 64 chunks of 16384 bytes make 1048576 bytes with no line break; the loop stops early
         // once a Send fails.
         for (int i = 0; i < 64 && c.Send(chunk); ++i) {
         }
       },
       WSAENOBUFS},
      {"endless header block",
       [](ScriptConn& c) {
         c.RecvUntil("\r\n\r\n");
         c.Send("HTTP/1.1 200 OK\r\n");
         std::string lines;
         // Each header line is 28 bytes, so one Send carries 28000 bytes, repeated up to 64 times
         // with no empty line ending the block.
         for (int i = 0; i < 1000; ++i) lines += "X-Filler: 0123456789abcdef\r\n";
         for (int i = 0; i < 64 && c.Send(lines); ++i) {
         }
       },
       WSAENOBUFS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy(c.script);
    TTCPBlockSocket t;
    UseTunnel(t, proxy);
    // A short timeout keeps the stalling cases quick; the 2500 ms bound below also shows that the
    // floods are cut off instead of being read to the end.
    t.SetHTTPTunnelTimeout(300);
    const auto start = std::chrono::steady_clock::now();
    t.Connect("127.0.0.1", "80");
    EXPECT_EQ(t.LastError(), c.error) << t.LastErrorDesc();
    EXPECT_LT(ElapsedMs(start), 2500);
    // A fresh socket's limit reads 0, so any tunnel bound left behind would show as nonzero here.
    EXPECT_EQ(t.MaxLineLength(), 0) << "the caller's line limit is restored";
  }
}

// The tunnel's own line bound is the socket's only while the answer is
// read, also when the read raises.
TEST(HttpTunnel, RaisedFailureRestoresTheLineLimit) {
  // Restoration is checked both for the default limit and for a limit the caller set.
  for (const int32_t limit : {0, 500000}) {
    SCOPED_TRACE(limit);
    // The proxy closes after the status line without the blank line, so the answer read fails with
    // WSAECONNRESET, which SetRaiseExcept turns into an ETolvexError.
    ScriptedServer proxy(TunnelProxy("HTTP/1.1 200 OK\r\n", true));
    TTCPBlockSocket t;
    UseTunnel(t, proxy);
    t.SetMaxLineLength(limit);
    t.SetRaiseExcept(true);
    try {
      t.Connect("127.0.0.1", "80");
      ADD_FAILURE() << "no exception";
    } catch (const ETolvexError& e) {
      EXPECT_EQ(e.ErrorCode(), WSAECONNRESET);
    }
    // This runs after the catch: the limit must be back even though Connect left by an exception.
    EXPECT_EQ(t.MaxLineLength(), limit);
  }
}

TEST(HttpTunnel, LineBreaksAndNulAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::string host, user, pass;
  };
  // CR, LF or NUL in the target, the user or the password must all fail with WSAEINVAL. The NUL
  // strings are built with explicit lengths, because a literal would end at the NUL.
  const Case cases[] = {
      {"CR LF in target", "example.org:80 HTTP/1.0\r\nX-Injected: 1\r\n", "", ""},
      {"LF in target", "example.org\nX: y", "", ""},
      {"NUL in target", std::string("example.org\0.evil", 17), "", ""},
      {"CR in user", "example.org", "u\r", "p"},
      {"LF in password", "example.org", "u", "p\nX: y"},
      {"NUL in password", "example.org", "u", std::string("p\0", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer proxy(TunnelProxy("HTTP/1.1 200 OK\r\n\r\n"));
    TTCPBlockSocket t;
    UseTunnel(t, proxy);
    t.SetHTTPTunnelUser(c.user);
    t.SetHTTPTunnelPass(c.pass);
    // This flag shows that the after-connect hook does not fire on this refusal.
    bool after = false;
    t.SetOnAfterConnect([&](TBlockSocket*) { after = true; });
    t.Connect(c.host, "80");
    EXPECT_EQ(t.LastError(), WSAEINVAL);
    EXPECT_FALSE(t.HTTPTunnel());
    EXPECT_FALSE(after);
    // Gives the proxy thread time to accept a late connection before Stop, so Accepted() equal to
    // 0 proves that no connection to the proxy was made at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    proxy.Stop();
    EXPECT_EQ(proxy.Accepted(), 0);
  }
}

// RefusingPort gives a port where the connect is refused; that refusal of the proxy itself must be
// reported unchanged, and the tunnel must stay off.
TEST(HttpTunnel, UnreachableProxyKeepsTheConnectError) {
  TTCPBlockSocket t;
  t.SetHTTPTunnelIP("127.0.0.1");
  t.SetHTTPTunnelPort(std::to_string(tolvextest::RefusingPort()));
  t.Connect("127.0.0.1", "80");
  EXPECT_EQ(t.LastError(), WSAECONNREFUSED);
  EXPECT_FALSE(t.HTTPTunnel());
}

// --- Connect paths and the after-connect hook ---

TEST(TcpConnect, SocksWinsOverTheTunnel) {
  // A scripted SOCKS server: it reads a 3-byte greeting and answers with 2 bytes, then reads a
  // 10-byte request and answers with 10 bytes, then echoes.
  ScriptedServer socks([](ScriptConn& c) {
    c.RecvExact(3);
    c.Send(std::string("\x05\x00", 2));
    c.RecvExact(10);
    c.Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    Echo(c);
  });
  ScriptedServer tunnel(TunnelProxy("HTTP/1.1 200 OK\r\n\r\n"));
  TTCPBlockSocket t;
  UseTunnel(t, tunnel);
  t.SetSocksIP(socks.Host());
  t.SetSocksPort(socks.PortText());
  t.SetSocksTimeout(3000);
  // Both SOCKS and a tunnel are configured; the expectations below require SOCKS to be used and
  // the tunnel proxy never contacted.
  t.Connect("127.0.0.1", "80");
  EXPECT_EQ(t.LastError(), 0) << t.LastErrorDesc();
  EXPECT_TRUE(t.UsingSocks());
  EXPECT_FALSE(t.HTTPTunnel());
  t.CloseSocket();
  // The pause lets a late tunnel connection still show up in Accepted() before the servers stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  socks.Stop();
  tunnel.Stop();
  EXPECT_EQ(socks.Accepted(), 1);
  EXPECT_EQ(tunnel.Accepted(), 0);
}

TEST(TcpConnect, AfterConnectHookOnlyOnSuccess) {
  // Each connect path has a good and a bad server, so every path is checked once for success and
  // once for failure.
  ScriptedServer target(Echo);
  ScriptedServer goodTunnel(TunnelProxy("HTTP/1.1 200 OK\r\n\r\n"));
  ScriptedServer badTunnel(TunnelProxy("HTTP/1.1 407 Auth\r\n\r\n"));
  ScriptedServer goodSocks([](ScriptConn& c) {
    c.RecvExact(3);
    c.Send(std::string("\x05\x00", 2));
    c.RecvExact(10);
    c.Send(std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    Echo(c);
  });
  ScriptedServer badSocks([](ScriptConn& c) {
    c.RecvExact(3);
    // Its greeting answer must make the socket fail, as the "socks refused" case expects; the
    // script then ends.
    c.Send(std::string("\x05\xff", 2));
  });
  // A port where the connect is refused, for the failing direct case.
  const std::string closedPort = std::to_string(tolvextest::RefusingPort());
  struct Case {
    const char* name;
    ScriptedServer* socks;
    ScriptedServer* tunnel;
    std::string port;
    bool called;
  };
  // In the proxy cases, port 80 is the target behind the proxy and is never dialled directly.
  const Case cases[] = {
      {"direct", nullptr, nullptr, target.PortText(), true},
      {"direct refused", nullptr, nullptr, closedPort, false},
      {"socks", &goodSocks, nullptr, "80", true},
      {"socks refused", &badSocks, nullptr, "80", false},
      {"tunnel", nullptr, &goodTunnel, "80", true},
      {"tunnel refused", nullptr, &badTunnel, "80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTCPBlockSocket t;
    if (c.socks) {
      t.SetSocksIP(c.socks->Host());
      t.SetSocksPort(c.socks->PortText());
      t.SetSocksTimeout(3000);
    }
    if (c.tunnel) UseTunnel(t, *c.tunnel);
    int calls = 0;
    TBlockSocket* sender = nullptr;
    // Counts the calls and records the sender, to check that the hook fires exactly once, only
    // after success, and with the socket itself as its argument.
    t.SetOnAfterConnect([&](TBlockSocket* s) {
      ++calls;
      sender = s;
    });
    t.Connect("127.0.0.1", c.port);
    EXPECT_EQ(calls, c.called ? 1 : 0);
    // Success and the hook call must agree case by case.
    EXPECT_EQ(t.LastError() == 0, c.called) << t.LastErrorDesc();
    if (c.called) {
      EXPECT_EQ(sender, &t);
    }
  }
}

TEST(TcpConnect, DirectConnectReportsThePeer) {
  ScriptedServer target(Echo);
  TTCPBlockSocket t;
  // With no proxy set, both the remote and the local addresses come from the real loopback
  // connection.
  t.Connect(target.Host(), target.PortText());
  ASSERT_EQ(t.LastError(), 0);
  EXPECT_FALSE(t.UsingSocks());
  EXPECT_FALSE(t.HTTPTunnel());
  EXPECT_EQ(t.GetRemoteSinIP(), "127.0.0.1");
  EXPECT_EQ(t.GetRemoteSinPort(), target.Port());
  EXPECT_EQ(t.GetLocalSinIP(), "127.0.0.1");
  EXPECT_GT(t.GetLocalSinPort(), 0);
}

// A socket used through a proxy and then without one: the direct connection
// and a later listen report their own addresses, and Accept takes a real
// connection instead of waiting for a SOCKS reply on the listening handle.
TEST(TcpConnect, NoProxyStateCarriesOverToTheNextConnection) {
  ScriptedServer target(Echo);
  ScriptedServer socks([](ScriptConn& c) {
    c.RecvExact(3);
    c.Send(std::string("\x05\x00", 2));
    c.RecvExact(10);
    c.Send(std::string("\x05\x00\x00\x01\x0a\x01\x02\x03\x1f\x90", 10));  // 10.1.2.3:8080
    Echo(c);
  });
  ScriptedServer tunnel(TunnelProxy("HTTP/1.1 200 OK\r\n\r\n"));
  // Runs once after a SOCKS connection and once after a tunnel connection.
  for (const bool viaSocks : {true, false}) {
    SCOPED_TRACE(viaSocks ? "after SOCKS" : "after a tunnel");
    TTCPBlockSocket t;
    if (viaSocks) {
      t.SetSocksIP(socks.Host());
      t.SetSocksPort(socks.PortText());
      t.SetSocksTimeout(3000);
    } else {
      UseTunnel(t, tunnel);
    }
    t.Connect("10.0.0.1", "80");
    ASSERT_EQ(t.LastError(), 0) << t.LastErrorDesc();
    EXPECT_EQ(t.GetRemoteSinIP(), "10.0.0.1");
    t.CloseSocket();
    // Clearing both addresses turns proxying off for what follows.
    t.SetSocksIP("");
    t.SetHTTPTunnelIP("");

    {
      TTCPBlockSocket listener;
      listener.Bind("127.0.0.1", "0");
      listener.Listen();
      TTCPBlockSocket client;
      client.Connect("127.0.0.1", std::to_string(listener.GetLocalSinPort()));
      ASSERT_EQ(client.LastError(), 0) << client.LastErrorDesc();
      // An adopted handle from another socket's Accept must report its own peer, the client's
      // loopback port, not any earlier proxy target.
      t.SetSocket(listener.Accept());
      EXPECT_EQ(t.GetRemoteSinIP(), "127.0.0.1") << "an adopted connection is no proxy's";
      EXPECT_EQ(t.GetRemoteSinPort(), client.GetLocalSinPort());
      t.CloseSocket();
    }
    // The proxy is used again, so its state is fresh right before the direct connect and the
    // listen below.
    if (viaSocks) {
      // Only the SOCKS address is set again; the port and timeout kept from the first setup still
      // apply.
      t.SetSocksIP(socks.Host());
      t.Connect("10.0.0.1", "80");
      ASSERT_EQ(t.LastError(), 0) << t.LastErrorDesc();
      t.CloseSocket();
      t.SetSocksIP("");
    } else {
      UseTunnel(t, tunnel);
      t.Connect("10.0.0.1", "80");
      ASSERT_EQ(t.LastError(), 0) << t.LastErrorDesc();
      t.CloseSocket();
      t.SetHTTPTunnelIP("");
    }

    t.Connect(target.Host(), target.PortText());
    ASSERT_EQ(t.LastError(), 0) << t.LastErrorDesc();
    EXPECT_FALSE(t.UsingSocks());
    EXPECT_FALSE(t.HTTPTunnel());
    EXPECT_EQ(t.GetRemoteSinIP(), "127.0.0.1");
    EXPECT_EQ(t.GetRemoteSinPort(), target.Port());
    EXPECT_EQ(t.GetLocalSinIP(), "127.0.0.1");
    // 8080 is the port in the SOCKS reply above, so a local address carried over from SOCKS would
    // show up here.
    EXPECT_NE(t.GetLocalSinPort(), 8080);
    t.CloseSocket();

    // Binding to port 0 lets the kernel choose a port.
    t.Bind("127.0.0.1", "0");
    t.Listen();
    ASSERT_EQ(t.LastError(), 0) << t.LastErrorDesc();
    // The explicitly qualified base-class GetLocalSinPort reads the bound port; the override must
    // report the same value after listening.
    const int port = t.TBlockSocket::GetLocalSinPort();
    ASSERT_GT(port, 0);
    EXPECT_EQ(t.GetLocalSinPort(), port);
    TTCPBlockSocket client;
    client.Connect("127.0.0.1", std::to_string(port));
    ASSERT_EQ(client.LastError(), 0) << client.LastErrorDesc();
    // Waiting until the listener is readable means the pending connection is there, so Accept
    // returns it instead of blocking.
    ASSERT_TRUE(t.CanRead(3000));
    const TSocket accepted = t.Accept();
    EXPECT_EQ(t.LastError(), 0) << t.LastErrorDesc();
    // Accept must hand back a new handle, not the listening one and not INVALID_SOCKET.
    EXPECT_NE(accepted, t.Socket());
    EXPECT_NE(accepted, INVALID_SOCKET);
    // The accepted handle is adopted only when it is valid and distinct from the listener, so the
    // listening handle is never owned by two objects.
    if (accepted != INVALID_SOCKET && accepted != t.Socket()) {
      TTCPBlockSocket server;
      server.SetSocket(accepted);
    }
  }
}

// Closing with unread input: after a clean run the socket half-closes and
// drains it, so the peer sees an orderly end and nothing after it; after a
// failure it skips both, and the kernel answers the unread input with a reset.
TEST(TcpClose, OrderlyCloseOnlyWithoutAPendingError) {
  // The same close is checked once after a clean run and once after a failed TLS handshake.
  for (const bool failFirst : {false, true}) {
    SCOPED_TRACE(failFirst ? "after an error" : "clean");
    std::string seen;
    // The peer sends input the client never reads, then waits up to 3 s for the result of the
    // close: recv returning 0 means a FIN, ECONNRESET means a reset, anything else means data.
    ScriptedServer peer([&](ScriptConn& c) {
      c.Send("unread input");
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) {
        seen = "timeout";
        return;
      }
      char b[16];
      const ssize_t r = ::recv(c.fd(), b, sizeof b, 0);
      seen = r == 0 ? "fin" : (r < 0 && errno == ECONNRESET ? "reset" : "data");
      // Only after a FIN is a follow-up probe needed to see whether a reset came behind it.
      if (r != 0) return;
      // A reset after the end of the stream only shows on the next send.
      c.Sleep(300);
      // MSG_NOSIGNAL stops a send on a reset connection from raising SIGPIPE in the test process;
      // a failed send means the client reset after its FIN.
      if (::send(c.fd(), "?", 1, MSG_NOSIGNAL) < 0) seen += " then reset";
    });
    // With the TSSLNone plugin, SSLDoConnect fails with WSASYSNOTREADY, which leaves a pending
    // error before the close.
    TTCPBlockSocket t(SSLClassOf<TSSLNone>());
    t.Connect(peer.Host(), peer.PortText());
    ASSERT_EQ(t.LastError(), 0);
    // Ensures that the unread input has arrived, so the close really faces unread bytes.
    ASSERT_TRUE(t.CanRead(3000));
    if (failFirst) {
      t.SSLDoConnect();
      ASSERT_NE(t.LastError(), 0);
    }
    t.CloseSocket();
    EXPECT_EQ(t.Socket(), INVALID_SOCKET);
    peer.Stop();
    EXPECT_EQ(seen, failFirst ? "reset" : "fin");
  }
}

// A peer that has already closed: whatever it sent before its FIN, read or
// not, the close must end with our FIN, never a reset (a reset throws away
// data the peer may still hold for us, and unread bytes must be drained
// first for the close to stay orderly).
TEST(TcpClose, PeerThatClosedFirstGetsAnOrderlyClose) {
  // The cases cover nothing sent, everything read, 5 of 12 bytes read, and nothing read.
  struct TCase {
    const char* Name;
    std::string Sent;
    size_t ReadFirst;  // bytes the client reads before closing
  };
  for (const TCase& C : {TCase{"nothing sent", "", 0}, TCase{"all read", "whole answer", 12},
                         TCase{"some unread", "whole answer", 5}, TCase{"none read", "whole answer", 0}}) {
    SCOPED_TRACE(C.Name);
    std::string seen;
    ScriptedServer peer([&](ScriptConn& c) {
      if (!C.Sent.empty()) c.Send(C.Sent);
      ::shutdown(c.fd(), SHUT_WR);
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 3000) <= 0) {
        seen = "timeout";
        return;
      }
      char b[16];
      const ssize_t r = ::recv(c.fd(), b, sizeof b, 0);
      seen = r == 0 ? "fin" : (r < 0 && errno == ECONNRESET ? "reset" : "data");
    });
    TTCPBlockSocket t(SSLClassOf<TSSLNone>());
    t.Connect(peer.Host(), peer.PortText());
    ASSERT_EQ(t.LastError(), 0);
    if (C.ReadFirst > 0) {
      EXPECT_EQ(t.RecvBufferStr(static_cast<int32_t>(C.ReadFirst), 3000), C.Sent.substr(0, C.ReadFirst));
    }
    // On loopback the rest and the FIN follow the first byte at once.
    ASSERT_TRUE(t.CanRead(3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int closes = 0;
    // The hook is set just before the close, so only that close's HR_SocketClose is counted;
    // exactly one is expected.
    t.SetOnStatus([&](TBlockSocket*, THookSocketReason r, const std::string&) { closes += r == HR_SocketClose; });
    t.CloseSocket();
    EXPECT_EQ(t.Socket(), INVALID_SOCKET);
    // Closing against a peer that has already closed must leave no error.
    EXPECT_EQ(t.LastError(), 0);
    EXPECT_EQ(closes, 1);
    peer.Stop();
    EXPECT_EQ(seen, "fin");
  }
}

// --- TLS ---

TEST(TcpTls, HandshakeWithoutATlsLibrary) {
  ScriptedServer peer(Echo);
  TTCPBlockSocket t(SSLClassOf<TSSLNone>());
  t.Connect(peer.Host(), peer.PortText());
  ASSERT_EQ(t.LastError(), 0);
  // Without a TLS library the handshake fails with WSASYSNOTREADY and a fixed text, and the
  // session stays disabled.
  t.SSLDoConnect();
  EXPECT_EQ(t.LastError(), WSASYSNOTREADY);
  EXPECT_EQ(t.LastErrorDesc(), "SSL/TLS support is not compiled!");
  EXPECT_FALSE(t.SSL()->SSLEnabled());

  // With raising on, the same failure throws; what() joins a fixed prefix, the code 10091 and the
  // text.
  t.SetRaiseExcept(true);
  try {
    t.SSLDoConnect();
    ADD_FAILURE() << "no exception";
  } catch (const ETolvexError& e) {
    EXPECT_EQ(e.ErrorCode(), WSASYSNOTREADY);
    EXPECT_EQ(e.ErrorMessage(), "SSL/TLS support is not compiled!");
    EXPECT_STREQ(e.what(), "Tolvex TCP/IP Socket error 10091: SSL/TLS support is not compiled!");
  }
  // Raising is turned off again, so the plain send below reports through LastError instead of
  // throwing.
  t.SetRaiseExcept(false);

  // Plain traffic is untouched.
  t.SendString("plain");
  EXPECT_EQ(t.LastError(), 0);
  EXPECT_EQ(t.RecvBufferStr(5, 3000), "plain");
}

// A stand-in TLS layer that "encrypts" with XOR 0x5A on the socket's own
// handle and records what the socket asks of it.
struct PluginLog {
  // calls records the order in which the socket drives the plugin: connect, shutdown, destroy.
  std::vector<std::string> calls;
  // pieces holds the length of every SendBuffer request, including failed and zero-byte ones.
  std::vector<int32_t> pieces;
};

// Each send XORs a copy with 0x5A and writes it on the socket's own handle, and each receive XORs
// in place, so the echo peer sees XORed bytes while the caller gets back its plain bytes.
// failSend, zeroSend and pending let the tests force a failed write, a zero-byte write and a
// WaitingData count.
class XorSSL : public TCustomSSL {
public:
  XorSSL(TTCPBlockSocket* Socket, PluginLog* Log) : TCustomSSL(Socket), log_(Log) {}
  // Logging destroy lets the destructor test check that shutdown came first.
  ~XorSSL() override { log_->calls.push_back("destroy"); }
  bool Connect() override {
    log_->calls.push_back("connect");
    // FSSLEnabled is what SSLEnabled() reports; the tests expect it true after SSLDoConnect and
    // false after a close or an abort.
    FSSLEnabled = true;
    return true;
  }
  bool Shutdown() override {
    log_->calls.push_back("shutdown");
    FSSLEnabled = false;
    return true;
  }
  int32_t SendBuffer(const void* Buffer, int32_t Len) override {
    // Clears the previous error first, so any error that remains comes from this call.
    FLastError = 0;
    FLastErrorDesc.clear();
    // The length is logged before the failure checks, so a failing or zero-byte send still counts
    // as one piece.
    log_->pieces.push_back(Len);
    if (failSend) {
      FLastError = 1;
      FLastErrorDesc = "xor layer write failed";
      return -1;
    }
    if (zeroSend) return 0;
    std::string x(static_cast<const char*>(Buffer), static_cast<size_t>(Len));
    for (char& ch : x) ch ^= 0x5A;
    // send's result is returned as is: a byte count, or -1 on failure.
    return static_cast<int32_t>(::send(static_cast<int>(FSocket->Socket()), x.data(), x.size(), MSG_NOSIGNAL));
  }
  int32_t RecvBuffer(void* Buffer, int32_t Len) override {
    FLastError = 0;
    FLastErrorDesc.clear();
    // A return of 0 at the end of the stream passes through unchanged; only a negative result sets
    // error 5.
    const ssize_t r = ::recv(static_cast<int>(FSocket->Socket()), Buffer, static_cast<size_t>(Len), 0);
    if (r < 0) {
      FLastError = 5;
      return -1;
    }
    for (ssize_t i = 0; i < r; ++i) static_cast<char*>(Buffer)[i] ^= 0x5A;
    return static_cast<int32_t>(r);
  }
  // Returns the count the test set; the socket is expected to use it when it is nonzero.
  int32_t WaitingData() override { return pending; }

  bool failSend = false;
  bool zeroSend = false;
  int32_t pending = 0;

private:
  PluginLog* log_;
};

// The factory captures log by reference, so the log must outlive every socket made from it; each
// socket gets its own XorSSL.
TSSLClass XorClass(PluginLog& log) {
  return [&log](TTCPBlockSocket* s) -> std::unique_ptr<TCustomSSL> { return std::make_unique<XorSSL>(s, &log); };
}

// Applying the XOR twice restores the input; this builds the bytes expected on the wire.
std::string Xor(std::string s) {
  for (char& ch : s) ch ^= 0x5A;
  return s;
}

// SetUp builds the socket with the XOR plugin, connects it to an echo peer and starts the plugin
// session; plugin points at the plugin the socket returns from SSL().
class TcpTlsRouting : public ::testing::Test {
protected:
  void SetUp() override {
    t = std::make_unique<TTCPBlockSocket>(XorClass(log));
    // The static_cast holds because XorClass only ever makes XorSSL objects; the pointer is not
    // valid once t is reset.
    plugin = static_cast<XorSSL*>(t->SSL());
    t->Connect(peer.Host(), peer.PortText());
    ASSERT_EQ(t->LastError(), 0);
    t->SSLDoConnect();
    ASSERT_EQ(t->LastError(), 0);
    ASSERT_TRUE(plugin->SSLEnabled());
  }
  // Members are destroyed in reverse order, so peer and log outlive t; this matters because the
  // plugin's destructor writes to log.
  ScriptedServer peer{Echo};
  PluginLog log;
  std::unique_ptr<TTCPBlockSocket> t;
  XorSSL* plugin = nullptr;
};

TEST_F(TcpTlsRouting, TrafficGoesThroughThePluginInPieces) {
  std::vector<std::string> counts;
  t->SetOnStatus([&](TBlockSocket*, THookSocketReason r, const std::string& v) {
    if (r == HR_WriteCount) counts.push_back(v);
  });
  // A maximum chunk of 4 splits the 10 bytes into pieces of 4, 4 and 2, each passed to the plugin
  // separately and each reported through HR_WriteCount.
  t->SetSendMaxChunk(4);
  EXPECT_EQ(t->SendBuffer("0123456789", 10), 10);
  EXPECT_EQ(log.pieces, (std::vector<int32_t>{4, 4, 2}));
  EXPECT_EQ(counts, (std::vector<std::string>{"4", "4", "2"}));
  // The counters count plain bytes, 10 each way, not what the plugin wrote.
  EXPECT_EQ(t->SendCounter(), 10);
  EXPECT_EQ(t->RecvBufferStr(10, 3000), "0123456789");
  EXPECT_EQ(t->RecvCounter(), 10);
  t->CloseSocket();
  EXPECT_FALSE(plugin->SSLEnabled());
  peer.Stop();
  EXPECT_EQ(peer.Received(), Xor("0123456789")) << "the wire carries the plugin's bytes";
}

TEST_F(TcpTlsRouting, PluginErrorsBecome10091WithThePluginsText) {
  // The one plugin write fails: the socket returns 0, reports WSASYSNOTREADY with the plugin's
  // text, and tries no further piece.
  plugin->failSend = true;
  EXPECT_EQ(t->SendBuffer("abc", 3), 0);
  EXPECT_EQ(t->LastError(), WSASYSNOTREADY);
  EXPECT_EQ(t->LastErrorDesc(), "xor layer write failed");
  EXPECT_EQ(log.pieces.size(), 1u);
}

TEST_F(TcpTlsRouting, SendingNothingWithoutAnErrorDoesNotSpin) {
  // The plugin writes nothing and reports no error; the socket must make one attempt, return 0
  // within a second and still set an error.
  plugin->zeroSend = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(t->SendBuffer("abc", 3), 0);
  EXPECT_LT(ElapsedMs(start), 1000);
  EXPECT_EQ(log.pieces.size(), 1u);
  EXPECT_NE(t->LastError(), 0) << "a short send is not a success";
}

TEST_F(TcpTlsRouting, ReadsSeeThePeerClosing) {
  t->SendString("x");
  EXPECT_EQ(t->RecvBufferStr(1, 3000), "x");
  peer.Stop();  // the echo script ends after two idle seconds and closes
  char b[4];
  ASSERT_TRUE(t->CanRead(5000));
  // The plugin's zero-byte read at the end of the stream must give 0 and WSAECONNRESET.
  EXPECT_EQ(t->RecvBuffer(b, 4), 0);
  EXPECT_EQ(t->LastError(), WSAECONNRESET);
}

TEST_F(TcpTlsRouting, ReadFilterShortensWhatReadsReturn) {
  // The filter runs after the read: "axbxcx" puts 6 bytes on the wire and 3 come back to the
  // caller, while RecvCounter counts all 6.
  t->SetOnReadFilter([](TBlockSocket*, std::string& v) { std::erase(v, 'x'); });
  t->SendString("axbxcx");
  ASSERT_TRUE(t->CanRead(3000));
  // The short wait lets all six bytes arrive, so a single RecvBuffer gets them together.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  char b[16] = {};
  EXPECT_EQ(t->RecvBuffer(b, 16), 3);
  EXPECT_EQ(std::string(b, 3), "abc");
  EXPECT_EQ(t->RecvCounter(), 6);
}

TEST_F(TcpTlsRouting, WaitingDataAsksThePluginFirst) {
  // A nonzero plugin count is returned as is; with 0 the socket falls back to its own count, here
  // the 3 echoed bytes.
  plugin->pending = 7;
  EXPECT_EQ(t->WaitingData(), 7);
  plugin->pending = 0;
  t->SendString("abc");
  ASSERT_TRUE(t->CanRead(3000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(t->WaitingData(), 3) << "the socket's own count when the plugin has none";
}

// An aborted connection takes its TLS session with it: the next connection
// of the object is plain until it asks for TLS again.
TEST_F(TcpTlsRouting, AbortEndsTheSession) {
  t->AbortSocket();
  EXPECT_EQ(t->Socket(), INVALID_SOCKET);
  EXPECT_FALSE(plugin->SSLEnabled());
  ScriptedServer other{Echo};
  t->Connect(other.Host(), other.PortText());
  ASSERT_EQ(t->LastError(), 0);
  // No SSLDoConnect on the new connection, so the peer must receive the bytes unchanged rather
  // than XORed.
  t->SendString("plain");
  EXPECT_EQ(t->RecvBufferStr(5, 3000), "plain");
  t->CloseSocket();
  other.Stop();
  EXPECT_EQ(other.Received(), "plain");
}

TEST_F(TcpTlsRouting, DestroyShutsTlsDownBeforeFreeingThePlugin) {
  int closes = 0;
  t->SetOnStatus([&](TBlockSocket*, THookSocketReason r, const std::string&) {
    if (r == HR_SocketClose) ++closes;
  });
  // Destroying the socket must shut the session down before freeing the plugin, and report a
  // single close.
  t.reset();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"connect", "shutdown", "destroy"}));
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace tolvex
