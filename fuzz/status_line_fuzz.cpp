// Status lines and header sections as THTTPSend reads them through the real
// socket receive path: whatever the peer sends, every line the client keeps
// means one thing (no CR, LF or NUL in it, status lines of the strict form,
// field lines with a name and a colon), and the code it reports is the one
// its status line says.
//
// Input: byte 0 chooses the request (bit 0: HTTP/1.1, bit 1: HEAD), byte 1
// the size of the pieces the peer writes (0: all at once); the rest is what
// the server sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvex/httpsend.h>
#include "fuzz_peer.h"

using namespace tolvex;

namespace {

bool IsTokenChar(char C) {
  if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')) return true;
  return C != '\0' && std::string("!#$%&'*+-.^_`|~").find(C) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  tolvexfuzz::StartStack();
  static tolvexfuzz::LoopbackPeer peer;
  const uint8_t flags = Data[0];
  const std::string response(reinterpret_cast<const char*>(Data) + 2, Size - 2);
  peer.Start(response, tolvexfuzz::CutsEvery(response.size(), Data[1]));
  {
    THTTPSend http;
    http.SetTimeout(5000);
    if (flags & 1) http.SetProtocol("1.1");
    const bool result = http.HTTPMethod((flags & 2) ? "head" : "GET", "http://127.0.0.1:" + peer.PortText() + "/");
    bool inStatus = true;
    int32_t lastCode = -1;
    for (const auto& line : http.Headers()) {
      FUZZ_CHECK(line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
      int32_t code = 0;
      std::string reason;
      if (inStatus && ParseStatusLine(line, code, reason)) {
        FUZZ_CHECK(code >= 0 && code <= 999);
        lastCode = code;
        continue;
      }
      // Status lines come first, and nothing else may pass for one.
      FUZZ_CHECK(lastCode >= 0);
      inStatus = false;
      if (line.empty()) continue;
      const size_t colon = line.find(':');
      FUZZ_CHECK(colon != std::string::npos && colon > 0);
      for (size_t i = 0; i < colon; ++i) FUZZ_CHECK(IsTokenChar(line[i]));
    }
    if (result) {
      FUZZ_CHECK(http.Sock()->LastError() == 0);
      if (lastCode >= 0) FUZZ_CHECK(http.ResultCode() == lastCode);
      if (lastCode < 0) FUZZ_CHECK(http.ResultCode() == 0);
      for (const auto& c : http.RemainingCodings()) FUZZ_CHECK(!c.empty() && c != "identity");
      // A body whose last coding is not chunked ran to the close.
      if (!http.RemainingCodings().empty() && http.TransferEncoding() != TE_CHUNKED)
        FUZZ_CHECK(http.AliveHost().empty());
    }
  }
  peer.Finish();
  return 0;
}
