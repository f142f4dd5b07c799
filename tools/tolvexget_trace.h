// What -v, --trace and --trace-ascii show, and the byte counts -w reports:
// the HTTP bytes of a connection split into request head, request body,
// answer head and answer body as they pass the socket.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace tolvexget {

// Where the lines go; shared by every worker, one whole block at a time.
class TTraceSink {
public:
  enum class TStyle { Verbose, Hex, Ascii };
  // File is not owned; nullptr makes a sink that shows nothing.
  TTraceSink(FILE* File, TStyle Style) : FFile(File), FStyle(Style) {}
  bool On() const { return FFile != nullptr; }
  // "* text" with -v, "== Info: text" in a trace.
  void Info(const std::string& Text);
  void SendHeader(const std::string& Head);
  void SendData(const char* Data, size_t Size);
  void RecvHeader(const std::string& Line);  // one line with its line end
  void RecvData(const char* Data, size_t Size);

private:
  void Dump(const char* Title, const char* Data, size_t Size);
  FILE* FFile;
  TStyle FStyle;
  std::mutex FMutex;
};

// curl's trace block: the title line, then offset, hex (not in Ascii) and
// text columns; in Ascii a CR LF ends a row.
std::string TraceDump(const char* Title, const char* Data, size_t Size, bool Ascii);

// Follows one client's HTTP bytes. Requests and answers alternate on a
// connection: a write after reads starts a new request.
class TWire {
public:
  explicit TWire(TTraceSink& Sink) : FSink(Sink) {}
  void NewConnection();
  // A request is about to go out: what an interim answer let through is over.
  void NewRequest() { FInterimSeen = false; }
  void Sent(const char* Data, size_t Size);
  // Data null: Size body bytes that went past memory.
  void Received(const char* Data, size_t Size);

  // Bytes of this transfer's request heads, request bodies and answer heads.
  int64_t RequestHeadBytes = 0, RequestBodyBytes = 0, AnswerHeadBytes = 0;
  // The answer to the latest request: its head is complete; body bytes so far.
  bool AnswerHeadDone = false;
  int64_t AnswerBodyBytes = 0;
  void ResetCounts() { RequestHeadBytes = RequestBodyBytes = AnswerHeadBytes = 0; }

private:
  void AnswerLine(const std::string& Line);
  TTraceSink& FSink;
  bool FWriting = false;
  bool FInRequestHead = false, FInAnswerHead = false;
  bool FFirstAnswerLine = false, FInterim = false;
  bool FInterimSeen = false;  // since the request went out
  std::string FHead;          // the part of a head seen so far
};

}  // namespace tolvexget
