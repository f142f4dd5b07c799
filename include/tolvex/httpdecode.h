// Content codings of HTTP bodies (gzip, deflate, br, zstd), decoded block by
// block as the body arrives. THTTPSend uses it when SetDecodeContent(true);
// programs can use it on their own bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolvex {

enum class TContentCoding : uint8_t { ccGzip, ccDeflate, ccBrotli, ccZstd };

// The Accept-Encoding value for every coding this library decodes.
inline constexpr const char* cAcceptEncodingAll = "gzip, deflate, br, zstd";

// The codings of a Content-Encoding value in the order they were applied
// ("identity" skipped, "x-gzip" is gzip, names in any case). False with
// Error naming the coding this library cannot decode.
bool ParseContentEncoding(const std::string& Value, std::vector<TContentCoding>& Codings, std::string& Error);

class TBodyDecoder {
public:
  // Receives decoded bytes; false stops the decoding (the output failed).
  using TSink = std::function<bool(const char* Data, size_t Size)>;

  // Codings as applied (as listed in Content-Encoding); they are undone in
  // reverse order. More than MaxDecoded decoded bytes fail the decoding
  // (0: no bound), so a small body cannot expand without limit.
  TBodyDecoder(std::vector<TContentCoding> Codings, int64_t MaxDecoded);
  ~TBodyDecoder();
  TBodyDecoder(const TBodyDecoder&) = delete;
  TBodyDecoder& operator=(const TBodyDecoder&) = delete;

  // Decodes one block of the body. False on damaged data, the bound passed
  // (Error() says which; SizeExceeded() tells the bound) or a refusing sink.
  bool Feed(const char* Data, size_t Size, const TSink& Sink);
  // After the last block: false when a coding's data stopped before its end.
  bool Finish(const TSink& Sink);
  const std::string& Error() const { return FError; }
  bool SizeExceeded() const { return FSizeExceeded; }
  // False after the sink refused bytes.
  bool SinkFailed() const { return FSinkFailed; }
  int64_t DecodedSize() const { return FDecoded; }

  class TStage;

private:
  bool FeedStage(size_t Index, const char* Data, size_t Size, const TSink& Sink);
  std::vector<std::unique_ptr<TStage>> FStages;  // in decoding order
  int64_t FMaxDecoded;
  int64_t FDecoded = 0;
  bool FSizeExceeded = false;
  bool FSinkFailed = false;
  std::string FError;
};

}  // namespace tolvex
