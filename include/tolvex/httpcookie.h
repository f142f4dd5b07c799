// A cookie jar that keeps each cookie to the site that set it: host-only or
// a domain the setting host belongs to, a path prefix, Secure cookies only
// over TLS, expiry. Also reads and writes the Netscape cookie-file format.
//
// Host names are compared without regard to letter case; IPv6 literals come
// without brackets. Times are Unix seconds; the caller passes "now", so the
// jar itself never reads a clock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvex {

struct TCookie {
  std::string Name, Value;
  // Lower case, no leading dot. For a host-only cookie the exact host.
  std::string Domain;
  std::string Path = "/";
  // True: sent to Domain only; false: to Domain and every host below it.
  bool HostOnly = true;
  bool Secure = false;
  bool HttpOnly = false;
  int64_t Expires = 0;  // Unix seconds, 0 = session
};

class TCookieJar {
public:
  // Takes one Set-Cookie header value (the text after "Set-Cookie:") that
  // came in the answer to a request for Host and RequestPath. True when the
  // jar took it (stored, replaced or, for a cookie already expired, removed
  // a stored one); false when it was ignored: no name, a control byte in the
  // name or value, a Domain the host does not belong to or that is a public
  // suffix ("co.uk"; on the suffix host itself it makes a host-only cookie),
  // Secure from a plain connection, or a plain connection overwriting a
  // Secure cookie. A site (registrable domain) keeps at most 180 cookies:
  // beyond that its own oldest go, never another site's.
  bool SetFromHeader(const std::string& SetCookie, const std::string& Host, const std::string& RequestPath,
                     bool OverTLS, int64_t Now);
  // The Cookie header value ("a=1; b=2") for a request, "" when no stored
  // cookie applies. Longer paths first, then the older cookie first.
  std::string HeaderFor(const std::string& Host, const std::string& Path, bool OverTLS, int64_t Now) const;
  const std::vector<TCookie>& Cookies() const { return FCookies; }
  // Stores Value as given (replacing the cookie with the same name, domain
  // and path); false and nothing stored for an empty name or domain, a
  // control byte in the name or value, or a domain cookie for a public suffix.
  bool Add(const TCookie& Value);
  void Clear() {
    FCookies.clear();
    FSerials.clear();
    FIndex.clear();
    FSecureNames.clear();
    FSites.clear();
    FSiteCounts.clear();
  }

  // Netscape cookie file: one cookie a line, seven TAB-separated fields
  // (domain, include-subdomains, path, secure, expires, name, value);
  // "#HttpOnly_" before the domain marks HttpOnly; other lines starting
  // with "#" and blank lines are comments. Loading adds to the jar; false
  // when some line could not be read (the others are still taken).
  bool LoadNetscape(const std::string& Text);
  std::string SaveNetscape() const;

private:
  std::vector<TCookie> FCookies;
  // A number for each cookie of FCookies, rising in the same order and never
  // given twice, so that a removal or an eviction leaves the numbers of the
  // others as they were.
  std::vector<uint64_t> FSerials;
  uint64_t FNextSerial = 0;
  // The number of each cookie by name, domain and path, so that a flood of
  // Set-Cookie lines (removals too) costs time in proportion to its size.
  std::unordered_map<std::string, uint64_t> FIndex;
  // How many Secure cookies each name has: a plain connection only looks
  // for a Secure cookie it might replace when its name has one.
  std::unordered_map<std::string, size_t> FSecureNames;
  // The registrable domain of each cookie of FCookies, and how many cookies
  // each one has: the per-site limit evicts a site's own cookies first.
  std::vector<std::string> FSites;
  std::unordered_map<std::string, size_t> FSiteCounts;
  void Store(const TCookie& Value);
  void EvictOldest(size_t Count, const std::string* Site);
  void Forget(size_t Pos);
  void Remove(const TCookie& Value);
  size_t PositionOf(uint64_t Serial) const;
  void ForgetSecure(const std::string& Name);
};

// The Unix time of a cookie date ("Wed, 21 Oct 2015 07:28:00 GMT" and the
// older forms), read the lenient way servers need; false when it holds no
// complete, valid date.
bool ParseCookieDate(const std::string& Text, int64_t& Unix);

// RFC 6265 scope helpers, exposed for the tests and the HTTP client.
bool CookieDomainMatch(const std::string& Host, const std::string& Domain);
bool CookiePathMatch(const std::string& RequestPath, const std::string& CookiePath);
std::string CookieDefaultPath(const std::string& RequestPath);

}  // namespace tolvex
