// ParseURL, DecodeURL and EncodeBase64 on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvex/tolvexcode.h>
#include <tolvex/tolvexutil.h>
#include "fuzz_peer.h"

using namespace tolvex;

namespace {

// Maps one character of the standard Base64 alphabet to its 6-bit value; any other character, '='
// included, gives -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A plain reference decoder, to check the encoder round-trips.
std::string DecodeBase64Reference(const std::string& s) {
  std::string out;
  for (size_t i = 0; i + 3 < s.size(); i += 4) {
    int v[4];
    for (size_t k = 0; k < 4; ++k) v[k] = s[i + k] == '=' ? 0 : Base64Value(s[i + k]);
    // Padding counts as 0 in the 24 bits; for example "TWE=" gives 19, 22, 4, 0, so n is 0x4D6100
    // and only 'M' and 'a' are pushed.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (s[i + 2] != '=') out.push_back(static_cast<char>(n >> 8));
    if (s[i + 3] != '=') out.push_back(static_cast<char>(n));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string url(reinterpret_cast<const char*>(Data), Size);

  std::string prot, user, pass, host, port, path, para;
  const std::string target = ParseURL(url, prot, user, pass, host, port, path, para);
  // Even empty input must yield a '/'-led target and path and a non-empty host.
  FUZZ_CHECK(!target.empty() && target[0] == '/');
  FUZZ_CHECK(!path.empty() && path[0] == '/');
  FUZZ_CHECK(!host.empty());
  // Nothing is invented: every piece is text of the URL (or a default).
  FUZZ_CHECK(target.size() <= url.size() + 1);
  FUZZ_CHECK(user.size() + pass.size() <= url.size());
  FUZZ_CHECK(para.empty() || url.find(para) != std::string::npos);
  if (url.find("://") == std::string::npos) FUZZ_CHECK(prot == "http");
  if (url.find('@') == std::string::npos) FUZZ_CHECK(user.empty() && pass.empty());

  const std::string decoded = DecodeURL(url);
  FUZZ_CHECK(decoded.size() <= url.size());
  // With no '%' there is nothing to decode, so the text must come back unchanged.
  if (url.find('%') == std::string::npos) FUZZ_CHECK(decoded == url);

  const std::string b64 = EncodeBase64(url);
  // Every 3 input bytes, or part of them, become 4 characters: 5 bytes give (5+2)/3*4 = 8.
  FUZZ_CHECK(b64.size() == (url.size() + 2) / 3 * 4);
  FUZZ_CHECK(DecodeBase64Reference(b64) == url);
  return 0;
}
