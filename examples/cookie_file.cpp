// cookie_file URL JAR: cookies from the file JAR (Netscape format, if it
// exists) are sent, and what the server sets is saved back to it.
#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>
#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv) {
  tolvex::TTolvexStartup startup;
  if (argc != 3) return 2;
  tolvex::THTTPSend http;
  if (std::ifstream in(argv[2]); in) {
    std::stringstream text;
    text << in.rdbuf();
    http.CookieJar().LoadNetscape(text.str());
  }
  http.Cookies().push_back("lang=en");  // sent everywhere, never saved
  if (!http.HTTPMethod("GET", argv[1])) return 1;
  std::ofstream(argv[2]) << http.CookieJar().SaveNetscape();
  std::printf("%d %s", http.ResultCode(), http.Document().DataString().c_str());
}
