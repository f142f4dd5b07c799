#include "tolvexget_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <new>

namespace tolvexget {

namespace {

// The temporary files that exist, for the signal handler: it may neither
// lock nor allocate, so a fixed table of atomic pointers.
constexpr size_t cSlots = 1024;
std::atomic<const char*> g_temporaries[cSlots];

size_t Register(const std::string& Path) {
  if (Path.empty()) return cSlots;
  for (size_t i = 0; i < cSlots; ++i) {
    const char* expected = nullptr;
    if (g_temporaries[i].compare_exchange_strong(expected, Path.c_str())) return i;
  }
  return cSlots;
}

void Unregister(size_t& Slot) {
  if (Slot < cSlots) g_temporaries[Slot] = nullptr;
  Slot = cSlots;
}

extern "C" void RemoveTemporariesAndDie(int Sig) {
  for (auto& slot : g_temporaries)
    if (const char* path = slot.load()) ::unlink(path);
  ::signal(Sig, SIG_DFL);
  ::raise(Sig);
}

// Read once before any thread starts: reading it means setting it.
mode_t ReadUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}
const mode_t cGUmask = ReadUmask();

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

// A body comes in pieces as small as one chunk of a chunked answer; stdio's
// own buffer (the device's block size) would write each on its own. A
// terminal keeps its line buffering.
constexpr size_t cOutputBuffer = 1 << 16;

TOutput::TOutput(FILE* File, std::string Path, std::string Temp)
    : FFile(File), FPath(std::move(Path)), FTemp(std::move(Temp)), FSlot(Register(FTemp)) {
  if (FFile == stdout || ::isatty(::fileno(FFile)) != 0) return;
  // Short of memory the stream keeps stdio's own buffer.
  FBuffer.reset(new (std::nothrow) char[cOutputBuffer]);
  if (FBuffer) std::setvbuf(FFile, FBuffer.get(), _IOFBF, cOutputBuffer);
}

void TOutput::RemoveTemporariesOnSignals() {
  struct sigaction action {};
  action.sa_handler = RemoveTemporariesAndDie;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::sigaction(sig, &action, nullptr);
}

TOutput::~TOutput() { Discard(); }

std::unique_ptr<TOutput> TOutput::Stdout() {
  // Standard output outlives any TOutput: its buffer lives as long.
  static char buffer[cOutputBuffer];
  static const bool cOnce = ::isatty(STDOUT_FILENO) == 0 && std::setvbuf(stdout, buffer, _IOFBF, cOutputBuffer) == 0;
  (void)cOnce;
  return std::unique_ptr<TOutput>(new TOutput(stdout, "", ""));
}

std::unique_ptr<TOutput> TOutput::File(const std::string& Path, std::string& Why, bool Private) {
  std::string target = Path;
  struct stat st {};
  const bool exists = ::stat(Path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or a pipe cannot be replaced; write into it.
    FILE* f = std::fopen(Path.c_str(), "wb");
    if (f == nullptr) {
      Why = std::strerror(errno);
      return nullptr;
    }
    return std::unique_ptr<TOutput>(new TOutput(f, Path, ""));
  }
  // Through a symbolic link the file it names is replaced, not the link.
  if (exists) {
    char real[PATH_MAX];
    if (::realpath(Path.c_str(), real) != nullptr) target = real;
  }
  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = dir + "." + base + ".tolvexget-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    Why = std::strerror(errno);
    return nullptr;
  }
  // mkstemp makes the file private; give it the mode the target has, or
  // the one a new file would get.
  const mode_t mode = Private ? 0600 : exists ? st.st_mode & 07777 : 0666 & ~cGUmask;
  (void)::fchmod(fd, mode);
  FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) {
    Why = std::strerror(errno);
    ::close(fd);
    ::unlink(temp.c_str());
    return nullptr;
  }
  try {
    return std::unique_ptr<TOutput>(new TOutput(f, target, temp));
  } catch (...) {
    // No object owns the temporary file yet.
    std::fclose(f);
    ::unlink(temp.c_str());
    throw;
  }
}

std::unique_ptr<TOutput> TOutput::Append(const std::string& Path, std::string& Why) {
  // Written at the end without O_APPEND: a file opened for appending
  // cannot take bytes moved inside the kernel.
  const int fd = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  FILE* f = fd < 0 || ::lseek(fd, 0, SEEK_END) < 0 ? nullptr : ::fdopen(fd, "wb");
  if (f == nullptr) {
    Why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<TOutput>(new TOutput(f, Path, ""));
}

int32_t TOutput::DirectHandle() {
  const int fd = ::fileno(FFile);
  if (fd < 0) return -1;
  // An open handle keeps its kind: one look serves every transfer into it.
  if (FDirectKind < 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    FDirectKind = S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) ? 1 : 0;
  }
  if (FDirectKind == 0) return -1;
  if (std::fflush(FFile) != 0) return -1;
  return fd;
}

const std::string& TOutput::Fail(const std::string& What, const std::string& Why) {
  if (FError.empty()) FError = What + ": " + Why;
  return FError;
}

bool TOutput::Fail(const std::string& What) {
  if (FError.empty()) FError = What + ": " + std::strerror(errno);
  return false;
}

bool TOutput::Write(const char* Data, size_t Size) {
  if (Size == 0) return true;
  const std::string what = "writing " + (FPath.empty() ? "the output" : "'" + FPath + "'");
  if (Size < cOutputBuffer) {
    if (std::fwrite(Data, 1, Size, FFile) != Size) return Fail(what);
  } else {
    // A whole piece goes out in one write: stdio would top up its buffer,
    // write that, and then the rest on its own.
    if (std::fflush(FFile) != 0) return Fail(what);
    for (size_t done = 0; done < Size;) {
      const ssize_t n = ::write(::fileno(FFile), Data + done, Size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(what);
      done += static_cast<size_t>(n);
    }
  }
  FWritten += static_cast<int64_t>(Size);
  return true;
}

bool TOutput::Rollback(int64_t Mark) {
  if (Mark == FWritten) return true;
  if (FTemp.empty()) return false;
  if (std::fflush(FFile) != 0 || ::ftruncate(::fileno(FFile), Mark) != 0 || ::fseeko(FFile, Mark, SEEK_SET) != 0)
    return Fail("rewinding '" + FPath + "'");
  FWritten = Mark;
  return true;
}

bool TOutput::Flush() {
  if (std::fflush(FFile) != 0 || std::ferror(FFile))
    return Fail("writing " + (FPath.empty() ? "the output" : "'" + FPath + "'"));
  return true;
}

bool TOutput::Commit() {
  if (FFile == stdout) return Flush();
  if (FFile == nullptr) return false;
  const bool flushed = Flush();
  const bool closed = std::fclose(FFile) == 0;
  FFile = nullptr;
  if (!flushed || !closed) {
    if (closed) errno = EIO;
    Fail("closing '" + FPath + "'");
    if (!FTemp.empty()) ::unlink(FTemp.c_str());
    Unregister(FSlot);
    FTemp.clear();
    return false;
  }
  if (FTemp.empty()) return true;
  const bool renamed = ::rename(FTemp.c_str(), FPath.c_str()) == 0;
  if (!renamed) {
    Fail("renaming the temporary file to '" + FPath + "'");
    ::unlink(FTemp.c_str());
  }
  Unregister(FSlot);
  FTemp.clear();
  return renamed;
}

bool TOutput::CommitAs(const std::string& Path) {
  if (FTemp.empty() || FFile == nullptr || FFile == stdout) return Commit();
  const bool flushed = Flush();
  const bool closed = std::fclose(FFile) == 0;
  FFile = nullptr;
  bool placed = false;
  if (!flushed || !closed) {
    if (closed) errno = EIO;
    Fail("closing '" + Path + "'");
  } else if (::link(FTemp.c_str(), Path.c_str()) == 0) {
    // A hard link never replaces what is there, unlike rename.
    placed = true;
  } else if (errno == EEXIST) {
    FError = "'" + Path + "' exists already; not overwritten";
  } else {
    Fail("writing '" + Path + "'");
  }
  ::unlink(FTemp.c_str());
  Unregister(FSlot);
  FTemp.clear();
  return placed;
}

void TOutput::Discard() {
  if (FFile == nullptr || FFile == stdout) return;
  std::fclose(FFile);
  FFile = nullptr;
  if (!FTemp.empty()) ::unlink(FTemp.c_str());
  Unregister(FSlot);
  FTemp.clear();
}

std::string HumanBytes(double Bytes) {
  static const char* const cUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t unit = 0;
  while (Bytes >= 1024 && unit + 1 < std::size(cUnits)) {
    Bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof(text), unit == 0 ? "%.0f %s" : "%.2f %s", Bytes, cUnits[unit]);
  return text;
}

void TProgress::Begin() {
  FStart = FLastDraw = NowMs();
  FReceived = 0;
  FTotal = -1;
  FDrawn = false;
}

void TProgress::Update(int64_t Received, int64_t Total) {
  FReceived = Received;
  FTotal = Total;
  const int64_t now = NowMs();
  if (FDrawn && now - FLastDraw < 200) return;
  Draw(now);
}

void TProgress::End() {
  if (!FDrawn && FReceived == 0) return;
  Draw(NowMs());
  std::fputc('\n', FErr);
  std::fflush(FErr);
}

void TProgress::Draw(int64_t Now) {
  FLastDraw = Now;
  FDrawn = true;
  const double seconds = static_cast<double>(Now - FStart) / 1000.0;
  const double rate = seconds > 0 ? static_cast<double>(FReceived) / seconds : 0;
  std::string line = "\r";
  if (FTotal > 0) {
    const double part = std::min(1.0, static_cast<double>(FReceived) / static_cast<double>(FTotal));
    char head[16];
    std::snprintf(head, sizeof(head), "%5.1f%% [", part * 100);
    line += head;
    const auto filled = static_cast<size_t>(part * 20);
    line += std::string(filled, '#') + std::string(20 - filled, ' ') + "] ";
    line += HumanBytes(static_cast<double>(FReceived)) + " of " + HumanBytes(static_cast<double>(FTotal));
  } else {
    line += HumanBytes(static_cast<double>(FReceived));
  }
  line += "  " + HumanBytes(rate) + "/s";
  if (FTotal > 0 && rate > 0 && FReceived < FTotal) {
    const auto left = static_cast<int64_t>(std::llround(static_cast<double>(FTotal - FReceived) / rate));
    char eta[64];
    std::snprintf(eta, sizeof(eta), "  %lld:%02lld:%02lld left", static_cast<long long>(left / 3600),
                  static_cast<long long>(left / 60 % 60), static_cast<long long>(left % 60));
    line += eta;
  }
  line += "   ";  // clears what a longer earlier line left behind
  std::fputs(line.c_str(), FErr);
  std::fflush(FErr);
}

}  // namespace tolvexget
