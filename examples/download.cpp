// download URL FILE: the body straight to a file, never whole in memory.
#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>
#include <cstdio>

// Streams a GET's body into a newly created file and prints its size; it fails on a transport
// error, any status but 200, or a failed close.
int main(int argc, char** argv) {
  tolvex::TTolvexStartup startup;
  if (argc != 3) return 2;
  tolvex::TFileStream file(argv[2], tolvex::TFileMode::fmCreate);
  if (!file.IsOpen()) {
    std::fprintf(stderr, "%s\n", file.LastError().c_str());
    return 1;
  }
  tolvex::THTTPSend http;
  http.SetOutputStream(&file);
  // The short-circuit calls Close only after a successful 200 answer, and a failing close still
  // fails the run.
  if (!http.HTTPMethod("GET", argv[1]) || http.ResultCode() != 200 || !file.Close()) {
    std::fprintf(stderr, "failed: %d %s\n", http.ResultCode(), http.ErrorText().c_str());
    return 1;
  }
  std::printf("%lld bytes\n", static_cast<long long>(http.DownloadSize64()));
}
