// upload URL FILE: PUT a file's bytes.
#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>
#include <cstdio>

int main(int argc, char** argv) {
  tolvex::TTolvexStartup startup;
  if (argc != 3) return 2;
  tolvex::TFileStream file(argv[2], tolvex::TFileMode::fmRead);
  tolvex::THTTPSend http;
  // The request body is the document: load the file into it.
  http.Document().SetSize(file.Size());
  if (!file.IsOpen() || file.Read(http.Document().Memory(), static_cast<int32_t>(file.Size())) != file.Size()) {
    std::fprintf(stderr, "%s\n", file.LastError().c_str());
    return 1;
  }
  http.SetMimeType("application/octet-stream");
  if (!http.HTTPMethod("PUT", argv[1])) return 1;
  std::printf("%d\n", http.ResultCode());
}
