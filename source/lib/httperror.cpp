/*
 * Sorts a failed HTTP exchange into an error category and writes a sentence about it.
 * DescribeFailure gathers facts from the socket and the sender into a TFailureFacts.
 * ClassifyFailure then picks the category by a fixed precedence, and FailureAtProxy decides
 * whether the proxy rather than the target was at fault. The category selects a sentence built
 * from the host, port, phase and the socket's description, and the results land in FErrorCategory,
 * FErrorPhase, FErrorAtProxy and FErrorText. ErrorCategoryName, ErrorCategoryMeaning and
 * ExchangePhaseName turn the enums into short names and fixed explanations.
 */
#include <tolvex/httperror.h>

#include <string>

#include <tolvex/httpsend.h>
#include <tolvex/tolvexsock.h>
#include <tolvex/tolvexutil.h>

#include "internal/httperror_classify.h"

namespace tolvex {

namespace {

// One row of the category table: a short identifier-style name and a sentence for people.
struct TCategoryText {
  TErrorCategory Category;
  const char* Name;
  const char* Meaning;
};

// Find searches this table by category, so row order matters only for the last row, which is the
// fallback.
constexpr TCategoryText cCategories[] = {
    {TErrorCategory::ecNone, "none", "The exchange completed."},
    {TErrorCategory::ecBadRequest, "bad_request",
     "The URL or the request was refused before anything was sent (see RequestError)."},
    {TErrorCategory::ecNotStarted, "not_started",
     "The socket interface is not started: create a tolvex::TTolvexStartup first, in main."},
    {TErrorCategory::ecNameResolution, "name_resolution", "The host name did not resolve to an address."},
    {TErrorCategory::ecConnect, "connect", "No connection could be made (refused, unreachable, no local address)."},
    {TErrorCategory::ecProxy, "proxy", "The proxy refused the request or broke its handshake."},
    {TErrorCategory::ecTLSHandshake, "tls_handshake", "The TLS handshake failed."},
    {TErrorCategory::ecPeerCertificate, "peer_certificate", "The server's certificate was not accepted."},
    {TErrorCategory::ecLocalCertificate, "local_certificate",
     "The client's own certificate, private key, PKCS#12 or CA file could not be loaded."},
    {TErrorCategory::ecTimeout, "timeout", "A wait ran out: the timeout, the connect timeout or the deadline."},
    {TErrorCategory::ecSend, "send", "The request could not be sent."},
    {TErrorCategory::ecReceive, "receive", "Reading the answer failed."},
    {TErrorCategory::ecPeerClosed, "peer_closed", "The server closed the connection before the answer was complete."},
    {TErrorCategory::ecMalformedAnswer, "malformed_answer", "The answer does not follow HTTP's framing."},
    {TErrorCategory::ecTooManyRedirects, "too_many_redirects", "More redirects came than allowed."},
    {TErrorCategory::ecSizeLimit, "size_limit", "The answer passed a size bound of the client."},
    {TErrorCategory::ecLocalStream, "local_stream",
     "A stream of the owner's failed: the output stream did not take the answer's body, or the input stream did not "
     "give the whole request body."},
    {TErrorCategory::ecDecoding, "decoding", "The body's content coding could not be decoded."},
    {TErrorCategory::ecCancelled, "cancelled", "Cancel() ended the exchange."},
    {TErrorCategory::ecOther, "other", "The exchange failed for another reason."},
};

// Linear search; a category missing from the table gets the last row, ecOther.
const TCategoryText& Find(TErrorCategory Category) {
  for (const TCategoryText& c : cCategories)
    if (c.Category == Category) return c;
  return cCategories[sizeof(cCategories) / sizeof(cCategories[0]) - 1];
}

// What the client was doing, for a sentence that says where it stopped.
const char* Doing(TExchangePhase Phase) {
  // Phases without a wording of their own, such as epNone and epRequest, read as preparing the
  // request.
  switch (Phase) {
    case TExchangePhase::epConnect:
      return "connecting";
    case TExchangePhase::epTLS:
      return "in the TLS handshake";
    case TExchangePhase::epSend:
      return "sending the request";
    case TExchangePhase::epStatus:
      return "waiting for the status line";
    case TExchangePhase::epHeaders:
      return "reading the header section";
    case TExchangePhase::epBody:
      return "reading the body";
    default:
      return "preparing the request";
  }
}

// Substring test used to read the TLS plugin's descriptions.
bool Has(const std::string& S, const char* Part) { return S.find(Part) != std::string::npos; }

// These four codes are the ones counted as a failed name lookup, and they are checked only in the
// connect phase.
bool IsResolutionCode(int32_t Code) {
  return Code == WSAHOST_NOT_FOUND || Code == WSATRY_AGAIN || Code == WSANO_RECOVERY || Code == WSANO_DATA;
}

}  // namespace

const char* ErrorCategoryName(TErrorCategory Category) { return Find(Category).Name; }

const char* ErrorCategoryMeaning(TErrorCategory Category) { return Find(Category).Meaning; }

// epNone gives an empty name, and so does a value outside the enum.
const char* ExchangePhaseName(TExchangePhase Phase) {
  switch (Phase) {
    case TExchangePhase::epNone:
      return "";
    case TExchangePhase::epRequest:
      return "request";
    case TExchangePhase::epConnect:
      return "connect";
    case TExchangePhase::epTLS:
      return "tls";
    case TExchangePhase::epSend:
      return "send";
    case TExchangePhase::epStatus:
      return "status";
    case TExchangePhase::epHeaders:
      return "headers";
    case TExchangePhase::epBody:
      return "body";
  }
  return "";
}

// The order sets the precedence: a category already recorded by the sender wins, then a refused
// request, then an unstarted socket library, then cancellation, then a timeout in any phase; only
// after these does the phase decide. For example, WSAETIMEDOUT while reading the body gives
// ecTimeout, not ecReceive.
TErrorCategory ClassifyFailure(const TFailureFacts& F) {
  if (F.Recorded != TErrorCategory::ecNone) return F.Recorded;
  if (F.Phase == TExchangePhase::epRequest) return TErrorCategory::ecBadRequest;
  // WSASYSCALLFAILURE counts as not started only while the socket library is not loaded.
  if (!F.Started && F.Code == WSASYSCALLFAILURE) return TErrorCategory::ecNotStarted;
  // The same code without Cancelled falls through to the phase rules.
  if (F.Cancelled && F.Code == WSAECONNABORTED) return TErrorCategory::ecCancelled;
  if (F.Code == WSAETIMEDOUT) return TErrorCategory::ecTimeout;
  switch (F.Phase) {
    case TExchangePhase::epConnect:
      if (IsResolutionCode(F.Code)) return TErrorCategory::ecNameResolution;
      // Only a failure in the proxy handshake step is the proxy's. Other connect failures,
      // including those while reaching the proxy, stay ecConnect.
      if (F.ProxyStep == TProxyStep::psHandshake) return TErrorCategory::ecProxy;
      return TErrorCategory::ecConnect;
    case TExchangePhase::epTLS:
      if (F.LocalFilesRefused) return TErrorCategory::ecLocalCertificate;
      if (F.CertificateRejected) return TErrorCategory::ecPeerCertificate;
      return TErrorCategory::ecTLSHandshake;
    case TExchangePhase::epSend:
      return TErrorCategory::ecSend;
    case TExchangePhase::epStatus:
    case TExchangePhase::epHeaders:
    case TExchangePhase::epBody:
      // The client's own codes for what it refused in an answer.
      if (F.Code == WSAEINVAL) return TErrorCategory::ecMalformedAnswer;
      if (F.Code == WSAENOBUFS) return TErrorCategory::ecSizeLimit;
      // A reset counts as the peer closing only when the socket saw an orderly close; otherwise it
      // is a receive failure.
      if (F.Code == WSAECONNRESET && F.PeerClosedOrderly) return TErrorCategory::ecPeerClosed;
      return TErrorCategory::ecReceive;
    // epNone ends here, since epRequest returned earlier.
    default:
      return TErrorCategory::ecOther;
  }
}

// True only for connect-phase failures of the listed categories, and only when a proxy was in use,
// either through the HTTP proxy settings or a proxy step seen on the socket. It decides whose host
// and port the message names.
bool FailureAtProxy(const TFailureFacts& F, TErrorCategory Category) {
  if (F.Phase != TExchangePhase::epConnect) return false;
  if (Category != TErrorCategory::ecNameResolution && Category != TErrorCategory::ecConnect &&
      Category != TErrorCategory::ecTimeout && Category != TErrorCategory::ecProxy &&
      Category != TErrorCategory::ecCancelled)
    return false;
  return F.ViaHTTPProxy || F.ProxyStep == TProxyStep::psConnecting || F.ProxyStep == TProxyStep::psHandshake;
}

// In the request phase the sender's own FRequestError is the description; otherwise the socket's
// is used, falling back to the text for the error code when the socket gave none.
void THTTPSend::DescribeFailure(const std::string& URL) {
  const TTCPBlockSocket& sock = *FSock;
  const int32_t code = sock.LastError();
  std::string desc = FPhase == TExchangePhase::epRequest ? FRequestError : sock.LastErrorDesc();
  if (desc.empty()) desc = TBlockSocket::GetErrorDesc(code);

  TFailureFacts f;
  f.Phase = FPhase;
  f.Code = code;
  f.Recorded = FRecordedCategory;
  f.Started = SockLibraryLoaded();
  f.Cancelled = sock.Cancelled();
  f.PeerClosedOrderly = sock.PeerClosedOrderly();
  f.ProxyStep = sock.ProxyStep();
  f.ViaHTTPProxy = FViaHTTPProxy;
  // The TLS plugin says in words which side's part failed.
  f.CertificateRejected = Has(desc, "certificate verify failed") || Has(desc, "verification handler") ||
                          Has(desc, "No peer name") || Has(desc, "sent no certificate");
  // Only TLS-phase messages starting "TLS: " that speak of a refusal or an unreadable file, and
  // not of the handshake, count as the client's own files. ClassifyFailure checks this before
  // CertificateRejected.
  f.LocalFilesRefused = FPhase == TExchangePhase::epTLS && desc.rfind("TLS: ", 0) == 0 &&
                        (Has(desc, " refused") || Has(desc, "cannot be read")) && !Has(desc, "handshake");

  FErrorCategory = ClassifyFailure(f);
  FErrorPhase = FPhase;
  FErrorAtProxy = FailureAtProxy(f, FErrorCategory);

  // ParseURL fills host and port from the target URL. For a proxy failure they are replaced by the
  // HTTP proxy's, else by the SOCKS proxy's when its IP is set, else by the HTTP tunnel's.
  std::string prot, user, pass, host, port, path, para;
  ParseURL(URL, prot, user, pass, host, port, path, para);
  if (FErrorAtProxy) {
    if (FViaHTTPProxy) {
      host = FProxyHost;
      port = FProxyPort;
    } else if (!sock.SocksIP().empty()) {
      host = sock.SocksIP();
      port = sock.SocksPort();
    } else {
      host = sock.HTTPTunnelIP();
      port = sock.HTTPTunnelPort();
    }
  }
  // IPv6 literals get brackets so the port wording stays readable, for example "[::1] port 443".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  const std::string where = host + " port " + port;
  const std::string what = FErrorAtProxy ? "proxy " : "";
  // The code is appended only when it is nonzero; a description D with code 5 reads "D (5)".
  const std::string why = desc + (code != 0 ? " (" + std::to_string(code) + ")" : "");
  std::string text;
  switch (FErrorCategory) {
    case TErrorCategory::ecNone:
      break;
    case TErrorCategory::ecBadRequest:
      // Prefers the sender's own request error, falling back to the socket description and code.
      text = FRequestError.empty() ? why : FRequestError;
      break;
    case TErrorCategory::ecNameResolution:
      // Names the proxy ("Could not resolve proxy h") or the target ("Could not resolve host h").
      text = "Could not resolve " + (FErrorAtProxy ? what : std::string("host ")) + host + ": " + why;
      break;
    case TErrorCategory::ecConnect:
      text = "Failed to connect to " + what + where + ": " + why;
      break;
    case TErrorCategory::ecProxy:
      text = "The proxy " + where + " failed: " + why;
      break;
    case TErrorCategory::ecTLSHandshake:
      text = "TLS handshake with " + where + " failed: " + why;
      break;
    case TErrorCategory::ecPeerCertificate:
      text = "The certificate of " + host + " was not accepted: " + why;
      break;
    case TErrorCategory::ecLocalCertificate:
      text = "The client's own TLS files could not be used: " + why;
      break;
    case TErrorCategory::ecTimeout:
      // Example: a body-phase timeout to host h, port 80 reads "Timed out reading the body (h port
      // 80): ..." followed by the reason.
      text = "Timed out " + std::string(Doing(FPhase)) + " (" + what + where + "): " + why;
      break;
    case TErrorCategory::ecSend:
      text = "Sending the request to " + where + " failed: " + why;
      break;
    case TErrorCategory::ecReceive:
      text = "Receiving the answer from " + where + " failed " + Doing(FPhase) + ": " + why;
      break;
    case TErrorCategory::ecPeerClosed:
      // In the body phase, the declared length is added when FBodyTotal is known, that is,
      // non-negative.
      if (FPhase == TExchangePhase::epBody)
        text = host + " closed the connection before the end of the body" +
               (FBodyTotal >= 0 ? " (" + std::to_string(FBodyTotal) + " bytes declared)" : std::string()) + ": " + why;
      else if (FPhase == TExchangePhase::epStatus)
        text = host + " closed the connection without an answer: " + why;
      else
        text = host + " closed the connection " + Doing(FPhase) + ": " + why;
      break;
    case TErrorCategory::ecMalformedAnswer:
      text = "Malformed answer from " + where + ": " + why;
      break;
    case TErrorCategory::ecCancelled:
      text = "The exchange with " + where + " was cancelled " + Doing(FPhase) + ": " + why;
      break;
    // These categories get no sentence of their own: the text is the description with its code.
    case TErrorCategory::ecNotStarted:
    case TErrorCategory::ecTooManyRedirects:
    case TErrorCategory::ecSizeLimit:
    case TErrorCategory::ecLocalStream:
    case TErrorCategory::ecDecoding:
    case TErrorCategory::ecOther:
      text = why;
      break;
  }
  // For ecNone the text is left empty.
  FErrorText = text;
}

}  // namespace tolvex
