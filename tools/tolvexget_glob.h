// URL globbing as curl users write it: "{a,b}" alternatives and "[1-3]",
// "[001-100]", "[a-z]", "[1-10:2]" ranges; each expansion remembers the
// values it took, for "#1" in an output name.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tolvexget {

struct GlobUrl {
  std::string url;
  std::vector<std::string> values;  // one per pattern, left to right
};

// Every URL Pattern stands for, the rightmost pattern varying fastest. A
// "[" that holds an IPv6 address ("[::1]") and characters after a backslash
// are literal. Throws UsageError (exit status 3) for a bad pattern or for
// more than Limit URLs.
std::vector<GlobUrl> ExpandGlob(const std::string& Pattern, size_t Limit = 100000);

// Name with each "#N" (N from 1) replaced by the N-th value; a "#N" past
// the values stays as written.
std::string GlobName(const std::string& Name, const std::vector<std::string>& Values);

// Whether Name holds a "#N" that GlobName would replace.
bool HasGlobReference(const std::string& Name, size_t Values);

}  // namespace tolvexget
