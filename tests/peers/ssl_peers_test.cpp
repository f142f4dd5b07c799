// The OpenSSL plugin against OpenSSL's own tools: `openssl s_server` as the
// peer of our client, `openssl s_client` and curl as clients of our server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include <tolvex/httpsend.h>
#include <tolvex/ssl_openssl.h>
#include "nginx_server.h"
#include "peer_process.h"
#include "proxy_peers.h"
#include "scripted_server.h"
#include "test_pki.h"

using namespace tolvex;
using tolvextest::PeerProcess;
using tolvextest::ReadFileBytes;
using tolvextest::RunCommand;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;
using tolvextest::TestPki;

namespace {

using Configure = std::function<void(TSSLOpenSSL&)>;
using Clock = std::chrono::steady_clock;

// Returns the socket's TLS plugin as TSSLOpenSSL so a test can call that class's members, such as
// SessionReused. The cast assumes the socket was built with SSLClassOf<TSSLOpenSSL>(), as
// NewSocket and the direct constructions in this file do.
TSSLOpenSSL& Plugin(TTCPBlockSocket& s) { return *dynamic_cast<TSSLOpenSSL*>(s.SSL()); }

// Every socket gets the OpenSSL plugin. The unique_ptr lets a test drop a connection with reset()
// before it opens the next one, which matters against s_server because it serves one connection at
// a time.
std::unique_ptr<TTCPBlockSocket> NewSocket() { return std::make_unique<TTCPBlockSocket>(SSLClassOf<TSSLOpenSSL>()); }

std::unique_ptr<TTCPBlockSocket> TlsClient(int port, const Configure& configure) {
  auto s = NewSocket();
  s->Connect("127.0.0.1", std::to_string(port));
  EXPECT_EQ(s->LastError(), 0) << "TCP connect";
  // The 5 s default is set before configure runs, so a callback that sets its own timeout wins, as
  // the 60 s and 400 ms cases do.
  Plugin(*s).SetTimeout(5000);
  if (configure) configure(Plugin(*s));
  // By now every setting from configure is in place, so all of them govern this handshake.
  s->SSLDoConnect();
  return s;
}

// `openssl s_server -www` on a free port with the test PKI's server
// certificate; extra arguments are appended.
class SServer {
public:
  // Picks a free loopback port and starts s_server there. Extra options follow -www; for example,
  // {"-tls1_2"} pins the server's version. The result comes from StartAndWait, which gets the log
  // path, host and port. Tests assert on that result and print Log() when it is false.
  bool Start(const TestPki& pki, const std::vector<std::string>& extra) {
    port_ = tolvextest::FreePort();
    std::vector<std::string> argv = {tolvextest::FindProgram("openssl"),
                                     "s_server",
                                     "-accept",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "-cert",
                                     pki.server_cert,
                                     "-key",
                                     pki.server_key,
                                     "-www"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return process_.StartAndWait(argv, dir_.Path() + "/s_server.log", "127.0.0.1", port_);
  }
  int Port() const { return port_; }
  std::string Log() const { return process_.Log(); }

private:
  // Declared before process_, so it is destroyed after it, because members are destroyed in
  // reverse order of declaration. The directory holding the log therefore outlives the peer
  // process.
  tolvextest::TempDir dir_;
  PeerProcess process_;
  // Stays zero until Start picks a port.
  int port_ = 0;
};

// GET / over the session; s_server -www answers with a status line and a page.
std::string FetchStatusLine(TTCPBlockSocket& s) {
  // Sends a plain HTTP/1.0 request through the TLS session. The tests compare only the first line
  // of s_server's answer, "HTTP/1.0 200 ok"; an empty string means the read failed.
  s.SendString("GET / HTTP/1.0\r\n\r\n");
  return s.RecvString(5000);
}

class SslPeers : public testing::Test {
protected:
  // GTEST_SKIP in SetUp ends the test as skipped before its body runs. A missing PKI fails the
  // test instead, because ASSERT_NE returns from SetUp with a fatal failure.
  void SetUp() override {
    if (tolvextest::FindProgram("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
    pki_ = tolvextest::GetTestPki();
    ASSERT_NE(pki_, nullptr);
  }
  const TestPki* pki_ = nullptr;
};

// One way of handing the client certificate and key to the plugin. name labels the failure
// messages, and set loads the credentials from the PKI.
struct ClientCertCase {
  const char* name;
  std::function<void(TSSLOpenSSL&, const TestPki&)> set;
};

TEST_F(SslPeers, ServerThatRequiresAClientCertificateAcceptsEveryForm) {
  SServer server;
  // -CAfile names the CA that s_server checks client certificates against, and -Verify 1 makes a
  // client certificate mandatory. Each case below must therefore present one.
  ASSERT_TRUE(server.Start(*pki_, {"-CAfile", pki_->ca_cert, "-Verify", "1"})) << server.Log();
  const ClientCertCase cases[] = {
      {"PEM files",
       [](TSSLOpenSSL& p, const TestPki& k) {
         p.SetCertificateFile(k.client_cert);
         p.SetPrivateKeyFile(k.client_key);
       }},
      {"encrypted PEM key",
       [](TSSLOpenSSL& p, const TestPki& k) {
         p.SetCertificateFile(k.client_cert);
         p.SetPrivateKeyFile(k.client_key_encrypted);
         // The encrypted PEM key can only be read with this password.
         p.SetKeyPassword(TestPki::kPassword);
       }},
      {"DER files",
       [](TSSLOpenSSL& p, const TestPki& k) {
         p.SetCertificateFile(k.client_cert_der);
         p.SetPrivateKeyFile(k.client_key_der);
       }},
      {"DER in memory",
       [](TSSLOpenSSL& p, const TestPki& k) {
         // The same DER bytes as in the file case, handed over as memory instead of as a path.
         p.SetCertificate(ReadFileBytes(k.client_cert_der));
         p.SetPrivateKey(ReadFileBytes(k.client_key_der));
       }},
      {"PKCS#12 file",
       [](TSSLOpenSSL& p, const TestPki& k) {
         // A PKCS#12 bundle carries the certificate and the key together, so there is no separate
         // key call. Its password goes through the same SetKeyPassword.
         p.SetPFXfile(k.client_p12);
         p.SetKeyPassword(TestPki::kPassword);
       }},
      {"PKCS#12 in memory",
       [](TSSLOpenSSL& p, const TestPki& k) {
         p.SetPFX(ReadFileBytes(k.client_p12));
         p.SetKeyPassword(TestPki::kPassword);
       }},
  };
  // Each case gets a fresh connection. s goes out of scope at the end of each pass, which closes
  // it before the next case connects to the same s_server.
  for (const ClientCertCase& c : cases) {
    auto s = TlsClient(server.Port(), [&](TSSLOpenSSL& p) {
      // The CA and SNI are set before the case's own credentials, and all of them are in place
      // before SSLDoConnect.
      p.SetCertCAFile(pki_->ca_cert);
      p.SetSNIHost("localhost");
      c.set(p, *pki_);
    });
    ASSERT_EQ(s->LastError(), 0) << c.name << ": " << s->LastErrorDesc();
    // GetVerifyCert reports the check of the server's certificate. 0 here means it verified
    // against the test CA under the name localhost.
    EXPECT_EQ(Plugin(*s).GetVerifyCert(), 0) << c.name;
    EXPECT_EQ(FetchStatusLine(*s), "HTTP/1.0 200 ok") << c.name << ": " << s->LastErrorDesc();
  }

  // Without one the server ends the session (TLS 1.3 tells the client after
  // its side of the handshake): the first read fails.
  auto s = TlsClient(server.Port(), [&](TSSLOpenSSL& p) {
    p.SetCertCAFile(pki_->ca_cert);
    p.SetSNIHost("localhost");
  });
  // Which step fails depends on timing, so the read runs only when the handshake looked fine. Both
  // paths must end in the same error.
  if (s->LastError() == 0) {
    EXPECT_EQ(FetchStatusLine(*s), "");
  }
  EXPECT_EQ(s->LastError(), WSASYSNOTREADY);
  EXPECT_NE(s->LastErrorDesc().find("certificate required"), std::string::npos) << s->LastErrorDesc();
}

// An anonymous suite carries no certificate, so OpenSSL's verify result
// stays OK although nothing was checked.
TEST_F(SslPeers, AnonymousServerIsNeverVerified) {
  SServer server;
  // -nocert with aNULL leaves only anonymous suites. TLS 1.3 has no anonymous suites, hence
  // -tls1_2, and @SECLEVEL=0 lets OpenSSL offer such suites at all.
  ASSERT_TRUE(server.Start(*pki_, {"-nocert", "-tls1_2", "-cipher", "aNULL:@SECLEVEL=0"})) << server.Log();
  // Builds a client that differs only in the verify flag. The cipher string with @SECLEVEL=0 lets
  // the client offer the anonymous suites as well.
  const auto anonymous = [&](bool verify) {
    return TlsClient(server.Port(), [&](TSSLOpenSSL& p) {
      p.SetCiphers("ALL:@SECLEVEL=0");
      p.SetVerifyCert(verify);
      p.SetCertCAFile(pki_->ca_cert);
      p.SetSNIHost("localhost");
    });
  };
  auto s = anonymous(true);
  EXPECT_EQ(s->LastError(), WSASYSNOTREADY);
  // With verification on, the plugin refuses the handshake itself and gives the reason in the
  // error text. No TLS layer is left enabled on the socket.
  EXPECT_NE(s->LastErrorDesc().find("server sent no certificate"), std::string::npos) << s->LastErrorDesc();
  EXPECT_FALSE(Plugin(*s).SSLEnabled());

  s.reset();  // s_server serves one connection at a time

  // Not verifying, the same server is reachable: the suite really was anonymous.
  s = anonymous(false);
  ASSERT_EQ(s->LastError(), 0) << s->LastErrorDesc();
  // ADH in the suite name marks anonymous Diffie-Hellman, which shows that no certificate took
  // part.
  EXPECT_NE(Plugin(*s).GetCipherName().find("ADH"), std::string::npos) << Plugin(*s).GetCipherName();
  // The plugin reports a non-zero verify result here instead of OpenSSL's untouched OK. A caller
  // who reads only this value cannot mistake the session for a verified one.
  EXPECT_NE(Plugin(*s).GetVerifyCert(), 0) << "nothing was verified";
  EXPECT_EQ(FetchStatusLine(*s), "HTTP/1.0 200 ok");
  s.reset();

  // There is no SetVerifyCert call: THTTPSend's socket is expected to verify by default. The same
  // anonymous server must therefore be refused, with the same reason as above.
  THTTPSend http;
  http.Sock()->SSL()->SetCiphers("ALL:@SECLEVEL=0");
  http.Sock()->SSL()->SetCertCAFile(pki_->ca_cert);
  EXPECT_FALSE(http.HTTPMethod("GET", "https://127.0.0.1:" + std::to_string(server.Port()) + "/"));
  EXPECT_EQ(http.Sock()->LastError(), WSASYSNOTREADY);
  EXPECT_NE(http.Sock()->LastErrorDesc().find("server sent no certificate"), std::string::npos)
      << http.Sock()->LastErrorDesc();
}

// Against a server that speaks only TLS 1.2, the client must settle on 1.2 with an ECDHE suite of
// at least 128 bits, and the session must still carry data.
TEST_F(SslPeers, ServerLimitedToTls12) {
  SServer server;
  ASSERT_TRUE(server.Start(*pki_, {"-tls1_2"})) << server.Log();
  auto s = TlsClient(server.Port(), [&](TSSLOpenSSL& p) {
    p.SetCertCAFile(pki_->ca_cert);
    p.SetSNIHost("localhost");
  });
  ASSERT_EQ(s->LastError(), 0) << s->LastErrorDesc();
  TSSLOpenSSL& p = Plugin(*s);
  EXPECT_EQ(p.GetSSLVersion(), "TLSv1.2");
  EXPECT_NE(p.GetCipherName().find("ECDHE"), std::string::npos) << p.GetCipherName();
  EXPECT_GE(p.GetCipherBits(), 128);
  EXPECT_EQ(FetchStatusLine(*s), "HTTP/1.0 200 ok");
}

// Pins and ranges against servers that speak one version each: a version
// the server speaks is the one used, anything else fails the handshake (or
// the set-up, for a range nothing can meet) with a TLS error.
TEST_F(SslPeers, ProtocolPinsAndRangesMeetOnlyTheServersVersion) {
  // Each server speaks a single version, so every row is tried against both servers and must meet
  // exactly the expectation in its column.
  SServer tls12;
  SServer tls13;
  ASSERT_TRUE(tls12.Start(*pki_, {"-tls1_2"})) << tls12.Log();
  ASSERT_TRUE(tls13.Start(*pki_, {"-tls1_3"})) << tls13.Log();
  struct Case {
    const char* name;
    TSSLType pin, min, max;
    const char* on12;  // version used, or "" for a failure
    const char* on13;
  };
  // How to read a row: "at most 1.2" caps the client at 1.2, so it meets the 1.2 server and fails
  // against the 1.3-only one. LT_all leaves the pin or the bound open. The rows "empty range" (min
  // 1.3, max 1.2), "pin outside the range" and "SSHv2 is no bound" fail against both servers.
  const Case cases[] = {
      {"negotiating", LT_all, LT_all, LT_all, "TLSv1.2", "TLSv1.3"},
      {"pin 1.2", LT_TLSv1_2, LT_all, LT_all, "TLSv1.2", ""},
      {"pin 1.3", LT_TLSv1_3, LT_all, LT_all, "", "TLSv1.3"},
      {"at least 1.2", LT_all, LT_TLSv1_2, LT_all, "TLSv1.2", "TLSv1.3"},
      {"at least 1.3", LT_all, LT_TLSv1_3, LT_all, "", "TLSv1.3"},
      {"at most 1.2", LT_all, LT_all, LT_TLSv1_2, "TLSv1.2", ""},
      {"1.0 to 1.1 excludes both", LT_all, LT_TLSv1, LT_TLSv1_1, "", ""},
      {"1.2 to 1.3", LT_all, LT_TLSv1_2, LT_TLSv1_3, "TLSv1.2", "TLSv1.3"},
      {"empty range", LT_all, LT_TLSv1_3, LT_TLSv1_2, "", ""},
      {"pin outside the range", LT_TLSv1_2, LT_TLSv1_3, LT_all, "", ""},
      {"SSHv2 is no bound", LT_all, LT_SSHv2, LT_all, "", ""},
  };
  for (const Case& c : cases) {
    // Pairs each server with the version its column expects, so one loop body covers both columns.
    for (const auto& [server, version] : {std::pair{&tls12, c.on12}, std::pair{&tls13, c.on13}}) {
      const std::string where = std::string(c.name) + " against " + (server == &tls12 ? "1.2" : "1.3");
      auto s = TlsClient(server->Port(), [&](TSSLOpenSSL& p) {
        p.SetCertCAFile(pki_->ca_cert);
        p.SetSNIHost("localhost");
        p.SetSSLType(c.pin);
        p.SetMinVersion(c.min);
        p.SetMaxVersion(c.max);
      });
      // A non-empty version means the handshake must succeed; an empty one means it must fail.
      if (*version) {
        ASSERT_EQ(s->LastError(), 0) << where << ": " << s->LastErrorDesc();
        EXPECT_EQ(Plugin(*s).GetSSLVersion(), version) << where;
        EXPECT_EQ(FetchStatusLine(*s), "HTTP/1.0 200 ok") << where;
      } else {
        EXPECT_EQ(s->LastError(), WSASYSNOTREADY) << where;
        EXPECT_NE(s->LastErrorDesc().find("TLS"), std::string::npos) << where << ": " << s->LastErrorDesc();
        // Besides the socket's error text, the plugin keeps its own description of what went
        // wrong.
        EXPECT_NE(Plugin(*s).LastErrorDesc(), "") << where << ": the plugin says why";
      }
    }
  }
}

// A kept-alive connection made under one version range does not serve a
// request under another.
TEST_F(SslPeers, KeptConnectionFollowsTheVersionRange) {
  // nginx accepts both 1.2 and 1.3 for localhost, so the client's range alone decides the version.
  tolvextest::NginxServer::Options options;
  options.tls_sites = {{"localhost", pki_->server_cert, pki_->server_key}};
  options.extra_http = "  ssl_protocols TLSv1.2 TLSv1.3;\n";
  tolvextest::NginxServer nginx(options);
  nginx.WriteFile("hello.txt", "hi\n");
  ASSERT_TRUE(nginx.Start()) << nginx.Log();
  THTTPSend http;
  // HTTP/1.1 keeps the connection open between requests. The steps check that a connection kept
  // from an earlier range is not reused once the range changes.
  http.SetProtocol("1.1");
  TCustomSSL* ssl = http.Sock()->SSL();
  ssl->SetCertCAFile(pki_->ca_cert);
  const struct {
    TSSLType min, max;
    const char* version;
  } steps[] = {{LT_all, LT_TLSv1_2, "TLSv1.2"}, {LT_TLSv1_3, LT_all, "TLSv1.3"}, {LT_all, LT_TLSv1_2, "TLSv1.2"}};
  for (const auto& step : steps) {
    ssl->SetMinVersion(step.min);
    ssl->SetMaxVersion(step.max);
    http.Clear();
    ASSERT_TRUE(http.HTTPMethod("GET", nginx.TlsUrl("localhost", "/hello.txt"))) << http.Sock()->LastErrorDesc();
    EXPECT_EQ(http.Document().DataString(), "hi\n");
    // After the request, GetSSLVersion reports the version of the session that carried it.
    EXPECT_EQ(ssl->GetSSLVersion(), step.version);
  }
}

// After a TLS 1.3 handshake the server's session tickets sit on the socket
// and make it look readable; the read that takes them must still end when
// its own timeout runs out, not the plugin's (60 s here), and the session
// goes on working afterwards.
TEST_F(SslPeers, Tls13ReadHonoursItsTimeoutDespiteSessionTickets) {
  SServer server;
  ASSERT_TRUE(server.Start(*pki_, {"-tls1_3"})) << server.Log();
  auto s = TlsClient(server.Port(), [&](TSSLOpenSSL& p) {
    p.SetCertCAFile(pki_->ca_cert);
    p.SetSNIHost("localhost");
    // The plugin timeout is raised to 60 s. A read that waited for this timeout instead of its own
    // 1 s would break the 20 s upper bound below.
    p.SetTimeout(60000);
  });
  ASSERT_EQ(s->LastError(), 0) << s->LastErrorDesc();
  EXPECT_EQ(Plugin(*s).GetSSLVersion(), "TLSv1.3");
  // No application data has been sent yet, so what makes the socket readable is the tickets the
  // server sends after the handshake.
  ASSERT_TRUE(s->CanRead(5000)) << "the tickets did not arrive";
  const auto start = Clock::now();
  // The read takes in the tickets, finds no data and must give up after its own 1000 ms with
  // WSAETIMEDOUT. The 500 ms floor shows that it actually waited.
  EXPECT_EQ(s->RecvPacket(1000), "");
  const auto spent = Clock::now() - start;
  EXPECT_EQ(s->LastError(), WSAETIMEDOUT) << s->LastErrorDesc();
  EXPECT_GE(spent, std::chrono::milliseconds(500));
  EXPECT_LT(spent, std::chrono::milliseconds(20000));
  // Afterwards the same session must still carry a request.
  EXPECT_EQ(FetchStatusLine(*s), "HTTP/1.0 200 ok") << s->LastErrorDesc();
}

// What the plugin says about the peer's certificate is what the openssl
// command prints for the same file.
TEST_F(SslPeers, PeerQueriesAgreeWithTheOpensslCommand) {
  SServer server;
  ASSERT_TRUE(server.Start(*pki_, {})) << server.Log();
  auto s = TlsClient(server.Port(), [&](TSSLOpenSSL& p) {
    p.SetCertCAFile(pki_->ca_cert);
    p.SetSNIHost("localhost");
  });
  ASSERT_EQ(s->LastError(), 0) << s->LastErrorDesc();
  std::string out;
  // The command prints one "name=value" line each for the subject, issuer, serial and MD5
  // fingerprint, and prints the subject hash alone, without '='. -nameopt compat selects the
  // one-line name format that the plugin's strings are compared against.
  ASSERT_EQ(RunCommand("openssl x509 -in " + pki_->server_cert +
                           " -noout -subject -issuer -serial -fingerprint -md5 -hash -nameopt compat",
                       &out),
            0)
      << out;
  std::map<std::string, std::string> fields;
  std::istringstream lines(out);
  // Splits each line at its first '=', so "serial=1000" becomes fields["serial"] = "1000", and a
  // name that contains '=' stays whole in the value. The only line without '=' is the hash.
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      fields["hash"] = line;
    } else {
      fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  TSSLOpenSSL& p = Plugin(*s);
  EXPECT_EQ(p.GetPeerSubject(), fields["subject"]);
  EXPECT_EQ(p.GetPeerIssuer(), fields["issuer"]);
  EXPECT_EQ(p.GetPeerName(), "localhost");
  // The command prints the serial in hex: "1000" read in base 16 is 4096, the number GetCertInfo
  // shows below.
  EXPECT_EQ(p.GetPeerSerialNo(), std::stoi(fields["serial"], nullptr, 16));
  char hash[16];
  // Eight lowercase hex digits with leading zeros, the form the command prints for the hash.
  std::snprintf(hash, sizeof hash, "%08x", p.GetPeerNameHash());
  EXPECT_EQ(hash, fields["hash"]);
  std::string fp;
  // Rebuilds the command's fingerprint form: uppercase hex pairs joined by colons, so the bytes
  // 0xAB 0x01 give "AB:01".
  for (unsigned char c : p.GetPeerFingerprint()) {
    char h[4];
    std::snprintf(h, sizeof h, fp.empty() ? "%02X" : ":%02X", c);
    fp += h;
  }
  EXPECT_EQ(fp, fields["md5 Fingerprint"]);
  EXPECT_NE(p.GetCertInfo().find("Serial Number: 4096 (0x1000)\r\n"), std::string::npos);
}

// Our server with a generated certificate, as OpenSSL's client and curl see it.
TEST_F(SslPeers, OwnServerAnswersOpensslClientAndCurl) {
  // The server side does not ask for client certificates, so verification is off.
  auto srv = NewSocket();
  Plugin(*srv).SetVerifyCert(false);
  std::vector<bool> accepted;
  ScriptedServer server([&](ScriptConn& c) {
    // srv gets its own duplicate of the accepted descriptor, so its CloseSocket does not close the
    // descriptor ScriptConn keeps.
    srv->SetSocket(static_cast<TSocket>(::dup(c.fd())));
    // Runs the server handshake on that descriptor. The outcome is collected here and checked only
    // after Stop, outside the script.
    const bool ok = Plugin(*srv).Accept();
    accepted.push_back(ok);
    if (ok) {
      // RecvString returns a line without its ending, so s_client's "ping\r\n" arrives as "ping".
      // Anything else is taken as curl's request: its head is read until the empty line, which
      // comes back as an empty string, and then the fixed answer is sent.
      const std::string first = srv->RecvString(10000);
      if (first == "ping") {
        srv->SendString("pong\n");
      } else {
        while (srv->LastError() == 0 && !srv->RecvString(10000).empty()) {
        }
        srv->SendString("HTTP/1.0 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nhello\n");
      }
    }
    srv->CloseSocket();
  });
  std::string out;
  // -ign_eof keeps s_client reading after printf's input ends, so the "pong" line is still
  // printed. -brief prints the protocol and peer-certificate lines checked below, and timeout caps
  // the run at 20 s.
  RunCommand(
      "printf 'ping\\r\\n' | timeout 20 openssl s_client -brief -ign_eof -connect 127.0.0.1:" + server.PortText(),
      &out);
  EXPECT_NE(out.find("pong"), std::string::npos) << out;
  EXPECT_NE(out.find("Protocol version: TLSv1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("Peer certificate: C = CZ, CN = "), std::string::npos) << out;
  if (!tolvextest::FindProgram("curl").empty()) {
    // -k is needed because no store trusts the generated certificate.
    EXPECT_EQ(RunCommand("curl -k -s -S --max-time 20 https://127.0.0.1:" + server.PortText() + "/", &out), 0) << out;
    EXPECT_EQ(out, "hello\n");
  }
  server.Stop();
  // Every accepted connection, from s_client and from curl, must have completed the server
  // handshake.
  for (const bool ok : accepted) EXPECT_TRUE(ok);
}

// --- A relay between our client and s_server that spoils the first record
// of application data: TLS 1.2 keeps handshake and data records apart by
// their type byte (22 and 23).

int ConnectRaw(int port) {
  // A plain loopback TCP connection with no TLS; the result is -1 when connect fails. SOCK_CLOEXEC
  // keeps the descriptor out of programs started later.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Close passes on half a record and then closes. Stall does the same but holds the connection for
// 3 s first, so the client is left waiting rather than reset.
enum class Spoil { Close, Stall };

// Relays one client to s_server. Client bytes go straight to the backend; backend bytes are held
// in pending and passed on one whole record at a time. A record is a 5-byte header (type, two
// version bytes, two big-endian length bytes) followed by its body. The first record of type 23 is
// sent cut short, and that ends the relay.
ScriptedServer::Script RecordSpoiler(int backend_port, Spoil how) {
  return [=](ScriptConn& c) {
    const int back = ConnectRaw(backend_port);
    if (back < 0) return;
    std::string pending;  // from the backend, not yet passed on
    // Ten seconds bound a relay whose peers both stop talking.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      pollfd fds[2] = {{c.fd(), POLLIN, 0}, {back, POLLIN, 0}};
      // The 100 ms poll keeps the deadline checked while nothing arrives.
      if (::poll(fds, 2, 100) <= 0) continue;
      char buf[16384];
      if (fds[0].revents) {
        const ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
        // Either side closing or failing ends the relay.
        if (n <= 0) break;
        ::send(back, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      if (fds[1].revents) {
        const ssize_t n = ::recv(back, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
      }
      while (pending.size() >= 5) {
        // For example, the length bytes 0x01 0x20 give 288.
        const size_t len = (static_cast<unsigned char>(pending[3]) << 8) | static_cast<unsigned char>(pending[4]);
        if (pending[0] == 23) {
          // 5 + len/2: for len 288 that is the header plus 144 of the 288 body bytes. If fewer
          // bytes have arrived, substr sends what there is, which is still short of the record.
          c.Send(pending.substr(0, 5 + len / 2));
          if (how == Spoil::Stall) c.Sleep(3000);
          ::close(back);
          return;  // ScriptConn closes the client side
        }
        // Handshake records are passed on only when whole; a partial one waits for the next read.
        if (pending.size() < 5 + len) break;
        c.Send(pending.substr(0, 5 + len));
        pending.erase(0, 5 + len);
      }
    }
    ::close(back);
  };
}

// The backend is pinned to TLS 1.2 because under TLS 1.3 encrypted handshake records also carry
// type 23, so the relay would cut the handshake instead of the first data record.
TEST_F(SslPeers, RecordCutShortFailsTheReadWithinTheTimeout) {
  SServer backend;
  ASSERT_TRUE(backend.Start(*pki_, {"-tls1_2"})) << backend.Log();
  for (const Spoil how : {Spoil::Close, Spoil::Stall}) {
    ScriptedServer relay(RecordSpoiler(backend.Port(), how));
    auto s = TlsClient(relay.Port(), [](TSSLOpenSSL& p) {
      p.SetVerifyCert(false);
      // The plugin timeout matches the 400 ms the read is given below.
      p.SetTimeout(400);
    });
    ASSERT_EQ(s->LastError(), 0) << s->LastErrorDesc();
    const auto start = Clock::now();
    // The read's own timeout bounds the wait for the rest of the record.
    s->SendString("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(s->RecvString(400), "");
    // A stream that ends inside a record ends without close_notify.
    EXPECT_EQ(s->LastError(), how == Spoil::Close ? WSAECONNRESET : WSAETIMEDOUT) << s->LastErrorDesc();
    EXPECT_FALSE(s->PeerClosedOrderly());
    EXPECT_NE(Plugin(*s).LastError(), 0);
    // 2500 ms is below Stall's 3 s sleep, so the read must have ended on its own timeout, not on
    // the relay closing.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
  }
}

// --- HTTPS through THTTPSend: nginx with one site per server name.

TEST_F(SslPeers, HttpsFetchesVerifyTheNameTheClientAsksFor) {
  // Two sites on one nginx: other.test carries other_cert with the same key, so the server name
  // sent decides which certificate comes back.
  tolvextest::NginxServer::Options options;
  options.tls_sites = {{"localhost", pki_->server_cert, pki_->server_key},
                       {"other.test", pki_->other_cert, pki_->server_key}};
  tolvextest::NginxServer nginx(options);
  nginx.WriteFile("hello.txt", "hi\n");
  ASSERT_TRUE(nginx.Start()) << nginx.Log();

  struct Case {
    const char* name;
    std::string url;
    std::string sni;  // preset by the owner; "" lets the client use the URL's host
    std::string ca_file;
    bool verify;
    bool ok;
  };
  // The failing rows expect a verify error: a server name nginx has no site for, and an empty CA
  // file, which leaves the test CA untrusted. With verification off, the same unknown name goes
  // through.
  const Case cases[] = {
      {"by name", nginx.TlsUrl("localhost", "/hello.txt"), "", pki_->ca_cert, true, true},
      {"by address", nginx.TlsUrl("127.0.0.1", "/hello.txt"), "", pki_->ca_cert, true, true},
      {"owner's server name picks the other site", nginx.TlsUrl("127.0.0.1", "/hello.txt"), "other.test", pki_->ca_cert,
       true, true},
      {"name nginx has no site for", nginx.TlsUrl("127.0.0.1", "/hello.txt"), "unknown.test", pki_->ca_cert, true,
       false},
      {"system trust store only", nginx.TlsUrl("localhost", "/hello.txt"), "", "", true, false},
      {"not verifying", nginx.TlsUrl("localhost", "/hello.txt"), "unknown.test", "", false, true},
  };
  for (const Case& c : cases) {
    THTTPSend http;
    TCustomSSL* ssl = http.Sock()->SSL();
    ASSERT_EQ(ssl->LibName(), "ssl_openssl") << "start-up registers the OpenSSL plugin";
    ssl->SetCertCAFile(c.ca_file);
    ssl->SetVerifyCert(c.verify);
    ssl->SetSNIHost(c.sni);
    std::string peer;
    // The hook records which name the checked certificate was for, and accepts it.
    ssl->SetOnVerifyCert([&](TCustomSSL* Sender) {
      peer = Sender->GetPeerName();
      return true;
    });
    const bool ok = http.HTTPMethod("GET", c.url);
    EXPECT_EQ(ok, c.ok) << c.name << ": " << http.Sock()->LastErrorDesc();
    // Whatever SNIHost the owner preset, it must read empty after the request.
    EXPECT_EQ(ssl->SNIHost(), "") << c.name;
    if (c.ok) {
      EXPECT_EQ(http.ResultCode(), 200) << c.name;
      EXPECT_EQ(http.Document().DataString(), "hi\n") << c.name;
      if (c.verify) {
        // With other.test preset, the peer is the other site; every other passing row reaches the
        // localhost certificate.
        EXPECT_EQ(peer, c.sni == "other.test" ? "other.test" : "localhost") << c.name;
      }
    } else {
      EXPECT_EQ(http.Sock()->LastError(), WSASYSNOTREADY) << c.name;
      EXPECT_NE(http.Sock()->LastErrorDesc().find("certificate verify failed"), std::string::npos)
          << c.name << ": " << http.Sock()->LastErrorDesc();
      // The failure must be classed as a peer-certificate error in the TLS phase, not as a generic
      // network error.
      EXPECT_EQ(http.ErrorCategory(), TErrorCategory::ecPeerCertificate) << c.name << ": " << http.ErrorText();
      EXPECT_EQ(http.ErrorPhase(), TExchangePhase::epTLS) << c.name;
    }
  }
}

// Through a proxy the remote address is the proxy's: without an SNIHost the
// client checks the certificate against the target it asked the proxy for.
TEST_F(SslPeers, HttpsThroughProxiesVerifiesTheTarget) {
  tolvextest::NginxServer::Options options;
  options.tls_sites = {{"localhost", pki_->server_cert, pki_->server_key}};
  tolvextest::NginxServer nginx(options);
  nginx.WriteFile("hello.txt", "hi\n");
  ASSERT_TRUE(nginx.Start()) << nginx.Log();
  // The port of nginx's TLS listener, which is the target reached through both proxies.
  const std::string port = std::to_string(nginx.TlsPort());

  // tinyproxy provides HTTP proxying and tunnels, and danted provides SOCKS. If either is missing,
  // the test fails with its reason.
  auto tinyproxy = tolvextest::ProxyPeer::Tinyproxy();
  ASSERT_TRUE(tinyproxy->Ok()) << tinyproxy->Why();
  auto danted = tolvextest::ProxyPeer::Danted();
  ASSERT_TRUE(danted->Ok()) << danted->Why();

  {
    // First a plain THTTPSend fetch through the HTTP proxy, as a baseline.
    THTTPSend http;
    http.SetProxyHost(tinyproxy->Host());
    http.SetProxyPort(tinyproxy->PortText());
    http.Sock()->SSL()->SetCertCAFile(pki_->ca_cert);
    ASSERT_TRUE(http.HTTPMethod("GET", nginx.TlsUrl("localhost", "/hello.txt"))) << http.Sock()->LastErrorDesc();
    EXPECT_EQ(http.ResultCode(), 200);
    EXPECT_EQ(http.Document().DataString(), "hi\n");
  }

  // A server of our own with the certificate for another name.
  ScriptedServer other([&](ScriptConn& c) {
    auto s = NewSocket();
    s->SetSocket(static_cast<TSocket>(::dup(c.fd())));
    Plugin(*s).SetVerifyCert(false);
    Plugin(*s).SetCertificateFile(pki_->other_cert);
    Plugin(*s).SetPrivateKeyFile(pki_->server_key);
    Plugin(*s).Accept();
    s->CloseSocket();
  });
  // The two ways to route a raw socket: an HTTP tunnel through tinyproxy, or SOCKS through danted.
  const auto tunnel = [&](TTCPBlockSocket& s) {
    s.SetHTTPTunnelIP(tinyproxy->Host());
    s.SetHTTPTunnelPort(tinyproxy->PortText());
  };
  const auto socks = [&](TTCPBlockSocket& s) {
    s.SetSocksIP(danted->Host());
    s.SetSocksPort(danted->PortText());
  };
  struct Case {
    const char* name;
    std::function<void(TTCPBlockSocket&)> via;
    std::string target;
    std::string port;
    bool ok;
  };
  const Case cases[] = {
      {"HTTP tunnel to localhost", tunnel, "localhost", port, true},
      {"SOCKS5 to localhost", socks, "localhost", port, true},
      {"SOCKS5 to 127.0.0.1", socks, "127.0.0.1", port, true},
      {"HTTP tunnel to a server for another name", tunnel, "localhost", other.PortText(), false},
      {"SOCKS5 to a server for another name", socks, "localhost", other.PortText(), false},
  };
  for (const Case& c : cases) {
    auto s = NewSocket();
    c.via(*s);
    // The socket's remote address is now the proxy's, so the name to check can only come from
    // c.target. The failing rows ask for localhost on the port of other, whose certificate is not
    // for that name.
    s->Connect(c.target, c.port);
    ASSERT_EQ(s->LastError(), 0) << c.name << ": " << s->LastErrorDesc();
    Plugin(*s).SetCertCAFile(pki_->ca_cert);
    s->SSLDoConnect();
    if (c.ok) {
      ASSERT_EQ(s->LastError(), 0) << c.name << ": " << s->LastErrorDesc();
      // Host: localhost names the only site nginx serves.
      s->SendString("GET /hello.txt HTTP/1.0\r\nHost: localhost\r\n\r\n");
      EXPECT_EQ(s->RecvString(5000), "HTTP/1.1 200 OK") << c.name;
    } else {
      EXPECT_EQ(s->LastError(), WSASYSNOTREADY) << c.name;
      EXPECT_NE(s->LastErrorDesc().find("certificate verify failed"), std::string::npos) << c.name;
      EXPECT_EQ(Plugin(*s).GetVerifyCert(), 62) << c.name;  // host name mismatch
    }
  }
}

}  // namespace

// One client resumes its last session with the next connection, but only
// where a full handshake would check the same things: the same peer and
// name, the same trust settings. A change falls back to a full handshake
// with its verification, so a session never carries a check past a change.
TEST_F(SslPeers, ClientResumesSessionsOnlyUnderTheSameVerification) {
  tolvextest::NginxServer::Options options;
  options.tls_sites = {{"localhost", pki_->server_cert, pki_->server_key},
                       {"other.test", pki_->other_cert, pki_->server_key}};
  tolvextest::NginxServer nginx(options);
  nginx.WriteFile("hello.txt", "hi\n");
  ASSERT_TRUE(nginx.Start()) << nginx.Log();

  THTTPSend http;  // HTTP/1.0: a new connection for every request
  TCustomSSL* ssl = http.Sock()->SSL();
  int handshakes = 0;
  bool reused = false;
  std::string peer;
  // The hook runs once per handshake that got as far as verification. It records whether OpenSSL
  // resumed a session and whose certificate it was, and accepts only a clean result (0).
  ssl->SetOnVerifyCert([&](TCustomSSL* Sender) {
    ++handshakes;
    reused = dynamic_cast<TSSLOpenSSL*>(Sender)->SessionReused();
    peer = Sender->GetPeerName();
    return Sender->GetVerifyCert() == 0;
  });
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string host;
    bool ok;
    bool reused;
    std::string peer;
  };
  const Step steps[] = {
      {"first connection", [&] { ssl->SetCertCAFile(pki_->ca_cert); }, "localhost", true, false, "localhost"},
      {"same peer and settings", [] {}, "localhost", true, true, "localhost"},
      {"again", [] {}, "localhost", true, true, "localhost"},
      {"another name at the same address", [] {}, "127.0.0.1", true, false, "localhost"},
      {"that name again", [] {}, "127.0.0.1", true, true, "localhost"},
      {"the owner's server name", [&] { ssl->SetSNIHost("other.test"); }, "127.0.0.1", true, false, "other.test"},
      {"no trusted CA any more", [&] { ssl->SetCertCAFile(""); }, "localhost", false, false, ""},
      {"trusted again: a full handshake", [&] { ssl->SetCertCAFile(pki_->ca_cert); }, "localhost", true, false,
       "localhost"},
      {"not verifying", [&] { ssl->SetVerifyCert(false); }, "localhost", true, false, ""},
      {"verifying again after a session made without", [&] { ssl->SetVerifyCert(true); }, "localhost", true, false,
       "localhost"},
  };
  for (const Step& s : steps) {
    s.change();
    handshakes = 0;
    reused = false;
    peer.clear();
    http.Clear();  // the last body would go out as this request's
    const bool ok = http.HTTPMethod("GET", nginx.TlsUrl(s.host, "/hello.txt"));
    EXPECT_EQ(ok, s.ok) << s.name << ": " << http.Sock()->LastErrorDesc();
    if (s.ok) {
      EXPECT_EQ(http.Document().DataString(), "hi\n") << s.name;
      // With verification off, the hook's results are not checked; the peer in the "not verifying"
      // row is never compared.
      if (ssl->VerifyCert()) {
        EXPECT_EQ(handshakes, 1) << s.name;
        EXPECT_EQ(reused, s.reused) << s.name;
        EXPECT_EQ(peer, s.peer) << s.name;
      }
    } else {
      EXPECT_EQ(http.Sock()->LastError(), WSASYSNOTREADY) << s.name;
      EXPECT_EQ(handshakes, 0) << s.name << ": the hook runs only after a verified handshake";
    }
  }
}

// TLS 1.3 hands out its tickets after the handshake: the session kept when
// the connection ends is the one that can resume.
TEST_F(SslPeers, ClientResumesTls13SessionsOfOpensslServer) {
  SServer server;
  ASSERT_TRUE(server.Start(*pki_, {"-tls1_3"})) << server.Log();
  // One socket serves three connections. Its plugin settings stay in place between them, and
  // CloseSocket after each connection lets the next Connect start anew.
  TTCPBlockSocket s(SSLClassOf<TSSLOpenSSL>());
  Plugin(s).SetCertCAFile(pki_->ca_cert);
  Plugin(s).SetSNIHost("localhost");
  Plugin(s).SetTimeout(5000);
  for (int i = 0; i < 3; ++i) {
    s.Connect("127.0.0.1", std::to_string(server.Port()));
    ASSERT_EQ(s.LastError(), 0);
    s.SSLDoConnect();
    ASSERT_EQ(s.LastError(), 0) << s.LastErrorDesc();
    EXPECT_EQ(Plugin(s).GetSSLVersion(), "TLSv1.3");
    // Only the first connection runs a full handshake. The second and third resume the session
    // kept when the previous connection closed.
    EXPECT_EQ(Plugin(s).SessionReused(), i > 0) << "connection " << i;
    // A resumed session must still report a clean verify result and the peer name.
    EXPECT_EQ(Plugin(s).GetVerifyCert(), 0) << "connection " << i;
    EXPECT_EQ(Plugin(s).GetPeerName(), "localhost") << "connection " << i;
    EXPECT_EQ(FetchStatusLine(s), "HTTP/1.0 200 ok") << "connection " << i;
    s.CloseSocket();
  }
}
