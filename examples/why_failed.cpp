// why_failed URL: what a failed exchange reports, beside the socket's code.
#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>
#include <cstdio>

int main(int argc, char** argv) {
  tolvex::TTolvexStartup startup;
  if (argc != 2) return 2;
  tolvex::THTTPSend http;
  http.SetConnectTimeout(3000);
  if (http.HTTPMethod("GET", argv[1])) {
    std::printf("ok %d\n", http.ResultCode());  // a 404 is a completed exchange too
    return 0;
  }
  std::printf("category: %s\nmeaning: %s\nphase: %s%s\ntext: %s\ncode: %d\n",
              tolvex::ErrorCategoryName(http.ErrorCategory()), tolvex::ErrorCategoryMeaning(http.ErrorCategory()),
              tolvex::ExchangePhaseName(http.ErrorPhase()), http.ErrorAtProxy() ? " (at the proxy)" : "",
              http.ErrorText().c_str(), http.Sock()->LastError());
  return 1;
}
