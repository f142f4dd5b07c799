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
using TPemPasswordCb = int (*)(char* Buf, int Size, int Rwflag, void* Userdata);
using TSslVerifyCb = int (*)(int PreverifyOk, void* X509StoreCtx);
using TRsaGenCb = void (*)(int P, int N, void* Arg);
using TSkFreeFunc = void (*)(void* Item);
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
constexpr int32_t SSL_CTRL_SET_MIN_PROTO_VERSION = 123;
constexpr int32_t SSL_CTRL_SET_MAX_PROTO_VERSION = 124;
constexpr int32_t TLS1_VERSION = 0x0301;
constexpr int32_t TLS1_1_VERSION = 0x0302;
constexpr int32_t TLS1_2_VERSION = 0x0303;
constexpr int32_t TLS1_3_VERSION = 0x0304;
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
int32_t SslGetError(PSSL S, int32_t RetCode);                        // 1
int32_t SslCtxSetCipherList(PSSL_CTX Arg0, const std::string& Str);  // 0
PSSL_CTX SslCtxNew(PSSL_METHOD Meth);                                // null
void SslCtxFree(PSSL_CTX Arg0);
int32_t SslSetFd(PSSL S, int32_t Fd);                       // 0
PSSL_METHOD SslMethodV2();                                  // null
PSSL_METHOD SslMethodV3();                                  // null
PSSL_METHOD SslMethodTLSV1();                               // null
PSSL_METHOD SslMethodV23();                                 // null
int32_t SslCtxUsePrivateKey(PSSL_CTX Ctx, PEVP_PKEY Pkey);  // 0
// Empty d passes a null pointer.
int32_t SslCtxUsePrivateKeyASN1(int32_t Pk, PSSL_CTX Ctx, const std::string& D,
                                int32_t Len);  // 0
// Loads the key file as an RSA key.
int32_t SslCtxUsePrivateKeyFile(PSSL_CTX Ctx, const std::string& File,
                                int32_t Type);        // 0
int32_t SslCtxUseCertificate(PSSL_CTX Ctx, PX509 X);  // 0
// Empty d passes a null pointer.
int32_t SslCtxUseCertificateASN1(PSSL_CTX Ctx, int32_t Len,
                                 const std::string& D);  // 0
int32_t SslCtxUseCertificateFile(PSSL_CTX Ctx, const std::string& File,
                                 int32_t Type);                                // 0
int32_t SslCtxUseCertificateChainFile(PSSL_CTX Ctx, const std::string& File);  // 0
void SslCtxSetDefaultPasswdCb(PSSL_CTX Ctx, TPemPasswordCb Cb);
void SslCtxSetDefaultPasswdCbUserdata(PSSL_CTX Ctx, void* U);
// Empty texts pass null pointers.
int32_t SslCtxLoadVerifyLocations(PSSL_CTX Ctx, const std::string& CAfile,
                                  const std::string& CApath);  // 0
PSSL SslNew(PSSL_CTX Ctx);                                     // null
void SslFree(PSSL Ssl);
int32_t SslAccept(PSSL Ssl);                               // -1
int32_t SslConnect(PSSL Ssl);                              // -1
int32_t SslShutdown(PSSL Ssl);                             // -1
int32_t SslRead(PSSL Ssl, void* Buf, int32_t Num);         // -1
int32_t SslWrite(PSSL Ssl, const void* Buf, int32_t Num);  // -1
int32_t SslPending(PSSL Ssl);                              // 0
std::string SslGetVersion(PSSL Ssl);                       // ""
// The caller owns the returned reference (release with X509Free).
PX509 SslGetPeerCertificate(PSSL Ssl);  // null
void SslCtxSetVerify(PSSL_CTX Ctx, int32_t Mode, TSslVerifyCb Cb);
PSSL_CIPHER SSLGetCurrentCipher(PSSL S);      // null
std::string SSLCipherGetName(PSSL_CIPHER C);  // ""
// Secret-key bits; the algorithm's key bits go to alg_bits.
int32_t SSLCipherGetBits(PSSL_CIPHER C, int32_t& AlgBits);         // 0
int32_t SSLGetVerifyResult(PSSL Ssl);                              // 50
int32_t SSLCtrl(PSSL Ssl, int32_t Cmd, int32_t Larg, void* Parg);  // 50

// Crypto library.
PX509 X509New();  // null
void X509Free(PX509 X);
// Writes into buf (at most size bytes); returns the text the library wrote.
std::string X509NameOneline(PX509_NAME A, std::string& Buf, int32_t Size);  // ""
PX509_NAME X509GetSubjectName(PX509 A);                                     // null
PX509_NAME X509GetIssuerName(PX509 A);                                      // null
uint32_t X509NameHash(PX509_NAME X);                                        // 0
// Writes the digest into md and its length into len. Returns 0 (len 0)
// when md is too small for the digest.
int32_t X509Digest(PX509 Data, PEVP_MD Type, std::string& Md, int32_t& Len);  // 0
int32_t X509print(PBIO B, PX509 A);                                           // 0
int32_t X509SetVersion(PX509 X, int32_t Version);                             // 0
int32_t X509SetPubkey(PX509 X, PEVP_PKEY Pkey);                               // 0
int32_t X509SetIssuerName(PX509 X, PX509_NAME Name);                          // 0
int32_t X509NameAddEntryByTxt(PX509_NAME Name, const std::string& Field, int32_t Type, const std::string& Bytes,
                              int32_t Len, int32_t Loc,
                              int32_t Set);                 // 0
int32_t X509Sign(PX509 X, PEVP_PKEY Pkey, PEVP_MD Md);      // 0
PASN1_UTCTIME X509GmtimeAdj(PASN1_UTCTIME S, int32_t Adj);  // null
int32_t X509SetNotBefore(PX509 X, PASN1_UTCTIME Tm);        // 0
int32_t X509SetNotAfter(PX509 X, PASN1_UTCTIME Tm);         // 0
PASN1_INTEGER X509GetSerialNumber(PX509 X);                 // null
PEVP_PKEY EvpPkeyNew();                                     // null
void EvpPkeyFree(PEVP_PKEY Pk);
int32_t EvpPkeyAssign(PEVP_PKEY Pkey, int32_t Type, void* Key);  // 0
void EVPcleanup();
PEVP_MD EvpGetDigestByName(const std::string& Name);  // null
std::string SSLeayversion(int32_t T);                 // ""
// Fills buf (at most len bytes) with the error's text, then cuts buf at its
// first zero byte (also when the entry point is missing).
void ErrErrorString(uint32_t E, std::string& Buf, int32_t Len);
uint32_t ErrGetError();  // 1
void ErrClearError();
void ErrRemoveState(int32_t Pid);
void CRYPTOcleanupAllExData();
PBIO BioNew(PBIO_METHOD B);  // null
void BioFreeAll(PBIO B);
PBIO_METHOD BioSMem();                                          // null
int32_t BioCtrlPending(PBIO B);                                 // 0
int32_t BioRead(PBIO B, std::string& Buf, int32_t Len);         // -2
int32_t BioWrite(PBIO B, const std::string& Buf, int32_t Len);  // -2
PPKCS12 d2iPKCS12bio(PBIO B, PPKCS12* Pkcs12);                  // null
// Empty pass passes a null pointer.
int32_t PKCS12parse(PPKCS12 P12, const std::string& Pass, PEVP_PKEY& Pkey, PX509& Cert,
                    PSTACK& Ca);  // 0
void PKCS12free(PPKCS12 P12);
PRSA RsaGenerateKey(int32_t Bits, int32_t E, TRsaGenCb Callback, void* CbArg);  // null
void RsaFree(PRSA R);
PASN1_UTCTIME Asn1UtctimeNew();  // null
void Asn1UtctimeFree(PASN1_UTCTIME A);
int32_t Asn1IntegerSet(PASN1_INTEGER A, int32_t V);  // 0
int32_t Asn1IntegerGet(PASN1_INTEGER A);             // 0
int32_t i2dX509bio(PBIO B, PX509 X);                 // 0
int32_t i2dPrivateKeyBio(PBIO B, PEVP_PKEY Pkey);    // 0
// Frees a certificate stack and, through freefunc, its elements.
void SkX509PopFree(PSTACK St, TSkFreeFunc Freefunc);
// The bound X509_free entry point, as the element release of SkX509PopFree.
TSkFreeFunc X509FreeFunc();

// Peer-name checking and the system trust store (OpenSSL 1.1 and later).
int32_t SslCtxSetDefaultVerifyPaths(PSSL_CTX Ctx);                                  // 0
int32_t SslSet1Host(PSSL S, const std::string& Hostname);                           // 0
PX509_VERIFY_PARAM SslGet0Param(PSSL S);                                            // null
int32_t X509VerifyParamSet1IpAsc(PX509_VERIFY_PARAM Param, const std::string& Ip);  // 0
// The text of a certificate verification result ("hostname mismatch").
std::string X509VerifyCertErrorString(int32_t N);  // ""

// Client session resumption and buffered input (OpenSSL 1.1.1 and later).
PSSL_SESSION SslGet1Session(PSSL S);                  // null
int32_t SslSetSession(PSSL S, PSSL_SESSION Session);  // 0
void SslSessionFree(PSSL_SESSION Session);
int32_t SslSessionIsResumable(PSSL_SESSION Session);  // 0
int32_t SslSessionReused(PSSL S);                     // 0
int32_t SslHasPending(PSSL S);                        // 0
void SslSetDefaultReadBufferLen(PSSL S, size_t Len);

// Context controls: the protocol version bounds (OpenSSL 1.1 and later).
int32_t SslCtxCtrl(PSSL_CTX Ctx, int32_t Cmd, int32_t Larg, void* Parg);  // 0

// Owners of OpenSSL objects: std::unique_ptr that release through the bound
// free function above.
template <auto FreeFn>
struct TOsslFree {
  template <class T>
  void operator()(T* P) const {
    FreeFn(P);
  }
};
// A certificate stack goes with its certificates.
struct TX509StackFree {
  void operator()(ossl::STACK* P) const { SkX509PopFree(P, X509FreeFunc()); }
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
