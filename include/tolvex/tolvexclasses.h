// Byte streams and string lists: the small run-time classes every module shares.
//
// A byte string is std::string (it holds any byte, zero included). A string
// list is std::vector<std::string>; the free functions below give it the
// toolkit behaviour callers expect (loading text split at line breaks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace tolvex {

using TStringList = std::vector<std::string>;

// Received bytes are kept in page-aligned memory so that the kernel's copy
// into it runs at full speed. On current x86 cores a copy whose destination
// lies 1 to 31 bytes ahead of its source, counted modulo 4096, runs about
// three times slower (rep movsb and memcpy alike); a server sending a file
// with sendfile hands over body byte F from page offset F mod 4096, while
// malloc places a large block 16 bytes past a page boundary, which is
// exactly such a distance. Small blocks stay ordinary allocations.
constexpr size_t cPageSize = 4096;
constexpr size_t cPageAlignFrom = 64 * 1024;

template <class T>
struct TPageAllocator {
  using value_type = T;
  TPageAllocator() noexcept = default;
  template <class U>
  TPageAllocator(const TPageAllocator<U>& /*Other*/) noexcept {}
  T* allocate(size_t N) {
    if (N > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    if (N * sizeof(T) < cPageAlignFrom) return static_cast<T*>(::operator new(N * sizeof(T)));
    return static_cast<T*>(::operator new (N * sizeof(T), std::align_val_t{cPageSize}));
  }
  void deallocate(T* P, size_t N) noexcept {
    if (N * sizeof(T) < cPageAlignFrom)
      ::operator delete(P);
    else
      ::operator delete (P, std::align_val_t{cPageSize});
  }
  template <class U>
  bool operator==(const TPageAllocator<U>& /*Other*/) const noexcept {
    return true;
  }
};

// A byte string whose large buffers start on a page boundary.
using TByteBuffer = std::basic_string<char, std::char_traits<char>, TPageAllocator<char>>;

// A fixed block of page-aligned memory whose contents are not kept when it
// grows: the receive side's piece and packet buffers.
class TPageBlock {
public:
  TPageBlock() = default;
  ~TPageBlock() { Release(); }
  TPageBlock(const TPageBlock&) = delete;
  TPageBlock& operator=(const TPageBlock&) = delete;
  // At least Size bytes; false when the memory is refused.
  bool Reserve(size_t Size) {
    if (Size <= FSize) return true;
    Release();
    try {
      FData = static_cast<char*>(::operator new (Size, std::align_val_t{cPageSize}));
    } catch (const std::bad_alloc&) {
      return false;
    }
    FSize = Size;
    return true;
  }
  void Release() {
    if (FData != nullptr) ::operator delete (FData, std::align_val_t{cPageSize});
    FData = nullptr;
    FSize = 0;
  }
  char* Data() const { return FData; }
  size_t Size() const { return FSize; }

private:
  char* FData = nullptr;
  size_t FSize = 0;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A readable and writable byte stream with a position. Callers own the
// streams they pass to the sockets and the HTTP client.
class TStream {
public:
  virtual ~TStream() = default;

  // Reads up to Count bytes at the position; returns how many were read.
  virtual int32_t Read(void* Buffer, int32_t Count) = 0;
  // Writes Count bytes at the position; returns how many were written.
  virtual int32_t Write(const void* Buffer, int32_t Count) = 0;
  // Moves the position and returns the new one.
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual int64_t Size() const = 0;
  virtual void SetSize(int64_t NewSize) = 0;
  // Why the last operation failed; "" when it did not, or when the stream
  // cannot fail in ways a count does not show (TMemoryStream).
  virtual const std::string& LastError() const;

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, TSeekOrigin::soBeginning); }

  // A stream kept in a file or pipe may offer its handle, so that a receiver
  // moves bytes into it inside the kernel instead of through Write: the
  // handle, written at its own offset, and in Room how many bytes may go
  // that way now. -1 (the default): bytes only go through Write.
  virtual int32_t DirectHandle(int64_t& Room) {
    Room = 0;
    return -1;
  }
  // Count bytes went into DirectHandle(); Error is "" or why the handle took
  // no more. False when the stream takes no more, as a short Write.
  virtual bool DirectWritten(int64_t Count, const std::string& Error) { return Count >= 0 && Error.empty(); }
};

// A growable in-memory byte buffer with a position. Memory() gives direct
// access to the bytes so large bodies are sent and parsed without a copy.
class TMemoryStream : public TStream {
public:
  int32_t Read(void* Buffer, int32_t Count) override;
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() const override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t NewSize) override;

  // Empties the stream: size and position 0.
  void Clear();
  // Reserves address space for at least Capacity bytes without changing the size.
  void Reserve(int64_t Capacity) { FData.reserve(static_cast<size_t>(Capacity)); }

  char* Memory() { return FData.data(); }
  const char* Memory() const { return FData.data(); }
  // The whole content as a byte string (a copy).
  std::string DataString() const { return {FData.data(), FData.size()}; }
  // Direct access to the storage (page-aligned once large, see
  // TPageAllocator); keep the position within Size().
  TByteBuffer& Data() { return FData; }
  const TByteBuffer& Data() const { return FData; }

private:
  TByteBuffer FData;
  int64_t FPosition = 0;
};

// How a TFileStream opens its file.
enum class TFileMode : uint8_t {
  fmRead,       // an existing file, for reading
  fmWrite,      // an existing file, for writing from its start; its content stays
  fmReadWrite,  // an existing file, for both
  fmCreate,     // created, or truncated to 0 bytes; reading and writing
  fmCreateNew,  // created; fails when the file exists (nothing is overwritten)
  fmAppend,     // created when absent; every write goes to the end
};

// A stream over a file, for bodies that must not be held in memory
// (THTTPSend::SetOutputStream for downloads, Document uploads read from it).
// Nothing throws: check IsOpen() after construction, and LastError() after
// a short Read or Write or a false Close(); it names the file and the
// system's reason ("Cannot open /x/y for reading: No such file or directory").
class TFileStream : public TStream {
public:
  TFileStream(const std::string& FileName, TFileMode Mode);
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  bool IsOpen() const { return FHandle >= 0; }
  const std::string& FileName() const { return FFileName; }
  // Why the last operation failed; "" after one that succeeded.
  const std::string& LastError() const override { return FLastError; }

  // Fewer bytes than asked at the end of the file; 0 and LastError() on an error.
  int32_t Read(void* Buffer, int32_t Count) override;
  // All Count bytes, or fewer with LastError() set (a full disk, a closed stream).
  int32_t Write(const void* Buffer, int32_t Count) override;
  // The new position; -1 with LastError() when it cannot be moved.
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  int64_t Size() const override;
  // Truncates or extends the file (with zeros); LastError() says if it failed.
  void SetSize(int64_t NewSize) override;
  // Writes the file's data through to the disk.
  bool Flush();
  // Closes the file; false with LastError() when the system reports an error.
  bool Close();
  // The file's handle while it is open for writing, without limit.
  int32_t DirectHandle(int64_t& Room) override;
  bool DirectWritten(int64_t Count, const std::string& Error) override;

private:
  bool FWritable = false;
  bool Failed(const std::string& What);
  int FHandle = -1;
  std::string FFileName;
  std::string FLastError;
};

// Replaces List's content with the lines of Text, split at CR LF, LF and CR.
// A final line break does not start an empty line; "" gives an empty list.
void StringsSetText(TStringList& List, const std::string& Text);
// Replaces List's content with the lines read from the stream's position to its end.
void StringsLoadFromStream(TStringList& List, TStream& Stream);
// The lines joined, each followed by CR LF.
std::string StringsText(const TStringList& List);

}  // namespace tolvex
