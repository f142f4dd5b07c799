// --compressed: the library's body decoder (gzip, deflate, br, zstd and
// stacks of them) fed block by block as the body arrives.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <tolvex/httpdecode.h>

namespace tolvexget {

class TContentDecoder {
public:
  // Receives decoded bytes; returns false to stop (the output failed).
  using TSink = std::function<bool(const char* Data, size_t Size)>;

  // Whether a Content-Encoding value asks for decoding at all (not empty,
  // not only "identity"); a coding the library cannot decode counts, so
  // that Feed reports it instead of writing the coded bytes.
  static bool Wanted(const std::string& ContentEncoding);

  explicit TContentDecoder(const std::string& ContentEncoding);
  ~TContentDecoder();
  TContentDecoder(const TContentDecoder&) = delete;
  TContentDecoder& operator=(const TContentDecoder&) = delete;

  // Decodes a block. False on a broken stream or an unknown coding (Error()
  // says why) or when the sink refused.
  bool Feed(const char* Data, size_t Size, const TSink& Sink);
  // After the last block: false when the stream stopped before its end.
  bool Finish();
  const std::string& Error() const { return FError; }

private:
  std::unique_ptr<tolvex::TBodyDecoder> FDecoder;
  std::string FError;
};

}  // namespace tolvexget
