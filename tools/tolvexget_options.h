// tolvexget's command line: the options as parsed, and the checks that turn
// their text into settings. A bad value is a UsageError (exit status 2).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tolvex/blcksock.h>
#include "tolvexget_request.h"

namespace CLI {
class App;
}

namespace tolvexget {

struct UsageError {
  std::string message;
  int status = 2;  // the exit status; some refusals are curl's other numbers
};

struct Options {
  std::vector<std::string> urls;
  std::vector<std::string> url_options;  // --url
  std::string method;
  std::vector<DataItem> data_items;  // -d and its relatives, in order
  bool get = false;                  // -G: the data goes to the query
  std::string data_file;
  std::vector<FormItem> form_items;  // -F and --form-string, in order
  std::string upload_file;           // -T
  std::optional<std::string> content_type;
  std::vector<std::string> headers;
  std::string user;
  bool netrc = false, netrc_optional = false;
  std::string netrc_file;
  std::string range;
  std::optional<std::string> user_agent;
  std::string referer;
  bool head = false;
  bool http09 = false, http10 = false, http11 = false;
  bool no_keepalive = false;
  bool expect100 = false;
  bool compressed = false;
  int32_t timeout = -2;  // -2: keep the client's default
  std::optional<std::string> max_time, connect_timeout, expect100_timeout;

  bool location = false;
  int32_t max_redirs = 20;
  int32_t retry = 0;
  std::optional<std::string> retry_delay, retry_max_time;
  bool retry_all_errors = false, retry_connrefused = false;
  bool no_progress_meter = false, no_buffer = false;
  bool location_trusted = false, post301 = false, post302 = false, post303 = false;
  bool parallel = false;
  int32_t parallel_max = 50;

  std::optional<std::string> proxy;  // "" : no proxy, whatever the environment says
  std::string proxy_user;
  std::string socks5, socks4, socks_user;
  bool socks_local_resolve = false;

  std::string cacert;
  bool insecure = false;
  std::string cert, key, key_password, pfx, ciphers, tls;
  // --tlsv1.x and --tls-max: "1.0" .. "1.3", "default"; "" when not given.
  std::string tls_min, tls_max;

  std::string limit_rate, limit_send;
  std::vector<std::string> cookies;
  std::string cookie_jar;
  std::vector<std::string> config_files;  // -K, read before the options are parsed
  bool no_config = false;                 // -q

  std::vector<std::string> outputs;
  bool remote_name = false;
  bool remote_name_all = false;
  bool remote_header_name = false;  // -J
  std::string output_dir;
  bool create_dirs = false;
  std::string max_filesize;
  std::string continue_at;  // -C: an offset, or "-" for the file's size
  bool include = false;
  bool verbose = false;
  bool peer_cert = false;
  std::string write_out;  // -w FORMAT, or @FILE / @- to read it
  bool socket_events = false;
  std::string trace, trace_ascii;
  bool fail_with_body = false;
  bool ipv4 = false, ipv6 = false;
  std::vector<std::string> resolve;  // HOST:PORT:ADDR
  bool globoff = false;
  bool version = false;
  bool http2 = false;
  std::optional<std::string> noproxy;
  bool fail = false;
  bool silent = false;
  bool show_error = false;
  bool progress_bar = false;
};

// Declares every option on app, bound to o.
void AddOptions(CLI::App& App, Options& O);

// "name:rest" split at the first colon; no colon leaves rest empty.
void SplitUserPass(const std::string& Text, std::string& User, std::string& Pass);
bool ParseInt32(const std::string& Text, int64_t Min, int64_t Max, int32_t& Out);
// A byte rate: digits with an optional k, m or g suffix (powers of 1024).
int32_t ParseRate(const std::string& Option, const std::string& Text);
// HOST:PORT, with the host in brackets for an IPv6 literal ("[::1]:1080").
void ParseHostPort(const std::string& Option, const std::string& Text, std::string& Host, std::string& Port);
// START-END or START-.
void ParseRange(const std::string& Text, int32_t& Start, int32_t& End);
tolvex::TSSLType ParseSSLType(const std::string& Text);
// A --tls-max VERSION (1.0, 1.1, 1.2, 1.3; "default": no bound).
tolvex::TSSLType ParseTlsVersion(const std::string& Option, const std::string& Text);
// Seconds with an optional fraction ("2", "0.5") as milliseconds; 0 = none.
int32_t ParseSeconds(const std::string& Option, const std::string& Text);

}  // namespace tolvexget
