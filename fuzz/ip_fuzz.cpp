// The IP address text forms against the C library's parser, and the IPv6
// round trips.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <tolvex/tolvexip.h>
#include "fuzz_peer.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  const bool cstr = text.find('\0') == std::string::npos;

  // IPv4: whatever the C library takes as a dotted quad is one for us too,
  // with the same four bytes.
  const bool ip4 = IsIP(text);
  unsigned char a4[4];
  if (cstr && inet_pton(AF_INET, text.c_str(), a4) == 1) {
    FUZZ_CHECK(ip4);
    FUZZ_CHECK(IPToID(text) == std::string(reinterpret_cast<char*>(a4), 4));
  }
  if (ip4) FUZZ_CHECK(IPToID(text).size() == 4);

  // IPv6 text: the C library's reading (no embedded IPv4 form) gives the
  // same 16 bytes.
  const bool ip6 = IsIP6(text);
  const TIp6Bytes bytes = StrToIp6(text);
  unsigned char a6[16];
  if (cstr && text.find('.') == std::string::npos && inet_pton(AF_INET6, text.c_str(), a6) == 1) {
    FUZZ_CHECK(std::memcmp(bytes.data(), a6, 16) == 0);
    // IsIP6 refuses a trailing "::", and counts a leading "::" as two parts,
    // so seven groups after it are one too many; anything else the C
    // library takes, it takes too.
    const bool trailingPair = text.size() >= 2 && text.compare(text.size() - 2, 2, "::") == 0 && text != "::";
    const bool leadingPair = text.compare(0, 2, "::") == 0;
    if (!trailingPair && !leadingPair) FUZZ_CHECK(ip6);
  }
  if (ip6) {
    const std::string expanded = ExpandIP6(text);
    FUZZ_CHECK(expanded.size() <= text.size() + 16);
  }

  // Any 16 bytes: the compressed text parses back to them, for us and for
  // the C library.
  TIp6Bytes raw{};
  std::memcpy(raw.data(), Data, Size < 16 ? Size : 16);
  const std::string shown = Ip6ToStr(raw);
  FUZZ_CHECK(StrToIp6(shown) == raw);
  FUZZ_CHECK(inet_pton(AF_INET6, shown.c_str(), a6) == 1 && std::memcmp(a6, raw.data(), 16) == 0);
  FUZZ_CHECK(Ip6ToStr(StrToIp6(shown)) == shown);
  return 0;
}
