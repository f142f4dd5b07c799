// The HTTP/1.x client: one request and response exchange per HTTPMethod call
// over a TCP socket the client owns, with HTTP proxies and CONNECT tunnels,
// Basic authentication, ranges, the expect handshake, the three body
// framings, connection reuse and a simple cookie store.
//
// Before a call the owner sets the request side (extra header lines in
// Headers(), a body in Document(), its type in MimeType(), the range);
// after it Headers(), Document() and MimeType() hold the response. Failures
// are a false result: the socket's LastError() holds the cause, and
// RequestError() the reason when the request was refused before connecting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blcksock.h"
#include "httpcookie.h"
#include "tolvexclasses.h"

namespace tolvex {

// Framing of the response body being read.
enum TTransferEncoding : uint8_t {
  TE_UNKNOWN = 0,   // no length known: read until the server closes
  TE_IDENTITY = 1,  // a length was declared
  TE_CHUNKED = 2,   // chunked framing
};

class THTTPSend : public TTolvexClient {
public:
  THTTPSend();
  ~THTTPSend() override;
  THTTPSend(const THTTPSend&) = delete;
  THTTPSend& operator=(const THTTPSend&) = delete;

  // Resets the per-request state: range, document, header lines, MIME type.
  void Clear();
  // One complete exchange. True when it completed at the transport level,
  // whatever the status code.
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
  int32_t DownloadSize() const { return FDownloadSize; }
  int32_t UploadSize() const { return FUploadSize; }
  TTransferEncoding TransferEncoding() const { return FTransferEncoding; }
  // Host and port of the open connection; both "" when none.
  const std::string& AliveHost() const { return FAliveHost; }
  const std::string& AlivePort() const { return FAlivePort; }
  // Why the last HTTPMethod refused to send its request (CR, LF or NUL in
  // it, a body over 2 GiB, a port that is not 1-65535); "" otherwise. A
  // refused call connects and sends nothing, leaves Headers() and
  // Document() as the owner set them, and gives the socket the same text
  // as its last error (10022).
  const std::string& RequestError() const { return FRequestError; }

protected:
  void DecodeStatus(const std::string& Value);
  std::string PrepareHeaders();
  bool InternalDoConnect(bool NeedSSL);
  bool InternalConnect(bool NeedSSL);
  bool ReadUnknown();
  bool ReadIdentity(int32_t Size);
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
  int32_t FDownloadSize = 0;
  int32_t FUploadSize = 0;
  int32_t FRangeStart = 0;
  int32_t FRangeEnd = 0;
  bool FAddPortNumberToHost = true;
  std::string FRequestError;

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
  };
  // The steps of HTTPMethod, in order. Each returns false when the exchange
  // must end there.
  bool BuildRequest(const std::string& Method, const std::string& URL, TExchange& X);
  bool SendRequest(TExchange& X);
  bool ReadStatus(TExchange& X);
  bool ReadHeaderSection(TExchange& X);
  bool ReadBody(TExchange& X);
  void FinishConnection(const TExchange& X, bool Result);

  void SendBody(TExchange& X);
  // The "name=value; ..." text of the Cookie line; "" sends none.
  std::string CookieHeader() const;
  // The next line that is not empty; "" with the socket's error.
  std::string RecvNonEmptyLine();
  // Lines up to and including the empty one that ends a section, appended to
  // Into unless it is null. False on a socket error.
  bool RecvLinesUntilEmpty(TStringList* Into);
  // Closes the connection and forgets it; the socket keeps its last error.
  void DropConnection();
  // Everything a new connection would be opened with; an open connection
  // is reused only for the same shape.
  std::vector<std::string> ConnectionShape(bool NeedSSL) const;
  std::vector<std::string> FAliveShape;
  void ReserveDocument(int64_t Extra);
  // The last chunked body ended with a real zero-size chunk.
  bool FChunkedComplete = false;
};

// One GET with a fresh client. On true, Response holds the body's lines
// (whatever the status code); on false it is left as it was.
bool HttpGetText(const std::string& URL, TStringList& Response);

}  // namespace tolvex
