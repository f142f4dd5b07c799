// tolvexsock: the binding of the platform socket library, the socket address
// record and name, port and reverse-name resolution.
//
// Everything above this module reaches the socket library only through the
// functions declared here; only tolvexsock_posix.cpp includes the operating
// system's socket headers. This header is free of them, so it can be included
// anywhere.
//
// Naming rules (the C library defines many of these names as macros, and a
// macro ignores namespaces):
// - Constants that the C headers also define as macros carry the prefix "c":
//   cAF_INET, cSOCK_STREAM, cSOL_SOCKET, cSO_LINGER, cFIONREAD, cMSG_PEEK,
//   cNI_MAXHOST, ... Their values are the platform's, not the Windows numbers.
// - Windows-only names keep their own spelling: INVALID_SOCKET, SOCKET_ERROR,
//   the WSA* error codes, SD_SEND, WinsockLevel.
// - The set operations are FDZero / FDSet / FDIsSet (FD_ZERO and FD_SET are
//   function-like macros in <sys/select.h>). The byte-order helpers are
//   Htonl / Htons / Ntohl / Ntohs (glibc makes htons & co. macros when
//   optimising).
// - Inside TBlockSocket, whose members are also called Connect, Send, Socket,
//   GetSinIP ..., call these functions qualified: tolvex::Connect(...).
//
// Errors: every failing call returns SOCKET_ERROR (or INVALID_SOCKET, or a
// non-zero code for the address-information functions) and leaves a Windows
// Sockets error code (10000 and up, 11001-11004 for resolution) for
// WSAGetLastError(), per thread. No caller ever sees an errno.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <tolvex/tolvexclasses.h>

namespace tolvex {

// ---------------------------------------------------------------------------
// Handles, sets and records

// The platform handle (a descriptor) carried as 32-bit unsigned.
using TSocket = uint32_t;
inline constexpr TSocket INVALID_SOCKET = 0xFFFFFFFFu;
inline constexpr int32_t SOCKET_ERROR = -1;

// Version 2.2, asked for at start-up.
inline constexpr uint16_t WinsockLevel = 0x0202;

// Capacity of TFDSet (the Windows library's set: a count and a handle array).
inline constexpr uint32_t cFD_SETSIZE = 64;

struct TFDSet {
  uint32_t fd_count;
  TSocket fd_array[cFD_SETSIZE];
};

// A time limit for Select; a null pointer means no limit.
struct TTimeVal {
  int32_t tv_sec;
  int32_t tv_usec;
};

// Linger setting in the Windows shape; SetSockOpt turns it into the
// platform's record.
struct TLinger {
  uint16_t l_onoff;
  uint16_t l_linger;
};

struct TWSAData {
  uint16_t wVersion;
  uint16_t wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  uint16_t iMaxSockets;
  uint16_t iMaxUdpDg;
  char* lpVendorInfo;
};

union TInAddr {
  uint8_t S_bytes[4];
  uint32_t S_addr;  // network byte order
};

union TInAddr6 {
  uint8_t u6_addr8[16];
  uint16_t u6_addr16[8];
  uint32_t u6_addr32[4];
};

// The socket address record: the platform's IPv4 and IPv6 socket addresses
// laid over one another (28 bytes, layout-compatible with sockaddr_in and
// sockaddr_in6). The family field is 0 when the record is empty.
struct TVarSin {
  union {
    struct {
      uint16_t sin_family;
      uint16_t sin_port;  // network byte order
      TInAddr sin_addr;
      uint8_t sin_zero[8];
    };
    struct {
      uint16_t sin6_family;
      uint16_t sin6_port;  // network byte order
      uint32_t sin6_flowinfo;
      TInAddr6 sin6_addr;
      uint32_t sin6_scope_id;
    };
    uint8_t Bytes[28];
  };
  uint16_t AddressFamily() const { return sin_family; }
};
static_assert(sizeof(TVarSin) == 28, "TVarSin must match sockaddr_in6");

// The family a socket object is asked to use.
enum TSocketFamily : int32_t { SF_Any = 0, SF_IP4 = 1, SF_IP6 = 2 };

// One entry of the host, service and protocol databases, copied out of the
// library's shared storage before the lookup returns.
struct THostEnt {
  std::string h_name;
  int32_t h_addrtype = 0;
  int32_t h_length = 0;
  std::vector<std::string> h_addr_list;  // raw addresses, h_length bytes each, network order
};
struct TServEnt {
  std::string s_name;
  uint16_t s_port = 0;  // network byte order
  std::string s_proto;
};
struct TProtoEnt {
  std::string p_name;
  int32_t p_proto = 0;
};

// A query record or one result of GetAddrInfo. In a query only ai_flags,
// ai_family, ai_socktype and ai_protocol count.
struct TAddrInfo {
  int32_t ai_flags = 0;
  int32_t ai_family = 0;
  int32_t ai_socktype = 0;
  int32_t ai_protocol = 0;
  int32_t ai_addrlen = 0;
  TVarSin ai_addr{};
  std::string ai_canonname;
};

// ---------------------------------------------------------------------------
// Constants: Linux values, checked against the C headers in
// tolvexsock_posix.cpp (see the naming rules at the top).

inline constexpr int32_t cAF_UNSPEC = 0;
inline constexpr int32_t cAF_INET = 2;
inline constexpr int32_t cAF_INET6 = 10;

inline constexpr int32_t cSOCK_STREAM = 1;
inline constexpr int32_t cSOCK_DGRAM = 2;
inline constexpr int32_t cSOCK_RAW = 3;

inline constexpr int32_t cIPPROTO_IP = 0;
inline constexpr int32_t cIPPROTO_IPV6 = 41;
inline constexpr int32_t cIPPROTO_TCP = 6;
inline constexpr int32_t cIPPROTO_UDP = 17;

inline constexpr int32_t cSOL_SOCKET = 1;
inline constexpr int32_t cSO_LINGER = 13;
inline constexpr int32_t cSO_RCVBUF = 8;
inline constexpr int32_t cSO_SNDBUF = 7;
inline constexpr int32_t cSO_RCVTIMEO = 20;  // value in milliseconds (4 bytes), as on Windows
inline constexpr int32_t cSO_SNDTIMEO = 21;  // value in milliseconds (4 bytes), as on Windows
inline constexpr int32_t cSO_REUSEADDR = 2;
inline constexpr int32_t cSO_BROADCAST = 6;
inline constexpr int32_t cSO_ERROR = 4;
inline constexpr int32_t cSO_TYPE = 3;
inline constexpr int32_t cIP_TTL = 2;
inline constexpr int32_t cIP_MULTICAST_TTL = 33;
inline constexpr int32_t cIP_MULTICAST_LOOP = 34;
inline constexpr int32_t cIP_ADD_MEMBERSHIP = 35;
inline constexpr int32_t cIP_DROP_MEMBERSHIP = 36;
inline constexpr int32_t cIPV6_UNICAST_HOPS = 16;
inline constexpr int32_t cIPV6_MULTICAST_HOPS = 18;
inline constexpr int32_t cIPV6_MULTICAST_LOOP = 19;
inline constexpr int32_t cIPV6_JOIN_GROUP = 20;
inline constexpr int32_t cIPV6_LEAVE_GROUP = 21;
inline constexpr int32_t cIPV6_V6ONLY = 26;
inline constexpr int32_t cTCP_NODELAY = 1;

inline constexpr uint32_t cFIONBIO = 0x5421u;
inline constexpr uint32_t cFIONREAD = 0x541Bu;

inline constexpr int32_t cMSG_OOB = 1;
inline constexpr int32_t cMSG_PEEK = 2;
// Send or receive without blocking, whatever the handle's mode.
inline constexpr int32_t cMSG_DONTWAIT = 0x40;

// Shutdown directions (SD_* are the Windows names of the same numbers).
inline constexpr int32_t cSHUT_RD = 0;
inline constexpr int32_t cSHUT_WR = 1;
inline constexpr int32_t cSHUT_RDWR = 2;
inline constexpr int32_t SD_RECEIVE = 0;
inline constexpr int32_t SD_SEND = 1;
inline constexpr int32_t SD_BOTH = 2;

// Listen backlog: the largest request; Linux cuts it to net.core.somaxconn.
inline constexpr int32_t cSOMAXCONN = 0x7FFFFFFF;

inline constexpr int32_t cAI_PASSIVE = 1;
inline constexpr int32_t cAI_CANONNAME = 2;
inline constexpr int32_t cAI_NUMERICHOST = 4;
inline constexpr int32_t cNI_NUMERICHOST = 1;
inline constexpr int32_t cNI_NUMERICSERV = 2;
inline constexpr int32_t cNI_MAXHOST = 1025;
inline constexpr int32_t cNI_MAXSERV = 32;

inline constexpr uint32_t cINADDR_ANY = 0x00000000u;
inline constexpr uint32_t cINADDR_NONE = 0xFFFFFFFFu;

// Address texts used by resolution and the socket object.
inline constexpr const char* cAnyHost = "0.0.0.0";
inline constexpr const char* c6AnyHost = "::0";
inline constexpr const char* cLocalhost = "127.0.0.1";
inline constexpr const char* c6Localhost = "::1";
inline constexpr const char* cBroadcast = "255.255.255.255";
inline constexpr const char* cAnyPort = "0";

// ---------------------------------------------------------------------------
// Windows Sockets error codes: the system's error numbers throughout.

inline constexpr int32_t WSABASEERR = 10000;
inline constexpr int32_t WSAEINTR = 10004;
inline constexpr int32_t WSAEBADF = 10009;
inline constexpr int32_t WSAEACCES = 10013;
inline constexpr int32_t WSAEFAULT = 10014;
inline constexpr int32_t WSAEINVAL = 10022;
inline constexpr int32_t WSAEMFILE = 10024;
inline constexpr int32_t WSAEWOULDBLOCK = 10035;
inline constexpr int32_t WSAEINPROGRESS = 10036;
inline constexpr int32_t WSAEALREADY = 10037;
inline constexpr int32_t WSAENOTSOCK = 10038;
inline constexpr int32_t WSAEDESTADDRREQ = 10039;
inline constexpr int32_t WSAEMSGSIZE = 10040;
inline constexpr int32_t WSAEPROTOTYPE = 10041;
inline constexpr int32_t WSAENOPROTOOPT = 10042;
inline constexpr int32_t WSAEPROTONOSUPPORT = 10043;
inline constexpr int32_t WSAESOCKTNOSUPPORT = 10044;
inline constexpr int32_t WSAEOPNOTSUPP = 10045;
inline constexpr int32_t WSAEPFNOSUPPORT = 10046;
inline constexpr int32_t WSAEAFNOSUPPORT = 10047;
inline constexpr int32_t WSAEADDRINUSE = 10048;
inline constexpr int32_t WSAEADDRNOTAVAIL = 10049;
inline constexpr int32_t WSAENETDOWN = 10050;
inline constexpr int32_t WSAENETUNREACH = 10051;
inline constexpr int32_t WSAENETRESET = 10052;
inline constexpr int32_t WSAECONNABORTED = 10053;
inline constexpr int32_t WSAECONNRESET = 10054;
inline constexpr int32_t WSAENOBUFS = 10055;
inline constexpr int32_t WSAEISCONN = 10056;
inline constexpr int32_t WSAENOTCONN = 10057;
inline constexpr int32_t WSAESHUTDOWN = 10058;
inline constexpr int32_t WSAETOOMANYREFS = 10059;
inline constexpr int32_t WSAETIMEDOUT = 10060;
inline constexpr int32_t WSAECONNREFUSED = 10061;
inline constexpr int32_t WSAELOOP = 10062;
inline constexpr int32_t WSAENAMETOOLONG = 10063;
inline constexpr int32_t WSAEHOSTDOWN = 10064;
inline constexpr int32_t WSAEHOSTUNREACH = 10065;
inline constexpr int32_t WSAENOTEMPTY = 10066;
inline constexpr int32_t WSAEPROCLIM = 10067;
inline constexpr int32_t WSAEUSERS = 10068;
inline constexpr int32_t WSAEDQUOT = 10069;
inline constexpr int32_t WSAESTALE = 10070;
inline constexpr int32_t WSAEREMOTE = 10071;
inline constexpr int32_t WSASYSNOTREADY = 10091;
inline constexpr int32_t WSAVERNOTSUPPORTED = 10092;
inline constexpr int32_t WSANOTINITIALISED = 10093;
inline constexpr int32_t WSAEDISCON = 10101;
inline constexpr int32_t WSASYSCALLFAILURE = 10107;
inline constexpr int32_t WSATYPE_NOT_FOUND = 10109;
inline constexpr int32_t WSAHOST_NOT_FOUND = 11001;
inline constexpr int32_t WSATRY_AGAIN = 11002;
inline constexpr int32_t WSANO_RECOVERY = 11003;
inline constexpr int32_t WSANO_DATA = 11004;

// ---------------------------------------------------------------------------
// Binding control

// File names of the libraries bound at start. On Linux the socket functions
// and the address-information functions all live in the C library.
extern std::string DLLStackName;  // "libc.so.6"
extern std::string DLLwship6;     // second source of getaddrinfo & co.: "libc.so.6"

// Serialises starting and stopping the binding and every use of the old,
// non-reentrant lookups (GetHostByName, GetHostByAddr, GetServByName with
// GetProtoByNumber). Constant-initialised, so it is usable before start-up.
extern std::mutex TolvexSockCS;

// The first library supplies getaddrinfo, freeaddrinfo and getnameinfo.
extern bool SockEnhancedApi;
// The second library (DLLwship6) supplies all three.
extern bool SockWship6Api;

// Test hook: export names that InitSocketInterface treats as absent from the
// stack library (not from DLLwship6), so the fallback paths can be reached.
// Empty in programs.
extern TStringList SockMissingExports;

// Module start-up and finalisation, called first and last by the start-up
// guard. Startup resets the binding state; Shutdown releases any library a
// missing DestroySocketInterface left loaded.
void TolvexSockStartup();
void TolvexSockShutdown();

// Starts the binding (reference-counted). Stack names the library file; empty
// means DLLStackName. False only when the library cannot be loaded.
bool InitSocketInterface(const std::string& Stack);
// Stops one start; unloads the libraries when the count returns to zero.
// Always true; more stops than starts leave the count at zero.
bool DestroySocketInterface();
// Starts not yet matched by a stop.
int32_t TolvexSockCount();
// Whether the stack library is loaded at the moment.
bool SockLibraryLoaded();
// Whether address work for Family (cAF_UNSPEC, cAF_INET, cAF_INET6) uses
// getaddrinfo & co. rather than the old IPv4-only lookups.
bool IsNewApi(int32_t Family);

// ---------------------------------------------------------------------------
// The bound operations. Each calls the table entry filled at start; an entry
// the library lacks fails with WSASYSCALLFAILURE. Handles above the range of
// the platform descriptor, INVALID_SOCKET included, fail with WSAENOTSOCK.

int32_t WSAStartup(uint16_t VersionRequired, TWSAData& WSData);  // does nothing; 0
int32_t WSACleanup();                                            // does nothing; 0
int32_t WSAGetLastError();                                       // the calling thread's last error code
void WSASetLastError(int32_t ErrorCode);

TSocket Socket(int32_t Af, int32_t Struc, int32_t Protocol);
int32_t CloseSocket(TSocket S);
// Cmd is cFIONBIO (Arg: 0 or 1) or cFIONREAD (Arg receives the waiting count).
int32_t IoctlSocket(TSocket S, uint32_t Cmd, uint32_t* Arg);
// Windows-shaped values are translated: a 4-byte millisecond value for
// cSO_RCVTIMEO / cSO_SNDTIMEO and a TLinger for cSO_LINGER.
int32_t SetSockOpt(TSocket S, int32_t Level, int32_t OptName, const void* OptVal, int32_t OptLen);
int32_t GetSockOpt(TSocket S, int32_t Level, int32_t OptName, void* OptVal, int32_t* OptLen);
int32_t Listen(TSocket S, int32_t Backlog);
int32_t Shutdown(TSocket S, int32_t How);

// Operations on the address record; the length passed is SizeOfVarSin(Addr),
// or 28 for the records the library fills (cleared first).
int32_t Bind(TSocket S, const TVarSin& Addr);
// An interrupted connect is completed, never restarted.
int32_t Connect(TSocket S, const TVarSin& Addr);
int32_t GetSockName(TSocket S, TVarSin& Addr);
int32_t GetPeerName(TSocket S, TVarSin& Addr);
TSocket Accept(TSocket S, TVarSin& Addr);
// Sends never raise SIGPIPE: a closed peer gives WSAECONNRESET.
int32_t Send(TSocket S, const void* Buf, int32_t Len, int32_t Flags);
int32_t Recv(TSocket S, void* Buf, int32_t Len, int32_t Flags);
int32_t SendTo(TSocket S, const void* Buf, int32_t Len, int32_t Flags, const TVarSin& AddrTo);
int32_t RecvFrom(TSocket S, void* Buf, int32_t Len, int32_t Flags, TVarSin& From);

// The set operations. FDSet appends without looking for duplicates and leaves
// a full set (cFD_SETSIZE handles) unchanged.
void FDZero(TFDSet& Set);
void FDSet(TSocket S, TFDSet& Set);
bool FDIsSet(TSocket S, const TFDSet& Set);

// Windows select semantics over poll(): waits until one handle of the sets is
// ready (Timeout null = no limit), leaves in each set only the ready handles
// and returns their number, 0 on timeout, SOCKET_ERROR on failure. Nfds is
// ignored. Works for any descriptor number, 1024 and above included.
int32_t Select(int32_t Nfds, TFDSet* ReadFds, TFDSet* WriteFds, TFDSet* ExceptFds, const TTimeVal* Timeout);

// The readiness wait on one handle, without a set: 1 when s is readable (or
// writable with ForWrite), 0 after Timeout milliseconds (-1 = no limit,
// 0 = just look), SOCKET_ERROR on failure. A closed or failed connection
// counts as ready, so the next receive or send reports it.
int32_t PollSocket(TSocket S, bool ForWrite, int32_t Timeout);

// A wake-up signal: any thread may raise it, and a wait that watches it
// (PollSocketWake, ConnectWait) ends at once. It stays raised until lowered.
// WakeCreate returns -1 (and sets the error) when none can be made.
int32_t WakeCreate();
void WakeRaise(int32_t Wake);
void WakeLower(int32_t Wake);
void WakeClose(int32_t Wake);

// Sleeps Timeout milliseconds, or until Wake (ignored when -1) is raised:
// cPollWoken then, else 0.
int32_t WakeWait(int32_t Wake, int32_t Timeout);

// Result of PollSocketWake when the wake-up signal ended the wait.
inline constexpr int32_t cPollWoken = 2;

// PollSocket that also watches Wake (ignored when -1): cPollWoken when it is
// raised, whatever the handle does.
int32_t PollSocketWake(TSocket S, bool ForWrite, int32_t Timeout, int32_t Wake);

// Connect that waits at most Timeout milliseconds (-1: as long as the system
// allows) and gives up at once when Wake is raised: 0, or SOCKET_ERROR with
// WSAETIMEDOUT, WSAECONNABORTED (woken) or the connect's own error. The
// handle's blocking mode is the same afterwards.
int32_t ConnectWait(TSocket S, const TVarSin& Addr, int32_t Timeout, int32_t Wake);

// A handle that starts in non-blocking mode, for ConnectWaitFresh.
TSocket SocketForConnect(int32_t Af, int32_t Struc, int32_t Protocol);
// ConnectWait for a handle from SocketForConnect whose mode nothing has
// changed since: no mode switch before the connect, and the handle is in
// blocking mode afterwards, whatever the outcome.
int32_t ConnectWaitFresh(TSocket S, const TVarSin& Addr, int32_t Timeout, int32_t Wake);

// 1 when the handle is in non-blocking mode, 0 when not, SOCKET_ERROR on failure.
int32_t GetNonBlock(TSocket S);

uint32_t Htonl(uint32_t HostLong);
uint16_t Htons(uint16_t HostShort);
uint32_t Ntohl(uint32_t NetLong);
uint16_t Ntohs(uint16_t NetShort);
// The address in network order, or cINADDR_NONE for anything but a dotted quad.
uint32_t InetAddr(const std::string& Cp);
// Dotted quad of an address in network order.
std::string InetNtoa(TInAddr In);

// The old lookups; true and the copied entry when found. The library's
// records are shared by all threads: callers hold TolvexSockCS. A failed host
// lookup leaves WSAHOST_NOT_FOUND ... WSANO_DATA for WSAGetLastError, a
// successful one 0.
bool GetHostByName(const std::string& Name, THostEnt& Entry);
bool GetHostByAddr(const void* Addr, int32_t Len, int32_t Type, THostEnt& Entry);
bool GetProtoByName(const std::string& Name, TProtoEnt& Entry);
bool GetProtoByNumber(int32_t Proto, TProtoEnt& Entry);
bool GetServByName(const std::string& Name, const std::string& Proto, TServEnt& Entry);
bool GetServByPort(uint16_t Port, const std::string& Proto, TServEnt& Entry);

// The address-information functions. A null NodeName or ServName passes "no
// host" / "no service". Returns 0 or the error code (WSAHOST_NOT_FOUND, ...);
// the results are copied in the library's order and the library's list is
// freed (freeaddrinfo) before returning, so nothing needs freeing. A text with
// a zero byte inside is refused (it would name something else).
int32_t GetAddrInfo(const std::string* NodeName, const std::string* ServName, const TAddrInfo& Hints,
                    std::vector<TAddrInfo>& Res);
// getnameinfo with buffers of cNI_MAXHOST and cNI_MAXSERV bytes; Host and
// Serv receive the texts up to their first zero byte. Returns 0 or the code.
int32_t GetNameInfo(const TVarSin& Addr, int32_t AddrLen, std::string& Host, std::string& Serv, int32_t Flags);

// The local host name; empty when the call fails.
std::string GetHostName();

// ---------------------------------------------------------------------------
// Addresses and resolution

// 16 for cAF_INET, 28 for cAF_INET6, 0 for any other family.
int32_t SizeOfVarSin(const TVarSin& Sin);

// Fills Sin for host IP and port or service Port. 0 or the error code.
int32_t SetVarSin(TVarSin& Sin, const std::string& IP, const std::string& Port, int32_t Family, int32_t SockProtocol,
                  int32_t SockType, bool PreferIP4);
// Numeric address text; empty when it cannot be formed.
std::string GetSinIP(const TVarSin& Sin);
// Port in host order.
int32_t GetSinPort(const TVarSin& Sin);
// Replaces IPList with the numeric addresses of Name; "0.0.0.0" alone when
// there are none.
void ResolveNameToIP(const std::string& Name, int32_t Family, int32_t SockProtocol, int32_t SockType,
                     TStringList& IPList);
// Port number of a service name or number; 0 when unknown.
uint16_t ResolvePort(const std::string& Port, int32_t Family, int32_t SockProtocol, int32_t SockType);
// Host name of an address; IP itself when nothing better is found.
std::string ResolveIPToName(const std::string& IP, int32_t Family, int32_t SockProtocol, int32_t SockType);

}  // namespace tolvex
