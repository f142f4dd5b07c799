// tolvexget: fetch URLs from the command line with THTTPSend.
//
// All URLs go through one client object, in order, so cookies and kept-alive
// connections carry over from one exchange to the next. Every option maps
// onto a setting of the client, of its socket or of the socket's TLS plugin.
//
// Exit status: 0 when every exchange completed at the transport level (any
// HTTP status), 1 when one failed, 2 for a usage error.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "blcksock.h"
#include "httpsend.h"
#include "tolvexstartup.h"

using namespace tolvex;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct UsageError {
  std::string message;
};

struct Options {
  std::vector<std::string> urls;
  std::string method;
  std::optional<std::string> data;
  std::string data_file;
  std::optional<std::string> content_type;
  std::vector<std::string> headers;
  std::string user;
  std::string range;
  bool http09 = false, http10 = false, http11 = false;
  bool no_keepalive = false;
  bool expect100 = false;
  int32_t timeout = -2;  // -2: keep the client's default

  std::string proxy, proxy_user;
  std::string socks5, socks4, socks_user;
  bool socks_local_resolve = false;

  std::string cacert;
  bool insecure = false;
  std::string cert, key, key_password, pfx, ciphers, tls;

  std::string limit_rate, limit_send;
  std::vector<std::string> cookies;

  std::string output;
  bool include = false;
  bool verbose = false;
  bool peer_cert = false;
  bool write_out = false;
};

// "name:rest" split at the first colon; no colon leaves rest empty.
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

// A byte rate: digits with an optional k, m or g suffix (powers of 1024).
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

// HOST:PORT, with the host in brackets for an IPv6 literal ("[::1]:1080").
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

// START-END or START-.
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

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError{"--data-file: cannot read '" + path + "': " + std::strerror(errno)};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* ReasonName(THookSocketReason reason) {
  static const char* const kNames[] = {"HR_ResolvingBegin", "HR_ResolvingEnd", "HR_SocketCreate", "HR_SocketClose",
                                       "HR_Bind",           "HR_Connect",      "HR_CanRead",      "HR_CanWrite",
                                       "HR_Listen",         "HR_Accept",       "HR_ReadCount",    "HR_WriteCount",
                                       "HR_Wait",           "HR_Error"};
  return reason < std::size(kNames) ? kNames[reason] : "HR_?";
}

// What the peer-certificate report shows, taken while the session is up:
// with HTTP/1.0 the connection (and its TLS session) is gone when the
// exchange returns.
struct PeerCert {
  bool taken = false;
  std::string subject, issuer, fingerprint;
  int32_t serial = -1;
};

// Everything one run needs besides the client.
struct Run {
  Options opt;
  std::string body;  // request body, the same for every URL
  bool has_body = false;
  std::vector<std::string> header_lines;
  int32_t range_start = 0, range_end = 0;
  std::string method;
  FILE* out = stdout;
  PeerCert peer;
};

void PrepareClient(Run& run, THTTPSend& http) {
  const Options& o = run.opt;
  if (o.http09) http.SetProtocol("0.9");
  if (o.http10) http.SetProtocol("1.0");
  if (o.http11) http.SetProtocol("1.1");
  if (o.no_keepalive) http.SetKeepAlive(false);
  if (o.expect100) http.SetStatus100(true);
  TTCPBlockSocket* sock = http.Sock();
  if (o.timeout != -2) {
    http.SetTimeout(o.timeout);
    // The proxy handshakes wait with their own timeouts.
    sock->SetSocksTimeout(o.timeout);
    sock->SetHTTPTunnelTimeout(o.timeout);
  }
  if (!o.user.empty()) {
    std::string user, pass;
    SplitUserPass(o.user, user, pass);
    http.SetUsername(user);
    http.SetPassword(pass);
  }
  if (!o.proxy.empty()) {
    std::string host, port;
    ParseHostPort("--proxy", o.proxy, host, port);
    http.SetProxyHost(host);
    http.SetProxyPort(port);
    std::string user, pass;
    SplitUserPass(o.proxy_user, user, pass);
    http.SetProxyUser(user);
    http.SetProxyPass(pass);
  }
  const std::string& socks = o.socks5.empty() ? o.socks4 : o.socks5;
  if (!socks.empty()) {
    std::string host, port;
    ParseHostPort(o.socks5.empty() ? "--socks4" : "--socks5", socks, host, port);
    sock->SetSocksIP(host);
    sock->SetSocksPort(port);
    sock->SetSocksType(o.socks5.empty() ? ST_Socks4 : ST_Socks5);
    std::string user, pass;
    SplitUserPass(o.socks_user, user, pass);
    sock->SetSocksUsername(user);
    sock->SetSocksPassword(pass);
    sock->SetSocksResolver(!o.socks_local_resolve);
  }
  if (!o.limit_rate.empty()) sock->SetMaxRecvBandwidth(ParseRate("--limit-rate", o.limit_rate));
  if (!o.limit_send.empty()) sock->SetMaxSendBandwidth(ParseRate("--limit-send", o.limit_send));

  TCustomSSL* ssl = sock->SSL();
  if (!o.cacert.empty()) ssl->SetCertCAFile(o.cacert);
  if (o.insecure) ssl->SetVerifyCert(false);
  if (!o.cert.empty()) ssl->SetCertificateFile(o.cert);
  if (!o.key.empty()) ssl->SetPrivateKeyFile(o.key);
  if (!o.pfx.empty()) ssl->SetPFXfile(o.pfx);
  if (!o.key_password.empty()) {
    ssl->SetKeyPassword(o.key_password);
  } else if (const char* env = std::getenv("TOLVEX_KEY_PASSWORD")) {
    ssl->SetKeyPassword(env);
  }
  if (!o.ciphers.empty()) ssl->SetCiphers(o.ciphers);
  if (!o.tls.empty()) ssl->SetSSLType(ParseSSLType(o.tls));

  for (const auto& cookie : o.cookies) {
    if (cookie.find('=') == std::string::npos || cookie[0] == '=')
      throw UsageError{"--cookie: expected NAME=VALUE, got '" + cookie + "'"};
    http.Cookies().push_back(cookie);
  }

  const bool verbose = o.verbose, want_peer = o.peer_cert;
  PeerCert* peer = &run.peer;
  if (verbose || want_peer) {
    sock->SetOnStatus(
        [verbose, want_peer, peer](TBlockSocket* sender, THookSocketReason reason, const std::string& value) {
          if (verbose) std::fprintf(stderr, "* %s %s\n", ReasonName(reason), value.c_str());
          if (!want_peer || peer->taken) return;
          auto* tcp = dynamic_cast<TTCPBlockSocket*>(sender);
          TCustomSSL* ssl = tcp ? tcp->SSL() : nullptr;
          if (ssl == nullptr || !ssl->SSLEnabled()) return;
          peer->taken = true;
          peer->subject = ssl->GetPeerSubject();
          peer->issuer = ssl->GetPeerIssuer();
          peer->serial = ssl->GetPeerSerialNo();
          peer->fingerprint = ssl->GetPeerFingerprint();
        });
  }
}

// Sets the request side again: the previous exchange cleared it.
void PrepareRequest(Run& run, THTTPSend& http) {
  http.Clear();
  for (const auto& line : run.header_lines) http.Headers().push_back(line);
  if (run.has_body) {
    if (!run.body.empty()) http.Document().Write(run.body.data(), static_cast<int32_t>(run.body.size()));
    if (run.opt.content_type) http.SetMimeType(*run.opt.content_type);
  }
  http.SetRangeStart(run.range_start);
  http.SetRangeEnd(run.range_end);
}

bool WriteAll(FILE* out, const char* data, size_t size) { return size == 0 || std::fwrite(data, 1, size, out) == size; }

bool StartsWithHttp(const std::string& line) {
  return line.size() >= 5 && (line[0] == 'H' || line[0] == 'h') && (line[1] == 'T' || line[1] == 't') &&
         (line[2] == 'T' || line[2] == 't') && (line[3] == 'P' || line[3] == 'p') && line[4] == '/';
}

// One exchange; false when the output could not be written (a reason to stop).
bool FetchOne(Run& run, THTTPSend& http, const std::string& url, bool& ok) {
  PrepareRequest(run, http);
  run.peer = PeerCert{};
  ok = http.HTTPMethod(run.method, url);
  TTCPBlockSocket* sock = http.Sock();

  bool written = true;
  // A call that failed before a response leaves the request lines in Headers().
  if (run.opt.include && !http.Headers().empty() && StartsWithHttp(http.Headers().front())) {
    std::string block;
    for (const auto& line : http.Headers()) block += line + "\r\n";
    written = WriteAll(run.out, block.data(), block.size());
  }
  // What arrived of a failed body is written too: nothing is dropped.
  TMemoryStream& doc = http.Document();
  const int64_t body_size = doc.Size();
  if (written) written = WriteAll(run.out, doc.Memory(), static_cast<size_t>(body_size));
  if (written && run.out != stdout) written = std::fflush(run.out) == 0;
  // The client keeps the body in memory; release it before the next URL.
  doc.Clear();
  std::string().swap(doc.Data());

  std::string error_desc = http.RequestError();
  int32_t error = sock->LastError();
  if (error_desc.empty()) {
    error_desc = sock->LastErrorDesc();
    if (error_desc.empty() && error != 0) error_desc = TBlockSocket::GetErrorDesc(error);
  }
  if (!ok) {
    if (!http.RequestError().empty())
      std::fprintf(stderr, "tolvexget: %s: %s\n", url.c_str(), error_desc.c_str());
    else
      std::fprintf(stderr, "tolvexget: %s: error %d: %s\n", url.c_str(), static_cast<int>(error), error_desc.c_str());
  }

  if (run.opt.peer_cert) {
    if (run.peer.taken) {
      std::printf("peer_subject: %s\npeer_issuer: %s\npeer_serial: %d\npeer_fingerprint: %s\n",
                  run.peer.subject.c_str(), run.peer.issuer.c_str(), static_cast<int>(run.peer.serial),
                  run.peer.fingerprint.c_str());
    } else {
      std::printf("peer_subject: (no TLS session)\n");
    }
  }
  if (run.opt.write_out) {
    std::printf(
        "result_code: %d\nresult_string: %s\ndownload_size: %d\nupload_size: %d\nbody_size: %lld\n"
        "last_error: %d\nlast_error_desc: %s\n",
        static_cast<int>(http.ResultCode()), http.ResultString().c_str(), static_cast<int>(http.DownloadSize()),
        static_cast<int>(http.UploadSize()), static_cast<long long>(body_size), static_cast<int>(error),
        error_desc.c_str());
  }
  if (run.opt.peer_cert || run.opt.write_out) std::fflush(stdout);
  return written;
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
  auto* h09 = app.add_flag("--http0.9", o.http09, "Send only the request line, without a version")->group(req);
  auto* h10 = app.add_flag("--http1.0", o.http10, "Speak HTTP/1.0 (default; closes after each exchange)")->group(req);
  auto* h11 = app.add_flag("--http1.1", o.http11, "Speak HTTP/1.1 (keeps the connection between URLs)")->group(req);
  h09->excludes(h10)->excludes(h11);
  h10->excludes(h11);
  app.add_flag("--no-keepalive", o.no_keepalive, "Ask for \"Connection: close\"")->group(req);
  app.add_flag("--expect100", o.expect100, "Send \"Expect: 100-continue\" before a body (HTTP/1.1)")->group(req);
  app.add_option("--timeout", o.timeout, "Milliseconds each wait may last (default 90000; -1 waits forever)")
      ->type_name("MS")
      ->check(CLI::Range(-1, INT32_MAX))
      ->group(req);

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

  auto* tr = "Transfer";
  app.add_option("--limit-rate", o.limit_rate, "Receive at most BYTES per second (k, m, g suffixes)")
      ->type_name("BYTES")
      ->group(tr);
  app.add_option("--limit-send", o.limit_send, "Send at most BYTES per second (k, m, g suffixes)")
      ->type_name("BYTES")
      ->group(tr);
  app.add_option("--cookie", o.cookies, "Preset cookie NAME=VALUE (repeatable)")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false)
      ->group(tr);

  auto* out = "Output";
  app.add_option("-o,--output", o.output, "Write the bodies to FILE instead of standard output")
      ->type_name("FILE")
      ->group(out);
  app.add_flag("-i,--include", o.include, "Write the status and header lines before each body")->group(out);
  app.add_flag("-v,--verbose", o.verbose, "Print every socket status event to standard error")->group(out);
  app.add_flag("--peer-cert", o.peer_cert, "Print the TLS peer's subject, issuer, serial and fingerprint")->group(out);
  app.add_flag("-w,--write-out", o.write_out, "Print result code, reason, sizes and the last error after each exchange")
      ->group(out);
}

int RunAll(Options& o) {
  Run run;
  run.opt = o;
  if (o.data) {
    run.body = *o.data;
    run.has_body = true;
  } else if (!o.data_file.empty()) {
    run.body = ReadWholeFile(o.data_file);
    run.has_body = true;
  }
  if (run.body.size() > static_cast<size_t>(INT32_MAX)) throw UsageError{"the request body is larger than 2 GiB"};
  run.method = !o.method.empty() ? o.method : run.has_body ? "POST" : "GET";
  for (const auto& h : o.headers) {
    if (h.find(':') == std::string::npos) throw UsageError{"--header: expected \"Name: value\", got '" + h + "'"};
    run.header_lines.push_back(h);
  }
  if (!o.range.empty()) ParseRange(o.range, run.range_start, run.range_end);
  for (const auto& url : o.urls)
    if (url.empty()) throw UsageError{"an empty URL"};

  // Settings are checked before anything goes out or an output file exists.
  THTTPSend http;
  PrepareClient(run, http);

  std::unique_ptr<FILE, int (*)(FILE*)> file(nullptr, std::fclose);
  if (!o.output.empty()) {
    file.reset(std::fopen(o.output.c_str(), "wb"));
    if (!file) {
      std::fprintf(stderr, "tolvexget: cannot write '%s': %s\n", o.output.c_str(), std::strerror(errno));
      return kExitFailed;
    }
    run.out = file.get();
  }

  int status = kExitOk;
  for (const auto& url : o.urls) {
    bool ok = false;
    if (!FetchOne(run, http, url, ok)) {
      std::fprintf(stderr, "tolvexget: writing the output failed: %s\n", std::strerror(errno));
      return kExitFailed;
    }
    if (!ok) status = kExitFailed;
  }
  if (std::fflush(run.out) != 0) {
    std::fprintf(stderr, "tolvexget: writing the output failed: %s\n", std::strerror(errno));
    return kExitFailed;
  }
  if (file && std::fclose(file.release()) != 0) {
    std::fprintf(stderr, "tolvexget: closing '%s' failed: %s\n", o.output.c_str(), std::strerror(errno));
    return kExitFailed;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Fetches URLs with the Tolvex HTTP client, one client for all of them: cookies and kept-alive\n"
      "connections carry over. Exit status 0 when every exchange completed (any HTTP status),\n"
      "1 when one failed, 2 for a usage error.",
      "tolvexget"};
  app.footer(
      "The environment variable TOLVEX_KEY_PASSWORD stands in for --key-password.\n"
      "Several URLs: the bodies follow one another on the output; -i, -w and --peer-cert\n"
      "print their part for each URL.");
  Options options;
  AddOptions(app, options);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  try {
    TTolvexStartup startup;
    return RunAll(options);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tolvexget: %s\nRun with --help for more information.\n", e.message.c_str());
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvexget: %s\n", e.what());
    return kExitFailed;
  }
}
