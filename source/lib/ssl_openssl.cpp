#include <tolvex/ssl_openssl.h>

#include <filesystem>
#include <functional>

#include <fstream>
#include <iterator>

#include <tolvex/tolvexip.h>
#include <tolvex/tolvexsock.h>
#include <tolvex/tolvexutil.h>

#include "internal/tolvextext.h"

namespace tolvex {

namespace {

// The whole output of a memory BIO, read after i2d/print calls.
std::string DrainBio(PBIO B) {
  std::string s(static_cast<size_t>(BioCtrlPending(B)), '\0');
  const int32_t k = BioRead(B, s, static_cast<int32_t>(s.size()));
  if (k > 0) s.resize(static_cast<size_t>(k));
  return s;
}

bool IsUnexpectedEof(uint32_t Code) {
  return ((Code >> 23) & 0xFF) == static_cast<uint32_t>(ERR_LIB_SSL) &&
         (Code & 0x7FFFFF) == static_cast<uint32_t>(SSL_R_UNEXPECTED_EOF_WHILE_READING);
}

bool Wants(int32_t SslError) { return SslError == SSL_ERROR_WANT_READ || SslError == SSL_ERROR_WANT_WRITE; }

// Appends Value so that no two different sequences of fields give the
// same key.
void AddKeyField(std::string& Key, const std::string& Value) {
  Key += std::to_string(Value.size());
  Key += ':';
  Key += Value;
}

// A file named in the settings, with its size and time of last change, so
// that a file rewritten under the same name builds a new context.
void AddKeyFile(std::string& Key, const std::string& Path) {
  AddKeyField(Key, Path);
  if (Path.empty()) return;
  std::error_code ec;
  const auto size = std::filesystem::file_size(Path, ec);
  Key += ec ? "-" : std::to_string(size);
  const auto time = std::filesystem::last_write_time(Path, ec);
  Key += ec ? "-" : std::to_string(time.time_since_epoch().count());
  Key += ';';
}

// Names in brackets are IPv6 literals as URLs write them.
std::string Unbracketed(const std::string& Name) {
  if (Name.size() >= 2 && Name.front() == '[' && Name.back() == ']') return Name.substr(1, Name.size() - 2);
  return Name;
}

}  // namespace

int PasswordCallback(char* Buf, int Size, int /*rwflag*/, void* Userdata) {
  if (!Buf || Size <= 0) return 0;
  std::string password;
  if (Userdata) password = static_cast<TCustomSSL*>(Userdata)->KeyPassword();
  if (password.size() > static_cast<size_t>(Size - 1)) password.resize(static_cast<size_t>(Size - 1));
  password.copy(Buf, password.size());
  Buf[password.size()] = '\0';
  return static_cast<int>(password.size());
}

TSSLOpenSSL::TSSLOpenSSL(TTCPBlockSocket* Value) : TCustomSSL(Value) { FCiphers = "DEFAULT"; }

TSSLOpenSSL::~TSSLOpenSSL() {
  DeInit();
  DropKept();
}

std::string TSSLOpenSSL::LibVersion() { return SSLeayversion(0); }

std::string TSSLOpenSSL::LibName() { return "ssl_openssl"; }

bool TSSLOpenSSL::SSLCheck() {
  FLastErrorDesc.clear();
  FLastError = static_cast<int32_t>(ErrGetError());
  ErrClearError();
  if (FLastError == 0) return true;
  std::string buf(256, '\0');
  ErrErrorString(static_cast<uint32_t>(FLastError), buf, 256);
  FLastErrorDesc = buf;
  return false;
}

bool TSSLOpenSSL::Init(bool Server) {
  FLastErrorDesc.clear();
  FLastError = 0;
  ErrClearError();  // a refusal below must report its own reason
  FCtx = nullptr;
  std::string key;
  if (!Server) {
    key = ContextKey();
    if (FKeptCtx && key == FKeptCtxKey) {
      FCtx = FKeptCtx.get();
      FSsl = SslNew(FCtx);
      if (!FSsl) {
        SSLCheck();
        return false;
      }
      ReadAhead();
      return true;
    }
    // Other settings: neither the context nor a session made under it fits.
    DropKept();
  }
  PSSL_METHOD method = nullptr;
  switch (FSSLType) {
    case LT_all:
    case LT_TLSv1_2:
    case LT_TLSv1_3:
      // The newer pins are the negotiating method held to one version.
      method = SslMethodV23();
      break;
    case LT_SSLv2:
    case LT_SSLv3:
      // OpenSSL 1.1 and later have no SSL 2 or SSL 3 method: unsupported,
      // like TLS 1.1 on its own.
      method = FSSLType == LT_SSLv2 ? SslMethodV2() : SslMethodV3();
      break;
    case LT_TLSv1:
      method = SslMethodTLSV1();
      break;
    default:
      break;
  }
  if (!method) {
    FLastErrorDesc = "TLS: the chosen protocol version is not available";
    return false;
  }
  int32_t low = 0;
  int32_t high = 0;
  if (!VersionBounds(low, high)) return false;
  FCtx = SslCtxNew(method);
  if (!FCtx) {
    SSLCheck();
    return false;
  }
  // TLSv1_method holds its version itself; bounds only shape negotiation.
  if (FSSLType != LT_TLSv1) {
    if (low != 0 && SslCtxCtrl(FCtx, SSL_CTRL_SET_MIN_PROTO_VERSION, low, nullptr) != 1)
      return Refused("lowest protocol version");
    if (high != 0 && SslCtxCtrl(FCtx, SSL_CTRL_SET_MAX_PROTO_VERSION, high, nullptr) != 1)
      return Refused("highest protocol version");
  }
  // A cipher list OpenSSL cannot use must not fall back to its defaults.
  if (SslCtxSetCipherList(FCtx, FCiphers) != 1) return Refused("cipher list \"" + FCiphers + "\"");
  SslCtxSetVerify(FCtx, FVerifyCert ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  SslCtxSetDefaultPasswdCb(FCtx, PasswordCallback);
  SslCtxSetDefaultPasswdCbUserdata(FCtx, static_cast<TCustomSSL*>(this));
  if (Server && FCertificateFile.empty() && FCertificate.empty() && FPFXfile.empty() && FPFX.empty() &&
      !CreateSelfSignedCert(FSocket->ResolveIPToName(FSocket->GetRemoteSinIP()))) {
    return false;
  }
  if (!SetSslKeys()) return false;
  FSsl = SslNew(FCtx);
  if (!FSsl) {
    SSLCheck();
    return false;
  }
  ReadAhead();
  if (!Server) {
    FKeptCtx.reset(FCtx);
    FKeptCtxKey = key;
  }
  return true;
}

// The session reads whatever has arrived, up to several records at once,
// instead of a record header and then its body: a quarter of the reads or
// fewer on a bulk transfer. What it holds back is counted by WaitingData.
void TSSLOpenSSL::ReadAhead() {
  SSLCtrl(FSsl, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
  SslSetDefaultReadBufferLen(FSsl, cReadAheadBytes);
}

namespace {

// The protocol number a version bound stands for: 0 for no bound, -1 for a
// choice that names no TLS version.
int32_t WireVersion(TSSLType Type) {
  switch (Type) {
    case LT_all:
      return 0;
    case LT_TLSv1:
      return TLS1_VERSION;
    case LT_TLSv1_1:
      return TLS1_1_VERSION;
    case LT_TLSv1_2:
      return TLS1_2_VERSION;
    case LT_TLSv1_3:
      return TLS1_3_VERSION;
    default:
      return -1;
  }
}

}  // namespace

// The versions a session may use, from MinVersion/MaxVersion and the
// version SSLType pins (0: no bound). A range nothing can meet fails here,
// before any byte goes out, rather than as an obscure handshake failure.
bool TSSLOpenSSL::VersionBounds(int32_t& Low, int32_t& High) {
  Low = WireVersion(FMinVersion);
  High = WireVersion(FMaxVersion);
  const auto fail = [this](const std::string& Why) {
    FLastError = -1;
    FLastErrorDesc = "TLS: " + Why;
    return false;
  };
  if (Low < 0 || High < 0) return fail("a protocol version bound must be TLSv1, TLSv1_1, TLSv1_2 or TLSv1_3");
  if (Low != 0 && High != 0 && Low > High) return fail("the lowest protocol version is above the highest");
  const int32_t pin = WireVersion(FSSLType);
  if (pin > 0) {
    if ((Low != 0 && pin < Low) || (High != 0 && pin > High))
      return fail("the chosen protocol version lies outside the allowed range");
    Low = High = pin;
  }
  return true;
}

// Everything the client context is built from.
std::string TSSLOpenSSL::ContextKey() const {
  std::string key = std::to_string(static_cast<int>(FSSLType)) + (FVerifyCert ? "v" : "n") +
                    std::to_string(static_cast<int>(FMinVersion)) + "-" + std::to_string(static_cast<int>(FMaxVersion));
  AddKeyField(key, FCiphers);
  AddKeyField(key, FKeyPassword);
  AddKeyField(key, FCertificate);
  AddKeyField(key, FPrivateKey);
  AddKeyField(key, FPFX);
  AddKeyFile(key, FCertificateFile);
  AddKeyFile(key, FPrivateKeyFile);
  AddKeyFile(key, FPFXfile);
  AddKeyFile(key, FCertCAFile);
  return key;
}

// The peer and the name it is checked against: a session resumes only
// where a full handshake would have verified the same thing.
std::string TSSLOpenSSL::SessionKey() const {
  std::string key;
  AddKeyField(key, FSNIHost);
  AddKeyField(key, FSocket->GetRemoteSinIP());
  key += std::to_string(FSocket->GetRemoteSinPort());
  return key;
}

// Called while a verified client session ends: its session (with the
// tickets received since the handshake) serves the next connection.
void TSSLOpenSSL::KeepSession() {
  TSslSessionOwner session(SslGet1Session(FSsl));
  if (!session || SslSessionIsResumable(session.get()) != 1) return;
  FKeptSession = std::move(session);
  FKeptSessionKey = FSessionKey;
}

void TSSLOpenSSL::DropKept() {
  FKeptSession.reset();
  FKeptSessionKey.clear();
  // A context still in use as FCtx passes to it: DeInit frees it then.
  if (FKeptCtx.get() == FCtx) {
    (void)FKeptCtx.release();
  } else {
    FKeptCtx.reset();
  }
  FKeptCtxKey.clear();
}

// Every setting OpenSSL refuses ends the set-up, with its reason: a
// session without the certificate, key or trust anchors the owner asked
// for is not the session the owner asked for.
bool TSSLOpenSSL::SetSslKeys() {
  if (!FCtx) return false;
  if (!FCertificateFile.empty()) {
    if (SslCtxUseCertificateChainFile(FCtx, FCertificateFile) != 1 &&
        SslCtxUseCertificateFile(FCtx, FCertificateFile, SSL_FILETYPE_PEM) != 1 &&
        SslCtxUseCertificateFile(FCtx, FCertificateFile, SSL_FILETYPE_ASN1) != 1)
      return Refused("certificate file " + FCertificateFile);
    ErrClearError();  // what the forms tried before the one that loaded queued
  }
  if (!FCertificate.empty() &&
      SslCtxUseCertificateASN1(FCtx, static_cast<int32_t>(FCertificate.size()), FCertificate) != 1)
    return Refused("certificate");
  if (!FPrivateKeyFile.empty()) {
    if (SslCtxUsePrivateKeyFile(FCtx, FPrivateKeyFile, SSL_FILETYPE_PEM) != 1 &&
        SslCtxUsePrivateKeyFile(FCtx, FPrivateKeyFile, SSL_FILETYPE_ASN1) != 1)
      return Refused("private key file " + FPrivateKeyFile);
    ErrClearError();
  }
  if (!FPrivateKey.empty() &&
      SslCtxUsePrivateKeyASN1(EVP_PKEY_RSA, FCtx, FPrivateKey, static_cast<int32_t>(FPrivateKey.size())) != 1)
    return Refused("private key");
  if (!FCertCAFile.empty()) {
    if (SslCtxLoadVerifyLocations(FCtx, FCertCAFile, "") != 1) return Refused("CA file " + FCertCAFile);
  } else if (FVerifyCert && SslCtxSetDefaultVerifyPaths(FCtx) != 1) {
    // Verifying without any trust anchor would reject every peer.
    return Refused("system trust store");
  }
  if (!FPFXfile.empty()) {
    std::ifstream in(FPFXfile, std::ios::binary);
    if (!in) {
      FLastError = -1;
      FLastErrorDesc = "TLS: PKCS#12 file " + FPFXfile + " cannot be read";
      return false;
    }
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !LoadPFX(data)) return Refused("PKCS#12 file " + FPFXfile);
  }
  if (!FPFX.empty() && !LoadPFX(FPFX)) return Refused("PKCS#12 data");
  // What loaded fine may still have queued notes (forms tried on the way).
  ErrClearError();
  FLastError = 0;
  FLastErrorDesc.clear();
  return true;
}

bool TSSLOpenSSL::Refused(const std::string& What) {
  SSLCheck();
  const std::string reason = FLastErrorDesc;
  if (FLastError == 0) FLastError = -1;
  FLastErrorDesc = "TLS: " + What + " refused" + (reason.empty() ? std::string() : ": " + reason);
  return false;
}

bool TSSLOpenSSL::DeInit() {
  LeaveNonBlocking();
  if (FSsl && FSSLEnabled && FCtx && FCtx == FKeptCtx.get()) KeepSession();
  if (FSsl) SslFree(FSsl);
  FSsl = nullptr;
  if (FCtx && FCtx == FKeptCtx.get()) {
    FCtx = nullptr;
  } else if (FCtx) {
    SslCtxFree(FCtx);
    FCtx = nullptr;
    ErrRemoveState(0);
  }
  FSSLEnabled = false;
  return true;
}

bool TSSLOpenSSL::Prepare(bool Server) {
  DeInit();
  if (Init(Server)) return true;
  DeInit();
  return false;
}

// A session runs on a non-blocking handle, so every wait for the peer is
// ours: bounded by the timeout, the socket's deadline, and ended by a
// cancel. The handle gets its blocking mode back when the session ends.
void TSSLOpenSSL::EnterNonBlocking() {
  if (FSocket->MakeHandleNonBlocking()) FNonBlockSocket = FSocket->Socket();
}

void TSSLOpenSSL::LeaveNonBlocking() {
  if (FNonBlockSocket != INVALID_SOCKET && FSocket && FSocket->Socket() == FNonBlockSocket)
    FSocket->MakeHandleBlocking();
  FNonBlockSocket = INVALID_SOCKET;
}

// After WANT_READ/WANT_WRITE: true when the handle became ready. The socket
// decides how long that may take (the timeout of its read or send in
// progress, else what is left of Timeout since Start, never past its
// deadline); what ended a failed wait goes to SocketError.
bool TSSLOpenSSL::WaitForPeer(int32_t SslError, int64_t Start) {
  if (!Wants(SslError)) return false;
  int32_t wait = FTimeout;
  if (FTimeout >= 0) {
    const int64_t left = FTimeout - (GetTick64() - Start);
    wait = left <= 0 ? 0 : static_cast<int32_t>(left);
  }
  FSocketError = FSocket->WaitForHandle(SslError == SSL_ERROR_WANT_WRITE, wait);
  return FSocketError == 0;
}

bool TSSLOpenSSL::Handshake(bool Server) {
  const int64_t start = GetTick64();
  for (;;) {
    ErrClearError();  // SslGetError reads the queue: no stale entries
    const int32_t r = Server ? SslAccept(FSsl) : SslConnect(FSsl);
    if (r >= 1) return true;
    const int32_t err = SslGetError(FSsl, r);
    if (WaitForPeer(err, start)) continue;
    if (SSLCheck()) {
      // Nothing queued: the peer went silent or the connection broke.
      FLastError = err;
      FLastErrorDesc = FSocketError == WSAECONNABORTED ? "TLS handshake cancelled"
                       : Wants(err)                    ? "TLS handshake timed out"
                                                       : "TLS connection broken during the handshake";
    }
    return false;
  }
}

// A failed verification says which check failed; other failures keep
// OpenSSL's words, marked as TLS.
void TSSLOpenSSL::DescribeHandshakeFailure() {
  const int32_t verify = FVerifyCert && FSsl ? SSLGetVerifyResult(FSsl) : 0;
  if (verify != 0) {
    const std::string why = X509VerifyCertErrorString(verify);
    FLastErrorDesc = "TLS: certificate verify failed: " + (why.empty() ? "code " + std::to_string(verify) : why);
    if (FLastError == 0) FLastError = -1;
  } else if (FLastErrorDesc.compare(0, 3, "TLS") != 0) {
    FLastErrorDesc = "TLS: " + FLastErrorDesc;
  }
}

bool TSSLOpenSSL::SetPeerNameCheck() {
  std::string name = FSNIHost.empty() ? FSocket->GetRemoteSinIP() : FSNIHost;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty()) {
    FLastError = -1;
    FLastErrorDesc = "No peer name to verify the certificate against";
    return false;
  }
  if (X509VerifyParamSet1IpAsc(SslGet0Param(FSsl), name) == 1) return true;
  ErrClearError();  // not an address: check it as a host name
  if (SslSet1Host(FSsl, name) == 1) return true;
  SSLCheck();
  return false;
}

bool TSSLOpenSSL::Connect() {
  FSocketError = 0;
  // The last session's failure must not stand for this one.
  FLastError = 0;
  FLastErrorDesc.clear();
  if (FSocket->Socket() == INVALID_SOCKET) return false;
  if (!Prepare(false)) return false;
  if (SslSetFd(FSsl, static_cast<int32_t>(FSocket->Socket())) < 1) {
    SSLCheck();
    return false;
  }
  // Server names only: an address in SNI is not allowed, and the name
  // check below still holds the peer to the address.
  const std::string sni = Unbracketed(FSNIHost);
  if (!sni.empty() && !IsIP(sni) && !IsIP6(sni)) {
    SSLCtrl(FSsl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(sni.c_str()));
  }
  if (FVerifyCert && !SetPeerNameCheck()) return false;
  FSessionKey = SessionKey();
  if (FKeptSession && FSessionKey == FKeptSessionKey) SslSetSession(FSsl, FKeptSession.get());
  // Records go out whole. Held back behind an unanswered earlier segment,
  // the request after a resumed handshake's Finished would wait for the
  // peer's delayed acknowledgement (some 40 ms per connection).
  FSocket->SetNoDelay(true);
  EnterNonBlocking();
  bool ok = Handshake(false);
  if (!ok) {
    DescribeHandshakeFailure();
  } else if (FVerifyCert && !PeerCertificate()) {
    // Anonymous suites leave the verify result at OK: nothing was checked.
    ok = false;
    FLastError = -1;
    FLastErrorDesc = "TLS: the server sent no certificate";
  } else if (FVerifyCert && GetVerifyCert() != 0) {
    ok = false;
    DescribeHandshakeFailure();
  } else if (FVerifyCert && !DoVerifyCert()) {
    ok = false;
    FLastErrorDesc = "TLS: the certificate was refused by the verification handler";
  }
  if (!ok) {
    // The session stays for inspection; the handle gets its mode back now,
    // before the owner closes it and its number is reused.
    LeaveNonBlocking();
    return false;
  }
  FSSLEnabled = true;
  return true;
}

bool TSSLOpenSSL::Accept() {
  FSocketError = 0;
  // The last session's failure must not stand for this one.
  FLastError = 0;
  FLastErrorDesc.clear();
  if (FSocket->Socket() == INVALID_SOCKET) return false;
  if (!Prepare(true)) return false;
  if (SslSetFd(FSsl, static_cast<int32_t>(FSocket->Socket())) < 1) {
    SSLCheck();
    return false;
  }
  EnterNonBlocking();
  if (!Handshake(true)) {
    LeaveNonBlocking();
    return false;
  }
  FSSLEnabled = true;
  return true;
}

// Sends the close notification, and with BothWays also waits for the
// peer's. A peer that never reads (or never answers) holds it no longer
// than the timeout allows.
void TSSLOpenSSL::CloseSession(bool BothWays) {
  const int32_t savedSocketError = FSocketError;
  const int64_t start = GetTick64();
  bool halfClosed = false;
  for (;;) {
    ErrClearError();
    const int32_t r = SslShutdown(FSsl);
    if (r == 1) break;
    if (r == 0) {
      if (!BothWays) break;
      // Ours is out: no more data from us, and now the peer's.
      if (!halfClosed) FSocket->ShutdownSend();
      halfClosed = true;
      if (!WaitForPeer(SSL_ERROR_WANT_READ, start)) break;
      continue;
    }
    if (!WaitForPeer(SslGetError(FSsl, r), start)) break;
  }
  ErrClearError();  // a failed close leaves nothing for the next session
  FSocketError = savedSocketError;
}

bool TSSLOpenSSL::Shutdown() {
  if (FSsl) CloseSession(false);
  DeInit();
  return true;
}

bool TSSLOpenSSL::BiShutdown() {
  if (FSsl) CloseSession(true);
  DeInit();
  return true;
}

int32_t TSSLOpenSSL::SendBuffer(const void* Buffer, int32_t Len) {
  return Transfer([&] { return SslWrite(FSsl, Buffer, Len); }, false);
}

int32_t TSSLOpenSSL::RecvBuffer(void* Buffer, int32_t Len) {
  return Transfer([&] { return SslRead(FSsl, Buffer, Len); }, true);
}

// One read or write of application data, retried while the session waits
// for the peer within the timeout.
int32_t TSSLOpenSSL::Transfer(const std::function<int32_t()>& Op, bool Reading) {
  FLastError = 0;
  FLastErrorDesc.clear();
  FSocketError = 0;
  if (!FSsl) {
    FLastError = SSL_ERROR_SSL;
    return -1;
  }
  int32_t r;
  int32_t err;
  const int64_t start = GetTick64();
  do {
    ErrClearError();
    r = Op();
    err = SslGetError(FSsl, r);
  } while (WaitForPeer(err, start));
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  if (err != SSL_ERROR_NONE) TransferFailed(err, Reading);
  return r;
}

// A failed read or write keeps the error class as its code, and says why in
// the text, which the socket shows as its own error description. A read
// that meets the end of the stream (or a reset) without the peer's
// close_notify is told apart: the data may be cut short.
void TSSLOpenSSL::TransferFailed(int32_t SslError, bool Reading) {
  const bool waited = FSocketError != 0;
  SSLCheck();
  const bool eof =
      IsUnexpectedEof(static_cast<uint32_t>(FLastError)) || (SslError == SSL_ERROR_SYSCALL && FLastError == 0);
  if (Reading && !waited && eof) {
    FSocketError = WSAECONNRESET;
    FLastErrorDesc = "TLS connection ended without close_notify";
  } else if (waited && FLastErrorDesc.empty()) {
    FLastErrorDesc = FSocketError == WSAECONNABORTED ? "TLS transfer cancelled" : "TLS transfer timed out";
  } else if (FLastErrorDesc.empty()) {
    FLastErrorDesc = "TLS connection broken";
  }
  FLastError = SslError;
}

// Decrypted bytes of the current record; when there are none but the
// session has read ahead, a record's worth: the socket would not show those
// bytes, and a read of that size takes them without waiting for the peer
// (unless the record is still incomplete, as a count from the socket may be).
int32_t TSSLOpenSSL::WaitingData() {
  if (!FSsl) return 0;
  const int32_t n = SslPending(FSsl);
  if (n > 0 || SslHasPending(FSsl) != 1) return n;
  return cMaxRecord;
}

std::string TSSLOpenSSL::GetSSLVersion() { return FSsl ? SslGetVersion(FSsl) : std::string(); }

std::string TSSLOpenSSL::GetCipherName() { return FSsl ? SSLCipherGetName(SSLGetCurrentCipher(FSsl)) : std::string(); }

int32_t TSSLOpenSSL::GetCipherBits() {
  if (!FSsl) return 0;
  int32_t alg = 0;
  return SSLCipherGetBits(SSLGetCurrentCipher(FSsl), alg);
}

int32_t TSSLOpenSSL::GetCipherAlgBits() {
  if (!FSsl) return 0;
  int32_t alg = 0;
  SSLCipherGetBits(SSLGetCurrentCipher(FSsl), alg);
  return alg;
}

// Without a peer certificate (an anonymous suite) OpenSSL reads OK, although
// nothing was verified.
int32_t TSSLOpenSSL::GetVerifyCert() {
  if (!FSsl) return 1;
  const int32_t result = SSLGetVerifyResult(FSsl);
  return result == 0 && !PeerCertificate() ? 1 : result;
}

bool TSSLOpenSSL::SessionReused() { return FSsl && SslSessionReused(FSsl) == 1; }

// --- Peer certificate

TX509Owner TSSLOpenSSL::PeerCertificate() { return TX509Owner(FSsl ? SslGetPeerCertificate(FSsl) : nullptr); }

std::string TSSLOpenSSL::PeerName(bool Issuer) {
  const TX509Owner cert = PeerCertificate();
  if (!cert) return {};
  std::string buf(4096, '\0');
  return X509NameOneline(Issuer ? X509GetIssuerName(cert.get()) : X509GetSubjectName(cert.get()), buf, 4096);
}

std::string TSSLOpenSSL::GetPeerSubject() { return PeerName(false); }

std::string TSSLOpenSSL::GetPeerIssuer() { return PeerName(true); }

std::string TSSLOpenSSL::GetPeerName() {
  const std::string s = GetPeerSubject();
  const size_t cn = s.find("/CN=");
  std::string name = cn == std::string::npos ? s : s.substr(cn + 4);
  name = name.substr(0, name.find('/'));
  return std::string(text::Trim(name, text::TBlank::Control));
}

int32_t TSSLOpenSSL::GetPeerSerialNo() {
  const TX509Owner cert = PeerCertificate();
  return cert ? Asn1IntegerGet(X509GetSerialNumber(cert.get())) : -1;
}

uint32_t TSSLOpenSSL::GetPeerNameHash() {
  const TX509Owner cert = PeerCertificate();
  return cert ? X509NameHash(X509GetSubjectName(cert.get())) : 0;
}

std::string TSSLOpenSSL::GetPeerFingerprint() {
  const TX509Owner cert = PeerCertificate();
  if (!cert) return {};
  std::string result(EVP_MAX_MD_SIZE, '\0');
  int32_t len = 0;
  if (X509Digest(cert.get(), EvpGetDigestByName("MD5"), result, len) <= 0) len = 0;
  result.resize(static_cast<size_t>(len));
  return result;
}

std::string TSSLOpenSSL::GetCertInfo() {
  const TX509Owner cert = PeerCertificate();
  if (!cert) return {};
  const TBioOwner b(BioNew(BioSMem()));
  X509print(b.get(), cert.get());
  const std::string text = DrainBio(b.get());
  std::string result;
  result.reserve(text.size() + text.size() / 32);
  for (const char c : text) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

// --- Local credentials

bool TSSLOpenSSL::CreateSelfSignedCert(const std::string& Host) {
  // RSA 2048 and SHA-256: the smallest key and digest OpenSSL 3 accepts at
  // its default security level.
  const TEvpPkeyOwner pkOwner(EvpPkeyNew());
  const TX509Owner xOwner(X509New());
  const TAsn1TimeOwner tOwner(Asn1UtctimeNew());
  const PEVP_PKEY pk = pkOwner.get();
  const PX509 x = xOwner.get();
  const PASN1_UTCTIME t = tOwner.get();
  std::string failed;  // the step that failed, "" while all went well
  auto step = [&failed](bool Ok, const char* What) {
    if (!Ok && failed.empty()) failed = What;
    return failed.empty();
  };
  if (step(pk && x && t, "allocation")) {
    PRSA rsa = RsaGenerateKey(2048, 65537, nullptr, nullptr);
    // On success pk owns the key; otherwise it is still ours to free.
    if (!step(rsa && EvpPkeyAssign(pk, EVP_PKEY_RSA, rsa) == 1, "key generation") && rsa) RsaFree(rsa);
  }
  if (failed.empty()) {
    step(X509SetVersion(x, 2) == 1, "version");
    step(Asn1IntegerSet(X509GetSerialNumber(x), 0) == 1, "serial number");
    step(X509GmtimeAdj(t, -60 * 60 * 24) && X509SetNotBefore(x, t) == 1, "start of validity");
    step(X509GmtimeAdj(t, 60 * 60 * 24 * 60) && X509SetNotAfter(x, t) == 1, "end of validity");
    step(X509SetPubkey(x, pk) == 1, "public key");
  }
  if (failed.empty()) {
    PX509_NAME name = X509GetSubjectName(x);
    step(X509NameAddEntryByTxt(name, "C", MBSTRING_ASC, "CZ", -1, -1, 0) == 1, "subject country");
    step(X509NameAddEntryByTxt(name, "CN", MBSTRING_ASC, Host, -1, -1, 0) == 1, "subject name");
    step(X509SetIssuerName(x, name) == 1, "issuer name");
    step(X509Sign(x, pk, EvpGetDigestByName("SHA256")) > 0, "signature");
  }
  std::string cert, key;
  if (failed.empty()) {
    const TBioOwner certBio(BioNew(BioSMem()));
    if (step(certBio && i2dX509bio(certBio.get(), x) == 1, "certificate encoding")) cert = DrainBio(certBio.get());
    const TBioOwner keyBio(BioNew(BioSMem()));
    if (step(keyBio && i2dPrivateKeyBio(keyBio.get(), pk) == 1, "key encoding")) key = DrainBio(keyBio.get());
    step(!cert.empty() && !key.empty(), "encoding");
  }
  if (!failed.empty()) {
    SSLCheck();
    const std::string reason = FLastErrorDesc;
    if (FLastError == 0) FLastError = -1;
    FLastErrorDesc = "TLS: self-signed certificate for " + Host + " failed at the " + failed +
                     (reason.empty() ? std::string() : ": " + reason);
    return false;
  }
  ErrClearError();
  FCertificate = cert;
  FPrivateKey = key;
  return true;
}

bool TSSLOpenSSL::LoadPFX(const std::string& Pfxdata) {
  const TBioOwner b(BioNew(BioSMem()));
  BioWrite(b.get(), Pfxdata, static_cast<int32_t>(Pfxdata.size()));
  const TPKCS12Owner p12(d2iPKCS12bio(b.get(), nullptr));
  if (!p12) return false;
  PX509 cert = nullptr;
  PEVP_PKEY pkey = nullptr;
  PSTACK ca = nullptr;
  const bool parsed = PKCS12parse(p12.get(), FKeyPassword, pkey, cert, ca) > 0;
  const TX509Owner certOwner(cert);
  const TEvpPkeyOwner keyOwner(pkey);
  const TX509StackOwner caOwner(ca);
  return parsed && SslCtxUseCertificate(FCtx, cert) > 0 && SslCtxUsePrivateKey(FCtx, pkey) > 0;
}

// --- Module start-up

void SslOpenSslStartup() {
  if (InitSSLInterface()) SSLImplementation = SSLClassOf<TSSLOpenSSL>();
}

void SslOpenSslShutdown() { SSLImplementation = SSLClassOf<TSSLNone>(); }

}  // namespace tolvex
