/*
 * Writes the --verbose and --trace output and counts the bytes each way. TTraceSink writes under a
 * mutex: in verbose style head lines get "> " or "< " and bodies only a byte count, while the
 * trace styles hand each piece to TraceDump. TWire sits between the socket and the sink,
 * rebuilding request and answer heads from chunks split anywhere: Sent begins a request, the first
 * Received ends it, and NewConnection clears the parse state.
 */
#include "tolvexget_trace.h"

#include <cstring>

namespace tolvexget {

namespace {

bool Printable(unsigned char C) { return C >= 0x20 && C < 0x7F; }

// A server's head line on the terminal: no escape sequences.
std::string Shown(const std::string& Line) {
  std::string out;
  // CR and LF are dropped and any other byte outside 0x20 to 0x7E becomes '?', so control
  // sequences from a server never reach the terminal.
  for (const char c : Line)
    if (c != '\r' && c != '\n') out += Printable(static_cast<unsigned char>(c)) ? c : '?';
  return out;
}

}  // namespace

std::string TraceDump(const char* Title, const char* Data, size_t Size, bool Ascii) {
  // Rows hold 16 bytes with a hex column in hex style, 64 bytes of text in ASCII style.
  const size_t width = Ascii ? 0x40 : 0x10;
  char line[64];
  std::snprintf(line, sizeof(line), ", %zu bytes (0x%zx)\n", Size, Size);
  std::string out = std::string(Title) + line;
  const auto* p = reinterpret_cast<const unsigned char*>(Data);
  for (size_t i = 0; i < Size;) {
    std::snprintf(line, sizeof(line), "%04zx: ", i);
    out += line;
    if (!Ascii) {
      for (size_t c = 0; c < width; ++c) {
        if (i + c < Size) {
          std::snprintf(line, sizeof(line), "%02x ", p[i + c]);
          out += line;
        } else {
          // Padding keeps the text column of a short last row aligned.
          out += "   ";
        }
      }
    }
    size_t next = i + width;
    for (size_t c = 0; c < width && i + c < Size; ++c) {
      // In ASCII style a CR LF ends the row and is not shown: "GET / HTTP/1.1\r\nHost: x\r\n" (25
      // bytes) gives row 0000 "GET / HTTP/1.1" and row 0010 "Host: x".
      if (Ascii && i + c + 1 < Size && p[i + c] == '\r' && p[i + c + 1] == '\n') {
        next = i + c + 2;
        break;
      }
      out += Printable(p[i + c]) ? static_cast<char>(p[i + c]) : '.';
      // A CR LF right after the row's last byte belongs to this row.
      if (Ascii && c + 1 == width && i + c + 2 < Size && p[i + c + 1] == '\r' && p[i + c + 2] == '\n') next = i + c + 3;
    }
    out += '\n';
    i = next;
  }
  return out;
}

void TTraceSink::Info(const std::string& Text) {
  if (!On()) return;
  std::lock_guard<std::mutex> lock(FMutex);
  if (FStyle == TStyle::Verbose)
    std::fprintf(FFile, "* %s\n", Shown(Text).c_str());
  else
    std::fprintf(FFile, "== Info: %s\n", Shown(Text).c_str());
  std::fflush(FFile);
}

// Dump does not test On(); the methods below do. The text is built before the lock, so only the
// write is serialized.
void TTraceSink::Dump(const char* Title, const char* Data, size_t Size) {
  const std::string text = TraceDump(Title, Data, Size, FStyle == TStyle::Ascii);
  std::lock_guard<std::mutex> lock(FMutex);
  std::fwrite(text.data(), 1, text.size(), FFile);
  std::fflush(FFile);
}

void TTraceSink::SendHeader(const std::string& Head) {
  if (!On()) return;
  if (FStyle != TStyle::Verbose) return Dump("=> Send header", Head.data(), Head.size());
  std::string text;
  // Each line gets "> " with its CR removed; the closing blank line shows as "> " alone, so
  // "A\r\n\r\n" gives "> A" then "> ".
  for (size_t at = 0; at < Head.size();) {
    auto eol = Head.find('\n', at);
    if (eol == std::string::npos) eol = Head.size();
    text += "> " + Shown(Head.substr(at, eol - at)) + "\n";
    at = eol + 1;
  }
  std::lock_guard<std::mutex> lock(FMutex);
  std::fwrite(text.data(), 1, text.size(), FFile);
  std::fflush(FFile);
}

void TTraceSink::SendData(const char* Data, size_t Size) {
  if (!On()) return;
  if (FStyle != TStyle::Verbose) return Dump("=> Send data", Data, Size);
  std::lock_guard<std::mutex> lock(FMutex);
  std::fprintf(FFile, "} [%zu bytes data]\n", Size);
}

void TTraceSink::RecvHeader(const std::string& Line) {
  if (!On()) return;
  if (FStyle != TStyle::Verbose) return Dump("<= Recv header", Line.data(), Line.size());
  std::lock_guard<std::mutex> lock(FMutex);
  std::fprintf(FFile, "< %s\n", Shown(Line).c_str());
  std::fflush(FFile);
}

void TTraceSink::RecvData(const char* Data, size_t Size) {
  if (!On()) return;
  if (FStyle != TStyle::Verbose) return Dump("<= Recv data", Data, Size);
  std::lock_guard<std::mutex> lock(FMutex);
  std::fprintf(FFile, "{ [%zu bytes data]\n", Size);
}

void TWire::NewConnection() {
  // Only the parse position is cleared; the byte counters keep counting.
  FWriting = false;
  FInRequestHead = FInAnswerHead = false;
  FInterimSeen = false;
  FHead.clear();
}

void TWire::Sent(const char* Data, size_t Size) {
  if (!FWriting && FInterimSeen) {
    // The body that waited for a 100: still this request's, and the answer
    // read so far stays as it is.
    RequestBodyBytes += static_cast<int64_t>(Size);
    FSink.SendData(Data, Size);
    return;
  }
  if (!FWriting) {
    // A new request: what the previous answer left unread is no head.
    FWriting = true;
    FInRequestHead = true;
    FInAnswerHead = false;
    FHead.clear();
  }
  size_t used = 0;
  if (FInRequestHead) {
    const size_t before = FHead.size();
    FHead.append(Data, Size);
    auto end = FHead.find("\r\n\r\n");
    size_t endLen = 4;
    // Bare LF line ends are accepted only when no CR LF CR LF is in the buffer.
    if (end == std::string::npos) {
      end = FHead.find("\n\n");
      endLen = 2;
    }
    // An unterminated head waits in FHead; Received traces it as the head once the answer begins.
    if (end == std::string::npos) {
      // A request line alone ends a bare request; nothing more will come.
      return;
    }
    const std::string head = FHead.substr(0, end + endLen);
    // used is this chunk's share of the head: with 10 bytes buffered, a 30-byte chunk and the head
    // ending at byte 25, used is 15 and the last 15 go out as body.
    used = head.size() - before;
    RequestHeadBytes += static_cast<int64_t>(head.size());
    FSink.SendHeader(head);
    FInRequestHead = false;
    FHead.clear();
  }
  if (used < Size) {
    RequestBodyBytes += static_cast<int64_t>(Size - used);
    FSink.SendData(Data + used, Size - used);
  }
}

void TWire::AnswerLine(const std::string& Line) {
  AnswerHeadBytes += static_cast<int64_t>(Line.size());
  FSink.RecvHeader(Line);
  if (FFirstAnswerLine) {
    FFirstAnswerLine = false;
    // Index 9 of "HTTP/1.1 100 Continue" is the status's first digit, so a 1xx answer is interim.
    FInterim = Line.size() > 9 && Line.compare(0, 5, "HTTP/") == 0 && Line[9] == '1';
  }
}

void TWire::Received(const char* Data, size_t Size) {
  // Body bytes moved past memory (no trace is on then): only their count.
  if (Data == nullptr) {
    // Counted only as answer body, never while a request is written or a head read.
    if (!FWriting && !FInAnswerHead) AnswerBodyBytes += static_cast<int64_t>(Size);
    return;
  }
  if (FWriting) {
    // A request sent without its blank line (HTTP/0.9 style) still ended.
    if (FInRequestHead && !FHead.empty()) {
      RequestHeadBytes += static_cast<int64_t>(FHead.size());
      FSink.SendHeader(FHead);
    }
    FWriting = false;
    FInRequestHead = false;
    FInAnswerHead = true;
    FFirstAnswerLine = true;
    FHead.clear();
    AnswerHeadDone = false;
    AnswerBodyBytes = 0;
  }
  size_t at = 0;
  // A line cut across calls waits in FHead until its LF arrives.
  while (FInAnswerHead && at < Size) {
    // An answer without a status line is all body.
    if (FFirstAnswerLine && FHead.empty() && Data[at] != 'H') {
      FInAnswerHead = false;
      break;
    }
    const void* nl = std::memchr(Data + at, '\n', Size - at);
    const size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - (Data + at)) + 1 : Size - at;
    FHead.append(Data + at, take);
    at += take;
    if (!nl) break;
    const std::string line = std::move(FHead);
    FHead.clear();
    if (FFirstAnswerLine && line.compare(0, 5, "HTTP/") != 0) {
      // Not a status line after all: it is the start of the body.
      FInAnswerHead = false;
      AnswerBodyBytes += static_cast<int64_t>(line.size());
      FSink.RecvData(line.data(), line.size());
      break;
    }
    AnswerLine(line);
    if (line == "\r\n" || line == "\n") {
      // After an interim answer another status line is expected, and FInterimSeen makes Sent count
      // further bytes as the request body held back for it.
      if (FInterim) {
        FFirstAnswerLine = true;
        FInterimSeen = true;
      } else {
        FInAnswerHead = false;
        AnswerHeadDone = true;
      }
    }
  }
  // Whatever follows the head in this chunk is body.
  if (at < Size && !FInAnswerHead) {
    AnswerBodyBytes += static_cast<int64_t>(Size - at);
    FSink.RecvData(Data + at, Size - at);
  }
}

}  // namespace tolvexget
