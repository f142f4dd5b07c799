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
int32_t SocksFieldError(TSocksType Type, bool ProxyResolves, const std::string& User,
                        const std::string& Pass, const std::string& Host) {
  const bool Named = ProxyResolves && !IsIP(Host) && (Type == ST_Socks4 || !IsIP6(Host));
  if (Type == ST_Socks4) {
    if (User.find('\0') != std::string::npos || (Named && Host.find('\0') != std::string::npos))
      return WSAEINVAL;
    return 0;
  }
  if (User.size() > cSocksMaxField || Pass.size() > cSocksMaxField) return WSAENAMETOOLONG;
  if (Named && Host.size() > cSocksMaxField) return WSAENAMETOOLONG;
  return 0;
}

// The proxy's reply code in words.
std::string SocksRefusalText(TSocksType Type, int32_t Code) {
  static const char* const socks5[] = {"",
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
    why = Code == 91 ? "request rejected or failed"
        : Code == 92 ? "the proxy cannot reach the client's identd"
        : Code == 93 ? "identd reports another user id"
                     : "unknown reply code";
  } else {
    why = Code >= 1 && Code <= 8 ? socks5[Code] : "unknown reply code";
  }
  return std::string(Type == ST_Socks4 ? "SOCKS4" : "SOCKS5") + ": proxy refused the request: " + why +
         " (" + std::to_string(Code) + ")";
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
  std::string Buf = RecvBufferStr(2, FSocksTimeout);
  if (Buf.size() < 2 || Buf[0] != '\x05') {
    FSocksRefusal = "SOCKS5: malformed greeting reply from the proxy";
    return false;
  }
  if (Buf[1] == '\x02') {
    std::string Sub;
    Sub += '\x01';
    Sub += static_cast<char>(FSocksUsername.size());
    Sub += FSocksUsername;
    Sub += static_cast<char>(FSocksPassword.size());
    Sub += FSocksPassword;
    SendString(Sub);
    Buf = RecvBufferStr(2, FSocksTimeout);
    if (Buf.size() < 2 || Buf[1] != '\x00') {
      FSocksRefusal = Buf.size() < 2 ? "SOCKS5: malformed authentication reply from the proxy"
                                     : "SOCKS5: authentication refused";
      return false;
    }
  } else if (Buf[1] != '\x00') {
    FSocksRefusal = Buf[1] == '\xFF' ? "SOCKS5: the proxy accepts none of the offered authentication methods"
                                     : "SOCKS5: the proxy chose an authentication method that was not offered";
    return false;
  }
  FUsingSocks = true;
  return true;
}

bool TSocksBlockSocket::SocksRequest(uint8_t Cmd, const std::string& IP, const std::string& Port) {
  const std::string Code = SocksCode(IP, Port);
  // An empty code means the address cannot be encoded; the error is set.
  if (Code.empty()) return false;
  std::string Buf;
  if (FSocksType == ST_Socks4) {
    Buf += '\x04';
    Buf += static_cast<char>(Cmd);
  } else {
    Buf += '\x05';
    Buf += static_cast<char>(Cmd);
    Buf += '\x00';
  }
  SendString(Buf + Code);
  return FLastError == 0;
}

// SOCKS4:  port(2) addr(4) userid 00                  (dotted quad)
//          port(2) 00 00 00 01 userid 00 host 00      (4a: anything else)
// SOCKS5:  01 addr(4) | 04 addr(16) | 03 len name,  then port(2)
// Returns an empty text, with LastError set, when a field does not fit its
// framing: a SOCKS4 field with a zero byte inside would end early and hand
// the rest to the proxy as another field.
std::string TSocksBlockSocket::SocksCode(const std::string& IP, const std::string& Port) {
  std::string Host = IP;
  std::string Result = CodeInt(ResolvePort(Port));
  if (!FSocksResolver) Host = ResolveName(Host);
  if (FSocksType == ST_Socks4) {
    const bool Quad = IsIP(Host);
    if (FSocksUsername.find('\0') != std::string::npos ||
        (!Quad && Host.find('\0') != std::string::npos)) {
      FLastError = WSAEINVAL;
      FLastErrorDesc = GetErrorDescEx();
      return {};
    }
    if (Quad) {
      Result += IPToID(Host);
      Result += FSocksUsername;
      Result += '\0';
    } else {
      Result += std::string("\x00\x00\x00\x01", 4);
      Result += FSocksUsername;
      Result += '\0';
      Result += Host;
      Result += '\0';
    }
    return Result;
  }
  std::string Addr;
  if (IsIP(Host)) {
    Addr = '\x01' + IPToID(Host);
  } else if (IsIP6(Host)) {
    const TIp6Bytes Ip6 = StrToIp6(Host);
    Addr = '\x04';
    Addr.append(reinterpret_cast<const char*>(Ip6.data()), Ip6.size());
  } else {
    if (Host.size() > cSocksMaxField) {
      FLastError = WSAENAMETOOLONG;
      FLastErrorDesc = GetErrorDescEx();
      return {};
    }
    Addr = '\x03';
    Addr += static_cast<char>(Host.size());
    Addr += Host;
  }
  return Addr + Result;
}

// SOCKS4 reply:  00 cc port(2) addr(4)                 cc 90 = granted
// SOCKS5 reply:  05 cc 00 at addr port(2)              cc 00 = succeeded
//                at 01: addr(4)  03: len name  04: addr(16)
bool TSocksBlockSocket::SocksResponse() {
  FSocksResponseIP.clear();
  FSocksResponsePort.clear();
  FSocksLastError = -1;
  FSocksRefusal = FSocksType == ST_Socks4 ? "SOCKS4: malformed reply from the proxy"
                                          : "SOCKS5: malformed reply from the proxy";
  std::string Buf;
  if (FSocksType == ST_Socks4) {
    Buf = RecvBufferStr(8, FSocksTimeout);
    if (FLastError != 0 || Buf.size() < 8 || Buf[0] != '\x00') return false;
    FSocksLastError = static_cast<uint8_t>(Buf[1]);
  } else {
    Buf = RecvBufferStr(4, FSocksTimeout);
    if (FLastError != 0 || Buf.size() < 4 || Buf[0] != '\x05') return false;
    switch (Buf[3]) {
      case '\x01':
        Buf += RecvBufferStr(4, FSocksTimeout);
        break;
      case '\x03': {
        const uint8_t L = RecvByte(FSocksTimeout);
        if (FLastError != 0) return false;
        Buf += static_cast<char>(L);
        Buf += RecvBufferStr(L, FSocksTimeout);
        break;
      }
      case '\x04':
        Buf += RecvBufferStr(16, FSocksTimeout);
        break;
      default:
        return false;
    }
    if (FLastError != 0) return false;
    Buf += RecvBufferStr(2, FSocksTimeout);
    if (FLastError != 0) return false;
    FSocksLastError = static_cast<uint8_t>(Buf[1]);
  }
  // Either success code is taken from either version.
  if (FSocksLastError != 0 && FSocksLastError != 90) {
    FSocksRefusal = SocksRefusalText(FSocksType, FSocksLastError);
    return false;
  }
  FSocksRefusal.clear();
  SocksDecode(Buf);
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
  const size_t Len = Value.size();
  if (FSocksType == ST_Socks4) {
    if (Len < 8) return 0;
    FSocksResponsePort = std::to_string(DecodeInt(Value, 2));
    FSocksResponseIP = DottedQuad(Value, 4);
    return 9;
  }
  if (Len < 4) return 0;
  int32_t Result = 5;
  switch (Value[3]) {
    case '\x01':
      if (Len < 10) return Result;
      FSocksResponseIP = DottedQuad(Value, 4);
      Result = 9;
      break;
    case '\x03': {
      const size_t L = static_cast<uint8_t>(Value[4]);
      if (Len < L + 7) return Result;
      FSocksResponseIP = Value.substr(5, L);
      Result = static_cast<int32_t>(L) + 6;
      break;
    }
    case '\x04': {
      if (Len < 22) return Result;
      TIp6Bytes Ip6{};
      std::copy_n(reinterpret_cast<const uint8_t*>(Value.data()) + 4, 16, Ip6.begin());
      FSocksResponseIP = Ip6ToStr(Ip6);
      Result = 21;
      break;
    }
    default:
      return Result;
  }
  FSocksResponsePort = std::to_string(DecodeInt(Value, Result - 1));
  return Result + 2;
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
  if (FSSL->SSLEnabled()) FSSL->Shutdown();
  if (FSocket != INVALID_SOCKET && FLastError == 0) {
    ShutdownSend();
    Purge();
  }
  TSocksBlockSocket::CloseSocket();
}

bool TTCPBlockSocket::CanReadEx(int32_t Timeout) {
  if (FSSL->SSLEnabled() && FSocket != INVALID_SOCKET && FSSL->WaitingData() > 0) return true;
  return TSocksBlockSocket::CanReadEx(Timeout);
}

bool TTCPBlockSocket::PlainRecv() const { return !FSSL || !FSSL->SSLEnabled(); }

int32_t TTCPBlockSocket::WaitingData() {
  int32_t Result = 0;
  if (FSSL->SSLEnabled() && FSocket != INVALID_SOCKET) Result = FSSL->WaitingData();
  if (Result <= 0) Result = TSocksBlockSocket::WaitingData();
  return Result;
}

void TTCPBlockSocket::Listen() {
  if (FSocksIP.empty()) {
    TSocksBlockSocket::Listen();
    return;
  }
  // The address the handle was bound to, not a proxy's view of an earlier
  // connection.
  std::string Sip = TBlockSocket::GetLocalSinIP();
  if (Sip == cAnyHost) Sip = LocalName();
  const std::string Sport = std::to_string(TBlockSocket::GetLocalSinPort());
  ResetLastError();
  FLastError = SocksFieldError(FSocksType, FSocksResolver, FSocksUsername, FSocksPassword, Sip);
  if (FLastError == 0) TBlockSocket::Connect(FSocksIP, FSocksPort);
  if (FLastError == 0) {
    bool Ok = SocksOpen();
    if (Ok) Ok = SocksRequest(2, Sip, Sport);
    if (Ok) Ok = SocksResponse();
    if (!Ok) SocksFailed(WSANO_RECOVERY);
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

void TTCPBlockSocket::Connect(const std::string& IP, const std::string& Port) {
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
  std::string Target = IP;
  if (FLastError == 0 && !FSocksResolver && !IsIP(IP) && !IsIP6(IP)) {
    Target = ResolveName(IP);
    if (Target == cAnyHost) SetErrorCause(WSAHOST_NOT_FOUND, "Host not found: " + PrintableStatus(IP));
  }
  if (FLastError == 0) TBlockSocket::Connect(FSocksIP, FSocksPort);
  if (FLastError == 0) {
    bool Ok = SocksOpen();
    if (Ok) Ok = SocksRequest(1, Target, Port);
    if (Ok) Ok = SocksResponse();
    if (!Ok) SocksFailed(WSASYSNOTREADY);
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
    ExceptCheck();
    return;
  }
  TBlockSocket::Connect(FHTTPTunnelIP, FHTTPTunnelPort);
  if (FLastError != 0) return;
  FHTTPTunnel = false;
  if (IsIP6(IP)) IP = "[" + IP + "]";
  SendString("CONNECT " + IP + ":" + Port + " HTTP/1.0" + CRLF);
  if (!FHTTPTunnelUser.empty())
    SendString("Proxy-Authorization: Basic " + EncodeBase64(FHTTPTunnelUser + ":" + FHTTPTunnelPass) +
               CRLF);
  SendString(CRLF);

  const int32_t SavedMaxLine = FMaxLineLength;
  if (FMaxLineLength <= 0 || FMaxLineLength > cTunnelMaxLine) FMaxLineLength = cTunnelMaxLine;
  size_t Total = 0;
  std::string S;
  std::string Status;
  do {
    S = RecvTerminated(FHTTPTunnelTimeout, "\n");
    if (FLastError != 0) break;
    Total += S.size() + 1;
    if (Total > cTunnelMaxAnswer) {
      FLastError = WSAENOBUFS;
      break;
    }
    // "HTTP/1.1 200 ..." : the 10th character is the first status digit.
    if (S.size() > 11 && S.compare(0, 5, "HTTP/") == 0) {
      FHTTPTunnel = S[9] == '2';
      Status = S.substr(9);
    }
  } while (!S.empty() && S != "\r");
  FMaxLineLength = SavedMaxLine;

  if (FLastError == 0 && !FHTTPTunnel)
    SetErrorCause(WSASYSNOTREADY, Status.empty() ? "proxy CONNECT: no HTTP status line in the answer"
                                                 : "proxy CONNECT answered " + PrintableStatus(Status));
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
    const int32_t Code = FSSL->SocketError() != 0 ? FSSL->SocketError() : WSASYSNOTREADY;
    const std::string Why = FSSL->LastErrorDesc();
    const bool OwnWords = Code != WSASYSNOTREADY && (Why.empty() || DeadlinePassed() || Cancelled());
    if (OwnWords)
      FLastError = Code;
    else
      SetErrorCause(Code, Why.empty() ? "TLS: handshake failed" : Why);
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
  const int64_t SavedIo = FIoUntil;
  FIoUntil = FNonblockSendTimeout < 0 ? INT64_MAX : GetTick64() + FNonblockSendTimeout;
  const int32_t R = FSSL->SendBuffer(Data, Len);
  FIoUntil = SavedIo;
  if (FSSL->LastError() != 0 || R < 0)
    FLastError = FSSL->SocketError() != 0 ? FSSL->SocketError() : WSASYSNOTREADY;
  else if (R == 0)
    // The peer ended the TLS session: offering the piece again would spin.
    FLastError = WSAECONNRESET;
  return FLastError != 0 ? 0 : R;
}

int32_t TTCPBlockSocket::RecvBuffer(void* Buffer, int32_t Length) {
  if (!FSSL->SSLEnabled()) return TSocksBlockSocket::RecvBuffer(Buffer, Length);
  int32_t Result = 0;
  if (TestStopFlag()) return 0;
  ResetLastError();
  LimitBandwidth(Length, FMaxRecvBandwidth, FNextRecv);
  Result = FSSL->RecvBuffer(Buffer, Length);
  if (FSSL->LastError() != 0 || Result < 0) {
    // A timeout, a cancel or a stream cut without close_notify keeps its
    // socket code; anything else is a TLS failure.
    FLastError = FSSL->SocketError() != 0 ? FSSL->SocketError() : WSASYSNOTREADY;
  } else if (Result == 0 && Length > 0) {
    // The peer closed the TLS session, as a plain read reports a close.
    FLastError = WSAECONNRESET;
    FPeerClosedOrderly = true;
  }
  ExceptCheck();
  if (Result > 0) {
    text::AddWrapping(FRecvCounter, Result);
    DoStatus(HR_ReadCount, std::to_string(Result));
    DoMonitor(false, Buffer, Result);
    DoReadFilter(Buffer, Result);
  }
  return Result;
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
  if (FLastError == WSAECONNRESET && FSSL && FSSL->SocketError() == WSAECONNRESET &&
      !FSSL->LastErrorDesc().empty())
    return FSSL->LastErrorDesc();
  return TSocksBlockSocket::GetErrorDescEx();
}

}  // namespace tolvex
