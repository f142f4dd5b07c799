// The cookie jar on arbitrary Set-Cookie values, hosts and paths, and the
// Netscape file reader on arbitrary text.
//
// Input: setting host, request path and Set-Cookie value separated by "\n";
// the first byte picks TLS for the setting and for a later request.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvex/httpcookie.h>
#include "fuzz_peer.h"

using namespace tolvex;

namespace {

constexpr int64_t kNow = 1700000000;

bool HasControl(const std::string& s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

std::string Field(std::string& Rest) {
  const size_t nl = Rest.find('\n');
  std::string f = Rest.substr(0, nl);
  Rest = nl == std::string::npos ? std::string() : Rest.substr(nl + 1);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t flags = Data[0];
  std::string rest(reinterpret_cast<const char*>(Data) + 1, Size - 1);
  const std::string host = Field(rest);
  const std::string path = Field(rest);
  const std::string setCookie = rest;
  const bool setTLS = flags & 1;
  const bool reqTLS = flags & 2;

  TCookieJar jar;
  const bool taken = jar.SetFromHeader(setCookie, host, path, setTLS, kNow);
  FUZZ_CHECK(jar.Cookies().size() <= 1);
  if (!taken) FUZZ_CHECK(jar.Cookies().empty());
  for (const TCookie& c : jar.Cookies()) {
    FUZZ_CHECK(!c.Name.empty());
    FUZZ_CHECK(!HasControl(c.Name) && !HasControl(c.Value));
    FUZZ_CHECK(!c.Path.empty() && c.Path[0] == '/');
    // Never wider than the host that set it.
    FUZZ_CHECK(CookieDomainMatch(host, c.Domain));
    if (c.Secure) FUZZ_CHECK(setTLS);
    FUZZ_CHECK(c.Expires == 0 || c.Expires > kNow);
  }

  // What goes out is made of stored pairs only, and never a line break.
  const std::string header = jar.HeaderFor(host, path, reqTLS, kNow);
  FUZZ_CHECK(!HasControl(header));
  if (!jar.Cookies().empty()) {
    const TCookie& c = jar.Cookies()[0];
    // The setting origin gets its cookie back unless path or Secure say no.
    const bool sendable = (!c.Secure || reqTLS) && CookiePathMatch(path, c.Path);
    FUZZ_CHECK(header == (sendable ? c.Name + "=" + c.Value : std::string()));
  } else {
    FUZZ_CHECK(header.empty());
  }
  // A host that shares no suffix gets nothing.
  FUZZ_CHECK(jar.HeaderFor("unrelated.invalid", path, true, kNow).empty() ||
             CookieDomainMatch("unrelated.invalid", jar.Cookies()[0].Domain));

  // The file form round-trips whatever the jar holds.
  TCookieJar again;
  FUZZ_CHECK(again.LoadNetscape(jar.SaveNetscape()));
  FUZZ_CHECK(again.SaveNetscape() == jar.SaveNetscape());

  // Arbitrary file text: never a crash, and every cookie taken is clean.
  TCookieJar loaded;
  loaded.LoadNetscape(std::string(reinterpret_cast<const char*>(Data), Size));
  for (const TCookie& c : loaded.Cookies()) {
    FUZZ_CHECK(!c.Name.empty() && !c.Domain.empty());
    FUZZ_CHECK(!HasControl(c.Name) && !HasControl(c.Value) && !HasControl(c.Domain));
  }
  TCookieJar reloaded;
  FUZZ_CHECK(reloaded.LoadNetscape(loaded.SaveNetscape()));

  int64_t t = 0;
  (void)ParseCookieDate(setCookie, t);
  return 0;
}
