// Request bodies made of named fields, as a web page's form sends them: the
// URL-encoded form for short text values, and multipart/form-data, whose
// file parts are read from their files while the body goes out.
//
//   TMultipartForm form;
//   form.AddField("title", "Holiday");
//   if (!form.AddFile("photo", "/tmp/beach.jpg")) fail(form.LastError());
//   form.AttachTo(http);             // type, length and input stream
//   http.HTTPMethod("POST", url);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tolvex/httpsend.h>
#include <tolvex/tolvexclasses.h>

namespace tolvex {

// Makes Fields the request body of Http: Document() gets the
// application/x-www-form-urlencoded text (EncodeForm: a blank becomes "+",
// other bytes outside ALPHA, DIGIT and "-._~" become %XX), MimeType() says
// so, and an input stream set before is forgotten.
void SetFormBody(THTTPSend& Http, const std::vector<std::pair<std::string, std::string>>& Fields);

// A multipart/form-data body, readable as a stream of known size. Add the
// parts, then hand it to THTTPSend (AttachTo) and keep it alive until the
// call returns. A file part's size is taken when it is added and its bytes
// are read from the file as the body is sent, one piece at a time; a file
// that shrank since fails the read (LastError()), one that grew is sent
// with the size it had. The stream can seek, so a request sent again reads
// it again from the start.
class TMultipartForm : public TStream {
public:
  // A random boundary: 24 dashes and 16 hex digits.
  TMultipartForm();
  // A boundary of the caller's (1-70 characters that do not occur in the
  // parts' data: checking that is the caller's part).
  explicit TMultipartForm(std::string Boundary);
  ~TMultipartForm() override;
  TMultipartForm(const TMultipartForm&) = delete;
  TMultipartForm& operator=(const TMultipartForm&) = delete;

  const std::string& Boundary() const { return FBoundary; }
  // "multipart/form-data; boundary=...", the request's Content-Type.
  std::string ContentType() const { return "multipart/form-data; boundary=" + FBoundary; }

  // A part holding Value; ContentType "" sends no Content-Type line.
  void AddField(const std::string& Name, const std::string& Value, const std::string& ContentType = "");
  // A part whose value is the content of the file Path, without a file name
  // (a text field filled from a file). False with LastError() when the file
  // cannot be opened; nothing is added then.
  bool AddFieldFromFile(const std::string& Name, const std::string& Path, const std::string& ContentType = "");
  // A file part: the content of Path, sent with the file name FileName ("":
  // the base name of Path) and ContentType ("": guessed from the name's
  // extension, application/octet-stream when unknown). False with
  // LastError() when the file cannot be opened; nothing is added then.
  bool AddFile(const std::string& Name, const std::string& Path, const std::string& ContentType = "",
               const std::string& FileName = "");
  // A file part whose content is Data, held in memory (standard input, a
  // generated file).
  void AddFileData(const std::string& Name, const std::string& FileName, const std::string& Data,
                   const std::string& ContentType = "");
  // Sets Http's MimeType() and its input stream to this form with its size,
  // and moves the form's position to its start.
  void AttachTo(THTTPSend& Http);
  // The type a file part gets for FileName when none is given.
  static std::string GuessType(const std::string& FileName);

  // Reads the body from the position; -1 with LastError() when a file
  // cannot be read or is shorter than when it was added.
  int32_t Read(void* Buffer, int32_t Count) override;
  // The body is made by the Add calls only: writes take nothing.
  int32_t Write(const void* Buffer, int32_t Count) override;
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override;
  // The whole body's size, known before anything is read.
  int64_t Size() const override { return FSize; }
  // The size comes from the parts: a no-op.
  void SetSize(int64_t NewSize) override;
  const std::string& LastError() const override { return FLastError; }

private:
  // Bytes held in memory, or a file's bytes (Path not empty).
  struct TSegment {
    std::string Text;
    std::string Path;
    int64_t Size = 0;
    int64_t Start = 0;
  };
  void AddHead(const std::string& Name, const std::string* FileName, const std::string& ContentType);
  void AddText(std::string Text);
  void AddFileSegment(const std::string& Path, int64_t Size);
  // The size of the file Path; -1 with LastError() when it cannot be read.
  int64_t FileSize(const std::string& Path);
  std::vector<TSegment> FSegments;
  std::string FBoundary;
  int64_t FSize = 0;
  int64_t FPosition = 0;
  std::string FLastError;
  // The file being read, which segment it is, and where in it the next
  // read starts.
  std::unique_ptr<TFileStream> FFile;
  size_t FFileSegment = 0;
  int64_t FFilePosition = -1;
};

}  // namespace tolvex
