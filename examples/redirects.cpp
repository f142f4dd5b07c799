// redirects URL: follows up to five redirects and says where it ended.
#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>
#include <cstdio>

int main(int argc, char** argv) {
  tolvex::TTolvexStartup startup;
  if (argc != 2) return 2;
  tolvex::THTTPSend http;
  http.SetMaxRedirects(5);  // 0, the default, hands the redirect itself back
  if (!http.HTTPMethod("GET", argv[1])) {
    std::printf("%s\n", http.ErrorText().c_str());
    return 1;
  }
  std::printf("%d after %d redirects: %s\n", http.ResultCode(), http.RedirectCount(), http.EffectiveURL().c_str());
}
