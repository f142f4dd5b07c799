// tolvexget's -w formatter on arbitrary formats and server texts: no crash,
// and no control byte from the server's text reaches the output.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_peer.h"
#include "tolvexget_writeout.h"

using namespace tolvexget;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string input(reinterpret_cast<const char*>(Data), Size);
  // Before the first NUL: the format; after it: what the server sent.
  const auto nul = input.find('\0');
  const std::string format = input.substr(0, nul);
  const std::string server = nul == std::string::npos ? std::string("\x1b[1m") : input.substr(nul + 1);
  TransferInfo info;
  info.http_code = 200;
  info.content_type = server;
  info.errormsg = server;
  info.headers = {"X-A: " + server, server};
  info.time_total = 0.25;
  std::vector<std::string> warnings;
  const auto pieces = FormatWriteOut(format, info, &warnings);
  // Control bytes come only from the format itself.
  size_t formatControls = 0;
  for (const char c : format)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ++formatControls;
  size_t outputControls = 0;
  for (const auto& p : pieces)
    for (const char c : p.text)
      if ((static_cast<unsigned char>(c) < 0x20 || c == 0x7F) && c != '\n' && c != '\t' && c != '\r') ++outputControls;
  FUZZ_CHECK(outputControls <= formatControls);
  const std::string json = WriteOutJson(info);
  FUZZ_CHECK(json.front() == '{' && json.back() == '}');
  for (const char c : json) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  return 0;
}
