// The TLS plugin contract: settings, defaults, Assign, the failing base
// operations and the verify-certificate handler.
#include <tolvex/blcksock.h>

#include <gtest/gtest.h>

#include <functional>

namespace tolvex {
namespace {

// Failing session operations must leave exactly this text in LastErrorDesc.
const char* const kNotCompiled = "SSL/TLS support is not compiled!";

// Opens the protected helpers and counts calls of the virtual CA writer.
class ProbeSSL : public TSSLNone {
public:
  using TCustomSSL::DoVerifyCert;
  using TSSLNone::TSSLNone;
  // The override counts calls of the virtual setter and still forwards the value to the base. This
  // lets the Assign test tell whether Assign went through the setter.
  void SetCertCAFile(const std::string& Value) override {
    ++CAWrites;
    TSSLNone::SetCertCAFile(Value);
  }
  int CAWrites = 0;
};

TEST(CustomSSL, FreshPluginHasTheDefaults) {
  // A made-up address. The test only compares it as a pointer value against what Socket() returns.
  auto* owner = reinterpret_cast<TTCPBlockSocket*>(0x1000);
  TSSLNone p(owner);
  EXPECT_EQ(p.Socket(), owner);
  EXPECT_FALSE(p.SSLEnabled());
  EXPECT_EQ(p.LastError(), 0);
  EXPECT_EQ(p.LastErrorDesc(), "");
  EXPECT_EQ(p.SSLType(), LT_all);
  EXPECT_EQ(p.MinVersion(), LT_all);
  EXPECT_EQ(p.MaxVersion(), LT_all);
  EXPECT_EQ(p.CertComplianceLevel(), -1);
  // Safe form: peers are verified unless the owner switches it off.
  EXPECT_TRUE(p.VerifyCert());
  // With no handler set, OnVerifyCert converts to false.
  EXPECT_FALSE(p.OnVerifyCert());
  for (const std::string& s :
       {p.KeyPassword(), p.Username(), p.Password(), p.Ciphers(), p.CertificateFile(), p.PrivateKeyFile(),
        p.Certificate(), p.PrivateKey(), p.PFX(), p.PFXfile(), p.TrustCertificateFile(), p.TrustCertificate(),
        p.CertCA(), p.CertCAFile(), p.SSHChannelType(), p.SSHChannelArg1(), p.SSHChannelArg2(), p.SNIHost()})
    EXPECT_EQ(s, "");
}

TEST(CustomSSL, LibraryNames) {
  // The base class constructed directly with no owner reports an empty library name and version.
  TCustomSSL base(nullptr);
  TSSLNone none(nullptr);
  EXPECT_EQ(base.LibName(), "");
  EXPECT_EQ(base.LibVersion(), "");
  EXPECT_EQ(none.LibName(), "ssl_none");
  EXPECT_EQ(none.LibVersion(), "Without SSL support");
}

TEST(CustomSSL, SessionOperationsFailWithNotCompiled) {
  struct Case {
    const char* name;
    std::function<int64_t(TCustomSSL&)> call;
    int64_t expected;
  };
  // The buffer holds seven letters and a terminator. The EXPECT_STREQ after the loop shows that no
  // failing SendBuffer or RecvBuffer wrote into it.
  char buf[8] = "abcdefg";
  // Connection operations report failure as 0 and data operations as -1. Every case must also set
  // LastError to -1 with the fixed text.
  const Case cases[] = {
      {"Connect", [](TCustomSSL& p) { return int64_t{p.Connect()}; }, 0},
      {"Accept", [](TCustomSSL& p) { return int64_t{p.Accept()}; }, 0},
      {"Shutdown", [](TCustomSSL& p) { return int64_t{p.Shutdown()}; }, 0},
      {"BiShutdown", [](TCustomSSL& p) { return int64_t{p.BiShutdown()}; }, 0},
      {"SendBuffer", [&](TCustomSSL& p) { return int64_t{p.SendBuffer(buf, 7)}; }, -1},
      {"RecvBuffer", [&](TCustomSSL& p) { return int64_t{p.RecvBuffer(buf, 7)}; }, -1},
      {"WaitingData", [](TCustomSSL& p) { return int64_t{p.WaitingData()}; }, 0},
  };
  for (const auto& c : cases) {
    // A fresh plugin per case keeps one call's error from satisfying the next case's checks.
    TSSLNone p(nullptr);
    EXPECT_EQ(c.call(p), c.expected) << c.name;
    EXPECT_EQ(p.LastError(), -1) << c.name;
    EXPECT_EQ(p.LastErrorDesc(), kNotCompiled) << c.name;
    EXPECT_FALSE(p.SSLEnabled()) << c.name;
  }
  EXPECT_STREQ(buf, "abcdefg");
}

TEST(CustomSSL, QueriesWithoutSessionGiveBaseValuesAndNoError) {
  TSSLNone p(nullptr);
  // Without a session, the queries give fixed base values. LastError stays 0 afterwards, unlike
  // the session operations above.
  EXPECT_EQ(p.GetVerifyCert(), 1);
  EXPECT_EQ(p.GetPeerSerialNo(), -1);
  EXPECT_EQ(p.GetPeerNameHash(), 0u);
  EXPECT_EQ(p.GetCipherBits(), 0);
  EXPECT_EQ(p.GetCipherAlgBits(), 0);
  for (const std::string& s : {p.GetSSLVersion(), p.GetPeerSubject(), p.GetPeerIssuer(), p.GetPeerName(),
                               p.GetPeerFingerprint(), p.GetCertInfo(), p.GetCipherName()})
    EXPECT_EQ(s, "");
  // A failed CreateSelfSignedCert leaves Certificate and PrivateKey empty.
  EXPECT_FALSE(p.CreateSelfSignedCert("localhost"));
  EXPECT_EQ(p.Certificate(), "");
  EXPECT_EQ(p.PrivateKey(), "");
  EXPECT_EQ(p.LastError(), 0);
}

TEST(CustomSSL, DoVerifyCertAsksTheHandler) {
  ProbeSSL p(nullptr);
  // With no handler set, DoVerifyCert accepts. In the loop, each new handler replaces the previous
  // one, and Sender must be the plugin itself.
  EXPECT_TRUE(p.DoVerifyCert());
  for (bool answer : {false, true}) {
    TCustomSSL* seen = nullptr;
    p.SetOnVerifyCert([&](TCustomSSL* Sender) {
      seen = Sender;
      return answer;
    });
    EXPECT_EQ(p.DoVerifyCert(), answer);
    EXPECT_EQ(seen, &p);
  }
}

TEST(CustomSSL, AssignCopiesSettingsOnly) {
  auto* ownerA = reinterpret_cast<TTCPBlockSocket*>(0x1000);
  auto* ownerB = reinterpret_cast<TTCPBlockSocket*>(0x2000);
  ProbeSSL src(ownerA);
  src.SetSSLType(LT_TLSv1);
  src.SetKeyPassword("kp");
  src.SetUsername("us");
  src.SetPassword("pw");
  src.SetCiphers("HIGH");
  src.SetCertificateFile("c.pem");
  src.SetPrivateKeyFile("k.pem");
  src.SetCertificate(std::string("der\0cert", 8));
  src.SetPrivateKey("derkey");
  src.SetPFX("pfx");
  src.SetPFXfile("a.p12");
  src.SetTrustCertificateFile("t.pem");
  src.SetTrustCertificate("trust");
  src.SetCertCA("ca");
  src.SetCertCAFile("ca.pem");
  src.SetVerifyCert(false);
  src.SetCertComplianceLevel(3);
  src.SetSNIHost("example.org");
  src.SetMinVersion(LT_TLSv1_2);
  src.SetMaxVersion(LT_TLSv1_3);
  src.SetSSHChannelType("session");
  src.SetSSHChannelArg1("a1");
  src.SetSSHChannelArg2("a2");
  src.SetOnVerifyCert([](TCustomSSL*) { return false; });
  // TSSLNone's Connect sets LastError to -1 on src. The checks after Assign show this error is not
  // carried over.
  src.Connect();  // leaves an error on the source

  ProbeSSL dst(ownerB);
  bool dstHandler = false;
  dst.SetOnVerifyCert([&](TCustomSSL*) {
    dstHandler = true;
    return true;
  });
  // A preset value shows that Assign leaves the SSH channel type as it was rather than clearing
  // it.
  dst.SetSSHChannelType("keep");
  // An unchanged count after Assign shows the CA file field was copied without the virtual setter.
  const int writesBefore = dst.CAWrites;
  dst.Assign(src);

  EXPECT_EQ(dst.SSLType(), LT_TLSv1);
  EXPECT_EQ(dst.MinVersion(), LT_TLSv1_2);
  EXPECT_EQ(dst.MaxVersion(), LT_TLSv1_3);
  EXPECT_EQ(dst.KeyPassword(), "kp");
  EXPECT_EQ(dst.Username(), "us");
  EXPECT_EQ(dst.Password(), "pw");
  EXPECT_EQ(dst.Ciphers(), "HIGH");
  EXPECT_EQ(dst.CertificateFile(), "c.pem");
  EXPECT_EQ(dst.PrivateKeyFile(), "k.pem");
  EXPECT_EQ(dst.Certificate(), std::string("der\0cert", 8));
  EXPECT_EQ(dst.PrivateKey(), "derkey");
  EXPECT_EQ(dst.PFX(), "pfx");
  EXPECT_EQ(dst.PFXfile(), "a.p12");
  EXPECT_EQ(dst.TrustCertificateFile(), "t.pem");
  EXPECT_EQ(dst.TrustCertificate(), "trust");
  EXPECT_EQ(dst.CertCA(), "ca");
  EXPECT_EQ(dst.CertCAFile(), "ca.pem");
  EXPECT_EQ(dst.CAWrites, writesBefore) << "Assign writes the CA file field directly";
  EXPECT_FALSE(dst.VerifyCert());
  EXPECT_EQ(dst.CertComplianceLevel(), 3);
  EXPECT_EQ(dst.SNIHost(), "example.org");

  // Not copied: socket, state, errors, handler and the SSH channel fields.
  EXPECT_EQ(dst.Socket(), ownerB);
  EXPECT_EQ(dst.LastError(), 0);
  EXPECT_EQ(dst.LastErrorDesc(), "");
  EXPECT_FALSE(dst.SSLEnabled());
  EXPECT_EQ(dst.SSHChannelType(), "keep");
  EXPECT_EQ(dst.SSHChannelArg1(), "");
  EXPECT_EQ(dst.SSHChannelArg2(), "");
  // dst keeps its own handler: it returns true and sets dstHandler, while src's handler would have
  // returned false.
  EXPECT_TRUE(dst.DoVerifyCert());
  EXPECT_TRUE(dstHandler);
}

TEST(CustomSSL, ImplementationMakesPluginsForTheOwner) {
  // SSLImplementation is a global factory. ASSERT_TRUE stops the test when none is set.
  ASSERT_TRUE(SSLImplementation);
  auto* owner = reinterpret_cast<TTCPBlockSocket*>(0x3000);
  const auto p = SSLImplementation(owner);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Socket(), owner);
  // Start-up may have registered the OpenSSL plugin; otherwise it is TSSLNone.
  if (p->LibName() != "ssl_openssl") {
    EXPECT_EQ(p->LibName(), "ssl_none");
  }
  // SSLClassOf<TCustomSSL>() yields a factory for the base class. Calling it with no owner makes a
  // plugin with an empty library name.
  const auto q = SSLClassOf<TCustomSSL>()(nullptr);
  EXPECT_EQ(q->LibName(), "");
}

}  // namespace
}  // namespace tolvex
