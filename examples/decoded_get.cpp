// decoded_get URL: asks for gzip, deflate, br or zstd and prints the body
// decoded; a larger decoded body than 10 MiB fails.
#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>
#include <cstdio>

int main(int argc, char** argv) {
  tolvex::TTolvexStartup startup;
  if (argc != 2) return 2;
  tolvex::THTTPSend http;
  http.SetDecodeContent(true);
  http.SetMaxDecodedSize(10 << 20);
  if (!http.HTTPMethod("GET", argv[1])) {
    std::fprintf(stderr, "failed: %s\n", http.ErrorText().c_str());
    return 1;
  }
  std::fprintf(stderr, "Content-Encoding: %s\n", http.ResponseHeader("Content-Encoding").c_str());
  std::fwrite(http.Document().Memory(), 1, http.Document().Size(), stdout);
}
