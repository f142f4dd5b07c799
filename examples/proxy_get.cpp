// proxy_get URL [PROXY]: a GET through PROXY ("http://h:p", "socks5h://u:pw@h:p",
// ...) or, without it, the proxy the environment names (http_proxy,
// https_proxy, all_proxy, no_proxy).
#include <tolvex/httpsend.h>
#include <tolvex/proxyenv.h>
#include <tolvex/tolvexstartup.h>
#include <cstdio>

int main(int argc, char** argv) {
  tolvex::TTolvexStartup startup;
  if (argc < 2) return 2;
  const tolvex::TProxySetting proxy = argc > 2 ? tolvex::ParseProxyURL(argv[2]) : tolvex::ProxyFromEnvironment(argv[1]);
  tolvex::THTTPSend http;
  if (!tolvex::ApplyProxy(http, proxy)) {  // a bad proxy text: never go direct instead
    std::fprintf(stderr, "%s\n", proxy.Error.c_str());
    return 1;
  }
  std::fprintf(stderr, "proxy: %s\n", tolvex::ProxyKindName(proxy.Kind));
  if (!http.HTTPMethod("GET", argv[1])) {
    std::fprintf(stderr, "failed: %s\n", http.ErrorText().c_str());
    return 1;
  }
  std::printf("%d %s", http.ResultCode(), http.Document().DataString().c_str());
}
