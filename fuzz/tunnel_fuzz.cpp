// The HTTP tunnel's reading of the proxy's answer to CONNECT, from a
// loopback proxy that answers with the fuzzer's bytes.
//
// Input: byte 0 bit 0 adds proxy credentials, bit 1 an IPv6 target; byte 1
// the piece size; the rest is the proxy's answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvex/blcksock.h>
#include "fuzz_peer.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  tolvexfuzz::StartStack();
  static tolvexfuzz::LoopbackPeer peer;
  const uint8_t flags = Data[0];
  const std::string answer(reinterpret_cast<const char*>(Data) + 2, Size - 2);
  peer.Start(answer, tolvexfuzz::CutsEvery(answer.size(), Data[1]));
  {
    TTCPBlockSocket sock;
    sock.SetHTTPTunnelIP("127.0.0.1");
    sock.SetHTTPTunnelPort(peer.PortText());
    sock.SetHTTPTunnelTimeout(5000);
    if (flags & 1) {
      sock.SetHTTPTunnelUser("user");
      sock.SetHTTPTunnelPass("pass");
    }
    const std::string target = flags & 2 ? "::1" : "127.0.0.1";
    sock.Connect(target, "443");
    const int32_t err = sock.LastError();
    // Success needs a status line with a 2xx code.
    if (err == 0) {
      FUZZ_CHECK(sock.HTTPTunnel());
      FUZZ_CHECK(answer.find("HTTP/") != std::string::npos);
      FUZZ_CHECK(sock.GetRemoteSinIP() == (flags & 2 ? "[::1]" : "127.0.0.1"));
    } else {
      FUZZ_CHECK(!sock.HTTPTunnel() || err != WSASYSNOTREADY);
    }
    sock.CloseSocket();
  }
  peer.Finish();
  return 0;
}
