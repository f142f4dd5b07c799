/*
 * Turns a failed transfer into curl's exit status and a message. Classify trusts the client's own
 * category only when it comes with a sentence; otherwise ClassifyStages reads how far the exchange
 * got from the TFailure flags and the socket code. TlsStatus sorts TLS failures by the words of
 * the TLS layer's description.
 */
#include "tolvexget_status.h"

#include <tolvex/blcksock.h>

namespace tolvexget {

using namespace tolvex;

namespace {

bool Contains(const std::string& Text, const char* Part) { return Text.find(Part) != std::string::npos; }

// The resolver codes that mean the name could not be looked up.
bool NameNotFound(int32_t Error) {
  return Error == WSAHOST_NOT_FOUND || Error == WSANO_DATA || Error == WSATRY_AGAIN || Error == WSANO_RECOVERY;
}

// The TLS layer's own words tell a refused peer from a refused local file.
int TlsStatus(const std::string& Desc) {
  // Peer words are checked before file words, so "certificate verify failed" gives 60 even beside
  // "CA file"; text matching nothing gives 35.
  if (Contains(Desc, "certificate verify failed") || Contains(Desc, "No peer name to verify") ||
      Contains(Desc, "verification handler") || Contains(Desc, "no certificate") ||
      Contains(Desc, "self-signed certificate"))
    return cExitPeerCert;
  if (Contains(Desc, "CA file") || Contains(Desc, "system trust store")) return cExitCaFile;
  if (Contains(Desc, "certificate file") || Contains(Desc, "private key") || Contains(Desc, "PKCS#12") ||
      Contains(Desc, "certificate refused"))
    return cExitLocalCert;
  return cExitTlsConnect;
}

std::string Why(const TFailure& F) {
  // Falls back to the socket's description of the code, and appends " (error N)" only for a
  // nonzero code.
  std::string text = F.desc.empty() ? TBlockSocket::GetErrorDesc(F.error) : F.desc;
  if (F.error != 0) text += " (error " + std::to_string(F.error) + ")";
  return text;
}

// The client's category, in curl's numbers; -1 leaves it to the stages.
int StatusOf(const TFailure& F) {
  using C = TErrorCategory;
  switch (F.category) {
    case C::ecBadRequest:
      return cExitMalformedUrl;
    case C::ecNameResolution:
      return F.at_proxy ? cExitProxyNotResolved : cExitHostNotResolved;
    case C::ecConnect:
      return cExitCouldNotConnect;
    case C::ecProxy:
      // A failed CONNECT counts as a receive error (56); any other proxy failure is 97.
      return Contains(F.desc, "CONNECT") ? cExitRecvError : cExitProxy;
    case C::ecTLSHandshake:
      return cExitTlsConnect;
    case C::ecPeerCertificate:
      return cExitPeerCert;
    case C::ecLocalCertificate:
      // Only CA-file words lead to 77; anything else here, peer words included, gives 58.
      return TlsStatus(F.desc) == cExitCaFile ? cExitCaFile : cExitLocalCert;
    case C::ecTimeout:
      return cExitTimeout;
    case C::ecSend:
      return cExitSendError;
    case C::ecReceive:
    case C::ecSizeLimit:
      return cExitRecvError;
    case C::ecPeerClosed:
      // A close in the body or after the head is a partial file (18); before that, a close after
      // some answer bytes is 56 and one before any is an empty reply (52).
      if (F.phase == TExchangePhase::epBody || F.head_done) return cExitPartialFile;
      return F.answer_started ? cExitRecvError : cExitEmptyReply;
    case C::ecMalformedAnswer:
      return cExitWeirdAnswer;
    case C::ecTooManyRedirects:
      return cExitTooManyRedirects;
    case C::ecLocalStream:
      // While sending, the stream that failed is the request body's.
      return F.phase == TExchangePhase::epSend ? cExitReadError : cExitWriteError;
    case C::ecDecoding:
      return cExitBadEncoding;
    case C::ecCancelled:
      return cExitAborted;
    // ecNone and unlisted categories give -1, which sends Classify to the stages.
    default:
      return -1;
  }
}

// Declared ahead because Classify, defined between the two unnamed namespaces, calls it.
TVerdict ClassifyStages(const TFailure& F);

std::string PartialWords(const TFailure& F) {
  std::string what = F.closed_orderly ? "the connection closed" : "the connection was reset";
  what += " after " + std::to_string(F.body_received);
  // Without a Content-Length the total is left out: "after 100 of 2000 bytes" or "after 100
  // bytes".
  if (F.body_expected >= 0) what += " of " + std::to_string(F.body_expected);
  return "Transferred a partial file: " + what + " bytes of the body";
}

}  // namespace

TVerdict Classify(const TFailure& F) {
  // A category without a sentence of the client's falls to the stages too.
  if (const int status = StatusOf(F); status >= 0 && !F.text.empty()) {
    // What happened in numbers says more than "closed before the end".
    if (status == cExitPartialFile) return {status, PartialWords(F) + " (error " + std::to_string(F.error) + ")"};
    if (status == cExitEmptyReply) return {status, "Empty reply from server: " + F.text};
    return {status, F.text};
  }
  return ClassifyStages(F);
}

namespace {

TVerdict ClassifyStages(const TFailure& F) {
  const std::string where = F.host + " port " + F.port;
  // A timeout code wins at any stage.
  if (F.error == WSAETIMEDOUT)
    return {cExitTimeout, "Operation timed out after " + std::to_string(F.elapsed_ms) + " ms with " +
                              std::to_string(F.body_received) + " bytes received: " + Why(F)};
  if (NameNotFound(F.error)) {
    // A name failure on the way to a proxy never reached is the proxy's name (5), not the server's
    // (6).
    if (F.via_proxy && !F.connected)
      return {cExitProxyNotResolved, "Could not resolve proxy: " + F.host + ": " + Why(F)};
    return {cExitHostNotResolved, "Could not resolve host: " + F.host + ": " + Why(F)};
  }
  // From here the stages are tested earliest first and the first unmet one decides; where names
  // the proxy when via_proxy is set.
  if (F.tcp_connected && !F.connected && F.via_proxy) {
    // The proxy took the connection but not the route through it.
    if (Contains(F.desc, "CONNECT")) return {cExitRecvError, "CONNECT tunnel failed: " + Why(F)};
    return {cExitProxy, "Proxy handshake with " + where + " failed: " + Why(F)};
  }
  if (!F.connected)
    return {cExitCouldNotConnect, "Failed to connect to " + where + (F.via_proxy ? " (proxy)" : "") + ": " + Why(F)};
  if (F.tls_wanted && !F.tls_ready) {
    const int status = TlsStatus(F.desc);
    return {status, (status == cExitTlsConnect ? "TLS connect error: " : "TLS: ") + Why(F)};
  }
  if (!F.request_sent) return {cExitSendError, "Failure when sending data to the peer: " + Why(F)};
  // A reset or abort before any answer byte is an empty reply, after the head a partial body;
  // other codes fall to the last two checks.
  if (!F.answer_started && (F.error == WSAECONNRESET || F.error == WSAECONNABORTED))
    return {cExitEmptyReply, std::string("Empty reply from server: ") +
                                 (F.closed_orderly ? "the connection closed" : "the connection was reset") +
                                 " before any answer (error " + std::to_string(F.error) + ")"};
  if (F.head_done && (F.error == WSAECONNRESET || F.error == WSAECONNABORTED))
    return {cExitPartialFile, PartialWords(F) + " (error " + std::to_string(F.error) + ")"};
  if (F.error == WSAEINVAL) return {cExitWeirdAnswer, "Weird server reply: " + Why(F)};
  return {cExitRecvError, "Failure when receiving data from the peer: " + Why(F)};
}

}  // namespace

}  // namespace tolvexget
