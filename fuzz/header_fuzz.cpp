// NormalizeHeader over the lines of arbitrary text, the way the HTTP client
// walks a received header block.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvex/tolvexclasses.h>
#include <tolvex/tolvexutil.h>
#include "fuzz_peer.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  TStringList lines;
  StringsSetText(lines, std::string(reinterpret_cast<const char*>(Data), Size));
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size() + 1;

  int32_t index = 0;
  size_t produced = 0;
  const auto count = static_cast<int32_t>(lines.size());
  while (index < count) {
    const int32_t before = index;
    const std::string h = NormalizeHeader(lines, index);
    FUZZ_CHECK(index > before && index <= count);
    // Joining adds one blank per line and never more text than was there.
    produced += h.size();
    FUZZ_CHECK(produced <= bytes);
    FUZZ_CHECK(h.find_first_of("\r\n") == std::string::npos);
    if (!h.empty()) FUZZ_CHECK(static_cast<unsigned char>(h.back()) > ' ');
    // A line that is not a continuation starts a header of its own.
    if (index < count && !lines[static_cast<size_t>(index)].empty() && h.size() > 0) {
      const char c = lines[static_cast<size_t>(index)][0];
      if (index + 1 < count) FUZZ_CHECK(!(c == ' ' || c == '\t' || c == '"' || c == ':' || c == '='));
    }
  }
  // Out of range: "" and one step on.
  int32_t past = count;
  FUZZ_CHECK(NormalizeHeader(lines, past).empty() && past == count + 1);
  return 0;
}
