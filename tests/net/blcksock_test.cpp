// The socket object on real loopback sockets: handle life cycle, status
// sequences, options read back from the kernel, bind/listen/accept,
// datagrams, family choice and large descriptor numbers.
#include <tolvex/blcksock.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "peer_process.h"

using namespace tolvex;

namespace {

// The base class has no socket type; these are the two kinds the tests need.
template <int32_t Type, int32_t Protocol>
class TTestSocket : public TBlockSocket {
public:
  int32_t GetSocketType() override { return Type; }
  int32_t GetSocketProtocol() override { return Protocol; }
  size_t QueuedOptions() const { return FDelayedOptions.size(); }
  bool NonBlockMode() const { return FNonBlockMode; }
  void SetLastCR(bool Value) { FLastCR = Value; }
  bool LastCR() const { return FLastCR; }
  void FillLineBuffer(const std::string& Value) { FBuffer = Value; }
  size_t LineBufferSize() const { return FBuffer.size() - FBufferPos; }
};
using TTcpSocket = TTestSocket<cSOCK_STREAM, cIPPROTO_TCP>;
using TUdpSocket = TTestSocket<cSOCK_DGRAM, cIPPROTO_UDP>;

using TEvent = std::pair<THookSocketReason, std::string>;

// Records the status hook, and the create hook as a pseudo reason 255.
struct TStatusLog {
  std::vector<TEvent> Events;
  void Attach(TBlockSocket& Sock) {
    Sock.SetOnStatus([this](TBlockSocket*, THookSocketReason R, const std::string& V) { Events.emplace_back(R, V); });
    Sock.SetOnCreateSocket([this](TBlockSocket*) { Events.emplace_back(static_cast<THookSocketReason>(255), "hook"); });
  }
  std::vector<int> Reasons() const {
    std::vector<int> R;
    for (const auto& E : Events) R.push_back(E.first);
    return R;
  }
};
constexpr int kHook = 255;

int Fd(const TBlockSocket& Sock) { return static_cast<int>(Sock.Socket()); }

int IntOpt(int fd, int Level, int Name) {
  int V = -1;
  socklen_t L = sizeof V;
  if (::getsockopt(fd, Level, Name, &V, &L) != 0) return -12345;
  return V;
}

// A listening socket of our own on the given loopback address.
struct TListener {
  TTcpSocket Sock;
  explicit TListener(const std::string& Host, const std::string& Port = "0") {
    Sock.Bind(Host, Port);
    Sock.Listen();
  }
  std::string Port() { return std::to_string(Sock.GetLocalSinPort()); }
};

struct TFamilyCase {
  const char* Host;
  const char* Kind;
};

class ConnectFamily : public testing::TestWithParam<TFamilyCase> {};

// A first successful connect: the documented status sequence, the addresses
// read back, and the accepted handle adopted by a second socket object.
TEST_P(ConnectFamily, ConnectAcceptAndAdopt) {
  const TFamilyCase C = GetParam();
  TStatusLog ListenLog;  // outlives the listener: its destructor still reports
  TListener L(C.Host);
  ASSERT_EQ(L.Sock.LastError(), 0) << L.Sock.LastErrorDesc();
  ASSERT_NE(L.Sock.GetLocalSinPort(), 0);
  const std::string Target = std::string(C.Host) + ":" + L.Port();

  TStatusLog Log;
  TTcpSocket Client;
  Log.Attach(Client);
  Client.Connect(C.Host, L.Port());
  ASSERT_EQ(Client.LastError(), 0) << Client.LastErrorDesc();
  const std::vector<TEvent> Want = {{HR_ResolvingBegin, Target},
                                    {HR_ResolvingEnd, Target},
                                    {HR_SocketCreate, C.Kind},
                                    {static_cast<THookSocketReason>(kHook), "hook"},
                                    {HR_Connect, Target}};
  EXPECT_EQ(Log.Events, Want);
  EXPECT_EQ(Client.IP6Used(), std::string(C.Kind) == "IPv6");
  EXPECT_EQ(Client.GetRemoteSinIP(), C.Host);
  EXPECT_EQ(std::to_string(Client.GetRemoteSinPort()), L.Port());
  EXPECT_EQ(Client.GetLocalSinIP(), C.Host);
  EXPECT_NE(Client.GetLocalSinPort(), 0);
  // The remote record is the address connected to; it must be exactly what
  // the platform names as the peer.
  TVarSin Peer{};
  socklen_t PeerLen = sizeof Peer;
  ASSERT_EQ(::getpeername(Fd(Client), reinterpret_cast<sockaddr*>(&Peer), &PeerLen), 0);
  EXPECT_EQ(std::memcmp(&Peer, &Client.RemoteSin(), PeerLen), 0);

  L.Sock.SetOnStatus(
      [&](TBlockSocket*, THookSocketReason R, const std::string& V) { ListenLog.Events.emplace_back(R, V); });
  const TSocket H = L.Sock.Accept();
  ASSERT_NE(H, INVALID_SOCKET);
  EXPECT_EQ(L.Sock.LastError(), 0);
  EXPECT_EQ(ListenLog.Events, (std::vector<TEvent>{{HR_Accept, ""}}));
  EXPECT_EQ(L.Sock.GetRemoteSinPort(), Client.GetLocalSinPort());

  TStatusLog AdoptLog;
  TTcpSocket Server;
  AdoptLog.Attach(Server);
  Server.SetSocket(H);
  EXPECT_TRUE(AdoptLog.Events.empty()) << "SetSocket signals nothing";
  EXPECT_EQ(Server.Socket(), H);
  EXPECT_EQ(Server.IP6Used(), Client.IP6Used());
  EXPECT_EQ(Server.GetRemoteSinPort(), Client.GetLocalSinPort());
  EXPECT_EQ(Server.GetLocalSinPort(), Client.GetRemoteSinPort());

  // The adopted handle carries the connection.
  ASSERT_EQ(::send(Fd(Client), "ping", 4, MSG_NOSIGNAL), 4);
  char Buf[8] = {};
  ASSERT_EQ(::recv(Fd(Server), Buf, sizeof Buf, 0), 4);
  EXPECT_EQ(std::string(Buf, 4), "ping");
}

INSTANTIATE_TEST_SUITE_P(Loopback, ConnectFamily,
                         testing::Values(TFamilyCase{"127.0.0.1", "IPv4"}, TFamilyCase{"::1", "IPv6"}),
                         [](const auto& I) { return std::string(I.param.Kind); });

// A connect to the unspecified address reaches the local host: the peer is
// named by the platform, not by the address connected to.
TEST(BlockSocketConnect, UnspecifiedAddressReportsThePeerReached) {
  for (const TFamilyCase C : {TFamilyCase{"0.0.0.0", "127.0.0.1"}, TFamilyCase{"::", "::1"}}) {
    SCOPED_TRACE(C.Host);
    TListener L(C.Kind);
    ASSERT_EQ(L.Sock.LastError(), 0) << L.Sock.LastErrorDesc();
    TTcpSocket Client;
    Client.Connect(C.Host, L.Port());
    ASSERT_EQ(Client.LastError(), 0) << Client.LastErrorDesc();
    EXPECT_EQ(Client.GetRemoteSinIP(), C.Kind);
    EXPECT_EQ(std::to_string(Client.GetRemoteSinPort()), L.Port());
  }
}

// The connect waits on a non-blocking handle; whatever its outcome, the
// handle is left in the mode the owner asked for (blocking unless
// SetNonBlockMode), with or without a creation hook.
TEST(BlockSocketConnect, HandleModeAfterConnect) {
  struct TCase {
    const char* Name;
    bool Refused, CancelFirst, Hook, NonBlock;
    int32_t Error;
  };
  const TCase Cases[] = {{"connected", false, false, false, false, 0},
                         {"connected with a creation hook", false, false, true, false, 0},
                         {"refused", true, false, false, false, WSAECONNREFUSED},
                         {"cancelled before the connect", false, true, false, false, WSAECONNABORTED},
                         {"non-blocking mode asked", false, false, false, true, -1}};
  TListener L("127.0.0.1");
  ASSERT_EQ(L.Sock.LastError(), 0) << L.Sock.LastErrorDesc();
  const std::string Refusing = std::to_string(tolvextest::RefusingPort());
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TTcpSocket Client;
    if (C.Hook) Client.SetOnCreateSocket([](TBlockSocket*) {});
    if (C.NonBlock) {
      auto O = std::make_unique<TTolvexOption>();
      O->Option = SOT_NonBlock;
      O->Enabled = true;
      Client.DelayedOption(std::move(O));
    }
    if (C.CancelFirst) Client.Cancel();
    Client.Connect("127.0.0.1", C.Refused ? Refusing : L.Port());
    if (C.Error >= 0) {
      EXPECT_EQ(Client.LastError(), C.Error) << Client.LastErrorDesc();
    }
    ASSERT_NE(Client.Socket(), INVALID_SOCKET);
    const int Flags = ::fcntl(Fd(Client), F_GETFL);
    ASSERT_GE(Flags, 0);
    EXPECT_EQ((Flags & O_NONBLOCK) != 0, C.NonBlock);
  }
}

TEST(BlockSocketConnect, RefusedReportsErrorBeforeConnectStatusAndKeepsHandle) {
  const std::string Port = std::to_string(tolvextest::RefusingPort());
  TStatusLog Log;
  TTcpSocket Client;
  Log.Attach(Client);
  Client.Connect("127.0.0.1", Port);
  EXPECT_EQ(Client.LastError(), WSAECONNREFUSED);
  EXPECT_EQ(Client.LastErrorDesc(), "Connection refused");
  EXPECT_EQ(Log.Reasons(),
            (std::vector<int>{HR_ResolvingBegin, HR_ResolvingEnd, HR_SocketCreate, kHook, HR_Error, HR_Connect}));
  EXPECT_EQ(Log.Events[4].second, "10061,Connection refused");
  EXPECT_NE(Client.Socket(), INVALID_SOCKET) << "the owner closes a failed connection";

  // The same with RaiseExcept: the exception leaves before HR_Connect.
  Log.Events.clear();
  TTcpSocket Raising;
  Log.Attach(Raising);
  Raising.SetRaiseExcept(true);
  try {
    Raising.Connect("127.0.0.1", Port);
    FAIL() << "no exception";
  } catch (const ETolvexError& E) {
    EXPECT_EQ(E.ErrorCode(), WSAECONNREFUSED);
    EXPECT_EQ(E.ErrorMessage(), "Connection refused");
    EXPECT_STREQ(E.what(), "Tolvex TCP/IP Socket error 10061: Connection refused");
  }
  EXPECT_EQ(Log.Reasons().back(), HR_Error);
  EXPECT_EQ(Raising.LastError(), WSAECONNREFUSED);
}

TEST(BlockSocketConnect, UnresolvableNameCreatesNoHandle) {
  TStatusLog Log;
  TTcpSocket Client;
  Log.Attach(Client);
  Client.Connect("no-such-host.invalid", "80");
  EXPECT_GE(Client.LastError(), WSAHOST_NOT_FOUND);
  EXPECT_LE(Client.LastError(), WSANO_DATA);
  EXPECT_FALSE(Client.LastErrorDesc().empty());
  EXPECT_EQ(Client.Socket(), INVALID_SOCKET);
  EXPECT_EQ(Log.Reasons(), (std::vector<int>{HR_ResolvingBegin, HR_ResolvingEnd, HR_Error, HR_Connect}));
  EXPECT_EQ(Log.Events[0].second, "no-such-host.invalid:80");
  EXPECT_EQ(Log.Events[3].second, "no-such-host.invalid:80");
}

// A connect forgets what an earlier connection left in the line reader.
TEST(BlockSocketConnect, ConnectEmptiesLineBufferAndPendingCR) {
  TListener L("127.0.0.1");
  TTcpSocket Client;
  Client.FillLineBuffer("left over");
  Client.SetLastCR(true);
  Client.Connect("127.0.0.1", L.Port());
  ASSERT_EQ(Client.LastError(), 0);
  EXPECT_EQ(Client.LineBufferSize(), 0u);
  EXPECT_FALSE(Client.LastCR());
}

// A base socket has no type: creation fails, and the steps after it still
// run (status, options emptied, hook) with the creation error kept.
TEST(BlockSocketCreate, FailedCreationKeepsItsError) {
  TStatusLog Log;
  TBlockSocket Sock;
  Log.Attach(Sock);
  Sock.SetSizeRecvBuffer(4096);
  TListener L("127.0.0.1");
  Sock.Connect("127.0.0.1", L.Port());
  EXPECT_EQ(Sock.Socket(), INVALID_SOCKET);
  EXPECT_EQ(Sock.LastError(), WSAESOCKTNOSUPPORT);
  EXPECT_EQ(Log.Reasons(), (std::vector<int>{HR_ResolvingBegin, HR_ResolvingEnd, HR_Error, HR_SocketCreate, kHook,
                                             HR_Error, HR_Connect}));

  Log.Events.clear();
  TBlockSocket Raising;
  Log.Attach(Raising);
  Raising.SetRaiseExcept(true);
  EXPECT_THROW(Raising.Bind("127.0.0.1", "0"), ETolvexError);
  EXPECT_EQ(Log.Reasons(), (std::vector<int>{HR_ResolvingBegin, HR_ResolvingEnd, HR_Error}));
}

TEST(BlockSocketConnect, PreferIP4ChoosesTheFamilyOfAName) {
  TListener L4("127.0.0.1");
  const std::string Port = L4.Port();
  TTcpSocket Probe;
  Probe.SetFamily(SF_IP6);
  const bool LocalhostHasIP6 = Probe.ResolveName("localhost") == "::1";
  std::unique_ptr<TListener> L6;
  if (LocalhostHasIP6) L6 = std::make_unique<TListener>("::1", Port);

  for (bool Prefer : {true, false}) {
    SCOPED_TRACE(Prefer ? "PreferIP4" : "PreferIP6");
    TStatusLog Log;
    TTcpSocket Client;
    Log.Attach(Client);
    Client.SetPreferIP4(Prefer);
    Client.Connect("localhost", Port);
    ASSERT_EQ(Client.LastError(), 0) << Client.LastErrorDesc();
    // Without an IPv6 address the second pass finds the IPv4 one.
    const bool Want6 = !Prefer && LocalhostHasIP6;
    EXPECT_EQ(Client.IP6Used(), Want6);
    EXPECT_EQ(Client.GetRemoteSinIP(), Want6 ? "::1" : "127.0.0.1");
    EXPECT_EQ(Log.Events[2], TEvent(HR_SocketCreate, Want6 ? "IPv6" : "IPv4"));
  }
}

// Bind with "any address, any port" is a no-op only on a fresh socket with
// an open family; with a family set it creates, binds and reports.
TEST(BlockSocketBind, AnyAddressWithFamilySetBinds) {
  TStatusLog Log;
  TUdpSocket Sock;
  Log.Attach(Sock);
  Sock.Bind(cAnyHost, cAnyPort);
  EXPECT_EQ(Sock.Socket(), INVALID_SOCKET);
  EXPECT_TRUE(Log.Events.empty());

  Sock.SetFamily(SF_IP4);
  Sock.Bind(cAnyHost, cAnyPort);
  ASSERT_NE(Sock.Socket(), INVALID_SOCKET);
  EXPECT_EQ(Sock.LastError(), 0);
  EXPECT_NE(Sock.GetLocalSinPort(), 0) << "bind to port 0 picks one";
  EXPECT_EQ(Sock.GetLocalSinIP(), "0.0.0.0");
  EXPECT_EQ(Log.Events.back(), TEvent(HR_Bind, "0.0.0.0:0"));

  // A handle exists now: the same call binds again (and fails: already bound).
  Log.Events.clear();
  Sock.Bind(cAnyHost, cAnyPort);
  EXPECT_EQ(Sock.LastError(), WSAEINVAL);
  EXPECT_EQ(Log.Reasons(), (std::vector<int>{HR_ResolvingBegin, HR_ResolvingEnd, HR_Error, HR_Bind}));
}

TEST(BlockSocketBind, PortInUseIsReported) {
  TListener L("127.0.0.1");
  TTcpSocket Other;
  Other.Bind("127.0.0.1", L.Port());
  EXPECT_EQ(Other.LastError(), WSAEADDRINUSE);
  EXPECT_NE(Other.Socket(), INVALID_SOCKET);
}

// Options queued before the handle exists are applied at creation, in the
// order they were asked for, before OnCreateSocket; read back from the kernel.
TEST(BlockSocketOptions, QueuedOptionsAppliedInOrderBeforeCreateHook) {
  for (const char* Host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(Host);
    const bool V6 = std::string(Host) == "::1";
    TUdpSocket Sock;
    auto Add = [&](TTolvexOptionType Kind, bool Enabled, int32_t Value) {
      auto O = std::make_unique<TTolvexOption>();
      O->Option = Kind;
      O->Enabled = Enabled;
      O->Value = Value;
      Sock.DelayedOption(std::move(O));
    };
    Sock.SetSizeRecvBuffer(8192);
    Sock.SetSizeRecvBuffer(20000);  // asked later, so it wins
    Sock.SetSizeSendBuffer(16384);
    Add(SOT_Linger, true, 2500);
    Add(SOT_RecvTimeout, false, 1500);
    Add(SOT_SendTimeout, false, 2000);
    Add(SOT_Reuse, true, 0);
    Add(SOT_TTL, false, 33);
    Add(SOT_Broadcast, true, 0);
    Add(SOT_MulticastTTL, false, 7);
    Add(SOT_MulticastLoop, false, 0);
    Add(SOT_NonBlock, true, 0);
    EXPECT_EQ(Sock.QueuedOptions(), 12u);

    std::vector<std::pair<std::string, int>> Seen;
    Sock.SetOnCreateSocket([&](TBlockSocket* S) {
      const int fd = Fd(*S);
      Seen = {{"rcvbuf", IntOpt(fd, SOL_SOCKET, SO_RCVBUF)},
              {"sndbuf", IntOpt(fd, SOL_SOCKET, SO_SNDBUF)},
              {"reuse", IntOpt(fd, SOL_SOCKET, SO_REUSEADDR)},
              {"broadcast", IntOpt(fd, SOL_SOCKET, SO_BROADCAST)},
              {"ttl", V6 ? IntOpt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS) : IntOpt(fd, IPPROTO_IP, IP_TTL)},
              {"mttl", V6 ? IntOpt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS) : IntOpt(fd, IPPROTO_IP, IP_MULTICAST_TTL)},
              {"mloop", V6 ? IntOpt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP) : IntOpt(fd, IPPROTO_IP, IP_MULTICAST_LOOP)},
              {"nonblock", (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0}};
      linger Li{};
      socklen_t L = sizeof Li;
      ::getsockopt(fd, SOL_SOCKET, SO_LINGER, &Li, &L);
      Seen.emplace_back("linger", Li.l_onoff ? Li.l_linger : -1);
      timeval Tv{};
      L = sizeof Tv;
      ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &Tv, &L);
      Seen.emplace_back("rcvtimeo", static_cast<int>(Tv.tv_sec * 1000 + Tv.tv_usec / 1000));
      L = sizeof Tv;
      ::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &Tv, &L);
      Seen.emplace_back("sndtimeo", static_cast<int>(Tv.tv_sec * 1000 + Tv.tv_usec / 1000));
    });
    Sock.Bind(Host, "0");
    ASSERT_EQ(Sock.LastError(), 0) << Sock.LastErrorDesc();
    EXPECT_EQ(Sock.QueuedOptions(), 0u);
    EXPECT_TRUE(Sock.NonBlockMode());
    // Linux doubles buffer sizes for its bookkeeping.
    const std::vector<std::pair<std::string, int>> Want = {
        {"rcvbuf", 40000}, {"sndbuf", 32768}, {"reuse", 1},  {"broadcast", 1},   {"ttl", 33},       {"mttl", 7},
        {"mloop", 0},      {"nonblock", 1},   {"linger", 2}, {"rcvtimeo", 1500}, {"sndtimeo", 2000}};
    EXPECT_EQ(Seen, Want);
  }
}

// With a handle an option takes effect at once and is not remembered; a close
// discards what is queued. Neither reaches the next handle of the object.
TEST(BlockSocketOptions, ImmediateOptionsAndQueueDoNotOutliveTheHandle) {
  TListener L("127.0.0.1");
  TTcpSocket Client;
  Client.Connect("127.0.0.1", L.Port());
  ASSERT_EQ(Client.LastError(), 0);
  const int Default = IntOpt(Fd(Client), SOL_SOCKET, SO_RCVBUF);
  Client.SetSizeRecvBuffer(12345);
  EXPECT_EQ(IntOpt(Fd(Client), SOL_SOCKET, SO_RCVBUF), 24690);
  EXPECT_EQ(Client.QueuedOptions(), 0u);

  Client.CloseSocket();
  Client.SetSizeRecvBuffer(23456);
  EXPECT_EQ(Client.QueuedOptions(), 1u);
  Client.CloseSocket();
  EXPECT_EQ(Client.QueuedOptions(), 0u);

  Client.Connect("127.0.0.1", L.Port());
  ASSERT_EQ(Client.LastError(), 0);
  EXPECT_EQ(IntOpt(Fd(Client), SOL_SOCKET, SO_RCVBUF), Default);
}

// A rejected option changes nothing visible.
TEST(BlockSocketOptions, RejectedOptionIsSilent) {
  TStatusLog Log;
  TTcpSocket Client;
  TListener L("127.0.0.1");
  Client.Connect("127.0.0.1", L.Port());
  Log.Attach(Client);
  auto O = std::make_unique<TTolvexOption>();
  O->Option = SOT_TTL;
  O->Value = 100000;  // outside 1..255
  Client.DelayedOption(std::move(O));
  EXPECT_EQ(Client.LastError(), 0);
  EXPECT_TRUE(Log.Events.empty());
}

TEST(BlockSocketClose, CloseReleasesHandleAndSignalsEveryTime) {
  TStatusLog Log;
  TTcpSocket Client;
  Log.Attach(Client);
  TListener L("127.0.0.1");
  Client.Connect("127.0.0.1", L.Port());
  const int fd = Fd(Client);
  Log.Events.clear();
  Client.CloseSocket();
  EXPECT_EQ(Client.Socket(), INVALID_SOCKET);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor closed";
  Client.CloseSocket();
  EXPECT_EQ(Log.Reasons(), (std::vector<int>{HR_SocketClose, HR_SocketClose}));
  EXPECT_EQ(Log.Events[0].second, "");

  // The object is reusable: the next connect makes a fresh handle.
  Client.Connect("127.0.0.1", L.Port());
  EXPECT_EQ(Client.LastError(), 0);
  EXPECT_NE(Client.Socket(), INVALID_SOCKET);
}

// Without a handle every operation ends in an error code, never in a call on
// a stale or random descriptor.
TEST(BlockSocketClose, OperationsWithoutHandleGiveErrors) {
  TTcpSocket Sock;
  TListener L("127.0.0.1");
  Sock.Connect("127.0.0.1", L.Port());
  Sock.CloseSocket();
  char Buf[4] = {};
  struct TCase {
    const char* Name;
    std::function<int32_t()> Run;
  };
  const std::vector<TCase> Cases = {
      {"Listen",
       [&] {
         Sock.Listen();
         return 0;
       }},
      {"Accept", [&] { return Sock.Accept() == INVALID_SOCKET ? -1 : 0; }},
      {"SendBufferTo", [&] { return Sock.SendBufferTo("abc", 3); }},
      {"RecvBufferFrom", [&] { return Sock.RecvBufferFrom(Buf, 4); }},
      {"RecvPacket", [&] { return Sock.RecvPacket(100).empty() ? -1 : 0; }},
      {"PeekByte", [&] { return Sock.PeekByte(100) == 0 ? -1 : 0; }},
      // A paced read asks the waiting count and waits for readiness first.
      {"RecvPacket paced",
       [&] {
         Sock.SetMaxRecvBandwidth(1 << 20);
         const bool Empty = Sock.RecvPacket(100).empty();
         Sock.SetMaxRecvBandwidth(0);
         return Empty ? -1 : 0;
       }},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    const int32_t R = C.Run();
    EXPECT_TRUE(std::string(C.Name) == "Listen" || R == -1);
    EXPECT_EQ(Sock.LastError(), WSAENOTSOCK);
    EXPECT_EQ(Sock.Socket(), INVALID_SOCKET);
  }
  Sock.GetSins();
  EXPECT_EQ(Sock.LocalSin().AddressFamily(), 0);
  EXPECT_EQ(Sock.GetRemoteSinIP(), "");
  EXPECT_EQ(Sock.SendCounter(), 0);
  EXPECT_EQ(Sock.RecvCounter(), 0);
}

// A wait on a closed socket must not watch the descriptor number the handle
// had: the system hands it to the next socket at once.
TEST(BlockSocketClose, WaitAfterCloseDoesNotWatchAReusedDescriptor) {
  TTcpSocket Fresh;
  EXPECT_FALSE(Fresh.CanRead(0));
  EXPECT_EQ(Fresh.LastError(), WSAENOTSOCK);

  TListener L("127.0.0.1");
  TTcpSocket Closed;
  Closed.Connect("127.0.0.1", L.Port());
  ASSERT_EQ(Closed.LastError(), 0);
  TTcpSocket First;
  First.SetSocket(L.Sock.Accept());
  const TSocket Old = Closed.Socket();
  Closed.CloseSocket();
  // The next socket takes the lowest free number: the one just released.
  TTcpSocket Reuser;
  Reuser.Connect("127.0.0.1", L.Port());
  ASSERT_EQ(Reuser.Socket(), Old);
  TTcpSocket Server;
  Server.SetSocket(L.Sock.Accept());
  Server.SendString("data for the new owner");

  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Closed.CanRead(3000));
  EXPECT_EQ(Closed.LastError(), WSAENOTSOCK);
  EXPECT_FALSE(Closed.CanWrite(3000));
  EXPECT_EQ(Closed.LastError(), WSAENOTSOCK);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(2));
  EXPECT_TRUE(Reuser.CanRead(3000));
}

// One object serving connections one after another: bytes the last client
// sent past its last line, and a line end split over its packets, are not
// handed out on the next client's connection.
TEST(BlockSocketAccept, AnAdoptedConnectionStartsWithAnEmptyLineBuffer) {
  TListener L("127.0.0.1");
  TTcpSocket Server;
  Server.SetConvertLineEnd(true);
  // The second client's LF ends an empty line of its own, not the first
  // client's CR.
  const std::pair<std::string, std::string> Cases[] = {{"first\rleft over", "first"}, {"\nsecond\r\n", ""}};
  for (const auto& [Sent, Expected] : Cases) {
    SCOPED_TRACE(Sent);
    TTcpSocket Client;
    Client.Connect("127.0.0.1", L.Port());
    ASSERT_EQ(Client.LastError(), 0);
    Server.SetSocket(L.Sock.Accept());
    ASSERT_EQ(Server.LastError(), 0);
    EXPECT_EQ(Server.LineBufferSize(), 0u);
    EXPECT_FALSE(Server.LastCR());
    Client.SendString(Sent);
    EXPECT_EQ(Server.RecvString(3000), Expected);
    Server.CloseSocket();
  }
}

// Accept reports its own outcome: a stale error from an earlier call must not
// be raised over a good accept (the new connection would be lost).
TEST(BlockSocketAccept, GoodAcceptClearsStaleError) {
  TListener L("127.0.0.1");
  L.Sock.SendBufferTo("x", 1);  // fails on a listening socket
  ASSERT_NE(L.Sock.LastError(), 0);
  L.Sock.SetRaiseExcept(true);
  TTcpSocket Client;
  Client.Connect("127.0.0.1", L.Port());
  TSocket H = INVALID_SOCKET;
  EXPECT_NO_THROW(H = L.Sock.Accept());
  EXPECT_NE(H, INVALID_SOCKET);
  EXPECT_EQ(L.Sock.LastError(), 0);
  TTcpSocket Server;
  Server.SetSocket(H);  // owns and closes it
}

TEST(BlockSocketListen, ListenWithoutBindIsReported) {
  TStatusLog Log;
  TTcpSocket Sock;
  Log.Attach(Sock);
  Sock.Listen();
  EXPECT_NE(Sock.LastError(), 0);
  EXPECT_EQ(Log.Reasons(), (std::vector<int>{HR_Error, HR_Listen}));
}

struct TDatagramCase {
  const char* Host;
};
class Datagrams : public testing::TestWithParam<TDatagramCase> {};

TEST_P(Datagrams, SendToAndReplyToSender) {
  const std::string Host = GetParam().Host;
  TUdpSocket Receiver;
  Receiver.Bind(Host, "0");
  ASSERT_EQ(Receiver.LastError(), 0) << Receiver.LastErrorDesc();
  // A receive that gets nothing must not hang the test.
  auto Timeout = std::make_unique<TTolvexOption>();
  Timeout->Option = SOT_RecvTimeout;
  Timeout->Value = 5000;
  Receiver.DelayedOption(std::move(Timeout));

  TStatusLog Log;
  std::vector<std::string> Monitor;
  TUdpSocket Sender;
  Sender.Connect(Host, std::to_string(Receiver.GetLocalSinPort()));
  ASSERT_EQ(Sender.LastError(), 0);
  Log.Attach(Sender);
  Sender.SetOnMonitor([&](TBlockSocket*, bool W, const void* B, int32_t N) {
    Monitor.push_back((W ? "W:" : "R:") + std::string(static_cast<const char*>(B), static_cast<size_t>(N)));
  });
  Receiver.SetOnMonitor(Sender.OnMonitor());

  EXPECT_EQ(Sender.SendBufferTo("hello", 5), 5);
  EXPECT_EQ(Sender.SendCounter(), 5);
  EXPECT_EQ(Log.Events, (std::vector<TEvent>{{HR_WriteCount, "5"}}));

  char Buf[64] = {};
  ASSERT_EQ(Receiver.RecvBufferFrom(Buf, sizeof Buf), 5) << Receiver.LastErrorDesc();
  EXPECT_EQ(std::string(Buf, 5), "hello");
  EXPECT_EQ(Receiver.RecvCounter(), 5);
  EXPECT_EQ(Receiver.GetRemoteSinPort(), Sender.GetLocalSinPort()) << "sender stored as peer";
  EXPECT_EQ(Receiver.GetRemoteSinIP(), Host);

  ASSERT_EQ(Receiver.SendBufferTo("pong!!", 6), 6);
  ASSERT_EQ(Sender.RecvBufferFrom(Buf, sizeof Buf), 6);
  EXPECT_EQ(std::string(Buf, 6), "pong!!");
  EXPECT_EQ(Log.Events.back(), TEvent(HR_ReadCount, "6"));
  EXPECT_EQ(Monitor, (std::vector<std::string>{"W:hello", "R:hello", "W:pong!!", "R:pong!!"}));
}

INSTANTIATE_TEST_SUITE_P(Loopback, Datagrams, testing::Values(TDatagramCase{"127.0.0.1"}, TDatagramCase{"::1"}),
                         [](const auto& I) { return std::string(I.param.Host[0] == ':' ? "IPv6" : "IPv4"); });

TEST(BlockSocketDatagram, FailedSendLeavesCounterAndReportsOnlyError) {
  TStatusLog Log;
  TUdpSocket Sock;
  Sock.Bind("127.0.0.1", "0");
  ASSERT_EQ(Sock.LastError(), 0);
  Log.Attach(Sock);
  // No peer was ever stored: the destination record is empty.
  EXPECT_EQ(Sock.SendBufferTo("abc", 3), -1);
  EXPECT_NE(Sock.LastError(), 0);
  EXPECT_EQ(Sock.SendCounter(), 0);
  EXPECT_EQ(Log.Reasons(), (std::vector<int>{HR_Error}));

  // A negative length is refused before it reaches the platform.
  char Buf[4];
  EXPECT_EQ(Sock.RecvBufferFrom(Buf, -1), -1);
  EXPECT_EQ(Sock.LastError(), WSAEINVAL);
  EXPECT_EQ(Sock.SendBufferTo(Buf, -5), -1);
  EXPECT_EQ(Sock.LastError(), WSAEINVAL);
}

TEST(BlockSocketDatagram, StopFlagAbortsBeforeAnyByteMoves) {
  TUdpSocket Receiver;
  Receiver.Bind("127.0.0.1", "0");
  TUdpSocket Sender;
  Sender.Connect("127.0.0.1", std::to_string(Receiver.GetLocalSinPort()));
  Sender.SetStopFlag(true);
  Sender.SetRaiseExcept(true);
  try {
    Sender.SendBufferTo("abc", 3);
    FAIL() << "no exception";
  } catch (const ETolvexError& E) {
    EXPECT_EQ(E.ErrorCode(), WSAECONNABORTED);
    EXPECT_EQ(E.ErrorMessage(), "Software caused connection abort");
  }
  EXPECT_FALSE(Sender.StopFlag());
  EXPECT_EQ(Sender.SendCounter(), 0);
  char Buf[4];
  EXPECT_EQ(::recv(Fd(Receiver), Buf, sizeof Buf, MSG_DONTWAIT), -1) << "nothing was sent";
}

// Descriptor numbers past 1023 (where fd_set-based waits break) work for
// creation, connect, accept, adoption and datagrams.
TEST(BlockSocketHandles, DescriptorsAbove1023) {
  rlimit Lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &Lim), 0);
  if (Lim.rlim_cur < 1200) {
    rlimit Raised = Lim;
    Raised.rlim_cur = std::min<rlim_t>(Lim.rlim_max, 1200);
    if (Raised.rlim_cur < 1200 || ::setrlimit(RLIMIT_NOFILE, &Raised) != 0) GTEST_SKIP() << "descriptor limit too low";
  }
  std::vector<int> Filler;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Filler.push_back(fd);
    if (fd >= 1030) break;
  }
  {
    TListener L("127.0.0.1");
    EXPECT_GT(L.Sock.Socket(), 1023u);
    TTcpSocket Client;
    Client.Connect("127.0.0.1", L.Port());
    ASSERT_EQ(Client.LastError(), 0) << Client.LastErrorDesc();
    EXPECT_GT(Client.Socket(), 1023u);
    TTcpSocket Server;
    Server.SetSocket(L.Sock.Accept());
    EXPECT_GT(Server.Socket(), 1023u);
    EXPECT_EQ(Server.GetRemoteSinPort(), Client.GetLocalSinPort());

    TUdpSocket A, B;
    A.Bind("127.0.0.1", "0");
    B.Connect("127.0.0.1", std::to_string(A.GetLocalSinPort()));
    EXPECT_EQ(B.SendBufferTo("x", 1), 1);
    char Buf[2];
    EXPECT_EQ(A.RecvBufferFrom(Buf, 2), 1);
  }
  for (int fd : Filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &Lim);
}

TEST(BlockSocketNames, ResolutionHelpers) {
  TTcpSocket Sock;
  EXPECT_EQ(Sock.ResolveName("no-such-host.invalid"), "0.0.0.0");
  TStringList List{"stale"};
  Sock.ResolveNameToIP("no-such-host.invalid", List);
  EXPECT_EQ(List, TStringList{"0.0.0.0"});
  Sock.ResolveNameToIP("127.0.0.1", List);
  EXPECT_EQ(List, TStringList{"127.0.0.1"});
  EXPECT_EQ(Sock.ResolvePort("8080"), 8080);
  EXPECT_EQ(Sock.ResolvePort("0"), 0);
  EXPECT_EQ(Sock.ResolveIPToName("127.0.0.1"), "localhost");
  // A name is first turned into its address.
  EXPECT_EQ(Sock.ResolveIPToName("localhost"), "localhost");
  EXPECT_FALSE(Sock.LocalName().empty());
  Sock.SetFamily(SF_IP4);
  EXPECT_EQ(Sock.ResolveName("localhost"), "127.0.0.1");
  EXPECT_EQ(Sock.LastError(), 0) << "resolution helpers set no error";
}

}  // namespace
