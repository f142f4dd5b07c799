// The TLS plugin contract: the settings every plugin carries, the base
// behaviour (no TLS library: every session operation fails) and the
// process-wide choice of the plugin class.
#include <tolvex/blcksock.h>

namespace tolvex {

// Holds the process-wide TLS plugin class, set here to TSSLNone, and the base plugin behaviour
// that descendants override. Settings are plain fields that Assign copies from one plugin to
// another. Connect, Accept, Shutdown, BiShutdown, SendBuffer, RecvBuffer and WaitingData each call
// ReturnError and then report failure. Peer and cipher queries return empty strings, zero or -1
// without touching the error.
TSSLClass SSLImplementation = SSLClassOf<TSSLNone>();

TCustomSSL::TCustomSSL(TTCPBlockSocket* Value) : FSocket(Value) {}

void TCustomSSL::SetCertCAFile(const std::string& Value) { FCertCAFile = Value; }

bool TCustomSSL::CreateSelfSignedCert(const std::string& /*Host*/) { return false; }

// Copies settings only: FSocket, the error fields and FOnVerifyCert stay as they were on this
// object.
void TCustomSSL::Assign(const TCustomSSL& Value) {
  FUsername = Value.FUsername;
  FPassword = Value.FPassword;
  FVerifyCert = Value.FVerifyCert;
  FSSLType = Value.FSSLType;
  FKeyPassword = Value.FKeyPassword;
  FCiphers = Value.FCiphers;
  FCertificateFile = Value.FCertificateFile;
  FPrivateKeyFile = Value.FPrivateKeyFile;
  // Written directly: a descendant's SetCertCAFile may load the file.
  FCertCAFile = Value.FCertCAFile;
  FCertCA = Value.FCertCA;
  FTrustCertificate = Value.FTrustCertificate;
  FTrustCertificateFile = Value.FTrustCertificateFile;
  FCertificate = Value.FCertificate;
  FPrivateKey = Value.FPrivateKey;
  FPFX = Value.FPFX;
  FPFXfile = Value.FPFXfile;
  FCertComplianceLevel = Value.FCertComplianceLevel;
  FSNIHost = Value.FSNIHost;
  FMinVersion = Value.FMinVersion;
  FMaxVersion = Value.FMaxVersion;
}

std::string TCustomSSL::LibVersion() { return {}; }
std::string TCustomSSL::LibName() { return {}; }

// Each failing session call goes through here, so callers see FLastError -1 with this description.
void TCustomSSL::ReturnError() {
  FLastError = -1;
  FLastErrorDesc = "SSL/TLS support is not compiled!";
}

// With no callback set, verification passes; otherwise the callback's answer alone decides.
bool TCustomSSL::DoVerifyCert() {
  if (!FOnVerifyCert) return true;
  return FOnVerifyCert(this);
}

bool TCustomSSL::Connect() {
  ReturnError();
  return false;
}

bool TCustomSSL::Accept() {
  ReturnError();
  return false;
}

bool TCustomSSL::Shutdown() {
  ReturnError();
  return false;
}

bool TCustomSSL::BiShutdown() {
  ReturnError();
  return false;
}

int32_t TCustomSSL::SendBuffer(const void* /*Buffer*/, int32_t /*Len*/) {
  ReturnError();
  return -1;
}

int32_t TCustomSSL::RecvBuffer(void* /*Buffer*/, int32_t /*Len*/) {
  ReturnError();
  return -1;
}

// Sets the error but reports zero bytes waiting instead of a negative count.
int32_t TCustomSSL::WaitingData() {
  ReturnError();
  return 0;
}

std::string TCustomSSL::GetSSLVersion() { return {}; }
std::string TCustomSSL::GetPeerSubject() { return {}; }
int32_t TCustomSSL::GetPeerSerialNo() { return -1; }
std::string TCustomSSL::GetPeerIssuer() { return {}; }
std::string TCustomSSL::GetPeerName() { return {}; }
uint32_t TCustomSSL::GetPeerNameHash() { return 0; }
std::string TCustomSSL::GetPeerFingerprint() { return {}; }
std::string TCustomSSL::GetCertInfo() { return {}; }
std::string TCustomSSL::GetCipherName() { return {}; }
int32_t TCustomSSL::GetCipherBits() { return 0; }
int32_t TCustomSSL::GetCipherAlgBits() { return 0; }
// Without a session nothing has been verified.
int32_t TCustomSSL::GetVerifyCert() { return 1; }

// Only the library's name and version differ from the base; every session call still fails through
// ReturnError.
std::string TSSLNone::LibVersion() { return "Without SSL support"; }
std::string TSSLNone::LibName() { return "ssl_none"; }

}  // namespace tolvex
