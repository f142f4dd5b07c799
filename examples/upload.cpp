// upload URL FILE: PUT a file, then POST it as a form's file part; the file
// is read as it is sent, never held whole.
#include <tolvex/httpform.h>
#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>
#include <cstdio>

int main(int argc, char** argv) {
  tolvex::TTolvexStartup startup;
  if (argc != 3) return 2;
  tolvex::TFileStream file(argv[2], tolvex::TFileMode::fmRead);
  if (!file.IsOpen()) {
    std::fprintf(stderr, "%s\n", file.LastError().c_str());
    return 1;
  }
  tolvex::THTTPSend http;
  http.SetInputStream(&file, file.Size());  // the size known: a Content-Length
  http.SetMimeType("application/octet-stream");
  if (!http.HTTPMethod("PUT", argv[1])) {
    std::fprintf(stderr, "%s\n", http.ErrorText().c_str());
    return 1;
  }
  std::printf("put: %d, %lld bytes\n", http.ResultCode(), static_cast<long long>(http.UploadSize64()));

  http.Clear();  // forgets the input stream too
  tolvex::TMultipartForm form;
  form.AddField("title", "my file");
  if (!form.AddFile("file", argv[2])) {  // file name and type from the path
    std::fprintf(stderr, "%s\n", form.LastError().c_str());
    return 1;
  }
  form.AttachTo(http);  // keep the form alive until HTTPMethod returns
  if (!http.HTTPMethod("POST", argv[1])) {
    std::fprintf(stderr, "%s\n", http.ErrorText().c_str());
    return 1;
  }
  std::printf("form: %d\n", http.ResultCode());
}
