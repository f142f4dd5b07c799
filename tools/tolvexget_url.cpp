/*
 * Turns addresses into the forms needed between exchanges. Split drops any fragment and cuts a
 * string into scheme, authority, path and query. ResolveReference combines two such splits, cleans
 * their paths with RemoveDotSegments and writes the result back with Join. Origin and HttpScheme
 * read addresses through tolvex::ParseURL and compare lower-cased parts, while the remaining
 * functions are plain string scans. No state is kept between calls.
 */
#include "tolvexget_url.h"

#include <algorithm>
#include <cctype>

#include <tolvex/tolvexutil.h>

namespace tolvexget {

namespace {

struct Parts {
  std::string scheme, authority, path, query;
  bool has_scheme = false, has_authority = false, has_query = false;
};

std::string Lower(std::string S) {
  for (auto& c : S) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return S;
}

// "scheme:" needs a letter first and only letters, digits, "+", "-" and "."
// before the colon; anything else is a path.
bool TakeScheme(const std::string& S, std::string& Scheme, size_t& Rest) {
  if (S.empty() || !std::isalpha(static_cast<unsigned char>(S[0]))) return false;
  for (size_t i = 1; i < S.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(S[i]);
    if (c == ':') {
      Scheme = S.substr(0, i);
      Rest = i + 1;
      return true;
    }
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

Parts Split(std::string S) {
  Parts p;
  // Cutting the fragment first keeps a '?' or '/' inside it from being read as query or path.
  if (const auto hash = S.find('#'); hash != std::string::npos) S.erase(hash);
  size_t at = 0;
  p.has_scheme = TakeScheme(S, p.scheme, at);
  if (S.compare(at, 2, "//") == 0) {
    p.has_authority = true;
    const auto end = S.find_first_of("/?", at + 2);
    p.authority = S.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    at = end == std::string::npos ? S.size() : end;
  }
  const auto q = S.find('?', at);
  p.path = S.substr(at, q == std::string::npos ? std::string::npos : q - at);
  if (q != std::string::npos) {
    p.has_query = true;
    p.query = S.substr(q + 1);
  }
  return p;
}

std::string RemoveDotSegments(const std::string& Path) {
  std::string in = Path, out;
  // Each pass either removes a leading dot segment or moves one segment to out, so in always
  // shrinks. Example: for "/a/b/../c", "/a" and "/b" are moved; "/../c" becomes "/c" and drops
  // "/b" from out; then "/c" is moved, giving "/a/c".
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in.size() == 3 ? "/" : in.substr(3);
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      const auto next = in.find('/', 1);
      out += in.substr(0, next);
      in.erase(0, next == std::string::npos ? in.size() : next);
    }
  }
  return out;
}

std::string Join(const Parts& P) {
  std::string s = P.scheme + "://" + P.authority;
  // Every result is absolute, and an empty path becomes "/".
  s += P.path.empty() ? "/" : P.path;
  if (P.has_query) s += "?" + P.query;
  return s;
}

}  // namespace

std::string ResolveReference(const std::string& Base, const std::string& Reference) {
  // Addresses typed without a scheme are http, as the client reads them.
  Parts base = Split(Base.find("://") == std::string::npos ? "http://" + Base : Base);
  const Parts ref = Split(Reference);
  Parts t;
  if (ref.has_scheme && ref.has_authority) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
    return Join(t);
  }
  t.scheme = base.scheme;
  if (ref.has_authority) {
    t.authority = ref.authority;
    t.path = RemoveDotSegments(ref.path);
    t.has_query = ref.has_query;
    t.query = ref.query;
    return Join(t);
  }
  t.authority = base.authority;
  if (ref.path.empty()) {
    t.path = base.path;
    t.has_query = ref.has_query || base.has_query;
    t.query = ref.has_query ? ref.query : base.query;
    return Join(t);
  }
  if (ref.path[0] == '/') {
    t.path = RemoveDotSegments(ref.path);
  } else {
    // Merging replaces whatever follows the base path's last slash: "c/../d" at "/a/b" gives
    // "/a/c/../d", which is cleaned to "/a/d".
    const std::string& bp = base.path.empty() ? std::string("/") : base.path;
    t.path = RemoveDotSegments(bp.substr(0, bp.rfind('/') + 1) + ref.path);
  }
  t.has_query = ref.has_query;
  t.query = ref.query;
  return Join(t);
}

std::string Origin(const std::string& URL) {
  std::string address = URL;
  if (const auto cut = address.find_first_of('#'); cut != std::string::npos) address.erase(cut);
  std::string prot, user, pass, host, port, path, para;
  tolvex::ParseURL(address, prot, user, pass, host, port, path, para);
  return Lower(prot) + "://" + Lower(host) + ":" + port;
}

bool HttpScheme(const std::string& URL) {
  std::string prot, user, pass, host, port, path, para;
  tolvex::ParseURL(URL, prot, user, pass, host, port, path, para);
  const std::string scheme = Lower(prot);
  return scheme == "http" || scheme == "https";
}

std::string RemoteName(const std::string& URL) {
  const Parts p = Split(URL.find("://") == std::string::npos ? "http://" + URL : URL);
  const std::string name = p.path.substr(p.path.rfind('/') + 1);
  return name == "." || name == ".." ? std::string() : name;
}

std::string DispositionName(const std::string& Value) {
  // The lower-cased copy is only searched; its offsets are valid in Value because tolower keeps
  // each byte in place.
  std::string lower = Value;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = 0;
  for (;; ++at) {
    at = lower.find("filename=", at);
    if (at == std::string::npos) return {};
    // A parameter of its own, not the tail of another name.
    if (at == 0 || lower[at - 1] == ';' || lower[at - 1] == ' ' || lower[at - 1] == '\t') break;
  }
  size_t start = at + 9;
  size_t end;
  // A quoted name runs to the closing quote, or to the end if there is none; an unquoted name
  // stops at ';', space or tab.
  if (start < Value.size() && Value[start] == '"') {
    ++start;
    end = std::min(Value.find('"', start), Value.size());
  } else {
    end = std::min(Value.find_first_of("; \t", start), Value.size());
  }
  std::string name = Value.substr(start, end - start);
  // Where the server thinks the file lives is no business of ours.
  const auto slash = name.find_last_of("/\\");
  // Example: filename="../x/report.pdf" yields "report.pdf".
  if (slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

std::string WithoutUserInfo(const std::string& URL) {
  const auto scheme = URL.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = std::min(URL.find_first_of("/?#", start), URL.size());
  // Searching back from the authority's last byte finds its last '@', so a password that contains
  // '@' is removed whole.
  const auto at = URL.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start || at >= end) return URL;
  return URL.substr(0, start) + URL.substr(at + 1);
}

}  // namespace tolvexget
