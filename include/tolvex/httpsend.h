// The HTTP/1.x client: one request and response exchange per HTTPMethod call
// over a TCP socket the client owns, with HTTP proxies and CONNECT tunnels,
// Basic authentication, ranges, the expect handshake, the three body
// framings, connection reuse and a simple cookie store.
//
// Before a call the owner sets the request side (extra header lines in
// Headers(), a body in Document(), its type in MimeType(), the range). An
// owner's line takes the place of the generated line of the same name (Host,
// User-Agent, Content-Type, Authorization, Connection, ...; names compared
// without case); one with an empty value ("Accept:") removes it and is not
// sent, and "Name;" sends "Name:" with an empty value in its place. A
// Cookie line of the owner's is sent as one line: its value first,
// then Cookies() and the jar's cookies, joined with "; ". A Content-Length
// that differs from the body's size, or any Transfer-Encoding (bodies go out
// with their length; a body of unknown length from InputStream() goes
// chunked, and then only "chunked" is let through), refuses the request;
// after it Headers(), Document() (or the OutputStream()) and MimeType() hold
// the response. Failures are a false result: the socket's LastError() and
// LastErrorDesc() hold the cause (10022 for an answer whose framing cannot
// be trusted, 10055 for a header section past MaxHeaderBytes()), and
// RequestError() the reason when the request was refused before connecting.
// ErrorCategory() and ErrorText() say the same in one place: what kind of
// failure it was, and a sentence with the host, the step and the cause.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tolvex/blcksock.h>
#include <tolvex/httpcookie.h>
#include <tolvex/httperror.h>
#include <tolvex/tolvexclasses.h>

namespace tolvex {

// Framing of the response body being read.
enum TTransferEncoding : uint8_t {
  TE_UNKNOWN = 0,   // no length known: read until the server closes
  TE_IDENTITY = 1,  // a length was declared
  TE_CHUNKED = 2,   // chunked framing
};

class THTTPSend;

// Called as response body bytes arrive: Received counts them from the start
// of this body, Total is the declared length or -1 when none was.
using THookHTTPProgress = std::function<void(THTTPSend* Sender, int64_t Received, int64_t Total)>;

class THTTPSend : public TTolvexClient {
public:
  THTTPSend();
  ~THTTPSend() override;
  THTTPSend(const THTTPSend&) = delete;
  THTTPSend& operator=(const THTTPSend&) = delete;

  // Call before reusing the client for a new request -- every time, it is
  // the one trap of this class: HTTPMethod leaves the response in Headers(),
  // Document() and MimeType(), and the next call would send those as its
  // request (the old header lines as extra lines, the old body as the new
  // request's body, even with a GET). Clear() empties Headers() and Document(), sets
  // MimeType() back to "text/html" and RangeStart()/RangeEnd() to 0. Cookies,
  // credentials, proxy and TLS settings and the open connection stay.
  void Clear();
  // One complete exchange. True when it completed at the transport level,
  // whatever the status code. A GET, HEAD, PUT, DELETE, OPTIONS or TRACE on
  // a reused connection that fails before any byte of an answer is sent once
  // more on a new connection.
  // The method goes out in upper case and is compared as sent (a "head"
  // reads no body). Blanks and bytes past 0x7E in the request target are
  // percent-encoded; the URL's scheme must be http or https (none: http).
  //
  // Only CR LF or a lone LF ends a line of the answer's head; a CR or NUL
  // elsewhere in it fails the exchange (10022), as do a malformed status
  // line (HTTP/1.x and three digits), a header line without a colon and a
  // non-status line after an interim answer or on a reused connection. An
  // answer that does not start with "HTTP/" is read as HTTP/0.9 (code 0,
  // the whole text is the body) only as a new connection's first answer.
  // Transfer-Encoding beats Content-Length, and then the connection is not
  // kept; see RemainingCodings().
  bool HTTPMethod(const std::string& Method, const std::string& URL);

  TTCPBlockSocket* Sock() const { return FSock.get(); }
  TStringList& Headers() { return FHeaders; }
  const TStringList& Headers() const { return FHeaders; }
  TMemoryStream& Document() { return FDocument; }
  const TMemoryStream& Document() const { return FDocument; }
  // Cookies the owner sets by hand ("name=value" items): sent with every
  // request, to every host. Cookies that servers set go to CookieJar().
  TStringList& Cookies() { return FCookies; }
  const TStringList& Cookies() const { return FCookies; }
  // Cookies set by servers, each sent back only where its scope allows.
  TCookieJar& CookieJar() { return FCookieJar; }
  const TCookieJar& CookieJar() const { return FCookieJar; }

  // The answer's header lines alone ("Name: value", folded lines joined),
  // without status lines, the request's lines or the closing empty line;
  // empty when the answer had no status line. Headers() stays as it is.
  TStringList ResponseHeaders() const;
  // The value of the answer's header Name (case-insensitive), trimmed; the
  // values of a repeated header joined with ", " (Set-Cookie lines are best
  // read one by one from ResponseHeaders()). "" when there is none.
  std::string ResponseHeader(const std::string& Name) const;
  // Whether the answer has a header Name, also one with an empty value.
  bool HasResponseHeader(const std::string& Name) const;

  const std::string& MimeType() const { return FMimeType; }
  void SetMimeType(const std::string& Value) { FMimeType = Value; }
  const std::string& Protocol() const { return FProtocol; }
  void SetProtocol(const std::string& Value) { FProtocol = Value; }
  bool KeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(bool Value) { FKeepAlive = Value; }
  int32_t KeepAliveTimeout() const { return FKeepAliveTimeout; }
  void SetKeepAliveTimeout(int32_t Value) { FKeepAliveTimeout = Value; }
  bool Status100() const { return FStatus100; }
  void SetStatus100(bool Value) { FStatus100 = Value; }
  // Milliseconds to wait for the answer to "Expect: 100-continue" before
  // the body is sent anyway (a server may not know the expectation); 1000
  // by default, 0 sends it at once, below 0 waits for the answer for as
  // long as Timeout allows.
  int32_t Expect100Timeout() const { return FExpect100Timeout; }
  void SetExpect100Timeout(int32_t Ms) { FExpect100Timeout = Ms; }
  const std::string& ProxyHost() const { return FProxyHost; }
  void SetProxyHost(const std::string& Value) { FProxyHost = Value; }
  const std::string& ProxyPort() const { return FProxyPort; }
  void SetProxyPort(const std::string& Value) { FProxyPort = Value; }
  const std::string& ProxyUser() const { return FProxyUser; }
  void SetProxyUser(const std::string& Value) { FProxyUser = Value; }
  const std::string& ProxyPass() const { return FProxyPass; }
  void SetProxyPass(const std::string& Value) { FProxyPass = Value; }
  const std::string& UserAgent() const { return FUserAgent; }
  void SetUserAgent(const std::string& Value) { FUserAgent = Value; }
  int32_t RangeStart() const { return FRangeStart; }
  void SetRangeStart(int32_t Value) { FRangeStart = Value; }
  int32_t RangeEnd() const { return FRangeEnd; }
  void SetRangeEnd(int32_t Value) { FRangeEnd = Value; }
  bool AddPortNumberToHost() const { return FAddPortNumberToHost; }
  void SetAddPortNumberToHost(bool Value) { FAddPortNumberToHost = Value; }

  int32_t ResultCode() const { return FResultCode; }
  const std::string& ResultString() const { return FResultString; }
  // The declared length of the last body part read by length (a chunk's
  // size for a chunked body); the 32-bit forms saturate at 2147483647.
  int64_t DownloadSize64() const { return FDownloadSize; }
  int32_t DownloadSize() const { return Saturate(FDownloadSize); }
  // Bytes counted as sent by the last call.
  int64_t UploadSize64() const { return FUploadSize; }
  int32_t UploadSize() const { return Saturate(FUploadSize); }
  TTransferEncoding TransferEncoding() const { return FTransferEncoding; }
  // The transfer codings of the last answer that were not undone, in the
  // order the server applied them (lower case, "identity" left out): with
  // "Transfer-Encoding: gzip, chunked" the chunks are joined and {"gzip"}
  // remains, so Document() holds gzip data. A body whose last coding is not
  // chunked is read to the close and keeps all of its codings. Empty when
  // the body is as the server meant it.
  const std::vector<std::string>& RemainingCodings() const { return FRemainingCodings; }
  // Host and port of the open connection; both "" when none.
  const std::string& AliveHost() const { return FAliveHost; }
  const std::string& AlivePort() const { return FAlivePort; }
  // Why the last HTTPMethod refused to send its request (CR, LF or NUL in
  // it, a port that is not 1-65535, a scheme other than http and https, a
  // method that is not a token, a control byte in the request target, an
  // owner's Content-Length or Transfer-Encoding line that does not fit the
  // body); "" otherwise. A refused call connects
  // and sends nothing, leaves Headers() and Document() as the owner set
  // them, and gives the socket the same text as its last error (10022).
  const std::string& RequestError() const { return FRequestError; }

  // Why the last HTTPMethod failed: ecNone after a call that returned true.
  // Set for every false result, next to the socket's LastError() code.
  TErrorCategory ErrorCategory() const { return FErrorCategory; }
  // The step the failed call was in; epNone after a success.
  TExchangePhase ErrorPhase() const { return FErrorPhase; }
  // The failure concerned the proxy (its name, connecting to it, its
  // handshake), not the server behind it.
  bool ErrorAtProxy() const { return FErrorAtProxy; }
  // A sentence for people: what failed, where and why, with the socket's
  // code in brackets ("Failed to connect to 127.0.0.1 port 1: Connection
  // refused (10061)"); "" after a success.
  const std::string& ErrorText() const { return FErrorText; }

  // Where the response body goes instead of Document(), which then stays
  // empty; the caller owns the stream and keeps it alive across calls.
  // Bytes are written at the stream's position as they arrive, so memory
  // does not grow with the body. nullptr (the default) uses Document().
  TStream* OutputStream() const { return FOutputStream; }
  void SetOutputStream(TStream* Stream) { FOutputStream = Stream; }
  // The request body read from Stream instead of Document(), piece by piece
  // as it is sent, so memory does not grow with it. Size bytes from the
  // stream's position go out with a Content-Length line; with Size -1 the
  // body is whatever Read gives until it returns 0, sent chunked, which
  // needs Protocol() "1.1" (others refuse the request). The caller owns the
  // stream and keeps it alive until HTTPMethod returns; Clear() forgets it.
  // A stream that ends before Size bytes, or whose Read fails (a negative
  // count or a LastError()), fails the call (ecLocalStream, epSend): the
  // server never gets a short body as if it were whole. A request sent again
  // (a stale kept connection, a 307 or 308 redirect) moves the stream back
  // to where it was when HTTPMethod started; one that cannot move back (its
  // Seek gives -1) is not sent again: the stale case fails with its send or
  // receive error, the redirect with a text that says why. UploadSize counts
  // the body bytes sent. nullptr (the default) sends Document().
  TStream* InputStream() const { return FInputStream; }
  int64_t InputSize() const { return FInputSize; }
  void SetInputStream(TStream* Stream, int64_t Size = -1) {
    FInputStream = Stream;
    FInputSize = Size < 0 ? -1 : Size;
  }
  const THookHTTPProgress& OnProgress() const { return FOnProgress; }
  void SetOnProgress(THookHTTPProgress Value) { FOnProgress = std::move(Value); }
  // Bound of the answer's header section: status lines, interim answers,
  // header lines and chunk trailers, each line counted with two bytes for
  // its end; also the longest chunk size line. Past it the exchange fails
  // with 10055 and the connection is dropped. 0 or less: no bound.
  int64_t MaxHeaderBytes() const { return FMaxHeaderBytes; }
  void SetMaxHeaderBytes(int64_t Value) { FMaxHeaderBytes = Value; }
  // Milliseconds the whole exchange may take (connect, TLS, sending, status,
  // headers, body), counted from the start of HTTPMethod; past it the call
  // fails with 10060. 0 (the default): no limit beyond Timeout per wait.
  int32_t MaxTime() const { return FMaxTime; }
  void SetMaxTime(int32_t Ms) { FMaxTime = Ms; }
  // Off by default. On: the request asks for gzip, deflate, br and zstd
  // (an Accept-Encoding line, unless the owner's lines have one) and a body
  // with a Content-Encoding is decoded as it arrives, stacked codings in
  // reverse order, into Document() or OutputStream(). A coding that cannot
  // be decoded, or damaged data, fails the call (ecDecoding); Headers()
  // keep the Content-Encoding line as received; DownloadSize and OnProgress
  // count the bytes as sent.
  bool DecodeContent() const { return FDecodeContent; }
  void SetDecodeContent(bool Value) { FDecodeContent = Value; }
  // Bound of a decoded body in bytes (1 GiB by default; 0: none). Past it
  // the call fails (ecSizeLimit): a small body cannot expand without limit.
  int64_t MaxDecodedSize() const { return FMaxDecodedSize; }
  void SetMaxDecodedSize(int64_t Value) { FMaxDecodedSize = Value; }
  // Milliseconds a connect may take; 0 (the default): the system's limit.
  // The socket's setting, as Sock()->ConnectTimeout().
  int32_t ConnectTimeout() const { return FSock->ConnectTimeout(); }
  void SetConnectTimeout(int32_t Ms) { FSock->SetConnectTimeout(Ms); }
  // Redirects HTTPMethod follows: at most this many answers 301, 302, 303,
  // 307 and 308 with a Location (0, the default: none; the redirect is then
  // the result). The Location is read with ResolveLocation against the
  // request's URL; only http and https are followed. 303, and 301 or 302
  // after a POST, go on as GET without the body (a HEAD stays a HEAD);
  // 307 and 308 keep method and body. The owner's lines, body, type and
  // range go with every request, but to another scheme, host or port no
  // credentials (the URL's user, Username(), Password()), no owner's
  // Authorization or Cookie line and no Cookies() go along; the jar's
  // cookies go where their scope allows. A followed redirect's body goes
  // neither to OutputStream() nor to OnProgress. One more redirect than
  // allowed, or a Location that cannot be followed, fails the call (10022)
  // with a text that says why; Headers() then hold that redirect's answer.
  // MaxTime() bounds all requests together.
  int32_t MaxRedirects() const { return FMaxRedirects; }
  void SetMaxRedirects(int32_t Value) { FMaxRedirects = Value; }
  // The URL of the last request the last HTTPMethod made, and how many
  // redirects it followed to get there.
  const std::string& EffectiveURL() const { return FEffectiveURL; }
  int32_t RedirectCount() const { return FRedirectCount; }
  // Thread-safe: ends a blocking HTTPMethod on another thread at once (it
  // fails with 10053). Later calls fail the same way until the owner calls
  // Sock()->SetStopFlag(false).
  void Cancel() { FSock->Cancel(); }

protected:
  void DecodeStatus(const std::string& Value);
  std::string PrepareHeaders();
  bool InternalDoConnect(bool NeedSSL);
  bool InternalConnect(bool NeedSSL);
  bool ReadUnknown();
  bool ReadIdentity(int64_t Size);
  bool ReadChunked();
  void ParseCookies();

  std::unique_ptr<TTCPBlockSocket> FSock;
  TTransferEncoding FTransferEncoding = TE_UNKNOWN;
  std::string FAliveHost;
  std::string FAlivePort;
  TStringList FHeaders;
  TMemoryStream FDocument;
  std::string FMimeType = "text/html";
  std::string FProtocol = "1.0";
  bool FKeepAlive = true;
  int32_t FKeepAliveTimeout = 300;
  bool FStatus100 = false;
  int32_t FExpect100Timeout = 1000;
  std::string FProxyHost;
  std::string FProxyPort = "8080";
  std::string FProxyUser;
  std::string FProxyPass;
  int32_t FResultCode = 0;
  std::string FResultString;
  std::string FUserAgent = "Mozilla/4.0 (compatible; Tolvex)";
  TStringList FCookies;
  TCookieJar FCookieJar;
  // Where the last request went, for the cookies its answer sets.
  std::string FCookieHost = "localhost";
  std::string FCookiePath = "/";
  bool FCookieTLS = false;
  int64_t FDownloadSize = 0;
  int64_t FUploadSize = 0;
  int32_t FRangeStart = 0;
  int32_t FRangeEnd = 0;
  bool FAddPortNumberToHost = true;
  std::string FRequestError;
  TStream* FOutputStream = nullptr;
  THookHTTPProgress FOnProgress;
  int64_t FMaxHeaderBytes = 1 << 20;
  int32_t FMaxTime = 0;
  std::vector<std::string> FRemainingCodings;
  int32_t FMaxRedirects = 0;
  std::string FEffectiveURL;
  int32_t FRedirectCount = 0;
  TStream* FInputStream = nullptr;
  int64_t FInputSize = -1;

private:
  // What one exchange decided about itself while it runs.
  struct TExchange {
    std::string Method;
    bool Https = false;
    bool UseProxy = false;
    bool Sending = false;
    bool Expect = false;
    int64_t BodySize = 0;
    // A final answer that came instead of 100 Continue: its status line.
    std::string Pending;
    // The request body was announced but never sent.
    bool BodyWithheld = false;
    int64_t Declared = -1;
    bool ToClose = false;
    // The owner's own Connection line asked for the close.
    bool OwnerClose = false;
    // The body comes from InputStream(); of unknown length, it goes chunked.
    bool FromStream = false;
    bool Chunked = false;
  };
  bool RunExchange(const std::string& Method, const std::string& URL);
  // RunExchange, again for every redirect that is to be followed.
  bool FollowRedirects(const std::string& Method, const std::string& URL);
  // The steps of HTTPMethod, in order. Each returns false when the exchange
  // must end there.
  bool BuildRequest(const std::string& Method, const std::string& URL, TExchange& X);
  bool SendRequest(TExchange& X);
  bool ReadStatus(TExchange& X);
  bool ReadHeaderSection(TExchange& X);
  bool ReadBody(TExchange& X);
  void FinishConnection(const TExchange& X, bool Result);

  void SendBody(TExchange& X, int64_t From = 0);
  // The body read from InputStream() as it goes out; false on any failure.
  bool SendStreamBody(TExchange& X);
  // Moves InputStream() back to where it stood when HTTPMethod started, when
  // any of it was read; false when it cannot be.
  bool RewindInput();
  // Where InputStream() stood at the start (-1: it cannot say), and whether
  // an attempt has read from it since.
  int64_t FInputStart = -1;
  bool FInputTouched = false;
  // Sets the socket's error; always false.
  bool Fail(int32_t Code, const std::string& Text);
  // ReadBody, through a TBodyDecoder when DecodeContent() asks for it.
  bool ReadBodyDecoded(TExchange& X);
  bool FDecodeContent = false;
  int64_t FMaxDecodedSize = int64_t{1} << 30;
  // Fail, with the category the failure is to be reported as.
  bool FailAs(TErrorCategory Category, int32_t Code, const std::string& Text);
  // Fills ErrorCategory(), ErrorPhase(), ErrorAtProxy() and ErrorText() after
  // a failed exchange, while the socket still holds its settings.
  void DescribeFailure(const std::string& URL);
  TExchangePhase FPhase = TExchangePhase::epNone;
  TErrorCategory FRecordedCategory = TErrorCategory::ecNone;
  TErrorCategory FErrorCategory = TErrorCategory::ecNone;
  TExchangePhase FErrorPhase = TExchangePhase::epNone;
  bool FErrorAtProxy = false;
  bool FViaHTTPProxy = false;
  std::string FErrorText;
  bool ReadPiece(int32_t Len);
  char* PieceAt(int32_t Len);
  bool BodyArrived(const char* Data, int32_t Len);
  // Count body bytes the output stream's handle took directly (Error says
  // why it stopped, "" when it took them all); as BodyArrived.
  bool DirectArrived(int32_t Count, const std::string& Error);
  // One packet of the body, at most Len bytes, to the output stream: into
  // its handle when it offers one, else through the piece buffer. Got: the
  // bytes handed on; RecvFailed: the failure is the socket's.
  bool PacketToStream(int32_t Len, int32_t& Got, bool& RecvFailed);
  // The body may still go to the output stream's handle directly.
  bool FDirect = false;
  // One line of at most Limit bytes (0: no bound) up to its LF, the LF
  // taken off; false on an error.
  bool RecvRawLine(std::string& Line, int64_t Limit);
  // As RecvRawLine, with a CR before the LF taken off too; a CR or a NUL
  // left in the line fails it.
  bool RecvBoundedLine(std::string& Line, int64_t Limit);
  bool CheckHeadLine(const std::string& Line);
  // One line of the header section, counted against MaxHeaderBytes; Raw
  // keeps its CR and skips the checks.
  bool RecvHeaderLine(std::string& Line, bool Raw = false);
  // Turns the socket's "reset" after the peer's orderly close into a text
  // that says what was cut short; always false.
  bool ClosedEarly(const std::string& What);
  // The generated request lines, the owner's lines merged in; "" or why the
  // request cannot be sent.
  std::string MergeOwnerLines(TStringList& Top, TExchange& X, const std::string& Cookies);
  void HeaderTooLarge();
  // The "name=value; ..." text of the Cookie line; "" sends none.
  std::string CookieHeader() const;
  // The next line that is not empty; "" with the socket's error.
  std::string RecvNonEmptyLine();
  // Lines up to and including the empty one that ends a section, appended to
  // Into unless it is null. False on a socket error.
  bool RecvLinesUntilEmpty(TStringList* Into);
  // Resets what one try of the exchange reports.
  void StartAttempt();
  // The last failure came before any byte of an answer, and not from a
  // wait that ran out or was stopped.
  bool NothingAnswered(int32_t RecvCounterBefore) const;
  // Closes the connection and forgets it; the socket keeps its last error.
  void DropConnection();
  // Everything a new connection would be opened with; an open connection
  // is reused only for the same shape.
  std::vector<std::string> ConnectionShape(bool NeedSSL) const;
  std::vector<std::string> FAliveShape;
  void ReserveDocument(int64_t Extra);
  static int32_t Saturate(int64_t V) {
    return V > INT32_MAX ? INT32_MAX : V < INT32_MIN ? INT32_MIN : static_cast<int32_t>(V);
  }
  // Bytes of the header section read in this exchange.
  int64_t FHeaderBytes = 0;
  // Body bytes so far, and the declared length or -1, for OnProgress.
  int64_t FBodyReceived = 0;
  int64_t FBodyTotal = -1;
  // The last InternalConnect kept the open connection.
  bool FReused = false;
  // The piece buffer of a body read into the output stream; page-aligned.
  TPageBlock FPiece;
  // Bytes of the last piece that failed, received before the failure.
  int32_t FPartial = 0;
};

// Reads an HTTP/1.x status line: "HTTP/1." DIGIT SP 3DIGIT, then nothing
// or SP and the reason phrase (case-sensitive; HTTP/1.2 and later read as
// 1.1). False for anything else (other major versions, missing or extra
// digits, lower case) with Code and Reason untouched.
bool ParseStatusLine(const std::string& Line, int32_t& Code, std::string& Reason);

// One GET with a fresh client. On true, Response holds the body's lines
// (whatever the status code); on false it is left as it was. Only http and
// https addresses are fetched.
bool HttpGetText(const std::string& URL, TStringList& Response);

// What the one-shot fetch may change from the client's defaults.
struct THttpGetOptions {
  // Milliseconds the whole fetch may take: resolving, connecting, the TLS
  // handshake, the request and the whole body; past it the fetch fails.
  // 0 (the default): no limit beyond the client's own 90 s for each wait.
  int32_t Timeout = 0;
  // PEM file of the CAs that https servers are verified against; "" for the
  // system's trust store. Lets a server with a private CA pass verification.
  std::string CertCAFile;
};

// HttpGetText with Options applied to the fresh client.
bool HttpGetText(const std::string& URL, TStringList& Response, const THttpGetOptions& Options);

}  // namespace tolvex
