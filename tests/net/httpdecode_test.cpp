// Decoded bodies: every coding and stacks of them through a scripted server,
// damaged and unknown codings, a decompression bomb, and the request line.
#include <tolvex/httpdecode.h>
#include <tolvex/httpsend.h>

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "scripted_server.h"

using namespace tolvex;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;

namespace {

// windowBits: 16+15 gzip, 15 zlib, -15 bare deflate.
std::string Zlib(const std::string& In, int Bits) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, Bits, 9, Z_DEFAULT_STRATEGY);
  // Level 9 and memLevel 9 with the given windowBits; the output buffer is deflateBound plus 64
  // spare bytes so that a single deflate call with Z_FINISH can write the whole stream, after
  // which total_out trims the string to what was written.
  std::string out(deflateBound(&z, In.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(In.data()));
  z.avail_in = static_cast<uInt>(In.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
// windowBits 16+15 makes zlib wrap the deflate data in a gzip header and trailer.
std::string Gzip(const std::string& In) { return Zlib(In, 16 + 15); }

std::string Brotli(const std::string& In) {
  std::string out(BrotliEncoderMaxCompressedSize(In.size()) + 64, '\0');
  size_t n = out.size();
  // Quality 5 with a window of 22 bits; n goes in as the buffer size and comes back as the encoded
  // length, which the resize below keeps.
  BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, In.size(), reinterpret_cast<const uint8_t*>(In.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

std::string Zstd(const std::string& In) {
  std::string out(ZSTD_compressBound(In.size()), '\0');
  // ZSTD_compress returns the compressed length at level 3, so the bound-sized buffer shrinks to
  // just the frame.
  out.resize(ZSTD_compress(out.data(), out.size(), In.data(), In.size(), 3));
  return out;
}

// Splits Body into 1000-byte chunks, each prefixed by its size in hex; a 2500-byte body gives
// sizes 3e8, 3e8 and 1f4, then the final zero chunk with an empty trailer.
std::string Chunked(const std::string& Body) {
  std::string out;
  for (size_t p = 0; p < Body.size(); p += 1000) {
    const std::string part = Body.substr(p, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    out += std::string(size) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Filled by the script so the test can inspect the request head once the exchange is over.
struct Served {
  std::string request;
};

// Answers one request with Body under the given Content-Encoding.
ScriptedServer::Script Answer(const std::string& Encoding, const std::string& Body, bool chunked, Served* Seen) {
  // The lambda captures by copy, so Encoding and Body live on inside the script, while Seen is
  // only a pointer and must outlive the server.
  return [=](ScriptConn& c) {
    const std::string head = c.RecvUntil("\r\n\r\n", 3000);
    if (Seen) Seen->request = head;
    std::string answer = "HTTP/1.1 200 OK\r\n";
    // An empty Encoding sends no Content-Encoding line at all, which is how the "" case is served.
    if (!Encoding.empty()) answer += "Content-Encoding: " + Encoding + "\r\n";
    answer += chunked ? "Transfer-Encoding: chunked\r\n\r\n" + Chunked(Body)
                      : "Content-Length: " + std::to_string(Body.size()) + "\r\n\r\n" + Body;
    c.Send(answer);
    c.RecvSome(300);
  };
}

std::string Text() {
  std::string t;
  // The 7919 multiplier scatters the numbers 0 to 999 so the text repeats enough to compress well;
  // 20000 lines of roughly 26 to 29 bytes span many 1000-byte chunks and hold the split point used
  // for two gzip members.
  for (int i = 0; i < 20000; ++i) t += "line " + std::to_string(i * 7919 % 1000) + " of the decoded body\n";
  return t;
}

TEST(HTTPDecode, EveryCodingAndStackDecodesToTheSameBody) {
  const std::string body = Text();
  struct Case {
    const char* encoding;
    std::string coded;
  };
  // A stack lists codings in the order they were applied, so "deflate, zstd, br" is Zlib first and
  // Brotli last; deflate is covered both with the zlib wrapper (15) and bare (-15), and "GZIP,br"
  // checks case and a missing space.
  const std::vector<Case> cases = {
      {"gzip", Gzip(body)},
      {"x-gzip", Gzip(body)},
      {"deflate", Zlib(body, 15)},
      {"deflate", Zlib(body, -15)},
      {"br", Brotli(body)},
      {"zstd", Zstd(body)},
      {"gzip, gzip", Gzip(Gzip(body))},
      {"GZIP,br", Brotli(Gzip(body))},
      {"deflate, zstd, br", Brotli(Zstd(Zlib(body, 15)))},
      {"identity", body},
      {"", body},
      // Two gzip members one after the other are one body.
      {"gzip", Gzip(body.substr(0, 1000)) + Gzip(body.substr(1000))},
  };
  // Each case runs four times, with length or chunked framing and into the document or an output
  // stream, each against a fresh server.
  for (const Case& c : cases) {
    for (const bool chunked : {false, true}) {
      for (const bool toStream : {false, true}) {
        SCOPED_TRACE(std::string(c.encoding) + (chunked ? " chunked" : "") + (toStream ? " to a stream" : ""));
        ScriptedServer server(Answer(c.encoding, c.coded, chunked, nullptr));
        THTTPSend h;
        h.SetDecodeContent(true);
        TMemoryStream out;
        if (toStream) h.SetOutputStream(&out);
        ASSERT_TRUE(h.HTTPMethod("GET", "http://127.0.0.1:" + server.PortText() + "/")) << h.ErrorText();
        EXPECT_TRUE((toStream ? out : h.Document()).DataString() == body);
        // The header must still read exactly as sent after decoding, including "" when none was
        // sent.
        EXPECT_EQ(h.ResponseHeader("Content-Encoding"), c.encoding);
      }
    }
  }
}

TEST(HTTPDecode, BadCodingsAndBombsFailClearly) {
  const std::string body = Text();
  const std::string gz = Gzip(body);
  std::string damaged = gz;
  // XOR with 0x55 flips four bits of one byte in the middle of the compressed data.
  damaged[gz.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string encoding;
    std::string coded;
    int64_t bound;
    TErrorCategory category;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"unknown coding", "compress", body, 0, TErrorCategory::ecDecoding, "\"compress\" cannot be decoded"},
      {"unknown in a stack", "gzip, snappy", gz, 0, TErrorCategory::ecDecoding, "snappy"},
      {"damaged gzip", "gzip", damaged, 0, TErrorCategory::ecDecoding, "gzip"},
      {"gzip cut short", "gzip", gz.substr(0, gz.size() / 2), 0, TErrorCategory::ecDecoding, "ends inside its gzip"},
      {"zstd cut short", "zstd", Zstd(body).substr(0, 100), 0, TErrorCategory::ecDecoding, "zstd"},
      {"br that is not br", "br", "not brotli at all", 0, TErrorCategory::ecDecoding, "brotli"},
      {"stack in the wrong order", "br, gzip", Brotli(Gzip(body)), 0, TErrorCategory::ecDecoding, "gzip"},
      // 64 MiB of zeros in about 64 KiB, twice gzipped to a few hundred bytes.
      {"bomb", "gzip, gzip", Gzip(Gzip(std::string(64 << 20, '\0'))), 1 << 20, TErrorCategory::ecSizeLimit,
       "1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(Answer(c.encoding, c.coded, false, nullptr));
    THTTPSend h;
    h.SetDecodeContent(true);
    // A bound of 1 << 20 is 1048576, the number the bomb's message must contain.
    if (c.bound > 0) h.SetMaxDecodedSize(c.bound);
    EXPECT_FALSE(h.HTTPMethod("GET", "http://127.0.0.1:" + server.PortText() + "/"));
    EXPECT_EQ(h.ErrorCategory(), c.category) << h.ErrorText();
    EXPECT_NE(h.ErrorText().find(c.says), std::string::npos) << h.ErrorText();
    // Besides the category and text, a failed decode must leave a nonzero error on the socket.
    EXPECT_NE(h.Sock()->LastError(), 0);
    // Without a bound, the document may still not exceed 1 GiB (1 << 30).
    EXPECT_LE(h.Document().Size(), c.bound > 0 ? c.bound : int64_t{1} << 30);
  }
}

TEST(HTTPDecode, AcceptEncodingOnlyWhenAskedAndTheOwnersLineWins) {
  struct Case {
    bool decode;
    const char* ownLine;
    const char* expect;  // the Accept-Encoding line sent, "" for none
  };
  const Case cases[] = {
      {false, nullptr, ""},
      {true, nullptr, "Accept-Encoding: gzip, deflate, br, zstd\r\n"},
      {true, "accept-encoding: gzip", "accept-encoding: gzip\r\n"},
  };
  for (const Case& c : cases) {
    Served seen;
    ScriptedServer server(Answer("", "plain", false, &seen));
    THTTPSend h;
    h.SetDecodeContent(c.decode);
    if (c.ownLine) h.Headers().push_back(c.ownLine);
    ASSERT_TRUE(h.HTTPMethod("GET", "http://127.0.0.1:" + server.PortText() + "/"));
    server.Stop();
    // Searching without the first letter matches "Accept" and "accept"; the two searches cover
    // either case of "Encoding".
    const size_t at = seen.request.find("ccept-Encoding");
    const size_t atLower = seen.request.find("ccept-encoding");
    EXPECT_EQ(at == std::string::npos && atLower == std::string::npos, std::string(c.expect).empty()) << seen.request;
    if (*c.expect) {
      EXPECT_NE(seen.request.find(c.expect), std::string::npos) << seen.request;
      // find equal to rfind means the default line occurs at most once; with the owner's lowercase
      // line both are npos.
      EXPECT_EQ(seen.request.find("Accept-Encoding: gzip, deflate"),
                seen.request.rfind("Accept-Encoding: gzip, deflate"));
    }
  }
  // A refused request leaves the owner's lines as they were.
  THTTPSend h;
  h.SetDecodeContent(true);
  h.Headers().push_back("X-Own: 1");
  // Port 0 makes the request fail, and the owner's header list must then hold only its own line,
  // with no Accept-Encoding line left in it.
  EXPECT_FALSE(h.HTTPMethod("GET", "http://127.0.0.1:0/"));
  EXPECT_EQ(h.Headers(), TStringList{"X-Own: 1"});
}

}  // namespace
