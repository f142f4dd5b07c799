// The authority of a URL: credentials, host and port never come from the
// path, the query or the fragment, and a port said to be usable is one.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvex/tolvexutil.h>
#include "fuzz_peer.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string url(reinterpret_cast<const char*>(Data), Size);
  std::string prot, user, pass, host, port, path, para, problem;
  const std::string target = ParseURL(url, prot, user, pass, host, port, path, para, problem);

  // Nothing after a "#" is used.
  for (const std::string* s : {&prot, &user, &pass, &host, &port, &path, &para})
    FUZZ_CHECK(s->find('#') == std::string::npos);
  FUZZ_CHECK(target.find('#') == std::string::npos);
  // The authority ends at the first "/" or "?".
  for (const std::string* s : {&user, &pass, &port}) FUZZ_CHECK(s->find_first_of("/?") == std::string::npos);
  FUZZ_CHECK(host.find_first_of("/?") == std::string::npos);
  FUZZ_CHECK(prot.find_first_of("/?") == std::string::npos);

  if (problem.empty()) {
    FUZZ_CHECK(!port.empty());
    uint32_t value = 0;
    for (const char c : port) {
      FUZZ_CHECK(c >= '0' && c <= '9');
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 65535) break;
    }
    FUZZ_CHECK(value >= 1 && value <= 65535);
  }

  // The same URL with a fragment added parses the same way.
  std::string prot2, user2, pass2, host2, port2, path2, para2, problem2;
  const std::string target2 = ParseURL(url.substr(0, url.find('#')) + "#@evil:1/x?y", prot2, user2, pass2, host2, port2,
                                       path2, para2, problem2);
  FUZZ_CHECK(prot2 == prot && user2 == user && pass2 == pass && host2 == host && port2 == port);
  FUZZ_CHECK(path2 == path && para2 == para && target2 == target && problem2 == problem);
  return 0;
}
