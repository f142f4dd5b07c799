// Where a redirect leads: a Location value read against the address of the
// request that received it.
#pragma once

#include <string>

namespace tolvex {

// Resolves Location against Base as a reference is resolved against its
// base URI: an absolute address ("https://h/p"), a scheme-relative one
// ("//h/p"), an absolute path ("/p"), a relative path ("../p", dot segments
// removed) or a query alone ("?q"). A fragment is dropped, blanks around the
// value are ignored, and a Base without a scheme is http. The scheme of the
// result is in lower case and its path is at least "/".
//
// True with the absolute address in Target. False, Target empty and Error
// saying why, when Location is empty, holds a control byte, or names a
// scheme other than http and https, with or without "//" ("file:/etc/passwd",
// "javascript:...", "data:...", "mailto:..."): the client speaks HTTP only,
// and a Location read as a path would send such text to the same server.
bool ResolveLocation(const std::string& Base, const std::string& Location, std::string& Target, std::string& Error);

}  // namespace tolvex
