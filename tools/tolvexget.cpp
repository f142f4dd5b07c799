// tolvexget: fetch URLs from the command line with THTTPSend.
//
// All URLs go through one client object, in order, so cookies and kept-alive
// connections carry over from one exchange to the next; with -Z each worker
// thread has a client of its own. Every option maps onto a setting of the
// client, of its socket or of the socket's TLS plugin; redirects, retries
// and decoding are done here, between and after exchanges.
//
// Exit status: 0 when every exchange completed at the transport level (any
// HTTP status unless -f), otherwise curl's number for what went wrong.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <tolvex/blcksock.h>
#include <tolvex/httpcookie.h>
#include <tolvex/httpform.h>
#include <tolvex/httpsend.h>
#include <tolvex/ssl_openssl_lib.h>
#include <tolvex/tolvexlocation.h>
#include <tolvex/tolvexstartup.h>
#include <tolvex/tolvexutil.h>
#include <zlib.h>
#include "tolvexget_decode.h"
#include "tolvexget_glob.h"
#include "tolvexget_options.h"
#include "tolvexget_output.h"
#include "tolvexget_request.h"
#include "tolvexget_route.h"
#include "tolvexget_status.h"
#include "tolvexget_trace.h"
#include "tolvexget_url.h"
#include "tolvexget_writeout.h"

using namespace tolvex;
using namespace tolvexget;

namespace {

// The output name that means standard output, as with curl.
constexpr const char* cStdoutName = "-";
// Where -O -J writes the body of a URL that names no file until the answer
// names one (only its temporary file is ever made).
constexpr const char* cUnnamed = ".tolvexget-unnamed";

std::string ReadWholeFile(const std::string& Option, const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) throw UsageError{Option + ": cannot read '" + Path + "': " + std::strerror(errno)};
  // In blocks: byte by byte through the stream buffer cost more than the
  // upload of a large body.
  std::ostringstream text;
  if (in.peek() != std::ifstream::traits_type::eof()) text << in.rdbuf();
  return std::move(text).str();
}

bool ParseInt64(const std::string& Text, int64_t& Out) {
  if (Text.empty() || Text.size() > 18 || Text.find_first_not_of("0123456789") != std::string::npos) return false;
  Out = std::stoll(Text);
  return true;
}

// A size with an optional k, m or g suffix (powers of 1024).
int64_t ParseBytes(const std::string& Option, const std::string& Text) {
  std::string digits = Text;
  int64_t scale = 1;
  if (!digits.empty() && std::strchr("kKmMgG", digits.back()) != nullptr) {
    const char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(digits.back())));
    scale = unit == 'k' ? 1024 : unit == 'm' ? 1024 * 1024 : int64_t{1024} * 1024 * 1024;
    digits.pop_back();
  }
  int64_t value = 0;
  if (!ParseInt64(digits, value) || value > INT64_MAX / scale)
    throw UsageError{Option + ": expected a size in bytes (k, m, g suffixes), got '" + Text + "'"};
  return value * scale;
}

// A relative -o or -O name goes into --output-dir.
std::string InOutputDir(const Options& O, const std::string& Path) {
  if (O.output_dir.empty() || Path.empty() || Path == cStdoutName) return Path;
  return O.output_dir + (O.output_dir.back() == '/' ? "" : "/") + Path;
}

// --create-dirs: the folders a file needs, each made as curl makes them.
void MakeParentDirs(const std::string& Path) {
  for (size_t at = Path.find('/', 1); at != std::string::npos; at = Path.find('/', at + 1)) {
    const std::string dir = Path.substr(0, at);
    if (::mkdir(dir.c_str(), 0750) != 0 && errno != EEXIST)
      throw UsageError{"--create-dirs: cannot create '" + dir + "': " + std::strerror(errno)};
  }
}

// "-" is standard input. A file the body needs and cannot have is exit 26.
std::string ReadInput(const std::string& Path) {
  if (Path == "-") {
    std::string text;
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), stdin)) > 0) text.append(buffer, n);
    if (std::ferror(stdin)) throw ReadError{"cannot read standard input: " + std::string(std::strerror(errno))};
    return text;
  }
  std::ifstream in(Path, std::ios::binary);
  if (!in) throw ReadError{"cannot read '" + Path + "': " + std::strerror(errno)};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// -u USER without a password: asked for on the terminal, not echoed, as curl does.
std::string AskPassword(const std::string& User) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  const int in = fd >= 0 ? fd : STDIN_FILENO;
  const std::string prompt = "Enter host password for user '" + User + "':";
  const int promptFd = fd >= 0 ? fd : STDERR_FILENO;
  (void)!::write(promptFd, prompt.data(), prompt.size());
  termios saved{};
  const bool terminal = ::tcgetattr(in, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(in, TCSAFLUSH, &quiet);
  }
  std::string password;
  char c = 0;
  while (::read(in, &c, 1) == 1 && c != '\n' && password.size() < 4096) password += c;
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (terminal) ::tcsetattr(in, TCSAFLUSH, &saved);
  (void)!::write(promptFd, "\n", 1);
  if (fd >= 0) ::close(fd);
  return password;
}

const char* ReasonName(THookSocketReason Reason) {
  static const char* const cNames[] = {"HR_ResolvingBegin", "HR_ResolvingEnd", "HR_SocketCreate", "HR_SocketClose",
                                       "HR_Bind",           "HR_Connect",      "HR_CanRead",      "HR_CanWrite",
                                       "HR_Listen",         "HR_Accept",       "HR_ReadCount",    "HR_WriteCount",
                                       "HR_Wait",           "HR_Error"};
  return Reason < std::size(cNames) ? cNames[Reason] : "HR_?";
}

std::string UpperCase(std::string Text) {
  for (char& c : Text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Text;
}

std::string LowerCase(std::string Text) {
  for (char& c : Text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Text;
}

bool StartsWithNoCase(const std::string& Text, const char* Prefix) {
  const size_t n = std::strlen(Prefix);
  if (Text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(Text[i])) != std::tolower(static_cast<unsigned char>(Prefix[i])))
      return false;
  return true;
}

// The value of the last header line named Name (given with its colon).
std::string HeaderValue(const TStringList& Headers, const char* Name) {
  std::string value;
  for (const auto& line : Headers) {
    if (!StartsWithNoCase(line, Name)) continue;
    value = line.substr(std::strlen(Name));
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t");
    value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  }
  return value;
}

bool IsRedirect(int32_t Code) { return Code == 301 || Code == 302 || Code == 303 || Code == 307 || Code == 308; }

// Methods whose repetition has the effect of one request (RFC 9110 9.2.2).
bool IsIdempotent(const std::string& Method) {
  for (const char* m : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
    if (Method == m) return true;
  return false;
}

bool IsRetryStatus(int32_t Code) {
  return Code == 408 || Code == 429 || Code == 500 || Code == 502 || Code == 503 || Code == 504;
}

// Refused, reset, aborted or timed out: another try may get through.
bool IsRetryError(int32_t Error) {
  return Error == WSAECONNREFUSED || Error == WSAECONNRESET || Error == WSAECONNABORTED || Error == WSAETIMEDOUT;
}

// What the peer-certificate report shows, taken while the session is up:
// with HTTP/1.0 the connection (and its TLS session) is gone when the
// exchange returns.
struct PeerCert {
  bool taken = false;
  std::string subject, issuer, fingerprint;
  int32_t serial = -1;
};

// What a run derives from the options once, shared by every worker.
struct Settings {
  Options opt;
  std::string write_out;                       // the -w format, read from its file for @FILE
  std::map<std::string, std::string> resolve;  // --resolve, by "host:port"
  std::string body;                            // request body, the same for every URL
  bool has_body = false;
  std::vector<FormPart> form;  // -F: the parts
  std::string form_stdin;      // what -F NAME=@- or NAME=<- read
  std::string upload;          // -T: the file, "-" for standard input
  std::vector<std::string> header_lines;
  std::string content_type;  // "" sends none
  bool own_user_agent = false;
  std::string user, password;  // -u, with the password asked for when it was left out
  std::string netrc;           // the .netrc text, when one is used
  std::vector<std::string> preset_cookies;
  std::vector<std::string> cookie_files;  // their text, read before anything goes out
  int32_t range_start = 0, range_end = 0;
  int64_t max_filesize = -1;  // -1: no limit
  int64_t continue_at = -1;   // -C OFFSET; -2 for "-"; -1: none
  std::string method;
  int32_t max_time_ms = 0, connect_timeout_ms = 0;
  int32_t expect100_timeout_ms = 1000;
  int32_t retry_delay_ms = 0, retry_max_time_ms = 0;
  bool progress = false;
};

// Messages from every worker go through here, one whole message at a time.
class Reporter {
public:
  explicit Reporter(bool Quiet) : quiet_(Quiet) {}
  void Error(const std::string& Text) {
    if (quiet_) return;
    // Messages carry a server's words (its reason phrase, a Location): its
    // control bytes would reach the terminal as escape sequences.
    std::string shown = Text;
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "tolvexget: %s\n", shown.c_str());
  }
  // Standard output for the reports of -w and --peer-cert; false once a
  // write failed.
  bool Print(const std::string& Text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::fwrite(Text.data(), 1, Text.size(), stdout) != Text.size() || std::fflush(stdout) != 0 ||
        std::ferror(stdout)) {
      if (!stdout_failed_ && !quiet_)
        std::fprintf(stderr, "tolvexget: writing the output failed: %s\n", std::strerror(errno));
      stdout_failed_ = true;
    }
    return !stdout_failed_;
  }
  bool StdoutFailed() const { return stdout_failed_; }
  // -w: the pieces for standard error go there, the rest as Print.
  bool PrintPieces(const std::vector<WriteOutPiece>& Pieces) {
    bool ok = true;
    for (const auto& p : Pieces) {
      if (!p.to_stderr) {
        ok = Print(p.text) && ok;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      std::fwrite(p.text.data(), 1, p.text.size(), stderr);
      std::fflush(stderr);
    }
    return ok;
  }

private:
  std::mutex mutex_;
  bool quiet_;
  std::atomic<bool> stdout_failed_{false};
};

// One client and everything an exchange needs around it. One per thread.
class Fetcher {
public:
  Fetcher(const Settings& Config, Reporter& Sink, TTraceSink& Trace)
      : s_(Config), r_(Sink), trace_(Trace), wire_(Trace), progress_(stderr) {
    PrepareClient();
  }

  // One URL with its redirects and retries, its body to out. False when it
  // failed; OutputBroken() tells whether the output itself failed.
  bool Fetch(const std::string& Url, TOutput& Out);
  bool OutputBroken() const { return output_broken_; }
  // -J: the file name the last answer's Content-Disposition gives ("": none).
  std::string HeaderFileName() const { return DispositionName(HeaderValue(http_.Headers(), "content-disposition:")); }
  // The exit status of the last Fetch.
  int Status() const { return status_; }
  // Whether the output holds a body to keep (--fail-with-body keeps one
  // that failed).
  bool KeptBody() const { return kept_body_; }
  // -C: the next Fetch asks for the body from Offset on (0: all of it).
  void ResumeFrom(int64_t Offset) { resume_from_ = Offset; }
  const TCookieJar& Jar() const { return http_.CookieJar(); }

private:
  // One request of a redirect chain.
  struct Hop {
    std::string method, url;
    bool body = false;         // the request body goes with it
    bool credentials = false;  // -u, Authorization and Cookie lines go with it
  };
  // How one try of a URL ended.
  struct Attempt {
    bool ok = false;
    bool retryable = false;
    int32_t retry_after = 0;  // seconds the server asked for
    int status = cExitOk;     // what the exit status becomes
    bool sent = false;        // a byte of the request went out
    bool refused = false;     // the connection was refused
    std::string error;
  };
  enum class Verdict { Deliver, Redirect, Retry, HttpFail, Skip };

  // Takes the response body as it arrives and passes it on: decoded, after
  // the header lines, or not at all when the answer is not the one to keep.
  class BodyStream : public TStream {
  public:
    explicit BodyStream(Fetcher& Owner) : owner_(Owner) {}
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void* Buffer, int32_t Count) override {
      return owner_.BodyArrived(static_cast<const char*>(Buffer), static_cast<size_t>(Count)) ? Count : 0;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { return owner_.body_size_; }
    int64_t Size() const override { return owner_.body_size_; }
    void SetSize(int64_t) override {}
    int32_t DirectHandle(int64_t& Room) override { return owner_.DirectHandle(Room); }
    bool DirectWritten(int64_t Count, const std::string& Error) override { return owner_.DirectWritten(Count, Error); }

  private:
    Fetcher& owner_;
  };

  void PrepareClient();
  // False with A saying why when the body cannot be had (exit 26).
  bool PrepareRequest(const Hop& Next, Attempt& A);
  // -F and -T bodies, read as they are sent.
  bool PrepareStreamBody(Attempt& A);
  bool Route(const Hop& Next, std::string& Target, Attempt& A);
  Attempt TryOnce(const std::string& Url, TOutput& Out, bool MayRetry);
  Verdict Judge(bool MayRetry) const;
  Attempt TransportFailure() const;
  bool WriteHeaders(TOutput& Out);
  // One exchange with its body delivered; false with a saying why.
  bool Exchange(const Hop& Next, TOutput& Out, bool MayRetry, Attempt& A);
  void Decide();
  bool BodyArrived(const char* Data, size_t Size);
  // The output's handle for a body that needs no more than to be written:
  // the client then moves it there inside the kernel.
  int32_t DirectHandle(int64_t& Room);
  bool DirectWritten(int64_t Count, const std::string& Error);
  bool DeliveryFailed(const std::string& Why, int Status);
  bool TooLarge(int64_t Declared);
  bool Report(int64_t BodySize);
  void OnStatus(TBlockSocket* Sender, THookSocketReason Reason, const std::string& Value);
  void OnWire(bool Writing, const void* Buffer, int32_t Len);
  void DescribeTls();
  double Elapsed() const;
  void FillInfo();

  const Settings& s_;
  Reporter& r_;
  TTraceSink& trace_;
  TWire wire_;
  THTTPSend http_;
  PeerCert peer_;
  TProgress progress_;
  bool progress_on_ = false;
  bool output_broken_ = false;
  int64_t resume_from_ = 0;
  int64_t deadline_ = 0;
  BodyStream stream_{*this};
  std::unique_ptr<TMultipartForm> form_;
  std::unique_ptr<TFileStream> upload_;
  bool stdin_sent_ = false;

  // The exchange under way.
  TOutput* out_ = nullptr;
  bool may_retry_ = false;
  bool decided_ = false;
  Verdict verdict_ = Verdict::Deliver;
  std::unique_ptr<TContentDecoder> decoder_;
  std::string delivery_error_;
  int delivery_status_ = cExitOk;
  int64_t body_size_ = 0;

  // What -w, -v and the exit status learn about the transfer under way.
  TransferInfo info_;
  int status_ = cExitOk;
  bool kept_body_ = false;
  std::chrono::steady_clock::time_point start_;
  std::string url_now_, method_now_, resolving_name_;  // the hop's address; the name being resolved
  double resolved_at_ = -1;
  bool tcp_connected_ = false, route_ready_ = false, tls_wanted_ = false, tls_described_ = false;
  bool socket_closed_ = false;
  bool hop_sent_ = false, hop_received_ = false;
  int64_t hop_head_bytes_ = 0;    // request head bytes before this hop
  int64_t hop_answer_bytes_ = 0;  // answer head bytes before this hop
  int32_t redirects_ = 0;
};

double Fetcher::Elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void Fetcher::OnStatus(TBlockSocket* Sender, THookSocketReason Reason, const std::string& Value) {
  if (s_.opt.socket_events) std::fprintf(stderr, "* %s %s\n", ReasonName(Reason), Value.c_str());
  switch (Reason) {
    case HR_ResolvingBegin:
      resolving_name_ = Value.substr(0, Value.rfind(':'));
      // A new connection begins; the closed one's stages no longer count.
      if (socket_closed_) {
        tcp_connected_ = route_ready_ = tls_described_ = socket_closed_ = false;
        wire_.NewConnection();
      }
      break;
    case HR_ResolvingEnd:
      resolved_at_ = Elapsed();
      break;
    case HR_SocketCreate:
      tcp_connected_ = route_ready_ = tls_described_ = socket_closed_ = false;
      wire_.NewConnection();
      break;
    case HR_SocketClose:
      // How far the closed connection came still explains its failure.
      socket_closed_ = true;
      break;
    case HR_Connect: {
      const std::string ip = Sender->GetRemoteSinIP();
      const int32_t port = Sender->GetRemoteSinPort();
      const std::string shownIp = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
      if (Sender->LastError() != 0) {
        trace_.Info("  Trying " + resolving_name_ + "...");
        break;
      }
      trace_.Info("  Trying " + shownIp + ":" + std::to_string(port) + "...");
      trace_.Info("Connected to " + resolving_name_ + " (" + ip + ") port " + std::to_string(port));
      tcp_connected_ = true;
      info_.time_namelookup = resolved_at_ >= 0 ? resolved_at_ : Elapsed();
      info_.time_connect = Elapsed();
      ++info_.num_connects;
      info_.remote_ip = ip;
      info_.remote_port = port;
      info_.local_ip = Sender->GetLocalSinIP();
      info_.local_port = Sender->GetLocalSinPort();
      break;
    }
    default:
      break;
  }
  if (!s_.opt.peer_cert || peer_.taken) return;
  auto* tcp = dynamic_cast<TTCPBlockSocket*>(Sender);
  TCustomSSL* tls = tcp ? tcp->SSL() : nullptr;
  if (tls == nullptr || !tls->SSLEnabled()) return;
  peer_.taken = true;
  peer_.subject = tls->GetPeerSubject();
  peer_.issuer = tls->GetPeerIssuer();
  peer_.serial = tls->GetPeerSerialNo();
  peer_.fingerprint = tls->GetPeerFingerprint();
}

void Fetcher::DescribeTls() {
  tls_described_ = true;
  TCustomSSL* tls = http_.Sock()->SSL();
  info_.time_appconnect = Elapsed();
  info_.ssl_verify_result = tls->VerifyCert() ? tls->GetVerifyCert() : 0;
  if (!trace_.On()) return;
  trace_.Info("SSL connection using " + tls->GetSSLVersion() + " / " + tls->GetCipherName());
  trace_.Info("Server certificate:");
  trace_.Info(" subject: " + tls->GetPeerSubject());
  trace_.Info(" issuer: " + tls->GetPeerIssuer());
  if (!tls->VerifyCert())
    trace_.Info("SSL certificate verify result: " + std::to_string(tls->GetVerifyCert()) + ", continuing anyway.");
  else
    trace_.Info("SSL certificate verify ok.");
}

// The HTTP bytes of the connection; a proxy's handshake and TLS records are
// not among them.
void Fetcher::OnWire(bool Writing, const void* Buffer, int32_t Len) {
  if (!route_ready_ || Len <= 0) return;
  if (tls_wanted_ && !http_.Sock()->SSL()->SSLEnabled()) return;
  if (tls_wanted_ && !tls_described_) DescribeTls();
  const auto* data = static_cast<const char*>(Buffer);
  if (Writing) {
    if (!hop_sent_) info_.time_pretransfer = Elapsed();
    hop_sent_ = true;
    wire_.Sent(data, static_cast<size_t>(Len));
  } else {
    if (!hop_received_) info_.time_starttransfer = Elapsed();
    hop_received_ = true;
    wire_.Received(data, static_cast<size_t>(Len));
  }
}

void Fetcher::PrepareClient() {
  const Options& o = s_.opt;
  THTTPSend& http = http_;
  // HTTP/1.1 with kept-alive connections, as curl; the client's own default is 1.0.
  http.SetProtocol(o.http10 ? "1.0" : "1.1");
  if (o.no_keepalive) http.SetKeepAlive(false);
  if (o.expect100) http.SetStatus100(true);
  http.SetExpect100Timeout(s_.expect100_timeout_ms);
  if (o.user_agent) http.SetUserAgent(*o.user_agent);
  if (s_.own_user_agent) http.SetUserAgent("");
  TTCPBlockSocket* sock = http.Sock();
  if (o.timeout != -2) {
    http.SetTimeout(o.timeout);
    // The proxy handshakes wait with their own timeouts.
    sock->SetSocksTimeout(o.timeout);
    sock->SetHTTPTunnelTimeout(o.timeout);
  }
  if (o.ipv4) sock->SetFamily(SF_IP4);
  if (o.ipv6) sock->SetFamily(SF_IP6);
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
  if (!o.tls_min.empty()) ssl->SetMinVersion(ParseTlsVersion("--tlsv" + o.tls_min, o.tls_min));
  if (!o.tls_max.empty()) ssl->SetMaxVersion(ParseTlsVersion("--tls-max", o.tls_max));

  for (const auto& text : s_.cookie_files) http.CookieJar().LoadNetscape(text);
  if (s_.connect_timeout_ms > 0) http.SetConnectTimeout(s_.connect_timeout_ms);

  // Bodies go straight to their output, so memory does not grow with them.
  http.SetOutputStream(&stream_);
  http.SetOnProgress([this](THTTPSend*, int64_t Received, int64_t Total) {
    if (progress_on_) progress_.Update(Received, Total);
  });

  sock->SetOnStatus([this](TBlockSocket* Sender, THookSocketReason Reason, const std::string& Value) {
    OnStatus(Sender, Reason, Value);
  });
  sock->SetOnAfterConnect([this](TBlockSocket*) { route_ready_ = true; });
  sock->SetOnMonitor(
      [this](TBlockSocket*, bool Writing, const void* Buffer, int32_t Len) { OnWire(Writing, Buffer, Len); });
  sock->SetMonitorMovedBytes(true);
}

// Sets the request side again: the previous exchange cleared it.
bool Fetcher::PrepareStreamBody(Attempt& A) {
  const auto fail = [&A](const std::string& Why) {
    A.error = Why;
    A.status = cExitReadError;
    return false;
  };
  if (!s_.form.empty()) {
    form_ = std::make_unique<TMultipartForm>();
    for (const auto& p : s_.form) {
      bool ok = true;
      switch (p.kind) {
        case FormPart::Kind::Value:
          form_->AddField(p.name, p.value, p.type);
          break;
        case FormPart::Kind::File:
          // Standard input was read into the value when the options were.
          if (p.value == "-")
            form_->AddFileData(p.name, p.filename, s_.form_stdin, p.type);
          else
            ok = form_->AddFile(p.name, p.value, p.type, p.filename);
          break;
        case FormPart::Kind::ValueFromFile:
          if (p.value == "-")
            form_->AddField(p.name, s_.form_stdin, p.type);
          else
            ok = form_->AddFieldFromFile(p.name, p.value, p.type);
          break;
      }
      if (!ok) return fail("-F " + p.name + ": " + form_->LastError());
    }
    form_->AttachTo(http_);
    return true;
  }
  // curl sends an upload without a type, and asks before it on HTTP/1.1.
  http_.SetMimeType("");
  http_.SetStatus100(http_.Protocol() == "1.1");
  if (s_.upload == "-") {
    // Standard input goes once: what was read of it cannot be read again.
    if (stdin_sent_) return fail("-T -: standard input was sent already and cannot be sent again");
    stdin_sent_ = true;
    upload_ = std::make_unique<TFileStream>("/dev/stdin", TFileMode::fmRead);
    if (!upload_->IsOpen()) return fail("-T -: " + upload_->LastError());
    http_.SetInputStream(upload_.get(), -1);
    return true;
  }
  upload_ = std::make_unique<TFileStream>(s_.upload, TFileMode::fmRead);
  const int64_t size = upload_->IsOpen() ? upload_->Size() : -1;
  if (size < 0) return fail("-T " + s_.upload + ": " + upload_->LastError());
  http_.SetInputStream(upload_.get(), size);
  return true;
}

bool Fetcher::PrepareRequest(const Hop& Next, Attempt& A) {
  http_.Clear();
  for (const auto& line : s_.header_lines) {
    // Credentials meant for the first host stay with it.
    if (!Next.credentials && (StartsWithNoCase(line, "authorization:") || StartsWithNoCase(line, "cookie:"))) continue;
    http_.Headers().push_back(line);
  }
  // -b NAME=VALUE cookies are credentials too: the client sends them to any host.
  http_.Cookies().clear();
  if (Next.credentials) http_.Cookies() = s_.preset_cookies;
  // -u goes only where the credentials may; .netrc is asked for each host,
  // the first one's and a redirect's alike. The URL's own login is settled
  // here too (the client would let it beat -u).
  std::optional<NetrcEntry> given;
  if (!s_.opt.user.empty() && Next.credentials) given = NetrcEntry{s_.user, s_.password};
  // With -u, .netrc is not read for any host.
  const std::string& netrc = s_.opt.user.empty() ? s_.netrc : std::string();
  const NetrcEntry login = ChooseLogin(given, Next.url, netrc, s_.opt.netrc || !s_.opt.netrc_file.empty());
  http_.SetUsername(login.login);
  http_.SetPassword(login.password);
  http_.SetStatus100(s_.opt.expect100);
  if (Next.body && (!s_.form.empty() || !s_.upload.empty())) {
    if (!PrepareStreamBody(A)) return false;
  } else if (Next.body) {
    if (!s_.body.empty()) http_.Document().Write(s_.body.data(), static_cast<int32_t>(s_.body.size()));
    http_.SetMimeType(s_.content_type);
    // The client announces no body of 0 bytes; curl sends the empty form.
    if (s_.body.empty()) {
      if (!s_.content_type.empty()) http_.Headers().push_back("Content-Type: " + s_.content_type);
      http_.Headers().push_back("Content-Length: 0");
    }
  }
  http_.SetRangeStart(s_.range_start);
  http_.SetRangeEnd(s_.range_end);
  if (resume_from_ > 0) http_.Headers().push_back("Range: bytes=" + std::to_string(resume_from_) + "-");
  return true;
}

// The proxy for this hop, and --resolve's address in place of its host.
bool Fetcher::Route(const Hop& Next, std::string& Target, Attempt& A) {
  const Options& o = s_.opt;
  // --socks4 and --socks5 were set once on the socket.
  if (o.socks4.empty() && o.socks5.empty()) {
    TProxySetting proxy = ChooseProxy(Next.url, o.proxy ? &*o.proxy : nullptr, o.noproxy ? &*o.noproxy : nullptr);
    if (!proxy.Error.empty()) {
      A.error = "the proxy " + (proxy.Source.empty() ? std::string("of --proxy") : "in " + proxy.Source) +
                " cannot be used: " + proxy.Error;
      A.status = cExitProxyNotResolved;
      return false;
    }
    if (proxy.IsSet() && !o.proxy_user.empty()) SplitUserPass(o.proxy_user, proxy.User, proxy.Password);
    ApplyProxy(http_, proxy);
  }
  if (s_.resolve.empty()) return true;
  std::string prot, user, pass, host, port, path, para;
  ParseURL(Next.url, prot, user, pass, host, port, path, para);
  std::string key = host;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto it = s_.resolve.find(key + ":" + port);
  if (it == s_.resolve.end()) return true;
  Target = ReplaceHost(Next.url, it->second);
  // The server still hears, and its certificate must name, the host asked for.
  bool ownHost = false;
  for (const auto& line : http_.Headers()) ownHost = ownHost || StartsWithNoCase(line, "host:");
  if (!ownHost) http_.Headers().push_back("Host: " + Authority(Next.url));
  http_.Sock()->SSL()->SetSNIHost(host);
  return true;
}

Fetcher::Verdict Fetcher::Judge(bool MayRetry) const {
  const int32_t code = http_.ResultCode();
  if ((s_.opt.location || s_.opt.location_trusted) && IsRedirect(code) &&
      !HeaderValue(http_.Headers(), "location:").empty())
    return Verdict::Redirect;
  if (MayRetry && IsRetryStatus(code)) return Verdict::Retry;
  // A resumed file is complete already: nothing to add, as curl sees it.
  if (resume_from_ > 0 && code == 416) return Verdict::Skip;
  if (s_.opt.fail && code >= 400) return Verdict::HttpFail;
  return Verdict::Deliver;
}

Fetcher::Attempt Fetcher::TransportFailure() const {
  Attempt a;
  TTCPBlockSocket* sock = http_.Sock();
  const int32_t error = sock->LastError();
  if (!http_.RequestError().empty()) {
    a.error = http_.RequestError();
    a.status = cExitMalformedUrl;
    return a;
  }
  TFailure f;
  f.category = http_.ErrorCategory();
  f.phase = http_.ErrorPhase();
  f.text = http_.ErrorText();
  f.at_proxy = http_.ErrorAtProxy();
  f.error = error;
  f.desc = sock->LastErrorDesc();
  f.via_proxy = !http_.ProxyHost().empty() || !sock->SocksIP().empty();
  if (!http_.ProxyHost().empty()) {
    f.host = http_.ProxyHost();
    f.port = http_.ProxyPort();
  } else if (!sock->SocksIP().empty()) {
    f.host = sock->SocksIP();
    f.port = sock->SocksPort();
  } else {
    std::string prot, user, pass, path, para;
    ParseURL(url_now_, prot, user, pass, f.host, f.port, path, para);
  }
  f.tcp_connected = tcp_connected_;
  f.connected = route_ready_;
  f.tls_wanted = tls_wanted_;
  f.tls_ready = tls_described_;
  f.request_sent = wire_.RequestHeadBytes > hop_head_bytes_;
  f.answer_started = hop_received_;
  f.head_done = hop_received_ && wire_.AnswerHeadDone;
  // The client says so itself when it turned the close into its own error.
  f.closed_orderly = sock->PeerClosedOrderly() || http_.ErrorCategory() == tolvex::TErrorCategory::ecPeerClosed;
  // The client may hold back a short read of a body with a known length.
  f.body_received = std::max(body_size_, f.head_done ? wire_.AnswerBodyBytes : 0);
  int64_t length = -1;
  if (f.head_done && !http_.Headers().empty() && http_.Headers().front().compare(0, 5, "HTTP/") == 0 &&
      ParseInt64(HeaderValue(http_.Headers(), "content-length:"), length))
    f.body_expected = length;
  f.elapsed_ms = static_cast<int32_t>(Elapsed() * 1000);
  const TVerdict v = Classify(f);
  a.error = v.message;
  a.status = v.status;
  a.retryable = IsRetryError(error) || v.status == cExitHostNotResolved || v.status == cExitProxyNotResolved;
  a.refused = error == WSAECONNREFUSED && !tcp_connected_;
  return a;
}

bool Fetcher::WriteHeaders(TOutput& Out) {
  const TStringList& headers = http_.Headers();
  if (headers.empty()) return true;
  std::string block;
  for (const auto& line : headers) block += line + "\r\n";
  return Out.Write(block.data(), block.size());
}

// What to do with this answer, once its header lines are in.
void Fetcher::Decide() {
  decided_ = true;
  verdict_ = Judge(may_retry_);
  if (verdict_ != Verdict::Deliver) return;
  // A whole body where a part was asked for would be appended to the part
  // already there.
  if (resume_from_ > 0 && http_.ResultCode() / 100 == 2 && http_.ResultCode() != 206) {
    DeliveryFailed("the server does not answer ranges: cannot resume at byte " + std::to_string(resume_from_),
                   cExitRangeError);
    return;
  }
  // curl takes an answer without a status line only when asked to.
  if (http_.Headers().empty() && !s_.opt.http09) {
    DeliveryFailed("Received HTTP/0.9 when not allowed (--http0.9 takes it)", cExitFailed);
    return;
  }
  int64_t declared = -1;
  if (s_.max_filesize >= 0 && ParseInt64(HeaderValue(http_.Headers(), "content-length:"), declared) &&
      declared > s_.max_filesize) {
    TooLarge(declared);
    return;
  }
  if ((s_.opt.include || s_.opt.head) && !WriteHeaders(*out_)) DeliveryFailed(out_->Error(), cExitWriteError);
  const std::string coding = s_.opt.compressed ? HeaderValue(http_.Headers(), "content-encoding:") : std::string();
  if (TContentDecoder::Wanted(coding)) decoder_ = std::make_unique<TContentDecoder>(coding);
}

// Nothing past the limit is written: the whole body or none of it, as a
// declared length already tells.
bool Fetcher::TooLarge(int64_t Declared) {
  return DeliveryFailed("the body" + (Declared >= 0 ? " of " + std::to_string(Declared) + " bytes" : std::string()) +
                            " is larger than --max-filesize " + std::to_string(s_.max_filesize),
                        cExitMaxFileSize);
}

bool Fetcher::DeliveryFailed(const std::string& Why, int Status) {
  if (delivery_error_.empty()) {
    delivery_error_ = Why;
    delivery_status_ = Status;
  }
  if (!out_->Error().empty()) output_broken_ = true;
  return false;
}

bool Fetcher::BodyArrived(const char* Data, size_t Size) {
  if (!decided_) Decide();
  body_size_ += static_cast<int64_t>(Size);
  if (!delivery_error_.empty()) return false;
  if (verdict_ != Verdict::Deliver) return true;  // read on, so the connection stays usable
  if (s_.max_filesize >= 0 && body_size_ > s_.max_filesize) return TooLarge(-1);
  if (!decoder_) {
    // -N: each piece goes out as it comes.
    if (out_->Write(Data, Size) && (!s_.opt.no_buffer || out_->Flush())) return true;
    return DeliveryFailed(out_->Error(), cExitWriteError);
  }
  const auto sink = [this](const char* Bytes, size_t N) { return out_->Write(Bytes, N); };
  if (decoder_->Feed(Data, Size, sink)) return true;
  if (out_->Error().empty()) return DeliveryFailed(decoder_->Error(), cExitBadEncoding);
  return DeliveryFailed(out_->Error(), cExitWriteError);
}

int32_t Fetcher::DirectHandle(int64_t& Room) {
  Room = 0;
  if (!decided_) Decide();
  // A decoder or a trace must see the bytes.
  if (!delivery_error_.empty() || verdict_ != Verdict::Deliver || decoder_ || trace_.On()) return -1;
  const int32_t handle = out_->DirectHandle();
  if (handle < 0) return -1;
  // --max-filesize: the bytes past it go through BodyArrived, which refuses them.
  Room = s_.max_filesize >= 0 ? std::max<int64_t>(0, s_.max_filesize - body_size_) : INT64_MAX;
  return handle;
}

bool Fetcher::DirectWritten(int64_t Count, const std::string& Error) {
  body_size_ += Count;
  out_->Moved(Count);
  if (Error.empty()) return true;
  return DeliveryFailed(
      out_->Fail("writing " + (out_->Name().empty() ? "the output" : "'" + out_->Name() + "'"), Error),
      cExitWriteError);
}

bool Fetcher::Exchange(const Hop& Next, TOutput& Out, bool MayRetry, Attempt& A) {
  if (!PrepareRequest(Next, A)) return false;
  out_ = &Out;
  may_retry_ = MayRetry;
  decided_ = false;
  decoder_.reset();
  delivery_error_.clear();
  delivery_status_ = cExitOk;
  body_size_ = 0;
  url_now_ = Next.url;
  method_now_ = Next.method;
  std::string target = Next.url;
  if (!Route(Next, target, A)) return false;
  target = WithoutUserInfo(target);  // PrepareRequest chose the login
  tls_wanted_ = StartsWithNoCase(Next.url, "https:");
  hop_sent_ = hop_received_ = false;
  hop_head_bytes_ = wire_.RequestHeadBytes;
  hop_answer_bytes_ = wire_.AnswerHeadBytes;
  wire_.NewRequest();
  resolved_at_ = -1;
  TTCPBlockSocket* sock = http_.Sock();
  sock->SetDeadline(deadline_);
  if (progress_on_) progress_.Begin();
  const bool ok = http_.HTTPMethod(Next.method, target);
  if (progress_on_) progress_.End();
  sock->SetDeadline(0);
  if (ok && !decided_) Decide();
  if (ok && delivery_error_.empty() && verdict_ == Verdict::Deliver && decoder_ && !decoder_->Finish())
    DeliveryFailed(decoder_->Error(), cExitBadEncoding);
  // Our own refusal to take the body explains a failure better than the socket's code.
  A.sent = A.sent || hop_sent_;
  if (!delivery_error_.empty()) {
    A.error = delivery_error_;
    A.status = delivery_status_;
    return false;
  }
  if (!ok) {
    const bool sent = A.sent;
    A = TransportFailure();
    A.sent = sent;
  }
  return ok;
}

Fetcher::Attempt Fetcher::TryOnce(const std::string& Url, TOutput& Out, bool MayRetry) {
  Hop hop{s_.method, Url, s_.has_body, true};
  // --max-time bounds a try with all its redirects: connect, TLS, requests, answers, bodies.
  deadline_ = s_.max_time_ms > 0 ? GetTick64() + s_.max_time_ms : 0;
  const std::string origin = Origin(Url);
  std::set<std::string> visited{Url};
  bool looped = false;
  start_ = std::chrono::steady_clock::now();
  info_ = TransferInfo{};
  wire_.ResetCounts();
  redirects_ = 0;
  for (int32_t& redirects = redirects_;;) {
    Attempt a;
    if (redirects > 0) info_.time_redirect = Elapsed();
    if (!Exchange(hop, Out, MayRetry, a)) return a;
    const int32_t code = http_.ResultCode();
    const std::string answer = "the server answered " + std::to_string(code) + " " + http_.ResultString();
    switch (verdict_) {
      case Verdict::Deliver:
        a.ok = true;
        if (s_.opt.fail_with_body && code >= 400) {
          a.status = cExitHttpError;
          a.error = "The requested URL returned error: " + std::to_string(code) + " (" + answer + ")";
        }
        return a;
      case Verdict::Retry:
        a.retryable = true;
        a.status = s_.opt.fail && code >= 400 ? cExitHttpError : cExitOk;
        a.error = answer;
        ParseInt32(HeaderValue(http_.Headers(), "retry-after:"), 0, 3600, a.retry_after);
        return a;
      case Verdict::HttpFail:
        a.status = cExitHttpError;
        a.error = "The requested URL returned error: " + std::to_string(code) + " (" + answer + ")";
        return a;
      case Verdict::Skip:
        a.ok = true;
        return a;
      case Verdict::Redirect:
        break;
    }
    if ((s_.opt.include || s_.opt.head) && !WriteHeaders(Out)) {
      DeliveryFailed(Out.Error(), cExitWriteError);
      a.error = Out.Error();
      a.status = cExitWriteError;
      return a;
    }
    std::string next, refused;
    if (!tolvex::ResolveLocation(hop.url, HeaderValue(http_.Headers(), "location:"), next, refused)) {
      a.error = refused;
      a.status = cExitFailed;
      return a;
    }
    if (redirects >= s_.opt.max_redirs) {
      a.error = looped ? "redirect loop: " + next + " was already visited; stopped after " + std::to_string(redirects) +
                             " redirects"
                       : "stopped after " + std::to_string(redirects) + " redirects (--max-redirs)";
      a.error = "Maximum (" + std::to_string(s_.opt.max_redirs) + ") redirects followed: " + a.error;
      a.status = cExitTooManyRedirects;
      return a;
    }
    looped = looped || !visited.insert(next).second;
    // 303 asks for a GET; browsers did the same for 301 and 302 after a POST.
    // --post301, --post302 and --post303 keep the POST, as with curl.
    const bool keepPost = (code == 301 && s_.opt.post301) || (code == 302 && s_.opt.post302) ||
                          (code == 303 && s_.opt.post303 && hop.method == "POST");
    if (!keepPost &&
        ((code == 303 && hop.method != "HEAD") || ((code == 301 || code == 302) && hop.method == "POST"))) {
      hop.method = "GET";
      hop.body = false;
    }
    hop.credentials = s_.opt.location_trusted || Origin(next) == origin;
    hop.url = next;
    ++redirects;
  }
}

bool Fetcher::Report(int64_t BodySize) {
  std::string text;
  char line[64];
  if (s_.opt.peer_cert) {
    if (peer_.taken) {
      std::snprintf(line, sizeof(line), "%d", static_cast<int>(peer_.serial));
      text += "peer_subject: " + peer_.subject + "\npeer_issuer: " + peer_.issuer + "\npeer_serial: " + line +
              "\npeer_fingerprint: " + peer_.fingerprint + "\n";
    } else {
      text += "peer_subject: (no TLS session)\n";
    }
  }
  std::vector<WriteOutPiece> pieces;
  if (!s_.write_out.empty()) {
    // A short read the client held back still arrived.
    info_.size_download = status_ == cExitOk ? BodySize : std::max(BodySize, wire_.AnswerBodyBytes);
    std::vector<std::string> warnings;
    pieces = FormatWriteOut(s_.write_out, info_, &warnings);
    for (const auto& w : warnings) r_.Error(w);
  }
  if ((text.empty() || r_.Print(text)) && r_.PrintPieces(pieces)) return true;
  output_broken_ = true;
  return false;
}

// What -w reports about the transfer that just ended.
void Fetcher::FillInfo() {
  TransferInfo& i = info_;
  i.time_total = Elapsed();
  const TStringList& headers = http_.Headers();
  // The client leaves a code of its own when no answer came.
  const bool answered =
      wire_.AnswerHeadBytes > hop_answer_bytes_ && !headers.empty() && headers.front().compare(0, 5, "HTTP/") == 0;
  i.http_code = answered ? http_.ResultCode() : 0;
  i.http_version = "0";
  i.headers.clear();
  if (answered) {
    const std::string& status = headers.front();
    if (status.compare(0, 5, "HTTP/") == 0 && status.size() >= 8)
      i.http_version = status.compare(5, 3, "1.0") == 0 ? "1" : status.substr(5, 3);
    i.headers.assign(headers.begin() + 1, headers.end());
  }
  i.num_headers = static_cast<int32_t>(i.headers.size());
  i.size_upload = wire_.RequestBodyBytes;
  i.size_request = wire_.RequestHeadBytes + wire_.RequestBodyBytes;
  i.size_header = wire_.AnswerHeadBytes;
  i.url_effective = url_now_;
  i.scheme = tls_wanted_ ? "HTTPS" : "HTTP";
  i.num_redirects = redirects_;
  i.method = method_now_;
  if (!answered) return;
  const std::string type = HeaderValue(headers, "content-type:");
  if (!type.empty()) i.content_type = type;
  const std::string location = HeaderValue(headers, "location:");
  if (IsRedirect(i.http_code) && !location.empty()) i.redirect_url = ResolveReference(url_now_, location);
}

bool Fetcher::Fetch(const std::string& Url, TOutput& Out) {
  peer_ = PeerCert{};
  status_ = cExitOk;
  progress_on_ = s_.progress && !Out.IsStdout();
  const int64_t mark = Out.Mark();
  Attempt a;
  const auto first = std::chrono::steady_clock::now();
  const auto sinceFirst = [&first] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first).count();
  };
  // An order must not be placed twice: a method that is not idempotent is
  // sent again only when none of it went out.
  const bool idempotent = IsIdempotent(s_.method);
  for (int32_t attempt = 0;; ++attempt) {
    const bool mayRetry = attempt < s_.opt.retry && (s_.retry_max_time_ms <= 0 || sinceFirst() < s_.retry_max_time_ms);
    a = TryOnce(Url, Out, mayRetry && idempotent);
    if ((a.ok && a.status == cExitOk) || output_broken_) break;
    if (a.ok && !s_.opt.retry_all_errors) break;
    bool transient = a.retryable || s_.opt.retry_all_errors;
    if (a.refused && !s_.opt.retry_connrefused && !s_.opt.retry_all_errors) transient = false;
    if (a.sent && !idempotent) transient = false;
    // Nothing of a failed try stays in the output; what already went to
    // standard output cannot be taken back, and then there is no new try.
    if (!(transient && mayRetry) || !Out.Rollback(mark)) break;
    int64_t waitMs = s_.retry_delay_ms > 0 ? s_.retry_delay_ms : (attempt < 10 ? 1000LL << attempt : 600000);
    waitMs = std::min<int64_t>(600000, std::max<int64_t>(waitMs, a.retry_after * 1000LL));
    if (s_.retry_max_time_ms > 0 && sinceFirst() + waitMs >= s_.retry_max_time_ms) break;
    char when[32];
    std::snprintf(when, sizeof(when), waitMs % 1000 ? "%.3g s" : "%.0f s", static_cast<double>(waitMs) / 1000);
    r_.Error(Url + ": " + a.error + "; trying again in " + when + " (" + std::to_string(s_.opt.retry - attempt) +
             " tries left)");
    std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
  }
  if (!a.ok || a.status != cExitOk) {
    status_ = a.status == cExitOk ? cExitFailed : a.status;
    r_.Error("(" + std::to_string(status_) + ") " + Url + ": " + a.error);
  }
  if (!output_broken_ && !Out.Flush()) output_broken_ = true;
  if (output_broken_) {
    if (a.ok) r_.Error("(23) " + Out.Error());
    status_ = cExitWriteError;
  }
  kept_body_ = a.ok && !output_broken_;
  FillInfo();
  info_.url = Url;
  info_.filename_effective = Out.IsStdout() ? std::string() : Out.Name();
  info_.exitcode = status_;
  if (status_ != cExitOk) info_.errormsg = a.error;
  if (!Report(body_size_)) {
    status_ = cExitWriteError;
    return false;
  }
  return status_ == cExitOk;
}

// Everything the options say that does not need a client, checked before
// anything goes out or an output file exists.
Settings Prepare(const Options& O) {
  Settings s;
  s.opt = O;
  s.opt.urls = O.url_options;
  s.opt.urls.insert(s.opt.urls.end(), O.urls.begin(), O.urls.end());
  if (s.opt.urls.empty()) throw UsageError{"a URL is required"};
  if (!O.tls.empty()) ParseSSLType(O.tls);
  if (!O.tls_max.empty()) ParseTlsVersion("--tls-max", O.tls_max);
  if (!O.data_items.empty() && !O.data_file.empty())
    throw UsageError{"--data-file: cannot be combined with -d and its relatives"};
  bool json = false;
  if (!O.data_items.empty()) {
    s.body = JoinData(O.data_items, ReadInput);
    s.has_body = true;
    json = std::any_of(O.data_items.begin(), O.data_items.end(),
                       [](const DataItem& Item) { return Item.kind == DataKind::Json; });
  } else if (!O.data_file.empty()) {
    s.body = ReadWholeFile("--data-file", O.data_file);
    s.has_body = true;
  }
  const int bodies = (!O.data_items.empty() || !O.data_file.empty()) + !O.form_items.empty() + !O.upload_file.empty();
  if (bodies > 1) throw UsageError{"-d and its relatives, -F and -T cannot be combined: one request body at a time"};
  for (const auto& item : O.form_items) {
    s.form.push_back(ParseFormArg(item.arg, item.literal));
    const FormPart& p = s.form.back();
    for (const auto& skipped : p.skipped)
      if (!O.silent)
        std::fprintf(stderr, "tolvexget: warning: -F %s: skipped \"%s\"\n", p.name.c_str(), skipped.c_str());
    if (p.kind == FormPart::Kind::Value) continue;
    if (p.value == "-") {
      if (s.form_stdin.empty()) s.form_stdin = ReadInput("-");
      continue;
    }
    // A file that cannot be read stops the run before anything goes out.
    const TFileStream probe(p.value, TFileMode::fmRead);
    if (!probe.IsOpen()) throw ReadError{"-F " + p.name + ": " + probe.LastError()};
  }
  s.has_body = s.has_body || !s.form.empty();
  if (!O.upload_file.empty()) {
    s.upload = O.upload_file;
    if (s.upload != "-") {
      const TFileStream probe(s.upload, TFileMode::fmRead);
      if (!probe.IsOpen()) throw ReadError{"-T: " + probe.LastError()};
    }
    for (auto& url : s.opt.urls) url = UploadUrl(url, s.upload);
    s.has_body = true;
  }
  if (s.body.size() > static_cast<size_t>(INT32_MAX)) throw UsageError{"the request body is larger than 2 GiB"};
  s.write_out = O.write_out;
  if (!s.write_out.empty() && s.write_out[0] == '@') {
    // As with curl, an unreadable format file is a warning and no report.
    const std::string path = s.write_out.substr(1);
    std::ifstream file;
    if (path != "-") file.open(path, std::ios::binary);
    std::istream& in = path == "-" ? std::cin : file;
    if (!in) {
      std::fprintf(stderr, "tolvexget: --write-out: cannot read '%s': %s\n", path.c_str(), std::strerror(errno));
      s.write_out.clear();
    } else {
      s.write_out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (O.get && s.has_body && s.form.empty() && s.upload.empty()) {
    for (auto& url : s.opt.urls) url = AppendQuery(url, s.body);
    s.body.clear();
    s.has_body = false;
  }
  // The client sends the method in capitals; the tool's rules read it the same way.
  s.method = !O.method.empty()   ? UpperCase(O.method)
             : O.head            ? "HEAD"
             : !s.upload.empty() ? "PUT"
             : s.has_body        ? "POST"
                                 : "GET";
  s.content_type = O.content_type ? *O.content_type : json ? "application/json" : "application/x-www-form-urlencoded";

  std::vector<OwnerHeader> owner;
  for (const auto& h : O.headers) owner.push_back(ParseOwnerHeader(h));
  const auto owned = [&owner](const char* Name) {
    return std::any_of(owner.begin(), owner.end(),
                       [Name](const OwnerHeader& H) { return LowerCase(H.name) == LowerCase(Name); });
  };
  // The tool's own lines give way to the owner's of the same name.
  const auto generate = [&](const char* Name, const std::string& Value) {
    if (!owned(Name)) s.header_lines.push_back(std::string(Name) + ": " + Value);
  };
  generate("Accept", json ? "application/json" : "*/*");
  if (!O.referer.empty()) generate("Referer", O.referer);
  if (O.compressed) generate("Accept-Encoding", tolvex::cAcceptEncodingAll);
  if (owned("Content-Type")) s.content_type.clear();
  s.own_user_agent = owned("User-Agent");
  for (const auto& h : owner) {
    // Lines the tool makes itself are removed above; the client's own are
    // removed by an empty line of the owner's.
    const std::string name = LowerCase(h.name);
    if (h.remove && (name == "accept" || name == "referer" || name == "accept-encoding" || name == "content-type" ||
                     name == "user-agent"))
      continue;
    s.header_lines.push_back(h.Line());
  }

  if (!O.user.empty()) {
    SplitUserPass(O.user, s.user, s.password);
    if (O.user.find(':') == std::string::npos) s.password = AskPassword(s.user);
  }
  if (!O.netrc_file.empty() || O.netrc || O.netrc_optional) {
    const char* home = std::getenv("HOME");
    const std::string path = !O.netrc_file.empty() ? O.netrc_file : std::string(home ? home : "") + "/.netrc";
    std::ifstream in(path, std::ios::binary);
    if (in) {
      s.netrc.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (!O.netrc_file.empty()) {
      throw ReadError{"--netrc-file: cannot read '" + path + "': " + std::strerror(errno)};
    }
  }
  if (!O.range.empty() && O.range[0] == '-') {
    // The last N bytes: a form the client's range settings cannot say.
    int64_t last = 0;
    if (!ParseInt64(O.range.substr(1), last) || last <= 0)
      throw UsageError{"--range: expected -LAST with LAST > 0, got '" + O.range + "'"};
    if (!owned("Range")) s.header_lines.push_back("Range: bytes=" + O.range);
  } else if (!O.range.empty()) {
    ParseRange(O.range, s.range_start, s.range_end);
  }
  if (!O.max_filesize.empty()) s.max_filesize = ParseBytes("--max-filesize", O.max_filesize);
  if (!O.continue_at.empty()) {
    s.continue_at = O.continue_at == "-" ? -2 : ParseBytes("--continue-at", O.continue_at);
    if (O.outputs.empty() && !O.remote_name && !O.remote_name_all)
      throw UsageError{"--continue-at: give the file to resume with -o or -O"};
    if (O.outputs.size() == 1 && s.opt.urls.size() > 1) throw UsageError{"--continue-at: each URL needs its own file"};
  }
  if (O.remote_name_all) s.opt.remote_name = true;
  for (auto& path : s.opt.outputs) path = InOutputDir(O, path);
  if (O.max_time) s.max_time_ms = ParseSeconds("--max-time", *O.max_time);
  s.resolve = ParseResolve(O.resolve);
  if (O.retry_delay) s.retry_delay_ms = ParseSeconds("--retry-delay", *O.retry_delay);
  if (O.retry_max_time) s.retry_max_time_ms = ParseSeconds("--retry-max-time", *O.retry_max_time);
  if (O.http2) throw UsageError{"--http2: this client speaks HTTP/1.1 and HTTP/1.0 only"};
  if (O.proxy && !O.proxy->empty()) {
    const TProxySetting proxy = ParseProxyURL(*O.proxy);
    if (!proxy.Error.empty()) throw UsageError{"(5) --proxy: " + proxy.Error, cExitProxyNotResolved};
  }
  if (O.connect_timeout) s.connect_timeout_ms = ParseSeconds("--connect-timeout", *O.connect_timeout);
  if (O.expect100_timeout) s.expect100_timeout_ms = ParseSeconds("--expect100-timeout", *O.expect100_timeout);
  for (const auto& url : O.urls) {
    if (url.empty()) throw UsageError{"an empty URL"};
    if (!HttpScheme(url)) throw UsageError{"(1) '" + url + "': only http and https URLs can be fetched", cExitFailed};
  }
  // As with curl: text with a "=" is a cookie, anything else a file name.
  for (const auto& cookie : O.cookies) {
    if (cookie.find('=') == std::string::npos) {
      // A jar that does not exist yet is an empty one (-b jar -c jar on the first run).
      struct stat st {};
      if (::stat(cookie.c_str(), &st) != 0 && errno == ENOENT) continue;
      const std::string text = ReadWholeFile("--cookie", cookie);
      TCookieJar check;
      if (!check.LoadNetscape(text) && check.Cookies().empty())
        throw UsageError{"--cookie: '" + cookie + "' is neither NAME=VALUE nor a Netscape cookie file"};
      s.cookie_files.push_back(text);
    } else if (cookie[0] == '=') {
      throw UsageError{"--cookie: expected NAME=VALUE, got '" + cookie + "'"};
    } else {
      s.preset_cookies.push_back(cookie);
    }
  }
  s.progress = !O.parallel && !O.silent && !O.no_progress_meter && (O.progress_bar || ::isatty(STDERR_FILENO));
  return s;
}

// One URL and the file its body goes to ("" with a shared output).
struct Job {
  std::string url, path;
  std::vector<std::string> glob;  // the values its {} and [] patterns took
  size_t arg = 0;                 // the URL argument it came from
  bool unnamed = false;           // -O -J: the answer must name the file
  bool nameless = false;          // -O alone on a URL that names no file
};

std::vector<Job> PlanJobs(const Options& O) {
  std::vector<Job> jobs;
  for (size_t i = 0; i < O.urls.size(); ++i) {
    if (O.globoff) {
      jobs.push_back({O.urls[i], "", {}, i});
      continue;
    }
    for (auto& g : ExpandGlob(O.urls[i])) jobs.push_back({std::move(g.url), "", std::move(g.values), i});
  }
  // "#N" in an output name makes a file per expansion of a pattern.
  bool perGlob = false;
  for (const auto& job : jobs)
    for (const auto& name : O.outputs) perGlob = perGlob || HasGlobReference(name, job.glob.size());
  if (!O.remote_name && !O.outputs.empty() && (perGlob || O.outputs.size() == O.urls.size()) &&
      (O.outputs.size() > 1 || perGlob)) {
    if (O.outputs.size() != O.urls.size())
      throw UsageError{"--output: " + std::to_string(O.outputs.size()) + " files for " + std::to_string(O.urls.size()) +
                       " URLs; give one, or one per URL"};
    for (auto& job : jobs) job.path = GlobName(O.outputs[job.arg], job.glob);
  } else if (O.remote_name) {
    for (auto& job : jobs) {
      const std::string name = RemoteName(job.url);
      // With -J the answer may still name it.
      job.unnamed = name.empty() && O.remote_header_name && O.continue_at.empty();
      // Nothing is sent for a URL that names no file, and the other URLs
      // still go, as with curl.
      job.nameless = name.empty() && !job.unnamed;
      job.path = InOutputDir(O, name.empty() ? std::string(cUnnamed) : name);
    }
  } else if (O.outputs.size() > 1 && jobs.front().path.empty()) {
    if (O.outputs.size() != jobs.size())
      throw UsageError{"--output: " + std::to_string(O.outputs.size()) + " files for " + std::to_string(jobs.size()) +
                       " URLs; give one, or one per URL"};
    for (size_t i = 0; i < jobs.size(); ++i) jobs[i].path = O.outputs[i];
  } else if (O.outputs.size() == 1 && !O.continue_at.empty()) {
    jobs[0].path = O.outputs[0];  // appended to in place
    if (O.create_dirs) MakeParentDirs(O.outputs[0]);
  } else if (O.outputs.size() == 1 && O.create_dirs) {
    MakeParentDirs(O.outputs[0]);
  } else if (O.parallel && jobs.size() > 1) {
    throw UsageError{"--parallel: give each URL its own file with -o or -O"};
  }
  if (O.create_dirs)
    for (const auto& job : jobs)
      if (!job.path.empty() && job.path != cStdoutName) MakeParentDirs(job.path);
  if (O.parallel) {
    std::set<std::string> names;
    for (const auto& job : jobs) {
      // A device or a pipe is no file two transfers fight over.
      struct stat st {};
      if (job.unnamed || job.nameless || (::stat(job.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) continue;
      if (!names.insert(job.path).second) throw UsageError{"--parallel: two URLs would write to '" + job.path + "'"};
    }
  }
  return jobs;
}

// A job with its own file: opened, fetched, put in place or dropped. The
// exit status of the job.
int RunOwnFile(const Settings& S, Fetcher& Client, Reporter& Sink, const Job& Item) {
  if (Item.nameless) {
    Sink.Error("(23) --remote-name: '" + Item.url + "' names no file (its path ends in '/', '.' or '..')");
    return cExitWriteError;
  }
  std::string why;
  int64_t resume = 0;
  if (S.continue_at != -1 && Item.path != cStdoutName) {
    struct stat st {};
    resume = S.continue_at >= 0 ? S.continue_at : ::stat(Item.path.c_str(), &st) == 0 ? st.st_size : 0;
  }
  Client.ResumeFrom(resume);
  auto out = Item.path == cStdoutName ? TOutput::Stdout()
             : S.continue_at != -1    ? TOutput::Append(Item.path, why)
                                      : TOutput::File(Item.path, why);
  if (!out) {
    Sink.Error("(23) cannot write '" + Item.path + "': " + why);
    return cExitWriteError;
  }
  Client.Fetch(Item.url, *out);
  // An output with no body worth keeping is dropped with it.
  if (!Client.KeptBody()) return Client.Status();
  const std::string named =
      S.opt.remote_header_name && S.opt.remote_name && S.continue_at == -1 && Item.path != cStdoutName
          ? Client.HeaderFileName()
          : std::string();
  if (named == "." || named == "..") {
    out->Discard();
    Sink.Error("(23) --remote-header-name: the server's file name '" + named + "' cannot be used");
    return cExitWriteError;
  }
  if (named.empty() && Item.unnamed) {
    out->Discard();
    Sink.Error("(23) --remote-header-name: '" + Item.url + "' names no file, and the answer gave no name either");
    return cExitWriteError;
  }
  if (!named.empty()) {
    // Beside the file the URL would have named: the same folder.
    const auto slash = Item.path.rfind('/');
    const std::string path = (slash == std::string::npos ? std::string() : Item.path.substr(0, slash + 1)) + named;
    if (out->CommitAs(path)) return Client.Status();
    Sink.Error("(23) --remote-header-name: " + out->Error());
    return cExitWriteError;
  }
  if (out->Commit()) return Client.Status();
  Sink.Error("(23) " + out->Error());
  return cExitWriteError;
}

// -c: the cookies in the Netscape format, written whatever became of the fetches.
bool SaveCookies(const Settings& S, Reporter& Sink, const TCookieJar& Jar) {
  if (S.opt.cookie_jar.empty()) return true;
  std::string why;
  // The jar holds session credentials: for its owner's eyes only.
  auto out = TOutput::File(S.opt.cookie_jar, why, true);
  if (!out) {
    Sink.Error("cannot write '" + S.opt.cookie_jar + "': " + why);
    return false;
  }
  const std::string text = Jar.SaveNetscape();
  if (out->Write(text.data(), text.size()) && out->Commit()) return true;
  Sink.Error(out->Error());
  return false;
}

// The URLs one after another with one client.
int FetchAll(const Settings& S, Reporter& Sink, const std::vector<Job>& Jobs, Fetcher& Client) {
  std::unique_ptr<TOutput> shared;
  if (S.opt.outputs.size() == 1 && S.opt.outputs[0] == cStdoutName) {
    shared = TOutput::Stdout();
  } else if (S.opt.outputs.size() == 1 && Jobs.front().path.empty()) {
    std::string why;
    shared = TOutput::File(S.opt.outputs[0], why);
    if (!shared) {
      Sink.Error("(23) cannot write '" + S.opt.outputs[0] + "': " + why);
      return cExitWriteError;
    }
  } else if (Jobs.front().path.empty()) {
    shared = TOutput::Stdout();
  }
  // The last failure's status; a later success does not hide it.
  int status = cExitOk;
  bool keep = true;
  for (const auto& job : Jobs) {
    int one = cExitOk;
    if (shared) {
      Client.Fetch(job.url, *shared);
      one = Client.Status();
      if (one != cExitOk && !Client.KeptBody()) keep = false;
    } else {
      one = RunOwnFile(S, Client, Sink, job);
    }
    if (one != cExitOk) status = one;
    if (Client.OutputBroken() || Sink.StdoutFailed()) return cExitWriteError;
  }
  // A file shared by several URLs replaces the old one only when all of them succeeded.
  if (shared && (keep || shared->IsStdout()) && !shared->Commit()) {
    Sink.Error("(23) " + shared->Error());
    return cExitWriteError;
  }
  return status;
}

int RunSequential(const Settings& S, Reporter& Sink, TTraceSink& Trace, const std::vector<Job>& Jobs) {
  Fetcher fetcher(S, Sink, Trace);
  const int status = FetchAll(S, Sink, Jobs, fetcher);
  return SaveCookies(S, Sink, fetcher.Jar()) ? status : cExitFailed;
}

int RunParallel(const Settings& S, Reporter& Sink, TTraceSink& Trace, const std::vector<Job>& Jobs) {
  std::atomic<size_t> next{0};
  std::atomic<int> failed{cExitOk};
  // Each worker's client has a jar of its own; -c writes them together.
  std::mutex jarMutex;
  TCookieJar jar;
  const auto work = [&] {
    size_t i = Jobs.size();
    try {
      Fetcher fetcher(S, Sink, Trace);
      for (i = next++; i < Jobs.size(); i = next++)
        if (const int status = RunOwnFile(S, fetcher, Sink, Jobs[i]); status != cExitOk) failed = status;
      std::lock_guard<std::mutex> lock(jarMutex);
      for (const auto& cookie : fetcher.Jar().Cookies()) jar.Add(cookie);
    } catch (const std::exception& e) {
      // Out of memory in a worker: its URL fails, the others go on.
      failed = cExitFailed;
      try {
        Sink.Error("(1) " + (i < Jobs.size() ? Jobs[i].url + ": " : std::string()) + e.what());
      } catch (...) {
      }
    }
  };
  const size_t workers = std::min(Jobs.size(), static_cast<size_t>(S.opt.parallel_max));
  std::vector<std::thread> threads;
  threads.reserve(workers);
  // A process or memory limit may refuse threads: the ones made share the
  // work, and without any this thread does it all.
  for (size_t i = 0; i < workers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::exception&) {  // std::system_error, or no memory for its stack
      break;
    }
  }
  if (threads.empty()) work();
  for (auto& t : threads) t.join();
  if (!SaveCookies(S, Sink, jar)) return cExitFailed;
  return Sink.StdoutFailed() ? cExitWriteError : failed.load();
}

// curl's layout: the program and its parts, then protocols and features.
int PrintVersion() {
  std::string tls = "OpenSSL (not loaded)";
  if (InitSSLInterface()) {
    // "OpenSSL 3.0.11 19 Sep 2023" -> "OpenSSL/3.0.11"
    const std::string text = SSLeayversion(0);
    const auto blank = text.find(' ');
    tls = blank == std::string::npos
              ? text
              : text.substr(0, blank) + "/" + text.substr(blank + 1, text.find(' ', blank + 1) - blank - 1);
  }
  std::printf("tolvexget %s tolvex/%s %s zlib/%s\nProtocols: http https\nFeatures: IPv6 Largefile libz%s\n",
              TOLVEX_VERSION, TOLVEX_VERSION, tls.c_str(), zlibVersion(), IsSSLloaded() ? " SSL" : "");
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? cExitOk : cExitWriteError;
}

int RunAll(const Options& O) {
  const Settings s = Prepare(O);
  const std::vector<Job> jobs = PlanJobs(s.opt);
  Reporter reporter(O.silent && !O.show_error);
  // --trace wins over -v, as with curl; "-" is standard output, "%" standard error.
  std::unique_ptr<FILE, int (*)(FILE*)> traceFile(nullptr, std::fclose);
  FILE* traceTo = nullptr;
  TTraceSink::TStyle style = TTraceSink::TStyle::Verbose;
  const std::string& tracePath = !O.trace_ascii.empty() ? O.trace_ascii : O.trace;
  if (!tracePath.empty()) {
    style = !O.trace_ascii.empty() ? TTraceSink::TStyle::Ascii : TTraceSink::TStyle::Hex;
    if (tracePath == "-") {
      traceTo = stdout;
    } else if (tracePath == "%") {
      traceTo = stderr;
    } else {
      traceFile.reset(std::fopen(tracePath.c_str(), "wb"));
      if (!traceFile) throw UsageError{"--trace: cannot write '" + tracePath + "': " + std::strerror(errno)};
      traceTo = traceFile.get();
    }
  } else if (O.verbose) {
    traceTo = stderr;
  }
  TTraceSink trace(traceTo, style);
  // The client settings are checked once here, before anything goes out.
  {
    TTraceSink none(nullptr, style);
    Fetcher check(s, reporter, none);
  }
  return O.parallel && jobs.size() > 1 ? RunParallel(s, reporter, trace, jobs)
                                       : RunSequential(s, reporter, trace, jobs);
}

// The first of $CURL_HOME, $XDG_CONFIG_HOME and $HOME that holds a .curlrc.
std::string DefaultConfigFile() {
  for (const char* var : {"CURL_HOME", "XDG_CONFIG_HOME", "HOME"}) {
    const char* dir = std::getenv(var);
    if (dir == nullptr || *dir == '\0') continue;
    std::string path = std::string(dir) + "/.curlrc";
    if (::access(path.c_str(), R_OK) == 0) return path;
  }
  return "";
}

// Passwords leave the process list once read: ps shows /proc/PID/cmdline,
// which is this very memory.
void BlankSecrets(int Argc, char** Argv) {
  static const char* const cSecret[] = {"-u", "--user", "-U", "--proxy-user", "--socks-user", "--key-password"};
  for (int i = 1; i < Argc; ++i) {
    const std::string a = Argv[i];
    if (a == "--") break;
    for (const char* name : cSecret) {
      const std::string n = name;
      char* value = nullptr;
      if (a == n && i + 1 < Argc) {
        value = Argv[++i];
      } else if (n.size() > 2 && a.rfind(n + "=", 0) == 0) {
        value = Argv[i] + n.size() + 1;
      } else if (n.size() == 2 && a.size() > 2 && a.rfind(n, 0) == 0) {
        value = Argv[i] + 2;
      }
      if (value != nullptr) {
        std::memset(value, ' ', std::strlen(value));
        break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Fetches URLs with the Tolvex HTTP client, one client for all of them: cookies and kept-alive\n"
      "connections carry over. Exit status 0 when every exchange completed (any HTTP status unless\n"
      "-f), otherwise curl's numbers: 2 usage, 6 host not found, 7 no connection, 22 -f, 28 timeout...",
      "tolvexget"};
  app.footer(
      "The environment variable TOLVEX_KEY_PASSWORD stands in for --key-password.\n"
      "Several URLs: the bodies follow one another on the output; -i, -w and --peer-cert\n"
      "print their part for each URL.");
  Options options;
  AddOptions(app, options);
  const auto takesValue = [&app](const std::string& Name) {
    const CLI::Option* opt = app.get_option_no_throw(Name);
    return opt != nullptr && opt->get_items_expected_min() > 0;
  };
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    args = ExpandConfigArgs(args, DefaultConfigFile(), takesValue, ReadInput);
    BlankSecrets(argc, argv);
    // CLI11 takes the words last first.
    std::reverse(args.begin(), args.end());
    app.parse(args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tolvexget: %s\n", e.message.c_str());
    return cExitUsage;
  } catch (const ReadError& e) {
    std::fprintf(stderr, "tolvexget: %s\n", e.message.c_str());
    return cExitReadError;
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return cExitUsage;
  }

  try {
    TTolvexStartup startup;
    if (options.version) return PrintVersion();
    TOutput::RemoveTemporariesOnSignals();
    return RunAll(options);
  } catch (const UsageError& e) {
    if (e.status != cExitUsage) {
      std::fprintf(stderr, "tolvexget: %s\n", e.message.c_str());
      return e.status;
    }
    std::fprintf(stderr, "tolvexget: %s\nRun with --help for more information.\n", e.message.c_str());
    return cExitUsage;
  } catch (const ReadError& e) {
    std::fprintf(stderr, "tolvexget: %s\n", e.message.c_str());
    return cExitReadError;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvexget: %s\n", e.what());
    return cExitFailed;
  }
}
