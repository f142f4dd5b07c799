#include <tolvex/tolvexclasses.h>

#include <algorithm>
#include <cstring>

namespace tolvex {

int32_t TMemoryStream::Read(void* Buffer, int32_t Count) {
  if (Count <= 0 || FPosition >= Size()) return 0;
  const int64_t n = std::min<int64_t>(Count, Size() - FPosition);
  std::memcpy(Buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return static_cast<int32_t>(n);
}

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

void TMemoryStream::SetSize(int64_t NewSize) {
  FData.resize(static_cast<size_t>(std::max<int64_t>(0, NewSize)));
  FPosition = std::min(FPosition, Size());
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}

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
      const auto want = static_cast<int32_t>(std::min<size_t>(text.size() - got, 1u << 30));
      const int32_t r = Stream.Read(text.data() + got, want);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    text.resize(got);
  }
  StringsSetText(List, text);
}

std::string StringsText(const TStringList& List) {
  std::string out;
  for (const auto& line : List) {
    out += line;
    out += "\r\n";
  }
  return out;
}

}  // namespace tolvex
