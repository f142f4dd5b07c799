// read_header URL NAME: the status and the value of one header of the answer.
#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>
#include <cstdio>

int main(int argc, char** argv) {
  tolvex::TTolvexStartup startup;
  if (argc != 3) return 2;
  tolvex::THTTPSend http;
  if (!http.HTTPMethod("HEAD", argv[1])) return 1;
  std::printf("%d %s\n", http.ResultCode(), http.ResultString().c_str());
  if (!http.HasResponseHeader(argv[2])) return 3;
  std::printf("%s\n", http.ResponseHeader(argv[2]).c_str());  // any case of the name
}
