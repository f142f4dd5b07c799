// The OpenSSL TLS plugin: client and server sessions over the owning TCP
// socket's handle, local certificates and keys, peer inspection.
//
// A server handshake builds a fresh context from the settings. A client
// keeps the context of its last handshake while the settings stay the same,
// and the session that handshake left, which the next connection to the
// same peer under the same name offers for resumption.
// The client verifies the peer by default (VerifyCert): against CertCAFile,
// or the system trust store when it is empty, and against the name it
// connects to (SNIHost, else the socket's remote address or tunnel target).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <tolvex/blcksock.h>
#include <tolvex/ssl_openssl_lib.h>

namespace tolvex {

class TSSLOpenSSL : public TCustomSSL {
public:
  explicit TSSLOpenSSL(TTCPBlockSocket* Value);
  ~TSSLOpenSSL() override;

  // A throw-away RSA 2048 / SHA-256 certificate for Host, valid from a day
  // ago for 60 days, stored as DER in Certificate and PrivateKey.
  bool CreateSelfSignedCert(const std::string& Host) override;
  std::string LibVersion() override;
  std::string LibName() override;
  bool Connect() override;
  bool Accept() override;
  bool Shutdown() override;
  bool BiShutdown() override;
  int32_t SendBuffer(const void* Buffer, int32_t Len) override;
  int32_t RecvBuffer(void* Buffer, int32_t Len) override;
  int32_t WaitingData() override;
  std::string GetSSLVersion() override;
  std::string GetPeerSubject() override;
  int32_t GetPeerSerialNo() override;
  std::string GetPeerIssuer() override;
  std::string GetPeerName() override;
  uint32_t GetPeerNameHash() override;
  // The raw MD5 digest of the peer certificate (16 bytes).
  std::string GetPeerFingerprint() override;
  // The certificate's printable dump, lines ended by CR LF.
  std::string GetCertInfo() override;
  std::string GetCipherName() override;
  int32_t GetCipherBits() override;
  int32_t GetCipherAlgBits() override;
  // OpenSSL's verify result of the peer certificate (0 = verified); 1 with
  // no session, and with no peer certificate (an anonymous suite).
  int32_t GetVerifyCert() override;
  // True when the current session resumed an earlier one instead of a full
  // handshake.
  bool SessionReused();

  // Moves the oldest queued OpenSSL error into LastError/LastErrorDesc and
  // drops the rest; true (and LastError 0) when there was none.
  bool SSLCheck();
  // Loads certificate, key, CA file and PKCS#12 data into the context.
  bool SetSslKeys();
  bool Init(bool Server);
  bool DeInit();
  bool Prepare(bool Server);
  bool LoadPFX(const std::string& Pfxdata);

protected:
  PSSL FSsl = nullptr;
  PSSL_CTX FCtx = nullptr;

private:
  bool Handshake(bool Server);
  bool SetPeerNameCheck();
  void DescribeHandshakeFailure();
  // Records that OpenSSL refused a setting (What): its reason, and false.
  bool Refused(const std::string& What);
  bool WaitForPeer(int32_t SslError, int64_t Start);
  void TransferFailed(int32_t SslError, bool Reading);
  int32_t Transfer(const std::function<int32_t()>& Op, bool Reading);
  void CloseSession(bool BothWays);
  void EnterNonBlocking();
  void LeaveNonBlocking();
  TX509Owner PeerCertificate();
  std::string PeerName(bool Issuer);
  void ReadAhead();
  bool VersionBounds(int32_t& Low, int32_t& High);
  std::string ContextKey() const;
  std::string SessionKey() const;
  void KeepSession();
  void DropKept();

  static constexpr int32_t cMaxRecord = 16384;  // plaintext of one TLS record
  static constexpr size_t cReadAheadBytes = 4 * (16384 + 512);

  // What a client keeps between connections: its context while the
  // settings that built it are unchanged (FKeptCtxKey), and the last
  // resumable session, for the peer and name in FKeptSessionKey.
  // FCtx may be the kept context itself while a session runs under it.
  TSslCtxOwner FKeptCtx;
  std::string FKeptCtxKey;
  TSslSessionOwner FKeptSession;
  std::string FKeptSessionKey;
  std::string FSessionKey;  // of the current client session

  // The handle this session put into non-blocking mode (and must put back).
  TSocket FNonBlockSocket = INVALID_SOCKET;
};

// The context's password callback: hands KeyPassword of the plugin passed
// as userdata to OpenSSL, cut to the buffer it offers.
int PasswordCallback(char* Buf, int Size, int Rwflag, void* Userdata);

// Module start-up: makes TSSLOpenSSL the plugin class of new TCP sockets
// when the OpenSSL libraries load. Finalisation puts TSSLNone back.
void SslOpenSslStartup();
void SslOpenSslShutdown();

}  // namespace tolvex
