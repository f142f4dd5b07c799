// TBlockSocket: the send loop with its bandwidth limiter, the receive side
// with the line buffer, and the readiness waits.
//
// The line buffer is FBuffer[FBufferPos..]. Reads hand bytes out by moving
// the offset instead of erasing from the front, and a terminated read keeps
// gathering into the same string, so reading many short lines out of one big
// packet, or one long line out of many small packets, costs time linear in
// the bytes received.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

#include <tolvex/blcksock.h>
#include <tolvex/tolvexfpc.h>
#include <tolvex/tolvexsock.h>
#include <tolvex/tolvexutil.h>

#include "internal/tolvexsock_platform.h"
#include "internal/tolvextext.h"

namespace tolvex {

namespace {

const std::string cCrlf = "\r\n";

// A line that ended in a lone CR may really have ended in CR LF split over
// two packets: the LF at the start of the next packet is not data. Likewise
// CR after a lone LF. Advances Pos over such a byte and forgets both flags.
void DropSplitLineEnd(const char* Data, size_t Size, size_t& Pos, bool& LastCR, bool& LastLF) {
  if (LastCR && Pos < Size && Data[Pos] == '\n') ++Pos;
  if (LastLF && Pos < Size && Data[Pos] == '\r') ++Pos;
  LastCR = false;
  LastLF = false;
}

void DropSplitLineEnd(const std::string& Data, size_t& Pos, bool& LastCR, bool& LastLF) {
  DropSplitLineEnd(Data.data(), Data.size(), Pos, LastCR, LastLF);
}

std::string LittleEndian32(uint32_t Value) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((Value >> (8 * i)) & 0xFF);
  return s;
}

uint32_t DecodeLittleEndian32(const std::string& S) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(S[static_cast<size_t>(i)]);
  return v;
}

// What is left of a whole-read budget after the wait that began at Start;
// false when it is spent. A budget of -1 has no limit and is never spent.
bool SpendBudget(int32_t& Timeout, uint32_t Start) {
  if (Timeout == -1) return true;
  const int64_t left = static_cast<int64_t>(Timeout) - static_cast<int64_t>(TickDelta(Start, GetTick()));
  if (left <= 0) return false;
  Timeout = static_cast<int32_t>(left);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sending and bandwidth limiting

void TBlockSocket::SetBandwidth(int32_t Value) {
  FMaxSendBandwidth = Value;
  FMaxRecvBandwidth = Value;
}

void TBlockSocket::LimitBandwidth(int32_t Length, int32_t MaxB, uint32_t& Next) {
  if (FStopFlag.load(std::memory_order_relaxed)) return;
  if (MaxB <= 0) return;
  const uint32_t now = GetTick();
  // More than half the counter's range ahead, the mark lies behind: the
  // counter has wrapped since it was set.
  if (Next > now && Next - now < 0x80000000u) {
    const uint32_t x = Next - now;
    DoStatus(HR_Wait, std::to_string(x));
    // Short sleeps so a stop request ends the wait; the flag stays set for
    // the next operation to act on. A cancel ends a sleep at once.
    const int32_t wake = WakeHandle();
    WakeWait(wake, static_cast<int32_t>(x % 250));
    for (uint32_t i = 0; i < x / 250; ++i) {
      if (FStopFlag.load(std::memory_order_relaxed) || FCancelled.load()) break;
      WakeWait(wake, 250);
    }
  }
  // The mark moves in whole milliseconds; the fraction goes on to the next
  // piece, or a rate whose pieces take 2.5 ms would run at the pace of 2 ms.
  double& carry = &Next == &FNextRecv ? FRecvCarry : FSendCarry;
  const double ms = static_cast<double>(Length) / static_cast<double>(MaxB) * 1000.0 + carry;
  const auto whole = static_cast<int64_t>(ms);
  carry = ms - static_cast<double>(whole);
  Next = GetTick() + static_cast<uint32_t>(whole);
}

int32_t TBlockSocket::SendBuffer(const void* Buffer, int32_t Length) {
  if (TestStopFlag()) return 0;
  // A send of no piece must not report an earlier call's error again.
  ResetLastError();
  return SendPieces(Buffer, Length);
}

// Stops at the first piece that leaves an error; the bytes taken before it
// still count.
int32_t TBlockSocket::SendPieces(const void* Buffer, int32_t Length) {
  DoMonitor(true, Buffer, Length);
  const char* p = static_cast<const char*>(Buffer);
  int32_t done = 0;
  while (done < Length) {
    const int32_t piece = std::min(Length - done, FSendMaxChunk);
    if (piece <= 0) break;
    LimitBandwidth(piece, FMaxSendBandwidth, FNextSend);
    if (FCancelled.load()) {
      FLastError = WSAECONNABORTED;
      break;
    }
    const int32_t r = std::min(SendPiece(p + done, piece), piece);
    if (r > 0) {
      done += r;
      text::AddWrapping(FSendCounter, r);
      FAnswerDue = true;
      DoStatus(HR_WriteCount, std::to_string(r));
    }
    if (FLastError != 0) break;
  }
  ExceptCheck();
  return done;
}

// One piece, offered without blocking whatever the handle's mode. A full
// send buffer is waited on for NonblockSendTimeout at a time (never past the
// deadline, ended by a cancel), so a peer that stops reading ends the send
// with 10060 instead of holding it for ever. Returns the bytes taken.
int32_t TBlockSocket::SendPiece(const char* Data, int32_t Len) {
  int32_t sent = 0;
  while (sent < Len) {
    if (DeadlinePassed()) {
      FLastError = WSAETIMEDOUT;
      break;
    }
    const int32_t r = tolvex::Send(FSocket, Data + sent, Len - sent, cMSG_DONTWAIT);
    SockCheck(r);
    if (FLastError == WSAEWOULDBLOCK) {
      if (!CanWrite(FNonblockSendTimeout)) {
        if (FLastError == 0) FLastError = WSAETIMEDOUT;
        break;
      }
      continue;
    }
    if (FLastError != 0) break;
    sent += r;
  }
  return sent;
}

void TBlockSocket::SendByte(uint8_t Data) { SendBuffer(&Data, 1); }

void TBlockSocket::SendString(const std::string& Data) { SendBuffer(Data.data(), static_cast<int32_t>(Data.size())); }

void TBlockSocket::SendInteger(int32_t Data) {
  const std::string s = LittleEndian32(static_cast<uint32_t>(Data));
  SendBuffer(s.data(), 4);
}

void TBlockSocket::SendBlock(const std::string& Data) {
  // Prefix and data in one send call.
  SendString(LittleEndian32(static_cast<uint32_t>(Data.size())) + Data);
}

void TBlockSocket::InternalSendStream(TStream& Stream, bool WithSize, bool Indy) {
  bool first = true;
  std::string prefix;
  if (WithSize) {
    const auto count = static_cast<uint32_t>(static_cast<uint64_t>(Stream.Size() - Stream.Position()));
    prefix = Indy ? CodeLongInt(static_cast<int32_t>(count)) : LittleEndian32(count);
  }
  for (;;) {
    std::string piece = ReadStrFromStream(Stream, FSendMaxChunk);
    if (piece.empty()) break;
    if (WithSize && first) {
      first = false;
      SendString(prefix + piece);
    } else {
      SendString(piece);
    }
    if (FLastError != 0) break;
  }
}

void TBlockSocket::SendStreamRaw(TStream& Stream) { InternalSendStream(Stream, false, false); }
void TBlockSocket::SendStream(TStream& Stream) { InternalSendStream(Stream, true, false); }
void TBlockSocket::SendStreamIndy(TStream& Stream) { InternalSendStream(Stream, true, true); }

bool TBlockSocket::CanWrite(int32_t Timeout) {
  bool result = false;
  const int32_t r = PollSocketWake(FSocket, true, WaitBudget(Timeout), WakeHandle());
  if (r == cPollWoken || FCancelled.load()) {
    ResetLastError();
    FLastError = WSAECONNABORTED;
  } else {
    SockCheck(r);
    result = FLastError == 0 && r > 0;
  }
  ExceptCheck();
  if (result) DoStatus(HR_CanWrite, "");
  return result;
}

// ---------------------------------------------------------------------------
// Receiving

int32_t TBlockSocket::RecvBuffer(void* Buffer, int32_t Length) {
  if (TestStopFlag()) return 0;
  LimitBandwidth(Length, FMaxRecvBandwidth, FNextRecv);
  return FinishRecv(Buffer, tolvex::Recv(FSocket, Buffer, Length, 0));
}

// What a read of the handle reports, once it has returned r.
int32_t TBlockSocket::FinishRecv(void* Buffer, int32_t R) {
  FAnswerDue = false;
  if (R == 0) {
    FLastError = WSAECONNRESET;
    FPeerClosedOrderly = true;  // a FIN; a reset fails the call with ECONNRESET
  } else {
    SockCheck(R);
  }
  ExceptCheck();
  if (R > 0) R = Delivered(Buffer, R);
  return R;
}

int32_t TBlockSocket::Delivered(void* Buffer, int32_t Count) {
  text::AddWrapping(FRecvCounter, Count);
  DoStatus(HR_ReadCount, std::to_string(Count));
  DoMonitor(false, Buffer, Count);
  DoReadFilter(Buffer, Count);
  return Count;
}

std::string TBlockSocket::RecvPacket(int32_t Timeout) {
  std::string result;
  ResetLastError();
  if (FBufferPos < FBuffer.size()) {
    if (FConvertLineEnd) DropSplitLineEnd(FBuffer, FBufferPos, FLastCR, FLastLF);
    if (FBufferPos == 0)
      result = std::move(FBuffer);
    else
      result.assign(FBuffer, FBufferPos, std::string::npos);
    ClearLineBuffer();
  } else {
    ClearLineBuffer();
    RecvWaitingPacket(nullptr, 0, result, Timeout);
  }
  ExceptCheck();
  return result;
}

// The handle side of a packet read. Only what has arrived is read: into
// Direct when a whole packet fits in its Cap bytes, otherwise into the
// packet buffer, from which the room in Direct is filled and the rest goes
// to Spill. Returns the count placed in Direct. Sets FLastError, reports
// nothing.
int32_t TBlockSocket::RecvWaitingPacket(char* Direct, int32_t Cap, std::string& Spill, int32_t Timeout) {
  // A peer that never pauses would otherwise never meet a wait to cut short.
  if (DeadlinePassed()) {
    FLastError = WSAETIMEDOUT;
    return 0;
  }
  // Waits inside the TLS plugin keep to this read's timeout.
  struct Restore {
    int64_t& Field;
    int64_t Value;
    ~Restore() { Field = Value; }
  } restore{FIoUntil, FIoUntil};
  FIoUntil = Timeout < 0 ? INT64_MAX : GetTick64() + Timeout;
  // A TLS session holds bytes the handle does not show, and the limiter
  // paces by the size asked: both go by the waiting count. A plain handle
  // is simply read, a wait only following when nothing has arrived.
  const bool plain =
      PlainRecv() && FMaxRecvBandwidth <= 0 && !FStopFlag.load(std::memory_order_relaxed) && !FCancelled.load();
  int32_t want = c64k;
  if (!plain) {
    want = WaitingData();
    if (want <= 0) {
      if (!CanRead(Timeout)) {
        // A wait that failed (a cancel, no handle) keeps its own code.
        if (FLastError == 0) FLastError = WSAETIMEDOUT;
        return 0;
      }
      // Readable with nothing waiting: the peer has closed, reset, or (TLS)
      // ended its stream. A read of one byte tells which, and takes a byte
      // that arrived meanwhile.
      want = std::max(WaitingData(), 1);
    }
  }
  // A plain read goes straight into any room of a page or more: a body's
  // bytes then take one copy, from the kernel to the caller.
  const bool direct = Cap > 0 && (plain ? Cap >= static_cast<int32_t>(cPageSize) : want <= Cap);
  char* to = Direct;
  if (!direct) {
    if (!FPacket.Reserve(c64k)) {
      FLastError = WSAENOBUFS;
      return 0;
    }
    to = FPacket.Data();
    want = std::min(want, c64k);
  } else if (plain) {
    want = Cap;
  }
  const int32_t r = plain ? RecvArrived(to, want, Timeout) : RecvBuffer(to, want);
  if (r <= 0) return 0;
  size_t pos = 0;
  if (FConvertLineEnd) DropSplitLineEnd(to, static_cast<size_t>(r), pos, FLastCR, FLastLF);
  const size_t got = static_cast<size_t>(r) - pos;
  if (direct) {
    if (pos > 0) std::memmove(Direct, Direct + pos, got);
    return static_cast<int32_t>(got);
  }
  const size_t give = std::min(got, static_cast<size_t>(std::max(Cap, 0)));
  if (give > 0) std::memcpy(Direct, to + pos, give);  // NOLINT(bugprone-not-null-terminated-result): bytes
  Spill.assign(to + pos + give, got - give);
  return static_cast<int32_t>(give);
}

// One read on a plain handle: what has arrived, up to Len bytes, without
// asking the count first; only when nothing has (or a send came last), a
// wait for readiness and then the read. Reports as RecvBuffer does.
int32_t TBlockSocket::RecvArrived(char* Buffer, int32_t Len, int32_t Timeout) {
  if (TestStopFlag()) return 0;
  // Right after a send the answer has rarely arrived yet: a read that finds
  // nothing would only come before the wait.
  int32_t r = -1;
  bool wait = FAnswerDue;
  if (!wait) {
    r = tolvex::Recv(FSocket, Buffer, Len, cMSG_DONTWAIT);
    wait = r < 0 && WSAGetLastError() == WSAEWOULDBLOCK;
  }
  if (wait) {
    if (!CanRead(Timeout)) {
      if (FLastError == 0) FLastError = WSAETIMEDOUT;
      return 0;
    }
    r = tolvex::Recv(FSocket, Buffer, Len, 0);
  }
  return FinishRecv(Buffer, r);
}

int32_t TBlockSocket::RecvBufferEx(void* Buffer, int32_t Len, int32_t Timeout) {
  ResetLastError();
  if (Len <= 0) return 0;
  char* out = static_cast<char*>(Buffer);
  int32_t done = 0;
  for (;;) {
    const uint32_t start = GetTick();
    if (FBufferPos < FBuffer.size()) {
      // The packet is the line buffer: take from it in place rather than
      // copying it out and the surplus back in.
      ResetLastError();
      if (FConvertLineEnd) DropSplitLineEnd(FBuffer, FBufferPos, FLastCR, FLastLF);
      ExceptCheck();
      const size_t take = std::min(FBuffer.size() - FBufferPos, static_cast<size_t>(Len - done));
      std::memcpy(out + done, FBuffer.data() + FBufferPos, take);
      done += static_cast<int32_t>(take);
      FBufferPos += take;
      if (FBufferPos >= FBuffer.size()) ClearLineBuffer();
    } else {
      // A packet read whose bytes go straight to the caller; what did not
      // fit stays buffered.
      ResetLastError();
      ClearLineBuffer();
      std::string rest;
      done += RecvWaitingPacket(out + done, Len - done, rest, Timeout);
      ExceptCheck();
      if (!rest.empty()) {
        FBuffer = std::move(rest);
        FBufferPos = 0;
      }
    }
    if (FLastError != 0) break;
    if (done >= Len) break;
    if (!FInterPacketTimeout && !SpendBudget(Timeout, start)) {
      FLastError = WSAETIMEDOUT;
      break;
    }
  }
  return done;
}

int32_t TBlockSocket::RecvPacketInto(void* Buffer, int32_t Len, int32_t Timeout) {
  ResetLastError();
  if (Len <= 0) return 0;
  char* out = static_cast<char*>(Buffer);
  int32_t done = 0;
  if (FBufferPos < FBuffer.size()) {
    if (FConvertLineEnd) DropSplitLineEnd(FBuffer, FBufferPos, FLastCR, FLastLF);
    const size_t take = std::min(FBuffer.size() - FBufferPos, static_cast<size_t>(Len));
    std::memcpy(out, FBuffer.data() + FBufferPos, take);
    done = static_cast<int32_t>(take);
    FBufferPos += take;
    if (FBufferPos >= FBuffer.size()) ClearLineBuffer();
  }
  if (done == 0) {
    ClearLineBuffer();
    std::string rest;
    done = RecvWaitingPacket(out, Len, rest, Timeout);
    if (!rest.empty()) {
      FBuffer = std::move(rest);
      FBufferPos = 0;
    }
  }
  ExceptCheck();
  return done;
}

void TBlockSocket::CloseSplicePipe() {
  platform::HandleClose(FSpliceRead);
  platform::HandleClose(FSpliceWrite);
  FSpliceRead = FSpliceWrite = -1;
  FSpliceSize = 0;
}

int32_t TBlockSocket::RecvPacketToHandle(int32_t Out, void* Buffer, int32_t Len, int32_t Timeout, TDirectRead& Result) {
  Result = TDirectRead{};
  // Buffered bytes (and a line end split over two packets) come first and
  // the usual way; so does everything another layer must see or change.
  if (Len <= 0 || Out < 0 || FBufferPos < FBuffer.size() || FLastCR || FLastLF || !PlainRecv() ||
      FMaxRecvBandwidth > 0 || FOnReadFilter || FStopFlag.load(std::memory_order_relaxed) || FCancelled.load())
    return RecvPacketInto(Buffer, Len, Timeout);
  const platform::THandleKind kind = platform::HandleKind(Out);
  // A pipe takes the bytes from the socket itself; a file through a pipe of ours.
  if (kind == platform::THandleKind::hkFile && FSpliceWrite < 0) {
    // 1 MiB: a fast connection's arrivals move in one call.
    if (platform::PipeCreate(FSpliceRead, FSpliceWrite, 1 << 20)) FSpliceSize = platform::PipeSize(FSpliceWrite);
    if (FSpliceSize <= 0) CloseSplicePipe();
  }
  if (kind == platform::THandleKind::hkOther || (kind == platform::THandleKind::hkFile && FSpliceWrite < 0)) {
    Result.How = TDirectHow::dhRefused;
    return RecvPacketInto(Buffer, Len, Timeout);
  }
  ResetLastError();
  if (DeadlinePassed()) {
    FLastError = WSAETIMEDOUT;
    ExceptCheck();
    return 0;
  }
  const bool toFile = kind == platform::THandleKind::hkFile;
  const int64_t cap = toFile ? std::min(Len, FSpliceSize) : Len;
  // The handle may block, and a blocked splice knows no timeout: the wait
  // comes first, as for any packet read.
  if (!CanRead(Timeout)) {
    if (FLastError == 0) FLastError = WSAETIMEDOUT;
    ExceptCheck();
    return 0;
  }
  if (TestStopFlag()) return 0;
  const auto sock = static_cast<int32_t>(FSocket);
  const int64_t r = platform::Splice(sock, toFile ? FSpliceWrite : Out, cap);
  if (r == platform::cSpliceUnsupported || (r < 0 && WSAGetLastError() == WSAEWOULDBLOCK)) {
    // Nothing has moved: the bytes wait in the socket for the usual read.
    Result.How = TDirectHow::dhRefused;
    return RecvPacketInto(Buffer, Len, Timeout);
  }
  if (r == platform::cSpliceBrokenPipe) {
    Result.How = TDirectHow::dhOutFailed;
    Result.OutError = platform::LastHandleError();
    return 0;
  }
  if (r == 0) {
    FLastError = WSAECONNRESET;
    FPeerClosedOrderly = true;
  } else if (r < 0) {
    SockCheck(SOCKET_ERROR);
  }
  ExceptCheck();
  if (r <= 0) return 0;
  auto moved = static_cast<int32_t>(r);
  Result.How = TDirectHow::dhHandle;
  for (int64_t left = r; toFile && left > 0;) {
    const int64_t m = platform::Splice(FSpliceRead, Out, left);
    if (m > 0) {
      left -= m;
      continue;
    }
    if (m == platform::cSpliceUnsupported && left == r) {
      // The file cannot be spliced into: its bytes come back out of the
      // pipe into Buffer and go the usual way.
      int32_t got = 0;
      while (got < moved) {
        const int32_t n = platform::HandleRead(FSpliceRead, static_cast<char*>(Buffer) + got, moved - got);
        if (n <= 0) break;
        got += n;
      }
      if (got == moved) {
        Result.How = TDirectHow::dhRefused;
        return Delivered(Buffer, moved);
      }
    }
    // The file took only part (a full disk); what is left in the pipe must
    // not reach the next body.
    CloseSplicePipe();
    Result.How = TDirectHow::dhOutFailed;
    Result.OutError = m == 0 ? std::string("the file took no more bytes") : platform::LastHandleError();
    moved = static_cast<int32_t>(r - left);
    break;
  }
  text::AddWrapping(FRecvCounter, static_cast<int32_t>(r));
  DoStatus(HR_ReadCount, std::to_string(r));
  DoMonitor(false, nullptr, static_cast<int32_t>(r));
  return moved;
}

std::string TBlockSocket::RecvBufferStr(int32_t Len, int32_t Timeout) {
  std::string result;
  if (Len <= 0) return result;
  // The string grows with what arrives, never ahead of it by more than it
  // already holds: a peer announcing 2 GiB and sending nothing must not make
  // us allocate 2 GiB.
  const uint32_t start = GetTick();
  int32_t budget = Timeout;
  int32_t done = 0;
  while (done < Len) {
    const int32_t piece = std::min(Len - done, std::max(c64k, done));
    result.resize(static_cast<size_t>(done) + static_cast<size_t>(piece));
    const int32_t r = RecvBufferEx(result.data() + done, piece, budget);
    done += std::max(r, 0);
    if (FLastError != 0) return std::string();
    if (r < piece) break;
    if (done < Len && !FInterPacketTimeout) {
      budget = Timeout;
      if (!SpendBudget(budget, start)) {
        FLastError = WSAETIMEDOUT;
        return std::string();
      }
    }
  }
  result.resize(static_cast<size_t>(done));
  return result;
}

uint8_t TBlockSocket::RecvByte(int32_t Timeout) {
  uint8_t result = 0;
  ResetLastError();
  if (FBufferPos >= FBuffer.size()) {
    std::string p = RecvPacket(Timeout);
    FBuffer = std::move(p);
    FBufferPos = 0;
  }
  if (FLastError == 0 && FBufferPos < FBuffer.size()) {
    result = static_cast<uint8_t>(FBuffer[FBufferPos++]);
    if (FBufferPos >= FBuffer.size()) ClearLineBuffer();
  }
  ExceptCheck();
  return result;
}

int32_t TBlockSocket::RecvInteger(int32_t Timeout) {
  const std::string s = RecvBufferStr(4, Timeout);
  if (FLastError != 0 || s.size() != 4) return 0;
  return static_cast<int32_t>(DecodeLittleEndian32(s));
}

std::string TBlockSocket::RecvTerminated(int32_t Timeout, const std::string& Terminator) {
  std::string result;
  ResetLastError();
  if (Terminator.empty()) return result;
  const bool convert = FConvertLineEnd && Terminator == cCrlf;
  size_t tl = Terminator.size();

  // What has been gathered is data[begin..]; the search resumes at `from`
  // so bytes already searched are not searched again.
  std::string data;
  size_t begin = 0;
  size_t from = 0;
  size_t found = std::string::npos;
  bool first = true;
  // An empty line buffer lends its memory to the packets read here.
  if (FBufferPos >= FBuffer.size()) {
    data = std::move(FBuffer);
    data.clear();
    ClearLineBuffer();
  }
  // With RaiseExcept a read inside may throw: what was gathered goes back
  // into the line buffer first, as it does on any other error.
  try {
    for (;;) {
      const uint32_t start = GetTick();
      if (first && FBufferPos < FBuffer.size()) {
        // The first packet is the line buffer, taken over without a copy.
        ResetLastError();
        data = std::move(FBuffer);
        begin = FBufferPos;
        ClearLineBuffer();
        if (FConvertLineEnd) DropSplitLineEnd(data, begin, FLastCR, FLastLF);
        from = begin;
        ExceptCheck();
      } else {
        // A packet read straight onto the end of what was gathered.
        ResetLastError();
        ClearLineBuffer();
        // Drop what was handed out before when it outweighs what is left.
        if (begin > 0 && begin >= data.size() - begin) {
          data.erase(0, begin);
          from -= begin;
          begin = 0;
        }
        const size_t old = data.size();
        data.resize(old + static_cast<size_t>(c64k));
        std::string more;
        int32_t r = 0;
        try {
          r = RecvWaitingPacket(data.data() + old, c64k, more, Timeout);
        } catch (...) {
          data.resize(old);  // the room made for the packet holds no data
          throw;
        }
        data.resize(old + static_cast<size_t>(r));
        data.append(more);
        ExceptCheck();
      }
      first = false;
      if (FLastError != 0) break;

      const size_t size = data.size();
      if (size > begin) {
        if (convert) {
          const char* base = data.data();
          const char* stop = base + size;
          const char* cr = static_cast<const char*>(std::memchr(base + from, '\r', size - from));
          const char* lf = static_cast<const char*>(
              std::memchr(base + from, '\n', static_cast<size_t>((cr ? cr : stop) - (base + from))));
          const char* hit = lf ? lf : cr;
          if (hit) {
            found = static_cast<size_t>(hit - base);
            const char other = *hit == '\r' ? '\n' : '\r';
            if (found + 1 < size && data[found + 1] == other) {
              tl = 2;
            } else {
              tl = 1;
              if (*hit == '\r')
                FLastCR = true;
              else
                FLastLF = true;
            }
          } else {
            from = size;
          }
        } else {
          const size_t at = std::string_view(data).find(Terminator, from);
          if (at != std::string_view::npos) {
            found = at;
          } else {
            // A terminator may straddle the end: keep its first tl-1 bytes in reach.
            from = std::max(begin, size >= tl - 1 ? size - (tl - 1) : 0);
          }
        }
      }
      if (FMaxLineLength != 0 && static_cast<int64_t>(size - begin) > FMaxLineLength) {
        FLastError = WSAENOBUFS;
        break;
      }
      if (found != std::string::npos) break;
      if (!FInterPacketTimeout && !SpendBudget(Timeout, start)) {
        FLastError = WSAETIMEDOUT;
        break;
      }
    }
  } catch (...) {
    if (begin < data.size()) {
      FBuffer = std::move(data);
      FBufferPos = begin;
    }
    throw;
  }

  if (found != std::string::npos) {
    result.assign(data, begin, found - begin);
    begin = found + tl;
  }
  // Everything fetched and not handed out stays buffered. Otherwise the
  // memory stays for the next line, unless a long line made it large.
  if (begin < data.size()) {
    FBuffer = std::move(data);
    FBufferPos = begin;
  } else {
    if (data.capacity() <= 4 * static_cast<size_t>(c64k)) FBuffer = std::move(data);
    ClearLineBuffer();
  }
  ExceptCheck();
  return result;
}

std::string TBlockSocket::RecvString(int32_t Timeout) {
  std::string s = RecvTerminated(Timeout, cCrlf);
  if (FLastError != 0) return std::string();
  return s;
}

std::string TBlockSocket::RecvBlock(int32_t Timeout) {
  const int32_t n = RecvInteger(Timeout);
  if (FLastError != 0) return std::string();
  return RecvBufferStr(n, Timeout);
}

void TBlockSocket::RecvStreamRaw(TStream& Stream, int32_t Timeout) {
  do {
    WriteStrToStream(Stream, RecvPacket(Timeout));
  } while (FLastError == 0);
}

void TBlockSocket::RecvStreamSize(TStream& Stream, int32_t Timeout, int32_t Size) {
  if (FSendMaxChunk <= 0) {
    // No piece size to read with.
    FLastError = WSAEINVAL;
    return;
  }
  // A memory stream written at its end takes each piece in place: one copy
  // from the kernel instead of three. A piece of up to 64 KiB is one exact
  // read either way, and a failed piece is not written.
  auto* memory = dynamic_cast<TMemoryStream*>(&Stream);
  auto readPiece = [&](int32_t Len) {
    if (memory != nullptr && Len <= c64k && memory->Position() == memory->Size()) {
      TByteBuffer& data = memory->Data();
      const size_t old = data.size();
      data.resize(old + static_cast<size_t>(Len));
      int32_t r = 0;
      try {
        r = RecvBufferEx(data.data() + old, Len, Timeout);
      } catch (...) {
        data.resize(old);  // a raised failure writes nothing either
        throw;
      }
      data.resize(FLastError == 0 ? old + static_cast<size_t>(std::max(r, 0)) : old);
      memory->Seek(0, TSeekOrigin::soEnd);
      return FLastError == 0;
    }
    const std::string s = RecvBufferStr(Len, Timeout);
    if (FLastError != 0) return false;
    WriteStrToStream(Stream, s);
    return true;
  };
  const int32_t pieces = Size / FSendMaxChunk;
  for (int32_t i = 0; i < pieces; ++i)
    if (!readPiece(FSendMaxChunk)) return;
  const int32_t rest = Size % FSendMaxChunk;
  if (rest > 0) readPiece(rest);
}

void TBlockSocket::RecvStream(TStream& Stream, int32_t Timeout) {
  const int32_t n = RecvInteger(Timeout);
  if (FLastError == 0) RecvStreamSize(Stream, Timeout, n);
}

void TBlockSocket::RecvStreamIndy(TStream& Stream, int32_t Timeout) {
  const int32_t n = SwapBytes(RecvInteger(Timeout));
  if (FLastError == 0) RecvStreamSize(Stream, Timeout, n);
}

// ---------------------------------------------------------------------------
// Peeking, waiting data, purging

int32_t TBlockSocket::PeekBuffer(void* Buffer, int32_t Length) {
  const int32_t r = tolvex::Recv(FSocket, Buffer, Length, cMSG_PEEK);
  SockCheck(r);
  ExceptCheck();
  return r;
}

uint8_t TBlockSocket::PeekByte(int32_t Timeout) {
  uint8_t result = 0;
  if (CanRead(Timeout)) {
    const int32_t r = tolvex::Recv(FSocket, &result, 1, cMSG_PEEK);
    SockCheck(r);
    if (r != 1) result = 0;
  } else if (FLastError == 0) {
    FLastError = WSAETIMEDOUT;
  }
  ExceptCheck();
  return result;
}

int32_t TBlockSocket::WaitingData() {
  uint32_t x = 0;
  if (tolvex::IoctlSocket(FSocket, cFIONREAD, &x) != 0) return 0;
  return static_cast<int32_t>(std::min<uint32_t>(x, c64k));
}

void TBlockSocket::Purge() {
  // A peer that never stops sending must not hold a close forever: past this
  // much the rest is left to the reset that closing with unread data causes.
  constexpr size_t cMaxPurge = 16 * static_cast<size_t>(c64k);
  try {
    // Late bytes get 1 ms to arrive, as a short sleep before draining would
    // give them; but a peer that has already closed (readable with nothing
    // to read) ends the wait at once instead of costing a millisecond per
    // connection.
    const uint32_t start = GetTick();
    size_t dropped = 0;
    while (dropped < cMaxPurge) {
      if (FBufferPos < FBuffer.size() || WaitingData() > 0) {
        // What the handle delivered counts, not what a read filter left.
        const auto before = static_cast<uint32_t>(FRecvCounter);
        const size_t size = RecvPacket(0).size();
        dropped += std::max<size_t>(size, static_cast<uint32_t>(FRecvCounter) - before);
        if (FLastError != 0) break;
        continue;
      }
      if (TickDelta(start, GetTick()) >= 1 || !InternalCanRead(1) || WaitingData() <= 0) break;
    }
  } catch (...) {
    // Purging runs while a connection is being closed; a raised report of
    // what was thrown away helps nobody.
  }
  ResetLastError();
}

// ---------------------------------------------------------------------------
// Readiness waits

// One poll of the handle beside the wake-up signal, so a cancel ends it at
// once (10053); the deadline cuts it short.
bool TBlockSocket::InternalCanRead(int32_t Timeout) {
  const int32_t r = PollSocketWake(FSocket, false, WaitBudget(Timeout), WakeHandle());
  if (r == cPollWoken || FCancelled.load()) {
    ResetLastError();
    FLastError = WSAECONNABORTED;
    return false;
  }
  SockCheck(r);
  if (FLastError != 0) return false;
  return r > 0;
}

bool TBlockSocket::CanRead(int32_t Timeout) {
  Timeout = WaitBudget(Timeout);
  int32_t periods = 0;
  int32_t rest = Timeout;
  if (FHeartbeatRate != 0 && Timeout != -1) {
    periods = Timeout / FHeartbeatRate;
    rest = Timeout % FHeartbeatRate;
  }
  bool result = InternalCanRead(rest);
  if (!result && FLastError == 0) {
    for (int32_t i = 0; i <= periods; ++i) {
      DoHeartbeat();
      if (FCancelled.load()) {
        FStopFlag.store(false, std::memory_order_relaxed);
        FLastError = WSAECONNABORTED;
        break;
      }
      if (FStopFlag.load(std::memory_order_relaxed)) {
        FStopFlag.store(false, std::memory_order_relaxed);
        result = false;
        break;
      }
      result = InternalCanRead(FHeartbeatRate);
      if (result) break;
    }
  }
  ExceptCheck();
  if (result) DoStatus(HR_CanRead, "");
  return result;
}

bool TBlockSocket::CanReadEx(int32_t Timeout) {
  if (FBufferPos < FBuffer.size()) return true;
  return CanRead(Timeout);
}

}  // namespace tolvex
