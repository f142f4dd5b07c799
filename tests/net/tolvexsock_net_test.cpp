// The socket library binding on real loopback sockets, and name, port and
// reverse-name resolution on both paths. Resolution uses only loopback names,
// literals and netbase's service names; names that cannot resolve must fail
// fast.
#include <tolvex/tolvexsock.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "peer_process.h"

using namespace tolvex;
using Clock = std::chrono::steady_clock;

namespace {

// Whole milliseconds since t, truncated, measured on the steady clock so that wall-clock
// adjustments cannot skew the timing checks.
int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Keeps a resolver that has no answer from stalling a test: one try, one
// second.
class ResolverEnv : public testing::Environment {
public:
  // RES_OPTIONS is set with overwrite before the first lookup so that the resolver reads it. The
  // binding is initialised only when no reference exists yet, so a binding that is already loaded
  // gains no second reference here.
  void SetUp() override {
    setenv("RES_OPTIONS", "timeout:1 attempts:1", 1);
    if (TolvexSockCount() == 0) {
      ASSERT_TRUE(InitSocketInterface(""));
    }
  }
};
// Registering at namespace scope runs the call during static initialisation, before main starts
// the tests. Google Test takes ownership of the environment object. The pointer is kept only so
// the call has somewhere to go.
const auto* const resolver_env = testing::AddGlobalTestEnvironment(new ResolverEnv);

// Wraps SetVarSin for TCP streams. When code is given, it receives SetVarSin's return value. The
// record is returned whether or not the call succeeded, so failure tests can inspect what the call
// left in it.
TVarSin Sin(const std::string& ip, const std::string& port, int32_t family, bool prefer4 = true,
            int32_t* code = nullptr) {
  TVarSin s;
  int32_t r = SetVarSin(s, ip, port, family, cIPPROTO_TCP, cSOCK_STREAM, prefer4);
  if (code) *code = r;
  return s;
}

// A connected TCP pair on loopback made with the bound operations.
struct TcpPair {
  // Every handle starts as INVALID_SOCKET so that the destructor closes only the handles that were
  // actually created.
  TSocket listener = INVALID_SOCKET, client = INVALID_SOCKET, server = INVALID_SOCKET;
  // Binds the listener to port 0 so the kernel picks a free port, reads that port back with
  // GetSockName, connects the client to it and accepts. These are EXPECT checks, so construction
  // carries on after a failure; callers that need the pair check server themselves.
  explicit TcpPair(int32_t family = cAF_INET) {
    const char* host = family == cAF_INET ? cLocalhost : c6Localhost;
    listener = Socket(family, cSOCK_STREAM, cIPPROTO_TCP);
    EXPECT_NE(listener, INVALID_SOCKET);
    EXPECT_EQ(Bind(listener, Sin(host, "0", family)), 0);
    EXPECT_EQ(Listen(listener, cSOMAXCONN), 0);
    TVarSin bound;
    EXPECT_EQ(GetSockName(listener, bound), 0);
    client = Socket(family, cSOCK_STREAM, cIPPROTO_TCP);
    // The port comes from the bound listener, not from the "0" used for Bind. The connection
    // completes on loopback before Accept runs because the listener is already listening.
    EXPECT_EQ(Connect(client, Sin(host, std::to_string(GetSinPort(bound)), family)), 0) << WSAGetLastError();
    TVarSin from;
    server = Accept(listener, from);
    EXPECT_NE(server, INVALID_SOCKET);
    // The peer address that Accept fills in must have the family that was asked for.
    EXPECT_EQ(from.AddressFamily(), family);
  }
  // Closes each handle that is still valid. A test that closes one itself sets that field to
  // INVALID_SOCKET so it is not closed twice.
  ~TcpPair() {
    for (TSocket s : {listener, client, server})
      if (s != INVALID_SOCKET) CloseSocket(s);
  }
};

// Some containers run without IPv6, even on loopback.
bool HaveIPv6Loopback() {
  // Both opening an IPv6 socket and binding it to ::1 on port 0 must succeed. The probe socket is
  // closed in either case.
  TSocket s = Socket(cAF_INET6, cSOCK_STREAM, cIPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  bool ok = Bind(s, Sin(c6Localhost, "0", cAF_INET6)) == 0;
  CloseSocket(s);
  return ok;
}

// Forces the old IPv4 lookups for one test: the stack library seems to lack
// getaddrinfo and no second library supplies it.
class OldApiTest : public testing::Test {
protected:
  // Saves the reference count and DLLwship6 for TearDown, then drops every reference so that the
  // next InitSocketInterface loads the binding again under the overrides. The two asserts confirm
  // that neither unspecified nor IPv6 lookups use the new functions afterwards.
  void SetUp() override {
    saved_count_ = TolvexSockCount();
    saved_wship6_ = DLLwship6;
    while (TolvexSockCount() > 0) DestroySocketInterface();
    SockMissingExports = {"getaddrinfo"};
    DLLwship6 = "libtolvex-no-such-library.so.9";
    ASSERT_TRUE(InitSocketInterface(""));
    ASSERT_FALSE(IsNewApi(cAF_UNSPEC));
    ASSERT_FALSE(IsNewApi(cAF_INET6));
  }
  // Drops the old-path binding and clears both overrides before re-initialising, so the reload
  // sees the normal exports. It initialises as many times as there were references before, and at
  // least once, so later tests always find a loaded binding using the new functions.
  void TearDown() override {
    while (TolvexSockCount() > 0) DestroySocketInterface();
    SockMissingExports.clear();
    DLLwship6 = saved_wship6_;
    for (int32_t i = 0; i < std::max(saved_count_, 1); ++i) ASSERT_TRUE(InitSocketInterface(""));
    ASSERT_TRUE(IsNewApi(cAF_INET));
  }
  int32_t saved_count_ = 0;
  std::string saved_wship6_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Resolution through the address-information functions

TEST(SetVarSinNew, FillsTheRecordForLiteralsLoopbackAndServiceNames) {
  // Precondition: without the address-information functions, these cases would exercise the old
  // path instead.
  ASSERT_TRUE(IsNewApi(cAF_INET));
  struct Case {
    const char* ip;
    const char* port;
    int32_t family;
    bool prefer4;
    int32_t want_family;
    const char* want_ip;
    int32_t want_port;
  };
  const Case cases[] = {
      {"0.0.0.0", "0", cAF_INET, true, cAF_INET, "0.0.0.0", 0},
      {"::0", "0", cAF_INET6, true, cAF_INET6, "::", 0},
      {"127.0.0.1", "80", cAF_INET6, true, cAF_INET6, "::1", 80},  // loopback of the asked family
      {"::1", "80", cAF_INET, true, cAF_INET, "127.0.0.1", 80},
      {"localhost", "http", cAF_INET, true, cAF_INET, "127.0.0.1", 80},
      {"127.0.0.1", "ftp", cAF_INET, true, cAF_INET, "127.0.0.1", 21},
      {"10.1.2.3", "8080", cAF_INET, true, cAF_INET, "10.1.2.3", 8080},
      {"2001:db8::5", "443", cAF_INET6, true, cAF_INET6, "2001:db8::5", 443},
      // Two passes: the preferred family first, the other when it fails.
      {"127.0.0.1", "1", cAF_UNSPEC, true, cAF_INET, "127.0.0.1", 1},
      {"127.0.0.1", "1", cAF_UNSPEC, false, cAF_INET6, "::1", 1},
      {"10.1.2.3", "2", cAF_UNSPEC, false, cAF_INET, "10.1.2.3", 2},
      {"2001:db8::5", "3", cAF_UNSPEC, true, cAF_INET6, "2001:db8::5", 3},
  };
  // Each case must return 0 and give exactly the expected family, text form and port.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.port);
    int32_t code = -1;
    TVarSin s = Sin(c.ip, c.port, c.family, c.prefer4, &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(s.AddressFamily(), c.want_family);
    EXPECT_EQ(GetSinIP(s), c.want_ip);
    EXPECT_EQ(GetSinPort(s), c.want_port);
  }
}

// Every bad input is tried with all three families. Each attempt must fail with a Windows Sockets
// code within 5 seconds, well above the one-try, one-second resolver setting.
TEST(SetVarSinNew, BadHostsAndPortsGiveAnErrorCodeQuickly) {
  // 100000 characters is far beyond what a DNS name may hold.
  const std::string huge(100000, 'a');
  struct Case {
    std::string ip, port;
  };
  const Case cases[] = {
      {"", "80"},
      {"nonexistent.invalid", "80"},
      {"bad name!", "80"},
      {std::string("127.0.0.1\0evil", 14), "80"},  // must not resolve as 127.0.0.1
      {std::string("localhost\0", 10), "80"},
      {huge, "80"},
      {huge + ".", "80"},
      {"\xff\xfe\x01\x02", "80"},
      {"localhost", "no-such-service-tolvex"},
      {"localhost", std::string("80\0", 3)},
      {"localhost", huge},
      {"localhost", "-1"},
      {"localhost", "\x01"},
  };
  for (const Case& c : cases) {
    // The trace prints at most 40 characters of each input. PrintToString escapes NULs and
    // non-printable bytes so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(c.ip.substr(0, 40)) + " " + testing::PrintToString(c.port.substr(0, 40)));
    for (int32_t family : {cAF_INET, cAF_INET6, cAF_UNSPEC}) {
      auto start = Clock::now();
      int32_t code = 0;
      TVarSin s = Sin(c.ip, c.port, family, true, &code);
      EXPECT_LT(MsSince(start), 5000);
      EXPECT_NE(code, 0);
      EXPECT_GE(code, WSABASEERR);
      // An unresolvable host leaves the record empty.
      EXPECT_EQ(s.AddressFamily(), 0);
      // Besides the zero family, the record must report size 0 and no text address.
      EXPECT_EQ(SizeOfVarSin(s), 0);
      EXPECT_EQ(GetSinIP(s), "");
    }
  }
}

// A missing name may come back as any of three codes, depending on the resolver's answer. A name
// with an embedded NUL must give host-not-found exactly, and an unknown service name must give
// type-not-found.
TEST(SetVarSinNew, FailureCodesAreTheResolutionNumbers) {
  int32_t code = 0;
  Sin("nonexistent.invalid", "80", cAF_INET, true, &code);
  EXPECT_TRUE(code == WSAHOST_NOT_FOUND || code == WSATRY_AGAIN || code == WSANO_DATA) << code;
  Sin(std::string("a\0b", 3), "80", cAF_INET, true, &code);
  EXPECT_EQ(code, WSAHOST_NOT_FOUND);
  Sin("127.0.0.1", "no-such-service-tolvex", cAF_INET, true, &code);
  EXPECT_EQ(code, WSATYPE_NOT_FOUND);
}

// A value-initialised record reads as port 0 with an empty address.
TEST(GetSinNew, EmptyRecordHasNoAddressAndPortZero) {
  TVarSin s{};
  EXPECT_EQ(GetSinPort(s), 0);
  EXPECT_EQ(GetSinIP(s), "");
}

TEST(ResolveNameToIPNew, ListsAddressesOfTheAskedFamily) {
  TStringList list;
  ResolveNameToIP("localhost", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM, list);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), "127.0.0.1");
  for (const std::string& a : list) EXPECT_EQ(a.find(':'), std::string::npos) << a;

  ResolveNameToIP("::1", cAF_UNSPEC, cIPPROTO_TCP, cSOCK_STREAM, list);
  EXPECT_EQ(list, TStringList{"::1"});
  // Only IPv6 wanted, only IPv4 found: nothing left but the fallback.
  ResolveNameToIP("127.0.0.1", cAF_INET6, cIPPROTO_TCP, cSOCK_STREAM, list);
  // When no address of the asked family remains, the list holds only the IPv4 wildcard.
  EXPECT_EQ(list, TStringList{"0.0.0.0"});
  // Earlier content is replaced.
  list = {"stale"};
  ResolveNameToIP("10.9.8.7", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM, list);
  EXPECT_EQ(list, TStringList{"10.9.8.7"});
}

// For each unresolvable name, including a 70000-character name and one with an embedded NUL, the
// stale entry is replaced by the wildcard alone, within the time bound.
TEST(ResolveNameToIPNew, UnresolvableNamesGiveTheWildcardAlone) {
  for (const std::string& name :
       {std::string(""), std::string("nonexistent.invalid"), std::string("x\0y", 3), std::string(70000, 'z')}) {
    auto start = Clock::now();
    TStringList list{"stale"};
    ResolveNameToIP(name, cAF_UNSPEC, cIPPROTO_TCP, cSOCK_STREAM, list);
    EXPECT_EQ(list, TStringList{"0.0.0.0"});
    EXPECT_LT(MsSince(start), 5000);
  }
}

// On this path, numbers from 0 to 65535 pass through unchanged. Unknown service names, the empty
// string, an embedded NUL and an overlong run of digits all give 0.
TEST(ResolvePortNew, ServiceNamesAndNumbers) {
  struct Case {
    std::string port;
    uint16_t want;
  };
  const Case cases[] = {
      {"http", 80},
      {"ftp", 21},
      {"0", 0},
      {"8080", 8080},
      {"65535", 65535},
      {"no-such-service-tolvex", 0},
      {"", 0},
      {std::string("80\0", 3), 0},
      {std::string(100000, '9'), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ResolvePort(c.port, cAF_INET, cIPPROTO_TCP, cSOCK_STREAM), c.want)
        << testing::PrintToString(c.port.substr(0, 20));
}

TEST(ResolveIPToNameNew, NamesLoopbackAndReturnsTheInputOtherwise) {
  EXPECT_EQ(ResolveIPToName("127.0.0.1", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM), "localhost");
  for (const std::string& ip : {std::string("not an address!"), std::string(""), std::string("127.0.0.1\0x", 11)})
    EXPECT_EQ(ResolveIPToName(ip, cAF_INET, cIPPROTO_TCP, cSOCK_STREAM), ip);
}

// ---------------------------------------------------------------------------
// Resolution through the old IPv4 lookups

TEST_F(OldApiTest, SetVarSinUsesServiceNamesNumbersAndHostLookups) {
  struct Case {
    const char* ip;
    const char* port;
    const char* want_ip;
    int32_t want_port;
  };
  // On the old path a numeric port keeps only its low 16 bits: 70000 − 65536 = 4464. An unknown
  // service name gives port 0 without failing the call.
  const Case cases[] = {
      {"127.0.0.1", "ftp", "127.0.0.1", 21},  // found through the protocol's name
      {"127.0.0.1", "8080", "127.0.0.1", 8080},       {"localhost", "http", "127.0.0.1", 80},
      {"255.255.255.255", "0", "255.255.255.255", 0}, {"10.1.2.3", "no-such-service-tolvex", "10.1.2.3", 0},
      {"10.1.2.3", "70000", "10.1.2.3", 4464},  // low 16 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + " " + c.port);
    int32_t code = -1;
    // The old path is IPv4 whatever family is asked for.
    TVarSin s = Sin(c.ip, c.port, cAF_INET6, true, &code);
    EXPECT_EQ(code, 0);
    // The record is IPv4 even though cAF_INET6 was asked for.
    EXPECT_EQ(s.AddressFamily(), cAF_INET);
    EXPECT_EQ(GetSinIP(s), c.want_ip);
    EXPECT_EQ(GetSinPort(s), c.want_port);
  }
}

TEST_F(OldApiTest, UnknownHostsLeaveTheBroadcastAddressAndACode) {
  for (const std::string& ip : {std::string("nonexistent.invalid"), std::string("127.0.0.1\0x", 11), std::string(""),
                                std::string(100000, 'h')}) {
    auto start = Clock::now();
    int32_t code = 0;
    TVarSin s = Sin(ip, "80", cAF_INET, true, &code);
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_TRUE(code >= WSAHOST_NOT_FOUND && code <= WSANO_DATA) << code;
    EXPECT_EQ(s.AddressFamily(), cAF_INET);
    EXPECT_EQ(s.sin_addr.S_addr, cINADDR_NONE);
    EXPECT_EQ(GetSinPort(s), 80);
  }
}

TEST_F(OldApiTest, ResolveNameToIPAndPortAndReverse) {
  TStringList list;
  ResolveNameToIP("localhost", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM, list);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), "127.0.0.1");
  // A dotted quad takes no lookup. The same text with an embedded NUL gives only the wildcard.
  ResolveNameToIP("1.2.3.4", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM, list);
  EXPECT_EQ(list, TStringList{"1.2.3.4"});  // a dotted quad is taken unchanged
  ResolveNameToIP("nonexistent.invalid", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM, list);
  EXPECT_EQ(list, TStringList{"0.0.0.0"});
  ResolveNameToIP(std::string("1.2.3.4\0x", 9), cAF_INET, cIPPROTO_TCP, cSOCK_STREAM, list);
  EXPECT_EQ(list, TStringList{"0.0.0.0"});

  EXPECT_EQ(ResolvePort("ftp", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM), 21);
  EXPECT_EQ(ResolvePort("0", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM), 0);
  // Port 70000 truncates to 4464 here, while the new path checked above turns oversized numbers
  // into 0.
  EXPECT_EQ(ResolvePort("70000", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM), 4464);
  EXPECT_EQ(ResolvePort("garbage-service", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM), 0);
  EXPECT_EQ(ResolvePort(std::string(100000, 'p'), cAF_INET, cIPPROTO_TCP, cSOCK_STREAM), 0);

  EXPECT_EQ(ResolveIPToName("127.0.0.1", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM), "localhost");
  EXPECT_EQ(ResolveIPToName("no address", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM), "no address");
}

// Six threads run 100 rounds each. Even-numbered threads do forward and port lookups, and
// odd-numbered threads do reverse lookups and SetVarSin. Every wrong answer is counted, and the
// total must be 0 after all threads join.
TEST_F(OldApiTest, ConcurrentLookupsDoNotMixUpSharedRecords) {
  // The old lookups return records the library reuses; the lock and the copy
  // keep threads from reading each other's answers.
  std::vector<std::thread> threads;
  // The counter is atomic so that increments from different threads are not lost.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    // t is captured by value, so each thread keeps its own index after the loop moves on.
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 100; ++i) {
        if (t % 2 == 0) {
          TStringList list;
          ResolveNameToIP("localhost", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM, list);
          if (list.empty() || list.front() != "127.0.0.1") ++wrong;
          if (ResolvePort("ftp", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM) != 21) ++wrong;
        } else {
          if (ResolveIPToName("127.0.0.1", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM) != "localhost") ++wrong;
          TVarSin s;
          if (SetVarSin(s, "localhost", "http", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM, true) != 0 ||
              GetSinPort(s) != 80 || GetSinIP(s) != "127.0.0.1")
            ++wrong;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---------------------------------------------------------------------------
// Sockets and error translation

TEST(SocketOps, ExchangeOverIPv4AndIPv6) {
  // When IPv6 loopback is unavailable, the IPv6 case is skipped with a printed note rather than
  // failed.
  for (int32_t family : {cAF_INET, cAF_INET6}) {
    SCOPED_TRACE(family);
    if (family == cAF_INET6 && !HaveIPv6Loopback()) {
      std::printf("no IPv6 loopback: IPv6 exchange not tested\n");
      continue;
    }
    TcpPair p(family);
    // ASSERT is used here because TcpPair records its failures only as EXPECT checks.
    ASSERT_NE(p.server, INVALID_SOCKET);
    TVarSin local, peer;
    ASSERT_EQ(GetSockName(p.client, local), 0);
    ASSERT_EQ(GetPeerName(p.server, peer), 0);
    // The client's local port must equal the peer port that the server sees.
    EXPECT_EQ(GetSinPort(local), GetSinPort(peer));
    EXPECT_EQ(GetSinIP(peer), family == cAF_INET ? "127.0.0.1" : "::1");

    // The 11-byte message contains a NUL, so these checks compare byte counts rather than C
    // strings.
    const std::string msg("hello\0world", 11);
    EXPECT_EQ(Send(p.client, msg.data(), static_cast<int32_t>(msg.size()), 0), 11);
    // Waits up to 2000 ms for the server to become readable before FIONREAD counts the queued
    // bytes.
    ASSERT_EQ(PollSocket(p.server, false, 2000), 1);
    uint32_t waiting = 0;
    EXPECT_EQ(IoctlSocket(p.server, cFIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 11u);
    char buf[32];
    // A peek of 5 bytes leaves the data queued, so the next full receive still returns all 11.
    EXPECT_EQ(Recv(p.server, buf, 5, cMSG_PEEK), 5);
    EXPECT_EQ(Recv(p.server, buf, sizeof buf, 0), 11);
    EXPECT_EQ(std::string(buf, 11), msg);

    // After the sender's half-close the receiver reads the end (0).
    EXPECT_EQ(Shutdown(p.client, SD_SEND), 0);
    // End of stream also shows as readable, so the poll returns 1 before the receive returns 0.
    ASSERT_EQ(PollSocket(p.server, false, 2000), 1);
    EXPECT_EQ(Recv(p.server, buf, sizeof buf, 0), 0);
  }
}

TEST(SocketOps, ErrorsArriveAsWindowsSocketsCodes) {
  // Refused: nothing listens on a port that was just free.
  TSocket s = Socket(cAF_INET, cSOCK_STREAM, cIPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(Connect(s, Sin(cLocalhost, std::to_string(tolvextest::RefusingPort()), cAF_INET)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  CloseSocket(s);

  // Address in use.
  TcpPair p;
  TVarSin bound;
  ASSERT_EQ(GetSockName(p.listener, bound), 0);
  s = Socket(cAF_INET, cSOCK_STREAM, cIPPROTO_TCP);
  // Binding a second socket to the listener's exact address and port must fail.
  EXPECT_EQ(Bind(s, bound), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);

  // Nothing to read on a non-blocking handle.
  uint32_t on = 1;
  // FIONBIO with 1 makes the handle non-blocking. Nothing was sent, so the receive must fail at
  // once.
  ASSERT_EQ(IoctlSocket(p.server, cFIONBIO, &on), 0);
  char c;
  EXPECT_EQ(Recv(p.server, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

  // Not connected; empty record; bad handles.
  TVarSin none;
  // s never bound or connected, so it has no peer.
  EXPECT_EQ(GetPeerName(s, none), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
  EXPECT_EQ(Connect(s, TVarSin{}), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  CloseSocket(s);
  // INVALID_SOCKET gives not-a-socket, while a handle number that was closed gives bad-descriptor
  // in the receive below.
  EXPECT_EQ(Recv(INVALID_SOCKET, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(CloseSocket(INVALID_SOCKET), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_EQ(Recv(s, &c, 1, 0), SOCKET_ERROR);  // s is closed now
  EXPECT_EQ(WSAGetLastError(), WSAEBADF);
  // A null buffer with a non-zero length must give fault.
  EXPECT_EQ(Send(p.client, nullptr, 4, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  // Socket type 999 must be refused with some non-zero code.
  EXPECT_EQ(Socket(cAF_INET, 999, 0), INVALID_SOCKET);
  EXPECT_NE(WSAGetLastError(), 0);
  // The error stays until the next failing call, whatever else runs.
  EXPECT_EQ(Htons(1), 256);
  EXPECT_NE(WSAGetLastError(), 0);
}

// Linger enabled with a time of 0 makes the close send a reset. The client then sends 64 KiB
// blocks, up to 50 times, until one fails; the first ones may succeed into the buffers.
TEST(SocketOps, SendToAPeerThatIsGoneGivesResetNotSignal) {
  TcpPair p;
  TLinger abort_close{1, 0};  // close with a reset
  ASSERT_EQ(SetSockOpt(p.server, cSOL_SOCKET, cSO_LINGER, &abort_close, sizeof abort_close), 0);
  CloseSocket(p.server);
  p.server = INVALID_SOCKET;
  const std::string block(65536, 'x');
  int32_t r = 0;
  for (int i = 0; i < 50 && r != SOCKET_ERROR; ++i)
    r = Send(p.client, block.data(), static_cast<int32_t>(block.size()), 0);
  ASSERT_EQ(r, SOCKET_ERROR);  // and the process is still alive: no SIGPIPE
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

// After an orderly close, an early send can still succeed, and the peer answers it with a reset.
// The 10 ms pauses give that reset time to arrive, allowing up to about 500 ms.
TEST(SocketOps, OrderlyCloseThenSendsEndInResetToo) {
  TcpPair p;
  CloseSocket(p.server);
  p.server = INVALID_SOCKET;
  int32_t r = 0;
  for (int i = 0; i < 50 && r != SOCKET_ERROR; ++i) {
    r = Send(p.client, "data", 4, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(r, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

// The receive timeout is passed as a 4-byte count of milliseconds and must read back in the same
// form.
TEST(SocketOps, WindowsShapedOptionValuesAreTranslated) {
  TcpPair p;
  int32_t ms = 1500;
  ASSERT_EQ(SetSockOpt(p.client, cSOL_SOCKET, cSO_RCVTIMEO, &ms, 4), 0);
  int32_t back = 0, len = 4;
  ASSERT_EQ(GetSockOpt(p.client, cSOL_SOCKET, cSO_RCVTIMEO, &back, &len), 0);
  EXPECT_EQ(back, 1500);

  TLinger lg{1, 2};
  ASSERT_EQ(SetSockOpt(p.client, cSOL_SOCKET, cSO_LINGER, &lg, sizeof lg), 0);
  TLinger lg_back{};
  len = sizeof lg_back;
  ASSERT_EQ(GetSockOpt(p.client, cSOL_SOCKET, cSO_LINGER, &lg_back, &len), 0);
  EXPECT_EQ(lg_back.l_onoff, 1);
  EXPECT_EQ(lg_back.l_linger, 2);

  // A receive timeout really ends a blocking receive.
  ms = 150;
  ASSERT_EQ(SetSockOpt(p.client, cSOL_SOCKET, cSO_RCVTIMEO, &ms, 4), 0);
  auto start = Clock::now();
  char c;
  EXPECT_EQ(Recv(p.client, &c, 1, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  EXPECT_GE(MsSince(start), 100);

  // A valid 64 KiB send buffer size is accepted, while a null value pointer must give fault.
  int32_t v = 64 * 1024;
  EXPECT_EQ(SetSockOpt(p.client, cSOL_SOCKET, cSO_SNDBUF, &v, 4), 0);
  EXPECT_EQ(SetSockOpt(p.client, cSOL_SOCKET, cSO_SNDBUF, nullptr, 4), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

// Both datagram sockets bind to loopback on port 0 and read back their ports. The address filled
// in by RecvFrom must carry a's port and the loopback address.
TEST(SocketOps, DatagramsCarryTheSenderAddress) {
  TSocket a = Socket(cAF_INET, cSOCK_DGRAM, cIPPROTO_UDP);
  TSocket b = Socket(cAF_INET, cSOCK_DGRAM, cIPPROTO_UDP);
  TVarSin any = Sin(cLocalhost, "0", cAF_INET);
  ASSERT_EQ(Bind(a, any), 0);
  ASSERT_EQ(Bind(b, any), 0);
  TVarSin addr_a, addr_b;
  GetSockName(a, addr_a);
  GetSockName(b, addr_b);
  EXPECT_EQ(SendTo(a, "ping", 4, 0, addr_b), 4);
  ASSERT_EQ(PollSocket(b, false, 2000), 1);
  char buf[16];
  TVarSin from;
  EXPECT_EQ(RecvFrom(b, buf, sizeof buf, 0, from), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(GetSinPort(from), GetSinPort(addr_a));
  EXPECT_EQ(GetSinIP(from), "127.0.0.1");
  CloseSocket(a);
  CloseSocket(b);
}

// ---------------------------------------------------------------------------
// Readiness

TEST(Readiness, PollSocketAndSelectWaitAndReport) {
  // With no data queued, a 150 ms read poll must wait close to the full time and then return 0.
  // The bound of 140 ms allows slack. A zero timeout returns at once.
  TcpPair p;
  auto start = Clock::now();
  EXPECT_EQ(PollSocket(p.server, false, 150), 0);
  EXPECT_GE(MsSince(start), 140);
  EXPECT_EQ(PollSocket(p.server, false, 0), 0);
  // A freshly connected client is writable straight away.
  EXPECT_EQ(PollSocket(p.client, true, 0), 1);

  TFDSet set;
  FDZero(set);
  FDSet(p.server, set);
  // 100000 microseconds is 100 ms, checked as at least 90 ms.
  TTimeVal tv{0, 100000};
  start = Clock::now();
  EXPECT_EQ(Select(0, &set, nullptr, nullptr, &tv), 0);
  EXPECT_GE(MsSince(start), 90);
  // On timeout, Select removes the handles that are not ready from the set.
  EXPECT_EQ(set.fd_count, 0u);  // only ready handles stay

  Send(p.client, "x", 1, 0);
  FDZero(set);
  FDSet(p.server, set);
  TFDSet wset;
  FDZero(wset);
  FDSet(p.client, wset);
  // A null timeout waits until something is ready. The server is readable and the client is
  // writable, which gives 2.
  EXPECT_EQ(Select(0, &set, &wset, nullptr, nullptr), 2);
  EXPECT_TRUE(FDIsSet(p.server, set));
  EXPECT_TRUE(FDIsSet(p.client, wset));

  // A peer that closed makes the handle readable, so the receive sees the end.
  CloseSocket(p.client);
  p.client = INVALID_SOCKET;
  char buf[4];
  // The byte sent earlier is still delivered after the peer closed. Only the next receive sees the
  // end.
  EXPECT_EQ(Recv(p.server, buf, sizeof buf, 0), 1);
  EXPECT_EQ(PollSocket(p.server, false, 2000), 1);
  EXPECT_EQ(Recv(p.server, buf, sizeof buf, 0), 0);

  // Empty sets and bad handles are errors, not endless waits.
  FDZero(set);
  // An empty set with no timeout would otherwise wait forever, so it must fail with invalid
  // argument.
  EXPECT_EQ(Select(0, &set, nullptr, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  // A negative timeout must fail even with a valid handle in the set; its error code is not
  // checked.
  TTimeVal negative{-1, 0};
  FDSet(p.server, set);
  EXPECT_EQ(Select(0, &set, nullptr, nullptr, &negative), SOCKET_ERROR);
  EXPECT_EQ(PollSocket(INVALID_SOCKET, false, 0), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  TSocket closed = Socket(cAF_INET, cSOCK_STREAM, cIPPROTO_TCP);
  CloseSocket(closed);
  // Polling a handle number that was closed gives not-a-socket and returns at once, not after the
  // 1000 ms.
  EXPECT_EQ(PollSocket(closed, false, 1000), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST(Readiness, HandlesAbove1023Work) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // Raises the soft descriptor limit to 2048, capped at the hard limit. The limit is read again
  // because the result of setrlimit is not checked, and the test is skipped below 1200.
  if (rl.rlim_cur < 2048) {
    rlimit want = rl;
    want.rlim_cur = std::min<rlim_t>(2048, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &want);
    getrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < 1200) GTEST_SKIP() << "descriptor limit " << rl.rlim_cur;

  // Fill the low descriptors so the sockets get numbers past select()'s limit.
  std::vector<int> fillers;
  // New descriptors take the lowest free number, so filling everything below 1100 with /dev/null
  // pushes the sockets created next above 1023.
  for (int fd = ::open("/dev/null", O_RDONLY); fd >= 0 && fd < 1100; fd = ::open("/dev/null", O_RDONLY))
    fillers.push_back(fd);
  {
    TcpPair p;
    ASSERT_GT(p.server, 1023u);
    ASSERT_GT(p.client, 1023u);
    EXPECT_EQ(PollSocket(p.server, false, 50), 0);
    TFDSet set;
    FDZero(set);
    FDSet(p.server, set);
    TTimeVal tv{0, 50000};
    // 50000 microseconds is 50 ms, and nothing has been sent yet, so Select must return 0.
    EXPECT_EQ(Select(0, &set, nullptr, nullptr, &tv), 0);
    ASSERT_EQ(Send(p.client, "high", 4, 0), 4);
    FDZero(set);
    FDSet(p.server, set);
    tv = {2, 0};
    EXPECT_EQ(Select(0, &set, nullptr, nullptr, &tv), 1);
    EXPECT_EQ(PollSocket(p.server, false, 2000), 1);
    char buf[8];
    EXPECT_EQ(Recv(p.server, buf, sizeof buf, 0), 4);
  }
  // The fillers are closed after the pair has been destroyed at the end of its block.
  for (int fd : fillers) ::close(fd);
}

namespace {
// An empty handler lets SIGUSR1 interrupt a call without its default action of ending the process.
void OnSignal(int) {}

// Interrupts the calling thread with SIGUSR1 after delay_ms; the handler is
// installed without SA_RESTART so blocked calls see EINTR.
class Interrupter {
public:
  // Installs the handler with no flags, so SA_RESTART is not set, and saves the previous
  // disposition. The helper thread then signals only the thread that built the object.
  explicit Interrupter(int delay_ms) {
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old_);
    pthread_t target = pthread_self();
    thread_ = std::thread([target, delay_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      pthread_kill(target, SIGUSR1);
    });
  }
  // Joining first ensures the signal has been sent before the old disposition is restored.
  // Restoring it earlier could let the default action end the process.
  ~Interrupter() {
    thread_.join();
    sigaction(SIGUSR1, &old_, nullptr);
  }

private:
  // The disposition that was in place before the constructor ran, put back by the destructor.
  struct sigaction old_ {};
  std::thread thread_;
};
}  // namespace

// The signal arrives at 50 ms, yet the 300 ms poll must still last at least 280 ms and return 0.
// An interrupted wait therefore has to continue for the time that remains.
TEST(Readiness, SignalsNeitherEndWaitsEarlyNorFailReceives) {
  TcpPair p;
  {
    Interrupter sig(50);
    auto start = Clock::now();
    EXPECT_EQ(PollSocket(p.server, false, 300), 0);
    EXPECT_GE(MsSince(start), 280);
  }
  {
    Interrupter sig(50);
    // Data arrives at 250 ms, after the signal at 50 ms. The blocking receive must ride through
    // the interruption and return the 4 bytes.
    std::thread late([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      Send(p.client, "late", 4, 0);
    });
    char buf[8];
    EXPECT_EQ(Recv(p.server, buf, sizeof buf, 0), 4);
    late.join();
  }
}
