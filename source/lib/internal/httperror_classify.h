// What THTTPSend knows about a failure when it ends, and the category that
// follows from it. Kept apart from the client so the rules read as one table.
#pragma once

#include <cstdint>

#include <tolvex/blcksock.h>
#include <tolvex/httperror.h>

namespace tolvex {

struct TFailureFacts {
  TExchangePhase Phase = TExchangePhase::epNone;
  int32_t Code = 0;
  // A category a failure point recorded itself (ecNone: none recorded).
  TErrorCategory Recorded = TErrorCategory::ecNone;
  bool Started = true;
  bool Cancelled = false;
  bool PeerClosedOrderly = false;
  TProxyStep ProxyStep = TProxyStep::psNone;
  // A plain HTTP proxy was the connection's peer.
  bool ViaHTTPProxy = false;
  // TLS: the peer's certificate failed verification or the owner's hook.
  bool CertificateRejected = false;
  // TLS: the client's own files were refused before the handshake.
  bool LocalFilesRefused = false;
};

TErrorCategory ClassifyFailure(const TFailureFacts& F);
// Whether the failing step involved the proxy rather than the server.
bool FailureAtProxy(const TFailureFacts& F, TErrorCategory Category);

}  // namespace tolvex
