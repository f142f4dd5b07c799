// -w FORMAT: what a finished transfer reports, and the text curl users
// write to ask for it ("%{http_code}\n", "%header{etag}", "%{json}").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvexget {

// The measurements and facts of one URL's transfer, as -w reads them.
// Times are seconds from the start of the transfer; nullopt strings print
// nothing (and null in JSON).
struct TransferInfo {
  int32_t http_code = 0;
  std::string http_version = "0";  // "1", "1.1", or "0" with no answer
  int64_t size_download = 0, size_upload = 0, size_header = 0, size_request = 0;
  double time_namelookup = 0, time_connect = 0, time_appconnect = 0, time_pretransfer = 0;
  double time_starttransfer = 0, time_redirect = 0, time_total = 0;
  std::string url, url_effective, method, filename_effective;
  std::optional<std::string> redirect_url, content_type, errormsg, scheme;
  int32_t num_redirects = 0, num_connects = 0, num_headers = 0;
  std::string remote_ip, local_ip;
  int32_t remote_port = 0, local_port = 0;
  int32_t exitcode = 0;
  int64_t ssl_verify_result = 0;
  int32_t urlnum = 0;
  // The final answer's header lines without the status line, "Name: value".
  std::vector<std::string> headers;
};

// A piece of the formatted report and where it goes.
struct WriteOutPiece {
  bool to_stderr = false;
  std::string text;
};

// Expands Format for Info. Unknown variables add a line to Warnings and
// print nothing. Values from the server (or anything substituted) never
// carry control bytes: they show as '?'.
std::vector<WriteOutPiece> FormatWriteOut(const std::string& Format, const TransferInfo& Info,
                                          std::vector<std::string>* Warnings = nullptr);

// Every variable as one JSON object, keys sorted.
std::string WriteOutJson(const TransferInfo& Info);

}  // namespace tolvexget
