/*
 * Undoes the content codings of an HTTP body while it streams in. ParseContentEncoding turns a
 * Content-Encoding value into a list of codings. TBodyDecoder builds one stage per coding, in
 * reverse order, and FeedStage passes each piece through them by recursion: each stage's output
 * callback feeds the next stage, and the last one hands bytes to the caller's sink after a size
 * check. The first failure is kept in FError, and every later Feed or Finish then returns false.
 * Finish must follow the last Feed to learn whether every stage saw the end of its data.
 */
#include <tolvex/httpdecode.h>

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace tolvex {

namespace {

// Size of the stack buffer each stage decodes into per round, so a stage hands its output on in
// pieces of at most this many bytes.
constexpr size_t cOutPiece = 64 * 1024;

// Stage name used in Finish's message; "?" is returned only for a value outside the enum.
const char* CodingName(TContentCoding C) {
  switch (C) {
    case TContentCoding::ccGzip:
      return "gzip";
    case TContentCoding::ccDeflate:
      return "deflate";
    case TContentCoding::ccBrotli:
      return "br";
    case TContentCoding::ccZstd:
      return "zstd";
  }
  return "?";
}

// Trims spaces and tabs at both ends and lowercases ASCII letters only. For example, " GZip\t"
// gives "gzip", and an all-blank string gives "".
std::string LowerTrimmed(const std::string& S) {
  size_t b = 0, e = S.size();
  while (b < e && (S[b] == ' ' || S[b] == '\t')) ++b;
  while (e > b && (S[e - 1] == ' ' || S[e - 1] == '\t')) --e;
  std::string r = S.substr(b, e - b);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

}  // namespace

// One coding undone: gets the coded bytes, hands the decoded ones on.
class TBodyDecoder::TStage {
public:
  using TOut = std::function<bool(const char*, size_t)>;
  virtual ~TStage() = default;
  // False with Error set on damaged data; false without an error when Out refused.
  virtual bool Feed(const char* Data, size_t Size, const TOut& Out) = 0;
  // True when the data seen so far ended cleanly (or there was none).
  virtual bool Complete() const = 0;
  // Set by the stage on damaged data; FeedStage copies it to the decoder's error only if no error
  // was set before.
  std::string Error;
  // Filled by the TBodyDecoder constructor from CodingName and used in Finish's message.
  const char* Name = "";
};

namespace {

// Undoes gzip and deflate with zlib. Gzip starts decoding at once, while deflate waits for two
// bytes to choose between zlib-wrapped and raw data.
class TZlibStage : public TBodyDecoder::TStage {
public:
  explicit TZlibStage(bool Gzip) : FGzip(Gzip) {}
  // inflateEnd runs only after a successful inflateInit2, which FOpen records.
  ~TZlibStage() override {
    if (FOpen) inflateEnd(&FZ);
  }
  bool Feed(const char* Data, size_t Size, const TOut& Out) override {
    // Empty pieces change nothing, so a stage that is only ever fed empty pieces still counts as
    // complete.
    if (Size == 0) return true;
    FFed = true;
    if (!FOpen) {
      if (FGzip) return Start(false) && Inflate(Data, Size, Out);
      // A zlib header is two bytes whose value is a multiple of 31, with
      // method 8; anything else is bare deflate data, which some servers send.
      FPending.append(Data, Size);
      // One byte is not enough to judge the header, so it stays in FPending until the next Feed.
      if (FPending.size() < 2) return true;
      const auto b0 = static_cast<unsigned char>(FPending[0]), b1 = static_cast<unsigned char>(FPending[1]);
      // Example: 0x78 0x9C has low nibble 8 and high nibble 7, and 0x789C = 30876 = 31 × 996, so
      // it is taken as zlib.
      const bool zlib = (b0 & 0x0f) == 8 && (b0 >> 4) <= 7 && (b0 * 256 + b1) % 31 == 0;
      if (!Start(!zlib)) return false;
      // The swap empties FPending before inflating, so the buffered bytes are not kept or fed
      // twice.
      std::string first;
      first.swap(FPending);
      return Inflate(first.data(), first.size(), Out);
    }
    return Inflate(Data, Size, Out);
  }
  bool Complete() const override { return !FFed || FEnded; }

private:
  bool Start(bool Raw) {
    // 16 + MAX_WBITS makes zlib expect a gzip wrapper, a negative value means raw deflate, and
    // plain MAX_WBITS means a zlib wrapper.
    const int bits = FGzip ? 16 + MAX_WBITS : Raw ? -MAX_WBITS : MAX_WBITS;
    if (inflateInit2(&FZ, bits) != Z_OK) {
      Error = "cannot start the zlib decoder";
      return false;
    }
    FOpen = true;
    return true;
  }
  bool Inflate(const char* Data, size_t Size, const TOut& Out) {
    // zlib's next_in pointer is not const, but inflate only reads the input.
    FZ.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(Data));
    FZ.avail_in = static_cast<uInt>(Size);
    char out[cOutPiece];
    // Loops until zlib has taken the whole piece, emitting at most cOutPiece bytes per round.
    while (FZ.avail_in > 0) {
      if (FEnded) {
        // Another gzip member may follow; anything else after the end is damage.
        if (!FGzip) {
          Error = "data after the end of the deflate stream";
          return false;
        }
        // inflateReset keeps the decoder's settings and starts reading the next member from the
        // input that remains.
        inflateReset(&FZ);
        FEnded = false;
      }
      FZ.next_out = reinterpret_cast<Bytef*>(out);
      FZ.avail_out = sizeof(out);
      const int rc = inflate(&FZ, Z_NO_FLUSH);
      // Z_BUF_ERROR means no progress was possible, not damage, so it is let through.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        Error = std::string("broken ") + (FGzip ? "gzip" : "deflate") +
                " data: " + (FZ.msg ? FZ.msg : "zlib error " + std::to_string(rc));
        return false;
      }
      const size_t produced = sizeof(out) - FZ.avail_out;
      // When Out refuses, this returns false without setting Error, so the reason recorded further
      // down stands.
      if (produced > 0 && !Out(out, produced)) return false;
      if (rc == Z_STREAM_END) FEnded = true;
      // No output and no progress with this buffer: the loop stops instead of spinning, and
      // decoding goes on at the next Feed.
      if (rc == Z_BUF_ERROR && produced == 0) break;
    }
    return true;
  }
  z_stream FZ{};
  bool FGzip;
  bool FOpen = false;
  // True once a non-empty piece arrived; Complete uses it to accept a body with no data.
  bool FFed = false;
  // Set on Z_STREAM_END and cleared again when another gzip member begins.
  bool FEnded = false;
  // Bytes held back while the deflate form is still undecided.
  std::string FPending;
};

// Undoes brotli. If creating the decoder state fails, every Feed fails.
class TBrotliStage : public TBodyDecoder::TStage {
public:
  TBrotliStage() : FState(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~TBrotliStage() override {
    if (FState) BrotliDecoderDestroyInstance(FState);
  }
  bool Feed(const char* Data, size_t Size, const TOut& Out) override {
    if (!FState) {
      Error = "cannot start the brotli decoder";
      return false;
    }
    if (Size == 0) return true;
    FFed = true;
    // Brotli carries a single stream, so any non-empty input after its end is damage.
    if (FEnded) {
      Error = "data after the end of the brotli stream";
      return false;
    }
    size_t availIn = Size;
    const auto* nextIn = reinterpret_cast<const uint8_t*>(Data);
    uint8_t out[cOutPiece];
    // Each round decodes into a fresh buffer and passes it on before the result is checked, so
    // output produced just before an error still reaches Out.
    for (;;) {
      size_t availOut = sizeof(out);
      uint8_t* nextOut = out;
      const BrotliDecoderResult r =
          BrotliDecoderDecompressStream(FState, &availIn, &nextIn, &availOut, &nextOut, nullptr);
      const size_t produced = sizeof(out) - availOut;
      if (produced > 0 && !Out(reinterpret_cast<const char*>(out), produced)) return false;
      if (r == BROTLI_DECODER_RESULT_ERROR) {
        Error = std::string("broken brotli data: ") + BrotliDecoderErrorString(BrotliDecoderGetErrorCode(FState));
        return false;
      }
      if (r == BROTLI_DECODER_RESULT_SUCCESS) {
        FEnded = true;
        if (availIn > 0) {
          Error = "data after the end of the brotli stream";
          return false;
        }
        return true;
      }
      // Brotli has taken all the input; the next Feed continues from its saved state.
      if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return true;
      // NEEDS_MORE_OUTPUT: go round with a fresh buffer.
    }
  }
  bool Complete() const override { return !FFed || FEnded; }

private:
  BrotliDecoderState* FState;
  bool FFed = false;
  bool FEnded = false;
};

// Undoes zstd. Several frames may follow one another, and Complete needs the last call to have
// ended on a frame boundary.
class TZstdStage : public TBodyDecoder::TStage {
public:
  TZstdStage() : FStream(ZSTD_createDStream()) {
    if (FStream) ZSTD_initDStream(FStream);
  }
  ~TZstdStage() override {
    if (FStream) ZSTD_freeDStream(FStream);
  }
  bool Feed(const char* Data, size_t Size, const TOut& Out) override {
    if (!FStream) {
      Error = "cannot start the zstd decoder";
      return false;
    }
    if (Size == 0) return true;
    FFed = true;
    ZSTD_inBuffer in{Data, Size, 0};
    char out[cOutPiece];
    // FFlushing keeps the loop going after the input is used up when the last round filled the
    // buffer, since zstd may still hold decoded bytes.
    while (in.pos < in.size || FFlushing) {
      ZSTD_outBuffer o{out, sizeof(out), 0};
      const size_t r = ZSTD_decompressStream(FStream, &o, &in);
      if (ZSTD_isError(r)) {
        Error = std::string("broken zstd data: ") + ZSTD_getErrorName(r);
        return false;
      }
      if (o.pos > 0 && !Out(out, o.pos)) return false;
      // 0: a frame ended; another may follow. A full output buffer may hold more.
      FFrameDone = r == 0;
      FFlushing = o.pos == o.size;
    }
    return true;
  }
  bool Complete() const override { return !FFed || FFrameDone; }

private:
  ZSTD_DStream* FStream;
  bool FFed = false;
  bool FFrameDone = false;
  bool FFlushing = false;
};

}  // namespace

// Splits on commas, trims and lowercases each name, skips empty names and identity, and maps the
// rest to codings in header order. For example, "gzip, , BR" gives {ccGzip, ccBrotli}. The first
// unknown name stops parsing with Error set, and Codings then holds only the names before it.
bool ParseContentEncoding(const std::string& Value, std::vector<TContentCoding>& Codings, std::string& Error) {
  Codings.clear();
  Error.clear();
  size_t p = 0;
  // The <= lets the loop take the text after the last comma. An empty Value gives one empty name
  // and an empty list.
  while (p <= Value.size()) {
    const size_t comma = std::min(Value.find(',', p), Value.size());
    const std::string name = LowerTrimmed(Value.substr(p, comma - p));
    p = comma + 1;
    if (name.empty() || name == "identity") continue;
    if (name == "gzip" || name == "x-gzip")
      Codings.push_back(TContentCoding::ccGzip);
    else if (name == "deflate")
      Codings.push_back(TContentCoding::ccDeflate);
    else if (name == "br")
      Codings.push_back(TContentCoding::ccBrotli);
    else if (name == "zstd")
      Codings.push_back(TContentCoding::ccZstd);
    else {
      Error = "content coding \"" + name + "\" cannot be decoded (gzip, deflate, br and zstd can)";
      return false;
    }
  }
  return true;
}

// A MaxDecoded of zero or less means no bound, because FeedStage checks only positive values. For
// example, "gzip, br" builds the stages brotli then gzip, so brotli is undone first.
TBodyDecoder::TBodyDecoder(std::vector<TContentCoding> Codings, int64_t MaxDecoded) : FMaxDecoded(MaxDecoded) {
  // The last coding applied is the first undone.
  for (auto it = Codings.rbegin(); it != Codings.rend(); ++it) {
    const size_t before = FStages.size();
    switch (*it) {
      case TContentCoding::ccGzip:
        FStages.push_back(std::make_unique<TZlibStage>(true));
        break;
      case TContentCoding::ccDeflate:
        FStages.push_back(std::make_unique<TZlibStage>(false));
        break;
      case TContentCoding::ccBrotli:
        FStages.push_back(std::make_unique<TBrotliStage>());
        break;
      case TContentCoding::ccZstd:
        FStages.push_back(std::make_unique<TZstdStage>());
        break;
    }
    // Naming is skipped when the switch added nothing, for a value outside the enum.
    if (FStages.size() > before) FStages.back()->Name = CodingName(*it);
  }
}

TBodyDecoder::~TBodyDecoder() = default;

// Index picks the stage. An Index equal to the stage count means fully decoded bytes, which pass
// the size bound and then go to the sink. Each stage's Out callback calls this with Index + 1, so
// one Feed runs the whole chain depth-first.
bool TBodyDecoder::FeedStage(size_t Index, const char* Data, size_t Size, const TSink& Sink) {
  if (Index == FStages.size()) {
    // The check comes before counting, so a piece that would pass the bound is not written at all.
    // Example: with a bound of 100 and 90 bytes decoded, a 20-byte piece is refused and none of it
    // is written.
    if (FMaxDecoded > 0 && FDecoded + static_cast<int64_t>(Size) > FMaxDecoded) {
      FSizeExceeded = true;
      FError = "the decoded body passed the bound of " + std::to_string(FMaxDecoded) +
               " bytes (a decompression bomb, or a body that needs a larger MaxDecodedSize)";
      return false;
    }
    FDecoded += static_cast<int64_t>(Size);
    if (!Sink(Data, Size)) {
      FSinkFailed = true;
      FError = "the decoded body could not be written";
      return false;
    }
    return true;
  }
  TStage& stage = *FStages[Index];
  const bool ok = stage.Feed(Data, Size, [&](const char* D, size_t N) { return FeedStage(Index + 1, D, N, Sink); });
  // Errors raised deeper in the chain or at the sink were already set, so only the first one is
  // kept.
  if (!ok && FError.empty()) FError = stage.Error;
  return ok;
}

bool TBodyDecoder::Feed(const char* Data, size_t Size, const TSink& Sink) {
  // Once anything has failed, the decoder stays failed.
  if (!FError.empty()) return false;
  return FeedStage(0, Data, Size, Sink);
}

bool TBodyDecoder::Finish(const TSink& Sink) {
  (void)Sink;
  if (!FError.empty()) return false;
  // Stages are checked in decoding order, so the message names the first incomplete stage to be
  // undone.
  for (size_t i = 0; i < FStages.size(); ++i) {
    if (!FStages[i]->Complete()) {
      FError = std::string("the body ends inside its ") + FStages[i]->Name + " data";
      return false;
    }
  }
  return true;
}

}  // namespace tolvex
