// Line buffer throughput over a real loopback TCP connection.
//
//   1. Many short lines in 64 KiB packets: RecvString lines per second,
//      beside a plain memchr scan of the same bytes (the floor: no socket, no
//      copies out) and a split that copies the rest of the packet per line.
//   2. One long line arriving in many small packets (the reader's receive
//      buffer is kept small): time per MiB for growing line lengths. Linear
//      cost shows as a flat time per MiB.
//
// Prints figures; never fails on a time.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <tolvex/blcksock.h>
#include <tolvex/tolvexfpc.h>
#include <tolvex/tolvexstartup.h>

using namespace tolvex;
using Clock = std::chrono::steady_clock;

namespace {

class TStreamSocket : public TBlockSocket {
public:
  int32_t GetSocketType() override { return cSOCK_STREAM; }
  int32_t GetSocketProtocol() override { return cIPPROTO_TCP; }
};

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A connected pair on 127.0.0.1: `reader` is the accepted end.
bool MakePair(TStreamSocket& reader, TStreamSocket& writer, int32_t readerRecvBuffer) {
  TStreamSocket listener;
  if (readerRecvBuffer > 0) listener.SetSizeRecvBuffer(readerRecvBuffer);
  listener.Bind("127.0.0.1", "0");
  listener.Listen();
  if (listener.LastError() != 0) return false;
  const std::string port = std::to_string(listener.GetLocalSinPort());
  std::thread t([&] { writer.Connect("127.0.0.1", port); });
  if (!listener.CanRead(5000)) {
    t.join();
    return false;
  }
  const TSocket s = listener.Accept();
  t.join();
  if (s == INVALID_SOCKET || writer.LastError() != 0) return false;
  reader.SetSocket(s);
  return true;
}

void ShortLines(int packets, bool convert) {
  const std::string line = "0123456789abcd\r\n";  // 16 bytes
  std::string packet;
  while (packet.size() + line.size() <= static_cast<size_t>(c64k)) packet += line;
  const int perPacket = static_cast<int>(packet.size() / line.size());

  TStreamSocket reader, writer;
  if (!MakePair(reader, writer, 0)) {
    std::printf("short lines: no loopback connection (%d)\n", writer.LastError());
    return;
  }
  reader.SetConvertLineEnd(convert);
  // One packet at a time: the writer waits for the reader's ack, so each
  // 64 KiB arrives whole and is cut into lines from the line buffer.
  std::thread w([&] {
    for (int i = 0; i < packets; ++i) {
      writer.SendString(packet);
      if (writer.RecvByte(10000) != 'k' || writer.LastError() != 0) return;
    }
  });
  int64_t lines = 0;
  bool ok = true;
  double seconds = 0;
  for (int i = 0; i < packets && ok; ++i) {
    // Let the whole packet arrive before timing the line reads.
    for (int k = 0; k < 5000 && reader.WaitingData() < static_cast<int32_t>(packet.size()); ++k) Sleep(1);
    const auto t0 = Clock::now();
    for (int j = 0; j < perPacket; ++j) {
      const std::string s = reader.RecvString(5000);
      if (reader.LastError() != 0 || s.size() != 14) {
        ok = false;
        break;
      }
      ++lines;
    }
    seconds += SecondsSince(t0);
    reader.SendString("k");
  }
  w.join();

  // The floor: find every LF of the same bytes with memchr.
  int64_t found = 0;
  const auto t1 = Clock::now();
  for (int i = 0; i < packets; ++i) {
    const char* p = packet.data();
    const char* end = p + packet.size();
    while (const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      ++found;
      p = static_cast<const char*>(hit) + 1;
    }
  }
  const double scan = SecondsSince(t1);

  // For contrast: cutting lines off the front of a string, copying the rest
  // each time (cost grows with the square of the packet's line count).
  const int copyPackets = packets < 20 ? packets : 20;
  int64_t copied = 0;
  const auto t2 = Clock::now();
  for (int i = 0; i < copyPackets; ++i) {
    std::string rest = packet;
    for (size_t at; (at = rest.find("\r\n")) != std::string::npos; ++copied) rest = rest.substr(at + 2);
  }
  const double copy = SecondsSince(t2);
  std::printf("short lines (%s): %d packets of %zu bytes, %d lines each%s\n",
              convert ? "ConvertLineEnd on" : "ConvertLineEnd off", packets, packet.size(), perPacket,
              ok ? "" : "  [read failed]");
  std::printf("  RecvString  %10.0f lines/s  (%" PRId64 " lines in %.3f s)\n", static_cast<double>(lines) / seconds,
              lines, seconds);
  std::printf("  memchr scan %10.0f lines/s  (%" PRId64 " lines in %.6f s)\n",
              static_cast<double>(found) / (scan > 0 ? scan : 1e-9), found, scan);
  std::printf("  rest-copy   %10.0f lines/s  (%" PRId64 " lines in %.3f s, no socket)\n",
              static_cast<double>(copied) / copy, copied, copy);
}

void LongLine(int32_t bytes) {
  TStreamSocket reader, writer;
  if (!MakePair(reader, writer, 4096)) {
    std::printf("long line: no loopback connection (%d)\n", writer.LastError());
    return;
  }
  int64_t reads = 0;
  reader.SetOnStatus([&](TBlockSocket*, THookSocketReason r, const std::string&) {
    if (r == HR_ReadCount) ++reads;
  });
  std::thread w([&] {
    const std::string piece(1024, 'L');
    for (int32_t sent = 0; sent < bytes; sent += 1024) writer.SendString(piece);
    writer.SendString("\r\n");
  });
  const auto t0 = Clock::now();
  const std::string line = reader.RecvString(10000);
  const double seconds = SecondsSince(t0);
  w.join();
  const double mib = bytes / 1048576.0;
  std::printf("  %6.1f MiB line: %8" PRId64 " packets (avg %6.0f bytes), %.3f s, %.3f s/MiB%s\n", mib, reads,
              reads ? static_cast<double>(bytes) / static_cast<double>(reads) : 0.0, seconds, seconds / mib,
              line.size() == static_cast<size_t>(bytes) ? "" : "  [read failed]");
}

}  // namespace

int main() {
  tolvex::TTolvexStartup Startup;
  ShortLines(200, false);
  ShortLines(200, true);
  std::printf("long line in small packets:\n");
  for (int32_t mib : {1, 4, 16}) LongLine(mib * 1048576);
  return 0;
}
