// fetch_page URL: one GET with THTTPSend; the status line goes to stderr,
// the body to stdout. Exit status 1 when the exchange failed.
#include <httpsend.h>
#include <tolvexstartup.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) return std::fprintf(stderr, "usage: fetch_page URL\n"), 2;
  tolvex::TTolvexStartup startup;  // the socket library, then OpenSSL if present
  tolvex::THTTPSend http;
  if (!http.HTTPMethod("GET", argv[1])) {
    std::fprintf(stderr, "failed: %s\n", http.Sock()->LastErrorDesc().c_str());
    return 1;
  }
  std::fprintf(stderr, "%d %s\n", http.ResultCode(), http.ResultString().c_str());
  const tolvex::TMemoryStream& body = http.Document();
  std::fwrite(body.Memory(), 1, static_cast<size_t>(body.Size()), stdout);
  return 0;
}
