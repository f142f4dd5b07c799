// post_data URL: a form, then JSON, with one client. Clear() between the
// two calls is not optional: without it the first answer's header lines
// and body would go out as the second request's.
#include <tolvex/httpform.h>
#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>
#include <tolvex/tolvexutil.h>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  tolvex::TTolvexStartup startup;
  if (argc != 2) return 2;
  tolvex::THTTPSend http;
  // name=Ann+Lee&city=Brno, application/x-www-form-urlencoded
  tolvex::SetFormBody(http, {{"name", "Ann Lee"}, {"city", "Brno"}});
  if (!http.HTTPMethod("POST", argv[1])) return 1;
  std::printf("form: %d\n", http.ResultCode());

  http.Clear();  // ALWAYS before the next request
  tolvex::WriteStrToStream(http.Document(), R"({"name":"Ann Lee","city":"Brno"})");
  http.SetMimeType("application/json");
  http.Headers().push_back("Accept: application/json");
  if (!http.HTTPMethod("POST", argv[1])) return 1;
  std::printf("json: %d %s\n", http.ResultCode(), http.Document().DataString().c_str());
}
