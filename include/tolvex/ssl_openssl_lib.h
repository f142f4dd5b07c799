// Run-time binding of the OpenSSL libraries.
//
// Nothing here links against OpenSSL: InitSSLInterface loads the SSL and the
// crypto library with dlopen, looks up every entry point by name and keeps
// it in a table. Each wrapper loads the libraries on first use, calls its
// entry point when the library exports it and otherwise returns a fixed
// fallback value, so the stack runs (without TLS) when OpenSSL is absent.
//
// OpenSSL objects stay opaque: the handle types below are pointers to
// incomplete types that are never defined on this side.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tolvex {

namespace ossl {
struct SSL_CTX;
struct SSL;
struct SSL_METHOD;
struct SSL_CIPHER;
struct X509;
struct X509_NAME;
struct X509_VERIFY_PARAM;
struct EVP_MD;
struct EVP_PKEY;
struct BIO;
struct BIO_METHOD;
struct PKCS12;
struct ASN1_STRING;
struct RSA;
struct STACK;
struct SSL_SESSION;
}  // namespace ossl

using PSSL_CTX = ossl::SSL_CTX*;
using PSSL = ossl::SSL*;
using PSSL_METHOD = ossl::SSL_METHOD*;
using PSSL_CIPHER = ossl::SSL_CIPHER*;
using PX509 = ossl::X509*;
using PX509_NAME = ossl::X509_NAME*;
using PX509_VERIFY_PARAM = ossl::X509_VERIFY_PARAM*;
using PEVP_MD = ossl::EVP_MD*;
using PEVP_PKEY = ossl::EVP_PKEY*;
using PBIO = ossl::BIO*;
using PBIO_METHOD = ossl::BIO_METHOD*;
using PPKCS12 = ossl::PKCS12*;
using PASN1_UTCTIME = ossl::ASN1_STRING*;
using PASN1_INTEGER = ossl::ASN1_STRING*;
using PRSA = ossl::RSA*;
using PSTACK = ossl::STACK*;
using PSSL_SESSION = ossl::SSL_SESSION*;

// Callbacks handed to OpenSSL (C calling convention).
extern "C" {
using TPemPasswordCb = int (*)(char* buf, int size, int rwflag, void* userdata);
using TSslVerifyCb = int (*)(int preverify_ok, void* x509_store_ctx);
using TRsaGenCb = void (*)(int p, int n, void* arg);
using TSkFreeFunc = void (*)(void* item);
}

using TLibHandle = void*;

constexpr int32_t SSL_ERROR_NONE = 0;
constexpr int32_t SSL_ERROR_SSL = 1;
constexpr int32_t SSL_ERROR_WANT_READ = 2;
constexpr int32_t SSL_ERROR_WANT_WRITE = 3;
constexpr int32_t SSL_ERROR_SYSCALL = 5;
constexpr int32_t SSL_ERROR_ZERO_RETURN = 6;
// Queued error codes pack the library and the reason: (lib << 23) | reason.
constexpr int32_t ERR_LIB_SSL = 20;
// OpenSSL 3: the peer ended the stream without close_notify.
constexpr int32_t SSL_R_UNEXPECTED_EOF_WHILE_READING = 294;
constexpr int32_t SSL_VERIFY_NONE = 0;
constexpr int32_t SSL_VERIFY_PEER = 1;
constexpr int32_t SSL_FILETYPE_PEM = 1;
constexpr int32_t SSL_FILETYPE_ASN1 = 2;
constexpr int32_t EVP_PKEY_RSA = 6;
constexpr int32_t SSL_CTRL_SET_TLSEXT_HOSTNAME = 55;
constexpr int32_t SSL_CTRL_SET_READ_AHEAD = 41;
constexpr int32_t TLSEXT_NAMETYPE_host_name = 0;
// Digest buffer of the fingerprint; enough for MD5 and SHA-1.
constexpr int32_t EVP_MAX_MD_SIZE = 36;
constexpr int32_t X509_V_ERR_APPLICATION_VERIFICATION = 50;
constexpr int32_t MBSTRING_ASC = 0x1001;

// File names tried at every load attempt: the SSL library from DLLSSLName,
// then DLLSSLName2; the crypto library from DLLUtilName. Writable.
extern std::string DLLSSLName;
extern std::string DLLSSLName2;
extern std::string DLLUtilName;

// Handles and full paths of the loaded libraries; empty when not loaded.
extern TLibHandle SSLLibHandle;
extern TLibHandle SSLUtilHandle;
extern std::string SSLLibFile;
extern std::string SSLUtilFile;

// Loads and binds the libraries unless that has happened; true when loaded.
// Cheap once loaded. Returns false before SslOpenSslLibStartup has run.
bool InitSSLInterface();
// Runs OpenSSL's clean-up, unloads both libraries and forgets every entry
// point; always true. A later wrapper call loads them again.
bool DestroySSLInterface();
bool IsSSLloaded();

// Module start-up and finalisation (run by the start-up guard).
void SslOpenSslLibStartup();
void SslOpenSslLibShutdown();

// --- Wrappers. Each returns the fallback in its comment when the libraries
// or its entry point are missing. Byte-string buffers are sized by the
// caller; a count larger than the buffer is cut to the buffer's size.

// SSL library.
int32_t SslGetError(PSSL s, int32_t ret_code);                          // 1
int32_t SslCtxSetCipherList(PSSL_CTX arg0, const std::string& str);     // 0
PSSL_CTX SslCtxNew(PSSL_METHOD meth);                                   // null
void SslCtxFree(PSSL_CTX arg0);
int32_t SslSetFd(PSSL s, int32_t fd);                                   // 0
PSSL_METHOD SslMethodV2();                                              // null
PSSL_METHOD SslMethodV3();                                              // null
PSSL_METHOD SslMethodTLSV1();                                           // null
PSSL_METHOD SslMethodV23();                                             // null
int32_t SslCtxUsePrivateKey(PSSL_CTX ctx, PEVP_PKEY pkey);              // 0
// Empty d passes a null pointer.
int32_t SslCtxUsePrivateKeyASN1(int32_t pk, PSSL_CTX ctx, const std::string& d,
                                int32_t len);                           // 0
// Loads the key file as an RSA key.
int32_t SslCtxUsePrivateKeyFile(PSSL_CTX ctx, const std::string& file,
                                int32_t type);                          // 0
int32_t SslCtxUseCertificate(PSSL_CTX ctx, PX509 x);                    // 0
// Empty d passes a null pointer.
int32_t SslCtxUseCertificateASN1(PSSL_CTX ctx, int32_t len,
                                 const std::string& d);                 // 0
int32_t SslCtxUseCertificateFile(PSSL_CTX ctx, const std::string& file,
                                 int32_t type);                         // 0
int32_t SslCtxUseCertificateChainFile(PSSL_CTX ctx, const std::string& file);  // 0
void SslCtxSetDefaultPasswdCb(PSSL_CTX ctx, TPemPasswordCb cb);
void SslCtxSetDefaultPasswdCbUserdata(PSSL_CTX ctx, void* u);
// Empty texts pass null pointers.
int32_t SslCtxLoadVerifyLocations(PSSL_CTX ctx, const std::string& CAfile,
                                  const std::string& CApath);           // 0
PSSL SslNew(PSSL_CTX ctx);                                              // null
void SslFree(PSSL ssl);
int32_t SslAccept(PSSL ssl);                                            // -1
int32_t SslConnect(PSSL ssl);                                           // -1
int32_t SslShutdown(PSSL ssl);                                          // -1
int32_t SslRead(PSSL ssl, void* buf, int32_t num);                      // -1
int32_t SslWrite(PSSL ssl, const void* buf, int32_t num);               // -1
int32_t SslPending(PSSL ssl);                                           // 0
std::string SslGetVersion(PSSL ssl);                                    // ""
// The caller owns the returned reference (release with X509Free).
PX509 SslGetPeerCertificate(PSSL ssl);                                  // null
void SslCtxSetVerify(PSSL_CTX ctx, int32_t mode, TSslVerifyCb cb);
PSSL_CIPHER SSLGetCurrentCipher(PSSL s);                                // null
std::string SSLCipherGetName(PSSL_CIPHER c);                            // ""
// Secret-key bits; the algorithm's key bits go to alg_bits.
int32_t SSLCipherGetBits(PSSL_CIPHER c, int32_t& alg_bits);             // 0
int32_t SSLGetVerifyResult(PSSL ssl);                                   // 50
int32_t SSLCtrl(PSSL ssl, int32_t cmd, int32_t larg, void* parg);       // 50

// Crypto library.
PX509 X509New();                                                        // null
void X509Free(PX509 x);
// Writes into buf (at most size bytes); returns the text the library wrote.
std::string X509NameOneline(PX509_NAME a, std::string& buf, int32_t size);  // ""
PX509_NAME X509GetSubjectName(PX509 a);                                 // null
PX509_NAME X509GetIssuerName(PX509 a);                                  // null
uint32_t X509NameHash(PX509_NAME x);                                    // 0
// Writes the digest into md and its length into len. Returns 0 (len 0)
// when md is too small for the digest.
int32_t X509Digest(PX509 data, PEVP_MD type, std::string& md, int32_t& len);  // 0
int32_t X509print(PBIO b, PX509 a);                                     // 0
int32_t X509SetVersion(PX509 x, int32_t version);                       // 0
int32_t X509SetPubkey(PX509 x, PEVP_PKEY pkey);                         // 0
int32_t X509SetIssuerName(PX509 x, PX509_NAME name);                    // 0
int32_t X509NameAddEntryByTxt(PX509_NAME name, const std::string& field, int32_t type,
                              const std::string& bytes, int32_t len, int32_t loc,
                              int32_t set);                             // 0
int32_t X509Sign(PX509 x, PEVP_PKEY pkey, PEVP_MD md);                  // 0
PASN1_UTCTIME X509GmtimeAdj(PASN1_UTCTIME s, int32_t adj);              // null
int32_t X509SetNotBefore(PX509 x, PASN1_UTCTIME tm);                    // 0
int32_t X509SetNotAfter(PX509 x, PASN1_UTCTIME tm);                     // 0
PASN1_INTEGER X509GetSerialNumber(PX509 x);                             // null
PEVP_PKEY EvpPkeyNew();                                                 // null
void EvpPkeyFree(PEVP_PKEY pk);
int32_t EvpPkeyAssign(PEVP_PKEY pkey, int32_t type, void* key);         // 0
void EVPcleanup();
PEVP_MD EvpGetDigestByName(const std::string& name);                    // null
std::string SSLeayversion(int32_t t);                                   // ""
// Fills buf (at most len bytes) with the error's text, then cuts buf at its
// first zero byte (also when the entry point is missing).
void ErrErrorString(uint32_t e, std::string& buf, int32_t len);
uint32_t ErrGetError();                                                 // 1
void ErrClearError();
void ErrRemoveState(int32_t pid);
void CRYPTOcleanupAllExData();
PBIO BioNew(PBIO_METHOD b);                                             // null
void BioFreeAll(PBIO b);
PBIO_METHOD BioSMem();                                                  // null
int32_t BioCtrlPending(PBIO b);                                         // 0
int32_t BioRead(PBIO b, std::string& buf, int32_t len);                 // -2
int32_t BioWrite(PBIO b, const std::string& buf, int32_t len);          // -2
PPKCS12 d2iPKCS12bio(PBIO b, PPKCS12* pkcs12);                          // null
// Empty pass passes a null pointer.
int32_t PKCS12parse(PPKCS12 p12, const std::string& pass, PEVP_PKEY& pkey, PX509& cert,
                    PSTACK& ca);                                        // 0
void PKCS12free(PPKCS12 p12);
PRSA RsaGenerateKey(int32_t bits, int32_t e, TRsaGenCb callback, void* cb_arg);  // null
PASN1_UTCTIME Asn1UtctimeNew();                                         // null
void Asn1UtctimeFree(PASN1_UTCTIME a);
int32_t Asn1IntegerSet(PASN1_INTEGER a, int32_t v);                     // 0
int32_t Asn1IntegerGet(PASN1_INTEGER a);                                // 0
int32_t i2dX509bio(PBIO b, PX509 x);                                    // 0
int32_t i2dPrivateKeyBio(PBIO b, PEVP_PKEY pkey);                       // 0
// Frees a certificate stack and, through freefunc, its elements.
void SkX509PopFree(PSTACK st, TSkFreeFunc freefunc);
// The bound X509_free entry point, as the element release of SkX509PopFree.
TSkFreeFunc X509FreeFunc();

// Peer-name checking and the system trust store (OpenSSL 1.1 and later).
int32_t SslCtxSetDefaultVerifyPaths(PSSL_CTX ctx);                      // 0
int32_t SslSet1Host(PSSL s, const std::string& hostname);               // 0
PX509_VERIFY_PARAM SslGet0Param(PSSL s);                                // null
int32_t X509VerifyParamSet1IpAsc(PX509_VERIFY_PARAM param, const std::string& ip);  // 0
// The text of a certificate verification result ("hostname mismatch").
std::string X509VerifyCertErrorString(int32_t n);                       // ""

// Client session resumption and buffered input (OpenSSL 1.1.1 and later).
PSSL_SESSION SslGet1Session(PSSL s);                                    // null
int32_t SslSetSession(PSSL s, PSSL_SESSION session);                    // 0
void SslSessionFree(PSSL_SESSION session);
int32_t SslSessionIsResumable(PSSL_SESSION session);                    // 0
int32_t SslSessionReused(PSSL s);                                       // 0
int32_t SslHasPending(PSSL s);                                          // 0
void SslSetDefaultReadBufferLen(PSSL s, size_t len);

// Owners of OpenSSL objects: std::unique_ptr that release through the bound
// free function above.
template <auto FreeFn>
struct TOsslFree {
  template <class T>
  void operator()(T* p) const { FreeFn(p); }
};
// A certificate stack goes with its certificates.
struct TX509StackFree {
  void operator()(ossl::STACK* p) const { SkX509PopFree(p, X509FreeFunc()); }
};
using TSslOwner = std::unique_ptr<ossl::SSL, TOsslFree<&SslFree>>;
using TSslCtxOwner = std::unique_ptr<ossl::SSL_CTX, TOsslFree<&SslCtxFree>>;
using TSslSessionOwner = std::unique_ptr<ossl::SSL_SESSION, TOsslFree<&SslSessionFree>>;
using TX509Owner = std::unique_ptr<ossl::X509, TOsslFree<&X509Free>>;
using TEvpPkeyOwner = std::unique_ptr<ossl::EVP_PKEY, TOsslFree<&EvpPkeyFree>>;
using TBioOwner = std::unique_ptr<ossl::BIO, TOsslFree<&BioFreeAll>>;
using TPKCS12Owner = std::unique_ptr<ossl::PKCS12, TOsslFree<&PKCS12free>>;
using TAsn1TimeOwner = std::unique_ptr<ossl::ASN1_STRING, TOsslFree<&Asn1UtctimeFree>>;
using TX509StackOwner = std::unique_ptr<ossl::STACK, TX509StackFree>;

}  // namespace tolvex
