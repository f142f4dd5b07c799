// Decoding of gzip and deflate response bodies (--compressed) with zlib,
// block by block as the body arrives.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tolvexget {

class TContentDecoder {
public:
  enum class TKind { None, Gzip, Deflate };
  // Receives decoded bytes; returns false to stop (the output failed).
  using TSink = std::function<bool(const char* Data, size_t Size)>;

  // The coding a Content-Encoding value names; None for identity and for
  // codings this decoder does not know (those bodies are written as sent).
  static TKind KindOf(const std::string& ContentEncoding);

  explicit TContentDecoder(TKind Kind);
  ~TContentDecoder();
  TContentDecoder(const TContentDecoder&) = delete;
  TContentDecoder& operator=(const TContentDecoder&) = delete;

  // Decodes a block. False on a broken stream (Error() says why) or when
  // the sink refused.
  bool Feed(const char* Data, size_t Size, const TSink& Sink);
  // After the last block: false when the stream stopped before its end.
  bool Finish();
  const std::string& Error() const { return FError; }

private:
  bool Start(bool Raw);
  bool Inflate(const char* Data, size_t Size, const TSink& Sink);

  struct TState;
  std::unique_ptr<TState> FState;
  TKind FKind;
  bool FStarted = false;
  bool FEnded = false;   // the last stream reached its end marker
  bool FFed = false;     // any input at all
  std::string FPending;  // the first bytes of a deflate body, until its form is known
  std::string FError;
};

}  // namespace tolvexget
