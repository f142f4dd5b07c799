// Helpers shared by the fuzz targets: the stack's start-up once per process,
// and a loopback peer that plays the fuzzer's bytes to the real receive path.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tolvexfuzz {

// Runs the modules' start-up steps once; they are finalised at exit.
void StartStack();

// Aborts with a message when Condition is false: a broken property is a
// finding just like a crash.
#define FUZZ_CHECK(Condition)                                             \
  do {                                                                    \
    if (!(Condition)) ::tolvexfuzz::Fail(#Condition, __FILE__, __LINE__); \
  } while (0)
[[noreturn]] void Fail(const char* What, const char* File, int Line);

// A TCP listener on 127.0.0.1 made once. Each Start() serves one connection
// on a thread of its own: it writes the bytes (in pieces, when given, with a
// short pause between them so they tend to arrive as separate packets),
// half-closes, and then reads whatever the client sends until the client
// closes, so the client never sees a reset. Finish() joins; it also ends a
// wait for a client that never connected.
class LoopbackPeer {
public:
  LoopbackPeer();
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::string PortText() const { return std::to_string(port_); }
  // Piece boundaries are offsets into Bytes, ascending.
  void Start(std::string Bytes, std::vector<size_t> Cuts = {});
  void Finish();

private:
  void Serve(std::string Bytes, std::vector<size_t> Cuts);
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> finishing_{false};
  std::thread thread_;
};

// Splits Data into pieces of Stride bytes (at most MaxPieces), as cut offsets.
std::vector<size_t> CutsEvery(size_t Size, size_t Stride, size_t MaxPieces = 16);

}  // namespace tolvexfuzz
