/*
 * Turns command-line text into an Options record. AddOptions registers the options with CLI11 in
 * help groups, binding most straight to fields of O and declaring which flags exclude each other.
 * The data, form and TLS-minimum options go through callbacks that fire as each occurrence is
 * parsed, so their command-line order is kept. The Parse helpers convert text such as byte rates,
 * fractional seconds, byte ranges, HOST:PORT pairs and TLS names into numbers or library TLS
 * types, throwing UsageError with the option's name for text they refuse.
 */
#include "tolvexget_options.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>

using namespace tolvex;

namespace tolvexget {

// With no colon the whole text is the user and Pass is empty; only the first colon splits, so
// "u:a:b" gives the password "a:b".
void SplitUserPass(const std::string& Text, std::string& User, std::string& Pass) {
  const auto colon = Text.find(':');
  User = Text.substr(0, colon);
  Pass = colon == std::string::npos ? std::string() : Text.substr(colon + 1);
}

// Accepts only digits with an optional leading '-', no '+' or spaces; the 12-character cap keeps
// the int64_t sum far from overflow before the inclusive Min/Max check.
bool ParseInt32(const std::string& Text, int64_t Min, int64_t Max, int32_t& Out) {
  if (Text.empty() || Text.size() > 12) return false;
  size_t i = 0;
  bool negative = false;
  if (Text[0] == '-') {
    negative = true;
    i = 1;
    if (Text.size() == 1) return false;
  }
  int64_t value = 0;
  for (; i < Text.size(); ++i) {
    if (Text[i] < '0' || Text[i] > '9') return false;
    value = value * 10 + (Text[i] - '0');
  }
  // Negating after the sum lets "-2147483648" reach INT32_MIN, which a positive int32 sum could
  // not hold.
  if (negative) value = -value;
  if (value < Min || value > Max) return false;
  Out = static_cast<int32_t>(value);
  return true;
}

int32_t ParseRate(const std::string& Option, const std::string& Text) {
  std::string digits = Text;
  int64_t scale = 1;
  // One k, m or g suffix multiplies by 1024, 1024^2 or 1024^3: "2k" gives 2048, while "k" alone
  // leaves empty digits and fails.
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
  // value * scale is computed in int64_t, so "2g" (2147483648) is caught as too large instead of
  // wrapping; "1g" (1073741824) passes.
  if (!ParseInt32(digits, 0, INT32_MAX, value) || value * scale > INT32_MAX)
    throw UsageError{Option + ": not a byte rate: '" + Text + "'"};
  return static_cast<int32_t>(value * scale);
}

void ParseHostPort(const std::string& Option, const std::string& Text, std::string& Host, std::string& Port) {
  std::string rest;
  // A bracketed host is an IPv6 address: "[::1]:8080" gives host "::1" and port "8080"; any text
  // after ']' must begin with ':'.
  if (!Text.empty() && Text[0] == '[') {
    const auto close = Text.find(']');
    if (close == std::string::npos) throw UsageError{Option + ": unclosed '[' in '" + Text + "'"};
    // Empty brackets "[]" give an empty host, refused below.
    Host = Text.substr(1, close - 1);
    rest = Text.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') throw UsageError{Option + ": expected ':' after ']' in '" + Text + "'"};
    if (!rest.empty()) rest.erase(0, 1);
  } else {
    const auto colon = Text.rfind(':');
    // More than one colon without brackets is refused, since the port could not be told from the
    // address.
    if (colon != std::string::npos && Text.find(':') != colon)
      throw UsageError{Option + ": write an IPv6 address in brackets: '" + Text + "'"};
    // With no colon, substr(0, npos) takes all the text as the host and rest stays empty, which
    // the port check refuses.
    Host = Text.substr(0, colon);
    rest = colon == std::string::npos ? std::string() : Text.substr(colon + 1);
  }
  int32_t number = 0;
  // A port is required and must be 1 to 65535, so "host" or "host:" alone fails; Port keeps the
  // digits as given, so "host:080" leaves "080".
  if (Host.empty() || !ParseInt32(rest, 1, 65535, number))
    throw UsageError{Option + ": expected HOST:PORT, got '" + Text + "'"};
  Port = rest;
}

void ParseRange(const std::string& Text, int32_t& Start, int32_t& End) {
  const auto dash = Text.find('-');
  if (dash == std::string::npos || dash == 0 || !ParseInt32(Text.substr(0, dash), 0, INT32_MAX, Start))
    throw UsageError{"--range: expected START-END or START-, got '" + Text + "'"};
  // END of 0 stands for no end: "500-" leaves End at 0.
  End = 0;
  const std::string last = Text.substr(dash + 1);
  // An empty END is the "START-" form; otherwise END must be at least START, so "100-50" fails.
  if (!last.empty() && (!ParseInt32(last, 0, INT32_MAX, End) || End < Start))
    throw UsageError{"--range: expected START-END with END >= START, got '" + Text + "'"};
  // The client sends no Range line for 0-0 and would fetch the whole body.
  if (!last.empty() && Start == 0 && End == 0)
    throw UsageError{"--range: 0-0 cannot be asked for (the client sends no range for it); use 0-1"};
}

// Accepts each name with or without an "LT_" prefix: "TLSv1_2" and "LT_TLSv1_2" both give
// LT_TLSv1_2; matching is case-sensitive.
TSSLType ParseSSLType(const std::string& Text) {
  static const struct {
    const char* name;
    TSSLType type;
  } cTypes[] = {{"all", LT_all},         {"SSLv2", LT_SSLv2},     {"SSLv3", LT_SSLv3},     {"TLSv1", LT_TLSv1},
                {"TLSv1_1", LT_TLSv1_1}, {"TLSv1_2", LT_TLSv1_2}, {"TLSv1_3", LT_TLSv1_3}, {"SSHv2", LT_SSHv2}};
  for (const auto& t : cTypes)
    if (Text == t.name || Text == std::string("LT_") + t.name) return t.type;
  throw UsageError{"--tls: one of all, SSLv2, SSLv3, TLSv1, TLSv1_1, TLSv1_2, TLSv1_3, SSHv2; got '" + Text + "'"};
}

// Exact, case-sensitive match: "1.2" gives LT_TLSv1_2 and "default" gives LT_all.
TSSLType ParseTlsVersion(const std::string& Option, const std::string& Text) {
  static const struct {
    const char* name;
    TSSLType type;
  } cVersions[] = {
      {"1.0", LT_TLSv1}, {"1.1", LT_TLSv1_1}, {"1.2", LT_TLSv1_2}, {"1.3", LT_TLSv1_3}, {"default", LT_all}};
  for (const auto& v : cVersions)
    if (Text == v.name) return v.type;
  throw UsageError{Option + ": one of 1.0, 1.1, 1.2, 1.3, default; got '" + Text + "'"};
}

int32_t ParseSeconds(const std::string& Option, const std::string& Text) {
  // bad builds the exception on demand so each throw quotes both the option and its text.
  const auto bad = [&] { return UsageError{Option + ": expected seconds such as 10 or 2.5, got '" + Text + "'"}; };
  // Only digits and at most one '.' pass, so no sign, exponent, "inf" or "nan" reaches strtod; "."
  // alone is refused, while ".5" and "5." are accepted.
  if (Text.empty() || Text.find_first_not_of("0123456789.") != std::string::npos || Text.find('.') != Text.rfind('.') ||
      Text == ".")
    throw bad();
  // The text is already fully checked, so strtod's end pointer is not needed.
  const double seconds = std::strtod(Text.c_str(), nullptr);
  // Rounds up to whole milliseconds: "2.5" gives 2500 and "0.0001" gives 1, so a tiny positive
  // time never becomes 0.
  const double ms = std::ceil(seconds * 1000.0);
  // Written as !(ms <= INT32_MAX) so that infinity, which strtod returns for a value too large for
  // double, also fails.
  if (!(ms <= INT32_MAX)) throw bad();
  return static_cast<int32_t>(ms);
}

// Options bind to O by reference, so O must outlive App's parsing; the help lists them in the
// order registered here.
void AddOptions(CLI::App& App, Options& O) {
  App.add_option("URL", O.urls, "Addresses to fetch, in order, with one client; {a,b} and [1-3] expand (see -g)")
      ->type_name("URL");
  // allow_extra_args(false) makes each --url take exactly one value, so a following word is not
  // swallowed as another URL.
  App.add_option("--url", O.url_options, "An address to fetch, as the URL arguments (repeatable)")
      ->type_name("URL")
      ->allow_extra_args(false);
  // Read before parsing (ReadConfigArgs); declared for --help.
  App.add_option("-K,--config", O.config_files, "Read options from FILE (\"-\": standard input), curl's syntax")
      ->type_name("FILE")
      ->allow_extra_args(false);
  App.add_flag("-q,--disable", O.no_config, "As the first option: do not read ~/.curlrc");

  // Group names only sort the help output into sections.
  auto* req = "Request";
  App.add_option("-X,--request", O.method, "Request method (default GET, or POST with a body)")
      ->type_name("METHOD")
      ->group(req);
  // Each occurrence is kept in order: the body joins them as given.
  const auto dataOption = [&](const char* Names, DataKind Kind, const char* Help, const char* Type) {
    // add_option_function with trigger_on_parse runs the lambda at each occurrence as CLI11 reads
    // it, so -d and --data-binary mixed on one line stay in command-line order inside the one
    // data_items list, and repeats all survive.
    App.add_option_function<std::string>(
           Names,
           [&O, Kind](const std::string& Arg) {
             O.data_items.push_back({Kind, Arg});
           },
           Help)
        ->type_name(Type)
        ->allow_extra_args(false)
        ->trigger_on_parse()
        ->group(req);
  };
  dataOption("-d,--data", DataKind::Ascii,
             "POST body TEXT, or @FILE (\"@-\": standard input) without its CR and LF; several are joined with &",
             "TEXT|@FILE");
  dataOption("--data-ascii", DataKind::Ascii, "As -d", "TEXT|@FILE");
  dataOption("--data-binary", DataKind::Binary, "POST body TEXT, or @FILE sent byte for byte", "TEXT|@FILE");
  dataOption("--data-raw", DataKind::Raw, "As -d, but a leading @ is a character", "TEXT");
  dataOption("--data-urlencode", DataKind::UrlEncode,
             "POST body part CONTENT, =CONTENT, NAME=CONTENT, @FILE or NAME@FILE, form-encoded", "DATA");
  dataOption("--json", DataKind::Json,
             "JSON body TEXT or @FILE with Content-Type and Accept application/json; several are joined as they are",
             "TEXT|@FILE");
  // Literal is stored with each item so -F and --form-string parts stay interleaved in the order
  // given.
  const auto formOption = [&](const char* Names, bool Literal, const char* Help) {
    App.add_option_function<std::string>(
           Names,
           [&O, Literal](const std::string& Arg) {
             O.form_items.push_back({Arg, Literal});
           },
           Help)
        ->type_name("NAME=CONTENT")
        ->allow_extra_args(false)
        ->trigger_on_parse()
        ->group(req);
  };
  formOption("-F,--form", false,
             "multipart/form-data part (POST): NAME=VALUE, NAME=@FILE (a file part), NAME=<FILE (the value from\n"
             "FILE), with ;type=TYPE and ;filename=NAME; several make one body; files are read as they are sent");
  formOption("--form-string", true, "As -F, with CONTENT taken as it is (no @, < or ;type=)");
  App.add_option("-T,--upload-file", O.upload_file,
                 "PUT FILE as the body (a URL ending in / gets its name); \"-\": standard input, sent chunked")
      ->type_name("FILE")
      ->group(req);
  App.add_flag("-G,--get", O.get, "Send the data of -d and its relatives as the query of a GET")->group(req);
  App.add_option("--data-file", O.data_file, "Request body read from FILE, byte for byte")
      ->type_name("FILE")
      ->group(req);
  App.add_option("--content-type", O.content_type,
                 "Content type of the body (default application/x-www-form-urlencoded, \"\" sends none)")
      ->type_name("TYPE")
      ->group(req);
  // One header per -H, so a header value is never split into a second header.
  App.add_option("-H,--header", O.headers,
                 "Request header \"Name: value\" (replaces a generated one), \"Name:\" (removes it) or \"Name;\"\n"
                 "(sends it empty); repeatable")
      ->type_name("\"NAME: VALUE\"")
      ->allow_extra_args(false)
      ->group(req);
  App.add_option("-u,--user", O.user, "Basic authentication USER:PASS (USER alone: asks for the password)")
      ->type_name("USER[:PASS]")
      ->group(req);
  // netrc and netrcOptional are kept to declare exclusions: --netrc-file may go with --netrc but
  // not with --netrc-optional, and --netrc not with --netrc-optional.
  auto* netrc =
      App.add_flag("-n,--netrc", O.netrc, "Take the login and password for the host from ~/.netrc")->group(req);
  auto* netrcOptional =
      App.add_flag("--netrc-optional", O.netrc_optional, "As --netrc, and the file need not exist")->group(req);
  App.add_option("--netrc-file", O.netrc_file, "As --netrc, with this file")
      ->type_name("FILE")
      ->excludes(netrcOptional)
      ->group(req);
  netrc->excludes(netrcOptional);
  App.add_option("-r,--range", O.range, "Byte range START-END, START- or -LAST (the last LAST bytes)")
      ->type_name("RANGE")
      ->group(req);
  App.add_option("-A,--user-agent", O.user_agent, "User-Agent text (\"\" sends none)")->type_name("TEXT")->group(req);
  App.add_option("-e,--referer", O.referer, "Referer URL sent with the request")->type_name("URL")->group(req);
  App.add_flag("-I,--head", O.head, "Send HEAD and write the status and header lines")->group(req);
  App.add_flag("--http0.9", O.http09, "Take an answer without a status line (HTTP/0.9); refused otherwise")->group(req);
  // --http1.0 and --http1.1 exclude each other; CLI11 reports a usage error when both appear.
  auto* h10 = App.add_flag("--http1.0", O.http10, "Speak HTTP/1.0 (closes after each exchange)")->group(req);
  auto* h11 =
      App.add_flag("--http1.1", O.http11, "Speak HTTP/1.1 (default; keeps the connection between URLs)")->group(req);
  h10->excludes(h11);
  App.add_flag("--http2", O.http2, "Refused: this client speaks HTTP/1.x only")->group(req);
  App.add_flag("--no-keepalive", O.no_keepalive, "Ask for \"Connection: close\"")->group(req);
  App.add_flag("--expect100", O.expect100, "Send \"Expect: 100-continue\" before a body (HTTP/1.1)")->group(req);
  App.add_option("--expect100-timeout", O.expect100_timeout,
                 "Seconds to wait for the answer to --expect100 before the body goes anyway (default 1)")
      ->type_name("SECONDS")
      ->group(req);
  App.add_flag("--compressed", O.compressed, "Ask for gzip, deflate, br or zstd and write the body decoded")
      ->group(req);

  auto* tr = "Transfer";
  auto* v4 = App.add_flag("-4,--ipv4", O.ipv4, "Connect over IPv4 only")->group(tr);
  // CLI11 records an exclusion on both options, so -4 with -6 fails in either order.
  App.add_flag("-6,--ipv6", O.ipv6, "Connect over IPv6 only")->excludes(v4)->group(tr);
  App.add_option("--resolve", O.resolve, "Connect to ADDR for HOST:PORT; Host line and TLS name stay HOST (repeatable)")
      ->type_name("HOST:PORT:ADDR")
      ->allow_extra_args(false)
      ->group(tr);
  App.add_flag("-g,--globoff", O.globoff, "Take {} and [] in URLs literally")->group(tr);
  App.add_flag("-L,--location", O.location, "Follow redirects (301, 302, 303, 307, 308)")->group(tr);
  App.add_flag("--location-trusted", O.location_trusted,
               "Like -L, and send -u, cookies and Authorization to other hosts too")
      ->group(tr);
  App.add_flag("--post301", O.post301, "Keep a POST after a 301")->group(tr);
  App.add_flag("--post302", O.post302, "Keep a POST after a 302")->group(tr);
  App.add_flag("--post303", O.post303, "Keep a POST after a 303")->group(tr);
  // CLI::Range checks the parsed number, so a negative count is refused at parse time.
  App.add_option("--max-redirs", O.max_redirs, "Redirects followed per URL at most (default 20)")
      ->type_name("N")
      ->check(CLI::Range(0, INT32_MAX))
      ->group(tr);
  // CLI::Range(0, 1000) caps N at 1000; larger values fail parsing.
  App.add_option("--retry", O.retry,
                 "Try again up to N times after a reset or timed-out connection, a name not found or an\n"
                 "answer 408, 429, 500, 502, 503 or 504; waits 1 s, 2 s, 4 s... A POST, PATCH or other\n"
                 "non-idempotent request only when none of it was sent")
      ->type_name("N")
      ->check(CLI::Range(0, 1000))
      ->group(tr);
  App.add_option("--retry-delay", O.retry_delay, "Wait SECONDS between tries instead of 1, 2, 4...")
      ->type_name("SECONDS")
      ->group(tr);
  App.add_option("--retry-max-time", O.retry_max_time, "Start no new try SECONDS after the first")
      ->type_name("SECONDS")
      ->group(tr);
  App.add_flag("--retry-all-errors", O.retry_all_errors,
               "Try again after any failure (a POST or another non-idempotent request only\n"
               "when none of it was sent)")
      ->group(tr);
  App.add_flag("--retry-connrefused", O.retry_connrefused, "Count a refused connection as passing")->group(tr);
  // -1 sits below the 0 floor as the wait-forever value.
  App.add_option("--timeout", O.timeout, "Milliseconds each wait may last (default 90000; -1 waits forever)")
      ->type_name("MS")
      ->check(CLI::Range(-1, INT32_MAX))
      ->group(tr);
  App.add_option("-m,--max-time", O.max_time, "Seconds a try of a URL may take, redirects included (fractions allowed)")
      ->type_name("SECONDS")
      ->group(tr);
  App.add_option("--connect-timeout", O.connect_timeout, "Seconds the connection set-up may take")
      ->type_name("SECONDS")
      ->group(tr);
  App.add_option("--limit-rate", O.limit_rate, "Receive at most BYTES per second (k, m, g suffixes)")
      ->type_name("BYTES")
      ->group(tr);
  App.add_option("--limit-send", O.limit_send, "Send at most BYTES per second (k, m, g suffixes)")
      ->type_name("BYTES")
      ->group(tr);
  App.add_flag("-Z,--parallel", O.parallel, "Fetch the URLs at once, each body to its own -o or -O file")->group(tr);
  // The transform rewrites the text before it is stored: 0 becomes "50" and anything above 300
  // becomes "300"; other values pass unchanged.
  App.add_option("--parallel-max", O.parallel_max,
                 "Transfers at once with -Z at most (default 50; more than 300 means 300, 0 the default)")
      ->type_name("N")
      ->check(CLI::Range(0, INT32_MAX))
      ->transform(CLI::Validator(
          [](std::string& Value) {
            // curl's meaning: each transfer has a thread, so there is a ceiling.
            if (const long long n = std::strtoll(Value.c_str(), nullptr, 10); n == 0)
              Value = "50";
            else if (n > 300)
              Value = "300";
            // An empty string tells CLI11 the value is accepted; the edits are made on Value in
            // place.
            return std::string();
          },
          "", "parallel ceiling"))
      ->group(tr);
  // Each -b takes one value, so NAME=VALUE pairs and file names can be mixed across occurrences in
  // one list.
  App.add_option("-b,--cookie", O.cookies,
                 "Preset cookie NAME=VALUE, or a cookie FILE in the Netscape format to read, if it\n"
                 "exists (repeatable)")
      ->type_name("NAME=VALUE|FILE")
      ->allow_extra_args(false)
      ->group(tr);
  App.add_option("-c,--cookie-jar", O.cookie_jar,
                 "Write the cookies to FILE (mode 0600) in the Netscape format at the end")
      ->type_name("FILE")
      ->group(tr);

  auto* prx = "Proxies";
  App.add_option("-x,--proxy", O.proxy,
                 "Proxy [SCHEME://][USER:PASS@]HOST[:PORT]: http (https goes through its CONNECT tunnel),\n"
                 "socks4, socks4a, socks5, socks5h; default port 1080; \"\" ignores the environment")
      ->type_name("URL")
      ->group(prx);
  App.add_option("--noproxy", O.noproxy, "Hosts reached without a proxy: names, addresses, ranges, \"*\"")
      ->type_name("LIST")
      ->group(prx);
  App.add_option("-U,--proxy-user", O.proxy_user, "Proxy Basic authentication USER:PASS")
      ->type_name("USER:PASS")
      ->group(prx);
  // --socks5 and --socks4 exclude each other; each is kept as HOST:PORT text.
  auto* s5 = App.add_option("--socks5", O.socks5, "SOCKS5 proxy HOST:PORT")->type_name("HOST:PORT")->group(prx);
  auto* s4 = App.add_option("--socks4", O.socks4, "SOCKS4 proxy HOST:PORT (SOCKS4a for host names)")
                 ->type_name("HOST:PORT")
                 ->group(prx);
  s5->excludes(s4);
  App.add_option("--socks-user", O.socks_user, "SOCKS5 USER:PASS, or the SOCKS4 user id")
      ->type_name("USER:PASS")
      ->group(prx);
  App.add_flag("--socks-local-resolve", O.socks_local_resolve, "Resolve host names here, not at the proxy")->group(prx);

  auto* tls = "TLS";
  App.add_option("--cacert", O.cacert, "Trusted CA certificates (PEM); default: the system store")
      ->type_name("FILE")
      ->group(tls);
  App.add_flag("-k,--insecure", O.insecure, "Do not verify the server's certificate")->group(tls);
  App.add_option("--cert", O.cert, "Client certificate file")->type_name("FILE")->group(tls);
  App.add_option("--key", O.key, "Client private key file")->type_name("FILE")->group(tls);
  App.add_option("--key-password", O.key_password,
                 "Password of the key or PFX (or set TOLVEX_KEY_PASSWORD to keep it off the process list)")
      ->type_name("PW")
      ->group(tls);
  App.add_option("--pfx", O.pfx, "Client certificate and key as a PKCS#12 file")->type_name("FILE")->group(tls);
  App.add_option("--ciphers", O.ciphers, "Cipher list in OpenSSL syntax")->type_name("LIST")->group(tls);
  App.add_option("--tls", O.tls, "Protocol: all (default), SSLv2, SSLv3, TLSv1, TLSv1_1, TLSv1_2, TLSv1_3, SSHv2")
      ->type_name("SSLTYPE")
      ->group(tls);
  // The last of these counts, as with curl.
  const auto tlsAtLeast = [&](const char* Names, const char* Version, const char* Help) {
    // The callback assigns at each occurrence while parsing, so "--tlsv1.3 --tlsv1.2" leaves
    // tls_min at "1.2".
    App.add_flag_callback(
           Names, [&O, Version] { O.tls_min = Version; }, Help)
        ->trigger_on_parse()
        ->group(tls);
  };
  tlsAtLeast("-1,--tlsv1", "1.0", "Use TLS 1.0 or later");
  tlsAtLeast("--tlsv1.0", "1.0", "Use TLS 1.0 or later");
  tlsAtLeast("--tlsv1.1", "1.1", "Use TLS 1.1 or later");
  tlsAtLeast("--tlsv1.2", "1.2", "Use TLS 1.2 or later");
  tlsAtLeast("--tlsv1.3", "1.3", "Use TLS 1.3");
  App.add_option("--tls-max", O.tls_max, "Use TLS VERSION at most: 1.0, 1.1, 1.2, 1.3 or default")
      ->type_name("VERSION")
      ->group(tls);

  auto* out = "Output";
  // output is kept so -O and --remote-name-all can exclude -o.
  auto* output =
      App.add_option("-o,--output", O.outputs,
                     "Write the bodies to FILE (\"-\": standard output); once per URL gives each its own file")
          ->type_name("FILE")
          ->allow_extra_args(false)
          ->group(out);
  App.add_flag("-O,--remote-name", O.remote_name, "Write each body to the file named by the URL's last path segment")
      ->excludes(output)
      ->group(out);
  App.add_flag("--remote-name-all", O.remote_name_all, "As -O")->excludes(output)->group(out);
  App.add_flag("-J,--remote-header-name", O.remote_header_name,
               "With -O: name the file as the server's Content-Disposition says, never over an existing file")
      ->group(out);
  App.add_option("--output-dir", O.output_dir, "Folder the files of -o and -O go in (their names are taken below it)")
      ->type_name("DIR")
      ->group(out);
  App.add_flag("--create-dirs", O.create_dirs, "Create the missing folders of the -o and -O files (mode 0750)")
      ->group(out);
  App.add_option("-C,--continue-at", O.continue_at,
                 "Resume: ask for the body from OFFSET on (\"-\": the output file's size) and append it")
      ->type_name("OFFSET")
      ->group(out);
  App.add_option("--max-filesize", O.max_filesize,
                 "Fail (exit status 63) rather than write a body larger than BYTES (k, m, g suffixes)")
      ->type_name("BYTES")
      ->group(out);
  App.add_flag("-i,--include", O.include, "Write the status and header lines before each body")->group(out);
  App.add_flag("-V,--version", O.version, "Print the versions of the program, the library, OpenSSL and zlib")
      ->group(out);
  // fail is kept so --fail-with-body can exclude -f.
  auto* fail =
      App.add_flag("-f,--fail", O.fail, "Treat an HTTP status of 400 or more as a failure (exit 22), write no body")
          ->group(out);
  App.add_flag("--fail-with-body", O.fail_with_body, "Like -f, but write the body of the failed answer")
      ->excludes(fail)
      ->group(out);
  App.add_flag("-s,--silent", O.silent, "No progress bar and no error messages")->group(out);
  App.add_flag("-S,--show-error", O.show_error, "With -s, still print error messages")->group(out);
  App.add_flag("--no-progress-meter", O.no_progress_meter, "No progress bar; messages still show")->group(out);
  App.add_flag("-N,--no-buffer", O.no_buffer, "Write each piece of a body out as it arrives")->group(out);
  App.add_flag("-#,--progress-bar", O.progress_bar, "Show the progress bar even when standard error is no terminal")
      ->group(out);
  App.add_flag("-v,--verbose", O.verbose, "Show the exchange on standard error: * notes, > request head, < answer head")
      ->group(out);
  App.add_flag("--socket-events", O.socket_events, "Print every socket status event to standard error")->group(out);
  App.add_option("--trace", O.trace, "Write every byte sent and received, as hex and text, to FILE (\"-\": stdout)")
      ->type_name("FILE")
      ->group(out);
  App.add_option("--trace-ascii", O.trace_ascii, "Like --trace, as text only")->type_name("FILE")->group(out);
  App.add_flag("--peer-cert", O.peer_cert, "Print the TLS peer's subject, issuer, serial and fingerprint")->group(out);
  App.add_option("-w,--write-out", O.write_out,
                 "After each URL print FORMAT: %{http_code}, %{time_total}, %header{NAME}, %{json}...;\n"
                 "@FILE or @- reads it")
      ->type_name("FORMAT")
      ->group(out);
}

}  // namespace tolvexget
