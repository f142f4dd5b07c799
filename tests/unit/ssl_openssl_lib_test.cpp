/*
 * Checks the runtime binding to the OpenSSL libraries. Libraries are loaded by configurable file
 * names, with a second SSL name as fallback, and are unloaded and loaded again when a wrapper is
 * next called. Each wrapper returns a fixed value while nothing is loaded. A fixture unloads
 * before and after every test and restores the three name globals, because load state and names
 * are shared by the whole process. Tests against the system libraries build a certificate and
 * parse a PKCS#12 bundle through the wrappers and compare the results with the openssl command. A
 * derived fixture compiles small C libraries to check the calls made into an older library and its
 * locking callback.
 */
#include <tolvex/ssl_openssl_lib.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "test_pki.h"

using namespace tolvex;
using tolvextest::ReadFileBytes;
using tolvextest::RunCommand;

namespace {

// Every test starts unloaded with the default file names and leaves it so.
class SslLib : public testing::Test {
protected:
  // Unloads whatever an earlier test left loaded before saving the names, so each test starts
  // unloaded with the default names.
  void SetUp() override {
    SslOpenSslLibStartup();
    DestroySSLInterface();
    saved_ = {DLLSSLName, DLLSSLName2, DLLUtilName};
  }
  void TearDown() override {
    DestroySSLInterface();
    DLLSSLName = saved_[0];
    DLLSSLName2 = saved_[1];
    DLLUtilName = saved_[2];
  }
  // None of these names can be found: two are unlikely file names, and the second SSL name is an
  // absolute path under a directory that does not exist.
  static void NameAbsentLibraries() {
    DLLSSLName = "libtolvex-absent-ssl.so.9";
    DLLSSLName2 = "/nonexistent/libssl.so";
    DLLUtilName = "libtolvex-absent-crypto.so.9";
  }
  // Holds DLLSSLName, DLLSSLName2 and DLLUtilName in that order; TearDown and the first test index
  // it by that order.
  std::vector<std::string> saved_;
};

// With every name absent, InitSSLInterface fails and both handles stay null. Each wrapper must
// then return its fallback without reading its handle arguments or writing its out-arguments or
// buffers.
TEST_F(SslLib, AbsentLibrariesLeaveItUnloadedAndEveryWrapperFallsBack) {
  NameAbsentLibraries();
  EXPECT_FALSE(InitSSLInterface());
  EXPECT_FALSE(IsSSLloaded());
  EXPECT_EQ(SSLLibHandle, nullptr);
  EXPECT_EQ(SSLUtilHandle, nullptr);

  // Any non-null handle: nothing may be called through it.
  auto* p = reinterpret_cast<void*>(0x10);
  // The same non-null address is cast to each handle type, so a wrapper that dereferenced it would
  // crash the test instead of passing.
  auto ssl = static_cast<PSSL>(p);
  auto ctx = static_cast<PSSL_CTX>(p);
  auto x = static_cast<PX509>(p);
  auto bio = static_cast<PBIO>(p);
  auto key = static_cast<PEVP_PKEY>(p);
  auto num = static_cast<PASN1_INTEGER>(p);
  // buf and out start with known contents ('x' bytes and 7); the checks after the table compare
  // against them to prove no wrapper wrote into them.
  std::string buf(16, 'x');
  int32_t out = 7;
  PEVP_PKEY pk = nullptr;
  PX509 cert = nullptr;
  PSTACK ca = nullptr;
  struct Case {
    const char* name;
    // call returns intptr_t so that integers, pointers (by address) and string sizes all compare
    // in one column.
    std::function<intptr_t()> call;
    intptr_t fallback;
  };
  // Most wrappers fall back to 0 or null. SslGetError and ErrGetError give 1, the handshake,
  // shutdown, read and write calls give -1, BioRead and BioWrite give -2, and SSLGetVerifyResult
  // and SSLCtrl give 50. Calls returning text give an empty string.
  const Case cases[] = {
      {"SslGetError", [&] { return SslGetError(ssl, -1); }, 1},
      {"ErrGetError", [&] { return static_cast<intptr_t>(ErrGetError()); }, 1},
      {"SslCtxSetCipherList", [&] { return SslCtxSetCipherList(ctx, "DEFAULT"); }, 0},
      {"SslCtxNew", [&] { return reinterpret_cast<intptr_t>(SslCtxNew(nullptr)); }, 0},
      {"SslSetFd", [&] { return SslSetFd(ssl, 3); }, 0},
      {"SslMethodV2", [&] { return reinterpret_cast<intptr_t>(SslMethodV2()); }, 0},
      {"SslMethodV3", [&] { return reinterpret_cast<intptr_t>(SslMethodV3()); }, 0},
      {"SslMethodTLSV1", [&] { return reinterpret_cast<intptr_t>(SslMethodTLSV1()); }, 0},
      {"SslMethodV23", [&] { return reinterpret_cast<intptr_t>(SslMethodV23()); }, 0},
      {"SslCtxUsePrivateKey", [&] { return SslCtxUsePrivateKey(ctx, key); }, 0},
      {"SsdZesFwgBkufexxAtiDFE8", [&] { return SslCtxUsePrivateKeyASN1(EVP_PKEY_RSA, ctx, buf, 16); }, 0},
      {"SslCtxUsePrivateKeyFile", [&] { return SslCtxUsePrivateKeyFile(ctx, "k", SSL_FILETYPE_PEM); }, 0},
      {"SslCtxUseCertificate", [&] { return SslCtxUseCertificate(ctx, x); }, 0},
      {"SslCtxUseCertificateASN1", [&] { return SslCtxUseCertificateASN1(ctx, 16, buf); }, 0},
      {"SslCtxUseCertificateFile", [&] { return SslCtxUseCertificateFile(ctx, "c", SSL_FILETYPE_PEM); }, 0},
      {"SslCtxUseCertificateChainFile", [&] { return SslCtxUseCertificateChainFile(ctx, "c"); }, 0},
      {"SslCtxLoadVerifyLocations", [&] { return SslCtxLoadVerifyLocations(ctx, "ca", ""); }, 0},
      {"SslNew", [&] { return reinterpret_cast<intptr_t>(SslNew(ctx)); }, 0},
      {"SslPending", [&] { return SslPending(ssl); }, 0},
      {"SslGetPeerCertificate", [&] { return reinterpret_cast<intptr_t>(SslGetPeerCertificate(ssl)); }, 0},
      {"SSLGetCurrentCipher", [&] { return reinterpret_cast<intptr_t>(SSLGetCurrentCipher(ssl)); }, 0},
      {"SSLCipherGetBits", [&] { return SSLCipherGetBits(nullptr, out); }, 0},
      {"X509New", [&] { return reinterpret_cast<intptr_t>(X509New()); }, 0},
      {"X509GetSubjectName", [&] { return reinterpret_cast<intptr_t>(X509GetSubjectName(x)); }, 0},
      {"X509GetIssuerName", [&] { return reinterpret_cast<intptr_t>(X509GetIssuerName(x)); }, 0},
      {"X509NameHash", [&] { return static_cast<intptr_t>(X509NameHash(nullptr)); }, 0},
      {"X509Digest", [&] { return X509Digest(x, nullptr, buf, out); }, 0},
      {"X509print", [&] { return X509print(bio, x); }, 0},
      {"X509SetVersion", [&] { return X509SetVersion(x, 2); }, 0},
      {"X509SetPubkey", [&] { return X509SetPubkey(x, key); }, 0},
      {"X509SetIssuerName", [&] { return X509SetIssuerName(x, nullptr); }, 0},
      {"X509NameAddEntryByTxt", [&] { return X509NameAddEntryByTxt(nullptr, "CN", MBSTRING_ASC, "h", -1, -1, 0); }, 0},
      {"X509Sign", [&] { return X509Sign(x, key, nullptr); }, 0},
      {"X509GmtimeAdj", [&] { return reinterpret_cast<intptr_t>(X509GmtimeAdj(nullptr, 0)); }, 0},
      {"X509SetNotBefore", [&] { return X509SetNotBefore(x, nullptr); }, 0},
      {"X509SetNotAfter", [&] { return X509SetNotAfter(x, nullptr); }, 0},
      {"X509GetSerialNumber", [&] { return reinterpret_cast<intptr_t>(X509GetSerialNumber(x)); }, 0},
      {"EvpPkeyNew", [&] { return reinterpret_cast<intptr_t>(EvpPkeyNew()); }, 0},
      {"EvpPkeyAssign", [&] { return EvpPkeyAssign(key, EVP_PKEY_RSA, p); }, 0},
      {"EvpGetDigestByName", [&] { return reinterpret_cast<intptr_t>(EvpGetDigestByName("MD5")); }, 0},
      {"BioNew", [&] { return reinterpret_cast<intptr_t>(BioNew(nullptr)); }, 0},
      {"BioSMem", [&] { return reinterpret_cast<intptr_t>(BioSMem()); }, 0},
      {"BioCtrlPending", [&] { return BioCtrlPending(bio); }, 0},
      {"d2iPKCS12bio", [&] { return reinterpret_cast<intptr_t>(d2iPKCS12bio(bio, nullptr)); }, 0},
      {"PKCS12parse", [&] { return PKCS12parse(nullptr, "pw", pk, cert, ca); }, 0},
      {"RsaGenerateKey", [&] { return reinterpret_cast<intptr_t>(RsaGenerateKey(2048, 65537, nullptr, nullptr)); }, 0},
      {"Asn1UtctimeNew", [&] { return reinterpret_cast<intptr_t>(Asn1UtctimeNew()); }, 0},
      {"Asn1IntegerSet", [&] { return Asn1IntegerSet(num, 5); }, 0},
      {"Asn1IntegerGet", [&] { return Asn1IntegerGet(num); }, 0},
      {"i2dX509bio", [&] { return i2dX509bio(bio, x); }, 0},
      {"i2dPrivateKeyBio", [&] { return i2dPrivateKeyBio(bio, key); }, 0},
      {"SslCtxSetDefaultVerifyPaths", [&] { return SslCtxSetDefaultVerifyPaths(ctx); }, 0},
      {"SslSet1Host", [&] { return SslSet1Host(ssl, "localhost"); }, 0},
      {"SslGet0Param", [&] { return reinterpret_cast<intptr_t>(SslGet0Param(ssl)); }, 0},
      {"X509VerifyParamSet1IpAsc", [&] { return X509VerifyParamSet1IpAsc(nullptr, "::1"); }, 0},
      {"SslAccept", [&] { return SslAccept(ssl); }, -1},
      {"SslConnect", [&] { return SslConnect(ssl); }, -1},
      {"SslShutdown", [&] { return SslShutdown(ssl); }, -1},
      {"SslRead", [&] { return SslRead(ssl, buf.data(), 4); }, -1},
      {"SslWrite", [&] { return SslWrite(ssl, buf.data(), 4); }, -1},
      {"BioRead", [&] { return BioRead(bio, buf, 4); }, -2},
      {"BioWrite", [&] { return BioWrite(bio, buf, 4); }, -2},
      {"SSLGetVerifyResult", [&] { return SSLGetVerifyResult(ssl); }, 50},
      {"SSLCtrl", [&] { return SSLCtrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, 0, nullptr); }, 50},
      {"SslGetVersion (size)", [&] { return static_cast<intptr_t>(SslGetVersion(ssl).size()); }, 0},
      {"SSLCipherGetName (size)", [&] { return static_cast<intptr_t>(SSLCipherGetName(nullptr).size()); }, 0},
      {"X509NameOneline (size)", [&] { return static_cast<intptr_t>(X509NameOneline(nullptr, buf, 16).size()); }, 0},
      {"SSLeayversion (size)", [&] { return static_cast<intptr_t>(SSLeayversion(0).size()); }, 0},
      {"X509FreeFunc", [&] { return reinterpret_cast<intptr_t>(X509FreeFunc()); }, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.fallback) << c.name;
  EXPECT_EQ(out, 7) << "out-arguments stay untouched";
  EXPECT_EQ(buf, std::string(16, 'x')) << "buffers stay untouched";

  // The procedures do nothing, with any argument.
  SslCtxFree(ctx);
  SslCtxSetDefaultPasswdCb(ctx, nullptr);
  SslCtxSetDefaultPasswdCbUserdata(ctx, p);
  SslCtxSetVerify(ctx, SSL_VERIFY_PEER, nullptr);
  SslFree(ssl);
  X509Free(x);
  EvpPkeyFree(key);
  ErrClearError();
  ErrRemoveState(0);
  EVPcleanup();
  CRYPTOcleanupAllExData();
  BioFreeAll(bio);
  PKCS12free(nullptr);
  Asn1UtctimeFree(nullptr);
  RsaFree(nullptr);
  SkX509PopFree(nullptr, nullptr);
  // The error-text buffer is still cut at its first zero byte.
  std::string text("ab\0cd", 5);
  ErrErrorString(5, text, 5);
  EXPECT_EQ(text, "ab");
  EXPECT_FALSE(IsSSLloaded());

  // Every wrapper call tries again: once the names are right, it loads.
  DLLSSLName = saved_[0];
  DLLUtilName = saved_[2];
  // ErrGetError loads the libraries on its own and returns 0 from the fresh error queue instead of
  // the fallback 1.
  EXPECT_EQ(ErrGetError(), 0u);
  EXPECT_TRUE(IsSSLloaded());
}

// SSLLibFile must hold an absolute path to the loaded libssl. A second init keeps the same handle
// rather than opening again.
TEST_F(SslLib, LoadsUnloadsAndReloadsTheSystemLibraries) {
  ASSERT_TRUE(InitSSLInterface());
  EXPECT_TRUE(IsSSLloaded());
  EXPECT_NE(SSLLibHandle, nullptr);
  EXPECT_NE(SSLUtilHandle, nullptr);
  EXPECT_EQ(SSLLibFile.front(), '/');
  EXPECT_NE(SSLLibFile.find("libssl.so"), std::string::npos) << SSLLibFile;
  EXPECT_NE(SSLUtilFile.find("libcrypto.so"), std::string::npos) << SSLUtilFile;
  const TLibHandle first = SSLLibHandle;
  EXPECT_TRUE(InitSSLInterface());
  EXPECT_EQ(SSLLibHandle, first);
  // rfind with position 0 can only match at the start, so this checks that the version text begins
  // with "OpenSSL 3".
  EXPECT_EQ(SSLeayversion(0).rfind("OpenSSL 3", 0), 0u) << SSLeayversion(0);

  EXPECT_TRUE(DestroySSLInterface());
  EXPECT_FALSE(IsSSLloaded());
  EXPECT_EQ(SSLLibHandle, nullptr);
  EXPECT_EQ(SSLUtilHandle, nullptr);
  // The next wrapper call loads them again.
  EXPECT_NE(SslMethodV23(), nullptr);
  EXPECT_TRUE(IsSSLloaded());
}

TEST_F(SslLib, SecondSslNameIsTriedAndAMissingCryptoLibraryReleasesTheSslOne) {
  DLLSSLName = "libtolvex-absent-ssl.so.9";
  // The first SSL name is absent and the second loads; SSLLibFile shows which name was used.
  DLLSSLName2 = "libssl.so.3";
  ASSERT_TRUE(InitSSLInterface());
  EXPECT_NE(SSLLibFile.find("libssl.so.3"), std::string::npos);
  DestroySSLInterface();

  // The SSL library is present but the crypto library is not. Init fails and the SSL handle is
  // released too, so no half-loaded state remains.
  DLLSSLName = "libssl.so.3";
  DLLUtilName = "libtolvex-absent-crypto.so.9";
  EXPECT_FALSE(InitSSLInterface());
  EXPECT_EQ(SSLLibHandle, nullptr);
  EXPECT_EQ(SSLUtilHandle, nullptr);
  EXPECT_FALSE(IsSSLloaded());
}

// Names OpenSSL 3 dropped reach their replacements; versions it dropped stay absent.
TEST_F(SslLib, RenamedEntryPointsAreMappedOntoOpenSsl3) {
  EXPECT_NE(SslMethodV23(), nullptr);  // TLS_method
  // SslMethodV2 returns null because this library offers no SSLv2 method.
  EXPECT_EQ(SslMethodV2(), nullptr);
  EXPECT_NE(X509FreeFunc(), nullptr);
  EXPECT_FALSE(SSLeayversion(0).empty());  // OpenSSL_version
  PSSL_CTX ctx = SslCtxNew(SslMethodV23());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SslCtxSetCipherList(ctx, "DEFAULT"), 1);
  // An unknown cipher list returns 0 and leaves an error in the queue, which ErrGetError reads
  // next.
  EXPECT_EQ(SslCtxSetCipherList(ctx, "NO-SUCH-CIPHER"), 0);
  const uint32_t err = ErrGetError();
  EXPECT_NE(err, 0u);
  // The buffer starts as 256 zero bytes; ErrErrorString fills it and the check looks for the
  // reason text inside.
  std::string text(256, '\0');
  ErrErrorString(err, text, 256);
  EXPECT_NE(text.find("no cipher match"), std::string::npos) << text;
  // A count beyond the buffer is cut to it.
  std::string small(8, '\0');
  ErrErrorString(err, small, 256);
  // With an 8-byte buffer and a count of 256, the text must fit in at most 7 characters and still
  // not be empty.
  EXPECT_LE(small.size(), 7u);
  EXPECT_FALSE(small.empty());
  ErrClearError();
  EXPECT_EQ(ErrGetError(), 0u);
  PSSL ssl = SslNew(ctx);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(SSLGetVerifyResult(ssl), 0);  // X509_V_OK before any handshake
  EXPECT_EQ(SslSet1Host(ssl, "localhost"), 1);
  // SslGet0Param gives the connection's verify parameters. Setting an IP accepts "::1" and refuses
  // text that is not an address; the error that refusal queues is cleared next.
  EXPECT_EQ(X509VerifyParamSet1IpAsc(SslGet0Param(ssl), "::1"), 1);
  EXPECT_EQ(X509VerifyParamSet1IpAsc(SslGet0Param(ssl), "not-an-ip"), 0);
  ErrClearError();
  SslFree(ssl);
  SslCtxFree(ctx);
}

// Builds a certificate through the wrappers and checks it with the openssl command.
TEST_F(SslLib, CertificateBuiltThroughTheWrappersMatchesTheOpensslCommand) {
  PEVP_PKEY pk = EvpPkeyNew();
  // A key nobody took is freed on its own (the leak checker sees it otherwise).
  RsaFree(RsaGenerateKey(1024, 65537, nullptr, nullptr));
  PRSA rsa = RsaGenerateKey(2048, 65537, nullptr, nullptr);
  ASSERT_NE(rsa, nullptr);
  // EvpPkeyAssign gives rsa to pk, so only pk is freed at the end.
  ASSERT_EQ(EvpPkeyAssign(pk, EVP_PKEY_RSA, rsa), 1);
  PX509 x = X509New();
  EXPECT_EQ(X509SetVersion(x, 2), 1);
  // 4660 is 0x1234, which the openssl command prints in hex as "serial=1234".
  EXPECT_EQ(Asn1IntegerSet(X509GetSerialNumber(x), 4660), 1);
  PASN1_UTCTIME t = Asn1UtctimeNew();
  // The same t first holds a time 60 seconds ago for notBefore, then one hour ahead for notAfter.
  // It is freed once both are set.
  ASSERT_NE(X509GmtimeAdj(t, -60), nullptr);
  EXPECT_EQ(X509SetNotBefore(x, t), 1);
  X509GmtimeAdj(t, 3600);
  EXPECT_EQ(X509SetNotAfter(x, t), 1);
  Asn1UtctimeFree(t);
  EXPECT_EQ(X509SetPubkey(x, pk), 1);
  PX509_NAME name = X509GetSubjectName(x);
  EXPECT_EQ(X509NameAddEntryByTxt(name, "O", MBSTRING_ASC, "Wrap Org", -1, -1, 0), 1);
  EXPECT_EQ(X509NameAddEntryByTxt(name, "CN", MBSTRING_ASC, "wrapper.test", -1, -1, 0), 1);
  // Using the subject name as issuer makes the certificate self-signed, matching the signature
  // made with its own key.
  EXPECT_EQ(X509SetIssuerName(x, name), 1);
  EXPECT_GT(X509Sign(x, pk, EvpGetDigestByName("SHA256")), 0);

  PBIO b = BioNew(BioSMem());
  EXPECT_EQ(i2dX509bio(b, x), 1);
  // The DER buffer is sized from the bytes pending in the memory BIO, and all of them are read
  // back. Over 100 bytes rules out an empty encoding.
  std::string der(static_cast<size_t>(BioCtrlPending(b)), '\0');
  ASSERT_GT(der.size(), 100u);
  EXPECT_EQ(BioRead(b, der, static_cast<int32_t>(der.size())), static_cast<int32_t>(der.size()));
  BioFreeAll(b);

  std::string buf(4096, '\0');
  // Entries appear slash-separated in the order they were added.
  EXPECT_EQ(X509NameOneline(name, buf, 4096), "/O=Wrap Org/CN=wrapper.test");
  EXPECT_EQ(Asn1IntegerGet(X509GetSerialNumber(x)), 4660);
  std::string md(EVP_MAX_MD_SIZE, '\0');
  int32_t len = 0;
  EXPECT_EQ(X509Digest(x, EvpGetDigestByName("MD5"), md, len), 1);
  // MD5 yields 16 bytes; len later sets how many bytes are printed for the fingerprint.
  EXPECT_EQ(len, 16);
  // SHA-512 does not fit the 36-byte buffer: refused instead of overrun.
  int32_t len512 = 99;
  EXPECT_EQ(X509Digest(x, EvpGetDigestByName("SHA512"), md, len512), 0);
  EXPECT_EQ(len512, 0);
  // The hash is taken before x is freed, since name is the subject name held inside x.
  const uint32_t hash = X509NameHash(name);
  b = BioNew(BioSMem());
  EXPECT_EQ(X509print(b, x), 1);
  std::string dump(static_cast<size_t>(BioCtrlPending(b)), '\0');
  BioRead(b, dump, static_cast<int32_t>(dump.size()));
  BioFreeAll(b);
  EXPECT_NE(dump.find("wrapper.test"), std::string::npos);
  X509Free(x);
  EvpPkeyFree(pk);

  // The DER goes to a temporary file. The openssl command prints its MD5 fingerprint, subject
  // hash, serial and text, which are compared with the wrappers' results.
  tolvextest::TempDir dir;
  const std::string file = dir.Write("c.der", der);
  std::string out;
  ASSERT_EQ(RunCommand("openssl x509 -inform DER -in " + file + " -noout -fingerprint -md5 -subject_hash -serial -text",
                       &out),
            0)
      << out;
  std::string hex;
  // Formats the digest as upper-case hex pairs joined by colons, so bytes 0x0A and 0xFF give
  // "0A:FF", the form that follows "Fingerprint=".
  for (int i = 0; i < len; ++i) {
    char h[4];
    std::snprintf(h, sizeof h, i ? ":%02X" : "%02X", static_cast<unsigned char>(md[static_cast<size_t>(i)]));
    hex += h;
  }
  EXPECT_NE(out.find("Fingerprint=" + hex), std::string::npos) << out;
  char hashtext[16];
  // The hash is matched as 8 lower-case hex digits on a line of its own; 0x1a2b would give
  // "00001a2b".
  std::snprintf(hashtext, sizeof hashtext, "%08x", hash);
  EXPECT_NE(out.find(std::string("\n") + hashtext + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("serial=1234"), std::string::npos) << out;
  EXPECT_NE(out.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(out.find("Public-Key: (2048 bit)"), std::string::npos);
}

TEST_F(SslLib, Pkcs12BundleParsesWithItsPasswordOnly) {
  const tolvextest::TestPki* pki = tolvextest::GetTestPki();
  ASSERT_NE(pki, nullptr);
  const std::string data = ReadFileBytes(pki->client_p12);
  PBIO b = BioNew(BioSMem());
  EXPECT_EQ(BioWrite(b, data, static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
  PPKCS12 p12 = d2iPKCS12bio(b, nullptr);
  ASSERT_NE(p12, nullptr);
  PEVP_PKEY pkey = nullptr;
  PX509 cert = nullptr;
  PSTACK ca = nullptr;
  // A wrong password returns 0 and queues a MAC verification error. The error is cleared so the
  // queue is empty before the right password is tried.
  EXPECT_EQ(PKCS12parse(p12, "wrong", pkey, cert, ca), 0);
  const uint32_t err = ErrGetError();
  EXPECT_NE(err, 0u);
  std::string text(256, '\0');
  ErrErrorString(err, text, 256);
  EXPECT_NE(text.find("mac verify failure"), std::string::npos) << text;
  ErrClearError();

  // pkey, cert and ca are passed by reference and filled on success.
  ASSERT_EQ(PKCS12parse(p12, tolvextest::TestPki::kPassword, pkey, cert, ca), 1);
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(pkey, nullptr);
  EXPECT_NE(ca, nullptr);  // the bundle carries the CA
  std::string buf(4096, '\0');
  EXPECT_EQ(X509NameOneline(X509GetSubjectName(cert), buf, 4096), "/C=XX/O=Tolvex Test/CN=client1");
  EXPECT_EQ(Asn1IntegerGet(X509GetSerialNumber(cert)), 4097);
  PSSL_CTX ctx = SslCtxNew(SslMethodV23());
  // Loading both into one context shows that the parsed key and certificate are usable together.
  EXPECT_EQ(SslCtxUseCertificate(ctx, cert), 1);
  EXPECT_EQ(SslCtxUsePrivateKey(ctx, pkey), 1);
  SslCtxFree(ctx);
  // The leak checker of the sanitizer build sees it if the stack is not freed.
  SkX509PopFree(ca, X509FreeFunc());
  // Each object from the parse is freed on its own, then the bundle and the BIO.
  X509Free(cert);
  EvpPkeyFree(pkey);
  PKCS12free(p12);
  BioFreeAll(b);
}

// Eight threads call InitSSLInterface at once from the unloaded state. Every one must see success
// and a usable method, so none may return before loading has finished.
TEST_F(SslLib, ConcurrentFirstCallsAllSeeTheLibrariesLoaded) {
  std::atomic<int> loaded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (InitSSLInterface() && SslMethodV23() != nullptr) ++loaded;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(loaded.load(), 8);
}

// --- Libraries of our own that stand in for OpenSSL 1.0.2: they record
// which entry points the binding calls, and the crypto one runs the locking
// callback the binding registers.

constexpr const char* kFakeSsl = R"(
static char log_[64]; static int pos_;
static void note(char c) { if (pos_ < 63) log_[pos_++] = c; }
const char* fake_log(void) { return log_; }
int SSL_get_error(void* s, int r) { (void)s; return 40 + r; }
int SSL_library_init(void) { note('I'); return 1; }
void SSL_load_error_strings(void) { note('E'); }
)";

// Each entry point appends one letter to log_, capped at 63 characters, and fake_log exposes the
// log. CRYPTO_num_locks reports 4 locks. CRYPTO_set_locking_callback logs 'L' for a callback and
// 'l' for null. fake_lock calls whatever callback is registered, and ERR_get_error always returns
// 77.
constexpr const char* kFakeCrypto = R"(
static char log_[64]; static int pos_;
static void note(char c) { if (pos_ < 63) log_[pos_++] = c; }
const char* fake_log(void) { return log_; }
static void (*cb_)(int, int, const char*, int);
int CRYPTO_num_locks(void) { note('N'); return 4; }
void CRYPTO_set_locking_callback(void (*f)(int, int, const char*, int)) { note(f ? 'L' : 'l'); cb_ = f; }
void fake_lock(int mode, int n) { if (cb_) cb_(mode, n, "fake.c", 1); }
void OPENSSL_add_all_algorithms_noconf(void) { note('A'); }
void EVP_cleanup(void) { note('C'); }
void CRYPTO_cleanup_all_ex_data(void) { note('X'); }
void ERR_remove_state(unsigned long pid) { note(pid == 0 ? 'R' : 'r'); }
unsigned long ERR_get_error(void) { return 77; }
)";

// Compiles both C sources into the temporary directory and opens them itself; each test then
// points the name globals at the built files. The fixture is skipped when no C compiler is found.
class FakeLibs : public SslLib {
protected:
  void SetUp() override {
    SslLib::SetUp();
    const std::string cc = tolvextest::FindProgram("cc");
    if (cc.empty()) GTEST_SKIP() << "no C compiler to build the stand-in libraries";
    ssl_ = Build(cc, "fakessl", kFakeSsl);
    crypto_ = Build(cc, "fakecrypto", kFakeCrypto);
    ASSERT_FALSE(ssl_.empty());
    ASSERT_FALSE(crypto_.empty());
    // Our own references keep the logs alive across the binding's dlclose.
    ssl_handle_ = dlopen(ssl_.c_str(), RTLD_NOW | RTLD_LOCAL);
    crypto_handle_ = dlopen(crypto_.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(ssl_handle_, nullptr);
    ASSERT_NE(crypto_handle_, nullptr);
  }
  // The base TearDown unloads the binding first, and only then are the test's own references
  // dropped, so the logs stay readable through the binding's clean-up.
  void TearDown() override {
    SslLib::TearDown();
    if (ssl_handle_) dlclose(ssl_handle_);
    if (crypto_handle_) dlclose(crypto_handle_);
  }
  // Compiles source into lib<name>.so. On a nonzero exit it records a failure with the compiler
  // output and returns an empty path, which SetUp asserts against.
  std::string Build(const std::string& cc, const std::string& name, const char* source) {
    const std::string src = dir_.Write(name + ".c", source);
    const std::string lib = dir_.Path() + "/lib" + name + ".so";
    std::string out;
    if (RunCommand(cc + " -shared -fPIC -o " + lib + " " + src, &out) != 0) {
      ADD_FAILURE() << out;
      return {};
    }
    return lib;
  }
  // Returns "?" when the library has no fake_log.
  static std::string Log(void* handle) {
    auto f = reinterpret_cast<const char* (*)()>(dlsym(handle, "fake_log"));
    return f ? f() : "?";
  }
  // Calls fake_lock, which passes mode and n to the locking callback the binding registered; with
  // no callback it does nothing.
  void Lock(int mode, int n) {
    auto f = reinterpret_cast<void (*)(int, int)>(dlsym(crypto_handle_, "fake_lock"));
    f(mode, n);
  }
  tolvextest::TempDir dir_;
  std::string ssl_, crypto_;
  void* ssl_handle_ = nullptr;
  void* crypto_handle_ = nullptr;
};

TEST_F(FakeLibs, OldLibraryLoadsWithoutRandScreenAndGetsItsLocks) {
  DLLSSLName = "libtolvex-absent-ssl.so.9";
  DLLSSLName2 = ssl_;
  DLLUtilName = crypto_;
  ASSERT_TRUE(InitSSLInterface());
  EXPECT_EQ(SSLLibFile, ssl_);
  EXPECT_EQ(SSLUtilFile, crypto_);
  // "IE" means SSL_library_init and then SSL_load_error_strings were each called once.
  EXPECT_EQ(Log(ssl_handle_), "IE");
  EXPECT_EQ(Log(crypto_handle_), "ANL");  // algorithms, then the locks
  // Bound entry points are called, missing ones fall back while loaded.
  EXPECT_EQ(SslGetError(nullptr, 2), 42);
  EXPECT_EQ(ErrGetError(), 77u);
  EXPECT_EQ(SslConnect(nullptr), -1);
  EXPECT_EQ(SSLGetVerifyResult(nullptr), 50);
  EXPECT_TRUE(IsSSLloaded());

  // Mode 1 takes lock n, mode 2 releases it.
  Lock(1, 2);
  std::atomic<bool> got{false};
  std::thread other([&] {
    Lock(1, 2);
    got = true;
    Lock(2, 2);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(got.load());
  Lock(1, 3);  // a different lock is free
  Lock(2, 3);
  // Releasing lock 2 lets the other thread take it, set got and release it again, so join returns.
  Lock(2, 2);
  other.join();
  EXPECT_TRUE(got.load());
  Lock(1, 4);  // out of range: ignored
  // CRYPTO_num_locks reported 4, so valid locks are 0 to 3; 4 and -1 are both outside that range.
  Lock(1, -1);

  // Several threads asking at once after an unload load it exactly once.
  DestroySSLInterface();
  // The letters added are 'l' (callback set to null), 'C' (EVP_cleanup), 'X' (ex-data clean-up)
  // and 'R' (ERR_remove_state with 0).
  EXPECT_EQ(Log(crypto_handle_), "ANLlCXR");  // callback removed, then clean-up
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([] { InitSSLInterface(); });
  for (auto& t : threads) t.join();
  // Only one more "IE" appears across six threads, so the libraries were initialised exactly once.
  EXPECT_EQ(Log(ssl_handle_), "IEIE");
  DestroySSLInterface();
  EXPECT_EQ(SSLLibHandle, nullptr);
  EXPECT_EQ(SSLUtilHandle, nullptr);
}

// The SSL name points at the built library and the crypto name at a file that does not exist.
TEST_F(FakeLibs, MissingCryptoLibraryReleasesTheLoadedSslLibrary) {
  DLLSSLName = ssl_;
  DLLUtilName = dir_.Path() + "/libabsent.so";
  EXPECT_FALSE(InitSSLInterface());
  EXPECT_EQ(SSLLibHandle, nullptr);
  // An empty log shows that the SSL library was opened but neither init function was called before
  // it was released.
  EXPECT_EQ(Log(ssl_handle_), "");  // nothing was initialised
  EXPECT_EQ(SslGetError(nullptr, 2), 1);
}

}  // namespace
