// The SOCKS client (TSocksBlockSocket) and the TCP socket (TTCPBlockSocket)
// with its three connect paths (SOCKS, HTTP CONNECT tunnel, direct), SOCKS
// BIND, and the routing of its traffic through the TLS plugin.
#include <algorithm>
#include <climits>
#include <string>

#include <tolvex/blcksock.h>
#include <tolvex/tolvexcode.h>
#include <tolvex/tolvexip.h>
#include <tolvex/tolvexutil.h>

#include "internal/tolvextext.h"

namespace tolvex {

namespace {

const std::string CRLF = "\r\n";

// The one-byte length fields of SOCKS5 cannot carry more.
constexpr size_t cSocksMaxField = 255;

// Bounds on a tunnel answer, so a proxy that streams an endless line or an
// endless header block cannot hold the socket (or its memory) for ever.
constexpr int32_t cTunnelMaxLine = 262144;
constexpr size_t cTunnelMaxAnswer = 65536;

// Decimal value of a whole text ('-' but no '+'); 0 when it is not a number.
int32_t StrToIntDef0(const std::string& Value) {
  int64_t n = 0;
  return text::ParseInteger(Value, INT32_MIN, INT32_MAX, text::TSign::MinusOnly, n) ? static_cast<int32_t>(n) : 0;
}

std::string DottedQuad(const std::string& Value, size_t At) {
  std::string s;
  for (size_t i = 0; i < 4; ++i) {
    if (i) s += '.';
    s += std::to_string(static_cast<uint8_t>(Value[At + i]));
  }
  return s;
}

// Why a SOCKS conversation for Host cannot be framed (0 when it can): the
// one-byte length fields of SOCKS5, the zero-terminated fields of SOCKS4.
// Checked before the proxy is even contacted, so nothing is sent.
int32_t SocksFieldError(TSocksType Type, bool ProxyResolves, const std::string& User, const std::string& Pass,
                        const std::string& Host) {
  const bool named = ProxyResolves && !IsIP(Host) && (Type == ST_Socks4 || !IsIP6(Host));
  if (Type == ST_Socks4) {
    if (User.find('\0') != std::string::npos || (named && Host.find('\0') != std::string::npos)) return WSAEINVAL;
    return 0;
  }
  if (User.size() > cSocksMaxField || Pass.size() > cSocksMaxField) return WSAENAMETOOLONG;
  if (named && Host.size() > cSocksMaxField) return WSAENAMETOOLONG;
  return 0;
}

// The proxy's reply code in words.
std::string SocksRefusalText(TSocksType Type, int32_t Code) {
  static const char* const cSocks5[] = {"",
                                        "general SOCKS server failure",
                                        "connection not allowed by ruleset",
                                        "network unreachable",
                                        "host unreachable",
                                        "connection refused",
                                        "TTL expired",
                                        "command not supported",
                                        "address type not supported"};
  std::string why;
  if (Type == ST_Socks4) {
    why = Code == 91   ? "request rejected or failed"
          : Code == 92 ? "the proxy cannot reach the client's identd"
          : Code == 93 ? "identd reports another user id"
                       : "unknown reply code";
  } else {
    why = Code >= 1 && Code <= 8 ? cSocks5[Code] : "unknown reply code";
  }
  return std::string(Type == ST_Socks4 ? "SOCKS4" : "SOCKS5") + ": proxy refused the request: " + why + " (" +
         std::to_string(Code) + ")";
}

// A proxy's status line as an error text: its own words, without control
// bytes, cut to a sane length.
std::string PrintableStatus(const std::string& Value) {
  std::string s;
  for (const char c : Value) {
    if (s.size() >= 200) break;
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) s += c;
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// TSocksBlockSocket

TSocksBlockSocket::TSocksBlockSocket() = default;

//   greeting   05 01 00  |  05 02 02 00        (no auth | user+pass or none)
//   choice     05 mm                           (mm: 00 none, 02 user+pass)
//   user+pass  01 ul user pl pass  ->  vv 00   (00 = accepted)
bool TSocksBlockSocket::SocksOpen() {
  FUsingSocks = false;
  FSocksRefusal.clear();
  if (FSocksType == ST_Socks4) {
    // SOCKS4 has no opening: the request carries the user id.
    FUsingSocks = true;
    return true;
  }
  if (FSocksUsername.size() > cSocksMaxField || FSocksPassword.size() > cSocksMaxField) {
    FLastError = WSAENAMETOOLONG;
    FLastErrorDesc = GetErrorDescEx();
    return false;
  }
  if (FSocksUsername.empty())
    SendString(std::string("\x05\x01\x00", 3));
  else
    SendString(std::string("\x05\x02\x02\x00", 4));
  std::string buf = RecvBufferStr(2, FSocksTimeout);
  if (buf.size() < 2 || buf[0] != '\x05') {
    FSocksRefusal = "SOCKS5: malformed greeting reply from the proxy";
    return false;
  }
  if (buf[1] == '\x02') {
    std::string sub;
    sub += '\x01';
    sub += static_cast<char>(FSocksUsername.size());
    sub += FSocksUsername;
    sub += static_cast<char>(FSocksPassword.size());
    sub += FSocksPassword;
    SendString(sub);
    buf = RecvBufferStr(2, FSocksTimeout);
    if (buf.size() < 2 || buf[1] != '\x00') {
      FSocksRefusal =
          buf.size() < 2 ? "SOCKS5: malformed authentication reply from the proxy" : "SOCKS5: authentication refused";
      return false;
    }
  } else if (buf[1] != '\x00') {
    FSocksRefusal = buf[1] == '\xFF' ? "SOCKS5: the proxy accepts none of the offered authentication methods"
                                     : "SOCKS5: the proxy chose an authentication method that was not offered";
    return false;
  }
  FUsingSocks = true;
  return true;
}

bool TSocksBlockSocket::SocksRequest(uint8_t Cmd, const std::string& IP, const std::string& Port) {
  const std::string code = SocksCode(IP, Port);
  // An empty code means the address cannot be encoded; the error is set.
  if (code.empty()) return false;
  std::string buf;
  if (FSocksType == ST_Socks4) {
    buf += '\x04';
    buf += static_cast<char>(Cmd);
  } else {
    buf += '\x05';
    buf += static_cast<char>(Cmd);
    buf += '\x00';
  }
  SendString(buf + code);
  return FLastError == 0;
}

// SOCKS4:  port(2) addr(4) userid 00                  (dotted quad)
//          port(2) 00 00 00 01 userid 00 host 00      (4a: anything else)
// SOCKS5:  01 addr(4) | 04 addr(16) | 03 len name,  then port(2)
// Returns an empty text, with LastError set, when a field does not fit its
// framing: a SOCKS4 field with a zero byte inside would end early and hand
// the rest to the proxy as another field.
std::string TSocksBlockSocket::SocksCode(const std::string& IP, const std::string& Port) {
  std::string host = IP;
  std::string result = CodeInt(ResolvePort(Port));
  if (!FSocksResolver) host = ResolveName(host);
  if (FSocksType == ST_Socks4) {
    const bool quad = IsIP(host);
    if (FSocksUsername.find('\0') != std::string::npos || (!quad && host.find('\0') != std::string::npos)) {
      FLastError = WSAEINVAL;
      FLastErrorDesc = GetErrorDescEx();
      return {};
    }
    if (quad) {
      result += IPToID(host);
      result += FSocksUsername;
      result += '\0';
    } else {
      result += std::string("\x00\x00\x00\x01", 4);
      result += FSocksUsername;
      result += '\0';
      result += host;
      result += '\0';
    }
    return result;
  }
  std::string addr;
  if (IsIP(host)) {
    addr = '\x01' + IPToID(host);
  } else if (IsIP6(host)) {
    const TIp6Bytes ip6 = StrToIp6(host);
    addr = '\x04';
    addr.append(reinterpret_cast<const char*>(ip6.data()), ip6.size());
  } else {
    if (host.size() > cSocksMaxField) {
      FLastError = WSAENAMETOOLONG;
      FLastErrorDesc = GetErrorDescEx();
      return {};
    }
    addr = '\x03';
    addr += static_cast<char>(host.size());
    addr += host;
  }
  return addr + result;
}

// SOCKS4 reply:  00 cc port(2) addr(4)                 cc 90 = granted
// SOCKS5 reply:  05 cc 00 at addr port(2)              cc 00 = succeeded
//                at 01: addr(4)  03: len name  04: addr(16)
bool TSocksBlockSocket::SocksResponse() {
  FSocksResponseIP.clear();
  FSocksResponsePort.clear();
  FSocksLastError = -1;
  FSocksRefusal =
      FSocksType == ST_Socks4 ? "SOCKS4: malformed reply from the proxy" : "SOCKS5: malformed reply from the proxy";
  std::string buf;
  if (FSocksType == ST_Socks4) {
    buf = RecvBufferStr(8, FSocksTimeout);
    if (FLastError != 0 || buf.size() < 8 || buf[0] != '\x00') return false;
    FSocksLastError = static_cast<uint8_t>(buf[1]);
  } else {
    buf = RecvBufferStr(4, FSocksTimeout);
    if (FLastError != 0 || buf.size() < 4 || buf[0] != '\x05') return false;
    switch (buf[3]) {
      case '\x01':
        buf += RecvBufferStr(4, FSocksTimeout);
        break;
      case '\x03': {
        const uint8_t l = RecvByte(FSocksTimeout);
        if (FLastError != 0) return false;
        buf += static_cast<char>(l);
        buf += RecvBufferStr(l, FSocksTimeout);
        break;
      }
      case '\x04':
        buf += RecvBufferStr(16, FSocksTimeout);
        break;
      default:
        return false;
    }
    if (FLastError != 0) return false;
    buf += RecvBufferStr(2, FSocksTimeout);
    if (FLastError != 0) return false;
    FSocksLastError = static_cast<uint8_t>(buf[1]);
  }
  // Either success code is taken from either version.
  if (FSocksLastError != 0 && FSocksLastError != 90) {
    FSocksRefusal = SocksRefusalText(FSocksType, FSocksLastError);
    return false;
  }
  FSocksRefusal.clear();
  SocksDecode(buf);
  return true;
}

void TSocksBlockSocket::SocksFailed(int32_t Code) {
  // A socket error (timeout, reset) keeps its own code and text.
  if (FLastError != 0) return;
  SetErrorCause(Code, FSocksRefusal.empty() ? "SOCKS: the proxy refused the request" : FSocksRefusal);
}

// Returns the 1-based position just past the decoded reply (0 when too short).
int32_t TSocksBlockSocket::SocksDecode(const std::string& Value) {
  FSocksResponsePort = "0";
  const size_t len = Value.size();
  if (FSocksType == ST_Socks4) {
    if (len < 8) return 0;
    FSocksResponsePort = std::to_string(DecodeInt(Value, 2));
    FSocksResponseIP = DottedQuad(Value, 4);
    return 9;
  }
  if (len < 4) return 0;
  int32_t result = 5;
  switch (Value[3]) {
    case '\x01':
      if (len < 10) return result;
      FSocksResponseIP = DottedQuad(Value, 4);
      result = 9;
      break;
    case '\x03': {
      const size_t l = static_cast<uint8_t>(Value[4]);
      if (len < l + 7) return result;
      FSocksResponseIP = Value.substr(5, l);
      result = static_cast<int32_t>(l) + 6;
      break;
    }
    case '\x04': {
      if (len < 22) return result;
      TIp6Bytes ip6{};
      std::copy_n(reinterpret_cast<const uint8_t*>(Value.data()) + 4, 16, ip6.begin());
      FSocksResponseIP = Ip6ToStr(ip6);
      result = 21;
      break;
    }
    default:
      return result;
  }
  FSocksResponsePort = std::to_string(DecodeInt(Value, result - 1));
  return result + 2;
}

// ---------------------------------------------------------------------------
// TTCPBlockSocket

TTCPBlockSocket::TTCPBlockSocket() : TTCPBlockSocket(SSLImplementation) {}

TTCPBlockSocket::TTCPBlockSocket(const TSSLClass& SSLPlugin) {
  if (SSLPlugin) FSSL = SSLPlugin(this);
  // Every path below assumes a plugin; an empty class means no TLS.
  if (!FSSL) FSSL = std::make_unique<TSSLNone>(this);
}

TTCPBlockSocket::~TTCPBlockSocket() {
  // The base destructor can only reach the base CloseSocket, so the TLS
  // shutdown and the orderly close happen here, while the plugin exists.
  try {
    CloseSocket();
  } catch (...) {
    // A throwing hook must not end the program from a destructor.
  }
  FSSL.reset();
  // The close above has been signalled; the base destructor's second close
  // finds no handle and must not signal it again.
  FOnStatus = nullptr;
}

void TTCPBlockSocket::CloseSocket() {
  // After a failure the peer is not waited for, as the plain close skips
  // its orderly part: a peer that stopped reading must not hold the close.
  if (FLastError != 0)
    EndTlsAtOnce();
  else if (FSSL->SSLEnabled())
    FSSL->Shutdown();
  if (FSocket != INVALID_SOCKET && FLastError == 0 && !PeerDoneAndDrained()) {
    ShutdownSend();
    Purge();
  }
  TSocksBlockSocket::CloseSocket();
}

// A peer that has closed its side, with nothing unread before its FIN, has
// nothing left to purge, and the close sends our FIN as a shutdown would:
// one look instead of a shutdown, two counts and a wait (an answer that
// asked for close usually ends so).
bool TTCPBlockSocket::PeerDoneAndDrained() {
  if (!PlainRecv() || FBufferPos < FBuffer.size()) return false;
  char probe = 0;
  return tolvex::Recv(FSocket, &probe, 1, cMSG_PEEK | cMSG_DONTWAIT) == 0;
}

// One try at close_notify, without waiting for the peer.
void TTCPBlockSocket::EndTlsAtOnce() {
  if (!FSSL->SSLEnabled()) return;
  const int64_t savedIo = FIoUntil;
  FIoUntil = GetTick64();
  FSSL->Shutdown();
  FIoUntil = savedIo;
}

// The session goes with the handle, or the next connection of this object
// would run through it; an abort does not wait.
void TTCPBlockSocket::AbortSocket() {
  EndTlsAtOnce();
  TSocksBlockSocket::AbortSocket();
}

void TTCPBlockSocket::SetSocket(TSocket Value) {
  ForgetProxyRoute();
  TSocksBlockSocket::SetSocket(Value);
}

bool TTCPBlockSocket::CanReadEx(int32_t Timeout) {
  if (FSSL->SSLEnabled() && FSocket != INVALID_SOCKET && FSSL->WaitingData() > 0) return true;
  return TSocksBlockSocket::CanReadEx(Timeout);
}

bool TTCPBlockSocket::PlainRecv() const { return !FSSL || !FSSL->SSLEnabled(); }

int32_t TTCPBlockSocket::WaitingData() {
  int32_t result = 0;
  if (FSSL->SSLEnabled() && FSocket != INVALID_SOCKET) result = FSSL->WaitingData();
  if (result <= 0) result = TSocksBlockSocket::WaitingData();
  return result;
}

void TTCPBlockSocket::Listen() {
  ForgetProxyRoute();
  if (FSocksIP.empty()) {
    TSocksBlockSocket::Listen();
    return;
  }
  // The address the handle was bound to, not a proxy's view of an earlier
  // connection.
  std::string sip = TBlockSocket::GetLocalSinIP();
  if (sip == cAnyHost) sip = LocalName();
  const std::string sport = std::to_string(TBlockSocket::GetLocalSinPort());
  ResetLastError();
  FLastError = SocksFieldError(FSocksType, FSocksResolver, FSocksUsername, FSocksPassword, sip);
  if (FLastError == 0) TBlockSocket::Connect(FSocksIP, FSocksPort);
  if (FLastError == 0) {
    bool ok = SocksOpen();
    if (ok) ok = SocksRequest(2, sip, sport);
    if (ok) ok = SocksResponse();
    if (!ok) SocksFailed(WSANO_RECOVERY);
    FSocksLocalIP = FSocksResponseIP == cAnyHost ? FSocksIP : FSocksResponseIP;
    FSocksLocalPort = FSocksResponsePort;
    FSocksRemoteIP.clear();
    FSocksRemotePort.clear();
  }
  ExceptCheck();
  DoStatus(HR_Listen, "");
}

TSocket TTCPBlockSocket::Accept() {
  if (!FUsingSocks) return TSocksBlockSocket::Accept();
  // The proxy's second BIND reply names the peer that connected.
  if (!SocksResponse()) SocksFailed(WSANO_RECOVERY);
  FSocksRemoteIP = FSocksResponseIP;
  FSocksRemotePort = FSocksResponsePort;
  ExceptCheck();
  DoStatus(HR_Accept, "");
  return FSocket;
}

// The addresses a proxy reported belong to the connection it carried: the
// next connection, listen or adopted handle starts without them.
void TTCPBlockSocket::ForgetProxyRoute() {
  FUsingSocks = false;
  FHTTPTunnel = false;
}

void TTCPBlockSocket::Connect(const std::string& IP, const std::string& Port) {
  ForgetProxyRoute();
  FProxyStep = TProxyStep::psNone;
  if (!FSocksIP.empty())
    SocksDoConnect(IP, Port);
  else if (!FHTTPTunnelIP.empty())
    HTTPTunnelDoConnect(IP, Port);
  else
    TSocksBlockSocket::Connect(IP, Port);
  if (FLastError == 0) DoAfterConnect();
}

void TTCPBlockSocket::SocksDoConnect(const std::string& IP, const std::string& Port) {
  ResetLastError();
  FLastError = SocksFieldError(FSocksType, FSocksResolver, FSocksUsername, FSocksPassword, IP);
  // Resolving here, before the proxy is contacted: a name that does not
  // resolve must not reach the proxy as 0.0.0.0 (its own services).
  std::string target = IP;
  if (FLastError == 0 && !FSocksResolver && !IsIP(IP) && !IsIP6(IP)) {
    target = ResolveName(IP);
    if (target == cAnyHost) SetErrorCause(WSAHOST_NOT_FOUND, "Host not found: " + PrintableStatus(IP));
  } else if (FLastError != 0) {
    FProxyStep = TProxyStep::psHandshake;
  }
  if (FLastError == 0) {
    FProxyStep = TProxyStep::psConnecting;
    TBlockSocket::Connect(FSocksIP, FSocksPort);
  }
  if (FLastError == 0) {
    FProxyStep = TProxyStep::psHandshake;
    bool ok = SocksOpen();
    if (ok) ok = SocksRequest(1, target, Port);
    if (ok) ok = SocksResponse();
    if (!ok) SocksFailed(WSASYSNOTREADY);
    if (ok) FProxyStep = TProxyStep::psThrough;
    FSocksLocalIP = FSocksResponseIP;
    FSocksLocalPort = FSocksResponsePort;
    FSocksRemoteIP = IP;
    FSocksRemotePort = Port;
  }
  ExceptCheck();
  DoStatus(HR_Connect, IP + ":" + Port);
}

// Request:  CONNECT host:port HTTP/1.0 CRLF [Proxy-Authorization: Basic b64 CRLF] CRLF
// Answer:   lines up to an empty one; a status line "HTTP/x.y 2xx ..." opens it.
void TTCPBlockSocket::HTTPTunnelDoConnect(std::string IP, std::string Port) {
  Port = std::to_string(ResolvePort(Port));
  // A line break or NUL would let the caller's text write its own request
  // lines (or end the request early); nothing reaches the proxy then.
  if (text::HasLineBreakOrNul(IP) || text::HasLineBreakOrNul(FHTTPTunnelUser) ||
      text::HasLineBreakOrNul(FHTTPTunnelPass)) {
    ResetLastError();
    SetErrorCause(WSAEINVAL, "proxy CONNECT: line break or NUL in the target or the credentials");
    FProxyStep = TProxyStep::psHandshake;
    ExceptCheck();
    return;
  }
  FProxyStep = TProxyStep::psConnecting;
  TBlockSocket::Connect(FHTTPTunnelIP, FHTTPTunnelPort);
  if (FLastError != 0) return;
  FProxyStep = TProxyStep::psHandshake;
  FHTTPTunnel = false;
  if (IsIP6(IP)) IP = "[" + IP + "]";
  SendString("CONNECT " + IP + ":" + Port + " HTTP/1.0" + CRLF);
  if (!FHTTPTunnelUser.empty())
    SendString("Proxy-Authorization: Basic " + EncodeBase64(FHTTPTunnelUser + ":" + FHTTPTunnelPass) + CRLF);
  SendString(CRLF);

  size_t total = 0;
  std::string s;
  std::string status;
  {
    // The bound holds for the answer only, also when a read raises.
    struct RestoreLimit {
      int32_t& Field;
      int32_t Value;
      ~RestoreLimit() { Field = Value; }
    } restore{FMaxLineLength, FMaxLineLength};
    if (FMaxLineLength <= 0 || FMaxLineLength > cTunnelMaxLine) FMaxLineLength = cTunnelMaxLine;
    do {
      s = RecvTerminated(FHTTPTunnelTimeout, "\n");
      if (FLastError != 0) break;
      total += s.size() + 1;
      if (total > cTunnelMaxAnswer) {
        FLastError = WSAENOBUFS;
        break;
      }
      // "HTTP/1.1 200 ..." : the 10th character is the first status digit.
      if (s.size() > 11 && s.compare(0, 5, "HTTP/") == 0) {
        FHTTPTunnel = s[9] == '2';
        status = s.substr(9);
      }
    } while (!s.empty() && s != "\r");
  }

  if (FLastError == 0 && !FHTTPTunnel)
    SetErrorCause(WSASYSNOTREADY, status.empty() ? "proxy CONNECT: no HTTP status line in the answer"
                                                 : "proxy CONNECT answered " + PrintableStatus(status));
  if (FLastError == 0) FProxyStep = TProxyStep::psThrough;
  FHTTPTunnelRemoteIP = IP;
  FHTTPTunnelRemotePort = Port;
  ExceptCheck();
}

void TTCPBlockSocket::SSLDoConnect() {
  ResetLastError();
  if (!FSSL->Connect()) {
    // A timeout, reset or cancel keeps its own code. The plugin's words say
    // why, unless the deadline or a cancel ended it (the socket's own text
    // says that) or it has none beside a socket error.
    const int32_t code = FSSL->SocketError() != 0 ? FSSL->SocketError() : WSASYSNOTREADY;
    const std::string why = FSSL->LastErrorDesc();
    const bool ownWords = code != WSASYSNOTREADY && (why.empty() || DeadlinePassed() || Cancelled());
    if (ownWords)
      FLastError = code;
    else
      SetErrorCause(code, why.empty() ? "TLS: handshake failed" : why);
  }
  ExceptCheck();
}

void TTCPBlockSocket::DoAfterConnect() {
  if (FOnAfterConnect) FOnAfterConnect(this);
}

int32_t TTCPBlockSocket::SendBuffer(const void* Buffer, int32_t Length) {
  if (!FSSL->SSLEnabled()) return TSocksBlockSocket::SendBuffer(Buffer, Length);
  if (TestStopFlag()) return 0;
  ResetLastError();
  return SendPieces(Buffer, Length);
}

int32_t TTCPBlockSocket::SendPiece(const char* Data, int32_t Len) {
  if (!FSSL->SSLEnabled()) return TSocksBlockSocket::SendPiece(Data, Len);
  if (DeadlinePassed()) {
    FLastError = WSAETIMEDOUT;
    return 0;
  }
  // A peer that stops reading holds a piece for NonblockSendTimeout at most.
  const int64_t savedIo = FIoUntil;
  FIoUntil = FNonblockSendTimeout < 0 ? INT64_MAX : GetTick64() + FNonblockSendTimeout;
  const int32_t r = FSSL->SendBuffer(Data, Len);
  FIoUntil = savedIo;
  if (FSSL->LastError() != 0 || r < 0)
    FLastError = FSSL->SocketError() != 0 ? FSSL->SocketError() : WSASYSNOTREADY;
  else if (r == 0)
    // The peer ended the TLS session: offering the piece again would spin.
    FLastError = WSAECONNRESET;
  return FLastError != 0 ? 0 : r;
}

int32_t TTCPBlockSocket::RecvBuffer(void* Buffer, int32_t Length) {
  if (!FSSL->SSLEnabled()) return TSocksBlockSocket::RecvBuffer(Buffer, Length);
  int32_t result = 0;
  if (TestStopFlag()) return 0;
  ResetLastError();
  LimitBandwidth(Length, FMaxRecvBandwidth, FNextRecv);
  result = FSSL->RecvBuffer(Buffer, Length);
  if (FSSL->LastError() != 0 || result < 0) {
    // A timeout, a cancel or a stream cut without close_notify keeps its
    // socket code; anything else is a TLS failure.
    FLastError = FSSL->SocketError() != 0 ? FSSL->SocketError() : WSASYSNOTREADY;
  } else if (result == 0 && Length > 0) {
    // The peer closed the TLS session, as a plain read reports a close.
    FLastError = WSAECONNRESET;
    FPeerClosedOrderly = true;
  }
  ExceptCheck();
  if (result > 0) result = Delivered(Buffer, result);
  return result;
}

std::string TTCPBlockSocket::GetLocalSinIP() {
  if (FUsingSocks) return FSocksLocalIP;
  return TSocksBlockSocket::GetLocalSinIP();
}

std::string TTCPBlockSocket::GetRemoteSinIP() {
  if (FUsingSocks) return FSocksRemoteIP;
  if (FHTTPTunnel) return FHTTPTunnelRemoteIP;
  return TSocksBlockSocket::GetRemoteSinIP();
}

int32_t TTCPBlockSocket::GetLocalSinPort() {
  if (FUsingSocks) return StrToIntDef0(FSocksLocalPort);
  return TSocksBlockSocket::GetLocalSinPort();
}

int32_t TTCPBlockSocket::GetRemoteSinPort() {
  if (FUsingSocks) return ResolvePort(FSocksRemotePort);
  if (FHTTPTunnel) return StrToIntDef0(FHTTPTunnelRemotePort);
  return TSocksBlockSocket::GetRemoteSinPort();
}

int32_t TTCPBlockSocket::GetSocketType() { return cSOCK_STREAM; }

int32_t TTCPBlockSocket::GetSocketProtocol() { return cIPPROTO_TCP; }

std::string TTCPBlockSocket::GetErrorDescEx() {
  if (HasErrorCause()) return FErrorCause;
  // TLS failures are told in the plugin's words, when it has any.
  if (FLastError == WSASYSNOTREADY && FSSL && FSSL->LastError() != 0 && !FSSL->LastErrorDesc().empty())
    return FSSL->LastErrorDesc();
  // A TLS stream cut without close_notify says so.
  if (FLastError == WSAECONNRESET && FSSL && FSSL->SocketError() == WSAECONNRESET && !FSSL->LastErrorDesc().empty())
    return FSSL->LastErrorDesc();
  return TSocksBlockSocket::GetErrorDescEx();
}

}  // namespace tolvex
