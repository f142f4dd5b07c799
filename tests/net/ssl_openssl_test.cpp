/*
 * Exercises the OpenSSL-backed TLS plugin of the blocking TCP socket against in-process scripted
 * servers. Each test builds a socket whose plugin is a TSSLOpenSSL, adjusts it through a Configure
 * callback, runs a client or server handshake, then checks the socket's and the plugin's error
 * codes, error texts and session getters. TlsServer wraps a plugin-driven Accept into a
 * ScriptedServer script and can record the outcome in a mutex-guarded ServerSide. TlsClient
 * connects over TCP, applies the configuration and calls SSLDoConnect, then leaves the socket for
 * the test to inspect. Certificates and keys come from the shared TestPki, and generated
 * certificates are checked with the openssl command-line tool.
 */
#include <tolvex/ssl_openssl.h>

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <tolvex/tolvexsock.h>
#include <tolvex/tolvexutil.h>
#include "peer_process.h"
#include "scripted_server.h"
#include "test_pki.h"

using namespace tolvex;
using tolvextest::ReadFileBytes;
using tolvextest::RunCommand;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;
using tolvextest::TestPki;

namespace {

using Configure = std::function<void(TSSLOpenSSL&)>;
using Clock = std::chrono::steady_clock;

// Every caller passes a socket built with SSLClassOf<TSSLOpenSSL>. For any other plugin class the
// cast yields null, and the dereference that follows is undefined.
TSSLOpenSSL& Plugin(TTCPBlockSocket& s) { return *dynamic_cast<TSSLOpenSSL*>(s.SSL()); }

// Names the plugin class explicitly, so these sockets get TSSLOpenSSL whatever the process-wide
// SSLImplementation is at the time.
std::unique_ptr<TTCPBlockSocket> NewSocket() { return std::make_unique<TTCPBlockSocket>(SSLClassOf<TSSLOpenSSL>()); }

// Throws instead of returning null, so a test run without the test PKI fails at its first use
// rather than dereferencing a null pointer.
const TestPki& Pki() {
  const TestPki* pki = tolvextest::GetTestPki();
  if (!pki) throw std::runtime_error("no test PKI");
  return *pki;
}

// What the server side of one connection saw.
struct ServerSide {
  // Held by the server script while it writes the fields below. Tests read the fields only after
  // stopping the server.
  std::mutex mu;
  // accepted, error and error_desc copy Accept's result and the plugin's LastError and
  // LastErrorDesc right after the handshake.
  bool accepted = false;
  int32_t error = 0;
  std::string error_desc;
  std::string certificate;  // the server plugin's Certificate after Accept
};

// A TLS server of our own: each accepted connection gets a TSSLOpenSSL
// session (configured by `configure`), then `body` runs on it.
ScriptedServer::Script TlsServer(Configure configure, std::function<void(TTCPBlockSocket&)> body,
                                 ServerSide* side = nullptr) {
  // Captures configure, body and side by value. The ServerSide that side points to must outlive
  // the server running this script.
  return [=](ScriptConn& c) {
    auto s = NewSocket();
    // Works on a dup of the connection's descriptor, so CloseSocket at the end closes only the
    // copy and leaves the ScriptConn's own fd to it.
    s->SetSocket(static_cast<TSocket>(::dup(c.fd())));
    TSSLOpenSSL& p = Plugin(*s);
    // Server defaults go first so that configure, applied next, can override them.
    p.SetVerifyCert(false);
    p.SetTimeout(5000);
    if (configure) configure(p);
    const bool ok = p.Accept();
    // The outcome is stored before body runs, so it is available even when body blocks or fails.
    if (side) {
      std::lock_guard<std::mutex> lock(side->mu);
      side->accepted = ok;
      side->error = p.LastError();
      side->error_desc = p.LastErrorDesc();
      side->certificate = p.Certificate();
    }
    // body runs only after a successful Accept. The socket is closed in either case.
    if (ok && body) body(*s);
    s->CloseSocket();
  };
}

// Connects to the server and runs the client handshake.
std::unique_ptr<TTCPBlockSocket> TlsClient(int port, const Configure& configure) {
  auto s = NewSocket();
  s->Connect("127.0.0.1", std::to_string(port));
  // EXPECT rather than ASSERT, so the handshake is still attempted and the test reports both
  // failures.
  EXPECT_EQ(s->LastError(), 0) << "TCP connect";
  // The 5 s timeout is set before configure, so a case can shorten it; the fault table sets 400 ms
  // this way.
  Plugin(*s).SetTimeout(5000);
  if (configure) configure(Plugin(*s));
  // The handshake result is not checked here. It stays in the socket's LastError and LastErrorDesc
  // for the caller.
  s->SSLDoConnect();
  return s;
}

// Answers one line with an "echo:" prefix. RecvString drops the line ending, so "hello\r\n" from
// the client comes back as "echo:hello\r\n", which the client's RecvString reads as "echo:hello".
void EchoLine(TTCPBlockSocket& s) {
  const std::string line = s.RecvString(5000);
  s.SendString("echo:" + line + "\r\n");
}

// Pairs whichever certificate is given with the server key from the test PKI.
Configure ServerCert(const std::string& cert) {
  return [cert](TSSLOpenSSL& p) {
    p.SetCertificateFile(cert);
    p.SetPrivateKeyFile(Pki().server_key);
  };
}

// The output of `openssl dgst -r` begins with the digest in lowercase hex, then a separator and
// the file name. substr keeps the 32 hex digits of the MD5 digest.
std::string Md5Hex(const std::string& der) {
  tolvextest::TempDir dir;
  std::string out;
  RunCommand("openssl dgst -md5 -r " + dir.Write("c.der", der), &out);
  return out.substr(0, 32);
}

// Two lowercase digits per byte, high nibble first, matching openssl's output. For example, byte
// 0xA7 gives digits[10] then digits[7], which is "a7".
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned char c : bytes) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

TEST(SslOpenSsl, NewPluginHasDefaultsAndNoSession) {
  auto s = NewSocket();
  TSSLOpenSSL& p = Plugin(*s);
  EXPECT_EQ(p.LibName(), "ssl_openssl");
  // rfind with position 0 is a prefix test: it returns 0 only when the version text starts with
  // "OpenSSL ".
  EXPECT_EQ(p.LibVersion().rfind("OpenSSL ", 0), 0u) << p.LibVersion();
  EXPECT_EQ(p.Ciphers(), "DEFAULT");
  EXPECT_TRUE(p.VerifyCert());
  EXPECT_EQ(p.GetVerifyCert(), 1);
  EXPECT_EQ(p.GetCipherBits(), 0);
  EXPECT_EQ(p.GetCipherAlgBits(), 0);
  EXPECT_EQ(p.WaitingData(), 0);
  EXPECT_EQ(p.GetSSLVersion(), "");
  EXPECT_EQ(p.GetCipherName(), "");
  EXPECT_EQ(p.GetPeerSubject(), "");
  EXPECT_EQ(p.GetPeerSerialNo(), -1);
  EXPECT_EQ(p.GetPeerNameHash(), 0u);
  EXPECT_EQ(p.GetPeerFingerprint(), "");
  EXPECT_EQ(p.GetCertInfo(), "");
  // No connection: nothing happens, no error.
  EXPECT_FALSE(p.Connect());
  EXPECT_FALSE(p.Accept());
  EXPECT_EQ(p.LastError(), 0);
  EXPECT_FALSE(p.SSLEnabled());
  char buf[4];
  EXPECT_LT(p.RecvBuffer(buf, 4), 0);
  EXPECT_NE(p.LastError(), 0);
}

// The callback copies at most size-1 bytes of the key password, NUL-terminates them and returns
// the count. With size 5, "abcdefgh" becomes "abcd" and the result is 4; with size 8 it becomes
// "abcdefg" and 7. The write flag (0 or 1) makes no difference.
TEST(SslOpenSsl, PasswordCallbackCutsToTheBufferAndTerminates) {
  auto s = NewSocket();
  Plugin(*s).SetKeyPassword("abcdefgh");
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(PasswordCallback(buf, 5, 0, s->SSL()), 4);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(PasswordCallback(buf, 8, 1, s->SSL()), 7);
  EXPECT_STREQ(buf, "abcdefg");
  // A null user pointer yields an empty string and 0. With size 0, only the return value is
  // checked.
  EXPECT_EQ(PasswordCallback(buf, 8, 0, nullptr), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(PasswordCallback(buf, 0, 0, s->SSL()), 0);
}

// Versions OpenSSL 3 cannot offer fail set-up without an OpenSSL error; the
// socket then reports 10091 with the plugin's text.
TEST(SslOpenSsl, UnsupportedProtocolChoicesFailSetUp) {
  // The server only reads, so a refused protocol choice must be reported by the client's set-up
  // itself.
  ScriptedServer server([](ScriptConn& c) { c.RecvSome(2000); });
  for (const TSSLType type : {LT_SSLv2, LT_SSLv3, LT_TLSv1_1, LT_SSHv2}) {
    auto s = TlsClient(server.Port(), [type](TSSLOpenSSL& p) { p.SetSSLType(type); });
    EXPECT_EQ(s->LastError(), WSASYSNOTREADY) << int(type);
    // The plugin's own code stays 0 because no OpenSSL error was raised. The failure appears only
    // as the socket's WSASYSNOTREADY and its text.
    EXPECT_EQ(Plugin(*s).LastError(), 0) << int(type);
    EXPECT_EQ(s->LastErrorDesc(), "TLS: the chosen protocol version is not available");
    EXPECT_FALSE(Plugin(*s).SSLEnabled());
  }
}

// A server plugin without any certificate makes one for the peer's host
// name and keeps it for its next session.
TEST(SslOpenSsl, SelfSignedServerTalksAndReusesItsCertificate) {
  // One plugin serves both connections. Its socket handle is swapped for each connection through
  // SetSocket, so a certificate made in the first session is still there for the second.
  auto srv = NewSocket();  // one plugin for both connections
  TSSLOpenSSL& sp = Plugin(*srv);
  sp.SetVerifyCert(false);
  std::mutex mu;
  std::vector<std::string> certs;
  std::vector<bool> accepted;
  // The script runs on the server's thread, hence the mutex around the shared vectors.
  ScriptedServer server([&](ScriptConn& c) {
    srv->SetSocket(static_cast<TSocket>(::dup(c.fd())));
    const bool ok = sp.Accept();
    {
      std::lock_guard<std::mutex> lock(mu);
      accepted.push_back(ok);
      certs.push_back(sp.Certificate());
    }
    if (ok) EchoLine(*srv);
    srv->CloseSocket();
  });
  const std::string host = srv->ResolveIPToName("127.0.0.1");
  std::vector<std::string> fingerprints;
  // Two rounds, so the second handshake shows whether the server reused its certificate.
  for (int round = 0; round < 2; ++round) {
    auto s = TlsClient(server.Port(), [](TSSLOpenSSL& p) { p.SetVerifyCert(false); });
    ASSERT_EQ(s->LastError(), 0) << s->LastErrorDesc();
    TSSLOpenSSL& p = Plugin(*s);
    EXPECT_TRUE(p.SSLEnabled());
    s->SendString("hello\r\n");
    EXPECT_EQ(s->RecvString(5000), "echo:hello");
    EXPECT_EQ(p.GetSSLVersion(), "TLSv1.3");
    EXPECT_FALSE(p.GetCipherName().empty());
    EXPECT_GE(p.GetCipherBits(), 128);
    EXPECT_EQ(p.GetCipherAlgBits(), p.GetCipherBits());
    EXPECT_EQ(p.GetPeerSubject(), "/C=CZ/CN=" + host);
    // Issuer equal to subject shows the certificate signs itself.
    EXPECT_EQ(p.GetPeerIssuer(), p.GetPeerSubject());
    EXPECT_EQ(p.GetPeerName(), host);
    EXPECT_EQ(p.GetPeerSerialNo(), 0);
    EXPECT_NE(p.GetPeerNameHash(), 0u);
    fingerprints.push_back(p.GetPeerFingerprint());
    const std::string info = p.GetCertInfo();
    EXPECT_NE(info.find("Certificate:\r\n"), std::string::npos);
    // Walks every LF in the certificate dump. Each must be preceded by a CR, and i > 0 keeps the
    // info[i - 1] lookup in range.
    for (size_t i = info.find('\n'); i != std::string::npos; i = info.find('\n', i + 1)) {
      ASSERT_TRUE(i > 0 && info[i - 1] == '\r') << "bare LF at " << i;
    }
    // After the close the session is gone: SSLEnabled is false and the peer getters return empty
    // values.
    s->CloseSocket();
    EXPECT_FALSE(p.SSLEnabled());
    EXPECT_EQ(p.GetPeerSubject(), "") << "no session after the close";
  }
  // Stopping the server first ends its thread, so the vectors can be read without the lock.
  server.Stop();
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_TRUE(accepted[0] && accepted[1]);
  ASSERT_FALSE(certs[0].empty());
  EXPECT_EQ(certs[0], certs[1]);
  // The fingerprint is the raw MD5 of the certificate's DER encoding.
  ASSERT_EQ(fingerprints[0].size(), 16u);
  EXPECT_EQ(fingerprints[0], fingerprints[1]);
  // The fingerprint is raw bytes, so it is hex-encoded before comparing it with openssl's MD5 of
  // the same DER certificate.
  EXPECT_EQ(Hex(fingerprints[0]), Md5Hex(certs[0]));
}

TEST(SslOpenSsl, GeneratedCertificateHasTheAdvertisedFields) {
  auto s = NewSocket();
  TSSLOpenSSL& p = Plugin(*s);
  // On success the certificate and the private key are both held in memory as DER.
  ASSERT_TRUE(p.CreateSelfSignedCert("node.example"));
  ASSERT_FALSE(p.Certificate().empty());
  ASSERT_FALSE(p.PrivateKey().empty());
  tolvextest::TempDir dir;
  const std::string cert = dir.Write("c.der", p.Certificate());
  const std::string key = dir.Write("k.der", p.PrivateKey());
  std::string out;
  // A single openssl call prints the text dump, the serial, subject and issuer, and the dates.
  // `-nameopt compat` gives the slash form "/C=CZ/CN=…" that the checks below search for.
  ASSERT_EQ(RunCommand("openssl x509 -inform DER -in " + cert +
                           " -noout -text -serial -subject -issuer -nameopt compat -dates",
                       &out),
            0)
      << out;
  EXPECT_NE(out.find("Version: 3 (0x2)"), std::string::npos) << out;
  EXPECT_NE(out.find("serial=00"), std::string::npos) << out;
  EXPECT_NE(out.find("subject=/C=CZ/CN=node.example"), std::string::npos) << out;
  EXPECT_NE(out.find("issuer=/C=CZ/CN=node.example"), std::string::npos) << out;
  EXPECT_NE(out.find("Public-Key: (2048 bit)"), std::string::npos) << out;
  EXPECT_NE(out.find("Exponent: 65537"), std::string::npos) << out;
  EXPECT_NE(out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << out;
  // Valid from a day ago for 60 days.
  const std::string pem = dir.Path() + "/c.pem";
  ASSERT_EQ(RunCommand("openssl x509 -inform DER -in " + cert + " -out " + pem), 0);
  // checkend passes when the certificate is still valid that many seconds from now. It must pass
  // at 59 days (5097600 s) and fail at 60 days plus 600 s (5184600 s).
  EXPECT_EQ(RunCommand("openssl x509 -in " + pem + " -noout -checkend " + std::to_string(59 * 86400)), 0);
  EXPECT_NE(RunCommand("openssl x509 -in " + pem + " -noout -checkend " + std::to_string(60 * 86400 + 600)), 0);
  // Verifying at now minus one day minus 600 s must fail and at now minus one day plus 600 s must
  // pass, which places the start of validity about a day before creation, within ten minutes.
  EXPECT_NE(RunCommand(
                "openssl verify -CAfile " + pem + " -attime " + std::to_string(time(nullptr) - 86400 - 600) + " " + pem,
                &out),
            0)
      << "valid before it was made: " << out;
  EXPECT_EQ(RunCommand(
                "openssl verify -CAfile " + pem + " -attime " + std::to_string(time(nullptr) - 86400 + 600) + " " + pem,
                &out),
            0)
      << out;
  // Signed with its own key, and the key is an RSA key in DER.
  EXPECT_EQ(RunCommand("openssl verify -check_ss_sig -CAfile " + pem + " " + pem, &out), 0) << out;
  EXPECT_EQ(RunCommand("openssl rsa -inform DER -in " + key + " -noout -check", &out), 0) << out;
  // What it generated loads again as certificate and key from memory.
  p.SetVerifyCert(false);
  // Prepare(true) builds a context from the certificate and key held in memory. DeInit releases it
  // before the socket goes away.
  EXPECT_TRUE(p.Prepare(true)) << p.LastErrorDesc();
  EXPECT_EQ(p.LastError(), 0);
  p.DeInit();
}

// One way of giving the plugin credentials, and whether Prepare(false) should accept it.
struct KeyCase {
  const char* name;
  std::function<void(TSSLOpenSSL&, const TestPki&)> set;
  bool ok;
  const char* error_part;  // expected in LastErrorDesc when it fails ("" = any text)
};

TEST(SslOpenSsl, LocalCertificatesAndKeysLoadFromEveryForm) {
  const TestPki& pki = Pki();
  const KeyCase cases[] = {
      {"PEM files",
       [](TSSLOpenSSL& p, const TestPki& k) {
         p.SetCertificateFile(k.client_cert);
         p.SetPrivateKeyFile(k.client_key);
       },
       true, ""},
      {"chain file",
       [](TSSLOpenSSL& p, const TestPki& k) {
         p.SetCertificateFile(k.server_chain);
         p.SetPrivateKeyFile(k.server_key);
       },
       true, ""},
      {"DER files",
       [](TSSLOpenSSL& p, const TestPki& k) {
         p.SetCertificateFile(k.client_cert_der);
         p.SetPrivateKeyFile(k.client_key_der);
       },
       true, ""},
      {"DER in memory",
       [](TSSLOpenSSL& p, const TestPki& k) {
         p.SetCertificate(ReadFileBytes(k.client_cert_der));
         p.SetPrivateKey(ReadFileBytes(k.client_key_der));
       },
       true, ""},
      {"encrypted key",
       [](TSSLOpenSSL& p, const TestPki& k) {
         p.SetCertificateFile(k.client_cert);
         p.SetPrivateKeyFile(k.client_key_encrypted);
         p.SetKeyPassword(TestPki::kPassword);
       },
       true, ""},
      {"PKCS#12 file",
       [](TSSLOpenSSL& p, const TestPki& k) {
         p.SetPFXfile(k.client_p12);
         p.SetKeyPassword(TestPki::kPassword);
       },
       true, ""},
      {"PKCS#12 in memory",
       [](TSSLOpenSSL& p, const TestPki& k) {
         p.SetPFX(ReadFileBytes(k.client_p12));
         p.SetKeyPassword(TestPki::kPassword);
       },
       true, ""},
      {"CA file", [](TSSLOpenSSL& p, const TestPki& k) { p.SetCertCAFile(k.ca_cert); }, true, ""},
      {"encrypted key, wrong password",
       [](TSSLOpenSSL& p, const TestPki& k) {
         p.SetCertificateFile(k.client_cert);
         p.SetPrivateKeyFile(k.client_key_encrypted);
         p.SetKeyPassword("wrong");
       },
       false, ""},
      {"PKCS#12, wrong password",
       [](TSSLOpenSSL& p, const TestPki& k) {
         p.SetPFXfile(k.client_p12);
         p.SetKeyPassword("wrong");
       },
       false, "mac verify failure"},
      {"PKCS#12 garbage", [](TSSLOpenSSL& p, const TestPki&) { p.SetPFX("not a bundle"); }, false, ""},
      {"PKCS#12 file missing", [](TSSLOpenSSL& p, const TestPki& k) { p.SetPFXfile(k.dir + "/absent.p12"); }, false,
       nullptr},
      {"key of another certificate",
       [](TSSLOpenSSL& p, const TestPki& k) {
         p.SetCertificateFile(k.client_cert);
         p.SetPrivateKeyFile(k.server_key);
       },
       false, "key values mismatch"},
      {"certificate file missing",
       [](TSSLOpenSSL& p, const TestPki& k) { p.SetCertificateFile(k.dir + "/absent.pem"); }, false, ""},
      {"certificate garbage in memory",
       [](TSSLOpenSSL& p, const TestPki&) { p.SetCertificate(std::string("\x30\x03\x02\x01", 4)); }, false, ""},
      {"CA file missing", [](TSSLOpenSSL& p, const TestPki& k) { p.SetCertCAFile(k.dir + "/absent-ca.pem"); }, false,
       ""},
  };
  // Each case gets a fresh socket, so no setting leaks from one case into the next.
  for (const KeyCase& c : cases) {
    auto s = NewSocket();
    TSSLOpenSSL& p = Plugin(*s);
    c.set(p, pki);
    const bool ok = p.Prepare(false);
    EXPECT_EQ(ok, c.ok) << c.name << ": " << p.LastErrorDesc();
    if (ok) {
      EXPECT_EQ(p.LastError(), 0) << c.name;
      EXPECT_EQ(p.LastErrorDesc(), "") << c.name;
    } else if (c.error_part) {
      EXPECT_NE(p.LastError(), 0) << c.name;
      EXPECT_NE(p.LastErrorDesc().find(c.error_part), std::string::npos) << c.name << ": " << p.LastErrorDesc();
      EXPECT_FALSE(p.LastErrorDesc().empty()) << c.name;
    }
    // Loading an empty PKCS#12 blob must fail whatever the case has already loaded.
    EXPECT_EQ(p.LoadPFX(""), false);
    p.DeInit();
  }
}

struct VerifyCase {
  const char* name;
  std::string cert;     // the server's certificate
  std::string sni;      // the client's SNIHost
  std::string ca_file;  // the client's CertCAFile
  bool ok;
  int32_t verify_result;  // with VerifyCert on
  const char* why = "";   // the check that failed, in the socket's error text
};

TEST(SslOpenSsl, ClientVerifiesChainAndNameAndCanBeToldNotTo) {
  const TestPki& pki = Pki();
  // Each row gives the server certificate, the client's SNI name and CA file, whether a verifying
  // client succeeds, and the verify result it should report.
  const VerifyCase cases[] = {
      {"trusted, by name", pki.server_cert, "localhost", pki.ca_cert, true, 0},
      {"trusted, by address", pki.server_cert, "", pki.ca_cert, true, 0},
      {"trusted, address as the name", pki.server_cert, "127.0.0.1", pki.ca_cert, true, 0},
      {"trusted, bracketed IPv6 literal", pki.server_cert, "[::1]", pki.ca_cert, true, 0},
      {"other host's certificate", pki.other_cert, "localhost", pki.ca_cert, false, 62, "hostname mismatch"},
      {"other host's certificate, by address", pki.other_cert, "127.0.0.1", pki.ca_cert, false, 64,
       "IP address mismatch"},
      {"unknown CA", pki.unknown_cert, "localhost", pki.ca_cert, false, 20, "unable to get local issuer"},
      {"expired", pki.expired_cert, "localhost", pki.ca_cert, false, 10, "certificate has expired"},
      {"only the system trust store", pki.server_cert, "localhost", "", false, 20, "unable to get local issuer"},
  };
  // A new server per certificate, and two clients against it: one verifying, one not.
  for (const VerifyCase& c : cases) {
    ScriptedServer server(TlsServer(ServerCert(c.cert), EchoLine));
    for (const bool verify : {true, false}) {
      auto s = TlsClient(server.Port(), [&](TSSLOpenSSL& p) {
        p.SetVerifyCert(verify);
        p.SetSNIHost(c.sni);
        p.SetCertCAFile(c.ca_file);
      });
      TSSLOpenSSL& p = Plugin(*s);
      // With verification off, every row must complete the handshake and echo.
      const bool want_ok = c.ok || !verify;
      SCOPED_TRACE(std::string(c.name) + (verify ? ", verifying" : ", not verifying"));
      if (want_ok) {
        ASSERT_EQ(s->LastError(), 0) << s->LastErrorDesc();
        s->SendString("v\r\n");
        EXPECT_EQ(s->RecvString(5000), "echo:v");
      } else {
        EXPECT_EQ(s->LastError(), WSASYSNOTREADY);
        EXPECT_NE(p.LastError(), 0);
        // The socket's text starts with the fixed prefix followed by OpenSSL's wording of the
        // failed check. The plugin must carry the same text.
        EXPECT_EQ(s->LastErrorDesc().rfind(std::string("TLS: certificate verify failed: ") + c.why, 0), 0u)
            << s->LastErrorDesc();
        EXPECT_EQ(s->LastErrorDesc(), p.LastErrorDesc());
        EXPECT_FALSE(p.SSLEnabled());
      }
      // GetVerifyCert is compared only when verifying. For the trusted rows the expected value is
      // 0.
      if (verify) {
        EXPECT_EQ(p.GetVerifyCert(), c.verify_result);
      }
    }
  }
}

// A setting OpenSSL refuses ends the set-up with its reason, before a byte
// of TLS goes out: never a session with the library's defaults instead.
TEST(SslOpenSsl, SettingsOpenSslRefusesFailClosed) {
  const TestPki& pki = Pki();
  tolvextest::TempDir dir;
  // An existing file that is not PEM, and below it a path that does not exist, for the file-based
  // settings.
  const std::string garbage = dir.Write("garbage.pem", "not a certificate\n");
  const std::string absent = dir.Path() + "/absent.pem";
  struct Case {
    const char* name;
    Configure set;
    std::string what;    // the refused setting
    const char* reason;  // OpenSSL's words
  };
  const Case cases[] = {
      {"cipher list", [](TSSLOpenSSL& p) { p.SetCiphers("NONSENSE"); }, "cipher list \"NONSENSE\"", "no cipher match"},
      {"certificate file",
       [&](TSSLOpenSSL& p) {
         p.SetCertificateFile(garbage);
         p.SetPrivateKeyFile(pki.client_key);
       },
       "certificate file " + garbage, "error:"},
      {"certificate file missing", [&](TSSLOpenSSL& p) { p.SetCertificateFile(absent); }, "certificate file " + absent,
       "No such file"},
      {"key file",
       [&](TSSLOpenSSL& p) {
         p.SetCertificateFile(pki.client_cert);
         p.SetPrivateKeyFile(garbage);
       },
       "private key file " + garbage, "error:"},
      {"key of another certificate",
       [&](TSSLOpenSSL& p) {
         p.SetCertificateFile(pki.client_cert);
         p.SetPrivateKeyFile(pki.server_key);
       },
       "private key file " + pki.server_key, "key values mismatch"},
      {"CA file", [&](TSSLOpenSSL& p) { p.SetCertCAFile(garbage); }, "CA file " + garbage, "error:"},
      {"CA file missing", [&](TSSLOpenSSL& p) { p.SetCertCAFile(absent); }, "CA file " + absent, "error:"},
  };
  // A fresh server per case records everything it receives, so an empty record proves the client
  // sent nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([](ScriptConn& k) { k.RecvAll(3000); });
    auto s = TlsClient(server.Port(), c.set);
    EXPECT_EQ(s->LastError(), WSASYSNOTREADY);
    const std::string desc = s->LastErrorDesc();
    // The text begins "TLS: <setting> refused: " and then includes the reason reported by OpenSSL.
    EXPECT_EQ(desc.rfind("TLS: " + c.what + " refused: ", 0), 0u) << desc;
    EXPECT_NE(desc.find(c.reason), std::string::npos) << desc;
    EXPECT_FALSE(Plugin(*s).SSLEnabled());
    s->CloseSocket();
    // Stopping the server before reading Received ensures all bytes it got are counted.
    server.Stop();
    EXPECT_EQ(server.Received(), "") << "nothing was sent";
  }
}

// Server Name Indication carries names only; the verification still holds
// an address to the certificate (see the verification table above).
TEST(SslOpenSsl, AddressesAreNotAnnouncedAsServerNames) {
  // on_the_wire is the text the client hello must contain, or "" when the given SNI value must not
  // appear in it at all.
  struct Case {
    const char* sni;
    const char* on_the_wire;  // "" when nothing may be announced
  };
  const Case cases[] = {
      {"localhost", "localhost"},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"[::1]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sni);
    ScriptedServer server([](ScriptConn& k) { k.RecvSome(3000); });
    auto s = TlsClient(server.Port(), [&](TSSLOpenSSL& p) {
      p.SetVerifyCert(false);
      // The server never answers, so the handshake ends at this 1 s timeout and the client hello
      // is all that is sent.
      p.SetTimeout(1000);
      p.SetSNIHost(c.sni);
    });
    // Closing the client and stopping the server makes the captured hello complete before it is
    // read.
    s->CloseSocket();
    server.Stop();
    const std::string hello = server.Received();
    ASSERT_GT(hello.size(), 5u);
    EXPECT_EQ(hello[0], '\x16') << "a handshake record";
    if (*c.on_the_wire) {
      EXPECT_NE(hello.find(c.on_the_wire), std::string::npos);
    } else {
      // Brackets are stripped before searching. "[::1]" has length 5, so 3 characters from index 1
      // give "::1".
      const std::string bare = c.sni[0] == '[' ? std::string(c.sni + 1, std::strlen(c.sni) - 2) : c.sni;
      EXPECT_EQ(hello.find(bare), std::string::npos);
    }
  }
}

TEST(SslOpenSsl, SelfSignedCertificateReportsTheStepThatFailed) {
  auto s = NewSocket();
  TSSLOpenSSL& p = Plugin(*s);
  // A common name longer than 64 characters has no place in a certificate.
  EXPECT_FALSE(p.CreateSelfSignedCert(std::string(65, 'a')));
  EXPECT_NE(p.LastError(), 0);
  EXPECT_EQ(p.LastErrorDesc().rfind("TLS: self-signed certificate for aaa", 0), 0u) << p.LastErrorDesc();
  EXPECT_NE(p.LastErrorDesc().find("at the subject name: "), std::string::npos) << p.LastErrorDesc();
  // A failed attempt leaves no certificate or key. A later valid call on the same plugin still
  // succeeds.
  EXPECT_EQ(p.Certificate(), "");
  EXPECT_EQ(p.PrivateKey(), "");
  EXPECT_TRUE(p.CreateSelfSignedCert("localhost")) << p.LastErrorDesc();
  EXPECT_FALSE(p.Certificate().empty());
  EXPECT_FALSE(p.PrivateKey().empty());
}

TEST(SslOpenSsl, VerifyHandlerDecidesAfterTheLibraryAccepted) {
  const TestPki& pki = Pki();
  // The trusted certificate reaches the handler. The expired one is rejected by the library first.
  for (const std::string& cert : {pki.server_cert, pki.expired_cert}) {
    ScriptedServer server(TlsServer(ServerCert(cert), EchoLine));
    for (const bool answer : {true, false}) {
      int calls = 0;
      TCustomSSL* sender = nullptr;
      auto s = TlsClient(server.Port(), [&](TSSLOpenSSL& p) {
        p.SetCertCAFile(pki.ca_cert);
        p.SetSNIHost("localhost");
        // The handler counts its calls, keeps the sender and returns this round's answer. It must
        // receive the plugin itself, with the peer name already available.
        p.SetOnVerifyCert([&](TCustomSSL* Sender) {
          ++calls;
          sender = Sender;
          EXPECT_EQ(Sender->GetPeerName(), "localhost");
          return answer;
        });
      });
      if (cert == pki.expired_cert) {
        EXPECT_EQ(calls, 0) << "the library's rejection is final";
        EXPECT_EQ(s->LastError(), WSASYSNOTREADY);
        continue;
      }
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(sender, s->SSL());
      if (answer) {
        EXPECT_EQ(s->LastError(), 0) << s->LastErrorDesc();
      } else {
        EXPECT_EQ(s->LastError(), WSASYSNOTREADY);
        // A refusal by the handler is not an OpenSSL error, so the plugin's code stays 0 and only
        // the socket reports the failure.
        EXPECT_EQ(Plugin(*s).LastError(), 0);
        EXPECT_EQ(s->LastErrorDesc(), "TLS: the certificate was refused by the verification handler");
        EXPECT_FALSE(Plugin(*s).SSLEnabled());
        // The session stays: the rejected certificate can still be looked at.
        EXPECT_EQ(Plugin(*s).GetPeerName(), "localhost");
      }
    }
  }
}

// --- Peers that misbehave: every failure is reported, none hangs.

struct FaultCase {
  const char* name;
  ScriptedServer::Script script;
  // The default error code applies to every case except the stall.
  int32_t error = WSASYSNOTREADY;  // a TLS failure; a stall is a timeout
};

TEST(SslOpenSsl, BrokenHandshakesFailWithinTheTimeout) {
  const FaultCase cases[] = {
      {"garbage instead of a handshake",
       [](ScriptConn& c) {
         c.RecvSome(2000);
         c.Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
         c.Sleep(300);
       }},
      {"closes before answering", [](ScriptConn& c) { c.RecvSome(2000); }},
      {"closes inside the server hello",
       [](ScriptConn& c) {
         c.RecvSome(2000);
         // Sends these 11 bytes, then the script returns and the connection closes.
         c.Send(std::string("\x16\x03\x03\x00\x5a\x02\x00\x00\x56\x03\x03", 11));
       }},
      {"resets the connection",
       [](ScriptConn& c) {
         c.RecvSome(2000);
         c.Reset();
       }},
      {"stalls",
       [](ScriptConn& c) {
         c.RecvSome(2000);
         c.Sleep(3000);
       },
       WSAETIMEDOUT},
  };
  // Each case gets its own server. Timing starts before TlsClient, so the connect and the whole
  // handshake are measured.
  for (const FaultCase& c : cases) {
    ScriptedServer server(c.script);
    const auto start = Clock::now();
    auto s = TlsClient(server.Port(), [](TSSLOpenSSL& p) {
      p.SetVerifyCert(false);
      p.SetTimeout(400);
    });
    const auto spent = Clock::now() - start;
    EXPECT_EQ(s->LastError(), c.error) << c.name;
    EXPECT_NE(Plugin(*s).LastError(), 0) << c.name;
    EXPECT_FALSE(s->LastErrorDesc().empty()) << c.name;
    EXPECT_FALSE(Plugin(*s).SSLEnabled()) << c.name;
    // Staying under 2000 ms with a 400 ms timeout shows that even the 3 s stall was cut short by
    // the plugin's timeout.
    EXPECT_LT(spent, std::chrono::milliseconds(2000)) << c.name;
  }
}

// A handshake asked for without a connection fails on its own terms, not
// with the words of the last session's failure.
TEST(SslOpenSsl, NoConnectionKeepsNoStaleFailure) {
  ScriptedServer server([](ScriptConn& c) {
    c.RecvSome(2000);
    // The same non-TLS reply as the first fault case, used to leave a real handshake failure on
    // the plugin.
    c.Send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    c.Sleep(300);
  });
  auto s = TlsClient(server.Port(), [](TSSLOpenSSL& p) {
    p.SetVerifyCert(false);
    p.SetTimeout(2000);
  });
  ASSERT_EQ(s->LastError(), WSASYSNOTREADY);
  const std::string failure = s->LastErrorDesc();
  ASSERT_NE(Plugin(*s).LastError(), 0);
  // After the close, a plugin-level Connect returns false and clears both the code and the text.
  s->CloseSocket();
  EXPECT_FALSE(Plugin(*s).Connect());
  EXPECT_EQ(Plugin(*s).LastError(), 0);
  EXPECT_EQ(Plugin(*s).LastErrorDesc(), "");
  // A socket-level handshake without a handle still fails with WSASYSNOTREADY, but its text must
  // differ from the earlier session's failure.
  s->SSLDoConnect();
  EXPECT_EQ(s->LastError(), WSASYSNOTREADY);
  EXPECT_NE(s->LastErrorDesc(), failure);
}

TEST(SslOpenSsl, ServerRejectsAClientThatIsNotSpeakingTls) {
  ServerSide side;
  ScriptedServer server(TlsServer(nullptr, nullptr, &side));
  // This client speaks plain TCP through the do-nothing plugin and sends an HTTP request where the
  // server expects a TLS hello.
  auto raw = std::make_unique<TTCPBlockSocket>(SSLClassOf<TSSLNone>());
  raw->Connect("127.0.0.1", server.PortText());
  raw->SendString("GET / HTTP/1.0\r\n\r\n");
  raw->RecvPacket(3000);  // the server's alert, then its close
  raw->CloseSocket();
  // Stopping the server first lets the ServerSide fields be read without the lock.
  server.Stop();
  EXPECT_FALSE(side.accepted);
  EXPECT_NE(side.error, 0);
  EXPECT_FALSE(side.error_desc.empty());
}

// Over TLS the send is cut into SendMaxChunk pieces, each one reported, and
// the traffic counters wrap past 2^31 the way the plain socket's do.
TEST(SslOpenSsl, PiecesAndWrappingCountersAsOnThePlainSocket) {
  // The subclass reaches the socket's FSendCounter and FRecvCounter directly, so the test can
  // start them just below the wrap.
  struct CountedSocket : TTCPBlockSocket {
    CountedSocket() : TTCPBlockSocket(SSLClassOf<TSSLOpenSSL>()) {}
    void PresetCounters(int32_t Value) {
      FSendCounter = Value;
      FRecvCounter = Value;
    }
  };
  ScriptedServer server(TlsServer(nullptr, EchoLine));
  CountedSocket s;
  s.Connect("127.0.0.1", server.PortText());
  Plugin(s).SetVerifyCert(false);
  Plugin(s).SetTimeout(5000);
  s.SSLDoConnect();
  ASSERT_EQ(s.LastError(), 0) << s.LastErrorDesc();
  std::vector<std::string> writes;
  // Collects only the write-count status reports, one for each piece sent.
  s.SetOnStatus([&](TBlockSocket*, THookSocketReason reason, const std::string& value) {
    if (reason == HR_WriteCount) writes.push_back(value);
  });
  // 13 bytes with a 4-byte chunk limit go out as 4, 4, 4 and 1. The send counter goes INT32_MAX-2
  // + 13 = INT32_MAX + 11, which wraps to INT32_MIN + 10.
  s.PresetCounters(INT32_MAX - 2);
  s.SetSendMaxChunk(4);
  const std::string line = "hello world\r\n";
  EXPECT_EQ(s.SendBuffer(line.data(), static_cast<int32_t>(line.size())), static_cast<int32_t>(line.size()));
  EXPECT_EQ(s.LastError(), 0) << s.LastErrorDesc();
  EXPECT_EQ(writes, (std::vector<std::string>{"4", "4", "4", "1"}));
  EXPECT_EQ(s.SendCounter(), INT32_MIN + 10);
  EXPECT_EQ(s.RecvString(5000), "echo:hello world");
  // The reply "echo:hello world\r\n" is 18 bytes, so INT32_MAX-2 + 18 wraps to INT32_MIN + 15.
  // Both counters count application bytes, not record bytes.
  EXPECT_EQ(s.RecvCounter(), INT32_MIN + 15);
  s.CloseSocket();
  server.Stop();
}

TEST(SslOpenSsl, OrderlyCloseAndBothWayShutdown) {
  // Atomics, because the server thread writes these values. The -99 start value shows whether the
  // body ran at all.
  std::atomic<int32_t> server_read{-99};
  std::atomic<int32_t> server_error{-99};
  ScriptedServer server(TlsServer(nullptr, [&](TTCPBlockSocket& s) {
    char buf[16];
    server_read = Plugin(s).RecvBuffer(buf, sizeof buf);  // meets the close notification
    server_error = Plugin(s).LastError();
    Plugin(s).Shutdown();  // answers it
  }));
  auto s = TlsClient(server.Port(), [](TSSLOpenSSL& p) { p.SetVerifyCert(false); });
  ASSERT_EQ(s->LastError(), 0) << s->LastErrorDesc();
  const auto start = Clock::now();
  // BiShutdown sends the close notification and waits for the peer's answer. The server's Shutdown
  // supplies that answer, so this must finish well within 3 s.
  EXPECT_TRUE(Plugin(*s).BiShutdown());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_FALSE(Plugin(*s).SSLEnabled());
  server.Stop();
  // The server's read of the close notification returns 0 with no error.
  EXPECT_EQ(server_read.load(), 0);
  EXPECT_EQ(server_error.load(), 0);
}

// An abort ends the session too, and so does a close after a failure, both
// at once: the peer that stopped reading does not hold them for the
// plugin's timeout.
TEST(SslOpenSsl, AbortOrCloseAfterAFailureEndsTheSessionWithoutWaiting) {
  // The server accepts and then stops reading for 3 s, so the client's sends back up.
  ScriptedServer server(
      TlsServer(nullptr, [](TTCPBlockSocket&) { std::this_thread::sleep_for(std::chrono::seconds(3)); }));
  for (const bool abort : {true, false}) {
    SCOPED_TRACE(abort ? "abort" : "close");
    auto s = TlsClient(server.Port(), [](TSSLOpenSSL& p) {
      p.SetVerifyCert(false);
      p.SetTimeout(5000);
    });
    ASSERT_EQ(s->LastError(), 0) << s->LastErrorDesc();
    // Sends of 1 MiB blocks, up to 64 of them, continue until the 200 ms send timeout trips.
    s->SetNonblockSendTimeout(200);
    const std::string block(1 << 20, 'a');
    for (int i = 0; i < 64 && s->LastError() == 0; ++i) s->SendString(block);
    ASSERT_EQ(s->LastError(), WSAETIMEDOUT);
    const auto start = Clock::now();
    if (abort)
      s->AbortSocket();
    else
      s->CloseSocket();
    // Under 2500 ms: the close returns before the server's 3 s pause ends and without waiting for
    // the 5 s plugin timeout.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_FALSE(Plugin(*s).SSLEnabled());
    EXPECT_EQ(s->Socket(), INVALID_SOCKET);
  }
}

// A session runs the handle in non-blocking mode, so that every wait is
// its own, and gives the handle its blocking mode back; an owner's
// non-blocking mode and its socket timeouts are left as they were.
TEST(SslOpenSsl, SessionGivesTheHandleItsModeBack) {
  // The server reads once and ends, which is enough for a handshake and a shutdown.
  ScriptedServer server(TlsServer(nullptr, [](TTCPBlockSocket& s) { s.RecvPacket(3000); }));
  // Reads SO_RCVTIMEO back through the library's wrapper as a 4-byte value. The -1 start value
  // shows a failed read.
  const auto recv_timeout = [](TTCPBlockSocket& s) {
    int32_t v = -1;
    int32_t len = 4;
    tolvex::GetSockOpt(s.Socket(), cSOL_SOCKET, cSO_RCVTIMEO, &v, &len);
    return v;
  };
  // Runs once with the owner's handle blocking and once non-blocking, each with a 1500 ms receive
  // timeout.
  for (const bool ownNonBlock : {false, true}) {
    auto s = NewSocket();
    s->Connect("127.0.0.1", server.PortText());
    const int32_t own = 1500;
    tolvex::SetSockOpt(s->Socket(), cSOL_SOCKET, cSO_RCVTIMEO, &own, 4);
    uint32_t mode = ownNonBlock ? 1 : 0;
    tolvex::IoctlSocket(s->Socket(), cFIONBIO, &mode);
    Plugin(*s).SetVerifyCert(false);
    Plugin(*s).SetTimeout(4000);
    s->SSLDoConnect();
    ASSERT_EQ(s->LastError(), 0) << s->LastErrorDesc();
    // During the session the handle is non-blocking whatever mode the owner chose.
    EXPECT_EQ(tolvex::GetNonBlock(s->Socket()), 1);
    Plugin(*s).Shutdown();
    // After Shutdown the owner's mode and receive timeout are back as they were set before the
    // handshake.
    EXPECT_EQ(tolvex::GetNonBlock(s->Socket()), ownNonBlock ? 1 : 0);
    EXPECT_EQ(recv_timeout(*s), own);
  }
}

// Every wait inside the session keeps to the socket: the send's
// NonblockSendTimeout, a read's own timeout, the deadline, and a cancel from
// another thread, never the plugin's 60 s.
TEST(SslOpenSsl, WaitsInsideTheSessionKeepToTheSocketsLimits) {
  enum class Stage { Handshake, Session };
  struct Case {
    const char* name;
    Stage stage;
    std::function<void(TTCPBlockSocket&)> op;
    int32_t error;
    bool cancel;
    // deadlineIn is in milliseconds from the start of the operation; 0 sets no deadline.
    int32_t deadlineIn;
  };
  // 32 MiB (32 << 20 bytes) of payload for the two send cases.
  const std::string data(32 << 20, 't');
  const Case cases[] = {
      {"send to a peer that does not read", Stage::Session,
       [&](TTCPBlockSocket& s) {
         s.SetNonblockSendTimeout(300);
         s.SendBuffer(data.data(), static_cast<int32_t>(data.size()));
       },
       WSAETIMEDOUT, false, 0},
      {"read past the deadline", Stage::Session, [](TTCPBlockSocket& s) { s.RecvPacket(60000); }, WSAETIMEDOUT, false,
       500},
      {"read cancelled", Stage::Session, [](TTCPBlockSocket& s) { s.RecvPacket(-1); }, WSAECONNABORTED, true, 0},
      {"send cancelled", Stage::Session,
       [&](TTCPBlockSocket& s) {
         s.SetNonblockSendTimeout(-1);
         s.SendBuffer(data.data(), static_cast<int32_t>(data.size()));
       },
       WSAECONNABORTED, true, 0},
      {"handshake past the deadline", Stage::Handshake, [](TTCPBlockSocket& s) { s.SSLDoConnect(); }, WSAETIMEDOUT,
       false, 500},
      {"handshake cancelled", Stage::Handshake, [](TTCPBlockSocket& s) { s.SSLDoConnect(); }, WSAECONNABORTED, true, 0},
  };
  for (const Case& k : cases) {
    std::atomic<bool> done{false};
    // Keeps the server's script alive up to 15 s in 10 ms steps, ending early once done is set.
    const auto idle = [&] {
      for (int i = 0; i < 1500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    // Session cases idle inside an accepted TLS session. Handshake cases read the client hello and
    // never reply.
    ScriptedServer server(k.stage == Stage::Session ? TlsServer(nullptr, [&](TTCPBlockSocket&) { idle(); })
                                                    : ScriptedServer::Script([&](ScriptConn& c) {
                                                        c.RecvSome(1000);  // the hello, never answered
                                                        idle();
                                                      }));
    auto s = NewSocket();
    s->Connect("127.0.0.1", server.PortText());
    ASSERT_EQ(s->LastError(), 0) << k.name;
    Plugin(*s).SetVerifyCert(false);
    // A 60 s plugin timeout, so any wait that ends sooner must have come from the socket's own
    // limits.
    Plugin(*s).SetTimeout(60000);
    if (k.stage == Stage::Session) {
      s->SSLDoConnect();
      ASSERT_EQ(s->LastError(), 0) << k.name << ": " << s->LastErrorDesc();
    }
    // After 300 ms the thread cancels the socket when the case calls for it. It is joined in every
    // case.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (k.cancel) s->Cancel();
    });
    if (k.deadlineIn) s->SetDeadline(GetTick64() + k.deadlineIn);
    const auto start = Clock::now();
    k.op(*s);
    const auto spent = Clock::now() - start;
    canceller.join();
    EXPECT_EQ(s->LastError(), k.error) << k.name << ": " << s->LastErrorDesc();
    if (k.deadlineIn) {
      EXPECT_NE(s->LastErrorDesc().find("deadline"), std::string::npos) << k.name << ": " << s->LastErrorDesc();
    }
    // At least 250 ms shows the operation really waited for the send timeout, the cancel or the
    // deadline. Under 10 s shows the 60 s plugin timeout did not apply.
    EXPECT_GE(spent, std::chrono::milliseconds(250)) << k.name;
    EXPECT_LT(spent, std::chrono::milliseconds(10000)) << k.name;
    // Releases the server's idle loop before the socket is destroyed.
    done = true;
    // Closing does not wait out the plugin's timeout either.
    Plugin(*s).SetTimeout(3000);
    // Destroying the socket closes it within this loop iteration, while the server is still
    // running.
    s.reset();
  }
}

// The session reads ahead: records that arrived together are taken from the
// handle at once, so the handle shows nothing more while the session still
// holds a record. A packet read must find it there instead of waiting for
// the peer, which here sends nothing more until it hears back.
TEST(SslOpenSsl, RecordsHeldInTheSessionAreReadWithoutWaiting) {
  // The server sends two lines, then waits for a line back, so nothing further arrives until the
  // client answers.
  ScriptedServer server(TlsServer(nullptr, [](TTCPBlockSocket& s) {
    s.SendString("one\r\n");
    s.SendString("two\r\n");
    s.RecvString(5000);
  }));
  auto s = TlsClient(server.Port(), [](TSSLOpenSSL& p) { p.SetVerifyCert(false); });
  ASSERT_EQ(s->LastError(), 0) << s->LastErrorDesc();
  // FIONREAD gives the number of bytes waiting on the kernel handle, outside the TLS session.
  const auto on_handle = [&] {
    int n = 0;
    ::ioctl(static_cast<int>(s->Socket()), FIONREAD, &n);
    return n;
  };
  // Both records (27 bytes or more each) on the handle before the first read.
  for (int i = 0; i < 300 && on_handle() < 54; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s->RecvPacket(5000), "one\r\n");
  ASSERT_EQ(s->LastError(), 0) << s->LastErrorDesc();
  EXPECT_EQ(on_handle(), 0) << "the session took both records from the handle";
  // The second record now sits only inside the session, so WaitingData and CanReadEx must see it
  // even though the handle is empty.
  EXPECT_GT(s->WaitingData(), 0);
  EXPECT_TRUE(s->CanReadEx(0)) << "an idle check must see the held record";
  EXPECT_EQ(s->RecvPacket(3000), "two\r\n");
  EXPECT_EQ(s->LastError(), 0) << s->LastErrorDesc();
  EXPECT_EQ(s->WaitingData(), 0);
  // The reply ends the server's RecvString, so its script can finish.
  s->SendString("bye\r\n");
}

// Opens a TLS session, lets the peer vanish, and writes until the writes fail.
std::unique_ptr<TTCPBlockSocket> WriteToAVanishedPeer() {
  // The server aborts right after the handshake. Stopping it below leaves no peer at all.
  ScriptedServer server(TlsServer(nullptr, [](TTCPBlockSocket& s) { s.AbortSocket(); }));
  auto s = TlsClient(server.Port(), [](TSSLOpenSSL& p) { p.SetVerifyCert(false); });
  EXPECT_EQ(s->LastError(), 0) << s->LastErrorDesc();
  server.Stop();
  const std::string block(65536, 'z');
  // Writes 64 KiB blocks, up to 64 of them, until a write fails.
  for (int i = 0; i < 64 && s->LastError() == 0; ++i) s->SendString(block);
  EXPECT_EQ(s->LastError(), WSASYSNOTREADY);
  return s;
}

TEST(SslOpenSsl, WritingToAVanishedPeerFailsWithoutKillingTheProcess) {
  // Reaching the next line at all shows the failed writes did not end the process.
  auto s = WriteToAVanishedPeer();
  EXPECT_NE(Plugin(*s).LastError(), 0);
}

// Session calls leave the thread's signal state as they found it: SIGPIPE
// stays blocked or unblocked, one the owner had pending stays pending, and
// one the failed writes raised is gone.
TEST(SslOpenSsl, SessionCallsLeaveTheThreadsSignalStateAsTheyFoundIt) {
  struct Case {
    const char* name;
    bool blocked;
    bool pending;
  };
  const Case cases[] = {{"unblocked", false, false}, {"blocked", true, false}, {"blocked, pending", true, true}};
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Reports whether SIGPIPE is in this thread's blocked mask and whether one is pending.
  const auto state = [] {
    sigset_t mask, pending;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    sigpending(&pending);
    return std::make_pair(sigismember(&mask, SIGPIPE) == 1, sigismember(&pending, SIGPIPE) == 1);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case sets up its starting state: SIGPIPE blocked, and optionally one already pending.
    if (c.blocked) pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    if (c.pending) pthread_kill(pthread_self(), SIGPIPE);
    WriteToAVanishedPeer();
    EXPECT_EQ(state(), std::make_pair(c.blocked, c.pending));
    const timespec none{0, 0};
    // Takes the pending SIGPIPE with a zero timeout, then unblocks the signal, so the next case
    // starts unblocked and with nothing pending.
    if (c.pending) sigtimedwait(&pipe, nullptr, &none);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  }
}

// Without loadable libraries start-up keeps the do-nothing plugin; with
// them it registers TSSLOpenSSL.
TEST(SslOpenSsl, StartUpRegistersThePluginOnlyWhenOpenSslLoads) {
  // The current implementation and the three library names are saved here and restored at the end.
  const TSSLClass saved = SSLImplementation;
  const std::string names[3] = {DLLSSLName, DLLSSLName2, DLLUtilName};
  // Tears down the loaded interface, so that the next start-up has to load the libraries again.
  DestroySSLInterface();
  // Library names that cannot be found, so loading fails.
  DLLSSLName = "libtolvex-absent-ssl.so.9";
  DLLSSLName2 = "libtolvex-absent-ssl.so.8";
  DLLUtilName = "libtolvex-absent-crypto.so.9";
  SSLImplementation = SSLClassOf<TSSLNone>();
  SslOpenSslStartup();
  {
    ScriptedServer server([](ScriptConn& c) { c.RecvSome(1000); });
    // A default-built socket takes the process-wide SSLImplementation. After the failed start-up
    // that is still TSSLNone.
    TTCPBlockSocket s;
    EXPECT_EQ(s.SSL()->LibName(), "ssl_none");
    s.Connect("127.0.0.1", server.PortText());
    s.SSLDoConnect();
    EXPECT_EQ(s.LastError(), WSASYSNOTREADY);
    EXPECT_EQ(s.LastErrorDesc(), "SSL/TLS support is not compiled!");
  }
  DLLSSLName = names[0];
  DLLSSLName2 = names[1];
  DLLUtilName = names[2];
  // With the real names restored, start-up loads OpenSSL and makes TSSLOpenSSL the default.
  SslOpenSslStartup();
  {
    TTCPBlockSocket s;
    EXPECT_EQ(s.SSL()->LibName(), "ssl_openssl");
  }
  SSLImplementation = saved;
}

}  // namespace
