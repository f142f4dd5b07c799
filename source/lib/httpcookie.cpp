#include <tolvex/httpcookie.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

#include <libpsl.h>

#include <tolvex/tolvexip.h>

#include "internal/tolvextext.h"

namespace tolvex {

namespace {

// Bounds, so a peer cannot grow the jar or one header without limit.
constexpr size_t cMaxCookies = 3000;
// Per registrable domain, so one site's flood evicts only its own cookies
// (RFC 6265 asks for at least 50).
constexpr size_t cMaxCookiesPerSite = 180;
constexpr size_t cMaxPairBytes = 4096;

std::string Lower(std::string S) {
  for (char& c : S) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return S;
}

std::string TrimBlanks(const std::string& S) { return std::string(text::Trim(S, text::TBlank::SpaceTab)); }

// Control bytes would let a stored cookie break the header line it is sent
// in, or (TAB) the cookie file it is saved to.
bool HasControl(const std::string& S) {
  return std::any_of(S.begin(), S.end(), [](char C) {
    const auto u = static_cast<unsigned char>(C);
    return u < 0x20 || u == 0x7F;
  });
}

bool IsIPLiteral(const std::string& Host) { return IsIP(Host) || IsIP6(Host); }

// The system's list when it is there (kept current by the distribution),
// else the one built into libpsl; null when neither exists.
const psl_ctx_t* SuffixList() {
  static const psl_ctx_t* const cList = [] {
    const psl_ctx_t* p = psl_latest(nullptr);
    return p != nullptr ? p : psl_builtin();
  }();
  return cList;
}

// True for "co.uk", "github.io" and the like: a Domain that would reach
// every site below it. Only listed suffixes count, so an unlisted top label
// ("test", "localhost") does not make its hosts suffixes. Without any list
// every domain is treated as one, and no cookie widens beyond its host.
bool IsPublicSuffix(const std::string& Domain) {
  const psl_ctx_t* list = SuffixList();
  if (list == nullptr) return true;
  return psl_is_public_suffix2(list, Domain.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
}

// The registrable domain a cookie's domain belongs to ("bank.test" for
// "www.bank.test"): the unit the per-site limit counts in.
std::string SiteOf(const std::string& Domain) {
  const psl_ctx_t* list = SuffixList();
  if (list == nullptr || IsIPLiteral(Domain)) return Domain;
  const char* site = psl_registrable_domain(list, Domain.c_str());
  return site != nullptr ? std::string(site) : Domain;
}

std::string CanonicalHost(const std::string& Host) {
  std::string h = Lower(Host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// A host a cookie can be kept for and written to a cookie file.
bool UsableHost(const std::string& Host) {
  if (Host.empty() || Host[0] == '.') return false;
  return std::none_of(Host.begin(), Host.end(), [](char C) {
    const auto u = static_cast<unsigned char>(C);
    return u <= 0x20 || u == 0x7F || std::string_view("#;,/?@[]\\\"").find(C) != std::string_view::npos;
  });
}

// Name, domain and path: what makes two cookies the same one. None of the
// three can hold a NUL.
std::string IdentityKey(const TCookie& C) {
  std::string key = C.Name;
  key += '\0';
  key += C.Domain;
  key += '\0';
  key += C.Path;
  return key;
}

bool Expired(const TCookie& C, int64_t Now) { return C.Expires != 0 && C.Expires <= Now; }

std::string WithoutQuery(const std::string& Path) { return Path.substr(0, Path.find_first_of("?#")); }

// --- Dates: tokens split at the delimiters of the cookie date grammar.

bool IsDateDelimiter(unsigned char C) {
  return C == 0x09 || (C >= 0x20 && C <= 0x2F) || (C >= 0x3B && C <= 0x40) || (C >= 0x5B && C <= 0x60) ||
         (C >= 0x7B && C <= 0x7E);
}

// 1 to MaxDigits leading digits (at least MinDigits), then nothing or a
// non-digit. Advances Pos past the digits.
bool ReadNumber(const std::string& T, size_t& Pos, size_t MinDigits, size_t MaxDigits, int& Value) {
  const size_t start = Pos;
  Value = 0;
  while (Pos < T.size() && text::IsDigit(T[Pos]) && Pos - start < MaxDigits) Value = Value * 10 + (T[Pos++] - '0');
  const size_t n = Pos - start;
  if (n < MinDigits) return false;
  return Pos >= T.size() || !text::IsDigit(T[Pos]);
}

bool ReadTime(const std::string& T, int& H, int& M, int& S) {
  size_t p = 0;
  if (!ReadNumber(T, p, 1, 2, H) || p >= T.size() || T[p++] != ':') return false;
  if (!ReadNumber(T, p, 1, 2, M) || p >= T.size() || T[p++] != ':') return false;
  return ReadNumber(T, p, 1, 2, S);
}

int MonthOf(const std::string& T) {
  static const char* const cNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  if (T.size() < 3) return 0;
  const std::string m = Lower(T.substr(0, 3));
  for (int i = 0; i < 12; ++i)
    if (m == cNames[i]) return i + 1;
  return 0;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t Y, int M, int D) {
  Y -= M <= 2;
  const int64_t era = (Y >= 0 ? Y : Y - 399) / 400;
  const int64_t yoe = Y - era * 400;
  const int64_t doy = (153 * (M + (M > 2 ? -3 : 9)) + 2) / 5 + D - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int Y, int M) {
  static const int cDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0;
  return M == 2 && leap ? 29 : cDays[M - 1];
}

// --- Attributes of one Set-Cookie value.

struct TAttributes {
  bool HasMaxAge = false;
  int64_t MaxAge = 0;
  bool HasExpires = false;
  int64_t Expires = 0;
  bool HasDomain = false;
  std::string Domain;
  std::string Path;
  bool Secure = false;
  bool HttpOnly = false;
};

void ReadAttribute(const std::string& Av, TAttributes& A) {
  const size_t eq = Av.find('=');
  const std::string name = Lower(TrimBlanks(Av.substr(0, eq)));
  const std::string value = eq == std::string::npos ? std::string() : TrimBlanks(Av.substr(eq + 1));
  if (name == "expires") {
    int64_t t = 0;
    if (ParseCookieDate(value, t)) {
      A.HasExpires = true;
      A.Expires = t;
    }
  } else if (name == "max-age") {
    // A leading "-" or digit, then digits only; anything else is ignored.
    if (value.empty() || !(text::IsDigit(value[0]) || value[0] == '-')) return;
    int64_t n = 0;
    const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
    if (r.ptr != value.data() + value.size()) return;
    if (r.ec == std::errc::result_out_of_range)
      n = value[0] == '-' ? -1 : INT64_MAX / 4;
    else if (r.ec != std::errc())
      return;
    A.HasMaxAge = true;
    A.MaxAge = n;
  } else if (name == "domain") {
    if (value.empty()) return;
    A.HasDomain = true;
    A.Domain = Lower(value[0] == '.' ? value.substr(1) : value);
  } else if (name == "path") {
    if (!value.empty() && value[0] == '/' && !HasControl(value)) A.Path = value;
  } else if (name == "secure") {
    A.Secure = true;
  } else if (name == "httponly") {
    A.HttpOnly = true;
  }
}

}  // namespace

bool ParseCookieDate(const std::string& Text, int64_t& Unix) {
  bool haveTime = false, haveDay = false, haveMonth = false, haveYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  size_t i = 0;
  while (i < Text.size()) {
    while (i < Text.size() && IsDateDelimiter(static_cast<unsigned char>(Text[i]))) ++i;
    const size_t start = i;
    while (i < Text.size() && !IsDateDelimiter(static_cast<unsigned char>(Text[i]))) ++i;
    if (i == start) break;
    const std::string token = Text.substr(start, i - start);
    size_t p = 0;
    int n = 0;
    if (!haveTime && ReadTime(token, hour, minute, second)) {
      haveTime = true;
    } else if (!haveDay && (p = 0, ReadNumber(token, p, 1, 2, n))) {
      haveDay = true;
      day = n;
    } else if (!haveMonth && MonthOf(token) != 0) {
      haveMonth = true;
      month = MonthOf(token);
    } else if (!haveYear && (p = 0, ReadNumber(token, p, 2, 4, n))) {
      haveYear = true;
      year = n;
    }
  }
  if (!(haveTime && haveDay && haveMonth && haveYear)) return false;
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (year < 1601 || hour > 23 || minute > 59 || second > 59) return false;
  if (day < 1 || day > DaysInMonth(year, month)) return false;
  Unix = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

bool CookieDomainMatch(const std::string& Host, const std::string& Domain) {
  const std::string h = CanonicalHost(Host);
  const std::string d = Lower(Domain);
  if (h == d) return true;
  if (d.empty() || h.size() <= d.size() || IsIPLiteral(h)) return false;
  return h.compare(h.size() - d.size(), d.size(), d) == 0 && h[h.size() - d.size() - 1] == '.';
}

bool CookiePathMatch(const std::string& RequestPath, const std::string& CookiePath) {
  const std::string r = WithoutQuery(RequestPath).empty() ? "/" : WithoutQuery(RequestPath);
  if (r == CookiePath) return true;
  if (CookiePath.empty() || r.compare(0, CookiePath.size(), CookiePath) != 0) return false;
  return CookiePath.back() == '/' || r[CookiePath.size()] == '/';
}

std::string CookieDefaultPath(const std::string& RequestPath) {
  const std::string p = WithoutQuery(RequestPath);
  if (p.empty() || p[0] != '/') return "/";
  const size_t last = p.rfind('/');
  if (last == 0) return "/";
  return p.substr(0, last);
}

bool TCookieJar::SetFromHeader(const std::string& SetCookie, const std::string& Host, const std::string& RequestPath,
                               bool OverTLS, int64_t Now) {
  const size_t semi = SetCookie.find(';');
  const std::string pair = SetCookie.substr(0, semi);
  if (pair.size() > cMaxPairBytes) return false;
  TCookie c;
  const size_t eq = pair.find('=');
  c.Name = TrimBlanks(pair.substr(0, eq));
  // Without "=" the pair is taken as name and value alike, as before scoping.
  c.Value = eq == std::string::npos ? c.Name : TrimBlanks(pair.substr(eq + 1));
  if (c.Name.empty() || HasControl(c.Name) || HasControl(c.Value)) return false;

  TAttributes a;
  std::string rest = semi == std::string::npos ? std::string() : SetCookie.substr(semi + 1);
  while (!rest.empty()) {
    const size_t next = rest.find(';');
    ReadAttribute(rest.substr(0, next), a);
    rest = next == std::string::npos ? std::string() : rest.substr(next + 1);
  }

  const std::string host = CanonicalHost(Host);
  if (!UsableHost(host)) return false;
  if (a.HasDomain && a.Domain != host) {
    // Another host, an address, or a bare top label ("com") never widens
    // the scope; nor does a domain the cookie file could not hold ("..x").
    if (IsIPLiteral(host) || !UsableHost(a.Domain) || !CookieDomainMatch(host, a.Domain) ||
        a.Domain.find('.') == std::string::npos || IsPublicSuffix(a.Domain))
      return false;
    c.Domain = a.Domain;
    c.HostOnly = false;
  } else {
    c.Domain = host;
    c.HostOnly = true;
  }
  c.Path = a.Path.empty() ? CookieDefaultPath(RequestPath) : a.Path;
  if (HasControl(c.Path)) return false;
  c.Secure = a.Secure;
  c.HttpOnly = a.HttpOnly;
  // A plain connection may neither set a Secure cookie nor replace one.
  if (!OverTLS) {
    if (c.Secure) return false;
    if (FSecureNames.contains(c.Name))
      for (const TCookie& old : FCookies)
        if (old.Secure && old.Name == c.Name &&
            (CookieDomainMatch(old.Domain, c.Domain) || CookieDomainMatch(c.Domain, old.Domain)) &&
            CookiePathMatch(c.Path, old.Path))
          return false;
  }

  bool expired = false;
  if (a.HasMaxAge) {
    expired = a.MaxAge <= 0;
    if (!expired) c.Expires = a.MaxAge > INT64_MAX / 4 - Now ? INT64_MAX / 4 : Now + a.MaxAge;
  } else if (a.HasExpires) {
    expired = a.Expires <= Now;
    c.Expires = a.Expires;
  }
  if (expired) {
    Remove(c);
    return true;
  }
  Store(c);
  return true;
}

std::string TCookieJar::HeaderFor(const std::string& Host, const std::string& Path, bool OverTLS, int64_t Now) const {
  const std::string host = CanonicalHost(Host);
  std::vector<const TCookie*> chosen;
  for (const TCookie& c : FCookies) {
    if (Expired(c, Now) || (c.Secure && !OverTLS)) continue;
    if (c.HostOnly ? host != c.Domain : !CookieDomainMatch(host, c.Domain)) continue;
    if (!CookiePathMatch(Path, c.Path)) continue;
    chosen.push_back(&c);
  }
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const TCookie* A, const TCookie* B) { return A->Path.size() > B->Path.size(); });
  std::string out;
  for (const TCookie* c : chosen) {
    if (!out.empty()) out += "; ";
    out += c->Name + "=" + c->Value;
  }
  return out;
}

bool TCookieJar::Add(const TCookie& Value) {
  if (Value.Name.empty() || Value.Domain.empty() || HasControl(Value.Name) || HasControl(Value.Value) ||
      HasControl(Value.Domain) || HasControl(Value.Path))
    return false;
  TCookie c = Value;
  c.Domain = CanonicalHost(c.Domain[0] == '.' ? c.Domain.substr(1) : c.Domain);
  if (c.Path.empty() || c.Path[0] != '/') c.Path = "/";
  if (!UsableHost(c.Domain)) return false;
  if (!c.HostOnly && IsPublicSuffix(c.Domain)) return false;
  Store(c);
  return true;
}

size_t TCookieJar::PositionOf(uint64_t Serial) const {
  return static_cast<size_t>(std::lower_bound(FSerials.begin(), FSerials.end(), Serial) - FSerials.begin());
}

void TCookieJar::Store(const TCookie& Value) {
  std::string key = IdentityKey(Value);
  const auto found = FIndex.find(key);
  if (found != FIndex.end()) {
    TCookie& old = FCookies[PositionOf(found->second)];
    if (old.Secure) ForgetSecure(old.Name);
    if (Value.Secure) ++FSecureNames[Value.Name];
    old = Value;  // keeps its place, so the order of first setting stays
    return;
  }
  std::string site = SiteOf(Value.Domain);
  // The oldest tenth goes at once, so a flood does not move the whole jar
  // for every new cookie: first of the site's own, then of the whole jar.
  if (FSiteCounts[site] >= cMaxCookiesPerSite) EvictOldest(cMaxCookiesPerSite / 10, &site);
  if (FCookies.size() >= cMaxCookies) EvictOldest(cMaxCookies / 10, nullptr);
  FIndex.emplace(std::move(key), FNextSerial);
  FSerials.push_back(FNextSerial++);
  FCookies.push_back(Value);
  ++FSiteCounts[site];
  FSites.push_back(std::move(site));
  if (Value.Secure) ++FSecureNames[Value.Name];
}

// Drops the Count oldest cookies of Site (of the whole jar when null) in one
// pass over the jar.
void TCookieJar::EvictOldest(size_t Count, const std::string* Site) {
  size_t kept = 0;
  for (size_t i = 0; i < FCookies.size(); ++i) {
    if (Count > 0 && (Site == nullptr || FSites[i] == *Site)) {
      --Count;
      Forget(i);
      continue;
    }
    if (kept != i) {
      FCookies[kept] = std::move(FCookies[i]);
      FSerials[kept] = FSerials[i];
      FSites[kept] = std::move(FSites[i]);
    }
    ++kept;
  }
  FCookies.resize(kept);
  FSerials.resize(kept);
  FSites.resize(kept);
}

// The bookkeeping for the cookie at Pos, before it leaves the vectors.
void TCookieJar::Forget(size_t Pos) {
  const TCookie& c = FCookies[Pos];
  FIndex.erase(IdentityKey(c));
  if (c.Secure) ForgetSecure(c.Name);
  const auto found = FSiteCounts.find(FSites[Pos]);
  if (found != FSiteCounts.end() && --found->second == 0) FSiteCounts.erase(found);
}

void TCookieJar::ForgetSecure(const std::string& Name) {
  const auto found = FSecureNames.find(Name);
  if (found != FSecureNames.end() && --found->second == 0) FSecureNames.erase(found);
}

void TCookieJar::Remove(const TCookie& Value) {
  const auto found = FIndex.find(IdentityKey(Value));
  if (found == FIndex.end()) return;
  const size_t pos = PositionOf(found->second);
  Forget(pos);
  FCookies.erase(FCookies.begin() + static_cast<std::ptrdiff_t>(pos));
  FSerials.erase(FSerials.begin() + static_cast<std::ptrdiff_t>(pos));
  FSites.erase(FSites.begin() + static_cast<std::ptrdiff_t>(pos));
}

bool TCookieJar::LoadNetscape(const std::string& Text) {
  static const std::string cHttpOnlyMark = "#HttpOnly_";
  bool allRead = true;
  size_t pos = 0;
  while (pos < Text.size()) {
    size_t end = Text.find('\n', pos);
    if (end == std::string::npos) end = Text.size();
    std::string line = Text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool httpOnly = false;
    if (line.compare(0, cHttpOnlyMark.size(), cHttpOnlyMark) == 0) {
      httpOnly = true;
      line.erase(0, cHttpOnlyMark.size());
    } else if (line.empty() || line[0] == '#' || TrimBlanks(line).empty()) {
      continue;
    }
    std::vector<std::string> f;
    size_t s = 0;
    for (;;) {
      const size_t tab = line.find('\t', s);
      f.push_back(line.substr(s, tab == std::string::npos ? std::string::npos : tab - s));
      if (tab == std::string::npos) break;
      s = tab + 1;
    }
    if (f.size() == 6) f.emplace_back();  // an empty value may lose its tab
    int64_t expires = 0;
    const bool numberOk =
        f.size() == 7 &&
        std::from_chars(f[4].data(), f[4].data() + f[4].size(), expires).ptr == f[4].data() + f[4].size() &&
        !f[4].empty() && expires >= 0;
    TCookie c;
    if (numberOk) {
      c.Domain = f[0];
      c.HostOnly = Lower(f[1]) != "true";
      c.Path = f[2];
      c.Secure = Lower(f[3]) == "true";
      c.Expires = expires;
      c.Name = f[5];
      c.Value = f[6];
      c.HttpOnly = httpOnly;
    }
    if (!numberOk || !Add(c)) allRead = false;
  }
  return allRead;
}

std::string TCookieJar::SaveNetscape() const {
  std::string out = "# Netscape HTTP Cookie File\n";
  for (const TCookie& c : FCookies) {
    if (c.HttpOnly) out += "#HttpOnly_";
    out += (c.HostOnly ? "" : ".") + c.Domain + "\t" + (c.HostOnly ? "FALSE" : "TRUE") + "\t" + c.Path + "\t" +
           (c.Secure ? "TRUE" : "FALSE") + "\t" + std::to_string(c.Expires) + "\t" + c.Name + "\t" + c.Value + "\n";
  }
  return out;
}

}  // namespace tolvex
