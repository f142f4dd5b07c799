// THTTPSend's body read through the content decoder (DecodeContent()).
#include <tolvex/httpdecode.h>
#include <tolvex/httpsend.h>

namespace tolvex {

namespace {

// Stands in for the output stream while a coded body is read: the raw
// pieces go through the decoder, the decoded bytes on to the real target.
class TDecodingStream : public TStream {
public:
  TDecodingStream(TBodyDecoder& Decoder, TBodyDecoder::TSink Sink) : FDecoder(Decoder), FSink(std::move(Sink)) {}
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override {
    if (Count <= 0) return 0;
    // A failed Feed returns 0, so the write looks short instead of complete.
    return FDecoder.Feed(static_cast<const char*>(Buffer), static_cast<size_t>(Count), FSink) ? Count : 0;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  int64_t Size() const override { return 0; }
  void SetSize(int64_t) override {}

private:
  TBodyDecoder& FDecoder;
  TBodyDecoder::TSink FSink;
};

}  // namespace

bool THTTPSend::ReadBodyDecoded(TExchange& X) {
  const std::string coding = FDecodeContent ? ResponseHeader("Content-Encoding") : std::string();
  std::vector<TContentCoding> codings;
  std::string problem;
  if (!ParseContentEncoding(coding, codings, problem))
    return FailAs(TErrorCategory::ecDecoding, WSAEINVAL, "Content-Encoding: " + problem);
  if (codings.empty()) return ReadBody(X);

  TStream* const target = FOutputStream;
  TBodyDecoder decoder(codings, FMaxDecodedSize);
  // The sink sends decoded bytes to the owner's output stream, or to Document() when none is set,
  // and reports success only when the whole piece was written. It uses the target captured before
  // the swap below, so it never writes back into itself.
  TDecodingStream through(decoder, [this, target](const char* Data, size_t Size) {
    TStream& out = target != nullptr ? *target : FDocument;
    return out.Write(Data, static_cast<int32_t>(Size)) == static_cast<int32_t>(Size);
  });
  FOutputStream = &through;
  bool ok = ReadBody(X);
  // The owner's stream is restored whatever ReadBody returned, before Finish can write any more
  // output.
  FOutputStream = target;
  // Finish runs only after a complete read.
  if (ok) ok = decoder.Finish({});
  // A failure with no decoder error came from reading, and its cause stands as it is.
  if (ok || decoder.Error().empty()) return ok;
  // A sink failure is reported before the size limit and before a decoding error.
  if (decoder.SinkFailed())
    return FailAs(TErrorCategory::ecLocalStream, WSAENOBUFS, "The output stream did not take the decoded body");
  if (decoder.SizeExceeded()) return FailAs(TErrorCategory::ecSizeLimit, WSAENOBUFS, "Decoding: " + decoder.Error());
  return FailAs(TErrorCategory::ecDecoding, WSAEINVAL, "Decoding the " + coding + " body: " + decoder.Error());
}

}  // namespace tolvex
