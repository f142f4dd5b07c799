// todays_defaults URL: the client's defaults are HTTP/1.0, the body type
// "text/html" and the User-Agent "Mozilla/4.0 (compatible; Tolvex)". One
// line each gives what servers expect today.
#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>
#include <cstdio>

int main(int argc, char** argv) {
  tolvex::TTolvexStartup startup;
  if (argc != 2) return 2;
  tolvex::THTTPSend http;
  std::printf("defaults: HTTP/%s, %s, %s\n", http.Protocol().c_str(), http.MimeType().c_str(),
              http.UserAgent().c_str());
  http.SetProtocol("1.1");  // kept-alive connections, chunked answers
  http.SetUserAgent("my-app/1.0");
  if (!http.HTTPMethod("GET", argv[1])) return 1;
  std::printf("%d over HTTP/%s\n", http.ResultCode(), http.Protocol().c_str());
}
