/*
 * Small string, byte and time helpers for the protocol stack. They cover monotonic millisecond
 * ticks with wrap-aware differences, big-endian packing of 16- and 32-bit integers into strings,
 * blank trimming and delimiter splitting, CR/LF search, folding of continued header lines, string
 * reads and writes on streams, and a URL splitter. The field helpers all go through FindDelimiter,
 * so an empty delimiter acts as one that is never found. ParseURL works in a fixed order: scheme
 * and default port, then credentials, then host and port, then path and query.
 */
#include <tolvex/tolvexutil.h>

#include "internal/tolvexsock_platform.h"

#include "internal/tolvextext.h"

namespace tolvex {

namespace {

std::string TrimRightControl(const std::string& S) { return std::string(text::TrimRight(S, text::TBlank::Control)); }

std::string TrimControl(const std::string& S) { return std::string(text::Trim(S, text::TBlank::Control)); }

// An empty delimiter counts as absent.
size_t FindDelimiter(const std::string& Value, const std::string& Delimiter) {
  if (Delimiter.empty()) return std::string::npos;
  return Value.find(Delimiter);
}

// Case-insensitive match against an upper-case ASCII literal. Only a-z in S are folded, and both
// strings must end together, so "https" matches "HTTPS" but not "HTTP".
bool EqualsUpper(const std::string& S, const char* Upper) {
  size_t i = 0;
  for (; i < S.size() && Upper[i] != '\0'; ++i) {
    char c = S[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != Upper[i]) return false;
  }
  return i == S.size() && Upper[i] == '\0';
}

}  // namespace

// The 64-bit monotonic count is cut to 32 bits, so it wraps after 2^32 ms (about 49.7 days);
// TickDelta allows for that.
uint32_t GetTick() { return static_cast<uint32_t>(platform::MonotonicMs()); }

int64_t GetTick64() { return platform::MonotonicMs(); }

// If TickNew is in the lower half and TickOld in the upper half, the counter is taken to have
// wrapped: TickOld 0xFFFFFFF0 and TickNew 0x10 give 0x20. Any other case where TickNew is smaller
// gives the plain distance between the two.
uint32_t TickDelta(uint32_t TickOld, uint32_t TickNew) {
  constexpr uint32_t cHalf = 0x80000000u;
  if (TickNew >= TickOld) return TickNew - TickOld;
  if (TickNew < cHalf && TickOld >= cHalf) return TickNew - TickOld;  // wraps mod 2^32
  return TickOld - TickNew;
}

// Big-endian order: 0x1234 becomes the bytes 0x12 then 0x34.
std::string CodeInt(uint16_t Value) {
  std::string r(2, '\0');
  r[0] = static_cast<char>(Value >> 8);
  r[1] = static_cast<char>(Value & 0xFF);
  return r;
}

uint16_t DecodeInt(const std::string& Value, int32_t Index) {
  // A negative Index, or one whose second byte lies past the end, yields 0, the same as two stored
  // zero bytes. "\x01\x02" at Index 0 gives 258.
  if (Index < 0 || static_cast<size_t>(Index) + 1 >= Value.size()) return 0;
  const auto hi = static_cast<unsigned char>(Value[static_cast<size_t>(Index)]);
  const auto lo = static_cast<unsigned char>(Value[static_cast<size_t>(Index) + 1]);
  return static_cast<uint16_t>(hi * 256u + lo);
}

// Four big-endian bytes of the two's-complement pattern, so -1 becomes four 0xFF bytes.
std::string CodeLongInt(int32_t Value) {
  const auto v = static_cast<uint32_t>(Value);
  std::string r(4, '\0');
  for (int i = 0; i < 4; ++i) r[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return r;
}

int32_t SwapBytes(int32_t Value) {
  const auto v = static_cast<uint32_t>(Value);
  // Reverses the byte order: 0x11223344 becomes 0x44332211.
  const uint32_t r = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
  return static_cast<int32_t>(r);
}

std::string TrimSPLeft(const std::string& S) { return std::string(text::TrimLeft(S, text::TBlank::Space)); }

std::string TrimSPRight(const std::string& S) { return std::string(text::TrimRight(S, text::TBlank::Space)); }

std::string TrimSP(const std::string& S) { return std::string(text::Trim(S, text::TBlank::Space)); }

std::string SeparateLeft(const std::string& Value, const std::string& Delimiter) {
  const size_t p = FindDelimiter(Value, Delimiter);
  return p == std::string::npos ? Value : Value.substr(0, p);
}

std::string SeparateRight(const std::string& Value, const std::string& Delimiter) {
  const size_t p = FindDelimiter(Value, Delimiter);
  return p == std::string::npos ? Value : Value.substr(p + Delimiter.size());
}

std::string ReplaceString(const std::string& Value, const std::string& Search, const std::string& Replace) {
  // An empty Search would match at every position without moving from forward, so it returns Value
  // untouched.
  if (Value.empty() || Search.empty()) return Value;
  std::string r;
  r.reserve(Value.size());
  size_t from = 0;
  // Matches are taken left to right without overlap, and Replace text is never rescanned.
  // Replacing "aa" in "aaa" with "b" gives "ba".
  for (size_t p = Value.find(Search); p != std::string::npos; p = Value.find(Search, from)) {
    r.append(Value, from, p - from);
    r += Replace;
    from = p + Search.size();
  }
  r.append(Value, from, std::string::npos);
  return r;
}

// Cuts the first field off Value. With "a;b;c" and ";" it returns "a" and leaves "b;c". Without a
// delimiter the swap moves all of Value into the field and leaves Value empty.
std::string FetchBin(std::string& Value, const std::string& Delimiter) {
  const size_t p = FindDelimiter(Value, Delimiter);
  std::string field;
  if (p == std::string::npos) {
    field.swap(Value);
  } else {
    field = Value.substr(0, p);
    Value.erase(0, p + Delimiter.size());
  }
  return field;
}

std::string Fetch(std::string& Value, const std::string& Delimiter) {
  // Both the field and the remainder lose their blanks: " a ; b " with ";" gives "a" and leaves
  // "b".
  std::string field = TrimSP(FetchBin(Value, Delimiter));
  Value = TrimSP(Value);
  return field;
}

int32_t CountOfChar(const std::string& Value, char Chr) {
  int32_t n = 0;
  for (char c : Value)
    if (c == Chr) ++n;
  return n;
}

// A CR LF or LF CR pair counts as one two-byte terminator, and a lone CR or LF as one byte.
// "ab\r\ncd" returns 2 with Terminator "\r\n". No break returns -1 with an empty Terminator.
int32_t PosCRLF(const std::string& Value, std::string& Terminator) {
  const size_t p = Value.find_first_of("\r\n");
  if (p == std::string::npos) {
    Terminator.clear();
    return -1;
  }
  const char c = Value[p];
  const char other = c == '\r' ? '\n' : '\r';
  if (p + 1 < Value.size() && Value[p + 1] == other)
    Terminator = Value.substr(p, 2);
  else
    Terminator.assign(1, c);
  return static_cast<int32_t>(p);
}

std::string NormalizeHeader(const TStringList& Value, int32_t& Index) {
  const auto count = static_cast<int64_t>(Value.size());
  // An out-of-range Index still moves on, except at INT32_MAX, where incrementing would overflow.
  // It returns "", so a caller stepping through the list keeps advancing.
  if (Index < 0 || Index >= count) {
    if (Index < INT32_MAX) ++Index;
    return std::string();
  }
  std::string result = Value[static_cast<size_t>(Index)];
  ++Index;
  if (!result.empty()) {
    // The last line is never a continuation: it usually is the empty line
    // that ends the header block.
    while (Index < count - 1) {
      std::string line = Value[static_cast<size_t>(Index)];
      if (line.empty()) break;
      for (char& c : line)
        if (c == '\t') c = ' ';
      // After tabs become spaces, a line starting with space, '"', ':' or '=' continues the
      // header. It is appended after one space with its control characters trimmed. Index ends on
      // the first line not used.
      const char first = line[0];
      if (first != ' ' && first != '"' && first != ':' && first != '=') break;
      result += ' ';
      result += TrimControl(line);
      ++Index;
    }
  }
  return TrimRightControl(result);
}

std::string ReadStrFromStream(TStream& Stream, int32_t Len) {
  if (Len <= 0) return std::string();
  std::string r(static_cast<size_t>(Len), '\0');
  const int32_t n = Stream.Read(r.data(), Len);
  // A short read shrinks the result to the bytes that came, and a failed read gives "".
  r.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return r;
}

void WriteStrToStream(TStream& Stream, const std::string& Value) {
  // Lengths are 32-bit across the stream interface; write in slices so a
  // string beyond 2 GiB is not cut short.
  size_t done = 0;
  while (done < Value.size()) {
    const size_t left = Value.size() - done;
    const auto chunk = static_cast<int32_t>(left > 0x40000000u ? 0x40000000u : left);
    const int32_t n = Stream.Write(Value.data() + done, chunk);
    // A write that makes no progress ends the loop, and the rest of Value goes unwritten.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// Moves P by Value bytes; a negative Value moves it back.
void* IncPoint(void* P, int32_t Value) { return static_cast<char*>(P) + Value; }

const void* IncPoint(const void* P, int32_t Value) { return static_cast<const char*>(P) + Value; }

namespace {

// Why Port cannot name a TCP port ("" when it can): decimal digits only,
// 1 to 65535. The resolver would take a service name or wrap a large number
// to some other port.
std::string URLPortProblem(const std::string& Port) {
  if (Port.empty()) return "URL has an empty port";
  // Digits that already run past 65535 count as out of range, whatever follows.
  const text::TDigits d = text::ReadDecimal(Port, 65535);
  // Digits followed by anything else, as in "80a", fail here. "99999" overflows and "0" falls
  // below 1, so both are reported as out of range.
  if (!d.Overflow && d.Used != Port.size()) return "URL port \"" + Port + "\" is not a decimal number";
  if (d.Overflow || d.Value < 1) return "URL port " + Port + " is outside 1-65535";
  return {};
}

}  // namespace

// Returns the path together with the query. Problem is set only for an explicit, invalid port, and
// the other outputs are still filled. For "u:pw@host:8080/a/b?x=1#f": User is "u", Pass "pw", Host
// "host", Port "8080", Path "/a/b", Para "x=1", and the result is "/a/b?x=1".
std::string ParseURL(const std::string& URL, std::string& Prot, std::string& User, std::string& Pass, std::string& Host,
                     std::string& Port, std::string& Path, std::string& Para, std::string& Problem) {
  Prot = "http";
  User.clear();
  Pass.clear();
  Port = "80";
  Para.clear();
  Problem.clear();

  // The fragment is the client's own business: it never names a server,
  // a user or a port, and it is never sent.
  std::string rest = URL.substr(0, URL.find('#'));
  // A "://" inside a path or query (a URL passed as a parameter) is no scheme.
  const size_t scheme = rest.find("://");
  // When there is no '/' or '?', find_first_of returns npos, so any "://" counts as the scheme.
  if (scheme != std::string::npos && scheme <= rest.find_first_of("/?")) {
    Prot = rest.substr(0, scheme);
    rest.erase(0, scheme + 3);
  }
  // Scheme names compare case-insensitively; any scheme not named here keeps port 80.
  if (EqualsUpper(Prot, "HTTPS")) Port = "443";
  if (EqualsUpper(Prot, "FTP")) Port = "21";

  // The authority ends at the first "/" or "?"; an "@" after it belongs to
  // the path or the query.
  size_t authEnd = rest.find_first_of("/?");
  const size_t at = rest.find('@');
  if (at != std::string::npos && (authEnd == std::string::npos || at < authEnd)) {
    const std::string cred = rest.substr(0, at);
    rest.erase(0, at + 1);
    const size_t colon = cred.find(':');
    if (colon != std::string::npos) {
      User = cred.substr(0, colon);
      Pass = cred.substr(colon + 1);
    } else {
      User = cred;
    }
    authEnd = rest.find_first_of("/?");
  }

  std::string hostPart, tail;
  if (authEnd != std::string::npos) {
    hostPart = rest.substr(0, authEnd);
    // A query right after the authority keeps its "?": the path is "/".
    tail = rest.substr(rest[authEnd] == '/' ? authEnd + 1 : authEnd);
  } else {
    hostPart = rest;
  }

  bool portGiven = false;
  if (!hostPart.empty() && hostPart[0] == '[') {
    const size_t close = hostPart.find(']');
    // "[::1]:8080" gives Host "::1" and Port "8080". An unclosed "[::1" takes everything after the
    // bracket as the host and keeps the default port.
    Host = hostPart.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < hostPart.size() && hostPart[close + 1] == ':') {
      Port = hostPart.substr(close + 2);
      portGiven = true;
    }
  } else {
    // Only the first colon splits the host, so "a:b:c" gives Host "a" and Port "b:c", which
    // URLPortProblem rejects.
    const size_t colon = hostPart.find(':');
    if (colon != std::string::npos) {
      Host = hostPart.substr(0, colon);
      Port = hostPart.substr(colon + 1);
      portGiven = true;
    } else {
      Host = hostPart;
    }
  }
  if (portGiven) Problem = URLPortProblem(Port);

  std::string result = "/" + tail;
  const size_t q = tail.find('?');
  if (q != std::string::npos) {
    Path = "/" + tail.substr(0, q);
    Para = tail.substr(q + 1);
  } else {
    Path = "/" + tail;
  }
  if (Host.empty()) Host = "localhost";
  return result;
}

std::string ParseURL(const std::string& URL, std::string& Prot, std::string& User, std::string& Pass, std::string& Host,
                     std::string& Port, std::string& Path, std::string& Para) {
  std::string problem;
  // Same parse, with any port problem discarded.
  return ParseURL(URL, Prot, User, Pass, Host, Port, Path, Para, problem);
}

}  // namespace tolvex
