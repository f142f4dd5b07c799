#include "httpsend.h"

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <limits>
#include <new>

#include "tolvexcode.h"
#include "tolvexfpc.h"
#include "tolvexip.h"
#include "tolvexutil.h"

namespace tolvex {

namespace {

std::string UpperCase(std::string S) {
  for (char& c : S)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return S;
}

std::string LowerCase(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return S;
}

bool StartsWith(const std::string& S, const char* Prefix) { return S.rfind(Prefix, 0) == 0; }

bool Contains(const std::string& S, const char* Part) { return S.find(Part) != std::string::npos; }

// Removes blanks and control characters at both ends.
std::string Trim(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && static_cast<unsigned char>(S[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(S[e - 1]) <= ' ') --e;
  return S.substr(b, e - b);
}

// An optionally signed decimal that fits 32 bits, else Default.
int32_t StrToIntDef(const std::string& S, int32_t Default) {
  size_t i = 0;
  bool negative = false;
  if (i < S.size() && (S[i] == '+' || S[i] == '-')) negative = S[i++] == '-';
  if (i == S.size()) return Default;
  int64_t v = 0;
  for (; i < S.size(); ++i) {
    if (S[i] < '0' || S[i] > '9') return Default;
    v = v * 10 + (S[i] - '0');
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) return Default;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) return Default;
  return static_cast<int32_t>(v);
}

// A hexadecimal chunk size. False for an empty field, a non-hex digit, or a
// value a 32-bit signed length cannot hold.
bool HexToInt(const std::string& S, int32_t& Value) {
  Value = 0;
  if (S.empty()) return false;
  int64_t v = 0;
  for (char c : S) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * 16 + d;
    if (v > std::numeric_limits<int32_t>::max()) return false;
  }
  Value = static_cast<int32_t>(v);
  return true;
}

// Bytes that would end a header line early or cut it short on the wire.
bool HasLineBreakOrNul(const std::string& S) { return S.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

constexpr int32_t cWSAECONNRESET = 10054;
// Bytes of a body that must arrive before its declared length is reserved.
constexpr int32_t cTrustAfter = 1 << 20;

}  // namespace

THTTPSend::THTTPSend() {
  FSock = std::make_unique<TTCPBlockSocket>();
  FSock->SetOwner(this);
  FSock->SetConvertLineEnd(true);
  FSock->SetSizeRecvBuffer(c64k);
  FSock->SetSizeSendBuffer(c64k);
  FTimeout = 90000;
  FTargetPort = "80";
  Clear();
}

THTTPSend::~THTTPSend() {
  // The socket goes first: its close may still need the TLS plugin it owns.
  FSock.reset();
}

void THTTPSend::Clear() {
  FRangeStart = 0;
  FRangeEnd = 0;
  FDocument.Clear();
  FHeaders.clear();
  FMimeType = "text/html";
}

void THTTPSend::DecodeStatus(const std::string& Value) {
  const std::string r = Trim(SeparateRight(Value, " "));
  FResultCode = StrToIntDef(Trim(SeparateLeft(r, " ")), 0);
  FResultString = r.find(' ') == std::string::npos ? std::string() : Trim(SeparateRight(r, " "));
}

std::string THTTPSend::PrepareHeaders() {
  if (FProtocol == "0.9") return (FHeaders.empty() ? std::string() : FHeaders.front()) + "\r\n";
  std::string Result;
  size_t n = 0;
  for (const auto& line : FHeaders) n += line.size() + 2;
  Result.reserve(n);
  for (const auto& line : FHeaders) {
    Result += line;
    Result += "\r\n";
  }
  return Result;
}

bool THTTPSend::InternalDoConnect(bool NeedSSL) {
  FSock->CloseSocket();
  FSock->Bind(FIPInterface, "0");
  if (FSock->LastError() != 0) return false;
  FSock->Connect(FTargetHost, FTargetPort);
  if (FSock->LastError() != 0) return false;
  if (NeedSSL) {
    TCustomSSL* ssl = FSock->SSL();
    if (ssl->SNIHost().empty()) ssl->SetSNIHost(FTargetHost);
    FSock->SSLDoConnect();
    // The name served this connection only; the next one announces its own host.
    ssl->SetSNIHost("");
    if (FSock->LastError() != 0) return false;
  }
  FAliveHost = FTargetHost;
  FAlivePort = FTargetPort;
  FAliveShape = ConnectionShape(NeedSSL);
  return true;
}

std::vector<std::string> THTTPSend::ConnectionShape(bool NeedSSL) const {
  const TTCPBlockSocket& k = *FSock;
  std::vector<std::string> shape = {FTargetHost, FTargetPort, FIPInterface,
                                    k.HTTPTunnelIP(), k.HTTPTunnelPort(), k.HTTPTunnelUser(), k.HTTPTunnelPass(),
                                    k.SocksIP(), k.SocksPort(), k.SocksUsername(), k.SocksPassword(),
                                    std::to_string(k.SocksType()) + (k.SocksResolver() ? "r" : "l")};
  if (NeedSSL) {
    const TCustomSSL& t = *k.SSL();
    const std::string sni = t.SNIHost().empty() ? FTargetHost : t.SNIHost();
    shape.insert(shape.end(), {"tls", sni, t.VerifyCert() ? "verify" : "trust", t.CertCAFile(), t.CertCA(),
                               t.CertificateFile(), t.Certificate(), t.PrivateKeyFile(), t.PrivateKey(),
                               t.PFXfile(), t.PFX(), t.KeyPassword(), t.Ciphers(),
                               std::to_string(t.SSLType())});
  }
  return shape;
}

bool THTTPSend::InternalConnect(bool NeedSSL) {
  if (FSock->Socket() == INVALID_SOCKET) return InternalDoConnect(NeedSSL);
  // An idle connection that turned readable was closed by the server or
  // carries bytes nobody asked for: either way it cannot take a request.
  // Bytes beyond the last response may already sit in the line buffer,
  // where the handle no longer shows them. A connection opened another way
  // (plain for TLS, around a proxy now set, with other certificates) is no
  // connection to what is asked now.
  if (FAliveHost != FTargetHost || FAlivePort != FTargetPort || FAliveShape != ConnectionShape(NeedSSL) ||
      FSock->CanReadEx(0))
    return InternalDoConnect(NeedSSL);
  return true;
}

bool THTTPSend::ReadUnknown() {
  for (;;) {
    const std::string s = FSock->RecvPacket(FTimeout);
    if (FSock->LastError() != 0) break;
    WriteStrToStream(FDocument, s);
  }
  if (FSock->LastError() == cWSAECONNRESET) {
    FSock->ResetLastError();
    return true;
  }
  return false;
}

// Makes room for Extra more bytes in the document: at least half again its
// capacity, so that many small reads grow it geometrically. If the memory is
// refused, the stream simply grows as the bytes arrive.
void THTTPSend::ReserveDocument(int64_t Extra) {
  std::string& data = FDocument.Data();
  const size_t want = data.size() + static_cast<size_t>(Extra);
  if (want <= data.capacity()) return;
  try {
    data.reserve(std::max(want, data.capacity() + data.capacity() / 2));
  } catch (const std::bad_alloc&) {
    return;
  }
  if (data.capacity() >= static_cast<size_t>(cTrustAfter)) AdviseLargeBuffer(data.data(), data.capacity());
}

bool THTTPSend::ReadIdentity(int32_t Size) {
  if (Size <= 0) return true;
  FDownloadSize = Size;
  // The declared length is only believed once its first MiB has arrived:
  // room for all of it is made then, in one step, so a large body is not
  // copied again and again as it grows, and a false length costs nothing.
  // The first part is a whole number of the socket's pieces, so the reads
  // are cut exactly as one read of Size would be.
  const int32_t piece = std::max(FSock->SendMaxChunk(), 1);
  const int32_t head = piece * std::max(1, cTrustAfter / piece);
  if (Size > head) {
    ReserveDocument(head);
    FSock->RecvStreamSize(FDocument, FTimeout, head);
    if (FSock->LastError() == 0) {
      ReserveDocument(Size - head);
      FSock->RecvStreamSize(FDocument, FTimeout, Size - head);
    }
  } else {
    ReserveDocument(Size);
    FSock->RecvStreamSize(FDocument, FTimeout, Size);
  }
  FDocument.Seek(0, TSeekOrigin::soEnd);
  return FSock->LastError() == 0;
}

// chunked-body = *chunk last-chunk trailer-section CRLF
// chunk        = chunk-size [ ";" chunk-ext ] CRLF chunk-data CRLF
// last-chunk   = 1*"0" [ ";" chunk-ext ] CRLF
// Stops right after the last chunk's size line; the trailer section is
// left on the connection (HTTPMethod deals with it when it keeps one).
bool THTTPSend::ReadChunked() {
  FChunkedComplete = false;
  for (;;) {
    std::string s;
    do s = FSock->RecvString(FTimeout);
    while (s.empty() && FSock->LastError() == 0);
    if (FSock->LastError() != 0) break;
    const std::string field = Trim(SeparateLeft(Trim(SeparateLeft(s, " ")), ";"));
    int32_t size = 0;
    const bool valid = HexToInt(field, size);
    if (size == 0) {
      FChunkedComplete = valid;
      break;
    }
    if (!ReadIdentity(size)) break;
  }
  return FSock->LastError() == 0;
}

void THTTPSend::ParseCookies() {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (const auto& line : FHeaders) {
    if (!StartsWith(LowerCase(line.substr(0, 11)), "set-cookie:")) continue;
    FCookieJar.SetFromHeader(Trim(SeparateRight(line, ":")), FCookieHost, FCookiePath, FCookieTLS, now);
  }
}

void THTTPSend::DropConnection() {
  FSock->CloseSocket();
  FAliveHost.clear();
  FAlivePort.clear();
  FAliveShape.clear();
}

bool THTTPSend::BuildRequest(const std::string& Method, const std::string& URL, TExchange& X) {
  std::string Prot, User, Pass, Host, Port, Path, Para, URLProblem;
  std::string URI = ParseURL(URL, Prot, User, Pass, Host, Port, Path, Para, URLProblem);
  User = DecodeURL(User);
  Pass = DecodeURL(Pass);
  if (User.empty()) {
    User = FUsername;
    Pass = FPassword;
  }

  X.Method = Method;
  X.Https = UpperCase(Prot) == "HTTPS";
  const bool tunnel = X.Https && !FProxyHost.empty();
  FSock->SetHTTPTunnelIP(X.Https ? FProxyHost : "");
  FSock->SetHTTPTunnelPort(X.Https ? FProxyPort : "");
  FSock->SetHTTPTunnelUser(X.Https ? FProxyUser : "");
  FSock->SetHTTPTunnelPass(X.Https ? FProxyPass : "");
  X.UseProxy = !FProxyHost.empty() && !tunnel;

  X.BodySize = FDocument.Size();
  X.Sending = X.BodySize > 0;
  X.Expect = FStatus100 && X.Sending && FProtocol == "1.1";

  // Generated lines, top first; the owner's lines follow them.
  TStringList top;
  // Any colon in a host is an IPv6 literal's (mapped forms included).
  const std::string hostText = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  if (X.UseProxy) URI = Prot + "://" + hostText + ":" + Port + URI;
  if (URI == "/*") URI = "*";
  std::string requestLine = UpperCase(Method) + " " + URI;
  if (FProtocol != "0.9") requestLine += " HTTP/" + FProtocol;
  top.push_back(requestLine);
  if (FAddPortNumberToHost && Port != "80")
    top.push_back("Host: " + hostText + ":" + Port);
  else
    top.push_back("Host: " + hostText);
  if (X.UseProxy && !FProxyUser.empty())
    top.push_back("Proxy-Authorization: Basic " + EncodeBase64(FProxyUser + ":" + FProxyPass));
  if (!User.empty()) top.push_back("Authorization: Basic " + EncodeBase64(User + ":" + Pass));
  const std::string prefix = X.UseProxy ? "Proxy-" : "";
  if (FKeepAlive) {
    top.push_back("Keep-Alive: " + std::to_string(FKeepAliveTimeout));
    top.push_back(prefix + "Connection: keep-alive");
  } else {
    top.push_back(prefix + "Connection: close");
  }
  FCookieHost = Host;
  FCookiePath = Path;
  FCookieTLS = X.Https;
  const std::string cookies = CookieHeader();
  if (!cookies.empty()) top.push_back("Cookie: " + cookies);
  if (FRangeStart > 0 || FRangeEnd > 0) {
    if (FRangeEnd >= FRangeStart)
      top.push_back("Range: bytes=" + std::to_string(FRangeStart) + "-" + std::to_string(FRangeEnd));
    else
      top.push_back("Range: bytes=" + std::to_string(FRangeStart) + "-");
  }
  if (!FUserAgent.empty()) top.push_back("User-Agent: " + FUserAgent);
  if (X.Sending) {
    if (!FMimeType.empty()) top.push_back("Content-Type: " + FMimeType);
    top.push_back("Content-Length: " + std::to_string(X.BodySize));
  }
  if (X.Expect) top.push_back("Expect: 100-continue");
  FHeaders.insert(FHeaders.begin(), top.begin(), top.end());

  FTargetHost = X.UseProxy ? FProxyHost : Host;
  FTargetPort = X.UseProxy ? FProxyPort : Port;
  const bool addedEmpty = FHeaders.back() != "";
  if (addedEmpty) FHeaders.push_back("");

  // A CR, LF or NUL anywhere in the request would let the text that follows
  // it act as further header lines or a second request, so such a request
  // is refused before anything is connected or sent.
  bool unsafe = HasLineBreakOrNul(Method) || HasLineBreakOrNul(URL);
  for (const auto& line : FHeaders) unsafe = unsafe || HasLineBreakOrNul(line);
  if (!URLProblem.empty())
    FRequestError = "Request refused: " + URLProblem;
  else if (unsafe)
    FRequestError = "Request refused: CR, LF or NUL in the method, URL or a header line";
  else if (X.BodySize > std::numeric_limits<int32_t>::max())
    FRequestError = "Request refused: the body is larger than 2147483647 bytes";
  if (FRequestError.empty()) return true;
  // Leave the owner's lines as they were, so a corrected call starts clean.
  FHeaders.erase(FHeaders.begin(), FHeaders.begin() + static_cast<std::ptrdiff_t>(top.size()));
  if (addedEmpty) FHeaders.pop_back();
  return false;
}

std::string THTTPSend::CookieHeader() const {
  std::string cookies;
  for (size_t i = 0; i < FCookies.size(); ++i) {
    if (i > 0) cookies += "; ";
    cookies += FCookies[i];
  }
  const std::string scoped =
      FCookieJar.HeaderFor(FCookieHost, FCookiePath, FCookieTLS, static_cast<int64_t>(std::time(nullptr)));
  if (!scoped.empty()) cookies += (cookies.empty() ? "" : "; ") + scoped;
  return cookies;
}

std::string THTTPSend::RecvNonEmptyLine() {
  std::string s;
  do s = FSock->RecvString(FTimeout);
  while (s.empty() && FSock->LastError() == 0);
  return s;
}

bool THTTPSend::RecvLinesUntilEmpty(TStringList* Into) {
  for (;;) {
    std::string s = FSock->RecvString(FTimeout);
    if (FSock->LastError() != 0) return false;
    const bool last = s.empty();
    if (Into != nullptr) Into->push_back(std::move(s));
    if (last) return true;
  }
}

void THTTPSend::SendBody(TExchange& X) {
  const auto size32 = static_cast<int32_t>(X.BodySize);
  FUploadSize = size32;
  FSock->SendBuffer(FDocument.Memory(), size32);
}

bool THTTPSend::SendRequest(TExchange& X) {
  FDocument.SetPosition(0);
  if (X.Expect) {
    FSock->SendString(PrepareHeaders());
    if (FSock->LastError() != 0) return false;
    const std::string s = RecvNonEmptyLine();
    DecodeStatus(s);
    if (FResultCode >= 100 && FResultCode <= 199) {
      if (RecvLinesUntilEmpty(nullptr)) SendBody(X);
    } else {
      // A final answer instead of 100: its status line is the response's and
      // its header lines are left for the normal header reading. The server
      // may still wait for the declared body, so this connection is not
      // reused.
      X.Pending = s;
      X.BodyWithheld = true;
    }
  } else if (X.Sending && X.BodySize >= c64k) {
    FSock->SendString(PrepareHeaders());
    if (FSock->LastError() == 0) SendBody(X);
  } else if (X.Sending) {
    const std::string out = PrepareHeaders() + ReadStrFromStream(FDocument, static_cast<int32_t>(X.BodySize));
    FSock->SendString(out);
    FUploadSize = static_cast<int32_t>(out.size());
  } else {
    FSock->SendString(PrepareHeaders());
  }
  return FSock->LastError() == 0;
}

bool THTTPSend::ReadStatus(TExchange& X) {
  if (!X.Pending.empty()) {
    FHeaders.push_back(X.Pending);
    return true;
  }
  do {
    const std::string s = RecvNonEmptyLine();
    if (StartsWith(UpperCase(s), "HTTP/")) {
      FHeaders.push_back(s);
      DecodeStatus(s);
    } else {
      // No status line: what came is already the body.
      WriteStrToStream(FDocument, s + "\r\n");
      FResultCode = 0;
    }
  } while (FSock->LastError() == 0 && FResultCode == 100);
  return FSock->LastError() == 0;
}

bool THTTPSend::ReadHeaderSection(TExchange& X) {
  X.ToClose = FProtocol != "1.1";
  if (FHeaders.empty()) return FSock->LastError() == 0;
  TStringList lines;
  RecvLinesUntilEmpty(&lines);
  int32_t i = 0;
  while (i < static_cast<int32_t>(lines.size())) {
    const std::string line = NormalizeHeader(lines, i);
    const std::string u = UpperCase(line);
    if (StartsWith(u, "CONTENT-LENGTH:")) {
      X.Declared = StrToIntDef(Trim(SeparateRight(line, " ")), -1);
      if (X.Declared != -1 && FTransferEncoding == TE_UNKNOWN) FTransferEncoding = TE_IDENTITY;
    }
    if (StartsWith(u, "CONTENT-TYPE:")) FMimeType = Trim(SeparateRight(line, " "));
    if (StartsWith(u, "TRANSFER-ENCODING:") && Contains(Trim(SeparateRight(u, " ")), "CHUNKED"))
      FTransferEncoding = TE_CHUNKED;
    if (X.UseProxy) {
      if (StartsWith(u, "PROXY-CONNECTION:") && Contains(u, "CLOSE")) X.ToClose = true;
    } else if (StartsWith(u, "CONNECTION:") && Contains(u, "CLOSE")) {
      X.ToClose = true;
    }
    FHeaders.push_back(line);
  }
  return FSock->LastError() == 0;
}

bool THTTPSend::ReadBody(TExchange& X) {
  if (X.Method == "HEAD" || FResultCode == 204 || FResultCode == 304) return true;
  switch (FTransferEncoding) {
    case TE_UNKNOWN:
      // Read to the close: nothing more can come on this connection.
      X.ToClose = true;
      return ReadUnknown();
    case TE_IDENTITY:
      // A negative length leaves the body, if any, unread on the connection.
      if (X.Declared < 0) X.ToClose = true;
      return ReadIdentity(static_cast<int32_t>(X.Declared));
    case TE_CHUNKED:
      if (!ReadChunked()) return false;
      if (!FChunkedComplete) {
        // Ended at a size line that is not a number: the rest is unread.
        X.ToClose = true;
      } else if (!X.ToClose && !RecvLinesUntilEmpty(nullptr)) {
        // The trailer section and its empty line would otherwise be read as
        // the next response's first lines.
        X.ToClose = true;
        FSock->ResetLastError();
      }
      return true;
  }
  return true;
}

void THTTPSend::FinishConnection(const TExchange& X, bool Result) {
  FDocument.SetPosition(0);
  // After a failed body read the connection is somewhere inside the body.
  if (X.ToClose || X.BodyWithheld || !Result) DropConnection();
  ParseCookies();
}

bool THTTPSend::HTTPMethod(const std::string& Method, const std::string& URL) {
  FResultCode = 500;
  FResultString.clear();
  FDownloadSize = 0;
  FUploadSize = 0;
  FRequestError.clear();

  TExchange X;
  if (!BuildRequest(Method, URL, X)) {
    // Callers that only see the socket (HttpGetText's) learn why as well.
    FSock->SetLastError(WSAEINVAL, FRequestError);
    return false;
  }
  if (!InternalConnect(X.Https)) {
    FAliveHost.clear();
    FAlivePort.clear();
    FAliveShape.clear();
    return false;
  }
  if (!SendRequest(X)) {
    DropConnection();
    return false;
  }
  Clear();
  FTransferEncoding = TE_UNKNOWN;
  // A connection left anywhere inside a response could hand the rest of it
  // to a later request as its answer.
  if (!ReadStatus(X) || !ReadHeaderSection(X)) {
    DropConnection();
    return false;
  }
  const bool result = ReadBody(X);
  FinishConnection(X, result);
  return result;
}

bool HttpGetText(const std::string& URL, TStringList& Response) {
  const auto http = std::make_unique<THTTPSend>();
  const bool result = http->HTTPMethod("GET", URL);
  if (result) StringsLoadFromStream(Response, http->Document());
  return result;
}

}  // namespace tolvex
