// The socket object: handle life cycle, queued options, the error model and
// the hooks; addressing, binding, connecting, listening, accepting, name
// resolution and datagrams.
//
// Sending and receiving live in blcksock_transfer.cpp, the error texts in
// blcksock_errors.cpp, the module's start-up in blcksock_startup.cpp. All
// platform calls go through tolvexsock.h.
#include <tolvex/blcksock.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <tolvex/tolvexip.h>
#include <tolvex/tolvexutil.h>

#include "internal/tolvextext.h"

namespace tolvex {

// --- Construction and destruction ---

TBlockSocket::TBlockSocket() : TBlockSocket(std::string()) {}

// Without a handle the select set holds INVALID_SOCKET, so a wait fails at
// once with WSAENOTSOCK instead of polling whatever descriptor number the
// last handle had (the system may have given it to another connection).
TBlockSocket::TBlockSocket(const std::string& /*Stub*/) { FDSet(INVALID_SOCKET, FFDSet); }

// A base destructor cannot reach a descendant's CloseSocket: by now the
// derived part is gone and the call binds to TBlockSocket::CloseSocket.
// Contract: a class that overrides CloseSocket closes itself in its own
// destructor (TTCPBlockSocket ends its TLS session there). What runs here
// then finds no handle, but still signals HR_SocketClose, so a status hook
// must stay callable until the socket is destroyed.
TBlockSocket::~TBlockSocket() {
  try {
    TBlockSocket::CloseSocket();
  } catch (...) {
    // A throwing status hook must not terminate the program from a destructor.
  }
  while (!FDelayedOptions.empty()) FDelayedOptions.pop_back();
  WakeClose(FWake.exchange(-1));
  CloseSplicePipe();
}

// --- Family, type and handle ---

int32_t TBlockSocket::FamilyToAF(TSocketFamily F) {
  switch (F) {
    case SF_IP4:
      return cAF_INET;
    case SF_IP6:
      return cAF_INET6;
    default:
      return cAF_UNSPEC;
  }
}

void TBlockSocket::SetFamily(TSocketFamily Value) {
  FFamily = Value;
  FFamilySave = Value;
}

int32_t TBlockSocket::GetSocketType() { return 0; }

int32_t TBlockSocket::GetSocketProtocol() { return 0; }

void TBlockSocket::InternalCreateSocket(const TVarSin& Sin, bool ForConnect) {
  FStopFlag.store(false, std::memory_order_relaxed);
  FRecvCounter = 0;
  FSendCounter = 0;
  ResetLastError();
  if (FSocket != INVALID_SOCKET) return;
  ClearLineBuffer();
  FBinded = false;
  FIP6Used = Sin.AddressFamily() == cAF_INET6;
  // Started non-blocking, the connect needs no mode switch before it.
  const bool fresh = ForConnect && !FNonBlockMode && !FOnCreateSocket &&
                     std::none_of(FDelayedOptions.begin(), FDelayedOptions.end(),
                                  [](const auto& O) { return O->Option == SOT_NonBlock; });
  FSocket = fresh ? tolvex::SocketForConnect(Sin.AddressFamily(), GetSocketType(), GetSocketProtocol())
                  : tolvex::Socket(Sin.AddressFamily(), GetSocketType(), GetSocketProtocol());
  FFreshForConnect = fresh && FSocket != INVALID_SOCKET;
  if (FSocket == INVALID_SOCKET) FLastError = WSAGetLastError();
  FDZero(FFDSet);
  FDSet(FSocket, FFDSet);
  ExceptCheck();
  DoStatus(HR_SocketCreate, FIP6Used ? "IPv6" : "IPv4");
  // Queued options land before the owner's hook sees the new handle; on a
  // failed creation they fail silently and the queue is emptied all the same.
  ProcessDelayedOptions();
  DoCreateSocket();
}

void TBlockSocket::SetSocket(TSocket Value) {
  FRecvCounter = 0;
  FSendCounter = 0;
  // Bytes of an earlier connection must not be handed out on this one.
  ClearLineBuffer();
  FLastCR = false;
  FLastLF = false;
  FAnswerDue = false;
  FSocket = Value;
  FDZero(FFDSet);
  FDSet(FSocket, FFDSet);
  GetSins();
  FIP6Used = FRemoteSin.AddressFamily() == cAF_INET6;
}

void TBlockSocket::CloseSocket() { AbortSocket(); }

void TBlockSocket::AbortSocket() {
  if (FSocket != INVALID_SOCKET) tolvex::CloseSocket(FSocket);
  FSocket = INVALID_SOCKET;
  FAnswerDue = false;
  FFreshForConnect = false;
  FDZero(FFDSet);
  FDSet(INVALID_SOCKET, FFDSet);
  // Options queued for this handle do not carry over to the next one.
  while (!FDelayedOptions.empty()) FDelayedOptions.pop_back();
  FFamily = FFamilySave;
  DoStatus(HR_SocketClose, "");
}

// --- Options ---

void TBlockSocket::DelayedOption(std::unique_ptr<TTolvexOption> Value) {
  if (!Value) return;
  if (FSocket == INVALID_SOCKET) {
    FDelayedOptions.insert(FDelayedOptions.begin(), std::move(Value));
  } else {
    SetDelayedOption(std::move(Value));
  }
}

// One setsockopt (or ioctl) per option. The results are deliberately not
// examined: a rejected option must not turn into a socket error.
void TBlockSocket::SetDelayedOption(std::unique_ptr<TTolvexOption> Value) {
  if (!Value) return;
  const int32_t flag = Value->Enabled ? 1 : 0;
  const int32_t size = sizeof(int32_t);
  switch (Value->Option) {
    case SOT_Linger: {
      TLinger li{};
      li.l_onoff = static_cast<uint16_t>(flag);
      li.l_linger = static_cast<uint16_t>(Value->Value / 1000);
      SetSockOpt(FSocket, cSOL_SOCKET, cSO_LINGER, &li, sizeof(li));
      break;
    }
    case SOT_RecvBuff:
      SetSockOpt(FSocket, cSOL_SOCKET, cSO_RCVBUF, &Value->Value, size);
      break;
    case SOT_SendBuff:
      SetSockOpt(FSocket, cSOL_SOCKET, cSO_SNDBUF, &Value->Value, size);
      break;
    case SOT_NonBlock: {
      FNonBlockMode = Value->Enabled;
      FFreshForConnect = false;
      uint32_t arg = static_cast<uint32_t>(flag);
      IoctlSocket(FSocket, cFIONBIO, &arg);
      break;
    }
    case SOT_RecvTimeout:
      SetSockOpt(FSocket, cSOL_SOCKET, cSO_RCVTIMEO, &Value->Value, size);
      break;
    case SOT_SendTimeout:
      SetSockOpt(FSocket, cSOL_SOCKET, cSO_SNDTIMEO, &Value->Value, size);
      break;
    case SOT_Reuse:
      SetSockOpt(FSocket, cSOL_SOCKET, cSO_REUSEADDR, &flag, size);
      break;
    case SOT_TTL:
      if (FIP6Used)
        SetSockOpt(FSocket, cIPPROTO_IPV6, cIPV6_UNICAST_HOPS, &Value->Value, size);
      else
        SetSockOpt(FSocket, cIPPROTO_IP, cIP_TTL, &Value->Value, size);
      break;
    case SOT_Broadcast:
      SetSockOpt(FSocket, cSOL_SOCKET, cSO_BROADCAST, &flag, size);
      break;
    case SOT_MulticastTTL:
      if (FIP6Used)
        SetSockOpt(FSocket, cIPPROTO_IPV6, cIPV6_MULTICAST_HOPS, &Value->Value, size);
      else
        SetSockOpt(FSocket, cIPPROTO_IP, cIP_MULTICAST_TTL, &Value->Value, size);
      break;
    case SOT_MulticastLoop:
      if (FIP6Used)
        SetSockOpt(FSocket, cIPPROTO_IPV6, cIPV6_MULTICAST_LOOP, &flag, size);
      else
        SetSockOpt(FSocket, cIPPROTO_IP, cIP_MULTICAST_LOOP, &flag, size);
      break;
  }
}

// The queue holds the newest request first, so walking it from the back
// applies the options in the order they were asked for.
void TBlockSocket::ProcessDelayedOptions() {
  while (!FDelayedOptions.empty()) {
    std::unique_ptr<TTolvexOption> option = std::move(FDelayedOptions.back());
    FDelayedOptions.pop_back();
    SetDelayedOption(std::move(option));
  }
}

void TBlockSocket::SetSizeRecvBuffer(int32_t Size) {
  auto option = std::make_unique<TTolvexOption>();
  option->Option = SOT_RecvBuff;
  option->Value = Size;
  DelayedOption(std::move(option));
}

void TBlockSocket::SetSizeSendBuffer(int32_t Size) {
  auto option = std::make_unique<TTolvexOption>();
  option->Option = SOT_SendBuff;
  option->Value = Size;
  DelayedOption(std::move(option));
}

// --- Errors ---

void TBlockSocket::ResetLastError() {
  FLastError = 0;
  FLastErrorDesc.clear();
  FPeerClosedOrderly = false;
  FErrorCause.clear();
  FErrorCauseCode = 0;
}

void TBlockSocket::SetErrorCause(int32_t Code, const std::string& Cause) {
  FLastError = Code;
  FErrorCause = Cause;
  FErrorCauseCode = Code;
}

void TBlockSocket::SetLastError(int32_t Code, const std::string& Cause) {
  ResetLastError();
  SetErrorCause(Code, Cause);
  FLastErrorDesc = GetErrorDescEx();
}

int32_t TBlockSocket::SockCheck(int32_t SockResult) {
  ResetLastError();
  if (SockResult == SOCKET_ERROR) {
    FLastError = WSAGetLastError();
    FLastErrorDesc = GetErrorDescEx();
  }
  return FLastError;
}

// The one place where the socket layer raises.
void TBlockSocket::ExceptCheck() {
  // The success path runs after every read and send: no text to look up.
  if (FLastError == 0) {
    FLastErrorDesc.clear();
    return;
  }
  FLastErrorDesc = GetErrorDescEx();
  if (FLastError == WSAEINPROGRESS || FLastError == WSAEWOULDBLOCK) return;
  DoStatus(HR_Error, std::to_string(FLastError) + "," + FLastErrorDesc);
  if (FRaiseExcept) {
    const std::string msg = "Tolvex TCP/IP Socket error " + std::to_string(FLastError) + ": " + FLastErrorDesc;
    throw ETolvexError(msg, FLastError, FLastErrorDesc);
  }
}

std::string TBlockSocket::GetErrorDescEx() {
  if (HasErrorCause()) return FErrorCause;
  if (FLastError == WSAETIMEDOUT && DeadlinePassed()) return "Connection timed out: the deadline passed";
  if (FLastError == WSAECONNABORTED && FCancelled.load()) return "Connection aborted: cancelled";
  // Every call fails this way when no start-up guard lives: say which step is missing.
  if (FLastError == WSASYSCALLFAILURE && !SockLibraryLoaded())
    return "Socket interface not started: create a tolvex::TTolvexStartup first (in main)";
  return GetErrorDesc(FLastError);
}

bool TBlockSocket::TestStopFlag() {
  DoHeartbeat();
  // A cancel stays in force until the owner clears it.
  if (FCancelled.load()) {
    FStopFlag.store(false, std::memory_order_relaxed);
    FLastError = WSAECONNABORTED;
    ExceptCheck();
    return true;
  }
  // exchange: a stop requested by another thread right now is not lost.
  if (FStopFlag.exchange(false, std::memory_order_relaxed)) {
    FLastError = WSAECONNABORTED;
    ExceptCheck();
    return true;
  }
  return false;
}

void TBlockSocket::SetStopFlag(bool Value) {
  FStopFlag.store(Value, std::memory_order_relaxed);
  if (!Value && FCancelled.exchange(false)) WakeLower(FWake.load());
}

// --- Deadline, connect timeout, cancelling ---

bool TBlockSocket::DeadlinePassed() const { return FDeadline != 0 && GetTick64() >= FDeadline; }

int32_t TBlockSocket::WaitBudget(int32_t Timeout) const {
  if (FDeadline == 0) return Timeout;
  const int64_t left = FDeadline - GetTick64();
  if (left <= 0) return 0;
  if (Timeout >= 0 && Timeout <= left) return Timeout;
  return left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
}

// Cancel stores the flag before it looks for the signal; a wait publishes
// the signal before it looks at the flag. With both sequentially consistent,
// either the wait sees the flag or Cancel sees the signal and raises it.
void TBlockSocket::Cancel() {
  FCancelled.store(true);
  FStopFlag.store(true, std::memory_order_relaxed);
  WakeRaise(FWake.load());
}

int32_t TBlockSocket::WakeHandle() {
  int32_t wake = FWake.load();
  if (wake < 0) {
    wake = WakeCreate();
    FWake.store(wake);
    if (wake >= 0 && FCancelled.load()) WakeRaise(wake);
  }
  return wake;
}

int32_t TBlockSocket::WaitForHandle(bool ForWrite, int32_t Timeout) {
  const int64_t now = GetTick64();
  int64_t until = FIoUntil != 0 ? FIoUntil : Timeout < 0 ? INT64_MAX : now + Timeout;
  if (FDeadline != 0 && FDeadline < until) until = FDeadline;
  const int64_t left = until == INT64_MAX ? -1 : std::max<int64_t>(until - now, 0);
  const int32_t wake = WakeHandle();
  if (FCancelled.load()) return WSAECONNABORTED;
  const int32_t r = PollSocketWake(FSocket, ForWrite, left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left), wake);
  if (r == cPollWoken) return WSAECONNABORTED;
  if (r > 0) return 0;
  if (r == 0) return WSAETIMEDOUT;
  return WSAGetLastError();
}

bool TBlockSocket::MakeHandleNonBlocking() {
  if (FSocket == INVALID_SOCKET || GetNonBlock(FSocket) != 0) return false;
  uint32_t on = 1;
  return IoctlSocket(FSocket, cFIONBIO, &on) == 0;
}

void TBlockSocket::MakeHandleBlocking() {
  if (FSocket == INVALID_SOCKET) return;
  uint32_t off = 0;
  IoctlSocket(FSocket, cFIONBIO, &off);
}

void TBlockSocket::ShutdownSend() {
  if (FSocket != INVALID_SOCKET) tolvex::Shutdown(FSocket, SD_SEND);
}

void TBlockSocket::SetNoDelay(bool Value) {
  const int32_t flag = Value ? 1 : 0;
  if (FSocket != INVALID_SOCKET) SetSockOpt(FSocket, cIPPROTO_TCP, cTCP_NODELAY, &flag, sizeof(flag));
}

// --- Hooks ---

void TBlockSocket::DoStatus(THookSocketReason Reason, const std::string& Value) {
  if (FOnStatus) FOnStatus(this, Reason, Value);
}

void TBlockSocket::DoReadFilter(void* Buffer, int32_t& Len) {
  if (!FOnReadFilter || Len <= 0 || Buffer == nullptr) return;
  std::string data(static_cast<const char*>(Buffer), static_cast<size_t>(Len));
  FOnReadFilter(this, data);
  // The caller's buffer holds Len bytes: a filter may shrink the data, never grow it.
  if (data.size() > static_cast<size_t>(Len)) data.resize(static_cast<size_t>(Len));
  Len = static_cast<int32_t>(data.size());
  if (Len > 0) std::memcpy(Buffer, data.data(), data.size());
}

void TBlockSocket::DoCreateSocket() {
  if (FOnCreateSocket) FOnCreateSocket(this);
}

void TBlockSocket::DoMonitor(bool Writing, const void* Buffer, int32_t Len) {
  if (FOnMonitor) FOnMonitor(this, Writing, Buffer, Len);
}

void TBlockSocket::DoHeartbeat() {
  if (FOnHeartbeat && FHeartbeatRate != 0) FOnHeartbeat(this);
}

// --- Addressing, binding and connecting ---

void TBlockSocket::SetSin(TVarSin& Sin, const std::string& IP, const std::string& Port) {
  DoStatus(HR_ResolvingBegin, IP + ":" + Port);
  ResetLastError();
  // With the family open, an address text decides it: "::1" must give an
  // IPv6 handle even when PreferIP4 would try IPv4 first.
  TSocketFamily family = FFamily;
  if (FSocket == INVALID_SOCKET && FFamily == SF_Any) {
    if (IsIP(IP))
      family = SF_IP4;
    else if (IsIP6(IP))
      family = SF_IP6;
  }
  FLastError = SetVarSin(Sin, IP, Port, FamilyToAF(family), GetSocketProtocol(), GetSocketType(), FPreferIP4);
  DoStatus(HR_ResolvingEnd, GetSinIP(Sin) + ":" + std::to_string(GetSinPort(Sin)));
}

std::string TBlockSocket::GetSinIP(const TVarSin& Sin) { return tolvex::GetSinIP(Sin); }

int32_t TBlockSocket::GetSinPort(const TVarSin& Sin) { return tolvex::GetSinPort(Sin); }

void TBlockSocket::Bind(const std::string& IP, const std::string& Port) {
  ResetLastError();
  // Binding to "any address, any port" on a fresh socket is what the
  // platform does by itself on connect: nothing to do.
  if (FSocket == INVALID_SOCKET && FFamily == SF_Any && IP == cAnyHost && Port == cAnyPort) return;
  TVarSin sin{};
  SetSin(sin, IP, Port);
  if (FLastError == 0) {
    if (FSocket == INVALID_SOCKET) InternalCreateSocket(sin);
    // A failed creation keeps its own error rather than a "not a socket" one.
    if (FSocket != INVALID_SOCKET) SockCheck(tolvex::Bind(FSocket, sin));
    GetSinLocal();
    ClearLineBuffer();
    FBinded = true;
  }
  ExceptCheck();
  DoStatus(HR_Bind, IP + ":" + Port);
}

namespace {

// An address a connect reaches as it is written: the peer's address is then
// the one connected to. The unspecified address reaches the local host, which
// only the platform can name.
bool PeerIsConnectAddress(const TVarSin& Sin) {
  if (Sin.AddressFamily() == cAF_INET) return Sin.sin_addr.S_addr != 0;
  if (Sin.AddressFamily() != cAF_INET6) return false;
  for (const uint32_t w : Sin.sin6_addr.u6_addr32)
    if (w != 0) return true;
  return false;
}

// Failures of one address that say nothing about the name's other addresses.
bool NextAddressMayWork(int32_t Code) {
  return Code == WSAECONNREFUSED || Code == WSAETIMEDOUT || Code == WSAENETUNREACH || Code == WSAEHOSTUNREACH ||
         Code == WSAEADDRNOTAVAIL || Code == WSAEAFNOSUPPORT || Code == WSAENETDOWN || Code == WSAEHOSTDOWN;
}

}  // namespace

void TBlockSocket::Connect(const std::string& IP, const std::string& Port) {
  if (FSocket == INVALID_SOCKET && FFamily == SF_Any && !FNonBlockMode && !IsIP(IP) && !IsIP6(IP)) {
    TStringList all;
    tolvex::ResolveNameToIP(IP, FamilyToAF(SF_Any), GetSocketProtocol(), GetSocketType(), all);
    TStringList addresses;
    for (const std::string& a : all)
      if (std::find(addresses.begin(), addresses.end(), a) == addresses.end()) addresses.push_back(a);
    // PreferIP4 orders the families; the resolver's order holds within each.
    std::stable_partition(addresses.begin(), addresses.end(),
                          [this](const std::string& A) { return IsIP(A) == FPreferIP4; });
    if (addresses.size() > 1) {
      ConnectEachAddress(addresses, IP, Port);
      return;
    }
  }
  TVarSin sin{};
  SetSin(sin, IP, Port);
  if (FLastError == 0) {
    if (FSocket == INVALID_SOCKET) InternalCreateSocket(sin, true);
    if (FSocket != INVALID_SOCKET) {
      if (FNonBlockMode) {
        SockCheck(tolvex::Connect(FSocket, sin));
      } else if (FCancelled.load()) {
        LeaveFreshHandle();
        FLastError = WSAECONNABORTED;
      } else {
        // Waits on our terms: the connect timeout, the deadline, a cancel.
        SockCheck(ConnectWaitOnce(sin, WaitBudget(FConnectTimeout > 0 ? FConnectTimeout : -1)));
      }
      if (FLastError == 0) GetConnectedSins(sin);
    }
    // Bytes of an earlier connection must not be handed out on this one.
    ClearLineBuffer();
    FLastCR = false;
    FLastLF = false;
  }
  ExceptCheck();
  DoStatus(HR_Connect, IP + ":" + Port);
}

void TBlockSocket::ConnectEachAddress(const TStringList& Addresses, const std::string& IP, const std::string& Port) {
  // Options queued for the handle go on every attempt's handle.
  std::vector<TTolvexOption> queued;
  for (const auto& o : FDelayedOptions) queued.push_back(*o);
  const int64_t start = GetTick64();
  const size_t n = Addresses.size();
  for (size_t i = 0; i < n; ++i) {
    if (FSocket != INVALID_SOCKET) {
      tolvex::CloseSocket(FSocket);
      FSocket = INVALID_SOCKET;
      FDZero(FFDSet);
      FDSet(INVALID_SOCKET, FFDSet);
      DoStatus(HR_SocketClose, "");
      for (const TTolvexOption& o : queued) FDelayedOptions.push_back(std::make_unique<TTolvexOption>(o));
    }
    TVarSin sin{};
    SetSin(sin, Addresses[i], Port);
    if (FLastError != 0) continue;
    InternalCreateSocket(sin, true);
    if (FSocket == INVALID_SOCKET) continue;
    if (FCancelled.load()) {
      LeaveFreshHandle();
      FLastError = WSAECONNABORTED;
      break;
    }
    // Each address but the last gets its share of what is left of the
    // connect timeout, so a silent first address leaves time for the rest.
    int32_t budget = -1;
    if (FConnectTimeout > 0) {
      const int64_t left = FConnectTimeout - (GetTick64() - start);
      if (left <= 0) {
        FLastError = WSAETIMEDOUT;
        break;
      }
      budget = static_cast<int32_t>(left / static_cast<int64_t>(n - i));
    }
    SockCheck(ConnectWaitOnce(sin, WaitBudget(budget)));
    if (FLastError == 0) {
      GetConnectedSins(sin);
      break;
    }
    if (!NextAddressMayWork(FLastError) || DeadlinePassed()) break;
  }
  ClearLineBuffer();
  FLastCR = false;
  FLastLF = false;
  ExceptCheck();
  DoStatus(HR_Connect, IP + ":" + Port);
}

int32_t TBlockSocket::ConnectWaitOnce(const TVarSin& Sin, int32_t Timeout) {
  const bool fresh = FFreshForConnect;
  FFreshForConnect = false;
  return fresh ? ConnectWaitFresh(FSocket, Sin, Timeout, WakeHandle())
               : ConnectWait(FSocket, Sin, Timeout, WakeHandle());
}

void TBlockSocket::LeaveFreshHandle() {
  if (!FFreshForConnect) return;
  FFreshForConnect = false;
  uint32_t off = 0;
  IoctlSocket(FSocket, cFIONBIO, &off);
}

void TBlockSocket::Listen() {
  SockCheck(tolvex::Listen(FSocket, cSOMAXCONN));
  GetSins();
  ExceptCheck();
  DoStatus(HR_Listen, "");
}

TSocket TBlockSocket::Accept() {
  const TSocket result = tolvex::Accept(FSocket, FRemoteSin);
  // The outcome of this accept, not a stale error of an earlier call, is
  // what gets reported (and raised): a raise after a good accept would lose
  // the new connection.
  SockCheck(result == INVALID_SOCKET ? SOCKET_ERROR : 0);
  ExceptCheck();
  DoStatus(HR_Accept, "");
  return result;
}

void TBlockSocket::GetSinLocal() {
  FLocalSin = TVarSin{};
  GetSockName(FSocket, FLocalSin);
}

void TBlockSocket::GetSinRemote() {
  FRemoteSin = TVarSin{};
  GetPeerName(FSocket, FRemoteSin);
}

void TBlockSocket::GetSins() {
  GetSinLocal();
  GetSinRemote();
}

void TBlockSocket::GetConnectedSins(const TVarSin& Sin) {
  GetSinLocal();
  if (PeerIsConnectAddress(Sin))
    FRemoteSin = Sin;
  else
    GetSinRemote();
}

std::string TBlockSocket::GetLocalSinIP() { return GetSinIP(FLocalSin); }

std::string TBlockSocket::GetRemoteSinIP() { return GetSinIP(FRemoteSin); }

int32_t TBlockSocket::GetLocalSinPort() { return GetSinPort(FLocalSin); }

int32_t TBlockSocket::GetRemoteSinPort() { return GetSinPort(FRemoteSin); }

std::string TBlockSocket::LocalName() {
  std::string name = GetHostName();
  if (name.empty()) name = cLocalhost;
  return name;
}

void TBlockSocket::ResolveNameToIP(const std::string& Name, TStringList& IPList) {
  IPList.clear();
  tolvex::ResolveNameToIP(Name, FamilyToAF(FFamily), GetSocketProtocol(), GetSocketType(), IPList);
  if (IPList.empty()) IPList.push_back(cAnyHost);
}

std::string TBlockSocket::ResolveName(const std::string& Name) {
  TStringList list;
  ResolveNameToIP(Name, list);
  return list.front();
}

uint16_t TBlockSocket::ResolvePort(const std::string& Port) {
  return tolvex::ResolvePort(Port, FamilyToAF(FFamily), GetSocketProtocol(), GetSocketType());
}

std::string TBlockSocket::ResolveIPToName(const std::string& IP) {
  std::string address = IP;
  if (!IsIP(address) && !IsIP6(address)) address = ResolveName(address);
  return tolvex::ResolveIPToName(address, FamilyToAF(FFamily), GetSocketProtocol(), GetSocketType());
}

// --- Datagrams ---

int32_t TBlockSocket::SendBufferTo(const void* Buffer, int32_t Length) {
  if (TestStopFlag()) return 0;
  if (Length < 0 || (Buffer == nullptr && Length > 0)) {
    FLastError = WSAEINVAL;
    ExceptCheck();
    return SOCKET_ERROR;
  }
  DoMonitor(true, Buffer, Length);
  LimitBandwidth(Length, FMaxSendBandwidth, FNextSend);
  const int32_t result = SendTo(FSocket, Buffer, Length, 0, FRemoteSin);
  SockCheck(result);
  ExceptCheck();
  if (result >= 0) {
    text::AddWrapping(FSendCounter, result);
    DoStatus(HR_WriteCount, std::to_string(result));
  }
  return result;
}

int32_t TBlockSocket::RecvBufferFrom(void* Buffer, int32_t Length) {
  if (TestStopFlag()) return 0;
  // A negative length would reach the platform as a huge buffer size.
  if (Length < 0 || (Buffer == nullptr && Length > 0)) {
    FLastError = WSAEINVAL;
    ExceptCheck();
    return SOCKET_ERROR;
  }
  LimitBandwidth(Length, FMaxRecvBandwidth, FNextRecv);
  const int32_t result = RecvFrom(FSocket, Buffer, Length, 0, FRemoteSin);
  SockCheck(result);
  ExceptCheck();
  if (result >= 0) {
    text::AddWrapping(FRecvCounter, result);
    DoStatus(HR_ReadCount, std::to_string(result));
    DoMonitor(false, Buffer, result);
  }
  return result;
}

}  // namespace tolvex
