/*
 * Adapts the library's body decoder for --compressed. The constructor parses the Content-Encoding
 * value and builds a decoder only if it parses, otherwise leaving the parse problem in FError.
 * Feed and Finish then fail at once without a decoder, or copy the decoder's error into FError
 * when it fails.
 */
#include "tolvexget_decode.h"

#include <vector>

namespace tolvexget {

bool TContentDecoder::Wanted(const std::string& ContentEncoding) {
  std::vector<tolvex::TContentCoding> codings;
  std::string problem;
  // A value that fails to parse counts as wanted, so Feed reports the problem.
  return !tolvex::ParseContentEncoding(ContentEncoding, codings, problem) || !codings.empty();
}

TContentDecoder::TContentDecoder(const std::string& ContentEncoding) {
  std::vector<tolvex::TContentCoding> codings;
  if (tolvex::ParseContentEncoding(ContentEncoding, codings, FError))
    // The tool writes where the user said, as much as comes: no bound here.
    FDecoder = std::make_unique<tolvex::TBodyDecoder>(codings, 0);
}

TContentDecoder::~TContentDecoder() = default;

bool TContentDecoder::Feed(const char* Data, size_t Size, const TSink& Sink) {
  if (!FDecoder) return false;
  if (FDecoder->Feed(Data, Size, Sink)) return true;
  FError = FDecoder->Error();
  return false;
}

bool TContentDecoder::Finish() {
  if (!FDecoder) return false;
  if (FDecoder->Finish({})) return true;
  FError = FDecoder->Error();
  return false;
}

}  // namespace tolvexget
