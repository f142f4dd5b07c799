// tolvexget's exit statuses (curl's numbers) and the words of a failed
// transfer: which stage a socket error ended decides what it means.
#pragma once

#include <cstdint>
#include <string>

#include <tolvex/httperror.h>

namespace tolvexget {

enum ExitStatus : int {
  cExitOk = 0,
  cExitFailed = 1,  // also: a protocol other than http/https, an HTTP/0.9 answer
  cExitUsage = 2,
  cExitMalformedUrl = 3,
  cExitProxyNotResolved = 5,
  cExitHostNotResolved = 6,
  cExitCouldNotConnect = 7,
  cExitWeirdAnswer = 8,
  cExitPartialFile = 18,
  cExitHttpError = 22,
  cExitWriteError = 23,
  cExitReadError = 26,
  cExitRangeError = 33,
  cExitTimeout = 28,
  cExitTlsConnect = 35,
  cExitAborted = 42,
  cExitTooManyRedirects = 47,
  cExitEmptyReply = 52,
  cExitSendError = 55,
  cExitRecvError = 56,
  cExitLocalCert = 58,
  cExitPeerCert = 60,
  cExitBadEncoding = 61,
  cExitMaxFileSize = 63,
  cExitCaFile = 77,
  cExitProxy = 97,
};

// How far an exchange came before the transport failed.
struct TFailure {
  // The client's own verdict, when it gave one (ecNone: judge by the stages below).
  tolvex::TErrorCategory category = tolvex::TErrorCategory::ecNone;
  tolvex::TExchangePhase phase = tolvex::TExchangePhase::epNone;
  std::string text;       // the client's sentence for it
  bool at_proxy = false;  // the client says the proxy failed, not the server
  int32_t error = 0;      // the socket's code
  std::string desc;       // its text
  std::string host;       // what was asked for: the server, or the proxy
  std::string port;
  bool via_proxy = false;       // host and port name a proxy
  bool tcp_connected = false;   // a TCP connection stood
  bool connected = false;       // and the route through a proxy, if any
  bool tls_wanted = false;      // https
  bool tls_ready = false;       // the handshake completed
  bool request_sent = false;    // the whole request head went out
  bool answer_started = false;  // a byte of the answer came
  bool head_done = false;       // the answer's header section was read
  bool closed_orderly = false;  // the peer closed, rather than reset
  int64_t body_received = 0;
  int64_t body_expected = -1;  // Content-Length, -1 unknown
  int32_t elapsed_ms = 0;
};

struct TVerdict {
  int status = cExitFailed;
  std::string message;
};

// curl's exit status for the failure and a message in curl's kind with the
// socket's number after it.
TVerdict Classify(const TFailure& F);

}  // namespace tolvexget
