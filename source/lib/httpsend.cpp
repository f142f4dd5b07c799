#include <tolvex/httpsend.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <limits>
#include <new>
#include <set>
#include <string_view>

#include <tolvex/httpdecode.h>
#include <tolvex/tolvexcode.h>
#include <tolvex/tolvexfpc.h>
#include <tolvex/tolvexip.h>
#include <tolvex/tolvexlocation.h>
#include <tolvex/tolvexsock.h>
#include <tolvex/tolvexutil.h>

#include "internal/httperror_classify.h"
#include "internal/tolvextext.h"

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

// The shorter of a socket's own wait and the client's Timeout; a negative
// value waits without limit and a client Timeout of 0 leaves the socket's.
int32_t ShorterWait(int32_t Own, int32_t Client) {
  if (Client <= 0) return Own;
  if (Own < 0) return Client;
  return std::min(Own, Client);
}

bool StartsWith(const std::string& S, const char* Prefix) { return S.rfind(Prefix, 0) == 0; }

bool Contains(const std::string& S, const char* Part) { return S.find(Part) != std::string::npos; }

// Removes blanks and control characters at both ends.
std::string Trim(const std::string& S) { return std::string(text::Trim(S, text::TBlank::Control)); }

// Content-Length = 1*DIGIT, exact up to 2^63-1; a list of equal values
// ("5, 5", which some relays make of two lines) counts as one value.
bool ParseLength(const std::string& S, int64_t& Value) {
  bool any = false;
  size_t p = 0;
  for (;;) {
    const size_t comma = S.find(',', p);
    const std::string item = Trim(S.substr(p, comma == std::string::npos ? std::string::npos : comma - p));
    uint64_t v = 0;
    if (!text::ParseDecimal(item, std::numeric_limits<int64_t>::max(), v)) return false;
    if (any && static_cast<int64_t>(v) != Value) return false;
    Value = static_cast<int64_t>(v);
    any = true;
    if (comma == std::string::npos) return true;
    p = comma + 1;
  }
}

// A received line as it may appear in an error text: short, printable.
std::string Quote(const std::string& S) {
  std::string out = "\"";
  for (size_t i = 0; i < S.size() && i < 40; ++i) {
    const auto c = static_cast<unsigned char>(S[i]);
    out += c < ' ' || c >= 0x7F ? '?' : static_cast<char>(c);
  }
  return out + (S.size() > 40 ? "...\"" : "\"");
}

// tchar of a token: a method or a field name.
bool IsTokenChar(char C) {
  if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')) return true;
  return C != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(C) != std::string_view::npos;
}

bool IsToken(std::string_view S) { return !S.empty() && std::all_of(S.begin(), S.end(), IsTokenChar); }

// A field line is a token, a colon and the value; a line that starts with a
// blank continues the one before it (obs-fold).
bool IsFieldLine(const std::string& Line, bool First) {
  if (Line.empty()) return true;
  if (Line[0] == ' ' || Line[0] == '\t') return !First;
  const size_t colon = Line.find(':');
  return colon != std::string::npos && IsToken(std::string_view(Line).substr(0, colon));
}

// Blanks and bytes past 0x7E of a request target as %XX; false for a control
// byte, which no encoding makes a safe part of a request line.
bool EncodeTarget(const std::string& In, std::string& Out) {
  static constexpr char cHex[] = "0123456789ABCDEF";
  Out.clear();
  for (const char ch : In) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == ' ' || c > 0x7E) {
      Out += '%';
      Out += cHex[c >> 4];
      Out += cHex[c & 15];
    } else {
      Out += ch;
    }
  }
  return true;
}

// The name before the colon, in lower case; "" for a line without one.
std::string FieldName(const std::string& Line) {
  const size_t colon = Line.find(':');
  return colon == std::string::npos ? std::string() : LowerCase(Trim(Line.substr(0, colon)));
}

// "Name;": the owner's way to send a line with an empty value, which
// "Name:" cannot say (it removes the line). The name as written, or "".
std::string EmptyFieldName(const std::string& Line) {
  if (Line.size() < 2 || Line.back() != ';' || Line.find_first_of(":; \t") != Line.size() - 1) return std::string();
  return Line.substr(0, Line.size() - 1);
}

std::string FieldValue(const std::string& Line) {
  const size_t colon = Line.find(':');
  return colon == std::string::npos ? std::string() : Trim(Line.substr(colon + 1));
}

bool IsRedirect(int32_t Code) { return Code == 301 || Code == 302 || Code == 303 || Code == 307 || Code == 308; }

// The answer's Location value; "" when it has none.
std::string LocationOf(const TStringList& Headers) {
  for (const auto& line : Headers)
    if (FieldName(line) == "location") return FieldValue(line);
  return std::string();
}

// "scheme://host:port" in lower case, the default port filled in.
std::string OriginOf(const std::string& URL) {
  std::string prot, user, pass, host, port, path, para;
  ParseURL(URL, prot, user, pass, host, port, path, para);
  return LowerCase(prot) + "://" + LowerCase(host) + ":" + port;
}

// 1xx answers other than 101 announce the real one.
bool IsInterim(int32_t Code) { return Code >= 100 && Code <= 199 && Code != 101; }

// An answer that breaks the message framing: the exchange cannot go on.
constexpr int32_t cBadAnswer = WSAEINVAL;
// The header section, a chunk line or the output stream would not take more.
constexpr int32_t cTooLarge = WSAENOBUFS;
// The largest piece sent with one SendBuffer call.
constexpr int64_t cSendSection = int64_t{1} << 30;
// An input stream that failed or ended early.
constexpr int32_t cStreamFailed = WSAEBADF;
// Bytes of a body that must arrive before its declared length is reserved.
constexpr int32_t cTrustAfter = 1 << 20;

// The piece of a body of known length held on its way to an output stream.
constexpr int32_t cStreamPiece = 4 * c64k;
// The most one packet moves into an output stream's handle (the socket's
// pipe holds as much).
constexpr int32_t cDirectPiece = 16 * c64k;

}  // namespace

THTTPSend::THTTPSend() {
  FSock = std::make_unique<TTCPBlockSocket>();
  FSock->SetOwner(this);
  FSock->SetConvertLineEnd(true);
  // Both buffers are left to the system, which grows them with the
  // connection's speed; a fixed 64 KiB caps a download or an upload at
  // about 64 KiB per round trip.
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
  FInputStream = nullptr;
  FInputSize = -1;
}

void THTTPSend::DecodeStatus(const std::string& Value) {
  const std::string r = Trim(SeparateRight(Value, " "));
  FResultCode = text::DecimalOr(Trim(SeparateLeft(r, " ")), 0);
  FResultString = r.find(' ') == std::string::npos ? std::string() : Trim(SeparateRight(r, " "));
}

std::string THTTPSend::PrepareHeaders() {
  if (FProtocol == "0.9") return (FHeaders.empty() ? std::string() : FHeaders.front()) + "\r\n";
  std::string result;
  size_t n = 0;
  for (const auto& line : FHeaders) n += line.size() + 2;
  result.reserve(n);
  for (const auto& line : FHeaders) {
    result += line;
    result += "\r\n";
  }
  return result;
}

bool THTTPSend::InternalDoConnect(bool NeedSSL) {
  FReused = false;
  // Taken before the owner's server name is used up below: the connection
  // announced and was verified for that name.
  std::vector<std::string> shape = ConnectionShape(NeedSSL);
  FSock->CloseSocket();
  FSock->Bind(FIPInterface, "0");
  if (FSock->LastError() != 0) return false;
  FSock->Connect(FTargetHost, FTargetPort);
  if (FSock->LastError() != 0) return false;
  // Every write is a whole request or the rest of its body: nothing to gain
  // from holding a short segment back, and with Nagle's algorithm a body's
  // last segment can wait for the peer's delayed acknowledgement.
  FSock->SetNoDelay(true);
  if (NeedSSL) {
    FPhase = TExchangePhase::epTLS;
    TCustomSSL* ssl = FSock->SSL();
    if (ssl->SNIHost().empty()) ssl->SetSNIHost(FTargetHost);
    FSock->SSLDoConnect();
    // The name served this connection only; the next one announces its own host.
    ssl->SetSNIHost("");
    if (FSock->LastError() != 0) return false;
  }
  FAliveHost = FTargetHost;
  FAlivePort = FTargetPort;
  FAliveShape = std::move(shape);
  return true;
}

std::vector<std::string> THTTPSend::ConnectionShape(bool NeedSSL) const {
  const TTCPBlockSocket& k = *FSock;
  std::vector<std::string> shape = {
      FTargetHost,        FTargetPort,        FIPInterface,
      k.HTTPTunnelIP(),   k.HTTPTunnelPort(), k.HTTPTunnelUser(),
      k.HTTPTunnelPass(), k.SocksIP(),        k.SocksPort(),
      k.SocksUsername(),  k.SocksPassword(),  std::to_string(k.SocksType()) + (k.SocksResolver() ? "r" : "l")};
  if (NeedSSL) {
    const TCustomSSL& t = *k.SSL();
    const std::string sni = t.SNIHost().empty() ? FTargetHost : t.SNIHost();
    shape.insert(shape.end(), {"tls", sni, t.VerifyCert() ? "verify" : "trust", t.CertCAFile(), t.CertCA(),
                               t.CertificateFile(), t.Certificate(), t.PrivateKeyFile(), t.PrivateKey(), t.PFXfile(),
                               t.PFX(), t.KeyPassword(), t.Ciphers(), std::to_string(t.SSLType()),
                               std::to_string(t.MinVersion()) + "-" + std::to_string(t.MaxVersion())});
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
  FReused = true;
  return true;
}

bool THTTPSend::Fail(int32_t Code, const std::string& Text) {
  FSock->SetLastError(Code, Text);
  return false;
}

bool THTTPSend::FailAs(TErrorCategory Category, int32_t Code, const std::string& Text) {
  FRecordedCategory = Category;
  return Fail(Code, Text);
}

// Hands Len received body bytes to the output stream, or counts the bytes
// already appended to the document; reports progress.
bool THTTPSend::BodyArrived(const char* Data, int32_t Len) {
  if (FOutputStream != nullptr && Len > 0 && FOutputStream->Write(Data, Len) != Len)
    return FailAs(TErrorCategory::ecLocalStream, cTooLarge, "The output stream did not take the response body");
  FBodyReceived += Len;
  if (FOnProgress) FOnProgress(this, FBodyReceived, FBodyTotal);
  return true;
}

bool THTTPSend::DirectArrived(int32_t Count, const std::string& Error) {
  if (!FOutputStream->DirectWritten(Count, Error))
    return FailAs(TErrorCategory::ecLocalStream, cTooLarge,
                  "The output stream did not take the response body" + (Error.empty() ? "" : ": " + Error));
  FBodyReceived += Count;
  if (FOnProgress) FOnProgress(this, FBodyReceived, FBodyTotal);
  return true;
}

// A plain body whose stream lives in a file or pipe moves from the socket
// into it inside the kernel (splice): no copy into the piece buffer and out
// again. The stream's room bounds each packet, so a size limit it keeps is
// never passed on the disk.
bool THTTPSend::PacketToStream(int32_t Len, int32_t& Got, bool& RecvFailed) {
  Got = 0;
  RecvFailed = false;
  int64_t room = 0;
  const int32_t handle = FDirect ? FOutputStream->DirectHandle(room) : -1;
  if (handle < 0) FDirect = false;
  const bool direct = handle >= 0 && room > 0;
  if (direct)
    Len = static_cast<int32_t>(std::min<int64_t>({Len, room, cDirectPiece}));
  else
    Len = std::min(Len, cStreamPiece);
  char* to = PieceAt(Len);
  if (to == nullptr) return false;
  if (!direct) {
    const int32_t r = FSock->RecvPacketInto(to, Len, FTimeout);
    RecvFailed = FSock->LastError() != 0;
    if (RecvFailed) return false;
    Got = r;
    return BodyArrived(to, r);
  }
  TBlockSocket::TDirectRead how;
  const int32_t r = FSock->RecvPacketToHandle(handle, to, Len, FTimeout, how);
  Got = std::max(r, 0);
  RecvFailed = FSock->LastError() != 0;
  switch (how.How) {
    case TBlockSocket::TDirectHow::dhRefused:
      FDirect = false;
      [[fallthrough]];
    case TBlockSocket::TDirectHow::dhBuffer:
      return !RecvFailed && BodyArrived(to, r);
    case TBlockSocket::TDirectHow::dhHandle:
      return !RecvFailed && DirectArrived(r, "");
    case TBlockSocket::TDirectHow::dhOutFailed: {
      const std::string why = how.OutError.empty() ? "the handle refused the bytes" : how.OutError;
      // Even a stream that shrugs the failure off has lost bytes.
      if (DirectArrived(Got, why))
        FailAs(TErrorCategory::ecLocalStream, cTooLarge, "The output stream did not take the response body: " + why);
      return false;
    }
  }
  return false;
}

bool THTTPSend::ReadUnknown() {
  for (;;) {
    if (FOutputStream != nullptr) {
      int32_t got = 0;
      bool recvFailed = false;
      if (PacketToStream(cDirectPiece, got, recvFailed)) continue;
      if (recvFailed) break;
      return false;
    }
    // Straight into the document's spare room, up to a piece at a time.
    ReserveDocument(c64k);
    TByteBuffer& data = FDocument.Data();
    const size_t old = data.size();
    const size_t room = std::max<size_t>(c64k, std::min<size_t>(data.capacity() - old, cStreamPiece));
    data.resize(old + room);
    const int32_t r = FSock->RecvPacketInto(data.data() + old, static_cast<int32_t>(room), FTimeout);
    data.resize(old + static_cast<size_t>(FSock->LastError() == 0 ? std::max(r, 0) : 0));
    FDocument.Seek(0, TSeekOrigin::soEnd);
    if (FSock->LastError() != 0) break;
    if (!BodyArrived(data.data() + old, r)) return false;
  }
  if (FSock->LastError() != WSAECONNRESET) return false;
  // Only the peer's orderly close ends such a body; after a reset, or a TLS
  // stream cut without close_notify, more may have been meant to come.
  if (!FSock->PeerClosedOrderly())
    return Fail(WSAECONNRESET,
                "The connection was reset, or TLS ended without close_notify, before the end of the body");
  FSock->ResetLastError();
  return true;
}

// Makes room for Extra more bytes in the document: at least twice its
// capacity, so that many small reads grow it geometrically with each byte
// copied about once (half again would copy each twice and have the kernel
// clear three times the body's size in fresh pages). A large new block is
// advised before the old bytes are copied in, so that the copy already
// lands in large pages. If the memory is refused, the stream simply grows
// as the bytes arrive.
void THTTPSend::ReserveDocument(int64_t Extra) {
  if (FOutputStream != nullptr) return;
  TByteBuffer& data = FDocument.Data();
  if (static_cast<uint64_t>(Extra) > data.max_size() - data.size()) return;
  const size_t want = data.size() + static_cast<size_t>(Extra);
  if (want <= data.capacity()) return;
  TByteBuffer grown;
  try {
    const size_t doubled = data.capacity() > data.max_size() / 2 ? data.max_size() : data.capacity() * 2;
    grown.reserve(std::max(want, doubled));
  } catch (const std::bad_alloc&) {
    return;
  } catch (const std::length_error&) {
    return;
  }
  if (grown.capacity() >= static_cast<size_t>(cTrustAfter)) AdviseLargeBuffer(grown.data(), grown.capacity());
  grown.append(data);
  data.swap(grown);
}

// Where the next Len body bytes go in the piece buffer: at the offset that
// keeps body byte F at F mod 4096 in a page-aligned block, so the kernel's
// copy from a file sent with sendfile runs at its full speed (TPageAllocator
// explains the slow distances). Null with the socket's error when the
// memory is refused.
char* THTTPSend::PieceAt(int32_t Len) {
  const size_t phase = static_cast<size_t>(FBodyReceived) % cPageSize;
  if (!FPiece.Reserve(cPageSize + static_cast<size_t>(Len))) {
    Fail(WSAENOBUFS, "No memory for a piece of the response body");
    return nullptr;
  }
  return FPiece.Data() + phase;
}

// One piece of a body of known length. A piece that fails is dropped whole:
// the document (or stream) only ever holds complete pieces.
bool THTTPSend::ReadPiece(int32_t Len) {
  if (FOutputStream != nullptr && FDirect) {
    // Each packet is handed on as it comes: what reached the handle is
    // there already.
    int32_t done = 0;
    while (done < Len) {
      int32_t got = 0;
      bool recvFailed = false;
      const bool ok = PacketToStream(Len - done, got, recvFailed);
      done += got;
      if (!ok) {
        FPartial = done;
        return false;
      }
    }
    return true;
  }
  if (FOutputStream != nullptr) {
    char* to = PieceAt(Len);
    if (to == nullptr) return false;
    const int32_t r = FSock->RecvBufferEx(to, Len, FTimeout);
    if (FSock->LastError() != 0) {
      FPartial = r;
      return false;
    }
    return BodyArrived(to, r);
  }
  // The document is page-aligned and holds the body from its start, so its
  // bytes keep their phase as they are.
  TByteBuffer& data = FDocument.Data();
  const size_t old = data.size();
  data.resize(old + static_cast<size_t>(Len));
  const int32_t r = FSock->RecvBufferEx(data.data() + old, Len, FTimeout);
  if (FSock->LastError() != 0) {
    FPartial = r;
    data.resize(old);
    return false;
  }
  data.resize(old + static_cast<size_t>(std::max(r, 0)));
  FDocument.Seek(0, TSeekOrigin::soEnd);
  return BodyArrived(data.data() + old, r);
}

bool THTTPSend::ReadIdentity(int64_t Size) {
  if (Size <= 0) return true;
  FDownloadSize = Size;
  int32_t piece = FSock->SendMaxChunk();
  if (piece <= 0) return Fail(WSAEINVAL, "No piece size to read the body with (SendMaxChunk)");
  // Into the caller's stream the piece only bounds the memory held: a
  // larger one lets one read take what a fast connection has delivered.
  if (FOutputStream != nullptr) piece = std::max(piece, FDirect ? cDirectPiece : cStreamPiece);
  // The declared length is only believed once its first MiB has arrived:
  // room for all of it is made then, in one step, so a large body is not
  // copied again and again as it grows, and a false length costs nothing.
  const int64_t head = int64_t{piece} * std::max(1, cTrustAfter / piece);
  ReserveDocument(std::min(Size, head));
  for (int64_t done = 0; done < Size;) {
    if (done == head) ReserveDocument(Size - head);
    const auto n = static_cast<int32_t>(std::min<int64_t>(piece, Size - done));
    if (!ReadPiece(n))
      return ClosedEarly("after " + std::to_string(done + std::max(FPartial, 0)) + " of " + std::to_string(Size) +
                         " bytes of the " + (FTransferEncoding == TE_CHUNKED ? "chunk" : "body"));
    done += n;
  }
  return true;
}

// chunked-body = *chunk last-chunk trailer-section CRLF
// chunk        = chunk-size [ ";" chunk-ext ] CRLF chunk-data CRLF
// last-chunk   = 1*"0" [ ";" chunk-ext ] CRLF
// Stops right after the last chunk's size line; ReadBody reads the trailer
// section.
bool THTTPSend::ReadChunked() {
  for (;;) {
    std::string s;
    if (!RecvBoundedLine(s, FMaxHeaderBytes)) return ClosedEarly("inside the chunked body, before its last chunk");
    int64_t size = 0;
    if (!text::ParseChunkSize(s, size)) return Fail(cBadAnswer, "Bad chunk size line " + Quote(s));
    if (size == 0) return true;
    if (!ReadIdentity(size)) return false;
    if (!RecvBoundedLine(s, FMaxHeaderBytes)) return ClosedEarly("inside the chunked body, before its last chunk");
    if (!s.empty()) return Fail(cBadAnswer, "Chunk data longer than its size line said: " + Quote(s));
  }
}

bool THTTPSend::ClosedEarly(const std::string& What) {
  if (FSock->LastError() == WSAECONNRESET && FSock->PeerClosedOrderly())
    return FailAs(TErrorCategory::ecPeerClosed, WSAECONNRESET, "The connection closed " + What);
  return false;
}

bool THTTPSend::RecvBoundedLine(std::string& Line, int64_t Limit) {
  if (!RecvRawLine(Line, Limit)) return false;
  if (!Line.empty() && Line.back() == '\r') Line.pop_back();
  return CheckHeadLine(Line);
}

// A CR that ends no line is read as a line end by some and as data by
// others: a header hidden behind one would mean two things.
bool THTTPSend::CheckHeadLine(const std::string& Line) {
  if (Line.find('\r') != std::string::npos)
    return Fail(cBadAnswer, "A line of the answer's head holds a CR that is not its end: " + Quote(Line));
  if (Line.find('\0') != std::string::npos)
    return Fail(cBadAnswer, "A line of the answer's head holds a NUL byte: " + Quote(Line));
  return true;
}

bool THTTPSend::RecvRawLine(std::string& Line, int64_t Limit) {
  const int32_t saved = FSock->MaxLineLength();
  // The line buffer may hold a whole packet past the line: give it room.
  if (Limit > 0) FSock->SetMaxLineLength(text::ClampToInt32(std::min<int64_t>(Limit, INT32_MAX) + c64k, 0));
  // In an HTTP head only LF ends a line (the socket's line-end conversion
  // would end one at a lone CR too, and eat a CR that starts the body).
  Line = FSock->RecvTerminated(FTimeout, "\n");
  FSock->SetMaxLineLength(saved);
  if (FSock->LastError() == cTooLarge && Limit > 0)
    return Fail(cTooLarge, "A line of the answer is longer than " + std::to_string(Limit) + " bytes");
  if (FSock->LastError() != 0) return false;
  if (Limit > 0 && static_cast<int64_t>(Line.size()) > Limit)
    return Fail(cTooLarge, "A line of the answer is longer than " + std::to_string(Limit) + " bytes");
  return true;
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
  std::string prot, user, pass, host, port, path, para, urlProblem;
  std::string uri = ParseURL(URL, prot, user, pass, host, port, path, para, urlProblem);
  user = DecodeURL(user);
  pass = DecodeURL(pass);
  if (user.empty()) {
    user = FUsername;
    pass = FPassword;
  }

  // The method as it goes on the wire; every later rule compares this one.
  X.Method = UpperCase(Method);
  X.Https = UpperCase(prot) == "HTTPS";
  const bool tunnel = X.Https && !FProxyHost.empty();
  FSock->SetHTTPTunnelIP(X.Https ? FProxyHost : "");
  FSock->SetHTTPTunnelPort(X.Https ? FProxyPort : "");
  FSock->SetHTTPTunnelUser(X.Https ? FProxyUser : "");
  FSock->SetHTTPTunnelPass(X.Https ? FProxyPass : "");
  X.UseProxy = !FProxyHost.empty() && !tunnel;

  X.FromStream = FInputStream != nullptr;
  X.Chunked = X.FromStream && FInputSize < 0;
  X.BodySize = X.FromStream ? FInputSize : FDocument.Size();
  // A stream body goes out even when it is empty: the caller asked for one.
  X.Sending = X.FromStream || X.BodySize > 0;
  X.Expect = FStatus100 && X.Sending && FProtocol == "1.1";

  // Generated lines, top first; the owner's lines follow them.
  TStringList top;
  // Any colon in a host is an IPv6 literal's (mapped forms included).
  const std::string hostText = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (X.UseProxy) uri = prot + "://" + hostText + ":" + port + uri;
  if (uri == "/*") uri = "*";
  std::string target;
  const bool targetOk = EncodeTarget(uri, target);
  std::string requestLine = X.Method + " " + target;
  if (FProtocol != "0.9") requestLine += " HTTP/" + FProtocol;
  top.push_back(requestLine);
  top.push_back("Host: " + hostText + (FAddPortNumberToHost && port != "80" ? ":" + port : ""));
  if (X.UseProxy && !FProxyUser.empty())
    top.push_back("Proxy-Authorization: Basic " + EncodeBase64(FProxyUser + ":" + FProxyPass));
  if (!user.empty()) top.push_back("Authorization: Basic " + EncodeBase64(user + ":" + pass));
  const std::string prefix = X.UseProxy ? "Proxy-" : "";
  if (FKeepAlive) {
    top.push_back("Keep-Alive: " + std::to_string(FKeepAliveTimeout));
    top.push_back(prefix + "Connection: keep-alive");
  } else {
    top.push_back(prefix + "Connection: close");
  }
  FCookieHost = host;
  FCookiePath = path;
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
    top.push_back(X.Chunked ? std::string("Transfer-Encoding: chunked")
                            : "Content-Length: " + std::to_string(X.BodySize));
  }
  if (X.Expect) top.push_back("Expect: 100-continue");

  // A CR, LF or NUL anywhere in the request would let the text that follows
  // it act as further header lines or a second request, so such a request
  // is refused before anything is connected or sent.
  bool unsafe = text::HasLineBreakOrNul(Method) || text::HasLineBreakOrNul(URL);
  for (const auto& line : top) unsafe = unsafe || text::HasLineBreakOrNul(line);
  for (const auto& line : FHeaders) unsafe = unsafe || text::HasLineBreakOrNul(line);
  const std::string scheme = LowerCase(prot);
  std::string problem;
  if (!urlProblem.empty())
    problem = urlProblem;
  else if (scheme != "http" && scheme != "https")
    problem = "the scheme \"" + prot + "\" is not http or https";
  else if (unsafe)
    problem = "CR, LF or NUL in the method, URL or a header line";
  else if (!IsToken(Method))
    problem = "the method " + Quote(Method) + " is not a single token";
  else if (!targetOk)
    problem = "a control byte in the request target";
  else if (X.Chunked && FProtocol != "1.1")
    problem = "a body of unknown length goes out chunked, which needs HTTP/1.1 (the protocol is " + FProtocol + ")";
  else
    problem = MergeOwnerLines(top, X, cookies);
  if (!problem.empty()) {
    // The owner's lines stay as they were, so a corrected call starts clean.
    FRequestError = "Request refused: " + problem;
    return false;
  }
  FHeaders.swap(top);
  if (!FHeaders.back().empty()) FHeaders.push_back("");

  FTargetHost = X.UseProxy ? FProxyHost : host;
  FTargetPort = X.UseProxy ? FProxyPort : port;
  return true;
}

std::string THTTPSend::MergeOwnerLines(TStringList& Top, TExchange& X, const std::string& Cookies) {
  std::set<std::string> owned;
  std::string ownerCookies;
  bool ownerChunked = false;
  for (const auto& line : FHeaders) {
    const std::string name = FieldName(line);
    if (name.empty()) {
      if (!EmptyFieldName(line).empty()) owned.insert(LowerCase(EmptyFieldName(line)));
      continue;
    }
    owned.insert(name);
    const std::string value = FieldValue(line);
    if (name == "cookie" && !value.empty()) ownerCookies += (ownerCookies.empty() ? "" : "; ") + value;
    // The body goes out as it is, with its length: a line that says
    // otherwise would make the server read a different message.
    if (name == "content-length") {
      int64_t length = 0;
      if (X.Chunked && !value.empty())
        return "the Content-Length line " + Quote(line) + " does not fit a body of unknown length, sent chunked";
      if (value.empty() ? X.Sending : !ParseLength(value, length) || length != X.BodySize)
        return "the Content-Length line " + Quote(line) + " does not fit the body of " + std::to_string(X.BodySize) +
               " bytes";
    }
    if (name == "transfer-encoding" && X.Chunked && LowerCase(value) == "chunked")
      ownerChunked = true;
    else if (name == "transfer-encoding" && !value.empty())
      return "a Transfer-Encoding line " + Quote(line) + ": the body is sent with its length, not encoded";
    if (name == "connection" && Contains(UpperCase(value), "CLOSE")) X.OwnerClose = true;
  }
  // The chunked framing must be announced, whatever the owner's lines say.
  if (X.Chunked && owned.count("transfer-encoding") != 0 && !ownerChunked)
    return "a Transfer-Encoding line other than \"chunked\" for a body of unknown length, sent chunked";
  // The owner handles the expect handshake itself, or wants none.
  if (owned.count("expect") != 0) X.Expect = false;
  // The owner's line of a name takes the place of the generated one; the
  // request line is never replaced.
  TStringList merged;
  merged.reserve(Top.size() + FHeaders.size() + 1);
  for (size_t i = 0; i < Top.size(); ++i)
    if (i == 0 || owned.count(FieldName(Top[i])) == 0) merged.push_back(std::move(Top[i]));
  // All Cookie values go in the owner's first Cookie line, the owner's own
  // first; an empty value sends none.
  bool cookieSent = false;
  for (const auto& line : FHeaders) {
    const std::string name = FieldName(line);
    if (name == "cookie") {
      if (cookieSent || ownerCookies.empty()) continue;
      cookieSent = true;
      const size_t colon = line.find(':');
      merged.push_back(line.substr(0, colon) + ": " + ownerCookies + (Cookies.empty() ? "" : "; " + Cookies));
      continue;
    }
    if (!name.empty() && FieldValue(line).empty()) continue;
    const std::string empty = EmptyFieldName(line);
    merged.push_back(empty.empty() ? line : empty + ":");
  }
  Top.swap(merged);
  return std::string();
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

bool THTTPSend::RecvHeaderLine(std::string& Line, bool Raw) {
  const bool bounded = FMaxHeaderBytes > 0;
  if (!RecvRawLine(Line, bounded ? std::max<int64_t>(FMaxHeaderBytes - FHeaderBytes, 1) : 0)) {
    if (bounded && FSock->LastError() == cTooLarge) HeaderTooLarge();
    return false;
  }
  const bool cr = !Line.empty() && Line.back() == '\r';
  // Each line counts with a two-byte line end.
  FHeaderBytes += static_cast<int64_t>(Line.size()) + (cr ? 1 : 2);
  if (bounded && FHeaderBytes > FMaxHeaderBytes) {
    HeaderTooLarge();
    return false;
  }
  if (Raw) return true;
  if (cr) Line.pop_back();
  return CheckHeadLine(Line);
}

void THTTPSend::HeaderTooLarge() {
  Fail(cTooLarge, "The answer's header section is larger than " + std::to_string(FMaxHeaderBytes) + " bytes");
}

std::string THTTPSend::RecvNonEmptyLine() {
  std::string s;
  while (RecvHeaderLine(s) && s.empty()) {
  }
  return FSock->LastError() == 0 ? s : std::string();
}

bool THTTPSend::RecvLinesUntilEmpty(TStringList* Into) {
  for (;;) {
    std::string s;
    if (!RecvHeaderLine(s)) return false;
    const bool last = s.empty();
    if (Into != nullptr) Into->push_back(std::move(s));
    if (last) return true;
  }
}

void THTTPSend::SendBody(TExchange& X, int64_t From) {
  if (X.FromStream) {
    SendStreamBody(X);
    return;
  }
  FUploadSize = X.BodySize;
  for (int64_t done = From; done < X.BodySize && FSock->LastError() == 0; done += cSendSection) {
    const auto n = static_cast<int32_t>(std::min(cSendSection, X.BodySize - done));
    FSock->SendBuffer(FDocument.Memory() + done, n);
  }
}

bool THTTPSend::SendStreamBody(TExchange& X) {
  FUploadSize = 0;
  FInputTouched = true;
  std::string piece;
  const std::string total = X.Chunked ? std::string() : " of " + std::to_string(X.BodySize);
  for (;;) {
    const int64_t left = X.Chunked ? int64_t{cStreamPiece} : X.BodySize - FUploadSize;
    if (left <= 0) break;
    const auto want = static_cast<int32_t>(std::min<int64_t>(cStreamPiece, left));
    // Room for the chunk's size line in front, so a piece goes out in one send.
    constexpr size_t cRoom = 10;
    piece.resize(cRoom + static_cast<size_t>(want) + 2);
    const int32_t got = FInputStream->Read(piece.data() + cRoom, want);
    const std::string& why = FInputStream->LastError();
    if (got < 0 || got > want || !why.empty()) {
      FPhase = TExchangePhase::epSend;
      return FailAs(TErrorCategory::ecLocalStream, cStreamFailed,
                    "Reading the request body failed after " + std::to_string(FUploadSize) + total +
                        " bytes: " + (why.empty() ? std::string("the input stream reported an error") : why));
    }
    if (got == 0) {
      if (X.Chunked) break;
      FPhase = TExchangePhase::epSend;
      return FailAs(
          TErrorCategory::ecLocalStream, cStreamFailed,
          "The input stream ended after " + std::to_string(FUploadSize) + total + " bytes of the request body");
    }
    if (X.Chunked) {
      static constexpr char cHex[] = "0123456789abcdef";
      size_t at = cRoom - 2;
      piece[cRoom - 2] = '\r';
      piece[cRoom - 1] = '\n';
      for (auto n = static_cast<uint32_t>(got); n != 0; n >>= 4) piece[--at] = cHex[n & 15];
      piece[cRoom + static_cast<size_t>(got)] = '\r';
      piece[cRoom + static_cast<size_t>(got) + 1] = '\n';
      FSock->SendBuffer(piece.data() + at, static_cast<int32_t>(cRoom - at) + got + 2);
    } else {
      FSock->SendBuffer(piece.data() + cRoom, got);
    }
    if (FSock->LastError() != 0) return false;
    FUploadSize += got;
  }
  if (X.Chunked) FSock->SendString("0\r\n\r\n");
  return FSock->LastError() == 0;
}

bool THTTPSend::RewindInput() {
  if (FInputStream == nullptr || !FInputTouched) return true;
  if (FInputStart < 0 || FInputStream->Seek(FInputStart, TSeekOrigin::soBeginning) != FInputStart) return false;
  FInputTouched = false;
  return true;
}

bool THTTPSend::SendRequest(TExchange& X) {
  X.Pending.clear();
  X.BodyWithheld = false;
  FDocument.SetPosition(0);
  if (X.Expect) {
    FSock->SendString(PrepareHeaders());
    if (FSock->LastError() != 0) return false;
    FPhase = TExchangePhase::epStatus;
    // A server or proxy that does not know the expectation never answers
    // it: after a short wait the body goes out anyway, and a 100 that comes
    // late is skipped with the other interim answers.
    if (FExpect100Timeout >= 0 && !FSock->CanReadEx(FExpect100Timeout)) {
      if (FSock->LastError() != 0) return false;
      SendBody(X);
      return FSock->LastError() == 0;
    }
    const std::string s = RecvNonEmptyLine();
    int32_t code = 0;
    std::string reason;
    // No answer, or none that can be read: no status code either.
    FResultCode = 0;
    if (FSock->LastError() != 0) return false;
    if (!ParseStatusLine(s, code, reason)) return Fail(cBadAnswer, "Malformed status line " + Quote(s));
    DecodeStatus(s);
    if (IsInterim(FResultCode)) {
      if (RecvLinesUntilEmpty(nullptr)) SendBody(X);
    } else {
      // A final answer instead of 100: its status line is the response's and
      // its header lines are left for the normal header reading. The server
      // may still wait for the declared body, so this connection is not
      // reused.
      X.Pending = s;
      X.BodyWithheld = true;
    }
  } else if (X.Sending && X.FromStream) {
    FSock->SendString(PrepareHeaders());
    if (FSock->LastError() == 0) SendBody(X);
  } else if (X.Sending && X.BodySize >= c64k) {
    // The head travels with the body's first bytes, filling the first piece
    // the socket sends: a head alone is a short segment of its own, which
    // the peer may acknowledge late.
    std::string out = PrepareHeaders();
    const int64_t piece = std::min<int64_t>(c64k, FSock->SendMaxChunk());
    const int64_t first = std::clamp<int64_t>(piece - static_cast<int64_t>(out.size()), 0, X.BodySize);
    out.append(FDocument.Memory(), static_cast<size_t>(first));
    FSock->SendString(out);
    if (FSock->LastError() == 0) SendBody(X, first);
  } else if (X.Sending) {
    const std::string out = PrepareHeaders() + ReadStrFromStream(FDocument, static_cast<int32_t>(X.BodySize));
    FSock->SendString(out);
    FUploadSize = static_cast<int64_t>(out.size());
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
  // An answer without a status line (HTTP/0.9) can only be a new
  // connection's first: after an interim answer, or where earlier answers
  // ended, such bytes are no answer at all.
  bool first = !FReused;
  for (;;) {
    std::string s;
    while (RecvHeaderLine(s, true) && (s.empty() || s == "\r")) {
    }
    const bool failed = FSock->LastError() != 0;
    if (failed) s.clear();
    if (!StartsWith(UpperCase(s.substr(0, 5)), "HTTP/")) {
      FResultCode = 0;
      if (!first && !failed) return Fail(cBadAnswer, "Malformed answer: " + Quote(s) + " where a status line belongs");
      // No status line: what came is already the body, line end included.
      const std::string line = failed ? std::string("\r\n") : s + "\n";
      if (FOutputStream == nullptr || failed) {
        WriteStrToStream(FDocument, line);
        return !failed;
      }
      return BodyArrived(line.data(), static_cast<int32_t>(line.size()));
    }
    if (s.back() == '\r') s.pop_back();
    int32_t code = 0;
    std::string reason;
    if (!CheckHeadLine(s) || !ParseStatusLine(s, code, reason)) {
      FResultCode = 0;
      return FSock->LastError() != 0 ? false : Fail(cBadAnswer, "Malformed status line " + Quote(s));
    }
    FHeaders.push_back(s);
    DecodeStatus(s);
    if (!IsInterim(FResultCode)) return true;
    first = false;
    // An interim answer's header lines say nothing about the real one.
    if (!RecvLinesUntilEmpty(nullptr)) return false;
  }
}

bool THTTPSend::ReadHeaderSection(TExchange& X) {
  // A request that said "Connection: close" was the connection's last.
  X.ToClose = FProtocol != "1.1" || !FKeepAlive || X.OwnerClose;
  if (FHeaders.empty()) return FSock->LastError() == 0;
  // An HTTP/1.0 server closes after its answer unless it says keep-alive.
  const bool oldServer = StartsWith(UpperCase(FHeaders.back().substr(0, 9)), "HTTP/1.0");
  bool keepAliveSaid = false;
  TStringList lines;
  const bool complete = RecvLinesUntilEmpty(&lines);
  // A line that is no field would be read by others as the end of the
  // head, or as part of the field before it.
  std::string badLine;
  for (size_t i = 0; i < lines.size() && badLine.empty(); ++i)
    if (!IsFieldLine(lines[i], i == 0)) badLine = Quote(lines[i]);
  bool transferCoded = false;
  bool lengthGiven = false;
  std::vector<std::string> codings;
  // Joined in place, then the status lines go in front: the section is held
  // once, not twice, however many lines it has.
  bool badLength = false;
  // A cut head has no empty line that keeps its last line from being taken
  // for a continuation's end: one stands in for it while lines are joined.
  if (!complete) lines.emplace_back();
  size_t out = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(lines.size());) {
    std::string line = NormalizeHeader(lines, i);
    const std::string u = UpperCase(line.substr(0, 20));
    if (StartsWith(u, "CONTENT-LENGTH:")) {
      lengthGiven = true;
      int64_t length = 0;
      if (!ParseLength(Trim(SeparateRight(line, ":")), length) || (X.Declared >= 0 && length != X.Declared))
        badLength = true;
      else
        X.Declared = length;
    }
    // The value follows the colon; the blank after it is optional.
    if (StartsWith(u, "CONTENT-TYPE:")) FMimeType = Trim(SeparateRight(line, ":"));
    if (StartsWith(u, "TRANSFER-ENCODING:")) {
      // Comma-separated codings, in the order they were applied, over as
      // many lines as the server used.
      transferCoded = true;
      const std::string value = SeparateRight(line, ":");
      for (size_t p = 0; p <= value.size();) {
        const size_t comma = std::min(value.find(',', p), value.size());
        std::string coding = LowerCase(std::string(text::Trim(value.substr(p, comma - p), text::TBlank::SpaceTab)));
        if (!coding.empty()) codings.push_back(std::move(coding));
        p = comma + 1;
      }
    }
    if (X.UseProxy) {
      if (StartsWith(u, "PROXY-CONNECTION:") && Contains(UpperCase(line), "CLOSE")) X.ToClose = true;
    } else if (StartsWith(u, "CONNECTION:") && Contains(UpperCase(line), "CLOSE")) {
      X.ToClose = true;
    }
    if ((StartsWith(u, "CONNECTION:") || (X.UseProxy && StartsWith(u, "PROXY-CONNECTION:"))) &&
        Contains(UpperCase(line), "KEEP-ALIVE"))
      keepAliveSaid = true;
    lines[out++] = std::move(line);
  }
  lines.resize(out);
  if (!complete && !lines.empty()) lines.pop_back();
  // The status lines stay; no line of a head that was refused is kept.
  if (!badLine.empty()) return Fail(cBadAnswer, "Malformed header line " + badLine);
  if (oldServer && !keepAliveSaid) X.ToClose = true;
  lines.insert(lines.begin(), std::make_move_iterator(FHeaders.begin()), std::make_move_iterator(FHeaders.end()));
  FHeaders.swap(lines);
  if (!complete) return false;
  if (transferCoded) {
    // Transfer-Encoding beats any length. Chunked framing ends the body only
    // as the last coding; otherwise the body runs to the close. An answer
    // with both framings, or with codings in HTTP/1.0, may be read otherwise
    // by a relay: the connection ends with it.
    if (!codings.empty() && codings.back() == "chunked") {
      FTransferEncoding = TE_CHUNKED;
      codings.pop_back();
    } else {
      X.ToClose = true;
    }
    if (lengthGiven || oldServer) X.ToClose = true;
    for (auto& c : codings)
      if (c != "identity") FRemainingCodings.push_back(std::move(c));
    return true;
  }
  if (badLength) return Fail(cBadAnswer, "Content-Length that is not a number, or two that differ");
  if (X.Declared >= 0) FTransferEncoding = TE_IDENTITY;
  FBodyTotal = X.Declared;
  return true;
}

bool THTTPSend::ReadBody(TExchange& X) {
  if (X.Method == "HEAD" || FResultCode == 204 || FResultCode == 304) return true;
  // Chunks go the usual way: their size lines sit between them.
  int64_t room = 0;
  FDirect = FOutputStream != nullptr && FTransferEncoding != TE_CHUNKED &&
            (!FSock->OnMonitor() || FSock->MonitorMovedBytes()) && FOutputStream->DirectHandle(room) >= 0;
  switch (FTransferEncoding) {
    case TE_UNKNOWN:
      // Read to the close: nothing more can come on this connection.
      X.ToClose = true;
      return ReadUnknown();
    case TE_IDENTITY:
      return ReadIdentity(X.Declared);
    case TE_CHUNKED:
      if (!ReadChunked()) return false;
      // The body ends with the trailer section's empty line: without it the
      // answer was cut short, and on a kept connection the trailers would
      // be read as the next answer's first lines.
      if (!RecvLinesUntilEmpty(nullptr)) return ClosedEarly("inside the chunked body's trailer section");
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
  FRequestError.clear();
  // One deadline for the whole exchange, taken from its start. A shorter
  // Timeout bounds the waits the socket makes on its own as well (the TLS
  // handshake, a send that makes no progress). The owner's settings come
  // back afterwards.
  TCustomSSL* ssl = FSock->SSL();
  const int64_t ownerDeadline = FSock->Deadline();
  const int32_t ownerTlsWait = ssl->Timeout();
  const int32_t ownerSendWait = FSock->NonblockSendTimeout();
  if (FMaxTime > 0) FSock->SetDeadline(GetTick64() + FMaxTime);
  ssl->SetTimeout(ShorterWait(ownerTlsWait, FTimeout));
  FSock->SetNonblockSendTimeout(ShorterWait(ownerSendWait, FTimeout));
  FRecordedCategory = TErrorCategory::ecNone;
  FViaHTTPProxy = false;
  FInputStart = FInputStream != nullptr ? FInputStream->Seek(0, TSeekOrigin::soCurrent) : -1;
  FInputTouched = false;
  // Asked for on the owner's behalf, and taken back if the request is refused.
  const std::string acceptLine = std::string("Accept-Encoding: ") + cAcceptEncodingAll;
  const bool askEncodings =
      FDecodeContent && std::none_of(FHeaders.begin(), FHeaders.end(), [](const std::string& Line) {
        return LowerCase(Line.substr(0, 16)) == "accept-encoding:";
      });
  if (askEncodings) FHeaders.insert(FHeaders.begin(), acceptLine);
  const bool result = FollowRedirects(Method, URL);
  if (askEncodings && !FRequestError.empty() && !FHeaders.empty() && FHeaders.front() == acceptLine)
    FHeaders.erase(FHeaders.begin());
  if (result) {
    FErrorCategory = TErrorCategory::ecNone;
    FErrorPhase = TExchangePhase::epNone;
    FErrorAtProxy = false;
    FErrorText.clear();
  } else {
    DescribeFailure(FEffectiveURL);
  }
  if (FMaxTime > 0) FSock->SetDeadline(ownerDeadline);
  ssl->SetTimeout(ownerTlsWait);
  FSock->SetNonblockSendTimeout(ownerSendWait);
  return result;
}

bool THTTPSend::FollowRedirects(const std::string& Method, const std::string& URL) {
  FEffectiveURL = URL;
  FRedirectCount = 0;
  if (FMaxRedirects <= 0) return RunExchange(Method, URL);
  // The request as the owner set it, for every request that follows.
  const TStringList lines = FHeaders;
  std::string body = FDocument.DataString();
  const std::string mime = FMimeType;
  const int32_t rangeStart = FRangeStart;
  const int32_t rangeEnd = FRangeEnd;
  const TStringList handCookies = FCookies;
  const std::string user = FUsername;
  const std::string pass = FPassword;
  const std::string origin = OriginOf(URL);
  TStream* const input = FInputStream;
  const int64_t inputSize = FInputSize;
  std::string method = Method;
  std::string url = URL;
  bool result = false;
  for (;;) {
    result = RunExchange(method, url);
    const std::string location = LocationOf(FHeaders);
    if (!result || !IsRedirect(FResultCode) || location.empty()) break;
    std::string next;
    std::string why;
    if (!ResolveLocation(url, location, next, why)) {
      result = FailAs(TErrorCategory::ecMalformedAnswer, cBadAnswer, why);
      break;
    }
    if (FRedirectCount >= FMaxRedirects) {
      result = FailAs(TErrorCategory::ecTooManyRedirects, cBadAnswer,
                      "Stopped after " + std::to_string(FRedirectCount) + " redirects (MaxRedirects)");
      break;
    }
    ++FRedirectCount;
    // 303 asks for a GET; browsers did the same for 301 and 302 after a POST.
    const std::string m = UpperCase(method);
    if ((FResultCode == 303 && m != "HEAD") || ((FResultCode == 301 || FResultCode == 302) && m == "POST")) {
      method = "GET";
      body.clear();
      FInputStream = nullptr;
    }
    // The same body once more: read from its start again, or not at all.
    if (FInputStream != nullptr && !RewindInput()) {
      FPhase = TExchangePhase::epSend;
      result = FailAs(TErrorCategory::ecLocalStream, cStreamFailed,
                      "The redirect to " + next +
                          " needs the request body again, and the input stream cannot be "
                          "moved back to its start");
      break;
    }
    const bool withBody = !body.empty() || FInputStream != nullptr;
    const bool sameOrigin = OriginOf(next) == origin;
    FHeaders.clear();
    for (const auto& line : lines) {
      const std::string name = FieldName(line);
      if (!sameOrigin && (name == "authorization" || name == "cookie")) continue;
      if (!withBody && (name == "content-length" || name == "content-type" || name == "transfer-encoding")) continue;
      FHeaders.push_back(line);
    }
    FDocument.Clear();
    WriteStrToStream(FDocument, body);
    FMimeType = mime;
    FInputSize = inputSize;
    FRangeStart = rangeStart;
    FRangeEnd = rangeEnd;
    FCookies = sameOrigin ? handCookies : TStringList{};
    FUsername = sameOrigin ? user : std::string();
    FPassword = sameOrigin ? pass : std::string();
    url = next;
    FEffectiveURL = next;
  }
  FCookies = handCookies;
  FUsername = user;
  FPassword = pass;
  FInputStream = input;
  FInputSize = inputSize;
  return result;
}

bool THTTPSend::RunExchange(const std::string& Method, const std::string& URL) {
  TExchange x;
  StartAttempt();
  FPhase = TExchangePhase::epRequest;
  if (!BuildRequest(Method, URL, x)) {
    // Callers that only see the socket (HttpGetText's) learn why as well.
    FSock->SetLastError(WSAEINVAL, FRequestError);
    return false;
  }
  // A server may close a kept connection while it is idle, and the close
  // can cross our request on the wire. Such a request is sent once more on
  // a new connection when it may be repeated safely and nothing of an
  // answer arrived.
  const std::string m = UpperCase(Method);
  const bool repeatable = m == "GET" || m == "HEAD" || m == "PUT" || m == "DELETE" || m == "OPTIONS" || m == "TRACE";
  FViaHTTPProxy = x.UseProxy;
  for (bool mayRepeat = repeatable;; mayRepeat = false) {
    FPhase = TExchangePhase::epConnect;
    if (!InternalConnect(x.Https)) {
      FAliveHost.clear();
      FAlivePort.clear();
      FAliveShape.clear();
      return false;
    }
    const bool stale = mayRepeat && FReused;
    const int32_t before = FSock->RecvCounter();
    FPhase = TExchangePhase::epSend;
    if (!SendRequest(x)) {
      if (stale && NothingAnswered(before) && FRecordedCategory == TErrorCategory::ecNone && RewindInput()) {
        DropConnection();
        StartAttempt();
        continue;
      }
      DropConnection();
      return false;
    }
    // The request stays at hand until an answer has begun.
    TStringList request;
    TByteBuffer body;
    if (stale) {
      request.swap(FHeaders);
      body.swap(FDocument.Data());
    }
    // The response replaces the request; the input stream stays for a resend.
    TStream* const input = FInputStream;
    const int64_t inputSize = FInputSize;
    Clear();
    FInputStream = input;
    FInputSize = inputSize;
    FTransferEncoding = TE_UNKNOWN;
    FPhase = TExchangePhase::epStatus;
    if (ReadStatus(x)) break;
    if (stale && NothingAnswered(before) && RewindInput()) {
      DropConnection();
      StartAttempt();
      FHeaders.swap(request);
      FDocument.Data().swap(body);
      FDocument.SetPosition(0);
      continue;
    }
    // A connection left anywhere inside a response could hand the rest of
    // it to a later request as its answer.
    DropConnection();
    return false;
  }
  FPhase = TExchangePhase::epHeaders;
  if (!ReadHeaderSection(x)) {
    DropConnection();
    return false;
  }
  FPhase = TExchangePhase::epBody;
  // A redirect that is to be followed: its body is nobody's.
  const bool passOn = FMaxRedirects > 0 && IsRedirect(FResultCode) && !LocationOf(FHeaders).empty();
  TStream* const out = FOutputStream;
  THookHTTPProgress hook;
  if (passOn) {
    FOutputStream = nullptr;
    hook.swap(FOnProgress);
  }
  const bool result = ReadBodyDecoded(x);
  if (passOn) {
    FOutputStream = out;
    FOnProgress.swap(hook);
  }
  FinishConnection(x, result);
  return result;
}

void THTTPSend::StartAttempt() {
  FResultCode = 500;
  FResultString.clear();
  FDownloadSize = 0;
  FUploadSize = 0;
  FHeaderBytes = 0;
  FBodyReceived = 0;
  FBodyTotal = -1;
  FPartial = 0;
  FRemainingCodings.clear();
}

bool THTTPSend::NothingAnswered(int32_t RecvCounterBefore) const {
  const int32_t e = FSock->LastError();
  // A wait that ran out or was stopped is no sign of a closed connection.
  return FSock->RecvCounter() == RecvCounterBefore && e != 0 && e != WSAETIMEDOUT && e != WSAECONNABORTED;
}

bool ParseStatusLine(const std::string& Line, int32_t& Code, std::string& Reason) {
  const auto digit = [&Line](size_t I) { return Line[I] >= '0' && Line[I] <= '9'; };
  // "HTTP/1.1 200" is the shortest.
  if (Line.size() < 12 || Line.compare(0, 7, "HTTP/1.") != 0) return false;
  if (!digit(7) || Line[8] != ' ' || !digit(9) || !digit(10) || !digit(11)) return false;
  if (Line.size() > 12 && Line[12] != ' ') return false;
  Code = (Line[9] - '0') * 100 + (Line[10] - '0') * 10 + (Line[11] - '0');
  Reason = Line.size() > 12 ? Line.substr(13) : std::string();
  return true;
}

bool HttpGetText(const std::string& URL, TStringList& Response) {
  return HttpGetText(URL, Response, THttpGetOptions{});
}

bool HttpGetText(const std::string& URL, TStringList& Response, const THttpGetOptions& Options) {
  const auto http = std::make_unique<THTTPSend>();
  http->SetMaxTime(Options.Timeout);
  if (!Options.CertCAFile.empty()) http->Sock()->SSL()->SetCertCAFile(Options.CertCAFile);
  const bool result = http->HTTPMethod("GET", URL);
  if (result) StringsLoadFromStream(Response, http->Document());
  return result;
}

}  // namespace tolvex
