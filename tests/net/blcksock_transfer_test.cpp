// Sending, receiving, the line buffer and the readiness waits of TBlockSocket,
// over real loopback TCP connections to a scripted peer that writes and
// checks exact bytes.
#include <tolvex/blcksock.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <tolvex/tolvexclasses.h>
#include <tolvex/tolvexutil.h>
#include "full_backlog.h"
#include "scripted_server.h"

using namespace tolvex;
using tolvextest::FullBacklog;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;

// Largest single allocation made while gAllocWatch is on: shows that a read
// does not allocate for bytes that have not arrived. The replacement pair is
// malloc/free throughout, which GCC cannot see through once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<bool> gAllocWatch{false};
// Holds the largest request size seen by the replacement operator new while gAllocWatch is set;
// tests zero it before switching the watch on.
static std::atomic<size_t> gAllocPeak{0};

// Every global allocation in the test binary goes through here; when the watch is on, it raises
// gAllocPeak to n if n is larger, then allocates with malloc so the matching deletes below can use
// free.
void* operator new(size_t n) {
  if (gAllocWatch.load(std::memory_order_relaxed)) {
    size_t seen = gAllocPeak.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads `seen` on failure, so the loop re-checks n against the newest
    // peak and also retries spurious failures; it ends once the peak is at least n.
    while (n > seen && !gAllocPeak.compare_exchange_weak(seen, n)) {
    }
  }
  // A zero-byte request is rounded up to one byte, because malloc(0) may return null, and that
  // would be taken for an allocation failure and thrown as bad_alloc.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both the plain and the sized delete free with std::free, pairing with the malloc in operator new
// above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

// The base class creates handles of type 0; give it TCP and a view of the
// line buffer.
class TStreamSocket : public TBlockSocket {
public:
  // With these two overrides, every handle the base class creates for this socket is a TCP stream.
  int32_t GetSocketType() override { return cSOCK_STREAM; }
  int32_t GetSocketProtocol() override { return cIPPROTO_TCP; }
  // Returns only the unread part of the line buffer, from FBufferPos onward, so bytes already
  // handed out by reads are not shown.
  std::string Buffered() const { return FBuffer.substr(FBufferPos); }
};

using Clock = std::chrono::steady_clock;
// Whole milliseconds on the steady clock since t, truncated by duration_cast; timing checks use it
// with wide margins.
int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Builds a byte string from integer values; values from 128 to 255 are narrowed to char, so
// Bytes({0xFE}) is the single byte 0xFE.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Records every status callback as a (reason, value) pair in arrival order; tests declare it
// before the socket, so it outlives the socket that holds the lambda capturing `this`.
struct StatusLog {
  std::vector<std::pair<THookSocketReason, std::string>> events;
  void Attach(TBlockSocket& s) {
    s.SetOnStatus([this](TBlockSocket*, THookSocketReason r, const std::string& v) { events.emplace_back(r, v); });
  }
  // Returns the values of one reason only, in the order they were reported, e.g. the byte counts
  // of each HR_WriteCount.
  std::vector<std::string> Values(THookSocketReason r) const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e.first == r) out.push_back(e.second);
    return out;
  }
};

// Connects to the scripted server's host and port text; ASSERT_EQ on failure returns from this
// helper only, and the test body then goes on.
void ConnectTo(TBlockSocket& sock, const ScriptedServer& server) {
  sock.Connect(server.Host(), server.PortText());
  ASSERT_EQ(sock.LastError(), 0) << sock.LastErrorDesc();
}

// Stops the server once it has taken `connections` connections, so every
// script has run to its end and recorded what the client sent.
void Finish(ScriptedServer& server, int connections) {
  // Polls for up to 500 × 10 ms = 5 s until the server has accepted `connections` connections,
  // then stops it even if the count was not reached.
  for (int i = 0; i < 500 && server.Accepted() < connections; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  server.Stop();
}

// A peer that sends `parts` one after another, each after the client has
// sent one byte, so every part arrives as a packet of its own. Closes after
// the last part.
ScriptedServer::Script Stepwise(std::vector<std::string> parts) {
  // The parts are captured by value, so the script can run after the caller's vector is gone; a
  // missing request byte within 5 s ends the script without sending the rest, and RecvAll
  // afterwards drains what the client sends until it closes.
  return [parts](ScriptConn& c) {
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0 && c.RecvExact(1, 5000).size() != 1) return;
      c.Send(parts[i]);
    }
    c.RecvAll(5000);
  };
}

// ---------------------------------------------------------------------------
// Sending

TEST(BlockSocketSend, LargeBufferGoesOutInPiecesOfSendMaxChunk) {
  // 3 × 65536 + 3392 = 200000 bytes, which is three full 64 KiB pieces and a short fourth piece of
  // 3392 bytes.
  const size_t total = 3 * 65536 + 3392;
  // The peer reads exactly `total` bytes, so the check at the end sees the whole buffer in order.
  ScriptedServer server([total](ScriptConn& c) { c.RecvExact(total, 10000); });
  StatusLog log;
  std::vector<int32_t> monitored;
  TStreamSocket sock;
  ConnectTo(sock, server);
  log.Attach(sock);
  // Only writes are recorded; the single expected entry shows the monitor sees the whole buffer
  // once, while HR_WriteCount reports each piece.
  sock.SetOnMonitor([&](TBlockSocket*, bool writing, const void*, int32_t len) {
    if (writing) monitored.push_back(len);
  });

  std::string data(total, '\0');
  // The pattern i * 7 + i / 251 does not repeat with the 64 KiB piece size, so a piece sent twice,
  // dropped or out of order would change the received bytes.
  for (size_t i = 0; i < total; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  EXPECT_EQ(sock.SendBuffer(data.data(), static_cast<int32_t>(total)), static_cast<int32_t>(total));
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_EQ(sock.SendCounter(), static_cast<int32_t>(total));
  // One status per piece with its size as text: 65536, 65536, 65536, then the remaining 3392.
  EXPECT_EQ(log.Values(HR_WriteCount), (std::vector<std::string>{"65536", "65536", "65536", "3392"}));
  EXPECT_EQ(monitored, std::vector<int32_t>{static_cast<int32_t>(total)});
  sock.CloseSocket();
  Finish(server, 1);
  EXPECT_EQ(server.ReceivedOn(0), data);
}

// Two sends that put nothing on the wire: a zero length, and a piece size of zero. Both return 0
// with no error.
TEST(BlockSocketSend, EmptyAndZeroChunkSendsNothing) {
  ScriptedServer server([](ScriptConn& c) { c.RecvAll(5000); });
  StatusLog log;
  std::vector<int32_t> monitored;
  TStreamSocket sock;
  ConnectTo(sock, server);
  log.Attach(sock);
  sock.SetOnMonitor([&](TBlockSocket*, bool, const void*, int32_t len) { monitored.push_back(len); });

  // An error of an earlier call is neither kept nor reported again.
  EXPECT_EQ(sock.RecvPacket(0), "");
  // Reading with a zero timeout from a silent peer leaves WSAETIMEDOUT set, so the next check can
  // show that an empty send resets it.
  ASSERT_EQ(sock.LastError(), WSAETIMEDOUT);
  // The number of error statuses so far; it must not grow, since the empty send reports no error.
  const size_t errors = log.Values(HR_Error).size();
  // A zero length sends nothing and returns 0; the pointer is never read.
  EXPECT_EQ(sock.SendBuffer("x", 0), 0);
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_EQ(log.Values(HR_Error).size(), errors);
  // With a piece size of 0 the three bytes go nowhere: 0 is returned, the monitor still sees the
  // call with length 3, and no HR_WriteCount is reported.
  sock.SetSendMaxChunk(0);
  EXPECT_EQ(sock.SendBuffer("abc", 3), 0);
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_EQ(monitored, (std::vector<int32_t>{0, 3}));
  EXPECT_TRUE(log.Values(HR_WriteCount).empty());
  // With the piece size back at 64 KiB, "end" is the only data the peer ever receives, which
  // proves the two earlier calls sent nothing.
  sock.SetSendMaxChunk(c64k);
  sock.SendString("end");
  sock.CloseSocket();
  Finish(server, 1);
  EXPECT_EQ(server.ReceivedOn(0), "end");
}

// Each row names a send call and the exact bytes it must put on the wire, on its own connection.
TEST(BlockSocketSend, WireForms) {
  // Makes a memory stream holding `content` with its position set to `pos`; the stream sends write
  // only the bytes from that position on.
  auto stream = [](const std::string& content, int64_t pos) {
    auto m = std::make_shared<TMemoryStream>();
    m->Write(content.data(), static_cast<int32_t>(content.size()));
    m->SetPosition(pos);
    return m;
  };
  struct Case {
    const char* name;
    std::function<void(TBlockSocket&)> send;
    std::string wire;
  };
  // Integers and counts go out as 4 bytes, low byte first, except SendStreamIndy, whose count is
  // high byte first; SendStreamRaw sends no count, and a stream already at its end sends nothing
  // at all, not even a zero count.
  const std::vector<Case> cases = {
      {"byte", [](TBlockSocket& s) { s.SendByte(0xFE); }, Bytes({0xFE})},
      {"string", [](TBlockSocket& s) { s.SendString(std::string("a\0b", 3)); }, std::string("a\0b", 3)},
      {"empty string", [](TBlockSocket& s) { s.SendString(""); }, ""},
      {"integer 1", [](TBlockSocket& s) { s.SendInteger(1); }, Bytes({1, 0, 0, 0})},
      {"integer -2", [](TBlockSocket& s) { s.SendInteger(-2); }, Bytes({0xFE, 0xFF, 0xFF, 0xFF})},
      {"integer", [](TBlockSocket& s) { s.SendInteger(0x01020304); }, Bytes({4, 3, 2, 1})},
      {"block", [](TBlockSocket& s) { s.SendBlock("abc"); }, Bytes({3, 0, 0, 0}) + "abc"},
      {"empty block", [](TBlockSocket& s) { s.SendBlock(""); }, Bytes({0, 0, 0, 0})},
      {"stream", [&](TBlockSocket& s) { s.SendStream(*stream("hello", 0)); }, Bytes({5, 0, 0, 0}) + "hello"},
      {"stream indy", [&](TBlockSocket& s) { s.SendStreamIndy(*stream("hello", 0)); }, Bytes({0, 0, 0, 5}) + "hello"},
      {"stream raw", [&](TBlockSocket& s) { s.SendStreamRaw(*stream("hello", 0)); }, "hello"},
      {"stream from position", [&](TBlockSocket& s) { s.SendStream(*stream("hello", 2)); },
       Bytes({3, 0, 0, 0}) + "llo"},
      {"stream at end", [&](TBlockSocket& s) { s.SendStream(*stream("hello", 5)); }, ""},
      {"stream in small pieces",
       [&](TBlockSocket& s) {
         // Two-byte pieces change how the data is split into sends, not the bytes on the wire.
         s.SetSendMaxChunk(2);
         s.SendStreamIndy(*stream("hello", 0));
       },
       Bytes({0, 0, 0, 5}) + "hello"},
  };
  // Each connection's script drains until the client closes, so ReceivedOn(i) holds everything one
  // case sent.
  ScriptedServer server([](ScriptConn& c) { c.RecvAll(5000); });
  // Each case connects only after the previous one has closed, so connection i belongs to
  // cases[i].
  for (const auto& tc : cases) {
    TStreamSocket sock;
    ConnectTo(sock, server);
    tc.send(sock);
    EXPECT_EQ(sock.LastError(), 0) << tc.name;
    sock.CloseSocket();
  }
  // Waits until every case's connection has been accepted, so all scripts have recorded their
  // bytes before the comparison.
  Finish(server, static_cast<int>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(server.ReceivedOn(i), cases[i].wire) << cases[i].name;
}

// SendStream with a 4-byte piece size: the stream's position ends at its size, and the 4-byte
// count travels with the data.
TEST(BlockSocketSend, StreamIsLeftAfterTheLastPieceAndPrefixTravelsWithTheFirst) {
  ScriptedServer server([](ScriptConn& c) { c.RecvAll(5000); });
  StatusLog log;
  TStreamSocket sock;
  ConnectTo(sock, server);
  log.Attach(sock);
  TMemoryStream m;
  m.Write("0123456789", 10);
  m.SetPosition(0);
  sock.SetSendMaxChunk(4);
  sock.SendStream(m);
  // The stream is read to its end, 10 bytes, even though the piece size is only 4.
  EXPECT_EQ(m.Position(), 10);
  // prefix + first piece go out in one send call, then the rest.
  EXPECT_EQ(log.Values(HR_WriteCount), (std::vector<std::string>{"4", "4", "4", "2"}));
  sock.CloseSocket();
  Finish(server, 1);
  EXPECT_EQ(server.ReceivedOn(0), Bytes({10, 0, 0, 0}) + "0123456789");
}

// A stop flag set before a send makes that send fail with 10053 (WSAECONNABORTED) and clears the
// flag.
TEST(BlockSocketSend, StopFlagBeforeSendAbortsWith10053) {
  ScriptedServer server([](ScriptConn& c) { c.RecvAll(5000); });
  TStreamSocket sock;
  ConnectTo(sock, server);
  sock.SetStopFlag(true);
  sock.SendString("lost");
  EXPECT_EQ(sock.LastError(), WSAECONNABORTED);
  // The flag was consumed by the failed send, so the following send is not aborted.
  EXPECT_FALSE(sock.StopFlag());
  sock.SendString("kept");
  EXPECT_EQ(sock.LastError(), 0);
  sock.CloseSocket();
  Finish(server, 1);
  // Only "kept" reached the peer, so the aborted send put none of its bytes on the wire.
  EXPECT_EQ(server.ReceivedOn(0), "kept");
}

// The peer resets the connection at once; 64 KiB sends are repeated up to 100 times until one
// fails. Reaching the check at all shows that no SIGPIPE ended the process.
TEST(BlockSocketSend, SendToClosedPeerFailsWithoutSignal) {
  ScriptedServer server([](ScriptConn& c) { c.Reset(); });
  TStreamSocket sock;
  ConnectTo(sock, server);
  std::string chunk(65536, 'x');
  int32_t err = 0;
  for (int i = 0; i < 100 && err == 0; ++i) {
    sock.SendString(chunk);
    err = sock.LastError();
  }
  // Which of the three codes shows up depends on when the reset is seen, so any of them is
  // accepted.
  EXPECT_TRUE(err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAESHUTDOWN) << err;
  sock.CloseSocket();
}

// A non-blocking handle: a full send queue is waited on for
// NonblockSendTimeout, then the send stops with 10060 and counts what went out.
// A peer that accepts and does not read holds a send no longer than
// NonblockSendTimeout (or the deadline), on a blocking handle as on a
// non-blocking one; what went out is counted and arrives whole.
TEST(BlockSocketSend, PeerThatDoesNotReadEndsTheSendWith10060) {
  // One way of getting a send stuck on a peer that does not read, with the send timeout and an
  // optional deadline.
  struct Case {
    const char* name;
    bool nonBlock;
    int32_t sendTimeout;
    int32_t deadlineIn;  // ms from the start, 0 = none
  };
  // The third row sets a send timeout of 60 s and a deadline of 400 ms, so only the deadline can
  // end the send in time.
  const Case cases[] = {
      {"non-blocking handle", true, 300, 0},
      {"blocking handle", false, 300, 0},
      {"deadline before the send timeout", false, 60000, 400},
  };
  // 32 MiB is far more than the loopback queues can take while the peer does not read, so the
  // first send has to stop part way.
  const std::string data(32 << 20, 'n');
  for (const Case& k : cases) {
    std::atomic<bool> release{false};
    // The peer does not read until `release` is set, or for at most 2000 × 10 ms = 20 s; after
    // that it drains everything for up to 10 s.
    ScriptedServer server([&](ScriptConn& c) {
      for (int i = 0; i < 2000 && !release; ++i) c.Sleep(10);
      c.RecvAll(10000);
    });
    TStreamSocket sock;
    ConnectTo(sock, server);
    // The non-blocking mode is requested as a delayed option, passed to the socket as an owned
    // object.
    if (k.nonBlock) {
      auto opt = std::make_unique<TTolvexOption>();
      opt->Option = SOT_NonBlock;
      opt->Enabled = true;
      sock.DelayedOption(std::move(opt));
    }
    sock.SetNonblockSendTimeout(k.sendTimeout);
    const auto t0 = Clock::now();
    // SetDeadline takes an absolute GetTick64 time in milliseconds, not a duration.
    if (k.deadlineIn) sock.SetDeadline(GetTick64() + k.deadlineIn);
    const int32_t sent = sock.SendBuffer(data.data(), static_cast<int32_t>(data.size()));
    // Both limits end the send with 10060; only the deadline puts "deadline" into the error text.
    EXPECT_EQ(sock.LastError(), WSAETIMEDOUT) << k.name;
    EXPECT_EQ(sock.LastErrorDesc().find("deadline") != std::string::npos, k.deadlineIn != 0)
        << k.name << ": " << sock.LastErrorDesc();
    EXPECT_GT(sent, 0) << k.name;
    EXPECT_LT(sent, static_cast<int32_t>(data.size())) << k.name;
    // 250 ms rather than 300 leaves room for timer slack; the upper bound shows the wait was not
    // unbounded.
    EXPECT_GE(MsSince(t0), 250) << k.name;
    EXPECT_LT(MsSince(t0), 5000) << k.name;
    // Once the peer reads, the same handle rides over momentarily full queues.
    release = true;
    sock.SetDeadline(0);
    sock.SetNonblockSendTimeout(5000);
    const int32_t more = sock.SendBuffer(data.data(), 4 << 20);
    EXPECT_EQ(sock.LastError(), 0) << k.name;
    EXPECT_EQ(more, 4 << 20) << k.name;
    // SendCounter adds up across calls, including the bytes the timed-out send got out.
    EXPECT_EQ(sock.SendCounter(), sent + more) << k.name;
    sock.CloseSocket();
    Finish(server, 1);
    // The peer got exactly the counted bytes, so the count of a stopped send is exact and nothing
    // is sent twice.
    EXPECT_EQ(server.ReceivedOn(0).size(), static_cast<size_t>(sent + more)) << k.name;
  }
}

// The limiter paces by the size of the previous transfer: generous ranges only.
TEST(BlockSocketSend, BandwidthLimitPacesTheNextSend) {
  // 10000 bytes per second both ways; the wait before a send is derived from the size of the
  // transfer before it.
  ScriptedServer server([](ScriptConn& c) { c.RecvAll(10000); });
  StatusLog log;
  TStreamSocket sock;
  ConnectTo(sock, server);
  log.Attach(sock);
  // SetBandwidth sets the send and receive limits together, as the two checks below show.
  sock.SetBandwidth(10000);
  EXPECT_EQ(sock.MaxSendBandwidth(), 10000);
  EXPECT_EQ(sock.MaxRecvBandwidth(), 10000);
  const std::string data(5000, 'b');
  auto t0 = Clock::now();
  // The first send has no earlier transfer to pace against, so it goes out at once and reports no
  // HR_Wait.
  sock.SendString(data);
  EXPECT_LT(MsSince(t0), 250);
  EXPECT_TRUE(log.Values(HR_Wait).empty());
  t0 = Clock::now();
  // 5000 bytes at 10000 bytes per second call for about 500 ms of pause before this send, hence
  // the 350 to 3000 ms window.
  sock.SendString(data);
  const int64_t waited = MsSince(t0);
  EXPECT_GE(waited, 350);
  EXPECT_LT(waited, 3000);
  const auto waits = log.Values(HR_Wait);
  ASSERT_EQ(waits.size(), 1u);
  // The HR_Wait value is the wait in milliseconds as text; it is expected between 200 and 500.
  const int w = std::stoi(waits[0]);
  EXPECT_GT(w, 200);
  EXPECT_LE(w, 500);
  sock.CloseSocket();
  Finish(server, 1);
  EXPECT_EQ(server.ReceivedOn(0).size(), 10000u);
}

// A stop flag set from the HR_Wait status ends the bandwidth pause early, yet the send still goes
// out; the flag is left set and aborts the following send.
TEST(BlockSocketSend, StopFlagEndsTheBandwidthWaitAndIsActedOnNext) {
  ScriptedServer server([](ScriptConn& c) { c.RecvAll(10000); });
  TStreamSocket sock;
  ConnectTo(sock, server);
  // 1000 bytes per second after 5000 bytes: without the stop, the next send would pause 5 s.
  sock.SetMaxSendBandwidth(1000);  // 5000 bytes: the next send would wait 5 s
  sock.SendString(std::string(5000, 'a'));
  sock.SetOnStatus([](TBlockSocket* s, THookSocketReason r, const std::string&) {
    if (r == HR_Wait) s->SetStopFlag(true);
  });
  const auto t0 = Clock::now();
  // Returning within 2.5 s shows that the 5 s pause was cut short.
  sock.SendString("more");
  EXPECT_LT(MsSince(t0), 2500);
  EXPECT_EQ(sock.LastError(), 0);  // the piece still went out
  EXPECT_TRUE(sock.StopFlag());
  // The hook is removed, so the next send's outcome comes only from the flag already set.
  sock.SetOnStatus(nullptr);
  // The flag left over from the pause aborts this send with 10053, and the peer never gets
  // "never".
  sock.SendString("never");
  EXPECT_EQ(sock.LastError(), WSAECONNABORTED);
  sock.CloseSocket();
  Finish(server, 1);
  EXPECT_EQ(server.ReceivedOn(0), std::string(5000, 'a') + "more");
}

// On a fresh connection the send queue is empty, so CanWrite succeeds at once and reports one
// HR_CanWrite.
TEST(BlockSocketSend, CanWriteOnAConnectedSocket) {
  ScriptedServer server([](ScriptConn& c) { c.RecvAll(5000); });
  StatusLog log;
  TStreamSocket sock;
  ConnectTo(sock, server);
  log.Attach(sock);
  EXPECT_TRUE(sock.CanWrite(1000));
  EXPECT_EQ(log.Values(HR_CanWrite).size(), 1u);
  sock.CloseSocket();
}

// ---------------------------------------------------------------------------
// Receiving: framings

TEST(BlockSocketRecv, WireForms) {
  // Each row names framed bytes the peer sends, the read that takes them apart, and its result as
  // text.
  struct Case {
    const char* name;
    std::string wire;
    std::function<std::string(TStreamSocket&)> read;
    std::string expected;
  };
  auto intText = [](int32_t v) { return std::to_string(v); };
  // The send piece size also sets how many bytes each receive piece of a stream takes; 7 bytes in
  // pieces of 3 come as 3, 3 and 1.
  auto intoStream = [](TStreamSocket& s, bool indy, int32_t chunk) {
    TMemoryStream m;
    s.SetSendMaxChunk(chunk);
    if (indy)
      s.RecvStreamIndy(m, 2000);
    else
      s.RecvStream(m, 2000);
    return m.DataString();
  };
  // RecvByte reads unsigned: byte 0xC3 comes back as 195, not -61; the integer rows use the same
  // low-byte-first order as the send side.
  const std::vector<Case> cases = {
      {"integer 1", Bytes({1, 0, 0, 0}), [&](TStreamSocket& s) { return intText(s.RecvInteger(2000)); }, "1"},
      {"integer -2", Bytes({0xFE, 0xFF, 0xFF, 0xFF}), [&](TStreamSocket& s) { return intText(s.RecvInteger(2000)); },
       "-2"},
      {"integer order", Bytes({4, 3, 2, 1}), [&](TStreamSocket& s) { return intText(s.RecvInteger(2000)); },
       intText(0x01020304)},
      {"block", Bytes({3, 0, 0, 0}) + "abc", [](TStreamSocket& s) { return s.RecvBlock(2000); }, "abc"},
      {"byte", Bytes({0xC3}), [&](TStreamSocket& s) { return intText(s.RecvByte(2000)); }, "195"},
      {"stream", Bytes({7, 0, 0, 0}) + "1234567", [&](TStreamSocket& s) { return intoStream(s, false, 3); }, "1234567"},
      {"stream indy", Bytes({0, 0, 0, 7}) + "1234567", [&](TStreamSocket& s) { return intoStream(s, true, 3); },
       "1234567"},
      {"stream exact pieces", Bytes({6, 0, 0, 0}) + "123456", [&](TStreamSocket& s) { return intoStream(s, false, 3); },
       "123456"},
  };
  for (const auto& tc : cases) {
    // The framed value and "tail" go out in one send, so the surplus reaches the socket together
    // with the value and has to stay in the line buffer.
    ScriptedServer server([&](ScriptConn& c) {
      c.Send(tc.wire + "tail");
      c.RecvAll(5000);
    });
    TStreamSocket sock;
    ConnectTo(sock, server);
    EXPECT_EQ(tc.read(sock), tc.expected) << tc.name;
    EXPECT_EQ(sock.LastError(), 0) << tc.name;
    // Bytes behind the framed value are neither lost nor consumed.
    EXPECT_EQ(sock.RecvBufferStr(4, 2000), "tail") << tc.name;
    sock.CloseSocket();
  }
}

// A count of 0x80000000 (negative as a 32-bit integer) and a count of zero both give an empty
// block with no error, and neither takes any payload bytes.
TEST(BlockSocketRecv, NegativeOrZeroBlockCountIsAnEmptyBlock) {
  ScriptedServer server([](ScriptConn& c) {
    c.Send(Bytes({0, 0, 0, 0x80}) + Bytes({0, 0, 0, 0}) + "x");
    c.RecvAll(5000);
  });
  TStreamSocket sock;
  ConnectTo(sock, server);
  EXPECT_EQ(sock.RecvBlock(2000), "");
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_EQ(sock.RecvBlock(2000), "");
  EXPECT_EQ(sock.LastError(), 0);
  // The 'x' after both counts is still the next byte, so no bytes were taken for the two empty
  // blocks.
  EXPECT_EQ(sock.RecvByte(2000), 'x');
  sock.CloseSocket();
}

// A peer that announces 2 GiB - 1 and then closes: a clear error, no 2 GiB
// allocation, the socket still closable.
TEST(BlockSocketRecv, HugeAnnouncedBlockGrowsWithWhatArrives) {
  // The count bytes FF FF FF 7F, low byte first, announce 2^31 - 1 bytes; only 200000 follow
  // before the peer closes.
  ScriptedServer server([](ScriptConn& c) {
    c.Send(Bytes({0xFF, 0xFF, 0xFF, 0x7F}) + std::string(200000, 'z'));
    c.Close();
  });
  TStreamSocket sock;
  ConnectTo(sock, server);
  // The peak is zeroed before the watch goes on, so only allocations made during the read are
  // measured.
  gAllocPeak = 0;
  gAllocWatch = true;
  const std::string block = sock.RecvBlock(5000);
  gAllocWatch = false;
  EXPECT_EQ(block, "");
  EXPECT_EQ(sock.LastError(), WSAECONNRESET);
  // Staying under 4 MiB shows the block buffer grows with the 200000 bytes that arrived, not with
  // the announced count.
  EXPECT_LT(gAllocPeak.load(), size_t{4} << 20);
  sock.CloseSocket();
  // After a failed read the handle still closes and is reset to INVALID_SOCKET.
  EXPECT_EQ(sock.Socket(), INVALID_SOCKET);

  // The same for a stream with a huge count and for RecvBufferStr itself.
  ScriptedServer server2([](ScriptConn& c) {
    // For the Indy stream the count is high byte first, so 7F FF FF FF is the same 2^31 - 1.
    c.Send(Bytes({0x7F, 0xFF, 0xFF, 0xFF}) + "abc");
    c.Close();
  });
  TStreamSocket sock2;
  ConnectTo(sock2, server2);
  TMemoryStream m;
  // A 1 GiB piece size: the receive buffer still grows only with the 3 bytes that arrived, shown
  // by the same 4 MiB bound.
  sock2.SetSendMaxChunk(0x40000000);
  gAllocPeak = 0;
  gAllocWatch = true;
  sock2.RecvStreamIndy(m, 5000);
  gAllocWatch = false;
  EXPECT_EQ(sock2.LastError(), WSAECONNRESET);
  // The one incomplete piece is never written, so the stream stays empty.
  EXPECT_EQ(m.Size(), 0);
  EXPECT_LT(gAllocPeak.load(), size_t{4} << 20);
}

// The peer closes after 0 to 6 of the block's 7 bytes: inside the count or inside the data, every
// cut gives an empty block and 10054.
TEST(BlockSocketRecv, PeerClosingAtAnyPointOfABlock) {
  const std::string wire = Bytes({3, 0, 0, 0}) + "abc";
  for (size_t cut = 0; cut < wire.size(); ++cut) {
    ScriptedServer server([&](ScriptConn& c) {
      c.Send(wire.substr(0, cut));
      c.Close();
    });
    TStreamSocket sock;
    ConnectTo(sock, server);
    EXPECT_EQ(sock.RecvBlock(3000), "") << cut;
    EXPECT_EQ(sock.LastError(), WSAECONNRESET) << cut;
    sock.CloseSocket();
  }
}

// Also when the failure is raised: the failed piece leaves no trace.
TEST(BlockSocketRecv, StreamSizeStopsBeforeTheFailedPiece) {
  // The count says 10 bytes but only 7 arrive; with pieces of 3, "abc" and "def" are written, and
  // the incomplete piece holding "g" is not.
  ScriptedServer server([](ScriptConn& c) {
    c.Send(Bytes({10, 0, 0, 0}) + "abcdefg");
    c.Close();
  });
  // The same script serves both runs, one connection each; the second run raises the error as an
  // ETolvexError.
  for (const bool raise : {false, true}) {
    SCOPED_TRACE(raise ? "raised" : "not raised");
    TStreamSocket sock;
    ConnectTo(sock, server);
    sock.SetSendMaxChunk(3);
    sock.SetRaiseExcept(raise);
    TMemoryStream m;
    try {
      sock.RecvStream(m, 3000);
      EXPECT_FALSE(raise) << "no exception";
    } catch (const ETolvexError& e) {
      // The raised error carries the same code that LastError reports.
      EXPECT_EQ(e.ErrorCode(), WSAECONNRESET);
    }
    EXPECT_EQ(sock.LastError(), WSAECONNRESET);
    // The stream holds the whole pieces only, and its position is right after them, with or
    // without the exception.
    EXPECT_EQ(m.DataString(), "abcdef");
    EXPECT_EQ(m.Position(), 6);
    sock.SetRaiseExcept(false);
    sock.CloseSocket();
  }
}

// A stream with a count needs a piece size; with 0 the read fails with WSAEINVAL and writes
// nothing.
TEST(BlockSocketRecv, StreamSizeWithoutPieceSizeFailsCleanly) {
  ScriptedServer server([](ScriptConn& c) {
    c.Send(Bytes({2, 0, 0, 0}) + "ab");
    c.RecvAll(3000);
  });
  TStreamSocket sock;
  ConnectTo(sock, server);
  sock.SetSendMaxChunk(0);
  TMemoryStream m;
  sock.RecvStream(m, 2000);
  EXPECT_EQ(sock.LastError(), WSAEINVAL);
  EXPECT_EQ(m.Size(), 0);
  sock.CloseSocket();
}

// 150000 bytes in two sends 50 ms apart; the raw read takes everything until the peer closes.
TEST(BlockSocketRecv, StreamRawWritesEverythingUntilClose) {
  std::string payload(150000, '\0');
  // i % 253 repeats with a period that is not a power of two, so a lost or repeated piece would
  // change the data.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 253);
  ScriptedServer server([&](ScriptConn& c) {
    c.Send(payload.substr(0, 70000));
    c.Sleep(50);
    c.Send(payload.substr(70000));
    c.Close();
  });
  TStreamSocket sock;
  ConnectTo(sock, server);
  TMemoryStream m;
  sock.RecvStreamRaw(m, 3000);
  // The close ends the read with 10054, yet all bytes before it are in the stream.
  EXPECT_EQ(sock.LastError(), WSAECONNRESET);
  EXPECT_EQ(m.DataString(), payload);
}

// ---------------------------------------------------------------------------
// Receiving: packets, exact reads, the line buffer

TEST(BlockSocketRecv, PacketOnCloseAndOnIdle) {
  // The peer waits for one byte and then closes, so the first read sees silence and the second
  // sees the close.
  ScriptedServer server([](ScriptConn& c) {
    c.RecvExact(1, 5000);
    c.Close();
  });
  TStreamSocket sock;
  ConnectTo(sock, server);
  const auto t0 = Clock::now();
  // A timeout of 0 only checks for data that is already there: it returns at once with 10060
  // instead of waiting.
  EXPECT_EQ(sock.RecvPacket(0), "");
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_LT(MsSince(t0), 500);
  sock.SendString("k");
  // After the request byte the peer closes: an empty packet and 10054.
  EXPECT_EQ(sock.RecvPacket(3000), "");
  EXPECT_EQ(sock.LastError(), WSAECONNRESET);
  sock.CloseSocket();
}

// A read right after a send waits for the answer first: bytes that arrived
// before the send are still taken at once, a late answer is waited for, and
// a silent peer ends the read at its timeout.
TEST(BlockSocketRecv, ReadAfterASendWaitsWithinItsTimeout) {
  // The peer sends "greeting" at once, waits for "a" and "b", then answers 100 ms late, waits for
  // "c" and never answers it.
  ScriptedServer server([](ScriptConn& c) {
    c.Send("greeting");
    c.RecvExact(1, 5000);
    c.RecvExact(1, 5000);
    c.Sleep(100);
    c.Send("late answer");
    c.RecvExact(1, 5000);
    c.RecvAll(5000);
  });
  TStreamSocket sock;
  ConnectTo(sock, server);
  // Waiting until "greeting" is readable makes sure it arrived before the send of "a".
  ASSERT_TRUE(sock.CanRead(3000));
  sock.SendString("a");
  auto t0 = Clock::now();
  EXPECT_EQ(sock.RecvPacket(3000), "greeting");
  EXPECT_LT(MsSince(t0), 1000);
  sock.SendString("b");
  EXPECT_EQ(sock.RecvPacket(3000), "late answer");
  EXPECT_EQ(sock.LastError(), 0);
  sock.SendString("c");
  t0 = Clock::now();
  // The peer never answers "c", so the read ends by its 200 ms timeout, well within 2 s.
  EXPECT_EQ(sock.RecvPacket(200), "");
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_LT(MsSince(t0), 2000);
  sock.CloseSocket();
}

// An exact read takes what it asked for and keeps the rest of the packet for the next reads.
TEST(BlockSocketRecv, ExactReadLeavesTheSurplusBuffered) {
  ScriptedServer server(Stepwise({"0123456789AB", "CDEFG"}));
  TStreamSocket sock;
  ConnectTo(sock, server);
  char buf[16] = {};
  // 5 of the 12 bytes of the first part are returned; "56789AB" stays in the line buffer.
  ASSERT_EQ(sock.RecvBufferEx(buf, 5, 2000), 5);
  EXPECT_EQ(std::string(buf, 5), "01234");
  EXPECT_EQ(sock.Buffered(), "56789AB");
  // CanReadEx with a zero wait is true from the buffer alone, without data on the handle.
  EXPECT_TRUE(sock.CanReadEx(0));
  // Buffered bytes first, then the handle, the surplus buffered again.
  sock.SendString("k");
  // The 7 buffered bytes come first, then 2 of the 5 new ones; "EFG" is buffered again.
  ASSERT_EQ(sock.RecvBufferEx(buf, 9, 2000), 9);
  EXPECT_EQ(std::string(buf, 9), "56789ABCD");
  EXPECT_EQ(sock.Buffered(), "EFG");
  // RecvPacket hands over the buffered bytes before it reads the handle.
  EXPECT_EQ(sock.RecvPacket(2000), "EFG");
  EXPECT_EQ(sock.Buffered(), "");
  // Asking for zero bytes returns 0.
  EXPECT_EQ(sock.RecvBufferEx(buf, 0, 2000), 0);
  sock.CloseSocket();
}

// An exact read of 10 when only 4 bytes arrive before the close returns nothing at all: the 4
// bytes are not handed out.
TEST(BlockSocketRecv, ExactStringReadDropsBytesWhenThePeerCloses) {
  ScriptedServer server([](ScriptConn& c) {
    c.Send("abcd");
    c.Close();
  });
  TStreamSocket sock;
  ConnectTo(sock, server);
  EXPECT_EQ(sock.RecvBufferStr(10, 3000), "");
  EXPECT_EQ(sock.LastError(), WSAECONNRESET);
  sock.CloseSocket();
}

// A read filter that drops bytes shortens what every read hands out; the
// counter and the status count what the handle delivered.
TEST(BlockSocketRecv, ReadFilterShortensWhatReadsReturn) {
  // The filter removes every 'x': "axbxcx" becomes "abc", and "lxinxe\r\nrest" becomes
  // "line\r\nrest".
  ScriptedServer server(Stepwise({"axbxcx", "lxinxe\r\nrest"}));
  StatusLog log;
  TStreamSocket sock;
  ConnectTo(sock, server);
  log.Attach(sock);
  // std::erase on a string (C++20) removes every 'x' in place; the filter edits the received bytes
  // through the reference.
  sock.SetOnReadFilter([](TBlockSocket*, std::string& v) { std::erase(v, 'x'); });
  char buf[16] = {};
  ASSERT_TRUE(sock.CanRead(3000));
  // 6 bytes arrived, 3 remained after the filter, and the read returns 3.
  EXPECT_EQ(sock.RecvBuffer(buf, 16), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // The counter and the HR_ReadCount status count the 6 bytes the handle delivered, before
  // filtering.
  EXPECT_EQ(sock.RecvCounter(), 6);
  EXPECT_EQ(log.Values(HR_ReadCount), std::vector<std::string>{"6"});
  sock.SendString("k");
  EXPECT_EQ(sock.RecvString(3000), "line");
  EXPECT_EQ(sock.RecvPacket(3000), "rest");
  sock.CloseSocket();
}

// The first RecvByte fetches the whole "xyz" packet; the next two bytes come from the buffer
// without reading the handle again.
TEST(BlockSocketRecv, ByteReadsComeFromTheBuffer) {
  ScriptedServer server(Stepwise({"xyz"}));
  TStreamSocket sock;
  ConnectTo(sock, server);
  int32_t recvBefore = 0;
  EXPECT_EQ(sock.RecvByte(2000), 'x');
  recvBefore = sock.RecvCounter();
  EXPECT_EQ(sock.Buffered(), "yz");
  EXPECT_EQ(sock.RecvByte(2000), 'y');
  EXPECT_EQ(sock.RecvByte(2000), 'z');
  // An unchanged counter shows that no further bytes came from the handle.
  EXPECT_EQ(sock.RecvCounter(), recvBefore);
  // With the buffer empty and a zero timeout, RecvByte returns 0 with 10060.
  EXPECT_EQ(sock.RecvByte(0), 0);
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  sock.CloseSocket();
}

// Both lines come in one packet; the second is served from the line buffer, so the counter does
// not move.
TEST(BlockSocketRecv, TwoLinesInOnePacket) {
  ScriptedServer server(Stepwise({"first\r\nsecond\r\n"}));
  TStreamSocket sock;
  ConnectTo(sock, server);
  EXPECT_EQ(sock.RecvString(2000), "first");
  EXPECT_EQ(sock.Buffered(), "second\r\n");
  const int32_t received = sock.RecvCounter();
  EXPECT_EQ(sock.RecvString(2000), "second");
  EXPECT_EQ(sock.RecvCounter(), received);
  EXPECT_EQ(sock.Buffered(), "");
  sock.CloseSocket();
}

// Each row: packets as the peer sends them (one at a time), then the lines
// expected from RecvString, with the line-end conversion on or off.
TEST(BlockSocketRecv, LineEndsAcrossPackets) {
  // `convert` turns on line-end conversion; `packets` go out one per request byte, and `lines` are
  // what RecvTerminated with "\r\n" must give.
  struct Case {
    const char* name;
    bool convert;
    std::vector<std::string> packets;
    std::vector<std::string> lines;
  };
  // With conversion, CR, LF, CR LF and LF CR all end a line; without it only CR LF does, even
  // split across two packets.
  const std::vector<Case> cases = {
      {"CR | LF", true, {"abc\r", "\ndef\r\n"}, {"abc", "def"}},
      {"LF | CR", true, {"abc\n", "\rdef\r\n"}, {"abc", "def"}},
      {"LF inside", true, {"abc\ndef\r\n"}, {"abc", "def"}},
      {"LF inside, no conversion", false, {"abc\ndef\r\n"}, {"abc\ndef"}},
      {"every line end", true, {"a\rb\nc\r\nd\n\re\r\n"}, {"a", "b", "c", "d", "e"}},
      {"CR LF split, no conversion", false, {"abc\r", "\ndef\r\n"}, {"abc", "def"}},
      {"empty lines", true, {"\r\n\r\nx\r\n"}, {"", "", "x"}},
      {"line over three packets", true, {"ab", "cd", "ef\r\n"}, {"abcdef"}},
      {"lone CR then data", true, {"abc\rdef\r\n"}, {"abc", "def"}},
  };
  // Every case gets its own peer, since each peer's script is its own row's packets.
  for (const auto& tc : cases) {
    ScriptedServer server(Stepwise(tc.packets));
    TStreamSocket sock;
    ConnectTo(sock, server);
    sock.SetConvertLineEnd(tc.convert);
    std::vector<std::string> got;
    // The first packet comes without a request, so `sent` counts the requests made for the packets
    // after it.
    size_t sent = 0;
    while (got.size() < tc.lines.size()) {
      // Ask for the next packet only when the buffer holds no full line.
      std::string line = sock.RecvTerminated(300, "\r\n");
      // A timeout while packets are left means the buffer holds no full line yet, so one more
      // packet is asked for.
      if (sock.LastError() == WSAETIMEDOUT && sent + 1 < tc.packets.size()) {
        sock.SendString("k");
        ++sent;
        continue;
      }
      // Any other error, or a timeout with no packets left, ends the case; the comparison below
      // then shows what is missing.
      if (sock.LastError() != 0) break;
      got.push_back(line);
    }
    EXPECT_EQ(got, tc.lines) << tc.name;
    // After the last line nothing is left over, including the second half of a split line end.
    EXPECT_EQ(sock.Buffered(), "") << tc.name;
    sock.CloseSocket();
  }
}

// The terminator "END" is split across packets in several ways, and also follows right after an
// earlier "END".
TEST(BlockSocketRecv, TerminatorSplitOverPackets) {
  ScriptedServer server(Stepwise({"12E", "N", "D34", "xEN", "DyENDz"}));
  TStreamSocket sock;
  ConnectTo(sock, server);
  // Up to 5 tries per line; each timeout asks the peer for its next packet.
  auto next = [&](std::string& line) {
    for (int i = 0; i < 5; ++i) {
      line = sock.RecvTerminated(300, "END");
      if (sock.LastError() != WSAETIMEDOUT) return;
      sock.SendString("k");
    }
  };
  std::string line;
  next(line);
  // "12E", "N" and "D34" join into "12END34": the line is "12" and "34" stays buffered.
  EXPECT_EQ(line, "12");
  EXPECT_EQ(sock.Buffered(), "34");
  next(line);
  // "34", "xEN" and "DyENDz" join into "34xENDyENDz": first "34x", then "y", with "z" left.
  EXPECT_EQ(line, "34x");
  next(line);
  EXPECT_EQ(line, "y");
  EXPECT_EQ(sock.Buffered(), "z");
  // An empty terminator returns an empty string at once, with no error, and leaves the buffer as
  // it was.
  EXPECT_EQ(sock.RecvTerminated(0, ""), "");
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_EQ(sock.Buffered(), "z");
  sock.CloseSocket();
}

// A 10-byte line limit: the 30 unterminated bytes fail with WSAENOBUFS but stay in the line
// buffer.
TEST(BlockSocketRecv, LineLengthLimitKeepsTheBytes) {
  ScriptedServer server(Stepwise({std::string(30, 'q'), "\r\nshort\r\n" + std::string(20, 'r') + "\r\n"}));
  TStreamSocket sock;
  ConnectTo(sock, server);
  sock.SetMaxLineLength(10);
  EXPECT_EQ(sock.RecvTerminated(2000, "\r\n"), "");
  EXPECT_EQ(sock.LastError(), WSAENOBUFS);
  EXPECT_EQ(sock.Buffered(), std::string(30, 'q'));
  // Without the limit the line completes from the buffer and the next packet.
  sock.SetMaxLineLength(0);
  sock.SendString("k");
  // The limit is lifted and the next packet begins with "\r\n", so the 30 'q' become one whole
  // line.
  EXPECT_EQ(sock.RecvString(2000), std::string(30, 'q'));
  // A line found while the buffer as a whole is over the limit: returned
  // with 10055 by RecvTerminated, dropped by RecvString.
  sock.SetMaxLineLength(10);
  // Left buffered: "short\r\n", 20 'r' and "\r\n", 29 bytes, over the 10-byte limit;
  // RecvTerminated still returns "short" together with 10055.
  EXPECT_EQ(sock.RecvTerminated(2000, "\r\n"), "short");
  EXPECT_EQ(sock.LastError(), WSAENOBUFS);
  // RecvString drops the 20-byte line and returns "" with 10055, which leaves the buffer empty.
  EXPECT_EQ(sock.RecvString(2000), "");
  EXPECT_EQ(sock.LastError(), WSAENOBUFS);
  EXPECT_EQ(sock.Buffered(), "");
  sock.CloseSocket();
}

// The peer sends up to 1000 × 4096 bytes of 'e' with no line end, until `done` is set or a send
// fails.
TEST(BlockSocketRecv, EndlessLineEndsWithTheLimit) {
  std::atomic<bool> done{false};
  ScriptedServer server([&](ScriptConn& c) {
    const std::string chunk(4096, 'e');
    for (int i = 0; i < 1000 && !done; ++i)
      if (!c.Send(chunk)) break;
  });
  TStreamSocket sock;
  ConnectTo(sock, server);
  sock.SetMaxLineLength(100000);
  // The read ends with WSAENOBUFS once the buffer grows past 100000 bytes, not when the peer
  // stops.
  EXPECT_EQ(sock.RecvString(5000), "");
  EXPECT_EQ(sock.LastError(), WSAENOBUFS);
  EXPECT_GT(sock.Buffered().size(), 100000u);
  // Only 'e' is buffered, so the failed read kept the bytes as they arrived.
  EXPECT_EQ(sock.Buffered().find_first_not_of('e'), std::string::npos);
  done = true;
  sock.CloseSocket();
  EXPECT_EQ(sock.Socket(), INVALID_SOCKET);
}

// A line without an end survives both a timeout and the peer's close in the line buffer.
TEST(BlockSocketRecv, NothingFetchedIsLostOnTimeoutOrClose) {
  ScriptedServer server([](ScriptConn& c) {
    c.Send("partial line");
    c.RecvExact(1, 5000);
    c.Close();
  });
  TStreamSocket sock;
  ConnectTo(sock, server);
  EXPECT_EQ(sock.RecvString(300), "");
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  EXPECT_EQ(sock.Buffered(), "partial line");
  sock.SendString("k");
  EXPECT_EQ(sock.RecvString(3000), "");
  EXPECT_EQ(sock.LastError(), WSAECONNRESET);
  EXPECT_EQ(sock.Buffered(), "partial line");
  // The buffered bytes come back at once and without error, even after the close error.
  EXPECT_EQ(sock.RecvPacket(0), "partial line");
  EXPECT_EQ(sock.LastError(), 0);
  sock.CloseSocket();
}

// RecvTerminated with 300 ms times out, leaving "head" buffered before the exceptions are turned
// on.
TEST(BlockSocketRecv, RaisedTimeoutKeepsTheGatheredLine) {
  ScriptedServer server(Stepwise({"head", "-tail\r\n"}));
  TStreamSocket sock;
  ConnectTo(sock, server);
  EXPECT_EQ(sock.RecvTerminated(300, "\r\n"), "");  // "head" is buffered
  sock.SetRaiseExcept(true);
  try {
    sock.RecvString(300);
    ADD_FAILURE() << "no exception";
  } catch (const ETolvexError& e) {
    EXPECT_EQ(e.ErrorCode(), WSAETIMEDOUT);
  }
  // The raised timeout leaves "head" in the buffer; the next packet then completes "head-tail".
  EXPECT_EQ(sock.Buffered(), "head");
  sock.SendString("k");
  EXPECT_EQ(sock.RecvString(3000), "head-tail");
  sock.SetRaiseExcept(false);
  sock.CloseSocket();
}

// Raised from inside the packet read (the peer closed): the line buffer
// holds what arrived, nothing more.
TEST(BlockSocketRecv, RaisedCloseKeepsTheGatheredLine) {
  // The peer sends "head", waits for one byte, then closes, so RecvString runs into the close
  // after "head" is already buffered.
  ScriptedServer server([](ScriptConn& c) {
    c.Send("head");
    c.RecvExact(1, 5000);
    c.Close();
  });
  TStreamSocket sock;
  ConnectTo(sock, server);
  // Times out after 300 ms with "head" in the line buffer.
  EXPECT_EQ(sock.RecvTerminated(300, "\r\n"), "");
  sock.SendString("k");
  sock.SetRaiseExcept(true);
  try {
    sock.RecvString(3000);
    ADD_FAILURE() << "no exception";
  } catch (const ETolvexError& e) {
    EXPECT_EQ(e.ErrorCode(), WSAECONNRESET);
  }
  sock.SetRaiseExcept(false);
  // After the raised close the buffer holds just "head", which RecvPacket returns at once.
  EXPECT_EQ(sock.Buffered(), "head");
  EXPECT_EQ(sock.RecvPacket(0), "head");
  sock.CloseSocket();
}

// A peer sending one byte every 200 ms: with InterPacketTimeout each wait
// gets the full timeout; without it the timeout bounds the whole read.
TEST(BlockSocketRecv, InterPacketTimeout) {
  // One byte of "abcdefgh\r\n" every 200 ms; a failed send ends the script early.
  auto trickle = [](ScriptConn& c) {
    for (char ch : std::string("abcdefgh\r\n")) {
      if (!c.Send(std::string(1, ch))) return;
      c.Sleep(200);
    }
    c.RecvAll(3000);
  };
  {
    ScriptedServer server(trickle);
    TStreamSocket sock;
    ConnectTo(sock, server);
    char buf[8];
    // Each wait between bytes gets the full 1000 ms again, so all 8 letters come in about 1.4 s.
    EXPECT_EQ(sock.RecvBufferEx(buf, 8, 1000), 8);
    EXPECT_EQ(sock.LastError(), 0);
    // What is left is "\r\n", an empty line, returned without error.
    EXPECT_EQ(sock.RecvString(1000), "");
    EXPECT_EQ(sock.LastError(), 0);
  }
  {
    ScriptedServer server(trickle);
    TStreamSocket sock;
    ConnectTo(sock, server);
    // The 700 ms now bound the whole read, which cannot gather 8 bytes at one byte per 200 ms.
    sock.SetInterPacketTimeout(false);
    char buf[8];
    const auto t0 = Clock::now();
    const int32_t n = sock.RecvBufferEx(buf, 8, 700);
    EXPECT_GE(n, 1);
    EXPECT_LT(n, 8);
    EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
    EXPECT_LT(MsSince(t0), 1800);
    // A budget spent after a packet arrived: 10060 set by the whole read
    // itself, which does not report it.
    for (int i = 0; i < 100 && sock.WaitingData() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A zero budget still takes the bytes that are waiting, leaves 10060 set and reports no error
    // text.
    const int32_t m = sock.RecvBufferEx(buf, 8, 0);
    EXPECT_GE(m, 1);
    EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
    EXPECT_EQ(sock.LastErrorDesc(), "");
    // With 300 ms and the line end still missing, RecvTerminated times out as well.
    EXPECT_EQ(sock.RecvTerminated(300, "\r\n"), "");
    EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
    // Gathered bytes stayed buffered; -1 means no limit, also for the whole read.
    EXPECT_EQ(sock.RecvTerminated(-1, "\r\n").size() + static_cast<size_t>(n + m), 8u);
    EXPECT_EQ(sock.LastError(), 0);
  }
}

// With no whole-read limit (-1), an exact read waits past the 150 ms gap between the peer's two
// sends.
TEST(BlockSocketRecv, ExactReadWithoutLimitSpansPackets) {
  ScriptedServer server([](ScriptConn& c) {
    c.Send("ab");
    c.Sleep(150);
    c.Send("cd");
    c.RecvAll(3000);
  });
  TStreamSocket sock;
  ConnectTo(sock, server);
  sock.SetInterPacketTimeout(false);
  EXPECT_EQ(sock.RecvBufferStr(4, -1), "abcd");
  EXPECT_EQ(sock.LastError(), 0);
}

// ---------------------------------------------------------------------------
// Peeking, waiting data, purging, readiness

TEST(BlockSocketRecv, WaitingDataIsCappedAt64KiB) {
  // The peer sends 100000 bytes at once, more than the 64 KiB that WaitingData reports.
  ScriptedServer server([](ScriptConn& c) {
    c.Send(std::string(100000, 'w'));
    c.RecvAll(5000);
  });
  TStreamSocket sock;
  // The receive buffer is set before connecting, so all 100000 bytes can wait in the kernel.
  sock.SetSizeRecvBuffer(1 << 20);
  ConnectTo(sock, server);
  int raw = 0;
  for (int i = 0; i < 200 && raw < 100000; ++i) {
    // FIONREAD on the raw handle reads the true count, polled up to 200 × 10 ms until all bytes
    // are there.
    ASSERT_EQ(::ioctl(static_cast<int>(sock.Socket()), FIONREAD, &raw), 0);
    if (raw < 100000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(raw, 100000);
  EXPECT_EQ(sock.WaitingData(), 65536);
  // A packet read takes at most what WaitingData reported, 65536 bytes, which leaves 34464.
  EXPECT_EQ(sock.RecvPacket(1000).size(), 65536u);
  EXPECT_EQ(sock.WaitingData(), 100000 - 65536);
  sock.CloseSocket();
}

// Peeking neither counts nor takes bytes; a purge drops the line buffer and what waits on the
// handle.
TEST(BlockSocketRecv, PeekLeavesBytesAndPurgeDropsEverything) {
  ScriptedServer server(Stepwise({"peek", "more"}));
  TStreamSocket sock;
  ConnectTo(sock, server);
  EXPECT_EQ(sock.PeekByte(2000), 'p');
  char buf[8] = {};
  EXPECT_EQ(sock.PeekBuffer(buf, 8), 4);
  EXPECT_EQ(std::string(buf, 4), "peek");
  // Two peeks and the counter is still 0.
  EXPECT_EQ(sock.RecvCounter(), 0);
  EXPECT_EQ(sock.RecvByte(2000), 'p');
  EXPECT_EQ(sock.Buffered(), "eek");
  sock.SendString("k");
  // Waits until "more" is on the handle, so the purge has something in the kernel to drop.
  for (int i = 0; i < 200 && sock.WaitingData() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sock.Purge();
  EXPECT_EQ(sock.LastError(), 0);
  EXPECT_EQ(sock.Buffered(), "");
  EXPECT_EQ(sock.WaitingData(), 0);
  EXPECT_FALSE(sock.CanReadEx(0));
  // After the purge nothing is left: PeekByte(0) returns 0 with 10060.
  EXPECT_EQ(sock.PeekByte(0), 0);
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  sock.CloseSocket();
}

// Also when a read filter drops what arrives: the bound counts what the
// handle delivered. The peer stops after 64 MiB so that a purge without a
// bound ends as well.
TEST(BlockSocketRecv, PurgeGivesUpOnAPeerThatNeverStops) {
  // Run once as it is and once with a filter that empties every read.
  for (const bool dropAll : {false, true}) {
    SCOPED_TRACE(dropAll ? "filter drops everything" : "no filter");
    std::atomic<bool> stop{false};
    // Up to 1024 × 64 KiB = 64 MiB, until `stop` is set or a send fails.
    ScriptedServer server([&](ScriptConn& c) {
      const std::string chunk(65536, 'x');
      for (int i = 0; i < 1024 && !stop && c.Send(chunk); ++i) {
      }
    });
    TStreamSocket sock;
    ConnectTo(sock, server);
    if (dropAll) sock.SetOnReadFilter([](TBlockSocket*, std::string& v) { v.clear(); });
    for (int i = 0; i < 200 && sock.WaitingData() < 65536; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto start = Clock::now();
    sock.Purge();
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_EQ(sock.LastError(), 0);
    EXPECT_GT(sock.RecvCounter(), 0);
    // The purge stops after about 17 × 64 KiB delivered by the handle, well short of what the peer
    // can send.
    EXPECT_LE(sock.RecvCounter(), 16 * 65536 + 65536);
    stop = true;
    sock.CloseSocket();
  }
}

// CanRead(0) only looks, reporting nothing when no data is there; CanRead(-1) waits without a
// limit until the delayed byte arrives.
TEST(BlockSocketReadiness, CanReadWaitsOrOnlyLooks) {
  ScriptedServer server([](ScriptConn& c) {
    c.RecvExact(1, 5000);
    c.Sleep(200);
    c.Send("x");
    c.RecvAll(3000);
  });
  StatusLog log;
  TStreamSocket sock;
  ConnectTo(sock, server);
  log.Attach(sock);
  auto t0 = Clock::now();
  // Returning false this soon, with no HR_CanRead, shows a zero wait does not block.
  EXPECT_FALSE(sock.CanRead(0));
  EXPECT_LT(MsSince(t0), 200);
  EXPECT_TRUE(log.Values(HR_CanRead).empty());
  sock.SendString("k");
  t0 = Clock::now();
  EXPECT_TRUE(sock.CanRead(-1));
  // The peer sleeps 200 ms after the request byte, so at least 100 ms must pass.
  EXPECT_GE(MsSince(t0), 100);
  EXPECT_EQ(log.Values(HR_CanRead).size(), 1u);
  EXPECT_EQ(sock.LastError(), 0);
  sock.CloseSocket();
}

// A 200 ms heartbeat rate splits a 500 ms read wait into periods with a heartbeat between them.
TEST(BlockSocketReadiness, HeartbeatPeriods) {
  ScriptedServer server([](ScriptConn& c) { c.RecvAll(5000); });
  std::vector<int64_t> beats;
  TStreamSocket sock;
  ConnectTo(sock, server);
  const auto t0 = Clock::now();
  sock.SetOnHeartbeat([&](TBlockSocket*) { beats.push_back(MsSince(t0)); });
  sock.SetHeartbeatRate(200);
  // 500 = 2 periods of 200 and a rest of 100: a first wait of 100 ms, then
  // three waits of 200 ms, each after a heartbeat.
  EXPECT_FALSE(sock.CanRead(500));
  const int64_t took = MsSince(t0);
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_GE(beats[0], 80);
  EXPECT_GE(beats[1] - beats[0], 150);
  EXPECT_GE(beats[2] - beats[1], 150);
  // Worked numbers: 100 + 200 + 200 + 200 = 700 ms, heartbeats at about 100, 300 and 500 ms, so at
  // least 600 ms allowing for slack.
  EXPECT_GE(took, 600);
  EXPECT_LT(took, 3000);
  EXPECT_EQ(sock.LastError(), 0);
  sock.CloseSocket();
}

// The second heartbeat sets the stop flag, which ends a 20 s read wait early.
TEST(BlockSocketReadiness, StopFlagFromHeartbeatEndsTheWait) {
  ScriptedServer server([](ScriptConn& c) { c.RecvAll(8000); });
  int beats = 0;
  TStreamSocket sock;
  ConnectTo(sock, server);
  sock.SetHeartbeatRate(100);
  sock.SetOnHeartbeat([&](TBlockSocket* s) {
    if (++beats == 2) s->SetStopFlag(true);
  });
  const auto t0 = Clock::now();
  EXPECT_EQ(sock.RecvPacket(20000), "");
  EXPECT_LT(MsSince(t0), 3000);
  // The wait ended without an error of its own; the packet read timed out.
  EXPECT_EQ(sock.LastError(), WSAETIMEDOUT);
  // The flag was taken when the wait ended, so it is clear again afterwards.
  EXPECT_FALSE(sock.StopFlag());
  EXPECT_GE(beats, 2);
  sock.CloseSocket();
}

// 4000 bytes per second after a 2000-byte read: the next read pauses about 500 ms.
TEST(BlockSocketRecv, ReceiveBandwidthLimitPacesReads) {
  ScriptedServer server(Stepwise({std::string(2000, 'r'), "tail"}));
  StatusLog log;
  TStreamSocket sock;
  ConnectTo(sock, server);
  log.Attach(sock);
  sock.SetMaxRecvBandwidth(4000);  // 2000 bytes: the next read waits ~500 ms
  // Waits until the whole 2000 bytes have arrived, so the first read is one packet.
  for (int i = 0; i < 200 && sock.WaitingData() < 2000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto t0 = Clock::now();
  EXPECT_EQ(sock.RecvPacket(2000).size(), 2000u);
  EXPECT_LT(MsSince(t0), 300);
  sock.SendString("k");
  t0 = Clock::now();
  EXPECT_EQ(sock.RecvPacket(3000), "tail");
  const int64_t waited = MsSince(t0);
  // The pause of about 500 ms, measured against 300 ms for slack, and reported as one HR_Wait.
  EXPECT_GE(waited, 300);
  EXPECT_LT(waited, 3000);
  EXPECT_EQ(log.Values(HR_Wait).size(), 1u);
  sock.CloseSocket();
}

// ---------------------------------------------------------------------------
// Deadline, connect timeout and cancelling

TEST(BlockSocketWaits, StalledConnectEndsAtTheConnectTimeoutOrTheDeadline) {
  // A connect that never completes, ended by the connect timeout, by the deadline, or by a
  // deadline that comes first.
  struct Case {
    const char* name;
    int32_t connectTimeout;
    int32_t deadlineIn;
  };
  const Case cases[] = {
      {"connect timeout", 500, 0},
      {"deadline", 0, 500},
      {"deadline before the connect timeout", 60000, 500},
  };
  FullBacklog peer;
  for (const Case& k : cases) {
    TStreamSocket sock;
    sock.SetConnectTimeout(k.connectTimeout);
    if (k.deadlineIn) sock.SetDeadline(GetTick64() + k.deadlineIn);
    const auto t0 = Clock::now();
    sock.Connect("127.0.0.1", peer.PortText());
    // The error text names the deadline only when a deadline was set.
    EXPECT_EQ(sock.LastError(), WSAETIMEDOUT) << k.name;
    EXPECT_EQ(sock.LastErrorDesc().find("deadline") != std::string::npos, k.deadlineIn != 0)
        << k.name << ": " << sock.LastErrorDesc();
    EXPECT_GE(MsSince(t0), 400) << k.name;
    EXPECT_LT(MsSince(t0), 10000) << k.name;
    // The handle is blocking again and usable for the next attempt.
    sock.CloseSocket();
  }
  // A connect that can succeed is not held up by the timeout.
  ScriptedServer server([](ScriptConn& c) { c.Send("hi"); });
  TStreamSocket sock;
  sock.SetConnectTimeout(5000);
  ConnectTo(sock, server);
  // After a connect with a timeout, GetNonBlock reports 0: the handle is blocking again.
  EXPECT_EQ(GetNonBlock(sock.Socket()), 0);
  EXPECT_EQ(sock.RecvBufferStr(2, 5000), "hi");
}

// A peer that drips one byte every 800 ms never lets a read's timeout run
// out; the deadline ends it, whatever the read.
TEST(BlockSocketWaits, DeadlineStopsAPeerThatDrips) {
  using Read = std::function<void(TBlockSocket&)>;
  // Each row is a read that a dripping peer keeps fed; only the 2.5 s deadline can end it.
  struct Case {
    const char* name;
    Read read;
  };
  const Case cases[] = {
      {"packets", [](TBlockSocket& s) { s.RecvPacket(1000); }},
      {"a line that never ends", [](TBlockSocket& s) { s.RecvString(1000); }},
      {"an exact read", [](TBlockSocket& s) { s.RecvBufferStr(1000, 1000); }},
  };
  for (const Case& k : cases) {
    // The peer sends "x", then waits up to 800 ms for client data, up to 40 times; any data it
    // gets ends the script.
    ScriptedServer server([](ScriptConn& c) {
      for (int i = 0; i < 40 && c.Send("x"); ++i) {
        if (!c.RecvSome(800).empty()) return;  // the client went away
      }
    });
    TStreamSocket sock;
    ConnectTo(sock, server);
    sock.SetDeadline(GetTick64() + 2500);
    const auto t0 = Clock::now();
    // Reads repeat while they succeed, up to 100 times; the first failure stops the loop.
    for (int i = 0; i < 100 && sock.LastError() == 0; ++i) k.read(sock);
    EXPECT_EQ(sock.LastError(), WSAETIMEDOUT) << k.name;
    EXPECT_NE(sock.LastErrorDesc().find("deadline"), std::string::npos) << k.name << ": " << sock.LastErrorDesc();
    // The deadline is 2500 ms away; at least 2000 ms must pass, which allows for timer slack.
    EXPECT_GE(MsSince(t0), 2000) << k.name;
    EXPECT_LT(MsSince(t0), 8000) << k.name;
  }
}

// Cancel from another thread ends a blocked wait at once, with 10053; the
// socket stays cancelled until the owner clears it.
TEST(BlockSocketWaits, CancelWakesEveryBlockedWait) {
  using Op = std::function<void(TStreamSocket&, const std::string& port)>;
  // `connected` is false only for the stalled connect, which dials the full-backlog port itself.
  struct Case {
    const char* name;
    bool connected;
    Op op;
  };
  // 32 MiB, so the send to a peer that does not read blocks until it is cancelled.
  const std::string data(32 << 20, 'c');
  const Case cases[] = {
      {"read without a limit", true, [](TStreamSocket& s, const std::string&) { s.RecvPacket(-1); }},
      {"read with heartbeats", true,
       [](TStreamSocket& s, const std::string&) {
         s.SetHeartbeatRate(10000);
         s.SetOnHeartbeat([](TBlockSocket*) {});
         s.RecvPacket(60000);
       }},
      {"send to a peer that does not read", true,
       [&](TStreamSocket& s, const std::string&) {
         // -1: no send timeout, so only Cancel can end the send.
         s.SetNonblockSendTimeout(-1);
         s.SendBuffer(data.data(), static_cast<int32_t>(data.size()));
       }},
      {"stalled connect", false, [](TStreamSocket& s, const std::string& port) { s.Connect("127.0.0.1", port); }},
      {"bandwidth wait", true,
       [](TStreamSocket& s, const std::string&) {
         s.SetMaxSendBandwidth(1000);
         s.SendString(std::string(5000, 'b'));  // the next send would wait 5 s
         s.SendString("more");
       }},
  };
  FullBacklog stalled;
  for (const Case& k : cases) {
    std::atomic<bool> done{false};
    // The peer neither reads nor sends; it idles until `done` is set or 15 s pass.
    ScriptedServer server([&](ScriptConn& c) {
      for (int i = 0; i < 1500 && !done; ++i) c.Sleep(10);
    });
    TStreamSocket sock;
    if (k.connected) ConnectTo(sock, server);
    // Cancel is called from a second thread 300 ms into the blocked operation.
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      sock.Cancel();
    });
    const auto t0 = Clock::now();
    // Only the stalled-connect row uses the port it is given.
    k.op(sock, stalled.PortText());
    const int64_t spent = MsSince(t0);
    canceller.join();
    EXPECT_EQ(sock.LastError(), WSAECONNABORTED) << k.name;
    EXPECT_NE(sock.LastErrorDesc().find("cancel"), std::string::npos) << k.name << ": " << sock.LastErrorDesc();
    EXPECT_LT(spent, 5000) << k.name;
    // Still cancelled: the next wait does not block either.
    sock.RecvPacket(-1);
    EXPECT_EQ(sock.LastError(), WSAECONNABORTED) << k.name;
    // Clearing the stop flag also clears the cancellation, as Cancelled() shows.
    sock.SetStopFlag(false);
    EXPECT_FALSE(sock.Cancelled()) << k.name;
    if (k.connected) {
      // The heartbeat from the second row is turned off, so an ordinary read times out with 10060
      // after 50 ms.
      sock.SetHeartbeatRate(0);
      sock.RecvPacket(50);
      EXPECT_EQ(sock.LastError(), WSAETIMEDOUT) << k.name;
    }
    // Lets the peer's idle loop end, so this case's server can stop.
    done = true;
  }
}

}  // namespace
