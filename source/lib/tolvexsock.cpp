// tolvexsock, portable part: the reference-counted binding, the socket sets,
// the address record and resolution. Everything that touches the operating
// system is in tolvexsock_posix.cpp.

#include <tolvex/tolvexsock.h>

#include <cstring>

#include "internal/tolvexsock_platform.h"
#include "internal/tolvextext.h"

namespace tolvex {

// Guards SockCount, the two library handles and the old C-library lookups, whose results live in
// shared storage; functions marked "Caller holds TolvexSockCS" rely on it.
std::mutex TolvexSockCS;
// SockEnhancedApi means the loaded stack exports all three address-information functions.
// SockWship6Api means they came from the second library instead. The first InitSocketInterface
// sets both, and IsNewApi reads them without the lock.
bool SockEnhancedApi = false;
bool SockWship6Api = false;
// Names, either Windows names or export names, that FillTable treats as absent even when the
// library exports them.
TStringList SockMissingExports;

namespace {

// Counts successful InitSocketInterface calls not yet matched by DestroySocketInterface. The
// libraries are loaded when it goes from 0 to 1 and unloaded when it returns to 0.
int32_t SockCount = 0;
void* LibHandle = nullptr;
void* Libwship6Handle = nullptr;

// Frees both handles and nulls them, so calling it again does nothing.
void UnloadLibraries() {
  if (LibHandle) {
    platform::FreeLib(LibHandle);
    LibHandle = nullptr;
  }
  if (Libwship6Handle) {
    platform::FreeLib(Libwship6Handle);
    Libwship6Handle = nullptr;
  }
}

// A whole decimal number (optional sign), as the toolkit's string-to-integer
// conversion reads it; false for anything else, overflow included.
bool ParseDecimal(const std::string& S, int32_t& Value) {
  int64_t v = 0;
  if (!text::ParseInteger(S, INT32_MIN, INT32_MAX, text::TSign::PlusOrMinus, v)) return false;
  Value = static_cast<int32_t>(v);
  return true;
}

int32_t DecimalOrZero(const std::string& S) { return text::DecimalOr(S, 0); }

// The old path's port: the service named Port for the protocol's name, else
// Port as a number. Caller holds TolvexSockCS. Network order.
uint16_t OldPort(const std::string& Port, int32_t SockProtocol) {
  TProtoEnt proto;
  TServEnt serv;
  int32_t dummy;
  // A text that parses as a number is never looked up as a service name, so "80" is read as a
  // number. An unknown name falls through to the numeric conversion below.
  if (GetProtoByNumber(SockProtocol, proto) && !ParseDecimal(Port, dummy) && GetServByName(Port, proto.p_name, serv))
    return serv.s_port;
  // The s_port from the service database is already in network order, so only the numeric case
  // needs converting.
  return Htons(static_cast<uint16_t>(DecimalOrZero(Port)));
}

// One getaddrinfo query; Sin gets the first result's address (or stays all
// zero). Returns the query's code.
int32_t GetAddr(const std::string& IP, const std::string& Port, TAddrInfo Hints, TVarSin& Sin) {
  // Sin is reset first, so any failure leaves an all-zero record.
  Sin = TVarSin{};
  const std::string* node = &IP;
  const std::string* serv = &Port;
  // Raw sockets carry no port, so the query asks for the address alone, with any socket type and
  // protocol.
  if (Hints.ai_socktype == cSOCK_RAW) {
    Hints.ai_socktype = 0;
    Hints.ai_protocol = 0;
    serv = nullptr;
  } else if (IP == cAnyHost || IP == c6AnyHost) {
    // The wildcard of the asked family.
    Hints.ai_flags = cAI_PASSIVE;
    // A null node gives the wildcard address of the family in Hints, and the port is still asked
    // for.
    node = nullptr;
  } else if (IP == cLocalhost || IP == c6Localhost) {
    // The loopback of the asked family, so "127.0.0.1" asked as IPv6 is ::1.
    node = nullptr;
  }
  std::vector<TAddrInfo> res;
  int32_t r = GetAddrInfo(node, serv, Hints, res);
  // Only the first result is used. It is copied with the length GetAddrInfo reports, which is
  // capped at sizeof(TVarSin).
  if (r == 0 && !res.empty()) std::memcpy(&Sin, &res.front().ai_addr, static_cast<size_t>(res.front().ai_addrlen));
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Binding control

void TolvexSockStartup() {
  // Returns to the unloaded state whatever InitSocketInterface calls are still outstanding.
  std::lock_guard<std::mutex> lock(TolvexSockCS);
  SockCount = 0;
  UnloadLibraries();
  SockEnhancedApi = false;
  SockWship6Api = false;
}

void TolvexSockShutdown() {
  std::lock_guard<std::mutex> lock(TolvexSockCS);
  SockCount = 0;
  UnloadLibraries();
}

bool InitSocketInterface(const std::string& Stack) {
  // An empty Stack means the default library, DLLStackName.
  const std::string name = Stack.empty() ? DLLStackName : Stack;
  std::lock_guard<std::mutex> lock(TolvexSockCS);
  bool result = false;
  // Only the first caller loads; later callers just count. If the stack fails to load, the count
  // stays 0 and false is returned, so the next call tries again.
  if (SockCount == 0) {
    SockEnhancedApi = false;
    SockWship6Api = false;
    LibHandle = platform::LoadLib(name);
    if (LibHandle) {
      platform::FillTable(LibHandle, SockMissingExports);
      SockEnhancedApi = platform::HasAddrInfoEntries();
      // When the stack lacks the address-information functions, they are looked up in a second
      // library, while the rest of the table still comes from the first.
      if (!SockEnhancedApi) {
        Libwship6Handle = platform::LoadLib(DLLwship6);
        if (Libwship6Handle) {
          platform::FillAddrInfoEntries(Libwship6Handle);
          SockWship6Api = platform::HasAddrInfoEntries();
        }
      }
      result = true;
    }
  } else {
    result = true;
  }
  if (result) ++SockCount;
  return result;
}

bool DestroySocketInterface() {
  std::lock_guard<std::mutex> lock(TolvexSockCS);
  // An unmatched call is absorbed by holding the count at 0, and true is returned in every case.
  --SockCount;
  if (SockCount < 0) SockCount = 0;
  if (SockCount == 0) UnloadLibraries();
  return true;
}

int32_t TolvexSockCount() {
  std::lock_guard<std::mutex> lock(TolvexSockCS);
  return SockCount;
}

bool SockLibraryLoaded() {
  std::lock_guard<std::mutex> lock(TolvexSockCS);
  return LibHandle != nullptr;
}

// Chooses between the getaddrinfo path and the old gethostbyname path. IPv6 may use the second
// library's functions; other families use only the stack's own.
bool IsNewApi(int32_t Family) { return SockEnhancedApi || (Family == cAF_INET6 && SockWship6Api); }

// ---------------------------------------------------------------------------
// Sets

void FDZero(TFDSet& Set) { Set.fd_count = 0; }

// Appends without checking for duplicates. Once cFD_SETSIZE entries are held, further handles are
// not added.
void FDSet(TSocket S, TFDSet& Set) {
  if (Set.fd_count < cFD_SETSIZE) Set.fd_array[Set.fd_count++] = S;
}

// The scan is also bounded by cFD_SETSIZE, so a count larger than the array is not followed past
// its end.
bool FDIsSet(TSocket S, const TFDSet& Set) {
  for (uint32_t i = 0; i < Set.fd_count && i < cFD_SETSIZE; ++i)
    if (Set.fd_array[i] == S) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Addresses and resolution

int32_t SizeOfVarSin(const TVarSin& Sin) {
  // 16 and 28 are the sizes of the IPv4 and IPv6 socket address records; any other family gives 0.
  if (Sin.sin_family == cAF_INET) return 16;
  if (Sin.sin_family == cAF_INET6) return 28;
  return 0;
}

// Returns 0 or an error code, not a bool. On the old path the record is IPv4, and the code stays 0
// unless a name lookup was needed, in which case it is whatever WSAGetLastError holds after that
// lookup.
int32_t SetVarSin(TVarSin& Sin, const std::string& IP, const std::string& Port, int32_t Family, int32_t SockProtocol,
                  int32_t SockType, bool PreferIP4) {
  Sin = TVarSin{};
  int32_t result = 0;
  if (!IsNewApi(Family)) {
    std::lock_guard<std::mutex> lock(TolvexSockCS);
    Sin.sin_family = static_cast<uint16_t>(cAF_INET);
    Sin.sin_port = OldPort(Port, SockProtocol);
    // cBroadcast maps to INADDR_NONE, whose bits form the all-ones broadcast address, because
    // InetAddr would report that address as a failure.
    if (IP == cBroadcast) {
      Sin.sin_addr.S_addr = cINADDR_NONE;
    } else {
      Sin.sin_addr.S_addr = InetAddr(IP);
      if (Sin.sin_addr.S_addr == cINADDR_NONE) {
        THostEnt host;
        bool found = GetHostByName(IP, host);
        result = WSAGetLastError();
        // When the lookup fails, the address keeps the INADDR_NONE set by the attempt above.
        if (found && !host.h_addr_list.empty() && host.h_addr_list.front().size() >= 4)
          std::memcpy(&Sin.sin_addr, host.h_addr_list.front().data(), 4);
      }
    }
    return result;
  }
  TAddrInfo first, second;
  // With AF_UNSPEC the preferred family is asked first, and the other only if that query fails.
  // Example: with PreferIP4 and an IPv6-only name, the IPv4 query fails and the IPv6 query fills
  // Sin.
  bool twoPasses = Family == cAF_UNSPEC;
  if (twoPasses) {
    first.ai_family = PreferIP4 ? cAF_INET : cAF_INET6;
    second.ai_family = PreferIP4 ? cAF_INET6 : cAF_INET;
  } else {
    first.ai_family = Family;
  }
  first.ai_socktype = second.ai_socktype = SockType;
  first.ai_protocol = second.ai_protocol = SockProtocol;
  result = GetAddr(IP, Port, first, Sin);
  if (result != 0 && twoPasses) {
    TVarSin other;
    result = GetAddr(IP, Port, second, other);
    if (result == 0) Sin = other;
  }
  return result;
}

// Asks for numeric forms only, so no reverse lookup happens; the result is empty on failure.
std::string GetSinIP(const TVarSin& Sin) {
  if (!IsNewApi(Sin.sin_family)) return InetNtoa(Sin.sin_addr);
  std::string host, serv;
  if (GetNameInfo(Sin, SizeOfVarSin(Sin), host, serv, cNI_NUMERICHOST | cNI_NUMERICSERV) == 0) return host;
  return {};
}

int32_t GetSinPort(const TVarSin& Sin) { return Ntohs(Sin.sin_port); }

void ResolveNameToIP(const std::string& Name, int32_t Family, int32_t SockProtocol, int32_t SockType,
                     TStringList& IPList) {
  IPList.clear();
  if (!IsNewApi(Family)) {
    // A literal dotted address is returned as given, without a lookup.
    if (InetAddr(Name) != cINADDR_NONE) {
      IPList.push_back(Name);
    } else {
      std::lock_guard<std::mutex> lock(TolvexSockCS);
      THostEnt host;
      if (GetHostByName(Name, host)) {
        for (const std::string& a : host.h_addr_list) {
          if (a.size() < 4) continue;
          const auto* b = reinterpret_cast<const uint8_t*>(a.data());
          // Each address is written from its first four bytes in dotted decimal; shorter entries
          // are skipped above.
          IPList.push_back(std::to_string(b[0]) + '.' + std::to_string(b[1]) + '.' + std::to_string(b[2]) + '.' +
                           std::to_string(b[3]));
        }
      }
    }
  } else {
    TAddrInfo hints;
    hints.ai_family = cAF_UNSPEC;
    hints.ai_socktype = SockType;
    hints.ai_protocol = SockProtocol;
    std::vector<TAddrInfo> res;
    if (GetAddrInfo(&Name, nullptr, hints, res) == 0) {
      for (const TAddrInfo& a : res) {
        // Both families are asked for in one query and the unwanted family is dropped here, so
        // AF_UNSPEC keeps the resolver's order of mixed results.
        if (Family == cAF_INET6 && a.ai_family == cAF_INET) continue;
        if (Family == cAF_INET && a.ai_family == cAF_INET6) continue;
        std::string host, serv;
        if (GetNameInfo(a.ai_addr, a.ai_addrlen, host, serv, cNI_NUMERICHOST | cNI_NUMERICSERV) == 0)
          IPList.push_back(host);
      }
    }
  }
  // The list is never left empty: when nothing resolves, it holds cAnyHost.
  if (IPList.empty()) IPList.push_back(cAnyHost);
}

// Gives the port in host order, or 0 when the text names neither a number nor a known service. The
// new path asks getaddrinfo for a service alone with AI_PASSIVE, which resolves numbers and
// service names alike.
uint16_t ResolvePort(const std::string& Port, int32_t Family, int32_t SockProtocol, int32_t SockType) {
  if (!IsNewApi(Family)) {
    std::lock_guard<std::mutex> lock(TolvexSockCS);
    return Ntohs(OldPort(Port, SockProtocol));
  }
  TAddrInfo hints;
  hints.ai_flags = cAI_PASSIVE;
  hints.ai_family = cAF_UNSPEC;
  hints.ai_socktype = SockType;
  hints.ai_protocol = SockProtocol;
  std::vector<TAddrInfo> res;
  if (GetAddrInfo(nullptr, &Port, hints, res) == 0 && !res.empty() &&
      (res.front().ai_family == cAF_INET || res.front().ai_family == cAF_INET6))
    return Ntohs(res.front().ai_addr.sin_port);
  return 0;
}

// Falls back to the IP text itself when no name is found. The new path leaves out NI_NUMERICHOST,
// so getnameinfo tries a reverse lookup.
std::string ResolveIPToName(const std::string& IP, int32_t Family, int32_t SockProtocol, int32_t SockType) {
  std::string result = IP;
  if (!IsNewApi(Family)) {
    uint32_t a = InetAddr(IP);
    if (a != cINADDR_NONE) {
      std::lock_guard<std::mutex> lock(TolvexSockCS);
      THostEnt host;
      if (GetHostByAddr(&a, 4, cAF_INET, host)) result = host.h_name;
    }
    return result;
  }
  TAddrInfo hints;
  hints.ai_family = cAF_UNSPEC;
  hints.ai_socktype = SockType;
  hints.ai_protocol = SockProtocol;
  std::vector<TAddrInfo> res;
  if (GetAddrInfo(&IP, nullptr, hints, res) == 0 && !res.empty()) {
    std::string host, serv;
    if (GetNameInfo(res.front().ai_addr, res.front().ai_addrlen, host, serv, cNI_NUMERICSERV) == 0) result = host;
  }
  return result;
}

}  // namespace tolvex
