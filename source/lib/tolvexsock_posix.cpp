// The platform part: BSD sockets of the C library, bound by name at run
// time, and every other call the library makes to the operating system
// (library loading, signals, clocks, pauses, memory advice). This is the
// only library file that includes the operating system's headers or sees an
// errno.
//
// Every operation goes through the table filled by FillTable. A failing call
// stores its error, translated once to the Windows Sockets numbering, in a
// per-thread slot read by WSAGetLastError, so later library calls on the way
// back cannot overwrite it.

#include <tolvex/tolvexsock.h>
#include "internal/tolvexsock_platform.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <vector>

namespace tolvex {

// The header carries the Linux numbers so callers can use them as constants;
// these checks keep them honest.
static_assert(cAF_UNSPEC == AF_UNSPEC && cAF_INET == AF_INET && cAF_INET6 == AF_INET6);
static_assert(cSOCK_STREAM == SOCK_STREAM && cSOCK_DGRAM == SOCK_DGRAM && cSOCK_RAW == SOCK_RAW);
static_assert(cIPPROTO_IP == IPPROTO_IP && cIPPROTO_IPV6 == IPPROTO_IPV6 && cIPPROTO_TCP == IPPROTO_TCP &&
              cIPPROTO_UDP == IPPROTO_UDP);
static_assert(cSOL_SOCKET == SOL_SOCKET && cSO_LINGER == SO_LINGER && cSO_RCVBUF == SO_RCVBUF &&
              cSO_SNDBUF == SO_SNDBUF && cSO_RCVTIMEO == SO_RCVTIMEO && cSO_SNDTIMEO == SO_SNDTIMEO &&
              cSO_REUSEADDR == SO_REUSEADDR && cSO_BROADCAST == SO_BROADCAST && cSO_ERROR == SO_ERROR &&
              cSO_TYPE == SO_TYPE);
static_assert(cIP_TTL == IP_TTL && cIP_MULTICAST_TTL == IP_MULTICAST_TTL && cIP_MULTICAST_LOOP == IP_MULTICAST_LOOP &&
              cIP_ADD_MEMBERSHIP == IP_ADD_MEMBERSHIP && cIP_DROP_MEMBERSHIP == IP_DROP_MEMBERSHIP);
static_assert(cIPV6_UNICAST_HOPS == IPV6_UNICAST_HOPS && cIPV6_MULTICAST_HOPS == IPV6_MULTICAST_HOPS &&
              cIPV6_MULTICAST_LOOP == IPV6_MULTICAST_LOOP && cIPV6_JOIN_GROUP == IPV6_JOIN_GROUP &&
              cIPV6_LEAVE_GROUP == IPV6_LEAVE_GROUP && cIPV6_V6ONLY == IPV6_V6ONLY);
static_assert(cTCP_NODELAY == TCP_NODELAY);
static_assert(cFIONBIO == FIONBIO && cFIONREAD == FIONREAD);
static_assert(cMSG_OOB == MSG_OOB && cMSG_PEEK == MSG_PEEK && cMSG_DONTWAIT == MSG_DONTWAIT);
static_assert(cSHUT_RD == SHUT_RD && cSHUT_WR == SHUT_WR && cSHUT_RDWR == SHUT_RDWR);
static_assert(cAI_PASSIVE == AI_PASSIVE && cAI_CANONNAME == AI_CANONNAME && cAI_NUMERICHOST == AI_NUMERICHOST);
static_assert(cNI_NUMERICHOST == NI_NUMERICHOST && cNI_NUMERICSERV == NI_NUMERICSERV);
static_assert(cNI_MAXHOST == NI_MAXHOST && cNI_MAXSERV == NI_MAXSERV);
static_assert(cINADDR_NONE == INADDR_NONE && cINADDR_ANY == INADDR_ANY);

// TVarSin is handed to the library as a sockaddr.
static_assert(sizeof(TVarSin) >= sizeof(sockaddr_in6));
static_assert(offsetof(TVarSin, sin_family) == offsetof(sockaddr_in, sin_family));
static_assert(offsetof(TVarSin, sin_port) == offsetof(sockaddr_in, sin_port));
static_assert(offsetof(TVarSin, sin_addr) == offsetof(sockaddr_in, sin_addr));
static_assert(offsetof(TVarSin, sin6_flowinfo) == offsetof(sockaddr_in6, sin6_flowinfo));
static_assert(offsetof(TVarSin, sin6_addr) == offsetof(sockaddr_in6, sin6_addr));
static_assert(offsetof(TVarSin, sin6_scope_id) == offsetof(sockaddr_in6, sin6_scope_id));
// sin_family is a uint16_t in TVarSin but sa_family_t in the system record; a different width
// would shift every later field.
static_assert(sizeof(sa_family_t) == sizeof(uint16_t));

// DLLwship6 names the same library. FillAddrInfoEntries passes no missing-list, so
// address-information entries excluded by name from the first load are found again through it.
std::string DLLStackName = "libc.so.6";
std::string DLLwship6 = "libc.so.6";

namespace {

// Kept per thread, so one thread's failure does not change the code another thread reads.
thread_local int32_t LastSockError = 0;

// ---------------------------------------------------------------------------
// Error translation: errno, getaddrinfo and h_errno codes to the Windows
// Sockets numbers the rest of the system speaks.

int32_t TranslateErrno(int E) {
  // Maps errno values to their Windows Sockets numbers. 0 stays 0, and any unlisted code becomes
  // WSASYSCALLFAILURE rather than success.
  switch (E) {
    case 0:
      return 0;
    case EINTR:
      return WSAEINTR;
    case EBADF:
      return WSAEBADF;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EAGAIN:
      return WSAEWOULDBLOCK;
    case EINPROGRESS:
      return WSAEINPROGRESS;
    case EALREADY:
      return WSAEALREADY;
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
      return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ENETRESET:
      return WSAENETRESET;
    case ECONNABORTED:
      return WSAECONNABORTED;
    // A send to a peer that has gone away: Windows reports a reset.
    case EPIPE:
    case ECONNRESET:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETOOMANYREFS:
      return WSAETOOMANYREFS;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case ELOOP:
      return WSAELOOP;
    case ENAMETOOLONG:
      return WSAENAMETOOLONG;
    case EHOSTDOWN:
      return WSAEHOSTDOWN;
    case EHOSTUNREACH:
      return WSAEHOSTUNREACH;
    case ENOTEMPTY:
      return WSAENOTEMPTY;
    case EUSERS:
      return WSAEUSERS;
    case EDQUOT:
      return WSAEDQUOT;
    case ESTALE:
      return WSAESTALE;
    case EREMOTE:
      return WSAEREMOTE;
    default:
      return WSASYSCALLFAILURE;
  }
}

// SavedErrno must be the errno captured right after getaddrinfo or getnameinfo, because EAI_SYSTEM
// leaves its reason there. If that errno is 0, the result is WSANO_RECOVERY.
int32_t TranslateEai(int E, int SavedErrno) {
  switch (E) {
    case 0:
      return 0;
    case EAI_NONAME:
      return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return WSANO_DATA;
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_OVERFLOW:
      return WSAEFAULT;
    case EAI_SYSTEM:
      return SavedErrno ? TranslateErrno(SavedErrno) : WSANO_RECOVERY;
    default:
      return WSANO_RECOVERY;
  }
}

// The same scheme for the old lookups: NETDB_INTERNAL means the reason is in errno, and a zero
// errno gives WSANO_RECOVERY.
int32_t TranslateHErrno(int E, int SavedErrno) {
  switch (E) {
    case 0:
      return 0;
    case HOST_NOT_FOUND:
      return WSAHOST_NOT_FOUND;
    case TRY_AGAIN:
      return WSATRY_AGAIN;
    case NO_RECOVERY:
      return WSANO_RECOVERY;
    case NO_DATA:
      return WSANO_DATA;
    case NETDB_INTERNAL:
      return SavedErrno ? TranslateErrno(SavedErrno) : WSANO_RECOVERY;
    default:
      return WSANO_RECOVERY;
  }
}

// Reads errno at once, so it must run before anything else can change errno. It returns
// SOCKET_ERROR so callers can return its result directly.
int32_t FailErrno() {
  LastSockError = TranslateErrno(errno);
  return SOCKET_ERROR;
}

// Stores an already translated code and returns SOCKET_ERROR, for failures found before any system
// call.
int32_t Fail(int32_t Code) {
  LastSockError = Code;
  return SOCKET_ERROR;
}

// ---------------------------------------------------------------------------
// The operation table. Windows names without a POSIX export take their
// equivalent (closesocket -> close, ioctlsocket -> ioctl, select -> poll);
// the four WSA functions of our own are always present; WSAIoctl has no
// equivalent and stays empty.

int32_t OwnWSAGetLastError() { return LastSockError; }
// Reports success for any version asked. It echoes the requested version, gives WinsockLevel as
// the highest, and touches no library state.
int32_t OwnWSAStartup(uint16_t VersionRequired, TWSAData& WSData) {
  std::memset(&WSData, 0, sizeof(WSData));
  WSData.wVersion = VersionRequired;
  WSData.wHighVersion = WinsockLevel;
  std::strcpy(WSData.szDescription, "BSD sockets of the C library");
  std::strcpy(WSData.szSystemStatus, "Running");
  return 0;
}
int32_t OwnWSACleanup() { return 0; }

// Indexes both Table and cEntryNames; the enumerators must stay in the same order as the rows of
// cEntryNames, and eEntryCount sizes both arrays.
enum TEntry : int {
  eWSAIoctl,
  eWSAFDIsSet,
  eCloseSocket,
  eIoctlSocket,
  eWSAGetLastError,
  eWSAStartup,
  eWSACleanup,
  eAccept,
  eBind,
  eConnect,
  eGetPeerName,
  eGetSockName,
  eGetSockOpt,
  eHtonl,
  eHtons,
  eInetAddr,
  eInetNtoa,
  eListen,
  eNtohl,
  eNtohs,
  eRecv,
  eRecvFrom,
  eSelect,
  eSend,
  eSendTo,
  eSetSockOpt,
  eShutdown,
  eSocket,
  eGetHostByAddr,
  eGetHostByName,
  eGetProtoByName,
  eGetProtoByNumber,
  eGetServByName,
  eGetServByPort,
  eGetHostNameRaw,
  eGetAddrInfo,
  eFreeAddrInfo,
  eGetNameInfo,
  eEntryCount
};

// WinName is the name the missing-list may use; Export is the symbol looked up in the loaded
// library.
struct TEntryName {
  const char* WinName;
  const char* Export;  // null: no export, see Own
  void* Own;           // our own implementation, or null
};

// Rows follow TEntry. A row with an export is looked up in the library, and a row without one
// takes Own, which is null only for WSAIoctl. "select" is bound to poll and is called with poll's
// signature through PollRetry.
const TEntryName cEntryNames[eEntryCount] = {
    {"WSAIoctl", nullptr, nullptr},
    {"__WSAFDIsSet", nullptr, reinterpret_cast<void*>(&FDIsSet)},
    {"closesocket", "close", nullptr},
    {"ioctlsocket", "ioctl", nullptr},
    {"WSAGetLastError", nullptr, reinterpret_cast<void*>(&OwnWSAGetLastError)},
    {"WSAStartup", nullptr, reinterpret_cast<void*>(&OwnWSAStartup)},
    {"WSACleanup", nullptr, reinterpret_cast<void*>(&OwnWSACleanup)},
    {"accept", "accept", nullptr},
    {"bind", "bind", nullptr},
    {"connect", "connect", nullptr},
    {"getpeername", "getpeername", nullptr},
    {"getsockname", "getsockname", nullptr},
    {"getsockopt", "getsockopt", nullptr},
    {"htonl", "htonl", nullptr},
    {"htons", "htons", nullptr},
    {"inet_addr", "inet_addr", nullptr},
    {"inet_ntoa", "inet_ntoa", nullptr},
    {"listen", "listen", nullptr},
    {"ntohl", "ntohl", nullptr},
    {"ntohs", "ntohs", nullptr},
    {"recv", "recv", nullptr},
    {"recvfrom", "recvfrom", nullptr},
    {"select", "poll", nullptr},
    {"send", "send", nullptr},
    {"sendto", "sendto", nullptr},
    {"setsockopt", "setsockopt", nullptr},
    {"shutdown", "shutdown", nullptr},
    {"socket", "socket", nullptr},
    {"gethostbyaddr", "gethostbyaddr", nullptr},
    {"gethostbyname", "gethostbyname", nullptr},
    {"getprotobyname", "getprotobyname", nullptr},
    {"getprotobynumber", "getprotobynumber", nullptr},
    {"getservbyname", "getservbyname", nullptr},
    {"getservbyport", "getservbyport", nullptr},
    {"gethostname", "gethostname", nullptr},
    {"getaddrinfo", "getaddrinfo", nullptr},
    {"freeaddrinfo", "freeaddrinfo", nullptr},
    {"getnameinfo", "getnameinfo", nullptr},
};

// Written only while TolvexSockCS is held during a first start; read by every
// socket call without a lock.
std::atomic<void*> Table[eEntryCount];

// The acquire load pairs with FillTable's release store. F must be the exact signature of the
// bound function, because the cast does not check it.
template <class F>
F TableEntry(TEntry I) {
  return reinterpret_cast<F>(Table[I].load(std::memory_order_acquire));
}

// Declares var as entry idx, typed as a pointer to the system function fn, so each call site uses
// the C library's own signature; var is null when the entry is missing.
#define TOLVEX_ENTRY(var, idx, fn) \
  auto var = TableEntry<decltype(&::fn)>(idx)  // NOLINT(bugprone-macro-parentheses): var is a name

// True when Names holds the Windows name A or the export name B; B may be null.
bool IsListed(const TStringList& Names, const char* A, const char* B) {
  for (const std::string& n : Names)
    if (n == A || (B && n == B)) return true;
  return false;
}

// The missing-list wins first, then an own implementation for rows without an export, then the
// library's symbol.
void* Lookup(void* Handle, const TEntryName& E, const TStringList& Missing) {
  if (IsListed(Missing, E.WinName, E.Export)) return nullptr;
  if (!E.Export) return E.Own;
  return platform::LibSymbol(Handle, E.Export);
}

// A text with an embedded NUL would be cut short by c_str(), so callers refuse such texts.
bool HasZero(const std::string& S) { return S.find('\0') != std::string::npos; }

// The descriptor behind a handle, for a call whose entry is Bound; -1 with
// the reason stored when the handle is out of range or the entry is missing.
int Descriptor(TSocket S, bool Bound = true) {
  // The range is checked before the binding, so a handle too large for a descriptor reports
  // WSAENOTSOCK even when the entry is missing.
  if (S > static_cast<TSocket>(INT_MAX)) return Fail(WSAENOTSOCK);
  if (!Bound) return Fail(WSASYSCALLFAILURE);
  return static_cast<int>(S);
}

// Runs Call again while a signal cuts it short; its last result otherwise.
template <class F>
auto RetryEintr(F Call) {
  for (;;) {
    auto r = Call();
    // errno is looked at only after a negative result, so an EINTR left by an earlier call cannot
    // make a success repeat.
    if (r >= 0 || errno != EINTR) return r;
  }
}

// Milliseconds left of a wait that started at Start; -1 stays -1.
int Remaining(int Timeout, std::chrono::steady_clock::time_point Start) {
  if (Timeout < 0) return -1;
  auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
  // Example: with Timeout 500 and 180 ms spent, 320 is left. Once 500 ms are spent the result is
  // 0, so poll only looks.
  return spent >= Timeout ? 0 : static_cast<int>(Timeout - spent);
}

// poll() that rides over signals and keeps the overall time limit.
int PollRetry(pollfd* Fds, nfds_t Count, int Timeout) {
  TOLVEX_ENTRY(fn, eSelect, poll);
  if (!fn) {
    errno = ENOSYS;
    // -2 marks a missing poll entry, distinct from poll's own -1, so callers report
    // WSASYSCALLFAILURE instead of translating errno.
    return -2;
  }
  auto start = std::chrono::steady_clock::now();
  // Each retry after a signal waits only for the time left, so interruptions do not stretch the
  // total wait.
  return RetryEintr([&] { return fn(Fds, Count, Remaining(Timeout, start)); });
}

// Copies into owned strings because the hostent lives in storage the next lookup overwrites. Each
// address takes h_length bytes, and an entry with no length gives no addresses.
void CopyHostEnt(const hostent* H, THostEnt& Entry) {
  Entry = THostEnt{};
  if (H->h_name) Entry.h_name = H->h_name;
  Entry.h_addrtype = H->h_addrtype;
  Entry.h_length = H->h_length;
  if (H->h_addr_list && H->h_length > 0)
    for (char** p = H->h_addr_list; *p; ++p) Entry.h_addr_list.emplace_back(*p, static_cast<size_t>(H->h_length));
}

// A null result with h_errno 0 still counts as not found, so a failed lookup never leaves the code
// at 0. A success sets the code to 0.
bool FinishHostLookup(const hostent* H, THostEnt& Entry, int SavedErrno) {
  if (!H) {
    LastSockError = TranslateHErrno(h_errno, SavedErrno);
    if (LastSockError == 0) LastSockError = WSAHOST_NOT_FOUND;
    return false;
  }
  CopyHostEnt(H, Entry);
  LastSockError = 0;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Loading, and the rest of the operating system the library asks for

namespace platform {

void* LoadLib(const std::string& FileName) {
  // dlopen("") would hand back the program itself.
  if (FileName.empty() || HasZero(FileName)) return nullptr;
  // RTLD_NOW resolves every symbol at load, so a library with unresolved symbols fails here rather
  // than at its first call. RTLD_LOCAL keeps its symbols out of other libraries' lookups.
  return dlopen(FileName.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void FreeLib(void* Handle) {
  if (Handle) dlclose(Handle);
}

// A null handle or name gives null without calling dlsym.
void* LibSymbol(void* Handle, const char* Name) { return Handle && Name ? dlsym(Handle, Name) : nullptr; }

// The path the dynamic linker used for the library, cut to 1023 bytes; empty when it cannot be
// found out.
std::string LibPath(void* Handle) {
  link_map* map = nullptr;
  if (!Handle || dlinfo(Handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name) return {};
  return std::string(map->l_name).substr(0, 1023);
}

// Overwrites every slot, writing null for the missing ones, so a later load keeps no pointer into
// a library that was unloaded.
void FillTable(void* Handle, const TStringList& Missing) {
  for (int i = 0; i < eEntryCount; ++i)
    Table[i].store(Lookup(Handle, cEntryNames[i], Missing), std::memory_order_release);
}

// Rebinds only the three address-information slots to the given library, with no missing-list.
void FillAddrInfoEntries(void* Handle) {
  for (TEntry i : {eGetAddrInfo, eFreeAddrInfo, eGetNameInfo})
    Table[i].store(Lookup(Handle, cEntryNames[i], {}), std::memory_order_release);
}

// All three are needed: without the freeing and reverse functions, getaddrinfo results could be
// neither released nor turned back into text.
bool HasAddrInfoEntries() {
  return Table[eGetAddrInfo].load() && Table[eFreeAddrInfo].load() && Table[eGetNameInfo].load();
}

namespace {
sigset_t OnlySigPipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

// sigpending reports signals pending for the calling thread or for the whole process.
bool SigPipePending() {
  sigset_t pending;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}
}  // namespace

// Blocks SIGPIPE for this thread for the guard's lifetime. It records whether the signal was
// already blocked and already pending, so the destructor can restore exactly that state.
TSigPipeGuard::TSigPipeGuard() {
  const sigset_t pipe = OnlySigPipe();
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  FWasBlocked = sigismember(&old, SIGPIPE) == 1;
  // Unblocked until now, SIGPIPE cannot be pending for this thread (it
  // would have been delivered): asking costs a system call per record.
  if (FWasBlocked) FWasPending = SigPipePending();
}

// A SIGPIPE that became pending while the guard held it blocked is taken off with a zero-timeout
// sigtimedwait, so unblocking does not deliver it; one pending before the guard is left alone. The
// signal mask is per thread, so the guard must end on the thread that made it.
TSigPipeGuard::~TSigPipeGuard() {
  const sigset_t pipe = OnlySigPipe();
  if (!FWasPending && SigPipePending()) {
    const timespec none{0, 0};
    RetryEintr([&] { return sigtimedwait(&pipe, nullptr, &none); });
  }
  if (!FWasBlocked) pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

// Milliseconds on a clock that never steps back. Example: 5 s and 250000000 ns give 5250.
int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + static_cast<int64_t>(ts.tv_nsec) / 1000000;
}

void YieldThread() { sched_yield(); }

// Zero and negative pauses return at once. Example: 2500 becomes 2 s and 500000000 ns.
void SleepMs(int32_t Milliseconds) {
  if (Milliseconds <= 0) return;
  timespec left{};
  left.tv_sec = Milliseconds / 1000;
  left.tv_nsec = static_cast<long>(Milliseconds % 1000) * 1000000L;
  // A signal must not cut the pause short: sleep on for what it left.
  RetryEintr([&] {
    // nanosleep writes the unslept remainder into left, so each retry asks only for what is left.
    const timespec req = left;
    return nanosleep(&req, &left);
  });
}

// Returns 0 when sysconf cannot tell; AdviseHugePages then does nothing.
size_t PageSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 0;
}

// Advises only whole pages inside the buffer: the start is rounded up and the end rounded down.
// Example with 4096-byte pages, a buffer at 5000 and a size of 10000: first is 8192 and last is
// 12288, so one page is advised; a buffer smaller than a page gets nothing. The madvise result is
// not checked.
void AdviseHugePages(void* Buffer, size_t Size) {
  const size_t page = PageSize();
  if (Buffer == nullptr || page == 0) return;
  const auto start = reinterpret_cast<uintptr_t>(Buffer);
  const uintptr_t first = (start + page - 1) / page * page;
  const uintptr_t last = (start + Size) / page * page;
  if (last <= first) return;
  madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // NOLINT(performance-no-int-to-ptr)
}

namespace {
// The raw errno of this thread's last failing handle call. It is kept apart from LastSockError's
// translated code so LastHandleError can give the system's own message.
thread_local int LastHandleErrno = 0;

// Records the raw errno and the translated code, then returns SOCKET_ERROR widened to the caller's
// type.
int64_t HandleFailed() {
  LastHandleErrno = errno;
  return FailErrno();
}
}  // namespace

// Classifies a descriptor for splicing. Regular files and the null device count as files, and
// pipes as pipes. Everything else, including sockets and descriptors fstat rejects, is other.
THandleKind HandleKind(int32_t Handle) {
  struct stat st {};
  if (Handle < 0 || ::fstat(Handle, &st) != 0) return THandleKind::hkOther;
  if (S_ISREG(st.st_mode)) return THandleKind::hkFile;
  if (S_ISFIFO(st.st_mode)) return THandleKind::hkPipe;
  // The null device takes spliced bytes and drops them: a body sent there
  // never has to be copied into user memory. Its number is fixed (1, 3).
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == 1 && minor(st.st_rdev) == 3) return THandleKind::hkFile;
  return THandleKind::hkOther;
}

// Both ends are close-on-exec, so child processes do not inherit them. The result of resizing is
// ignored; PipeSize tells what was granted.
bool PipeCreate(int32_t& ReadEnd, int32_t& WriteEnd, int32_t Size) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  // Refused above the user's limit (/proc/sys/fs/pipe-max-size): the
  // default size then serves, in smaller steps.
  if (Size > 0) (void)::fcntl(fds[1], F_SETPIPE_SZ, Size);
  ReadEnd = fds[0];
  WriteEnd = fds[1];
  return true;
}

// 0 when the handle is not a pipe or the query fails.
int32_t PipeSize(int32_t Handle) {
  const int r = ::fcntl(Handle, F_GETPIPE_SZ);
  return r > 0 ? r : 0;
}

// Negative handles are ignored, so an unset handle can be passed without effect.
void HandleClose(int32_t Handle) {
  if (Handle >= 0) ::close(Handle);
}

// Returns the number of bytes moved, 0 at end of input, or one of three failure values:
// cSpliceUnsupported when the pair cannot be spliced, cSpliceBrokenPipe when the reader is gone,
// and otherwise the SOCKET_ERROR from HandleFailed. The first two record only the raw errno and
// leave LastSockError as it was.
int64_t Splice(int32_t In, int32_t Out, int64_t Len) {
  // A negative length would become a huge size_t, so it is refused with EBADF like a bad handle.
  if (In < 0 || Out < 0 || Len < 0) {
    errno = EBADF;
    return HandleFailed();
  }
  const ssize_t r = RetryEintr(
      [&] { return ::splice(In, nullptr, Out, nullptr, static_cast<size_t>(Len), SPLICE_F_MOVE | SPLICE_F_MORE); });
  if (r >= 0) return r;
  if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
    LastHandleErrno = errno;
    return cSpliceUnsupported;
  }
  if (errno == EPIPE) {
    LastHandleErrno = errno;
    return cSpliceBrokenPipe;
  }
  return HandleFailed();
}

// Reads at most Len bytes and retries after signals. 0 means end of file; a null buffer or a
// negative length fails with EFAULT.
int32_t HandleRead(int32_t Handle, void* Buffer, int32_t Len) {
  if (Len < 0 || Buffer == nullptr) {
    errno = EFAULT;
    return static_cast<int32_t>(HandleFailed());
  }
  const ssize_t r = RetryEintr([&] { return ::read(Handle, Buffer, static_cast<size_t>(Len)); });
  return r >= 0 ? static_cast<int32_t>(r) : static_cast<int32_t>(HandleFailed());
}

// The system's message for this thread's last failing handle call, or empty if none has failed
// yet.
std::string LastHandleError() { return LastHandleErrno != 0 ? std::strerror(LastHandleErrno) : std::string(); }

}  // namespace platform

// ---------------------------------------------------------------------------
// Control and error state

int32_t WSAStartup(uint16_t VersionRequired, TWSAData& WSData) {
  // Goes through the table, so the missing-list can switch the call off; without the entry it
  // fails with WSASYSCALLFAILURE.
  auto fn = TableEntry<int32_t (*)(uint16_t, TWSAData&)>(eWSAStartup);
  return fn ? fn(VersionRequired, WSData) : Fail(WSASYSCALLFAILURE);
}

int32_t WSACleanup() {
  auto fn = TableEntry<int32_t (*)()>(eWSACleanup);
  return fn ? fn() : Fail(WSASYSCALLFAILURE);
}

// Reads the per-thread slot directly, so it works even before any library is loaded.
int32_t WSAGetLastError() { return LastSockError; }

void WSASetLastError(int32_t ErrorCode) { LastSockError = ErrorCode; }

// ---------------------------------------------------------------------------
// Handles

TSocket Socket(int32_t Af, int32_t Struc, int32_t Protocol) {
  // The descriptor number itself serves as the handle. On failure it returns INVALID_SOCKET with
  // the reason in LastSockError.
  TOLVEX_ENTRY(fn, eSocket, socket);
  if (!fn) {
    Fail(WSASYSCALLFAILURE);
    return INVALID_SOCKET;
  }
  int fd = fn(Af, Struc, Protocol);
  if (fd < 0) {
    FailErrno();
    return INVALID_SOCKET;
  }
  return static_cast<TSocket>(fd);
}

int32_t CloseSocket(TSocket S) {
  TOLVEX_ENTRY(fn, eCloseSocket, close);
  const int fd = Descriptor(S, fn != nullptr);
  if (fd < 0) return SOCKET_ERROR;
  // Linux releases the descriptor even when close is interrupted: never retry.
  if (fn(fd) != 0 && errno != EINTR) return FailErrno();
  return 0;
}

// FIONBIO takes any nonzero Arg as on. FIONREAD writes the byte count back into Arg, with a
// negative count read as 0. Other commands pass Arg as an int and leave it unchanged.
int32_t IoctlSocket(TSocket S, uint32_t Cmd, uint32_t* Arg) {
  TOLVEX_ENTRY(fn, eIoctlSocket, ioctl);
  const int fd = Descriptor(S, fn != nullptr);
  if (fd < 0) return SOCKET_ERROR;
  if (!Arg) return Fail(WSAEFAULT);
  int v = Cmd == cFIONBIO ? (*Arg != 0) : static_cast<int>(*Arg);
  if (fn(fd, static_cast<unsigned long>(Cmd), &v) != 0) return FailErrno();
  if (Cmd == cFIONREAD) *Arg = v < 0 ? 0u : static_cast<uint32_t>(v);
  return 0;
}

// Translates the two Windows layouts that differ from Linux: a 4-byte millisecond timeout becomes
// a timeval, and a TLinger becomes a linger. All other options pass through unchanged.
int32_t SetSockOpt(TSocket S, int32_t Level, int32_t OptName, const void* OptVal, int32_t OptLen) {
  TOLVEX_ENTRY(fn, eSetSockOpt, setsockopt);
  const int fd = Descriptor(S, fn != nullptr);
  if (fd < 0) return SOCKET_ERROR;
  if (OptLen < 0 || (!OptVal && OptLen > 0)) return Fail(WSAEFAULT);
  const void* val = OptVal;
  socklen_t len = static_cast<socklen_t>(OptLen);
  timeval tv{};
  linger lg{};
  if (Level == SOL_SOCKET && (OptName == SO_RCVTIMEO || OptName == SO_SNDTIMEO) && OptLen == 4) {
    // Windows takes milliseconds in a 4-byte value.
    int32_t ms;
    std::memcpy(&ms, OptVal, 4);
    // Example: 2500 ms becomes 2 s and 500000 µs.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    val = &tv;
    len = sizeof(tv);
  } else if (Level == SOL_SOCKET && OptName == SO_LINGER && OptLen == static_cast<int32_t>(sizeof(TLinger))) {
    TLinger w;
    std::memcpy(&w, OptVal, sizeof(w));
    lg.l_onoff = w.l_onoff;
    lg.l_linger = w.l_linger;
    val = &lg;
    len = sizeof(lg);
  }
  if (fn(fd, Level, OptName, val, len) != 0) return FailErrno();
  return 0;
}

// Does the reverse translations: a timeval read back becomes milliseconds, held at INT32_MAX, and
// Linux's linger becomes a TLinger. For these two *OptLen is left as given; for every other option
// it is set to the length Linux wrote.
int32_t GetSockOpt(TSocket S, int32_t Level, int32_t OptName, void* OptVal, int32_t* OptLen) {
  TOLVEX_ENTRY(fn, eGetSockOpt, getsockopt);
  const int fd = Descriptor(S, fn != nullptr);
  if (fd < 0) return SOCKET_ERROR;
  if (!OptLen || *OptLen < 0 || (!OptVal && *OptLen > 0)) return Fail(WSAEFAULT);
  if (Level == SOL_SOCKET && (OptName == SO_RCVTIMEO || OptName == SO_SNDTIMEO) && *OptLen == 4) {
    timeval tv{};
    socklen_t len = sizeof(tv);
    if (fn(fd, Level, OptName, &tv, &len) != 0) return FailErrno();
    // Example: 1 s and 250000 µs give 1250.
    int64_t ms = static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    int32_t v = ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
    std::memcpy(OptVal, &v, 4);
    return 0;
  }
  if (Level == SOL_SOCKET && OptName == SO_LINGER && *OptLen == static_cast<int32_t>(sizeof(TLinger))) {
    linger lg{};
    socklen_t len = sizeof(lg);
    if (fn(fd, Level, OptName, &lg, &len) != 0) return FailErrno();
    TLinger w{static_cast<uint16_t>(lg.l_onoff), static_cast<uint16_t>(lg.l_linger)};
    std::memcpy(OptVal, &w, sizeof(w));
    return 0;
  }
  socklen_t len = static_cast<socklen_t>(*OptLen);
  if (fn(fd, Level, OptName, OptVal, &len) != 0) return FailErrno();
  *OptLen = static_cast<int32_t>(len);
  return 0;
}

int32_t Listen(TSocket S, int32_t Backlog) {
  TOLVEX_ENTRY(fn, eListen, listen);
  const int fd = Descriptor(S, fn != nullptr);
  if (fd < 0) return SOCKET_ERROR;
  return fn(fd, Backlog) == 0 ? 0 : FailErrno();
}

int32_t Shutdown(TSocket S, int32_t How) {
  TOLVEX_ENTRY(fn, eShutdown, shutdown);
  const int fd = Descriptor(S, fn != nullptr);
  if (fd < 0) return SOCKET_ERROR;
  return fn(fd, How) == 0 ? 0 : FailErrno();
}

// ---------------------------------------------------------------------------
// Operations on the address record

int32_t Bind(TSocket S, const TVarSin& Addr) {
  TOLVEX_ENTRY(fn, eBind, bind);
  const int fd = Descriptor(S, fn != nullptr);
  if (fd < 0) return SOCKET_ERROR;
  auto* sa = reinterpret_cast<const sockaddr*>(&Addr);
  // The length comes from the record's family, so a record with no family set passes length 0.
  return fn(fd, sa, static_cast<socklen_t>(SizeOfVarSin(Addr))) == 0 ? 0 : FailErrno();
}

int32_t Connect(TSocket S, const TVarSin& Addr) {
  TOLVEX_ENTRY(fn, eConnect, connect);
  const int fd = Descriptor(S, fn != nullptr);
  if (fd < 0) return SOCKET_ERROR;
  auto* sa = reinterpret_cast<const sockaddr*>(&Addr);
  if (fn(fd, sa, static_cast<socklen_t>(SizeOfVarSin(Addr))) == 0) return 0;
  if (errno != EINTR) return FailErrno();
  // The kernel goes on connecting after a signal; calling connect again would
  // only report EALREADY. Wait for the outcome instead.
  pollfd p{fd, POLLOUT, 0};
  // Waits without limit, and PollRetry rides over further signals.
  if (PollRetry(&p, 1, -1) < 0) return FailErrno();
  TOLVEX_ENTRY(gso, eGetSockOpt, getsockopt);
  if (!gso) return Fail(WSASYSCALLFAILURE);
  int err = 0;
  socklen_t len = sizeof(err);
  // SO_ERROR holds the outcome of the background connect: 0 when connected, otherwise its errno,
  // which is translated like any other failure.
  if (gso(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return FailErrno();
  return err == 0 ? 0 : Fail(TranslateErrno(err));
}

// getsockname and getpeername: the record is cleared before the platform fills it.
template <class Fn>
int32_t ReadSocketAddress(Fn Query, TSocket S, TVarSin& Addr) {
  Addr = TVarSin{};
  const int fd = Descriptor(S, Query != nullptr);
  if (fd < 0) return SOCKET_ERROR;
  // len starts at the full record size, so a longer system address is cut to fit.
  socklen_t len = sizeof(TVarSin);
  return Query(fd, reinterpret_cast<sockaddr*>(&Addr), &len) == 0 ? 0 : FailErrno();
}

int32_t GetSockName(TSocket S, TVarSin& Addr) {
  TOLVEX_ENTRY(fn, eGetSockName, getsockname);
  return ReadSocketAddress(fn, S, Addr);
}

int32_t GetPeerName(TSocket S, TVarSin& Addr) {
  TOLVEX_ENTRY(fn, eGetPeerName, getpeername);
  return ReadSocketAddress(fn, S, Addr);
}

TSocket Accept(TSocket S, TVarSin& Addr) {
  TOLVEX_ENTRY(fn, eAccept, accept);
  Addr = TVarSin{};
  const int fd = Descriptor(S, fn != nullptr);
  if (fd < 0) return INVALID_SOCKET;
  const int r = RetryEintr([&] {
    // len is set again on each try, so a retry after a signal offers the full record once more.
    socklen_t len = sizeof(TVarSin);
    return fn(fd, reinterpret_cast<sockaddr*>(&Addr), &len);
  });
  if (r >= 0) return static_cast<TSocket>(r);
  FailErrno();
  return INVALID_SOCKET;
}

// MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE, reported as WSAECONNRESET, instead
// of raising SIGPIPE. The count returned may be less than Len.
int32_t Send(TSocket S, const void* Buf, int32_t Len, int32_t Flags) {
  TOLVEX_ENTRY(fn, eSend, send);
  const int fd = Descriptor(S, fn != nullptr);
  if (fd < 0) return SOCKET_ERROR;
  if (Len < 0 || (!Buf && Len > 0)) return Fail(WSAEFAULT);
  const ssize_t r = RetryEintr([&] { return fn(fd, Buf, static_cast<size_t>(Len), Flags | MSG_NOSIGNAL); });
  return r >= 0 ? static_cast<int32_t>(r) : FailErrno();
}

// 0 means the peer closed its side; the count may be less than Len.
int32_t Recv(TSocket S, void* Buf, int32_t Len, int32_t Flags) {
  TOLVEX_ENTRY(fn, eRecv, recv);
  const int fd = Descriptor(S, fn != nullptr);
  if (fd < 0) return SOCKET_ERROR;
  if (Len < 0 || (!Buf && Len > 0)) return Fail(WSAEFAULT);
  const ssize_t r = RetryEintr([&] { return fn(fd, Buf, static_cast<size_t>(Len), Flags); });
  return r >= 0 ? static_cast<int32_t>(r) : FailErrno();
}

int32_t SendTo(TSocket S, const void* Buf, int32_t Len, int32_t Flags, const TVarSin& AddrTo) {
  TOLVEX_ENTRY(fn, eSendTo, sendto);
  const int fd = Descriptor(S, fn != nullptr);
  if (fd < 0) return SOCKET_ERROR;
  if (Len < 0 || (!Buf && Len > 0)) return Fail(WSAEFAULT);
  TVarSin to = AddrTo;
  // The destination length is taken from the family, as in Bind.
  const ssize_t r = RetryEintr([&] {
    return fn(fd, Buf, static_cast<size_t>(Len), Flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
              static_cast<socklen_t>(SizeOfVarSin(to)));
  });
  return r >= 0 ? static_cast<int32_t>(r) : FailErrno();
}

int32_t RecvFrom(TSocket S, void* Buf, int32_t Len, int32_t Flags, TVarSin& From) {
  TOLVEX_ENTRY(fn, eRecvFrom, recvfrom);
  // From is cleared first, so a failed call leaves an empty record.
  From = TVarSin{};
  const int fd = Descriptor(S, fn != nullptr);
  if (fd < 0) return SOCKET_ERROR;
  if (Len < 0 || (!Buf && Len > 0)) return Fail(WSAEFAULT);
  const ssize_t r = RetryEintr([&] {
    socklen_t len = sizeof(TVarSin);
    return fn(fd, Buf, static_cast<size_t>(Len), Flags, reinterpret_cast<sockaddr*>(&From), &len);
  });
  return r >= 0 ? static_cast<int32_t>(r) : FailErrno();
}

// ---------------------------------------------------------------------------
// Readiness

int32_t Select(int32_t, TFDSet* ReadFds, TFDSet* WriteFds, TFDSet* ExceptFds, const TTimeVal* Timeout) {
  int ms = -1;
  if (Timeout) {
    if (Timeout->tv_sec < 0 || Timeout->tv_usec < 0) return Fail(WSAEINVAL);
    // Round up: a limit below a millisecond still waits rather than just looks.
    int64_t t = static_cast<int64_t>(Timeout->tv_sec) * 1000 + (Timeout->tv_usec + 999) / 1000;
    // Example: 0 s and 1500 µs give 2 ms, and 0 s and 0 µs give 0, which only looks. No Timeout
    // leaves -1, which waits without limit.
    ms = t > INT_MAX ? INT_MAX : static_cast<int>(t);
  }
  TFDSet* sets[3] = {ReadFds, WriteFds, ExceptFds};
  const short events[3] = {POLLIN, POLLOUT, POLLPRI};
  // Hang-ups and errors make a handle readable or writable, so the next call
  // on it reports what happened; errors also land in the exception set.
  const short ready[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR, POLLPRI | POLLERR};
  std::vector<pollfd> fds;
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    // A count above the array size is refused before any entry is read.
    if (sets[k]->fd_count > cFD_SETSIZE) return Fail(WSAEINVAL);
    for (uint32_t i = 0; i < sets[k]->fd_count; ++i) {
      const int fd = Descriptor(sets[k]->fd_array[i]);
      if (fd < 0) return SOCKET_ERROR;
      fds.push_back(pollfd{fd, events[k], 0});
    }
  }
  // With no handle in any set, there is nothing to wait on, and the call fails with WSAEINVAL
  // instead of sleeping.
  if (fds.empty()) return Fail(WSAEINVAL);
  int r = PollRetry(fds.data(), fds.size(), ms);
  if (r == -2) return Fail(WSASYSCALLFAILURE);
  if (r < 0) return FailErrno();
  for (const pollfd& p : fds)
    if (p.revents & POLLNVAL) return Fail(WSAENOTSOCK);
  int32_t count = 0;
  size_t n = 0;
  // n walks fds in the order it was built, so these loops must visit sets and handles in the same
  // order as the loops above.
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    TFDSet kept{};
    for (uint32_t i = 0; i < sets[k]->fd_count; ++i, ++n)
      if (fds[n].revents & ready[k]) kept.fd_array[kept.fd_count++] = sets[k]->fd_array[i];
    count += static_cast<int32_t>(kept.fd_count);
    *sets[k] = kept;
  }
  return count;
}

// Returns 1 when ready and 0 on timeout. A hang-up or error counts as ready so the next call
// reports it. A negative Timeout waits without limit.
int32_t PollSocket(TSocket S, bool ForWrite, int32_t Timeout) {
  const int fd = Descriptor(S);
  if (fd < 0) return SOCKET_ERROR;
  pollfd p{fd, static_cast<short>(ForWrite ? POLLOUT : POLLIN), 0};
  int r = PollRetry(&p, 1, Timeout < 0 ? -1 : Timeout);
  if (r == -2) return Fail(WSASYSCALLFAILURE);
  if (r < 0) return FailErrno();
  if (p.revents & POLLNVAL) return Fail(WSAENOTSOCK);
  return (p.revents & (p.events | POLLHUP | POLLERR)) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Wake-up signals and waits that can be woken

int32_t WakeCreate() {
  // An eventfd used as a counter: WakeRaise adds 1, WakeLower reads it back to 0, and readability
  // means raised. It is non-blocking, so WakeLower on a wake that is not raised returns at once.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd < 0 ? FailErrno() : fd;
}

void WakeRaise(int32_t Wake) {
  if (Wake < 0) return;
  const uint64_t one = 1;
  // A full counter is still raised; nothing else can fail here.
  RetryEintr([&] { return ::write(Wake, &one, sizeof one); });
}

void WakeLower(int32_t Wake) {
  if (Wake < 0) return;
  uint64_t count = 0;
  // One read takes the whole count, so any number of raises is undone by a single lower.
  RetryEintr([&] { return ::read(Wake, &count, sizeof count); });
}

void WakeClose(int32_t Wake) {
  if (Wake >= 0) ::close(Wake);
}

// With no wake (a negative value), it polls nothing and just sleeps for Timeout. The count is not
// lowered here, so the wake stays raised until WakeLower.
int32_t WakeWait(int32_t Wake, int32_t Timeout) {
  pollfd p{Wake, POLLIN, 0};
  const int r = PollRetry(Wake < 0 ? nullptr : &p, Wake < 0 ? 0 : 1, Timeout < 0 ? -1 : Timeout);
  return r > 0 && (p.revents & POLLIN) ? cPollWoken : 0;
}

// The wake is checked first, so a raised wake wins over a ready or invalid socket.
int32_t PollSocketWake(TSocket S, bool ForWrite, int32_t Timeout, int32_t Wake) {
  if (Wake < 0) return PollSocket(S, ForWrite, Timeout);
  const int fd = Descriptor(S);
  if (fd < 0) return SOCKET_ERROR;
  pollfd p[2] = {{fd, static_cast<short>(ForWrite ? POLLOUT : POLLIN), 0}, {Wake, POLLIN, 0}};
  int r = PollRetry(p, 2, Timeout < 0 ? -1 : Timeout);
  if (r == -2) return Fail(WSASYSCALLFAILURE);
  if (r < 0) return FailErrno();
  if (p[1].revents & POLLIN) return cPollWoken;
  if (p[0].revents & POLLNVAL) return Fail(WSAENOTSOCK);
  return (p[0].revents & (p[0].events | POLLHUP | POLLERR)) ? 1 : 0;
}

// Reads the status flags with fcntl directly, not through the table.
int32_t GetNonBlock(TSocket S) {
  const int fd = Descriptor(S);
  if (fd < 0) return SOCKET_ERROR;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return FailErrno();
  return (flags & O_NONBLOCK) ? 1 : 0;
}

namespace {

// The connect of a non-blocking handle and the wait for its outcome: 0 or
// the error code.
int32_t ConnectNonBlocking(int Fd, const TVarSin& Addr, int32_t Timeout, int32_t Wake,
                           int (*Connect)(int, const sockaddr*, socklen_t),
                           int (*GetOpt)(int, int, int, void*, socklen_t*)) {
  auto* sa = reinterpret_cast<const sockaddr*>(&Addr);
  if (Connect(Fd, sa, static_cast<socklen_t>(SizeOfVarSin(Addr))) == 0) return 0;
  // EINTR is handled like EINPROGRESS, because the kernel goes on connecting after a signal.
  if (errno != EINPROGRESS && errno != EINTR) return TranslateErrno(errno);
  pollfd p[2] = {{Fd, POLLOUT, 0}, {Wake, POLLIN, 0}};
  // The wake's entry is left out of the poll when there is no wake.
  const int r = PollRetry(p, Wake < 0 ? 1 : 2, Timeout < 0 ? -1 : Timeout);
  if (r < 0) return r == -2 ? WSASYSCALLFAILURE : TranslateErrno(errno);
  // A raised wake aborts the attempt as WSAECONNABORTED and is checked before the timeout. The
  // wake itself is not lowered.
  if (Wake >= 0 && (p[1].revents & POLLIN)) return WSAECONNABORTED;
  if (r == 0) return WSAETIMEDOUT;
  // Writable and nothing else means connected; any other report has its
  // reason in the pending error.
  if (p[0].revents == POLLOUT) return 0;
  int err = 0;
  socklen_t len = sizeof(err);
  // If reading SO_ERROR fails, the errno of that failure stands in as the reason.
  if (GetOpt(Fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  // A reset cannot answer a connection attempt (that is a refusal): the
  // connection was made and the peer reset it at once. A blocking connect
  // would have succeeded; the next call on it reports it.
  if (err == ECONNRESET || err == EPIPE) err = 0;
  return TranslateErrno(err);
}

}  // namespace

// Connects with a time limit and a wake on a handle of either mode. A blocking handle is made
// non-blocking for the attempt, and its old flags are restored whatever the outcome.
int32_t ConnectWait(TSocket S, const TVarSin& Addr, int32_t Timeout, int32_t Wake) {
  TOLVEX_ENTRY(fn, eConnect, connect);
  TOLVEX_ENTRY(gso, eGetSockOpt, getsockopt);
  const int fd = Descriptor(S, fn && gso);
  if (fd < 0) return SOCKET_ERROR;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return FailErrno();
  // The connect runs in the background while we wait on our own terms.
  if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return FailErrno();
  const int32_t code = ConnectNonBlocking(fd, Addr, Timeout, Wake, fn, gso);
  if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags);
  return code == 0 ? 0 : Fail(code);
}

// The handle is created non-blocking, for use with ConnectWaitFresh.
TSocket SocketForConnect(int32_t Af, int32_t Struc, int32_t Protocol) {
  return Socket(Af, Struc | SOCK_NONBLOCK, Protocol);
}

// Expects a handle from SocketForConnect. Afterwards every status flag is cleared, so the handle
// becomes blocking whatever the outcome; a failure to clear is reported only when the connect
// itself succeeded.
int32_t ConnectWaitFresh(TSocket S, const TVarSin& Addr, int32_t Timeout, int32_t Wake) {
  TOLVEX_ENTRY(fn, eConnect, connect);
  TOLVEX_ENTRY(gso, eGetSockOpt, getsockopt);
  const int fd = Descriptor(S, fn && gso);
  if (fd < 0) return SOCKET_ERROR;
  const int32_t code = ConnectNonBlocking(fd, Addr, Timeout, Wake, fn, gso);
  // A fresh handle has no other status flag to keep.
  if (::fcntl(fd, F_SETFL, 0) != 0 && code == 0) return FailErrno();
  return code == 0 ? 0 : Fail(code);
}

// ---------------------------------------------------------------------------
// Byte order and address texts

uint32_t Htonl(uint32_t HostLong) {
  // Falls back to the compiler's own conversion when the entry is missing; the four byte-order
  // functions share this fallback.
  TOLVEX_ENTRY(fn, eHtonl, htonl);
  return fn ? fn(HostLong) : htonl(HostLong);
}

uint16_t Htons(uint16_t HostShort) {
  TOLVEX_ENTRY(fn, eHtons, htons);
  return fn ? fn(HostShort) : htons(HostShort);
}

uint32_t Ntohl(uint32_t NetLong) {
  TOLVEX_ENTRY(fn, eNtohl, ntohl);
  return fn ? fn(NetLong) : ntohl(NetLong);
}

uint16_t Ntohs(uint16_t NetShort) {
  TOLVEX_ENTRY(fn, eNtohs, ntohs);
  return fn ? fn(NetShort) : ntohs(NetShort);
}

uint32_t InetAddr(const std::string& Cp) {
  TOLVEX_ENTRY(fn, eInetAddr, inet_addr);
  // "1.2.3.4\0junk" must not pass as 1.2.3.4.
  if (!fn || HasZero(Cp)) return cINADDR_NONE;
  return fn(Cp.c_str());
}

// Empty when the entry is missing or the conversion gives nothing.
std::string InetNtoa(TInAddr In) {
  TOLVEX_ENTRY(fn, eInetNtoa, inet_ntoa);
  if (!fn) return {};
  in_addr a;
  a.s_addr = In.S_addr;
  const char* p = fn(a);  // glibc's buffer is per thread
  return p ? std::string(p) : std::string();
}

// ---------------------------------------------------------------------------
// The old lookups (callers hold TolvexSockCS)

bool GetHostByName(const std::string& Name, THostEnt& Entry) {
  // errno is cleared before the call, so any NETDB_INTERNAL reason is this call's own. Each
  // "Fail(...), false" stores the code and returns false.
  TOLVEX_ENTRY(fn, eGetHostByName, gethostbyname);
  if (!fn) return Fail(WSASYSCALLFAILURE), false;
  if (HasZero(Name)) return Fail(WSAHOST_NOT_FOUND), false;
  errno = 0;
  const hostent* h = fn(Name.c_str());
  return FinishHostLookup(h, Entry, errno);
}

bool GetHostByAddr(const void* Addr, int32_t Len, int32_t Type, THostEnt& Entry) {
  TOLVEX_ENTRY(fn, eGetHostByAddr, gethostbyaddr);
  if (!fn) return Fail(WSASYSCALLFAILURE), false;
  if (!Addr || Len < 0) return Fail(WSAEFAULT), false;
  errno = 0;
  const hostent* h = fn(Addr, static_cast<socklen_t>(Len), Type);
  return FinishHostLookup(h, Entry, errno);
}

// Any failure gives WSANO_DATA. The name is copied out of the library's shared record before the
// next lookup can overwrite it.
bool GetProtoByName(const std::string& Name, TProtoEnt& Entry) {
  TOLVEX_ENTRY(fn, eGetProtoByName, getprotobyname);
  if (!fn) return Fail(WSASYSCALLFAILURE), false;
  if (HasZero(Name)) return Fail(WSANO_DATA), false;
  const protoent* p = fn(Name.c_str());
  if (!p) return Fail(WSANO_DATA), false;
  Entry.p_name = p->p_name ? p->p_name : "";
  Entry.p_proto = p->p_proto;
  return true;
}

bool GetProtoByNumber(int32_t Proto, TProtoEnt& Entry) {
  TOLVEX_ENTRY(fn, eGetProtoByNumber, getprotobynumber);
  if (!fn) return Fail(WSASYSCALLFAILURE), false;
  const protoent* p = fn(Proto);
  if (!p) return Fail(WSANO_DATA), false;
  Entry.p_name = p->p_name ? p->p_name : "";
  Entry.p_proto = p->p_proto;
  return true;
}

namespace {
// s_port is kept in network order, as the service database holds it.
bool CopyServEnt(const servent* E, TServEnt& Entry) {
  if (!E) return Fail(WSANO_DATA), false;
  Entry.s_name = E->s_name ? E->s_name : "";
  Entry.s_port = static_cast<uint16_t>(E->s_port);
  Entry.s_proto = E->s_proto ? E->s_proto : "";
  return true;
}
}  // namespace

bool GetServByName(const std::string& Name, const std::string& Proto, TServEnt& Entry) {
  TOLVEX_ENTRY(fn, eGetServByName, getservbyname);
  if (!fn) return Fail(WSASYSCALLFAILURE), false;
  if (HasZero(Name) || HasZero(Proto)) return Fail(WSANO_DATA), false;
  // An empty Proto is passed as null, which matches a service of any protocol.
  return CopyServEnt(fn(Name.c_str(), Proto.empty() ? nullptr : Proto.c_str()), Entry);
}

bool GetServByPort(uint16_t Port, const std::string& Proto, TServEnt& Entry) {
  TOLVEX_ENTRY(fn, eGetServByPort, getservbyport);
  if (!fn) return Fail(WSASYSCALLFAILURE), false;
  if (HasZero(Proto)) return Fail(WSANO_DATA), false;
  return CopyServEnt(fn(Port, Proto.empty() ? nullptr : Proto.c_str()), Entry);
}

// ---------------------------------------------------------------------------
// The address-information functions

int32_t GetAddrInfo(const std::string* NodeName, const std::string* ServName, const TAddrInfo& Hints,
                    std::vector<TAddrInfo>& Res) {
  Res.clear();
  TOLVEX_ENTRY(gai, eGetAddrInfo, getaddrinfo);
  TOLVEX_ENTRY(fai, eFreeAddrInfo, freeaddrinfo);
  if (!gai || !fai) {
    LastSockError = WSASYSCALLFAILURE;
    return WSASYSCALLFAILURE;
  }
  // A NUL inside a text would cut it short, so it is refused with the code a failed lookup would
  // give.
  if (NodeName && HasZero(*NodeName)) return LastSockError = WSAHOST_NOT_FOUND;
  if (ServName && HasZero(*ServName)) return LastSockError = WSATYPE_NOT_FOUND;
  addrinfo hints{};
  hints.ai_flags = Hints.ai_flags;
  hints.ai_family = Hints.ai_family;
  hints.ai_socktype = Hints.ai_socktype;
  hints.ai_protocol = Hints.ai_protocol;
  addrinfo* list = nullptr;
  // Cleared so the errno read for EAI_SYSTEM belongs to this call.
  errno = 0;
  int r = gai(NodeName ? NodeName->c_str() : nullptr, ServName ? ServName->c_str() : nullptr, &hints, &list);
  int32_t code = TranslateEai(r, errno);
  if (r == 0) {
    try {
      for (const addrinfo* p = list; p; p = p->ai_next) {
        TAddrInfo a;
        a.ai_flags = p->ai_flags;
        a.ai_family = p->ai_family;
        a.ai_socktype = p->ai_socktype;
        a.ai_protocol = p->ai_protocol;
        socklen_t n = p->ai_addrlen > sizeof(TVarSin) ? sizeof(TVarSin) : p->ai_addrlen;
        a.ai_addrlen = static_cast<int32_t>(n);
        if (p->ai_addr) std::memcpy(&a.ai_addr, p->ai_addr, n);
        if (p->ai_canonname) a.ai_canonname = p->ai_canonname;
        Res.push_back(std::move(a));
      }
    } catch (...) {
      fai(list);
      throw;
    }
  }
  if (list) fai(list);
  LastSockError = code;
  return code;
}

// Follows the same error convention as GetAddrInfo. Host and Serv are cleared first and set only
// on success. An AddrLen beyond the record is refused, so getnameinfo never reads past the record.
int32_t GetNameInfo(const TVarSin& Addr, int32_t AddrLen, std::string& Host, std::string& Serv, int32_t Flags) {
  Host.clear();
  Serv.clear();
  TOLVEX_ENTRY(fn, eGetNameInfo, getnameinfo);
  if (!fn) return LastSockError = WSASYSCALLFAILURE;
  if (AddrLen < 0 || AddrLen > static_cast<int32_t>(sizeof(TVarSin))) return LastSockError = WSAEFAULT;
  char host[cNI_MAXHOST];
  char serv[cNI_MAXSERV];
  host[0] = serv[0] = 0;
  errno = 0;
  int r = fn(reinterpret_cast<const sockaddr*>(&Addr), static_cast<socklen_t>(AddrLen), host, sizeof(host), serv,
             sizeof(serv), Flags);
  int32_t code = TranslateEai(r, errno);
  if (r == 0) {
    // The last bytes are forced to NUL before copying, so a result that fills its buffer still
    // ends there.
    host[sizeof(host) - 1] = serv[sizeof(serv) - 1] = 0;
    Host = host;
    Serv = serv;
  }
  LastSockError = code;
  return code;
}

std::string GetHostName() {
  TOLVEX_ENTRY(fn, eGetHostNameRaw, gethostname);
  if (!fn) return Fail(WSASYSCALLFAILURE), std::string();
  // The buffer holds 255 bytes but the call is offered only 254, so the last byte stays NUL even
  // when a name fills the space.
  char buf[255];
  std::memset(buf, 0, sizeof(buf));
  // Linux copies a truncated name before reporting the failure; a failed call
  // must give the empty text.
  if (fn(buf, 254) != 0) return FailErrno(), std::string();
  return std::string(buf);
}

}  // namespace tolvex
