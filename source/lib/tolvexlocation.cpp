/*
 * Resolves the Location header of an HTTP redirect against the address it came from, giving an
 * absolute http or https target or an error text. Split breaks both texts into scheme, authority,
 * path and query, and drops any fragment. The reference's parts then replace or inherit the base's
 * parts. RemoveDotSegments cleans each new path, and Merge joins a relative path to the base's
 * directory. Join rebuilds the result with a lowercase scheme. Schemes other than http and https,
 * control bytes, and results without a host are refused with a message built by Shown.
 */
#include <tolvex/tolvexlocation.h>

#include <cstddef>

namespace tolvex {

namespace {

struct TParts {
  std::string Scheme, Authority, Path, Query;
  bool HasScheme = false, HasAuthority = false, HasQuery = false;
};

bool IsAlpha(char C) { return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z'); }
bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// Lowers ASCII letters only, working on its own copy; every byte outside A to Z is kept as it is.
std::string Lower(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return S;
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"; anything else
// before the first colon makes the text a path.
bool TakeScheme(const std::string& S, std::string& Scheme, size_t& Rest) {
  // A text whose first byte is not a letter, or that has no colon, has no scheme, and Rest is left
  // untouched on false, so callers set it first. Example: "mailto:x" gives Scheme "mailto" and
  // Rest 7, while "a/b:c" stops at the '/'.
  if (S.empty() || !IsAlpha(S[0])) return false;
  for (size_t i = 1; i < S.size(); ++i) {
    const char c = S[i];
    if (c == ':') {
      Scheme = S.substr(0, i);
      Rest = i + 1;
      return true;
    }
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

TParts Split(std::string S) {
  TParts p;
  if (const size_t hash = S.find('#'); hash != std::string::npos) S.erase(hash);
  size_t at = 0;
  p.HasScheme = TakeScheme(S, p.Scheme, at);
  if (S.compare(at, 2, "//") == 0) {
    p.HasAuthority = true;
    const size_t end = S.find_first_of("/?", at + 2);
    p.Authority = S.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    at = end == std::string::npos ? S.size() : end;
  }
  const size_t q = S.find('?', at);
  p.Path = S.substr(at, q == std::string::npos ? std::string::npos : q - at);
  if (q != std::string::npos) {
    p.HasQuery = true;
    p.Query = S.substr(q + 1);
  }
  return p;
}

bool StartsWith(const std::string& S, const char* Prefix) { return S.rfind(Prefix, 0) == 0; }

// Consumes In from the front and moves one segment at a time into out, while "/.." removes the
// last segment already in out. Example: "/a/b/../c/./d" becomes "/a/c/d". A leading "../" is
// simply dropped, and "/.." at the root leaves out empty.
std::string RemoveDotSegments(std::string In) {
  std::string out;
  while (!In.empty()) {
    if (StartsWith(In, "../")) {
      In.erase(0, 3);
    } else if (StartsWith(In, "./")) {
      In.erase(0, 2);
    } else if (StartsWith(In, "/./")) {
      In.erase(0, 2);
    } else if (In == "/.") {
      In = "/";
    } else if (StartsWith(In, "/../") || In == "/..") {
      // A size of 3 means exactly "/..", which leaves "/" so the next segment still starts with a
      // slash; "/../x" keeps "/x".
      In = In.size() == 3 ? "/" : In.substr(3);
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (In == "." || In == "..") {
      In.clear();
    } else {
      const size_t next = In.find('/', 1);
      out += In.substr(0, next);
      In.erase(0, next == std::string::npos ? In.size() : next);
    }
  }
  return out;
}

// The base's directory joined with a relative path.
std::string Merge(const TParts& Base, const std::string& Path) {
  if (Base.HasAuthority && Base.Path.empty()) return "/" + Path;
  const size_t slash = Base.Path.rfind('/');
  return (slash == std::string::npos ? std::string() : Base.Path.substr(0, slash + 1)) + Path;
}

std::string Join(const TParts& P) {
  std::string s = Lower(P.Scheme) + "://" + P.Authority;
  s += P.Path.empty() ? "/" : P.Path;
  if (P.HasQuery) s += "?" + P.Query;
  return s;
}

bool HttpScheme(const std::string& Scheme) {
  const std::string s = Lower(Scheme);
  return s == "http" || s == "https";
}

// Stores the message and returns false, so a caller can fail in a single return statement.
bool Refuse(std::string& Error, const std::string& Text) {
  Error = Text;
  return false;
}

// Blanks and control bytes around the value are no part of it.
std::string TrimBlanks(const std::string& S) {
  // Only spaces and tabs are trimmed here; other control bytes stay and are refused later by
  // ResolveLocation.
  size_t b = 0, e = S.size();
  while (b < e && (S[b] == ' ' || S[b] == '\t')) ++b;
  while (e > b && (S[e - 1] == ' ' || S[e - 1] == '\t')) --e;
  return S.substr(b, e - b);
}

// The value as an error text may show it: control bytes as "?", bounded.
std::string Shown(const std::string& S) {
  // At most 200 bytes are copied, and a longer value ends in "..." inside the quotes. Bytes below
  // 0x20 and DEL become '?', so the error text stays on one line.
  std::string out = "\"";
  for (size_t i = 0; i < S.size() && i < 200; ++i) {
    const auto c = static_cast<unsigned char>(S[i]);
    out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
  }
  return out + (S.size() > 200 ? "...\"" : "\"");
}

}  // namespace

// Target and Error are cleared first, so after a failure Target is empty and after a success Error
// is empty.
bool ResolveLocation(const std::string& Base, const std::string& Location, std::string& Target, std::string& Error) {
  Target.clear();
  Error.clear();
  const std::string loc = TrimBlanks(Location);
  if (loc.empty()) return Refuse(Error, "The redirect names no address (empty Location)");
  const TParts ref = Split(loc);
  // The scheme is checked before the control bytes, so a reference such as "ftp:..." is reported
  // for its scheme even when it also holds control bytes.
  if (ref.HasScheme && !HttpScheme(ref.Scheme))
    return Refuse(Error, "The redirect to " + Shown(loc) + " leads to a \"" + Lower(ref.Scheme) +
                             ":\" address; only http and https are followed");
  for (const char c : loc)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return Refuse(Error, "The redirect to " + Shown(loc) + " holds a control byte");
  // A base typed without a scheme is http, as the client reads it.
  std::string baseText = Base;
  {
    std::string scheme;
    size_t at = 0;
    if (!TakeScheme(baseText, scheme, at) || baseText.compare(at, 2, "//") != 0) baseText = "http://" + baseText;
  }
  const TParts base = Split(baseText);
  if (!HttpScheme(base.Scheme))
    return Refuse(Error,
                  "The redirect came from a \"" + Lower(base.Scheme) + ":\" address; only http and https are followed");
  TParts t;
  // There are four cases, by what the reference carries: a scheme and a host, a scheme only, a
  // host only ("//h/p", which takes the base's scheme), or neither.
  if (ref.HasScheme && ref.HasAuthority) {
    t = ref;
    t.Path = RemoveDotSegments(ref.Path);
  } else if (ref.HasScheme) {
    // "http:path" without "//" names no host: it is read against the base,
    // as a reference of the base's own scheme may be.
    t.Scheme = ref.Scheme;
    t.Authority = base.Authority;
    // An empty reference path keeps the base's path, and also the base's query when the reference
    // has none. A path starting with '/' is used as it is, and any other path is merged with the
    // base.
    t.Path = RemoveDotSegments(ref.Path.empty() ? base.Path : ref.Path[0] == '/' ? ref.Path : Merge(base, ref.Path));
    t.HasQuery = ref.HasQuery || (ref.Path.empty() && base.HasQuery);
    t.Query = ref.HasQuery ? ref.Query : ref.Path.empty() ? base.Query : std::string();
    // The result is built before this check but is used only when both schemes match, ignoring
    // case, so "HTTP:x" against an http base is accepted.
    if (Lower(ref.Scheme) != Lower(base.Scheme))
      return Refuse(Error, "The redirect to " + Shown(loc) + " names a scheme but no host");
  } else if (ref.HasAuthority) {
    t.Scheme = base.Scheme;
    t.Authority = ref.Authority;
    t.Path = RemoveDotSegments(ref.Path);
    t.HasQuery = ref.HasQuery;
    t.Query = ref.Query;
  } else {
    t.Scheme = base.Scheme;
    t.Authority = base.Authority;
    // A reference that is only "?q" keeps the base path and replaces the query. A reference that
    // is only "#frag" also lands here and gives back the base without its fragment.
    if (ref.Path.empty()) {
      t.Path = base.Path;
      t.HasQuery = ref.HasQuery || base.HasQuery;
      t.Query = ref.HasQuery ? ref.Query : base.Query;
    } else {
      t.Path = RemoveDotSegments(ref.Path[0] == '/' ? ref.Path : Merge(base, ref.Path));
      t.HasQuery = ref.HasQuery;
      t.Query = ref.Query;
    }
  }
  if (t.Authority.empty()) return Refuse(Error, "The redirect to " + Shown(loc) + " names no host");
  Target = Join(t);
  return true;
}

}  // namespace tolvex
