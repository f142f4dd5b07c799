// Location resolution on arbitrary bytes: a target is absolute http or
// https, holds no control byte or fragment, and reads the same from any base.
//
// Input: the base address, an LF, then the Location value.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvex/tolvexlocation.h>
#include "fuzz_peer.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string input(reinterpret_cast<const char*>(Data), Size);
  const size_t lf = input.find('\n');
  const std::string base = lf == std::string::npos ? "http://h.test/a/b?q" : input.substr(0, lf);
  const std::string location = lf == std::string::npos ? input : input.substr(lf + 1);
  std::string target, error;
  if (!ResolveLocation(base, location, target, error)) {
    FUZZ_CHECK(target.empty() && !error.empty());
    // The error shows no control byte of the server's.
    for (const char c : error) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    return 0;
  }
  FUZZ_CHECK(error.empty());
  FUZZ_CHECK(target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0);
  FUZZ_CHECK(target.find('#') == std::string::npos);
  for (const char c : target) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  // An absolute target reads the same whatever the base, and once read it
  // reads as itself (a query alone keeps the base's path as it was, dot
  // segments and all, so the first reading may still remove some).
  std::string again, other, error2;
  FUZZ_CHECK(ResolveLocation(base, target, again, error2));
  FUZZ_CHECK(ResolveLocation("https://other.test/x/y", target, other, error2));
  FUZZ_CHECK(again == other);
  FUZZ_CHECK(ResolveLocation(again, again, other, error2));
  FUZZ_CHECK(other == again);
  return 0;
}
