#include "tolvexget_decode.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tolvexget {

struct TContentDecoder::TState {
  z_stream z{};
  bool open = false;
  ~TState() {
    if (open) inflateEnd(&z);
  }
};

TContentDecoder::TKind TContentDecoder::KindOf(const std::string& ContentEncoding) {
  std::string v;
  for (char c : ContentEncoding)
    if (!std::isspace(static_cast<unsigned char>(c)))
      v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (v == "gzip" || v == "x-gzip") return TKind::Gzip;
  if (v == "deflate") return TKind::Deflate;
  return TKind::None;
}

TContentDecoder::TContentDecoder(TKind Kind) : FState(std::make_unique<TState>()), FKind(Kind) {}

TContentDecoder::~TContentDecoder() = default;

bool TContentDecoder::Start(bool Raw) {
  // 16 + 15: gzip wrapper; 15: zlib wrapper; -15: bare deflate data, which
  // some servers send for "deflate".
  const int bits = FKind == TKind::Gzip ? 16 + MAX_WBITS : Raw ? -MAX_WBITS : MAX_WBITS;
  if (inflateInit2(&FState->z, bits) != Z_OK) {
    FError = "cannot start the decoder";
    return false;
  }
  FState->open = true;
  FStarted = true;
  return true;
}

bool TContentDecoder::Feed(const char* Data, size_t Size, const TSink& Sink) {
  if (Size == 0) return true;
  FFed = true;
  if (!FStarted) {
    if (FKind == TKind::Gzip) {
      if (!Start(false)) return false;
    } else {
      // A zlib header is two bytes whose value is a multiple of 31, with
      // method 8; anything else is bare deflate data.
      FPending.append(Data, Size);
      if (FPending.size() < 2) return true;
      const auto b0 = static_cast<unsigned char>(FPending[0]), b1 = static_cast<unsigned char>(FPending[1]);
      const bool zlib = (b0 & 0x0f) == 8 && (b0 >> 4) <= 7 && (b0 * 256 + b1) % 31 == 0;
      if (!Start(!zlib)) return false;
      std::string first;
      first.swap(FPending);
      return Inflate(first.data(), first.size(), Sink);
    }
  }
  return Inflate(Data, Size, Sink);
}

bool TContentDecoder::Inflate(const char* Data, size_t Size, const TSink& Sink) {
  z_stream& z = FState->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data));
  z.avail_in = static_cast<uInt>(Size);
  char out[64 * 1024];
  while (z.avail_in > 0) {
    if (FEnded) {
      // Another gzip member may follow; anything else after the end is damage.
      if (FKind != TKind::Gzip) {
        FError = "data after the end of the compressed stream";
        return false;
      }
      inflateReset(&z);
      FEnded = false;
    }
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = sizeof(out);
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      FError = std::string("broken ") + (FKind == TKind::Gzip ? "gzip" : "deflate") +
               " stream: " + (z.msg ? z.msg : "zlib error " + std::to_string(rc));
      return false;
    }
    const size_t produced = sizeof(out) - z.avail_out;
    if (produced > 0 && !Sink(out, produced)) return false;
    if (rc == Z_STREAM_END) FEnded = true;
    if (rc == Z_BUF_ERROR && produced == 0) break;
  }
  return true;
}

bool TContentDecoder::Finish() {
  if (!FFed || FEnded) return true;
  FError = std::string("the ") + (FKind == TKind::Gzip ? "gzip" : "deflate") + " stream ends before its end";
  return false;
}

}  // namespace tolvexget
