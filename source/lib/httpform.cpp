/*
 * Builds HTTP request bodies from form fields. SetFormBody puts URL-encoded fields into the
 * sender's document. TMultipartForm is a read-only stream that holds a multipart/form-data body as
 * an ordered list of segments, each with its start offset. A segment is either text in memory or a
 * file whose bytes are read only when the form is read, so the total size is known before sending.
 * The closing delimiter is always the last segment: each Add method takes it off through AddHead,
 * appends its part and puts it back. AttachTo rewinds the form and gives it to the sender as its
 * input stream along with that size.
 */
#include <tolvex/httpform.h>

#include <algorithm>
#include <cstring>
#include <random>

#include <tolvex/tolvexcode.h>
#include <tolvex/tolvexutil.h>

namespace tolvex {

namespace {

std::string LowerCase(std::string S) {
  for (char& c : S)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return S;
}

// A name in a quoted header parameter: the quote and line breaks escaped
// the way browsers do, so a name cannot end the line or the quotes.
std::string QuoteName(const std::string& S) {
  std::string out = "\"";
  for (const char c : S) {
    if (c == '"')
      out += "%22";
    else if (c == '\r')
      out += "%0D";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out + "\"";
}

std::string BaseName(const std::string& Path) {
  const size_t slash = Path.find_last_of('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// A header value of the caller's must not carry a line break into the part's head.
std::string OneLine(std::string S) {
  S.erase(std::remove_if(S.begin(), S.end(), [](char C) { return C == '\r' || C == '\n'; }), S.end());
  return S;
}

}  // namespace

void SetFormBody(THTTPSend& Http, const std::vector<std::pair<std::string, std::string>>& Fields) {
  // Clears the input stream and replaces the document's content with the encoded fields, rewound
  // so reading starts at the first byte.
  Http.SetInputStream(nullptr);
  Http.Document().Clear();
  WriteStrToStream(Http.Document(), EncodeForm(Fields));
  Http.Document().SetPosition(0);
  Http.SetMimeType("application/x-www-form-urlencoded");
}

// The boundary is 24 dashes followed by 16 hex digits, four from the low nibbles of each of four
// random draws. The form starts as just the closing delimiter, so an empty form is already
// complete.
TMultipartForm::TMultipartForm() {
  std::random_device rd;
  static constexpr char cHex[] = "0123456789abcdef";
  std::string b(24, '-');
  for (int i = 0; i < 16; i += 4) {
    uint32_t r = rd();
    for (int j = 0; j < 4; ++j, r >>= 4) b += cHex[r & 15];
  }
  FBoundary = b;
  AddText("--" + FBoundary + "--\r\n");
}

// Line breaks are stripped from a caller's boundary so it cannot break the part heads.
TMultipartForm::TMultipartForm(std::string Boundary) : FBoundary(OneLine(std::move(Boundary))) {
  AddText("--" + FBoundary + "--\r\n");
}

TMultipartForm::~TMultipartForm() = default;

// Empty text adds no segment, so no segment has size zero and Read's search always lands on a
// non-empty one.
void TMultipartForm::AddText(std::string Text) {
  if (Text.empty()) return;
  TSegment s;
  // Start is the offset of the segment's first byte in the body, and FSize is the running end.
  // Segments of 10 and 5 bytes start at 0 and 10, giving an FSize of 15.
  s.Size = static_cast<int64_t>(Text.size());
  s.Text = std::move(Text);
  s.Start = FSize;
  FSize += s.Size;
  FSegments.push_back(std::move(s));
}

void TMultipartForm::AddFileSegment(const std::string& Path, int64_t Size) {
  // An empty file adds no segment, for the same reason as in AddText.
  if (Size == 0) return;
  TSegment s;
  s.Path = Path;
  s.Size = Size;
  s.Start = FSize;
  FSize += Size;
  FSegments.push_back(std::move(s));
}

// Returns -1 with FLastError set when the file cannot be opened or sized. The size is taken when
// the part is added, and Read later demands exactly that many bytes.
int64_t TMultipartForm::FileSize(const std::string& Path) {
  const TFileStream f(Path, TFileMode::fmRead);
  const int64_t size = f.IsOpen() ? f.Size() : -1;
  if (size < 0) FLastError = f.LastError().empty() ? "Cannot read the size of " + Path : f.LastError();
  return size;
}

// Relies on the closing delimiter being the last segment, which every constructor and Add method
// leaves in place. The empty line added after the headers ends the part's head.
void TMultipartForm::AddHead(const std::string& Name, const std::string* FileName, const std::string& ContentType) {
  // The closing delimiter comes off and goes back after the part.
  FSize -= FSegments.back().Size;
  FSegments.pop_back();
  std::string head = "--" + FBoundary + "\r\nContent-Disposition: form-data; name=" + QuoteName(Name);
  if (FileName != nullptr) head += "; filename=" + QuoteName(*FileName);
  head += "\r\n";
  if (!ContentType.empty()) head += "Content-Type: " + OneLine(ContentType) + "\r\n";
  AddText(head + "\r\n");
}

void TMultipartForm::AddField(const std::string& Name, const std::string& Value, const std::string& ContentType) {
  AddHead(Name, nullptr, ContentType);
  AddText(Value + "\r\n");
  AddText("--" + FBoundary + "--\r\n");
}

bool TMultipartForm::AddFieldFromFile(const std::string& Name, const std::string& Path,
                                      const std::string& ContentType) {
  const int64_t size = FileSize(Path);
  if (size < 0) return false;
  AddHead(Name, nullptr, ContentType);
  AddFileSegment(Path, size);
  AddText("\r\n");
  AddText("--" + FBoundary + "--\r\n");
  return true;
}

bool TMultipartForm::AddFile(const std::string& Name, const std::string& Path, const std::string& ContentType,
                             const std::string& FileName) {
  const int64_t size = FileSize(Path);
  if (size < 0) return false;
  // Without a FileName, the part shows the path's last component after '/', and the type is
  // guessed from that shown name when none is given.
  const std::string shown = FileName.empty() ? BaseName(Path) : FileName;
  AddHead(Name, &shown, ContentType.empty() ? GuessType(shown) : ContentType);
  AddFileSegment(Path, size);
  AddText("\r\n");
  AddText("--" + FBoundary + "--\r\n");
  return true;
}

void TMultipartForm::AddFileData(const std::string& Name, const std::string& FileName, const std::string& Data,
                                 const std::string& ContentType) {
  AddHead(Name, &FileName, ContentType.empty() ? GuessType(FileName) : ContentType);
  AddText(Data + "\r\n");
  AddText("--" + FBoundary + "--\r\n");
}

// Rewinds so the sender reads from the first byte, and passes FSize as the body length.
void TMultipartForm::AttachTo(THTTPSend& Http) {
  SetPosition(0);
  Http.SetMimeType(ContentType());
  Http.SetInputStream(this, FSize);
}

std::string TMultipartForm::GuessType(const std::string& FileName) {
  static const std::pair<const char*, const char*> cTypes[] = {
      {".gif", "image/gif"},       {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},       {".png", "image/png"},
      {".svg", "image/svg+xml"},   {".txt", "text/plain"},      {".htm", "text/html"},         {".html", "text/html"},
      {".pdf", "application/pdf"}, {".xml", "application/xml"}, {".json", "application/json"},
  };
  const std::string name = LowerCase(FileName);
  for (const auto& t : cTypes) {
    const size_t n = std::strlen(t.first);
    // The suffix must be shorter than the name, so a name of just ".png" gets octet-stream.
    // Matching ignores case because of LowerCase.
    if (name.size() > n && name.compare(name.size() - n, n, t.first) == 0) return t.second;
  }
  return "application/octet-stream";
}

// Copies across segment boundaries until Count bytes are copied or the end is reached. It returns
// the count copied, 0 at the end, or -1 with FLastError set. One file stays open between calls and
// is reopened only when reading moves to another file segment.
int32_t TMultipartForm::Read(void* Buffer, int32_t Count) {
  FLastError.clear();
  auto* out = static_cast<char*>(Buffer);
  int32_t done = 0;
  while (done < Count && FPosition < FSize) {
    // The segment holding the position: the last one starting at or before it.
    const auto it = std::upper_bound(FSegments.begin(), FSegments.end(), FPosition,
                                     [](int64_t Pos, const TSegment& S) { return Pos < S.Start; }) -
                    1;
    const TSegment& seg = *it;
    const int64_t inSeg = FPosition - seg.Start;
    // n is at most the rest of the segment, so one round never crosses a segment's end.
    const auto n = static_cast<int32_t>(std::min<int64_t>(Count - done, seg.Size - inSeg));
    if (seg.Path.empty()) {
      std::memcpy(out + done, seg.Text.data() + inSeg, static_cast<size_t>(n));
    } else {
      const auto index = static_cast<size_t>(it - FSegments.begin());
      if (FFile == nullptr || FFileSegment != index) {
        FFile = std::make_unique<TFileStream>(seg.Path, TFileMode::fmRead);
        FFileSegment = index;
        FFilePosition = 0;
        if (!FFile->IsOpen()) {
          FLastError = FFile->LastError();
          FFile.reset();
          return -1;
        }
      }
      // Seeks only when the position is not where the last read left off, for example after a Seek
      // on the form.
      if (FFilePosition != inSeg && FFile->Seek(inSeg, TSeekOrigin::soBeginning) != inSeg) {
        FLastError = FFile->LastError();
        return -1;
      }
      const int32_t got = FFile->Read(out + done, n);
      FFilePosition = inSeg + std::max(got, 0);
      if (!FFile->LastError().empty()) {
        FLastError = FFile->LastError();
        return -1;
      }
      if (got < n) {
        FLastError =
            seg.Path + " is shorter than when it was added to the form (" + std::to_string(seg.Size) + " bytes)";
        return -1;
      }
      // The last piece of this file: it is not needed open any longer.
      if (inSeg + n == seg.Size) FFile.reset();
    }
    done += n;
    FPosition += n;
  }
  return done;
}

// The form is read-only: writes take nothing, and SetSize does nothing.
int32_t TMultipartForm::Write(const void* /*Buffer*/, int32_t /*Count*/) { return 0; }

int64_t TMultipartForm::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int64_t base = Origin == TSeekOrigin::soBeginning ? 0 : Origin == TSeekOrigin::soCurrent ? FPosition : FSize;
  // Positions are clamped to [0, FSize]; for example, Seek(-5, soBeginning) gives 0.
  FPosition = std::clamp<int64_t>(base + Offset, 0, FSize);
  return FPosition;
}

void TMultipartForm::SetSize(int64_t /*NewSize*/) {}

}  // namespace tolvex
