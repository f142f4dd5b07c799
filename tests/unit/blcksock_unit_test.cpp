// The socket object without a network: error model, stop flag, hooks, the
// option queue, close and destruction.
#include <tolvex/blcksock.h>
#include <tolvex/tolvexutil.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace tolvex;

namespace {

class TProbe : public TBlockSocket {
public:
  void SetError(int32_t Code) { FLastError = Code; }
  void SetRawFamily(TSocketFamily Value) { FFamily = Value; }
  size_t QueuedOptions() const { return FDelayedOptions.size(); }
};

using TEvent = std::pair<THookSocketReason, std::string>;

struct TStatusLog {
  std::vector<TEvent> Events;
  void Attach(TBlockSocket& Sock) {
    Sock.SetOnStatus([this](TBlockSocket*, THookSocketReason R, const std::string& V) { Events.emplace_back(R, V); });
  }
};

TEST(BlockSocketErrors, ExceptCheckReportsAndRaisesOnlyRealErrors) {
  struct TCase {
    int32_t Code;
    const char* Desc;
    bool Reported;
  };
  const TCase Cases[] = {
      {0, "", false},
      {WSAEWOULDBLOCK, "Operation would block", false},
      {WSAEINPROGRESS, "Operation now in progress", false},
      {WSAECONNREFUSED, "Connection refused", true},
      {WSAHOST_NOT_FOUND, "Host not found", true},
      {-1, "Other Winsock error (-1)", true},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Code);
    for (bool Raise : {false, true}) {
      TStatusLog Log;
      TProbe Sock;
      Log.Attach(Sock);
      Sock.SetRaiseExcept(Raise);
      Sock.SetError(C.Code);
      bool Thrown = false;
      try {
        Sock.ExceptCheck();
      } catch (const ETolvexError& E) {
        Thrown = true;
        EXPECT_EQ(E.ErrorCode(), C.Code);
        EXPECT_EQ(E.ErrorMessage(), C.Desc);
        EXPECT_EQ(std::string(E.what()), "Tolvex TCP/IP Socket error " + std::to_string(C.Code) + ": " + C.Desc);
      }
      EXPECT_EQ(Thrown, Raise && C.Reported);
      EXPECT_EQ(Sock.LastError(), C.Code) << "the report does not clear the error";
      EXPECT_EQ(Sock.LastErrorDesc(), C.Desc);
      if (C.Reported)
        EXPECT_EQ(Log.Events, (std::vector<TEvent>{{HR_Error, std::to_string(C.Code) + "," + C.Desc}}));
      else
        EXPECT_TRUE(Log.Events.empty());
    }
  }
}

TEST(BlockSocketErrors, SockCheckCountsOnlyMinusOneAsFailure) {
  TStatusLog Log;
  TProbe Sock;
  Log.Attach(Sock);
  WSASetLastError(WSAECONNRESET);
  EXPECT_EQ(Sock.SockCheck(SOCKET_ERROR), WSAECONNRESET);
  EXPECT_EQ(Sock.LastErrorDesc(), "Connection reset by peer");
  for (int32_t Result : {0, 5, -2}) {
    WSASetLastError(WSAECONNRESET);
    EXPECT_EQ(Sock.SockCheck(Result), 0) << Result;
    EXPECT_EQ(Sock.LastErrorDesc(), "");
  }
  EXPECT_TRUE(Log.Events.empty()) << "SockCheck only classifies";
  Sock.SetError(WSAETIMEDOUT);
  Sock.ResetLastError();
  EXPECT_EQ(Sock.LastError(), 0);
}

// A hook may request the stop; the next polling point aborts with 10053 and
// clears the request.
// The limiter's mark is a tick. One more than half the counter's range ahead
// is the same distance behind: the counter has wrapped since the mark was
// set (every 49.7 days of uptime), and the next transfer is not held back.
TEST(BlockSocketBandwidth, AMarkBehindTheTickAcrossItsWrapIsNoWait) {
  const uint32_t Now = GetTick();
  if (Now >= 0x6FFF0000u) GTEST_SKIP() << "the counter is too high to place such a mark above it";
  TProbe Sock;
  std::vector<std::string> Waits;
  Sock.SetOnStatus([&](TBlockSocket* S, THookSocketReason R, const std::string& V) {
    if (R != HR_Wait) return;
    Waits.push_back(V);
    S->SetStopFlag(true);  // a wrong wait ends within 250 ms
  });
  uint32_t Next = Now + 0x90000000u;
  Sock.LimitBandwidth(1000, 1000, Next);
  EXPECT_TRUE(Waits.empty()) << "waited " << Waits.front() << " ms";
  // A fresh socket's mark, 0, is no wait at any value of the counter.
  Next = 0;
  Sock.LimitBandwidth(1000, 1000, Next);
  EXPECT_TRUE(Waits.empty()) << "waited " << Waits.front() << " ms";
  // A mark a little ahead is still waited for.
  Next = GetTick() + 400;
  Sock.LimitBandwidth(1000, 1000, Next);
  EXPECT_EQ(Waits.size(), 1u);
}

// A piece that takes 1.5 ms moves the mark 1 and 2 ms in turn: dropping the
// fraction each time ran 25 MiB/s at 31 and 40 MiB/s at 62.
TEST(BlockSocketBandwidth, FractionsOfAMillisecondAddUp) {
  TProbe Sock;
  int64_t AtLeast = 0;
  int64_t AtMost = 0;
  for (int i = 0; i < 20; ++i) {
    uint32_t Next = GetTick() - 1000;  // behind: no wait
    const uint32_t Before = GetTick();
    Sock.LimitBandwidth(3, 2000, Next);
    const uint32_t After = GetTick();
    AtLeast += static_cast<int32_t>(Next - Before);
    AtMost += static_cast<int32_t>(Next - After);
  }
  EXPECT_GE(AtLeast, 30);
  EXPECT_LE(AtMost, 30);
}

TEST(BlockSocketStop, HeartbeatHookCanStopAndSendReturnsZero) {
  TStatusLog Log;
  TProbe Sock;
  Log.Attach(Sock);
  int Beats = 0;
  Sock.SetOnHeartbeat([&](TBlockSocket* S) {
    ++Beats;
    S->SetStopFlag(true);
  });
  EXPECT_FALSE(Sock.TestStopFlag()) << "no heartbeat while the rate is 0";
  EXPECT_EQ(Beats, 0);

  Sock.SetHeartbeatRate(100);
  EXPECT_TRUE(Sock.TestStopFlag());
  EXPECT_EQ(Beats, 1);
  EXPECT_EQ(Sock.LastError(), WSAECONNABORTED);
  EXPECT_FALSE(Sock.StopFlag());
  EXPECT_EQ(Log.Events, (std::vector<TEvent>{{HR_Error, "10053,Software caused connection abort"}}));

  // A datagram send polls first and returns 0 without touching anything else.
  Sock.SetOnHeartbeat(nullptr);
  Sock.SetStopFlag(true);
  EXPECT_EQ(Sock.SendBufferTo("abc", 3), 0);
  EXPECT_EQ(Sock.LastError(), WSAECONNABORTED);
  EXPECT_FALSE(Sock.StopFlag());
  EXPECT_EQ(Sock.SendCounter(), 0);
}

TEST(BlockSocketHooks, ReadFilterCanShrinkOrRewriteButNeverGrow) {
  struct TCase {
    const char* Name;
    std::function<void(std::string&)> Filter;  // empty: no hook
    std::string In;
    std::string Out;
  };
  const std::vector<TCase> Cases = {
      {"no hook", nullptr, "abcdef", "abcdef"},
      {"rewrite",
       [](std::string& V) {
         for (char& c : V) c = static_cast<char>(c - 32);
       },
       "abcdef", "ABCDEF"},
      {"drop", [](std::string& V) { V = V.substr(0, 1) + V.substr(2, 1) + V.substr(4, 1); }, "abcdef", "ace"},
      {"grow is cut", [](std::string& V) { V = "0123456789" + V; }, "abcd", "0123"},
      {"empty", [](std::string& V) { V.clear(); }, "abc", ""},
      {"binary", [](std::string& V) { V[1] = '\0'; }, std::string("a\x01z", 3), std::string("a\0z", 3)},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Name);
    TProbe Sock;
    if (C.Filter) Sock.SetOnReadFilter([&](TBlockSocket*, std::string& V) { C.Filter(V); });
    std::string Buffer = C.In + "#";  // the byte after Len must stay untouched
    int32_t Len = static_cast<int32_t>(C.In.size());
    Sock.DoReadFilter(Buffer.data(), Len);
    EXPECT_EQ(Len, static_cast<int32_t>(C.Out.size()));
    EXPECT_EQ(Buffer.substr(0, static_cast<size_t>(Len)), C.Out);
    EXPECT_EQ(Buffer.back(), '#');
  }

  TProbe Sock;
  bool Called = false;
  Sock.SetOnReadFilter([&](TBlockSocket*, std::string&) { Called = true; });
  int32_t Len = 0;
  Sock.DoReadFilter(nullptr, Len);
  EXPECT_FALSE(Called) << "nothing received, nothing to filter";
}

TEST(BlockSocketLifeCycle, CloseWithoutHandleDiscardsQueueAndSignalsEachTime) {
  TStatusLog Log;
  {
    TProbe Sock;
    Log.Attach(Sock);
    Sock.SetSizeRecvBuffer(65536);
    Sock.SetSizeSendBuffer(65536);
    Sock.DelayedOption(nullptr);
    EXPECT_EQ(Sock.QueuedOptions(), 2u);
    Sock.SetFamily(SF_IP4);
    Sock.SetRawFamily(SF_IP6);  // as a descendant may do for one handle
    Sock.CloseSocket();
    EXPECT_EQ(Sock.QueuedOptions(), 0u);
    EXPECT_EQ(Sock.Family(), SF_IP4) << "the owner's family comes back";
    Sock.AbortSocket();
    EXPECT_EQ(Sock.Socket(), INVALID_SOCKET);
  }
  // The third close is the destructor's.
  EXPECT_EQ(Log.Events, (std::vector<TEvent>(3, TEvent{HR_SocketClose, ""})));
}

TEST(BlockSocketLifeCycle, DestroyingWithQueuedOptionsFreesThem) {
  // Leak checking under the sanitizer build is what this guards.
  auto Sock = std::make_unique<TProbe>();
  for (int i = 0; i < 5; ++i) Sock->SetSizeRecvBuffer(1024 * i);
  Sock.reset();
}

TEST(BlockSocketBind, AnyAddressOnFreshSocketDoesNothing) {
  TStatusLog Log;
  TProbe Sock;
  Log.Attach(Sock);
  Sock.SetError(WSAETIMEDOUT);
  Sock.Bind(cAnyHost, cAnyPort);
  EXPECT_EQ(Sock.LastError(), 0);
  EXPECT_EQ(Sock.Socket(), INVALID_SOCKET);
  EXPECT_TRUE(Log.Events.empty());
}

TEST(BlockSocketFamily, FamilyToAF) {
  EXPECT_EQ(TBlockSocket::FamilyToAF(SF_Any), cAF_UNSPEC);
  EXPECT_EQ(TBlockSocket::FamilyToAF(SF_IP4), cAF_INET);
  EXPECT_EQ(TBlockSocket::FamilyToAF(SF_IP6), cAF_INET6);
}

}  // namespace
