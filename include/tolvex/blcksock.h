// Blocking sockets: the socket base with its options, errors, hooks, line
// buffer and bandwidth limits; the SOCKS client; the TCP socket with its
// proxy and TLS paths; the TLS plugin contract; the protocol client base.
//
// Every operation blocks until it is done or its timeout has passed and
// reports through LastError / LastErrorDesc. Nothing raises unless the owner
// sets RaiseExcept, and then only ETolvexError from ExceptCheck.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <tolvex/tolvexclasses.h>
#include <tolvex/tolvexsock.h>

namespace tolvex {

class TBlockSocket;
class TTCPBlockSocket;
class TCustomSSL;

// The socket layer's exception. what() is the formatted message.
class ETolvexError : public std::runtime_error {
public:
  explicit ETolvexError(const std::string& Msg, int32_t ErrorCode = 0, const std::string& ErrorMessage = {})
      : std::runtime_error(Msg), FErrorCode(ErrorCode), FErrorMessage(ErrorMessage) {}

  int32_t ErrorCode() const { return FErrorCode; }
  void SetErrorCode(int32_t Value) { FErrorCode = Value; }
  const std::string& ErrorMessage() const { return FErrorMessage; }
  void SetErrorMessage(const std::string& Value) { FErrorMessage = Value; }

private:
  int32_t FErrorCode;
  std::string FErrorMessage;
};

// Progress reasons passed to the status hook.
enum THookSocketReason : uint8_t {
  HR_ResolvingBegin = 0,
  HR_ResolvingEnd = 1,
  HR_SocketCreate = 2,
  HR_SocketClose = 3,
  HR_Bind = 4,
  HR_Connect = 5,
  HR_CanRead = 6,
  HR_CanWrite = 7,
  HR_Listen = 8,
  HR_Accept = 9,
  HR_ReadCount = 10,
  HR_WriteCount = 11,
  HR_Wait = 12,
  HR_Error = 13,
};

using THookSocketStatus = std::function<void(TBlockSocket* Sender, THookSocketReason Reason, const std::string& Value)>;
// The filter may replace Value; bytes beyond the received length are cut.
using THookDataFilter = std::function<void(TBlockSocket* Sender, std::string& Value)>;
using THookCreateSocket = std::function<void(TBlockSocket* Sender)>;
using THookMonitor = std::function<void(TBlockSocket* Sender, bool Writing, const void* Buffer, int32_t Len)>;
using THookHeartbeat = std::function<void(TBlockSocket* Sender)>;
using THookAfterConnect = std::function<void(TBlockSocket* Sender)>;
using THookVerifyCert = std::function<bool(TCustomSSL* Sender)>;

enum TTolvexOptionType : uint8_t {
  SOT_Linger = 0,
  SOT_RecvBuff = 1,
  SOT_SendBuff = 2,
  SOT_NonBlock = 3,
  SOT_RecvTimeout = 4,
  SOT_SendTimeout = 5,
  SOT_Reuse = 6,
  SOT_TTL = 7,
  SOT_Broadcast = 8,
  SOT_MulticastTTL = 9,
  SOT_MulticastLoop = 10,
};

// A socket option waiting for a handle. The socket owns it once handed over.
class TTolvexOption {
public:
  TTolvexOptionType Option = SOT_Linger;
  bool Enabled = false;
  int32_t Value = 0;
};

// Largest piece of one send call and of stream transfers.
constexpr int32_t c64k = 65536;

class TBlockSocket {
public:
  TBlockSocket();
  // The stub is accepted and not used.
  explicit TBlockSocket(const std::string& Stub);
  // Runs the base close, which signals HR_SocketClose even without a handle.
  // A class that overrides CloseSocket must close itself in its own
  // destructor: the base destructor cannot reach the override.
  virtual ~TBlockSocket();
  TBlockSocket(const TBlockSocket&) = delete;
  TBlockSocket& operator=(const TBlockSocket&) = delete;

  // --- Family, type and handle ---
  static int32_t FamilyToAF(TSocketFamily F);
  virtual void SetFamily(TSocketFamily Value);
  virtual int32_t GetSocketType();
  virtual int32_t GetSocketProtocol();
  // ForConnect: a handle that a connect waited on by us follows at once; it
  // may start in non-blocking mode when nothing can see or change its mode
  // in between (no creation hook, no queued mode option).
  void InternalCreateSocket(const TVarSin& Sin, bool ForConnect = false);
  // Adopts an existing handle, such as one returned by Accept.
  virtual void SetSocket(TSocket Value);
  virtual void CloseSocket();
  virtual void AbortSocket();

  // --- Options ---
  void DelayedOption(std::unique_ptr<TTolvexOption> Value);
  void SetDelayedOption(std::unique_ptr<TTolvexOption> Value);
  void ProcessDelayedOptions();
  void SetSizeRecvBuffer(int32_t Size);
  void SetSizeSendBuffer(int32_t Size);

  // --- Errors ---
  void ResetLastError();
  virtual int32_t SockCheck(int32_t SockResult);
  void ExceptCheck();
  // The table text of LastError, or the specific cause recorded with it
  // (a proxy's refusal, a TLS failure) when there is one.
  virtual std::string GetErrorDescEx();
  static std::string GetErrorDesc(int32_t ErrorCode);
  // Makes Code the last error, with Cause as its description when Cause is
  // not empty; for owners that refuse an operation before the socket is
  // used. No status hook, no exception.
  void SetLastError(int32_t Code, const std::string& Cause = "");
  bool TestStopFlag();

  // --- Hooks (each does nothing when its hook is not set) ---
  void DoStatus(THookSocketReason Reason, const std::string& Value);
  void DoReadFilter(void* Buffer, int32_t& Len);
  void DoCreateSocket();
  void DoMonitor(bool Writing, const void* Buffer, int32_t Len);
  void DoHeartbeat();

  // --- Addressing, binding and connecting ---
  void SetSin(TVarSin& Sin, const std::string& IP, const std::string& Port);
  std::string GetSinIP(const TVarSin& Sin);
  int32_t GetSinPort(const TVarSin& Sin);
  void Bind(const std::string& IP, const std::string& Port);
  // A name with several addresses is connected to one address after the
  // other (PreferIP4 picks the family tried first) until one answers, all
  // within ConnectTimeout.
  virtual void Connect(const std::string& IP, const std::string& Port);
  virtual void Listen();
  virtual TSocket Accept();
  void GetSinLocal();
  void GetSinRemote();
  void GetSins();
  // After a connect to Sin: the local address from the platform, the
  // remote one without asking when Sin names it.
  void GetConnectedSins(const TVarSin& Sin);
  virtual std::string GetLocalSinIP();
  virtual std::string GetRemoteSinIP();
  virtual int32_t GetLocalSinPort();
  virtual int32_t GetRemoteSinPort();
  std::string LocalName();
  void ResolveNameToIP(const std::string& Name, TStringList& IPList);
  std::string ResolveName(const std::string& Name);
  uint16_t ResolvePort(const std::string& Port);
  std::string ResolveIPToName(const std::string& IP);
  virtual int32_t SendBufferTo(const void* Buffer, int32_t Length);
  virtual int32_t RecvBufferFrom(void* Buffer, int32_t Length);

  // --- Sending and bandwidth limiting ---
  // Writer of the write-only MaxBandwidth property: sets both limits.
  void SetBandwidth(int32_t Value);
  void LimitBandwidth(int32_t Length, int32_t MaxB, uint32_t& Next);
  virtual int32_t SendBuffer(const void* Buffer, int32_t Length);
  virtual void SendByte(uint8_t Data);
  virtual void SendString(const std::string& Data);
  virtual void SendInteger(int32_t Data);
  virtual void SendBlock(const std::string& Data);
  virtual void InternalSendStream(TStream& Stream, bool WithSize, bool Indy);
  virtual void SendStreamRaw(TStream& Stream);
  virtual void SendStream(TStream& Stream);
  virtual void SendStreamIndy(TStream& Stream);
  virtual bool CanWrite(int32_t Timeout);

  // --- Receiving, line buffer and readiness ---
  virtual int32_t RecvBuffer(void* Buffer, int32_t Length);
  virtual std::string RecvPacket(int32_t Timeout);
  virtual int32_t RecvBufferEx(void* Buffer, int32_t Len, int32_t Timeout);
  // RecvPacket into the caller's memory: the buffered bytes first, else what
  // one read of the handle brings (waiting at most Timeout), up to Len
  // bytes; what does not fit stays buffered. Returns the count; errors as
  // RecvPacket (10054 when the peer has closed, 10060 on a timeout).
  int32_t RecvPacketInto(void* Buffer, int32_t Len, int32_t Timeout);
  // How RecvPacketToHandle delivered a packet.
  enum class TDirectHow {
    dhHandle,     // moved into Out without passing through memory
    dhBuffer,     // read into Buffer the usual way
    dhRefused,    // in Buffer: Out cannot take bytes directly, stop asking
    dhOutFailed,  // Out failed after the returned count (OutError says why)
  };
  struct TDirectRead {
    TDirectHow How = TDirectHow::dhBuffer;
    std::string OutError;
  };
  // RecvPacketInto that moves the bytes straight into Out, a regular file or
  // pipe handle, at its offset (splice). Buffer (Len bytes) takes them
  // instead when they must pass through memory: bytes already buffered, a
  // TLS session, a receive limit, a read filter, a pending stop or cancel,
  // or an Out that refuses. Waits, timeouts, the deadline, errors and
  // HR_ReadCount are a packet read's; OnMonitor sees moved bytes as a null
  // Buffer with their count (callers move bytes so only when the monitor
  // said it takes that: MonitorMovedBytes).
  int32_t RecvPacketToHandle(int32_t Out, void* Buffer, int32_t Len, int32_t Timeout, TDirectRead& Result);
  virtual std::string RecvBufferStr(int32_t Len, int32_t Timeout);
  virtual uint8_t RecvByte(int32_t Timeout);
  virtual int32_t RecvInteger(int32_t Timeout);
  virtual std::string RecvTerminated(int32_t Timeout, const std::string& Terminator);
  virtual std::string RecvString(int32_t Timeout);
  virtual std::string RecvBlock(int32_t Timeout);
  virtual void RecvStreamRaw(TStream& Stream, int32_t Timeout);
  void RecvStreamSize(TStream& Stream, int32_t Timeout, int32_t Size);
  virtual void RecvStream(TStream& Stream, int32_t Timeout);
  virtual void RecvStreamIndy(TStream& Stream, int32_t Timeout);
  virtual int32_t PeekBuffer(void* Buffer, int32_t Length);
  virtual uint8_t PeekByte(int32_t Timeout);
  virtual int32_t WaitingData();
  void Purge();
  virtual bool InternalCanRead(int32_t Timeout);
  virtual bool CanRead(int32_t Timeout);
  virtual bool CanReadEx(int32_t Timeout);

  // --- Deadline, connect timeout, cancelling ---
  // An absolute GetTick64() value, 0 = none (the default). Every wait of the
  // socket and of its TLS plugin ends by then, and an operation past it
  // fails with 10060 and a text saying that the deadline passed.
  int64_t Deadline() const { return FDeadline; }
  void SetDeadline(int64_t AtTick64) { FDeadline = AtTick64; }
  bool DeadlinePassed() const;
  // Milliseconds a connect may wait, 0 = none (the default: the system's own
  // limit applies).
  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t Ms) { FConnectTimeout = Ms; }
  // Thread-safe: sets the stop flag and wakes a wait of the owner's thread at
  // once; the blocked call, and every later one, fails with 10053 until the
  // owner clears it with SetStopFlag(false).
  void Cancel();
  bool Cancelled() const { return FCancelled.load(); }
  // After a read ended with 10054: true when the peer closed in order (TCP
  // FIN; on TLS a close_notify), false for a reset or a TLS stream that
  // ended without close_notify.
  bool PeerClosedOrderly() const { return FPeerClosedOrderly; }
  // Waits until the handle is readable (or writable), for the TLS plugin.
  // The limit is the timeout of the read or send in progress when there is
  // one, else Timeout (-1: none); the deadline cuts it short and Cancel ends
  // it at once. 0 when ready, else the code that ended the wait (10060,
  // 10053 or the platform's). Leaves LastError alone.
  int32_t WaitForHandle(bool ForWrite, int32_t Timeout);
  // The handle's own blocking mode, for the TLS plugin, which runs its
  // session non-blocking whatever NonBlockMode says; NonBlockMode and
  // LastError stay as they are. True when this call switched a blocking
  // handle to non-blocking (the caller switches it back), false when the
  // handle was non-blocking already or cannot be switched.
  bool MakeHandleNonBlocking();
  void MakeHandleBlocking();
  // Sends the TCP FIN: no more data from us, reading goes on. Leaves
  // LastError alone.
  void ShutdownSend();
  // Records go out at once, not held back for an earlier segment's
  // acknowledgement (TCP_NODELAY). Leaves LastError alone.
  void SetNoDelay(bool Value);

  // --- Properties ---
  int32_t Tag() const { return FTag; }
  void SetTag(int32_t Value) { FTag = Value; }
  bool RaiseExcept() const { return FRaiseExcept; }
  void SetRaiseExcept(bool Value) { FRaiseExcept = Value; }
  int32_t MaxLineLength() const { return FMaxLineLength; }
  void SetMaxLineLength(int32_t Value) { FMaxLineLength = Value; }
  int32_t MaxSendBandwidth() const { return FMaxSendBandwidth; }
  void SetMaxSendBandwidth(int32_t Value) { FMaxSendBandwidth = Value; }
  int32_t MaxRecvBandwidth() const { return FMaxRecvBandwidth; }
  void SetMaxRecvBandwidth(int32_t Value) { FMaxRecvBandwidth = Value; }
  bool ConvertLineEnd() const { return FConvertLineEnd; }
  void SetConvertLineEnd(bool Value) { FConvertLineEnd = Value; }
  TSocketFamily Family() const { return FFamily; }
  bool PreferIP4() const { return FPreferIP4; }
  void SetPreferIP4(bool Value) { FPreferIP4 = Value; }
  bool InterPacketTimeout() const { return FInterPacketTimeout; }
  void SetInterPacketTimeout(bool Value) { FInterPacketTimeout = Value; }
  int32_t SendMaxChunk() const { return FSendMaxChunk; }
  void SetSendMaxChunk(int32_t Value) { FSendMaxChunk = Value; }
  // May be set from a hook or another thread to abort the running operation.
  // Clearing it also clears a Cancel.
  bool StopFlag() const { return FStopFlag.load(std::memory_order_relaxed); }
  void SetStopFlag(bool Value);
  int32_t NonblockSendTimeout() const { return FNonblockSendTimeout; }
  void SetNonblockSendTimeout(int32_t Value) { FNonblockSendTimeout = Value; }
  const THookSocketStatus& OnStatus() const { return FOnStatus; }
  void SetOnStatus(THookSocketStatus Value) { FOnStatus = std::move(Value); }
  const THookDataFilter& OnReadFilter() const { return FOnReadFilter; }
  void SetOnReadFilter(THookDataFilter Value) { FOnReadFilter = std::move(Value); }
  const THookCreateSocket& OnCreateSocket() const { return FOnCreateSocket; }
  void SetOnCreateSocket(THookCreateSocket Value) { FOnCreateSocket = std::move(Value); }
  const THookMonitor& OnMonitor() const { return FOnMonitor; }
  void SetOnMonitor(THookMonitor Value) { FOnMonitor = std::move(Value); }
  // True when OnMonitor accepts a null buffer for bytes moved inside the
  // kernel; a monitor that reads the buffer keeps every byte in memory.
  bool MonitorMovedBytes() const { return FMonitorMovedBytes; }
  void SetMonitorMovedBytes(bool Value) { FMonitorMovedBytes = Value; }
  const THookHeartbeat& OnHeartbeat() const { return FOnHeartbeat; }
  void SetOnHeartbeat(THookHeartbeat Value) { FOnHeartbeat = std::move(Value); }
  int32_t HeartbeatRate() const { return FHeartbeatRate; }
  void SetHeartbeatRate(int32_t Value) { FHeartbeatRate = Value; }
  void* Owner() const { return FOwner; }
  void SetOwner(void* Value) { FOwner = Value; }

  int32_t LastError() const { return FLastError; }
  const std::string& LastErrorDesc() const { return FLastErrorDesc; }
  TSocket Socket() const { return FSocket; }
  const TVarSin& LocalSin() const { return FLocalSin; }
  const TVarSin& RemoteSin() const { return FRemoteSin; }
  int32_t RecvCounter() const { return FRecvCounter; }
  int32_t SendCounter() const { return FSendCounter; }
  bool IP6Used() const { return FIP6Used; }

protected:
  // ConnectWait, or ConnectWaitFresh for a handle that started non-blocking.
  int32_t ConnectWaitOnce(const TVarSin& Sin, int32_t Timeout);
  // Puts a handle that started non-blocking into blocking mode when no
  // connect of ours will.
  void LeaveFreshHandle();
  THookSocketStatus FOnStatus;
  THookDataFilter FOnReadFilter;
  THookCreateSocket FOnCreateSocket;
  THookMonitor FOnMonitor;
  bool FMonitorMovedBytes = false;
  THookHeartbeat FOnHeartbeat;
  TVarSin FLocalSin{};
  TVarSin FRemoteSin{};
  int32_t FTag = 0;
  // The line buffer: bytes received and not yet handed out are
  // FBuffer[FBufferPos..]; the offset keeps line reads linear.
  std::string FBuffer;
  size_t FBufferPos = 0;
  void ClearLineBuffer() {
    FBuffer.clear();
    FBufferPos = 0;
  }
  int32_t RecvWaitingPacket(char* Direct, int32_t Cap, std::string& Spill, int32_t Timeout);
  int32_t RecvArrived(char* Buffer, int32_t Len, int32_t Timeout);
  // Where a packet lands when the caller has less room than it may hold;
  // page-aligned (TPageAllocator says why).
  TPageBlock FPacket;
  int32_t FinishRecv(void* Buffer, int32_t Result);
  // Counts, reports and filters the bytes a read has delivered; returns
  // what the read filter left of them.
  int32_t Delivered(void* Buffer, int32_t Count);
  // True while reads go straight to the handle (no TLS session in between):
  // a packet read may then try the handle without asking its count first.
  virtual bool PlainRecv() const { return true; }
  // The send loop every transport shares: pieces of SendMaxChunk under the
  // bandwidth limit and a cancel, the sent-bytes counter and the hook
  // events. SendPiece moves one piece over the transport.
  int32_t SendPieces(const void* Buffer, int32_t Length);
  virtual int32_t SendPiece(const char* Data, int32_t Len);
  // Timeout cut short by the deadline.
  int32_t WaitBudget(int32_t Timeout) const;
  // The wake-up signal Cancel raises, made on the first wait; -1 when none
  // could be made (a cancel then takes effect at the next stop-flag check).
  int32_t WakeHandle();
  bool FRaiseExcept = false;
  bool FNonBlockMode = false;
  int32_t FMaxLineLength = 0;
  int32_t FMaxSendBandwidth = 0;
  uint32_t FNextSend = 0;
  int32_t FMaxRecvBandwidth = 0;
  uint32_t FNextRecv = 0;
  // Fractions of a millisecond the bandwidth marks have not moved yet.
  double FSendCarry = 0;
  double FRecvCarry = 0;
  bool FConvertLineEnd = false;
  bool FLastCR = false;
  bool FLastLF = false;
  bool FBinded = false;
  TSocketFamily FFamily = SF_Any;
  TSocketFamily FFamilySave = SF_Any;
  // Connect's path for a name with more than one address.
  void ConnectEachAddress(const TStringList& Addresses, const std::string& IP, const std::string& Port);
  bool FIP6Used = false;
  bool FPreferIP4 = true;
  // Newest request first; applied from the back so requests take effect in order.
  std::vector<std::unique_ptr<TTolvexOption>> FDelayedOptions;
  bool FInterPacketTimeout = true;
  TFDSet FFDSet{};
  int32_t FRecvCounter = 0;
  int32_t FSendCounter = 0;
  int32_t FSendMaxChunk = c64k;
  std::atomic<bool> FStopFlag{false};
  int32_t FNonblockSendTimeout = 15000;
  int32_t FHeartbeatRate = 0;
  TSocket FSocket = INVALID_SOCKET;
  int32_t FLastError = 0;
  std::string FLastErrorDesc;
  // Why FLastError happened, valid while FLastError equals FErrorCauseCode.
  std::string FErrorCause;
  int32_t FErrorCauseCode = 0;
  void SetErrorCause(int32_t Code, const std::string& Cause);
  bool HasErrorCause() const { return FLastError != 0 && FLastError == FErrorCauseCode && !FErrorCause.empty(); }
  void* FOwner = nullptr;
  int64_t FDeadline = 0;
  int32_t FConnectTimeout = 0;
  std::atomic<bool> FCancelled{false};
  std::atomic<int32_t> FWake{-1};
  bool FPeerClosedOrderly = false;
  // Bytes went out and none came in since: a plain read waits first.
  bool FAnswerDue = false;
  // The handle came from SocketForConnect and waits for its connect.
  bool FFreshForConnect = false;
  // The pipe RecvPacketToHandle passes bytes through to a file; -1 until needed.
  int32_t FSpliceRead = -1;
  int32_t FSpliceWrite = -1;
  int32_t FSpliceSize = 0;
  void CloseSplicePipe();
  // End (GetTick64) of the read or send in progress, which waits inside the
  // TLS plugin keep to; 0 = none, INT64_MAX = no limit.
  int64_t FIoUntil = 0;
};

// --- SOCKS client ---

enum TSocksType : uint8_t { ST_Socks5 = 0, ST_Socks4 = 1 };

class TSocksBlockSocket : public TBlockSocket {
public:
  TSocksBlockSocket();

  bool SocksOpen();
  // Cmd 1 is CONNECT, 2 is BIND.
  bool SocksRequest(uint8_t Cmd, const std::string& IP, const std::string& Port);
  bool SocksResponse();
  std::string SocksCode(const std::string& IP, const std::string& Port);
  int32_t SocksDecode(const std::string& Value);

  const std::string& SocksIP() const { return FSocksIP; }
  void SetSocksIP(const std::string& Value) { FSocksIP = Value; }
  const std::string& SocksPort() const { return FSocksPort; }
  void SetSocksPort(const std::string& Value) { FSocksPort = Value; }
  int32_t SocksTimeout() const { return FSocksTimeout; }
  void SetSocksTimeout(int32_t Value) { FSocksTimeout = Value; }
  const std::string& SocksUsername() const { return FSocksUsername; }
  void SetSocksUsername(const std::string& Value) { FSocksUsername = Value; }
  const std::string& SocksPassword() const { return FSocksPassword; }
  void SetSocksPassword(const std::string& Value) { FSocksPassword = Value; }
  bool SocksResolver() const { return FSocksResolver; }
  void SetSocksResolver(bool Value) { FSocksResolver = Value; }
  TSocksType SocksType() const { return FSocksType; }
  void SetSocksType(TSocksType Value) { FSocksType = Value; }
  bool UsingSocks() const { return FUsingSocks; }
  int32_t SocksLastError() const { return FSocksLastError; }
  const std::string& SocksResponseIP() const { return FSocksResponseIP; }
  const std::string& SocksResponsePort() const { return FSocksResponsePort; }

protected:
  std::string FSocksIP;
  std::string FSocksPort = "1080";
  int32_t FSocksTimeout = 60000;
  std::string FSocksUsername;
  std::string FSocksPassword;
  bool FUsingSocks = false;
  bool FSocksResolver = true;
  int32_t FSocksLastError = 0;
  std::string FSocksResponseIP;
  std::string FSocksResponsePort;
  std::string FSocksLocalIP;
  std::string FSocksLocalPort;
  std::string FSocksRemoteIP;
  std::string FSocksRemotePort;
  TSocksType FSocksType = ST_Socks5;
  // What the proxy said when the last SOCKS exchange failed ("" when the
  // failure was a socket error).
  std::string FSocksRefusal;
  // After a failed SOCKS exchange: the code for a refusal, with its cause.
  void SocksFailed(int32_t Code);
};

// --- TLS plugin contract ---

enum TSSLType : uint8_t {
  LT_all = 0,
  LT_SSLv2 = 1,
  LT_SSLv3 = 2,
  LT_TLSv1 = 3,
  LT_TLSv1_1 = 4,
  LT_SSHv2 = 5,
  // Extensions: TLS 1.2 only, TLS 1.3 only.
  LT_TLSv1_2 = 6,
  LT_TLSv1_3 = 7,
};

// The TLS settings and session of one TCP socket. The base class has no TLS
// library: every operation that needs one fails with ReturnError.
class TCustomSSL {
public:
  explicit TCustomSSL(TTCPBlockSocket* Value);
  virtual ~TCustomSSL() = default;
  TCustomSSL(const TCustomSSL&) = delete;
  TCustomSSL& operator=(const TCustomSSL&) = delete;

  virtual void SetCertCAFile(const std::string& Value);
  virtual bool CreateSelfSignedCert(const std::string& Host);
  // Copies the settings, not the handler, socket, state or SSH channel fields.
  virtual void Assign(const TCustomSSL& Value);
  virtual std::string LibVersion();
  virtual std::string LibName();
  virtual bool Connect();
  virtual bool Accept();
  virtual bool Shutdown();
  virtual bool BiShutdown();
  virtual int32_t SendBuffer(const void* Buffer, int32_t Len);
  virtual int32_t RecvBuffer(void* Buffer, int32_t Len);
  virtual int32_t WaitingData();
  virtual std::string GetSSLVersion();
  virtual std::string GetPeerSubject();
  virtual int32_t GetPeerSerialNo();
  virtual std::string GetPeerIssuer();
  virtual std::string GetPeerName();
  virtual uint32_t GetPeerNameHash();
  virtual std::string GetPeerFingerprint();
  virtual std::string GetCertInfo();
  virtual std::string GetCipherName();
  virtual int32_t GetCipherBits();
  virtual int32_t GetCipherAlgBits();
  virtual int32_t GetVerifyCert();

  TSSLType SSLType() const { return FSSLType; }
  void SetSSLType(TSSLType Value) { FSSLType = Value; }
  const std::string& KeyPassword() const { return FKeyPassword; }
  void SetKeyPassword(const std::string& Value) { FKeyPassword = Value; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& Value) { FUsername = Value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value) { FPassword = Value; }
  const std::string& Ciphers() const { return FCiphers; }
  void SetCiphers(const std::string& Value) { FCiphers = Value; }
  const std::string& CertificateFile() const { return FCertificateFile; }
  void SetCertificateFile(const std::string& Value) { FCertificateFile = Value; }
  const std::string& PrivateKeyFile() const { return FPrivateKeyFile; }
  void SetPrivateKeyFile(const std::string& Value) { FPrivateKeyFile = Value; }
  const std::string& Certificate() const { return FCertificate; }
  void SetCertificate(const std::string& Value) { FCertificate = Value; }
  const std::string& PrivateKey() const { return FPrivateKey; }
  void SetPrivateKey(const std::string& Value) { FPrivateKey = Value; }
  const std::string& PFX() const { return FPFX; }
  void SetPFX(const std::string& Value) { FPFX = Value; }
  const std::string& PFXfile() const { return FPFXfile; }
  void SetPFXfile(const std::string& Value) { FPFXfile = Value; }
  const std::string& TrustCertificateFile() const { return FTrustCertificateFile; }
  void SetTrustCertificateFile(const std::string& Value) { FTrustCertificateFile = Value; }
  const std::string& TrustCertificate() const { return FTrustCertificate; }
  void SetTrustCertificate(const std::string& Value) { FTrustCertificate = Value; }
  const std::string& CertCA() const { return FCertCA; }
  void SetCertCA(const std::string& Value) { FCertCA = Value; }
  const std::string& CertCAFile() const { return FCertCAFile; }
  bool VerifyCert() const { return FVerifyCert; }
  void SetVerifyCert(bool Value) { FVerifyCert = Value; }
  const std::string& SSHChannelType() const { return FSSHChannelType; }
  void SetSSHChannelType(const std::string& Value) { FSSHChannelType = Value; }
  const std::string& SSHChannelArg1() const { return FSSHChannelArg1; }
  void SetSSHChannelArg1(const std::string& Value) { FSSHChannelArg1 = Value; }
  const std::string& SSHChannelArg2() const { return FSSHChannelArg2; }
  void SetSSHChannelArg2(const std::string& Value) { FSSHChannelArg2 = Value; }
  int32_t CertComplianceLevel() const { return FCertComplianceLevel; }
  void SetCertComplianceLevel(int32_t Value) { FCertComplianceLevel = Value; }
  const THookVerifyCert& OnVerifyCert() const { return FOnVerifyCert; }
  void SetOnVerifyCert(THookVerifyCert Value) { FOnVerifyCert = std::move(Value); }
  const std::string& SNIHost() const { return FSNIHost; }
  void SetSNIHost(const std::string& Value) { FSNIHost = Value; }

  // The lowest and highest TLS version a session may settle on, beside the
  // SSLType choice: LT_TLSv1, LT_TLSv1_1, LT_TLSv1_2 or LT_TLSv1_3, and
  // LT_all for no bound. Any other value, a range that is empty, or one
  // that leaves out the version SSLType pins fails the session set-up.
  TSSLType MinVersion() const { return FMinVersion; }
  void SetMinVersion(TSSLType Value) { FMinVersion = Value; }
  TSSLType MaxVersion() const { return FMaxVersion; }
  void SetMaxVersion(TSSLType Value) { FMaxVersion = Value; }

  // Milliseconds a handshake, a shutdown or a transfer that the socket gives
  // no time limit may wait for the peer; -1 waits without limit. A transfer
  // inside a socket read or send keeps to that operation's timeout instead.
  int32_t Timeout() const { return FTimeout; }
  void SetTimeout(int32_t Value) { FTimeout = Value; }

  TTCPBlockSocket* Socket() const { return FSocket; }
  bool SSLEnabled() const { return FSSLEnabled; }
  int32_t LastError() const { return FLastError; }
  const std::string& LastErrorDesc() const { return FLastErrorDesc; }
  // The socket error the last failure stands for when it is not a TLS
  // failure (10091): 10060 a wait ran out, 10053 cancelled, 10054 the peer
  // ended the connection without closing the session; else 0.
  int32_t SocketError() const { return FSocketError; }

protected:
  // Code -1 with "SSL/TLS support is not compiled!".
  void ReturnError();
  bool DoVerifyCert();

  THookVerifyCert FOnVerifyCert;
  TTCPBlockSocket* FSocket;
  bool FSSLEnabled = false;
  int32_t FLastError = 0;
  std::string FLastErrorDesc;
  TSSLType FSSLType = LT_all;
  std::string FKeyPassword;
  std::string FCiphers;
  std::string FCertificateFile;
  std::string FPrivateKeyFile;
  std::string FCertificate;
  std::string FPrivateKey;
  std::string FPFX;
  std::string FPFXfile;
  std::string FCertCA;
  std::string FCertCAFile;
  std::string FTrustCertificate;
  std::string FTrustCertificateFile;
  // Peers are verified unless the owner switches it off.
  bool FVerifyCert = true;
  std::string FUsername;
  std::string FPassword;
  std::string FSSHChannelType;
  std::string FSSHChannelArg1;
  std::string FSSHChannelArg2;
  int32_t FCertComplianceLevel = -1;
  std::string FSNIHost;
  TSSLType FMinVersion = LT_all;
  TSSLType FMaxVersion = LT_all;
  int32_t FTimeout = 60000;
  int32_t FSocketError = 0;
};

// The do-nothing plugin used when no TLS library is available.
class TSSLNone : public TCustomSSL {
public:
  using TCustomSSL::TCustomSSL;
  std::string LibVersion() override;
  std::string LibName() override;
};

// A plugin class: makes a plugin for a socket.
using TSSLClass = std::function<std::unique_ptr<TCustomSSL>(TTCPBlockSocket* Socket)>;

template <class T>
TSSLClass SSLClassOf() {
  return [](TTCPBlockSocket* Socket) -> std::unique_ptr<TCustomSSL> { return std::make_unique<T>(Socket); };
}

// The plugin class new TCP sockets use: TSSLNone unless start-up registered
// a real one. Written once at start-up, before any socket exists.
extern TSSLClass SSLImplementation;

// --- TCP socket ---

// How far the last Connect got with a SOCKS or HTTP-tunnel proxy, so that a
// failure can be told apart: the proxy unreachable or its handshake failed.
enum class TProxyStep : uint8_t {
  psNone,        // no proxy was used (or the failure came before it)
  psConnecting,  // resolving and connecting to the proxy itself
  psHandshake,   // talking to the proxy (request, answer, credentials)
  psThrough,     // the proxy carried the connection
};

class TTCPBlockSocket : public TSocksBlockSocket {
public:
  // Uses the plugin class registered at start-up.
  TTCPBlockSocket();
  explicit TTCPBlockSocket(const TSSLClass& SSLPlugin);
  ~TTCPBlockSocket() override;

  void CloseSocket() override;
  // Also ends the TLS session, without waiting for the peer.
  void AbortSocket() override;
  // An adopted connection runs through no proxy.
  void SetSocket(TSocket Value) override;
  int32_t WaitingData() override;
  // Also true while the TLS session holds bytes the handle no longer shows.
  bool CanReadEx(int32_t Timeout) override;
  void Listen() override;
  TSocket Accept() override;
  void Connect(const std::string& IP, const std::string& Port) override;
  void SSLDoConnect();
  int32_t SendBuffer(const void* Buffer, int32_t Length) override;
  int32_t RecvBuffer(void* Buffer, int32_t Length) override;
  std::string GetLocalSinIP() override;
  std::string GetRemoteSinIP() override;
  int32_t GetLocalSinPort() override;
  int32_t GetRemoteSinPort() override;
  int32_t GetSocketType() override;
  int32_t GetSocketProtocol() override;
  std::string GetErrorDescEx() override;
  bool PlainRecv() const override;

  void SocksDoConnect(const std::string& IP, const std::string& Port);
  void HTTPTunnelDoConnect(std::string IP, std::string Port);
  void DoAfterConnect();

  const THookAfterConnect& OnAfterConnect() const { return FOnAfterConnect; }
  void SetOnAfterConnect(THookAfterConnect Value) { FOnAfterConnect = std::move(Value); }
  const std::string& HTTPTunnelIP() const { return FHTTPTunnelIP; }
  void SetHTTPTunnelIP(const std::string& Value) { FHTTPTunnelIP = Value; }
  const std::string& HTTPTunnelPort() const { return FHTTPTunnelPort; }
  void SetHTTPTunnelPort(const std::string& Value) { FHTTPTunnelPort = Value; }
  const std::string& HTTPTunnelUser() const { return FHTTPTunnelUser; }
  void SetHTTPTunnelUser(const std::string& Value) { FHTTPTunnelUser = Value; }
  const std::string& HTTPTunnelPass() const { return FHTTPTunnelPass; }
  void SetHTTPTunnelPass(const std::string& Value) { FHTTPTunnelPass = Value; }
  int32_t HTTPTunnelTimeout() const { return FHTTPTunnelTimeout; }
  void SetHTTPTunnelTimeout(int32_t Value) { FHTTPTunnelTimeout = Value; }
  bool HTTPTunnel() const { return FHTTPTunnel; }
  TProxyStep ProxyStep() const { return FProxyStep; }
  TCustomSSL* SSL() const { return FSSL.get(); }

protected:
  // Through the TLS session while one is up.
  int32_t SendPiece(const char* Data, int32_t Len) override;
  // Clears what says the connection runs through a proxy.
  void ForgetProxyRoute();
  // Ends a TLS session without waiting for the peer.
  void EndTlsAtOnce();
  // True when the peer has closed in order and nothing before its FIN is
  // unread (a plain connection only).
  bool PeerDoneAndDrained();
  THookAfterConnect FOnAfterConnect;
  std::unique_ptr<TCustomSSL> FSSL;
  std::string FHTTPTunnelIP;
  std::string FHTTPTunnelPort;
  bool FHTTPTunnel = false;
  std::string FHTTPTunnelRemoteIP;
  std::string FHTTPTunnelRemotePort;
  std::string FHTTPTunnelUser;
  std::string FHTTPTunnelPass;
  int32_t FHTTPTunnelTimeout = 30000;
  TProxyStep FProxyStep = TProxyStep::psNone;
};

// --- Protocol client base ---

class TTolvexClient {
public:
  TTolvexClient() = default;
  virtual ~TTolvexClient() = default;

  const std::string& TargetHost() const { return FTargetHost; }
  void SetTargetHost(const std::string& Value) { FTargetHost = Value; }
  const std::string& TargetPort() const { return FTargetPort; }
  void SetTargetPort(const std::string& Value) { FTargetPort = Value; }
  const std::string& IPInterface() const { return FIPInterface; }
  void SetIPInterface(const std::string& Value) { FIPInterface = Value; }
  int32_t Timeout() const { return FTimeout; }
  void SetTimeout(int32_t Value) { FTimeout = Value; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& Value) { FUsername = Value; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& Value) { FPassword = Value; }

protected:
  std::string FTargetHost = "127.0.0.1";
  std::string FTargetPort = "0";
  std::string FIPInterface = "0.0.0.0";
  int32_t FTimeout = 5000;
  std::string FUsername;
  std::string FPassword;
};

// Module start-up: binds and starts the socket library, or raises
// ETolvexError(0, "Error loading Socket interface (ws2_32.dll)!").
void BlckSockStartup();
// Module finalisation: stops and releases the socket library.
void BlckSockShutdown();

}  // namespace tolvex
