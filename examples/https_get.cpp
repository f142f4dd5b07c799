// https_get URL [CAFILE]: a GET over TLS, verified against the system's
// trust store or the CAs in CAFILE. Prints the status and the body's size.
#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>
#include <cstdio>

int main(int argc, char** argv) {
  tolvex::TTolvexStartup startup;
  if (argc < 2) return 2;
  tolvex::THTTPSend http;
  if (argc > 2) http.Sock()->SSL()->SetCertCAFile(argv[2]);  // else the system's store
  if (!http.HTTPMethod("GET", argv[1])) {
    std::fprintf(stderr, "failed: %s\n", http.ErrorText().c_str());
    return 1;
  }
  std::printf("%d, %lld bytes\n", http.ResultCode(), static_cast<long long>(http.Document().Size()));
}
