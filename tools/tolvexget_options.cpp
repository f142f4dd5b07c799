#include "tolvexget_options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>

using namespace tolvex;

namespace tolvexget {

void SplitUserPass(const std::string& text, std::string& user, std::string& pass) {
  const auto colon = text.find(':');
  user = text.substr(0, colon);
  pass = colon == std::string::npos ? std::string() : text.substr(colon + 1);
}

bool ParseInt32(const std::string& text, int64_t min, int64_t max, int32_t& out) {
  if (text.empty() || text.size() > 12) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-') {
    negative = true;
    i = 1;
    if (text.size() == 1) return false;
  }
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  if (negative) value = -value;
  if (value < min || value > max) return false;
  out = static_cast<int32_t>(value);
  return true;
}

int32_t ParseRate(const std::string& option, const std::string& text) {
  std::string digits = text;
  int64_t scale = 1;
  if (!digits.empty()) {
    switch (digits.back()) {
      case 'k':
      case 'K':
        scale = 1024;
        break;
      case 'm':
      case 'M':
        scale = 1024 * 1024;
        break;
      case 'g':
      case 'G':
        scale = 1024 * 1024 * 1024;
        break;
      default:
        break;
    }
    if (scale != 1) digits.pop_back();
  }
  int32_t value = 0;
  if (!ParseInt32(digits, 0, INT32_MAX, value) || value * scale > INT32_MAX)
    throw UsageError{option + ": not a byte rate: '" + text + "'"};
  return static_cast<int32_t>(value * scale);
}

void ParseHostPort(const std::string& option, const std::string& text, std::string& host, std::string& port) {
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) throw UsageError{option + ": unclosed '[' in '" + text + "'"};
    host = text.substr(1, close - 1);
    rest = text.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') throw UsageError{option + ": expected ':' after ']' in '" + text + "'"};
    if (!rest.empty()) rest.erase(0, 1);
  } else {
    const auto colon = text.rfind(':');
    if (colon != std::string::npos && text.find(':') != colon)
      throw UsageError{option + ": write an IPv6 address in brackets: '" + text + "'"};
    host = text.substr(0, colon);
    rest = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  }
  int32_t number = 0;
  if (host.empty() || !ParseInt32(rest, 1, 65535, number))
    throw UsageError{option + ": expected HOST:PORT, got '" + text + "'"};
  port = rest;
}

void ParseRange(const std::string& text, int32_t& start, int32_t& end) {
  const auto dash = text.find('-');
  if (dash == std::string::npos || dash == 0 || !ParseInt32(text.substr(0, dash), 0, INT32_MAX, start))
    throw UsageError{"--range: expected START-END or START-, got '" + text + "'"};
  end = 0;
  const std::string last = text.substr(dash + 1);
  if (!last.empty() && (!ParseInt32(last, 0, INT32_MAX, end) || end < start))
    throw UsageError{"--range: expected START-END with END >= START, got '" + text + "'"};
  // The client sends no Range line for 0-0 and would fetch the whole body.
  if (!last.empty() && start == 0 && end == 0)
    throw UsageError{"--range: 0-0 cannot be asked for (the client sends no range for it); use 0-1"};
}

TSSLType ParseSSLType(const std::string& text) {
  static const struct {
    const char* name;
    TSSLType type;
  } kTypes[] = {{"all", LT_all},     {"SSLv2", LT_SSLv2},     {"SSLv3", LT_SSLv3},
                {"TLSv1", LT_TLSv1}, {"TLSv1_1", LT_TLSv1_1}, {"SSHv2", LT_SSHv2}};
  for (const auto& t : kTypes)
    if (text == t.name || text == std::string("LT_") + t.name) return t.type;
  throw UsageError{"--tls: one of all, SSLv2, SSLv3, TLSv1, TLSv1_1, SSHv2; got '" + text + "'"};
}

int32_t ParseSeconds(const std::string& option, const std::string& text) {
  const auto bad = [&] { return UsageError{option + ": expected seconds such as 10 or 2.5, got '" + text + "'"}; };
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos ||
      text.find('.') != text.rfind('.') || text == ".")
    throw bad();
  const double seconds = std::strtod(text.c_str(), nullptr);
  const double ms = std::ceil(seconds * 1000.0);
  if (!(ms <= INT32_MAX)) throw bad();
  return static_cast<int32_t>(ms);
}

void AddOptions(CLI::App& app, Options& o) {
  app.add_option("URL", o.urls, "Addresses to fetch, in order, with one client")->type_name("URL")->required();

  auto* req = "Request";
  app.add_option("-X,--request", o.method, "Request method (default GET, or POST with a body)")
      ->type_name("METHOD")
      ->group(req);
  auto* data = app.add_option("-d,--data", o.data, "Request body text")->type_name("TEXT")->group(req);
  app.add_option("--data-file", o.data_file, "Request body read from FILE")
      ->type_name("FILE")
      ->excludes(data)
      ->group(req);
  app.add_option("--content-type", o.content_type, "Content type of the body (default text/html, \"\" sends none)")
      ->type_name("TYPE")
      ->group(req);
  app.add_option("-H,--header", o.headers, "Extra request header \"Name: value\" (repeatable)")
      ->type_name("\"NAME: VALUE\"")
      ->allow_extra_args(false)
      ->group(req);
  app.add_option("-u,--user", o.user, "Basic authentication USER:PASS")->type_name("USER:PASS")->group(req);
  app.add_option("-r,--range", o.range, "Byte range START-END or START-")->type_name("START-[END]")->group(req);
  app.add_option("-A,--user-agent", o.user_agent, "User-Agent text (\"\" sends none)")->type_name("TEXT")->group(req);
  app.add_option("-e,--referer", o.referer, "Referer URL sent with the request")->type_name("URL")->group(req);
  app.add_flag("-I,--head", o.head, "Send HEAD and write the status and header lines")->group(req);
  auto* h09 = app.add_flag("--http0.9", o.http09, "Send only the request line, without a version")->group(req);
  auto* h10 = app.add_flag("--http1.0", o.http10, "Speak HTTP/1.0 (default; closes after each exchange)")->group(req);
  auto* h11 = app.add_flag("--http1.1", o.http11, "Speak HTTP/1.1 (keeps the connection between URLs)")->group(req);
  h09->excludes(h10)->excludes(h11);
  h10->excludes(h11);
  app.add_flag("--no-keepalive", o.no_keepalive, "Ask for \"Connection: close\"")->group(req);
  app.add_flag("--expect100", o.expect100, "Send \"Expect: 100-continue\" before a body (HTTP/1.1)")->group(req);
  app.add_flag("--compressed", o.compressed, "Ask for gzip or deflate and write the body decoded")->group(req);

  auto* tr = "Transfer";
  app.add_flag("-L,--location", o.location, "Follow redirects (301, 302, 303, 307, 308)")->group(tr);
  app.add_option("--max-redirs", o.max_redirs, "Redirects followed per URL at most (default 20)")
      ->type_name("N")
      ->check(CLI::Range(0, INT32_MAX))
      ->group(tr);
  app.add_option("--retry", o.retry,
                 "Try again up to N times after a refused, reset or timed-out connection or an answer\n"
                 "408, 429, 500, 502, 503 or 504; waits 1 s, 2 s, 4 s...")
      ->type_name("N")
      ->check(CLI::Range(0, 1000))
      ->group(tr);
  app.add_option("--timeout", o.timeout, "Milliseconds each wait may last (default 90000; -1 waits forever)")
      ->type_name("MS")
      ->check(CLI::Range(-1, INT32_MAX))
      ->group(tr);
  app.add_option("-m,--max-time", o.max_time, "Seconds a try of a URL may take, redirects included (fractions allowed)")
      ->type_name("SECONDS")
      ->group(tr);
  app.add_option("--connect-timeout", o.connect_timeout, "Seconds the connection set-up may take")
      ->type_name("SECONDS")
      ->group(tr);
  app.add_option("--limit-rate", o.limit_rate, "Receive at most BYTES per second (k, m, g suffixes)")
      ->type_name("BYTES")
      ->group(tr);
  app.add_option("--limit-send", o.limit_send, "Send at most BYTES per second (k, m, g suffixes)")
      ->type_name("BYTES")
      ->group(tr);
  app.add_flag("-Z,--parallel", o.parallel, "Fetch the URLs at once, each body to its own -o or -O file")->group(tr);
  app.add_option("--parallel-max", o.parallel_max, "Transfers at once with -Z at most (default 50)")
      ->type_name("N")
      ->check(CLI::Range(1, 1000))
      ->group(tr);
  app.add_option("-b,--cookie", o.cookies, "Preset cookie NAME=VALUE (repeatable)")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false)
      ->group(tr);

  auto* prx = "Proxies";
  app.add_option("-x,--proxy", o.proxy, "HTTP proxy HOST:PORT (https goes through its CONNECT tunnel)")
      ->type_name("HOST:PORT")
      ->group(prx);
  app.add_option("--proxy-user", o.proxy_user, "Proxy Basic authentication USER:PASS")
      ->type_name("USER:PASS")
      ->group(prx);
  auto* s5 = app.add_option("--socks5", o.socks5, "SOCKS5 proxy HOST:PORT")->type_name("HOST:PORT")->group(prx);
  auto* s4 = app.add_option("--socks4", o.socks4, "SOCKS4 proxy HOST:PORT (SOCKS4a for host names)")
                 ->type_name("HOST:PORT")
                 ->group(prx);
  s5->excludes(s4);
  app.add_option("--socks-user", o.socks_user, "SOCKS5 USER:PASS, or the SOCKS4 user id")
      ->type_name("USER:PASS")
      ->group(prx);
  app.add_flag("--socks-local-resolve", o.socks_local_resolve, "Resolve host names here, not at the proxy")->group(prx);

  auto* tls = "TLS";
  app.add_option("--cacert", o.cacert, "Trusted CA certificates (PEM); default: the system store")
      ->type_name("FILE")
      ->group(tls);
  app.add_flag("-k,--insecure", o.insecure, "Do not verify the server's certificate")->group(tls);
  app.add_option("--cert", o.cert, "Client certificate file")->type_name("FILE")->group(tls);
  app.add_option("--key", o.key, "Client private key file")->type_name("FILE")->group(tls);
  app.add_option("--key-password", o.key_password,
                 "Password of the key or PFX (or set TOLVEX_KEY_PASSWORD to keep it off the process list)")
      ->type_name("PW")
      ->group(tls);
  app.add_option("--pfx", o.pfx, "Client certificate and key as a PKCS#12 file")->type_name("FILE")->group(tls);
  app.add_option("--ciphers", o.ciphers, "Cipher list in OpenSSL syntax")->type_name("LIST")->group(tls);
  app.add_option("--tls", o.tls, "Protocol: all (default), SSLv2, SSLv3, TLSv1, TLSv1_1, SSHv2")
      ->type_name("SSLTYPE")
      ->group(tls);

  auto* out = "Output";
  auto* output =
      app.add_option("-o,--output", o.outputs,
                     "Write the bodies to FILE instead of standard output; once per URL gives each its own file")
          ->type_name("FILE")
          ->allow_extra_args(false)
          ->group(out);
  app.add_flag("-O,--remote-name", o.remote_name, "Write each body to the file named by the URL's last path segment")
      ->excludes(output)
      ->group(out);
  app.add_flag("-i,--include", o.include, "Write the status and header lines before each body")->group(out);
  app.add_flag("-f,--fail", o.fail, "Treat an HTTP status of 400 or more as a failure and write no body")
      ->group(out);
  app.add_flag("-s,--silent", o.silent, "No progress bar and no error messages")->group(out);
  app.add_flag("-S,--show-error", o.show_error, "With -s, still print error messages")->group(out);
  app.add_flag("-#,--progress-bar", o.progress_bar, "Show the progress bar even when standard error is no terminal")
      ->group(out);
  app.add_flag("-v,--verbose", o.verbose, "Print every socket status event to standard error")->group(out);
  app.add_flag("--peer-cert", o.peer_cert, "Print the TLS peer's subject, issuer, serial and fingerprint")->group(out);
  app.add_flag("-w,--write-out", o.write_out, "Print result code, reason, sizes and the last error after each exchange")
      ->group(out);
}

}  // namespace tolvexget
