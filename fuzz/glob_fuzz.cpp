// tolvexget's URL globbing on arbitrary patterns: it expands within its
// limit or refuses with a malformed-URL status, and every expansion holds
// one value per pattern.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_peer.h"
#include "tolvexget_glob.h"
#include "tolvexget_options.h"
#include "tolvexget_status.h"

using namespace tolvexget;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string pattern(reinterpret_cast<const char*>(Data), Size);
  constexpr size_t cLimit = 1000;
  try {
    const auto urls = ExpandGlob(pattern, cLimit);
    FUZZ_CHECK(!urls.empty() && urls.size() <= cLimit);
    for (const auto& u : urls) {
      FUZZ_CHECK(u.values.size() == urls.front().values.size());
      // "#N" names stay within the values.
      (void)GlobName("#1#2#99", u.values);
    }
  } catch (const UsageError& e) {
    FUZZ_CHECK(e.status == cExitMalformedUrl);
  }
  return 0;
}
