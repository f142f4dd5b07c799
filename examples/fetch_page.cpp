// fetch_page URL: one GET with THTTPSend; the status line goes to stderr,
// the body to stdout. Exit status 1 when the exchange failed.
#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>
#include <cstdio>

int main(int argc, char** argv) {
  tolvex::TTolvexStartup startup;  // the socket library, then OpenSSL if present
  tolvex::THTTPSend http;
  if (argc != 2 || !http.HTTPMethod("GET", argv[1])) {
    std::fprintf(stderr, "failed: %s\n", http.Sock()->LastErrorDesc().c_str());
    return 1;
  }
  std::fprintf(stderr, "%d %s\n", http.ResultCode(), http.ResultString().c_str());
  std::fwrite(http.Document().Memory(), 1, http.Document().Size(), stdout);
}
