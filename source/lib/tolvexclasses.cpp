/*
 * Implements in-memory and POSIX file streams behind a shared TStream interface, plus helpers that
 * split text into a TStringList and join it back. TMemoryStream keeps its bytes in FData with a
 * cursor FPosition. TFileStream wraps a descriptor and records each failure as text in FLastError
 * rather than throwing. Callers check LastError after a call to tell an error from end of file.
 * StringsLoadFromStream reads any stream from its current position, and StringsSetText splits the
 * text.
 */
#include <tolvex/tolvexclasses.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace tolvex {

// The base stream never records errors, so it hands back one shared empty string.
const std::string& TStream::LastError() const {
  static const std::string cNone;
  return cNone;
}

// Copies at most what lies between the cursor and the end. With size 10, position 7 and Count 5, n
// is 3 and the cursor ends at 10. A cursor at or past the end reads nothing.
int32_t TMemoryStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0 || FPosition >= Size()) return 0;
  const int64_t n = std::min<int64_t>(Count, Size() - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return static_cast<int32_t>(n);
}

// Always accepts all Count bytes. Writing at the end appends. Writing inside or past the end first
// grows FData, with zero bytes, to cover pos + Count.
int32_t TMemoryStream::Write(const void* Buffer, int32_t Count) {
  if (Count <= 0) return 0;
  const auto pos = static_cast<size_t>(FPosition);
  const auto end = pos + static_cast<size_t>(Count);
  if (pos == FData.size()) {
    FData.append(static_cast<const char*>(Buffer), static_cast<size_t>(Count));
  } else {
    if (end > FData.size()) FData.resize(end);
    std::memcpy(FData.data() + pos, Buffer, static_cast<size_t>(Count));
  }
  FPosition = static_cast<int64_t>(end);
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  int64_t base = 0;
  switch (Origin) {
    case TSeekOrigin::soBeginning:
      base = 0;
      break;
    case TSeekOrigin::soCurrent:
      base = FPosition;
      break;
    case TSeekOrigin::soEnd:
      base = Size();
      break;
  }
  // A position past the end is allowed (a later write fills the gap with zeros);
  // a negative one is not.
  FPosition = std::max<int64_t>(0, base + Offset);
  return FPosition;
}

// A negative size empties the buffer, and the cursor is pulled back so it never lies past the new
// end.
void TMemoryStream::SetSize(int64_t NewSize) {
  FData.resize(static_cast<size_t>(std::max<int64_t>(0, NewSize)));
  FPosition = std::min(FPosition, Size());
}

void TMemoryStream::Clear() {
  FData.clear();
  // Asks the string to give back its capacity, not just its length.
  FData.shrink_to_fit();
  FPosition = 0;
}

// The 0666 mode only matters when a flag creates the file, and the process umask still narrows it.
TFileStream::TFileStream(const std::string& FileName, TFileMode Mode) : FFileName(FileName) {
  int flags = O_CLOEXEC;
  const char* doing = "reading and writing";
  switch (Mode) {
    case TFileMode::fmRead:
      flags |= O_RDONLY;
      doing = "reading";
      break;
    case TFileMode::fmWrite:
      flags |= O_WRONLY;
      doing = "writing";
      break;
    case TFileMode::fmReadWrite:
      flags |= O_RDWR;
      break;
    case TFileMode::fmCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      doing = "creating";
      break;
    case TFileMode::fmCreateNew:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      doing = "creating";
      break;
    case TFileMode::fmAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      doing = "appending";
      break;
  }
  // open() would stop at an embedded NUL and open a shorter name, so such names are refused
  // without opening anything.
  if (FileName.find('\0') != std::string::npos) {
    FLastError = "Cannot open a file name with a NUL byte";
    return;
  }
  // Retries open() while a signal interrupts it.
  do {
    FHandle = ::open(FileName.c_str(), flags, 0666);
  } while (FHandle < 0 && errno == EINTR);
  if (FHandle < 0) Failed(std::string("Cannot open ") + FileName + " for " + doing);
  // Read-only and failed opens are never writable, which DirectHandle relies on.
  FWritable = FHandle >= 0 && Mode != TFileMode::fmRead;
}

// Exposes the descriptor for writing done outside the class. Room is unlimited when writable, and
// 0 with handle -1 otherwise.
int32_t TFileStream::DirectHandle(int64_t& Room) {
  Room = INT64_MAX;
  if (IsOpen() && FWritable) return FHandle;
  Room = 0;
  return -1;
}

// Records the outcome of such an outside write. A negative Count with no message is reported as
// "no bytes".
bool TFileStream::DirectWritten(int64_t Count, const std::string& Error) {
  if (Error.empty() && Count >= 0) {
    FLastError.clear();
    return true;
  }
  FLastError = "Writing " + FFileName + ": " + (Error.empty() ? "no bytes" : Error);
  return false;
}

TFileStream::~TFileStream() { Close(); }

// Builds the message from the current errno and returns false, so callers can end a boolean
// expression with it.
bool TFileStream::Failed(const std::string& What) {
  FLastError = What + ": " + std::generic_category().message(errno);
  return false;
}

// Loops until Count bytes arrive or end of file. On an error it returns the bytes already read
// with FLastError set, so a short count alone does not mean failure.
int32_t TFileStream::Read(void* Buffer, int32_t Count) {
  FLastError.clear();
  if (Count <= 0) return 0;
  if (!IsOpen()) {
    FLastError = "Reading " + FFileName + ": the file is not open";
    return 0;
  }
  auto* p = static_cast<char*>(Buffer);
  int32_t done = 0;
  while (done < Count) {
    const ssize_t r = ::read(FHandle, p + done, static_cast<size_t>(Count - done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      Failed("Reading " + FFileName);
      return done;
    }
    if (r == 0) break;
    done += static_cast<int32_t>(r);
  }
  return done;
}

int32_t TFileStream::Write(const void* Buffer, int32_t Count) {
  FLastError.clear();
  if (Count <= 0) return 0;
  if (!IsOpen()) {
    FLastError = "Writing " + FFileName + ": the file is not open";
    return 0;
  }
  const auto* p = static_cast<const char*>(Buffer);
  int32_t done = 0;
  while (done < Count) {
    const ssize_t r = ::write(FHandle, p + done, static_cast<size_t>(Count - done));
    if (r < 0 && errno == EINTR) continue;
    // A write of zero bytes would repeat forever, so it is reported as EIO.
    if (r <= 0) {
      if (r == 0) errno = EIO;
      Failed("Writing " + FFileName);
      break;
    }
    done += static_cast<int32_t>(r);
  }
  return done;
}

int64_t TFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  FLastError.clear();
  if (!IsOpen()) {
    FLastError = "Seeking in " + FFileName + ": the file is not open";
    return -1;
  }
  // Any origin other than soBeginning or soCurrent seeks from the end.
  const int whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET
                     : Origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                        : SEEK_END;
  const off_t r = ::lseek(FHandle, static_cast<off_t>(Offset), whence);
  if (r < 0) {
    Failed("Seeking in " + FFileName);
    return -1;
  }
  return static_cast<int64_t>(r);
}

// A closed stream or a failed fstat reads as size 0, the same as an empty file.
int64_t TFileStream::Size() const {
  struct stat st {};
  if (!IsOpen() || ::fstat(FHandle, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

void TFileStream::SetSize(int64_t NewSize) {
  FLastError.clear();
  if (!IsOpen()) {
    FLastError = "Resizing " + FFileName + ": the file is not open";
    return;
  }
  if (NewSize < 0 || ::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0) {
    // ftruncate is skipped for a negative size, so errno is set here to give the message a reason.
    if (NewSize < 0) errno = EINVAL;
    Failed("Resizing " + FFileName);
  }
}

bool TFileStream::Flush() {
  FLastError.clear();
  if (!IsOpen()) return true;
  // EINVAL from fsync means the descriptor does not support syncing, which counts as success. A
  // closed stream counts as flushed.
  return ::fsync(FHandle) == 0 || errno == EINVAL || Failed("Flushing " + FFileName);
}

bool TFileStream::Close() {
  // A second Close reports whether the last recorded operation succeeded.
  if (!IsOpen()) return FLastError.empty();
  FLastError.clear();
  const int h = FHandle;
  // The handle is cleared before close(), so even a failed close is never retried on a descriptor
  // that may be reused.
  FHandle = -1;
  // A close that reports an error may have lost written data: say so.
  if (::close(h) != 0 && errno != EINTR) return Failed("Closing " + FFileName);
  return true;
}

// Lines end at CR, LF or CR LF, and a final break adds no empty line. "a\r\nb\n" gives a and b,
// while "a\n\nb" gives a, an empty line and b.
void StringsSetText(TStringList& List, const std::string& Text) {
  List.clear();
  size_t start = 0;
  const size_t n = Text.size();
  while (start < n) {
    size_t i = start;
    while (i < n && Text[i] != '\r' && Text[i] != '\n') ++i;
    List.emplace_back(Text, start, i - start);
    if (i < n && Text[i] == '\r' && i + 1 < n && Text[i + 1] == '\n') ++i;
    start = i + 1;
  }
}

void StringsLoadFromStream(TStringList& List, TStream& Stream) {
  std::string text;
  const int64_t left = Stream.Size() - Stream.Position();
  if (left > 0) {
    text.resize(static_cast<size_t>(left));
    size_t got = 0;
    while (got < text.size()) {
      // Reads in chunks of at most 2^30 bytes so each count fits Read's int32 parameter. It stops
      // at the first read that returns nothing.
      const auto want = static_cast<int32_t>(std::min<size_t>(text.size() - got, 1u << 30));
      const int32_t r = Stream.Read(text.data() + got, want);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    text.resize(got);
  }
  StringsSetText(List, text);
}

// Every line, the last included, gets CR LF.
std::string StringsText(const TStringList& List) {
  std::string out;
  for (const auto& line : List) {
    out += line;
    out += "\r\n";
  }
  return out;
}

}  // namespace tolvex
