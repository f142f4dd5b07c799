// The OpenSSL TLS plugin: client and server sessions over the owning TCP
// socket's handle, local certificates and keys, peer inspection.
//
// Every handshake builds a fresh context and session from the settings.
// The client verifies the peer by default (VerifyCert): against CertCAFile,
// or the system trust store when it is empty, and against the name it
// connects to (SNIHost, else the socket's remote address or tunnel target).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "blcksock.h"
#include "ssl_openssl_lib.h"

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
  int32_t GetVerifyCert() override;

  // Moves the oldest queued OpenSSL error into LastError/LastErrorDesc and
  // drops the rest; true (and LastError 0) when there was none.
  bool SSLCheck();
  // Loads certificate, key, CA file and PKCS#12 data into the context.
  bool SetSslKeys();
  bool Init(bool server);
  bool DeInit();
  bool Prepare(bool server);
  bool LoadPFX(const std::string& pfxdata);

  // Milliseconds a handshake or a record may wait for the peer before the
  // operation fails; -1 waits without limit.
  int32_t Timeout() const { return FTimeout; }
  void SetTimeout(int32_t Value) { FTimeout = Value; }

protected:
  PSSL FSsl = nullptr;
  PSSL_CTX FCtx = nullptr;
  int32_t FTimeout = 60000;

private:
  bool Handshake(bool server);
  bool SetPeerNameCheck();
  void DescribeHandshakeFailure();
  // Records that OpenSSL refused a setting (What): its reason, and false.
  bool Refused(const std::string& What);
  bool WaitForPeer(int32_t SslError, uint32_t Start);
  void TransferFailed(int32_t SslError);
  int32_t Transfer(const std::function<int32_t()>& Op);
  void ArmTimeouts();
  void DisarmTimeouts();
  PX509 PeerCertificate();
  std::string PeerName(bool Issuer);

  // The socket timeouts this session set (and must take back), per handle.
  TSocket FArmedSocket = INVALID_SOCKET;
  bool FArmedRecv = false;
  bool FArmedSend = false;
};

// The context's password callback: hands KeyPassword of the plugin passed
// as userdata to OpenSSL, cut to the buffer it offers.
int PasswordCallback(char* buf, int size, int rwflag, void* userdata);

// Module start-up: makes TSSLOpenSSL the plugin class of new TCP sockets
// when the OpenSSL libraries load. Finalisation puts TSSLNone back.
void SslOpenSslStartup();
void SslOpenSslShutdown();

}  // namespace tolvex
