// tolvexget's config-file reader, .netrc look-up and form encoding on
// arbitrary bytes: only a usage error may come out, names keep their shape,
// and a file that names itself ends.
#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvex/tolvexcode.h>
#include "fuzz_peer.h"
#include "tolvexget_options.h"
#include "tolvexget_request.h"

using namespace tolvexget;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string text(reinterpret_cast<const char*>(Data), Size);
  try {
    for (const auto& item : ParseConfig(text)) {
      FUZZ_CHECK(item.name.size() >= 2 && item.name[0] == '-' && item.name != "--");
      FUZZ_CHECK(item.name.find_first_of(" \t\r\n=:") == std::string::npos);
      FUZZ_CHECK(item.line >= 1);
    }
  } catch (const UsageError&) {
  }
  // Every file the config names is this one again: the nesting must stop.
  const auto self = [&text](const std::string&) { return text; };
  const auto takesValue = [](const std::string& Name) { return Name.size() % 2 == 0; };
  try {
    ExpandConfigArgs({"-K", "x"}, "rc", takesValue, self);
  } catch (const UsageError&) {
  }
  const auto entry = NetrcLookup(text, "h.test");
  if (entry) FUZZ_CHECK(entry->login.size() + entry->password.size() <= text.size());
  const std::string encoded = tolvex::EncodeFormComponent(text);
  FUZZ_CHECK(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~+%") ==
             std::string::npos);
  std::string spaced = encoded;
  for (char& c : spaced)
    if (c == '+') c = ' ';
  FUZZ_CHECK(tolvex::DecodeURL(spaced) == text);
  return 0;
}
