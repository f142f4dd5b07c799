// Byte streams and string lists: the small run-time classes every module shares.
//
// A byte string is std::string (it holds any byte, zero included). A string
// list is std::vector<std::string>; the free functions below give it the
// toolkit behaviour callers expect (loading text split at line breaks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvex {

using TStringList = std::vector<std::string>;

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

  int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t Pos) { Seek(Pos, TSeekOrigin::soBeginning); }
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
  std::string DataString() const { return FData; }
  // Direct access to the storage; keep the position within Size().
  std::string& Data() { return FData; }
  const std::string& Data() const { return FData; }

private:
  std::string FData;
  int64_t FPosition = 0;
};

// Replaces List's content with the lines of Text, split at CR LF, LF and CR.
// A final line break does not start an empty line; "" gives an empty list.
void StringsSetText(TStringList& List, const std::string& Text);
// Replaces List's content with the lines read from the stream's position to its end.
void StringsLoadFromStream(TStringList& List, TStream& Stream);
// The lines joined, each followed by CR LF.
std::string StringsText(const TStringList& List);

}  // namespace tolvex
