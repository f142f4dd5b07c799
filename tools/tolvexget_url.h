// Addresses as tolvexget handles them between exchanges: resolving a
// redirect's Location against the address it came from, the origin that
// decides whether credentials may follow, and the file name of -O.
#pragma once

#include <string>

namespace tolvexget {

// The absolute address that Reference (absolute, scheme-relative,
// path-absolute, relative or query-only) names when read at Base. Dot
// segments are removed; fragments are dropped.
std::string ResolveReference(const std::string& Base, const std::string& Reference);

// "scheme://host:port" in lower case with the scheme's default port filled in.
std::string Origin(const std::string& URL);

// True for http and https (an address without a scheme is http): the
// client speaks HTTP only, and would send it to another scheme's port.
bool HttpScheme(const std::string& URL);

// The last segment of the URL's path, without query or fragment; "" when
// there is none (a path ending in "/") or it is "." or "..".
std::string RemoteName(const std::string& URL);

// The file name a Content-Disposition value gives with "filename=" (quoted
// or not; "filename*=" is not read), without any folders in front of it;
// "" when it gives none or only folders.
std::string DispositionName(const std::string& Value);

// URL without the "user:password@" of its authority.
std::string WithoutUserInfo(const std::string& URL);

}  // namespace tolvexget
