// The SOCKS client's handshake against a proxy that answers with the
// fuzzer's bytes (SocksOpen, SocksRequest, SocksResponse through Connect on
// loopback), and SocksDecode on the same bytes.
//
// Input: byte 0 chooses SOCKS4 (bit 0), a user name (bit 1), an IPv6 or a
// name target (bits 2-3); byte 1 the piece size; the rest is the proxy's
// side of the conversation.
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

  {
    // The decoder alone, on the raw bytes, for both versions.
    TTCPBlockSocket s;
    s.SetSocksType(flags & 1 ? ST_Socks4 : ST_Socks5);
    const int32_t next = s.SocksDecode(answer);
    FUZZ_CHECK(next >= 0 && next <= static_cast<int32_t>(answer.size()) + 1);
    const uint16_t port = static_cast<uint16_t>(std::stoul(s.SocksResponsePort()));
    (void)port;
  }

  peer.Start(answer, tolvexfuzz::CutsEvery(answer.size(), Data[1]));
  {
    TTCPBlockSocket sock;
    sock.SetSocksIP("127.0.0.1");
    sock.SetSocksPort(peer.PortText());
    sock.SetSocksTimeout(5000);
    sock.SetSocksType(flags & 1 ? ST_Socks4 : ST_Socks5);
    if (flags & 2) {
      sock.SetSocksUsername("user");
      sock.SetSocksPassword("pass");
    }
    const char* target = "127.0.0.1";
    if ((flags >> 2 & 3) == 1) target = "::1";
    if ((flags >> 2 & 3) == 2) target = "localhost";
    sock.Connect(target, "80");
    const int32_t err = sock.LastError();
    if (err == 0) {
      FUZZ_CHECK(sock.UsingSocks());
      FUZZ_CHECK(sock.SocksLastError() == 0 || sock.SocksLastError() == 90);
      FUZZ_CHECK(sock.GetRemoteSinIP() == target);
    }
    sock.CloseSocket();
  }
  peer.Finish();
  return 0;
}
