// Where tolvexget's bodies go, and the progress bar beside them.
//
// A file named by -o or -O is written under a temporary name in the same
// folder and renamed over the target only when every exchange for it
// succeeded, so a failed fetch leaves an existing file as it was. Devices
// and pipes (/dev/null, a FIFO) are written directly.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace tolvexget {

class TOutput {
public:
  // Standard output; nothing to commit, nothing can be taken back.
  static std::unique_ptr<TOutput> Stdout();
  // A file to be replaced on Commit(); nullptr and Why set when it cannot be
  // written. Private gives the file mode 0600 whatever it had.
  static std::unique_ptr<TOutput> File(const std::string& Path, std::string& Why, bool Private = false);
  // A file written at its end (-C); what was written stays, even on failure.
  static std::unique_ptr<TOutput> Append(const std::string& Path, std::string& Why);
  ~TOutput();
  TOutput(const TOutput&) = delete;
  TOutput& operator=(const TOutput&) = delete;

  // False when the bytes could not be written; Error() says why.
  bool Write(const char* Data, size_t Size);
  // Bytes written so far: a mark to go back to.
  int64_t Mark() const { return FWritten; }
  // Takes back what was written after Mark; false when that is impossible
  // (standard output, a device): the bytes stay.
  bool Rollback(int64_t Mark);
  // Pushes buffered bytes out; false on a write error.
  bool Flush();
  // Flushes, closes and puts the file in place.
  bool Commit();
  // As Commit, but under Path (in the same folder), and never over a file
  // that exists there. A device or pipe written directly keeps its bytes.
  bool CommitAs(const std::string& Path);
  // Drops the temporary file; the target stays as it was.
  void Discard();

  bool IsStdout() const { return FFile == stdout; }
  // The handle of a regular file or pipe, what stdio holds written out
  // first; -1 for anything else (a terminal, a device) or when the flush
  // failed. Bytes put there directly are announced with Moved.
  int32_t DirectHandle();
  void Moved(int64_t Count) { FWritten += Count; }
  // Records that What failed for Why (when nothing failed before); the
  // message Error() gives.
  const std::string& Fail(const std::string& What, const std::string& Why);
  // From now on SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary
  // files before the program ends as the signal says.
  static void RemoveTemporariesOnSignals();
  const std::string& Name() const { return FPath; }
  const std::string& Error() const { return FError; }

private:
  TOutput(FILE* File, std::string Path, std::string Temp);
  bool Fail(const std::string& What);

  FILE* FFile;
  std::string FPath;  // the target; "" for standard output
  std::string FTemp;  // the temporary name; "" when written directly
  size_t FSlot;       // where the signal handler finds FTemp
  int64_t FWritten = 0;
  int FDirectKind = -1;  // -1 not looked at yet, 1 a file or pipe, 0 other
  std::string FError;
  std::unique_ptr<char[]> FBuffer;  // the stream's buffer; outlives FFile
};

// One line on standard error, redrawn in place while a body arrives: bytes,
// rate, and with a known size the percentage, a bar and the time left.
class TProgress {
public:
  explicit TProgress(FILE* Err) : FErr(Err) {}
  void Begin();
  // Redraws at most a few times a second; Total < 0 when unknown.
  void Update(int64_t Received, int64_t Total);
  // The last state and a line end, once something was drawn.
  void End();

private:
  void Draw(int64_t Now);
  FILE* FErr;
  int64_t FStart = 0, FLastDraw = 0;
  int64_t FReceived = 0, FTotal = -1;
  bool FDrawn = false;
};

// "1.50 MiB", "812 B"
std::string HumanBytes(double Bytes);

}  // namespace tolvexget
