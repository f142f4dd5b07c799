// Why an HTTP exchange failed, in one word a program can act on: the
// category of THTTPSend::ErrorCategory(), the step of the exchange where it
// happened (THTTPSend::ErrorPhase()) and their names. The numeric LastError
// codes of the socket stay as they are; the category sits beside them.
#pragma once

#include <cstdint>

namespace tolvex {

enum class TErrorCategory : uint8_t {
  ecNone,              // the exchange completed (whatever the status code)
  ecBadRequest,        // the URL or the request was refused before anything was sent
  ecNotStarted,        // no TTolvexStartup guard lives: the socket interface is not started
  ecNameResolution,    // the server's name (or the proxy's, see ErrorAtProxy) did not resolve
  ecConnect,           // no connection: refused, unreachable, no local address
  ecProxy,             // a SOCKS or HTTP-tunnel proxy refused or broke its handshake
  ecTLSHandshake,      // the TLS handshake failed (protocol, cipher, reset during it)
  ecPeerCertificate,   // the server's certificate was not accepted (chain, name, hook)
  ecLocalCertificate,  // the client's own certificate, key, PKCS#12 or CA file was refused
  ecTimeout,           // a wait ran out: Timeout, ConnectTimeout or the MaxTime deadline
  ecSend,              // the request could not be sent
  ecReceive,           // reading the answer failed (a reset, a socket error)
  ecPeerClosed,        // the server closed the connection before the answer was complete
  ecMalformedAnswer,   // the answer breaks HTTP framing (length, chunk lines)
  ecTooManyRedirects,  // more redirects than allowed
  ecSizeLimit,         // a bound was passed: the header section, a line, the decoded body
  ecLocalStream,       // the owner's output stream did not take the body, or its input stream failed
  ecDecoding,          // a content coding could not be decoded
  ecCancelled,         // Cancel() ended the exchange
  ecOther,             // none of the above
};

// The step an exchange was in when it failed.
enum class TExchangePhase : uint8_t {
  epNone,     // no failure
  epRequest,  // building the request (URL, header lines)
  epConnect,  // resolving and connecting, proxies included
  epTLS,      // the TLS handshake with the server
  epSend,     // sending the request line, header lines and body
  epStatus,   // waiting for and reading the status line
  epHeaders,  // reading the header section
  epBody,     // reading the body
};

// A short stable lower-case name ("name_resolution", "peer_closed"), for logs
// and machine-read output.
const char* ErrorCategoryName(TErrorCategory Category);
// One sentence saying what the category means, in English.
const char* ErrorCategoryMeaning(TErrorCategory Category);
// "request", "connect", "tls", "send", "status", "headers", "body"; "" for epNone.
const char* ExchangePhaseName(TExchangePhase Phase);

}  // namespace tolvex
