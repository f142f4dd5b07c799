// The response side of one HTTP exchange: status line, header lines and the
// three body framings, read by THTTPSend through the real socket receive
// path from a loopback peer that plays the fuzzer's bytes and closes.
//
// Input: byte 0 chooses the request (bit 0: HTTP/1.1, bit 1: HEAD, bit 2: a
// body with the expect handshake), byte 1 the size of the pieces the peer
// writes (0: all at once); the rest is what the server sends.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvex/httpsend.h>
#include <tolvex/tolvexutil.h>
#include "fuzz_peer.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size < 2) return 0;
  tolvexfuzz::StartStack();
  static tolvexfuzz::LoopbackPeer peer;
  const uint8_t flags = Data[0];
  const std::string response(reinterpret_cast<const char*>(Data) + 2, Size - 2);
  peer.Start(response, tolvexfuzz::CutsEvery(response.size(), Data[1]));

  bool result;
  {
    THTTPSend http;
    http.SetTimeout(5000);
    if (flags & 1) http.SetProtocol("1.1");
    std::string method = (flags & 2) ? "HEAD" : "GET";
    if (flags & 4) {
      http.SetStatus100(true);
      WriteStrToStream(http.Document(), "body");
      method = "POST";
    }
    result = http.HTTPMethod(method, "http://127.0.0.1:" + peer.PortText() + "/");
    const int32_t err = http.Sock()->LastError();

    if (result) {
      FUZZ_CHECK(err == 0);
      FUZZ_CHECK(http.Document().Position() == 0);
    }
    // No byte is invented: at most a CR LF stands in for a missing status
    // line.
    // (or the request body, when sending it failed).
    FUZZ_CHECK(http.Document().Size() <= static_cast<int64_t>(response.size()) + 2 + ((flags & 4) ? 4 : 0));
    for (const auto& line : http.Headers()) FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos);
    // The header list starts with a status line, or is empty.
    if (!http.Headers().empty() && !(flags & 4)) {
      std::string first = http.Headers().front().substr(0, 5);
      for (char& c : first) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      FUZZ_CHECK(first == "HTTP/");
    }
    // A body of declared length arrives whole. After an interim answer
    // followed by a line that is no status line, that line leads the
    // document.
    if (result && http.TransferEncoding() == TE_IDENTITY && http.DownloadSize() > 0 && method != "HEAD") {
      if (http.ResultCode() != 0)
        FUZZ_CHECK(http.Document().Size() == http.DownloadSize());
      else
        FUZZ_CHECK(http.Document().Size() >= http.DownloadSize());
    }
    // The peer has closed: nothing of this connection may be kept for reuse
    // unless the response ended exactly where its framing said.
    if (http.Sock()->Socket() == INVALID_SOCKET) FUZZ_CHECK(http.AliveHost().empty());
  }
  peer.Finish();
  return 0;
}
