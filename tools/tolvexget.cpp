// tolvexget: fetch URLs from the command line with THTTPSend.
//
// All URLs go through one client object, in order, so cookies and kept-alive
// connections carry over from one exchange to the next; with -Z each worker
// thread has a client of its own. Every option maps onto a setting of the
// client, of its socket or of the socket's TLS plugin; redirects, retries
// and decoding are done here, between and after exchanges.
//
// Exit status: 0 when every exchange completed at the transport level (any
// HTTP status unless -f), 1 when one failed, 2 for a usage error.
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
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <tolvex/blcksock.h>
#include <tolvex/httpcookie.h>
#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>
#include <tolvex/tolvexutil.h>
#include "tolvexget_decode.h"
#include "tolvexget_options.h"
#include "tolvexget_output.h"
#include "tolvexget_url.h"

using namespace tolvex;
using namespace tolvexget;

namespace {

constexpr int cExitOk = 0;
constexpr int cExitFailed = 1;
constexpr int cExitUsage = 2;
// The output name that means standard output, as with curl.
constexpr const char* cStdoutName = "-";

std::string ReadWholeFile(const std::string& Option, const std::string& Path) {
  std::ifstream in(Path, std::ios::binary);
  if (!in) throw UsageError{Option + ": cannot read '" + Path + "': " + std::strerror(errno)};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* ReasonName(THookSocketReason Reason) {
  static const char* const cNames[] = {"HR_ResolvingBegin", "HR_ResolvingEnd", "HR_SocketCreate", "HR_SocketClose",
                                       "HR_Bind",           "HR_Connect",      "HR_CanRead",      "HR_CanWrite",
                                       "HR_Listen",         "HR_Accept",       "HR_ReadCount",    "HR_WriteCount",
                                       "HR_Wait",           "HR_Error"};
  return Reason < std::size(cNames) ? cNames[Reason] : "HR_?";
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
  std::string body;  // request body, the same for every URL
  bool has_body = false;
  std::vector<std::string> header_lines;
  std::vector<std::string> preset_cookies;
  std::vector<std::string> cookie_files;  // their text, read before anything goes out
  int32_t range_start = 0, range_end = 0;
  std::string method;
  int32_t max_time_ms = 0, connect_timeout_ms = 0;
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

private:
  std::mutex mutex_;
  bool quiet_;
  std::atomic<bool> stdout_failed_{false};
};

// One client and everything an exchange needs around it. One per thread.
class Fetcher {
public:
  Fetcher(const Settings& Config, Reporter& Sink) : s_(Config), r_(Sink), progress_(stderr) { PrepareClient(); }

  // One URL with its redirects and retries, its body to out. False when it
  // failed; OutputBroken() tells whether the output itself failed.
  bool Fetch(const std::string& Url, TOutput& Out);
  bool OutputBroken() const { return output_broken_; }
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
    std::string error;
  };
  enum class Verdict { Deliver, Redirect, Retry, HttpFail };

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

  private:
    Fetcher& owner_;
  };

  void PrepareClient();
  void PrepareRequest(const Hop& Next);
  Attempt TryOnce(const std::string& Url, TOutput& Out, bool MayRetry);
  Verdict Judge(bool MayRetry) const;
  Attempt TransportFailure() const;
  bool WriteHeaders(TOutput& Out);
  // One exchange with its body delivered; false with a saying why.
  bool Exchange(const Hop& Next, TOutput& Out, bool MayRetry, Attempt& A);
  void Decide();
  bool BodyArrived(const char* Data, size_t Size);
  bool DeliveryFailed(const std::string& Why);
  bool Report(int64_t BodySize);

  const Settings& s_;
  Reporter& r_;
  THTTPSend http_;
  PeerCert peer_;
  TProgress progress_;
  bool progress_on_ = false;
  bool output_broken_ = false;
  int64_t deadline_ = 0;
  BodyStream stream_{*this};

  // The exchange under way.
  TOutput* out_ = nullptr;
  bool may_retry_ = false;
  bool decided_ = false;
  Verdict verdict_ = Verdict::Deliver;
  std::unique_ptr<TContentDecoder> decoder_;
  std::string delivery_error_;
  int64_t body_size_ = 0;
};

void Fetcher::PrepareClient() {
  const Options& o = s_.opt;
  THTTPSend& http = http_;
  if (o.http09) http.SetProtocol("0.9");
  if (o.http10) http.SetProtocol("1.0");
  if (o.http11) http.SetProtocol("1.1");
  if (o.no_keepalive) http.SetKeepAlive(false);
  if (o.expect100) http.SetStatus100(true);
  if (o.user_agent) http.SetUserAgent(*o.user_agent);
  TTCPBlockSocket* sock = http.Sock();
  if (o.timeout != -2) {
    http.SetTimeout(o.timeout);
    // The proxy handshakes wait with their own timeouts.
    sock->SetSocksTimeout(o.timeout);
    sock->SetHTTPTunnelTimeout(o.timeout);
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

  for (const auto& text : s_.cookie_files) http.CookieJar().LoadNetscape(text);
  if (s_.connect_timeout_ms > 0) http.SetConnectTimeout(s_.connect_timeout_ms);

  // Bodies go straight to their output, so memory does not grow with them.
  http.SetOutputStream(&stream_);
  http.SetOnProgress([this](THTTPSend*, int64_t Received, int64_t Total) {
    if (progress_on_) progress_.Update(Received, Total);
  });

  const bool verbose = o.verbose, wantPeer = o.peer_cert;
  sock->SetOnStatus(
      [this, verbose, wantPeer](TBlockSocket* Sender, THookSocketReason Reason, const std::string& Value) {
        if (verbose) std::fprintf(stderr, "* %s %s\n", ReasonName(Reason), Value.c_str());
        if (!wantPeer || peer_.taken) return;
        auto* tcp = dynamic_cast<TTCPBlockSocket*>(Sender);
        TCustomSSL* tls = tcp ? tcp->SSL() : nullptr;
        if (tls == nullptr || !tls->SSLEnabled()) return;
        peer_.taken = true;
        peer_.subject = tls->GetPeerSubject();
        peer_.issuer = tls->GetPeerIssuer();
        peer_.serial = tls->GetPeerSerialNo();
        peer_.fingerprint = tls->GetPeerFingerprint();
      });
}

// Sets the request side again: the previous exchange cleared it.
void Fetcher::PrepareRequest(const Hop& Next) {
  http_.Clear();
  for (const auto& line : s_.header_lines) {
    // Credentials meant for the first host stay with it.
    if (!Next.credentials && (StartsWithNoCase(line, "authorization:") || StartsWithNoCase(line, "cookie:"))) continue;
    http_.Headers().push_back(line);
  }
  // -b NAME=VALUE cookies are credentials too: the client sends them to any host.
  http_.Cookies().clear();
  if (Next.credentials) http_.Cookies() = s_.preset_cookies;
  std::string user, pass;
  if (Next.credentials) SplitUserPass(s_.opt.user, user, pass);
  http_.SetUsername(user);
  http_.SetPassword(pass);
  if (Next.body) {
    if (!s_.body.empty()) http_.Document().Write(s_.body.data(), static_cast<int32_t>(s_.body.size()));
    if (s_.opt.content_type) http_.SetMimeType(*s_.opt.content_type);
  }
  http_.SetRangeStart(s_.range_start);
  http_.SetRangeEnd(s_.range_end);
}

Fetcher::Verdict Fetcher::Judge(bool MayRetry) const {
  const int32_t code = http_.ResultCode();
  if (s_.opt.location && IsRedirect(code) && !HeaderValue(http_.Headers(), "location:").empty())
    return Verdict::Redirect;
  if (MayRetry && IsRetryStatus(code)) return Verdict::Retry;
  if (s_.opt.fail && code >= 400) return Verdict::HttpFail;
  return Verdict::Deliver;
}

Fetcher::Attempt Fetcher::TransportFailure() const {
  Attempt a;
  TTCPBlockSocket* sock = http_.Sock();
  const int32_t error = sock->LastError();
  if (!http_.RequestError().empty()) {
    a.error = http_.RequestError();
    return a;
  }
  std::string desc = sock->LastErrorDesc();
  if (desc.empty() && error != 0) desc = TBlockSocket::GetErrorDesc(error);
  a.error = "error " + std::to_string(error) + ": " + desc;
  a.retryable = IsRetryError(error);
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
  if ((s_.opt.include || s_.opt.head) && !WriteHeaders(*out_)) DeliveryFailed(out_->Error());
  const std::string coding = s_.opt.compressed ? HeaderValue(http_.Headers(), "content-encoding:") : std::string();
  if (TContentDecoder::Wanted(coding)) decoder_ = std::make_unique<TContentDecoder>(coding);
}

bool Fetcher::DeliveryFailed(const std::string& Why) {
  if (delivery_error_.empty()) delivery_error_ = Why;
  if (!out_->Error().empty()) output_broken_ = true;
  return false;
}

bool Fetcher::BodyArrived(const char* Data, size_t Size) {
  if (!decided_) Decide();
  body_size_ += static_cast<int64_t>(Size);
  if (!delivery_error_.empty()) return false;
  if (verdict_ != Verdict::Deliver) return true;  // read on, so the connection stays usable
  if (!decoder_) return out_->Write(Data, Size) || DeliveryFailed(out_->Error());
  const auto sink = [this](const char* Bytes, size_t N) { return out_->Write(Bytes, N); };
  if (decoder_->Feed(Data, Size, sink)) return true;
  return DeliveryFailed(out_->Error().empty() ? decoder_->Error() : out_->Error());
}

bool Fetcher::Exchange(const Hop& Next, TOutput& Out, bool MayRetry, Attempt& A) {
  PrepareRequest(Next);
  out_ = &Out;
  may_retry_ = MayRetry;
  decided_ = false;
  decoder_.reset();
  delivery_error_.clear();
  body_size_ = 0;
  TTCPBlockSocket* sock = http_.Sock();
  sock->SetDeadline(deadline_);
  if (progress_on_) progress_.Begin();
  const bool ok = http_.HTTPMethod(Next.method, Next.url);
  if (progress_on_) progress_.End();
  sock->SetDeadline(0);
  if (ok && !decided_) Decide();
  if (ok && delivery_error_.empty() && verdict_ == Verdict::Deliver && decoder_ && !decoder_->Finish())
    delivery_error_ = decoder_->Error();
  // Our own refusal to take the body explains a failure better than the socket's code.
  if (!delivery_error_.empty()) {
    A.error = delivery_error_;
    return false;
  }
  if (!ok) A = TransportFailure();
  return ok;
}

Fetcher::Attempt Fetcher::TryOnce(const std::string& Url, TOutput& Out, bool MayRetry) {
  Hop hop{s_.method, Url, s_.has_body, true};
  // --max-time bounds a try with all its redirects: connect, TLS, requests, answers, bodies.
  deadline_ = s_.max_time_ms > 0 ? GetTick64() + s_.max_time_ms : 0;
  const std::string origin = Origin(Url);
  std::set<std::string> visited{Url};
  bool looped = false;
  for (int32_t redirects = 0;;) {
    Attempt a;
    if (!Exchange(hop, Out, MayRetry, a)) return a;
    const int32_t code = http_.ResultCode();
    const std::string answer = "the server answered " + std::to_string(code) + " " + http_.ResultString();
    switch (verdict_) {
      case Verdict::Deliver:
        a.ok = true;
        return a;
      case Verdict::Retry:
        a.retryable = true;
        a.error = answer;
        ParseInt32(HeaderValue(http_.Headers(), "retry-after:"), 0, 3600, a.retry_after);
        return a;
      case Verdict::HttpFail:
        a.error = answer;
        return a;
      case Verdict::Redirect:
        break;
    }
    if ((s_.opt.include || s_.opt.head) && !WriteHeaders(Out)) {
      DeliveryFailed(Out.Error());
      a.error = Out.Error();
      return a;
    }
    const std::string next = ResolveReference(hop.url, HeaderValue(http_.Headers(), "location:"));
    if (!HttpScheme(next)) {
      a.error = "redirect to '" + next + "': only http and https URLs can be followed";
      return a;
    }
    if (redirects >= s_.opt.max_redirs) {
      a.error = looped ? "redirect loop: " + next + " was already visited; stopped after " + std::to_string(redirects) +
                             " redirects"
                       : "stopped after " + std::to_string(redirects) + " redirects (--max-redirs)";
      return a;
    }
    looped = looped || !visited.insert(next).second;
    // 303 asks for a GET; browsers did the same for 301 and 302 after a POST.
    if ((code == 303 && hop.method != "HEAD") || ((code == 301 || code == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body = false;
    }
    hop.credentials = Origin(next) == origin;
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
  if (s_.opt.write_out) {
    TTCPBlockSocket* sock = http_.Sock();
    const int32_t error = sock->LastError();
    std::string desc = http_.RequestError();
    if (desc.empty()) desc = sock->LastErrorDesc();
    if (desc.empty() && error != 0) desc = TBlockSocket::GetErrorDesc(error);
    text += "result_code: " + std::to_string(http_.ResultCode()) + "\nresult_string: " + http_.ResultString() +
            "\ndownload_size: " + std::to_string(http_.DownloadSize64()) +
            "\nupload_size: " + std::to_string(http_.UploadSize64()) + "\nbody_size: " + std::to_string(BodySize) +
            "\nlast_error: " + std::to_string(error) + "\nlast_error_desc: " + desc + "\n";
  }
  if (text.empty()) return true;
  if (r_.Print(text)) return true;
  output_broken_ = true;
  return false;
}

bool Fetcher::Fetch(const std::string& Url, TOutput& Out) {
  peer_ = PeerCert{};
  progress_on_ = s_.progress && !Out.IsStdout();
  const int64_t mark = Out.Mark();
  Attempt a;
  for (int32_t attempt = 0;; ++attempt) {
    const bool mayRetry = attempt < s_.opt.retry;
    a = TryOnce(Url, Out, mayRetry);
    if (a.ok || output_broken_) break;
    // Nothing of a failed try stays in the output; what already went to
    // standard output cannot be taken back, and then there is no new try.
    const bool clean = Out.Rollback(mark);
    if (!(a.retryable && mayRetry && clean)) break;
    int32_t wait = attempt < 10 ? 1 << attempt : 600;
    wait = std::min(600, std::max(wait, a.retry_after));
    r_.Error(Url + ": " + a.error + "; trying again in " + std::to_string(wait) + " s (" +
             std::to_string(s_.opt.retry - attempt) + " tries left)");
    std::this_thread::sleep_for(std::chrono::seconds(wait));
  }
  if (!a.ok) r_.Error(Url + ": " + a.error);
  if (!output_broken_ && !Out.Flush()) output_broken_ = true;
  if (output_broken_ && a.ok) r_.Error(Out.Error());
  if (!Report(body_size_)) return false;
  return a.ok && !output_broken_;
}

// Everything the options say that does not need a client, checked before
// anything goes out or an output file exists.
Settings Prepare(const Options& O) {
  Settings s;
  s.opt = O;
  if (O.data) {
    s.body = *O.data;
    s.has_body = true;
  } else if (!O.data_file.empty()) {
    s.body = ReadWholeFile("--data-file", O.data_file);
    s.has_body = true;
  }
  if (s.body.size() > static_cast<size_t>(INT32_MAX)) throw UsageError{"the request body is larger than 2 GiB"};
  s.method = !O.method.empty() ? O.method : O.head ? "HEAD" : s.has_body ? "POST" : "GET";
  for (const auto& h : O.headers) {
    if (h.find(':') == std::string::npos) throw UsageError{"--header: expected \"Name: value\", got '" + h + "'"};
    s.header_lines.push_back(h);
  }
  if (!O.referer.empty()) s.header_lines.push_back("Referer: " + O.referer);
  if (O.compressed) s.header_lines.push_back(std::string("Accept-Encoding: ") + tolvex::cAcceptEncodingAll);
  if (!O.range.empty()) ParseRange(O.range, s.range_start, s.range_end);
  if (O.max_time) s.max_time_ms = ParseSeconds("--max-time", *O.max_time);
  if (O.connect_timeout) s.connect_timeout_ms = ParseSeconds("--connect-timeout", *O.connect_timeout);
  for (const auto& url : O.urls) {
    if (url.empty()) throw UsageError{"an empty URL"};
    if (!HttpScheme(url)) throw UsageError{"'" + url + "': only http and https URLs can be fetched"};
  }
  // As with curl: text with a "=" is a cookie, anything else a file name.
  for (const auto& cookie : O.cookies) {
    if (cookie.find('=') == std::string::npos) {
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
  s.progress = !O.parallel && !O.silent && (O.progress_bar || ::isatty(STDERR_FILENO));
  return s;
}

// One URL and the file its body goes to ("" with a shared output).
struct Job {
  std::string url, path;
};

std::vector<Job> PlanJobs(const Options& O) {
  std::vector<Job> jobs;
  for (const auto& url : O.urls) jobs.push_back({url, ""});
  if (O.remote_name) {
    for (auto& job : jobs) {
      job.path = RemoteName(job.url);
      if (job.path.empty())
        throw UsageError{"--remote-name: '" + job.url + "' names no file (its path ends in '/', '.' or '..')"};
    }
  } else if (O.outputs.size() > 1) {
    if (O.outputs.size() != jobs.size())
      throw UsageError{"--output: " + std::to_string(O.outputs.size()) + " files for " + std::to_string(jobs.size()) +
                       " URLs; give one, or one per URL"};
    for (size_t i = 0; i < jobs.size(); ++i) jobs[i].path = O.outputs[i];
  } else if (O.parallel && jobs.size() > 1) {
    throw UsageError{"--parallel: give each URL its own file with -o or -O"};
  }
  if (O.parallel) {
    std::set<std::string> names;
    for (const auto& job : jobs)
      if (!names.insert(job.path).second) throw UsageError{"--parallel: two URLs would write to '" + job.path + "'"};
  }
  return jobs;
}

// A job with its own file: opened, fetched, put in place or dropped.
bool RunOwnFile(Fetcher& Client, Reporter& Sink, const Job& Item) {
  std::string why;
  auto out = Item.path == cStdoutName ? TOutput::Stdout() : TOutput::File(Item.path, why);
  if (!out) {
    Sink.Error("cannot write '" + Item.path + "': " + why);
    return false;
  }
  if (!Client.Fetch(Item.url, *out)) return false;
  if (out->Commit()) return true;
  Sink.Error(out->Error());
  return false;
}

// -c: the cookies in the Netscape format, written whatever became of the fetches.
bool SaveCookies(const Settings& S, Reporter& Sink, const TCookieJar& Jar) {
  if (S.opt.cookie_jar.empty()) return true;
  std::string why;
  auto out = TOutput::File(S.opt.cookie_jar, why);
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
  } else if (S.opt.outputs.size() == 1) {
    std::string why;
    shared = TOutput::File(S.opt.outputs[0], why);
    if (!shared) {
      Sink.Error("cannot write '" + S.opt.outputs[0] + "': " + why);
      return cExitFailed;
    }
  } else if (Jobs.front().path.empty()) {
    shared = TOutput::Stdout();
  }
  int status = cExitOk;
  for (const auto& job : Jobs) {
    const bool ok = shared ? Client.Fetch(job.url, *shared) : RunOwnFile(Client, Sink, job);
    if (!ok) status = cExitFailed;
    if (Client.OutputBroken() || Sink.StdoutFailed()) return cExitFailed;
  }
  // A file shared by several URLs replaces the old one only when all of them succeeded.
  if (shared && (status == cExitOk || shared->IsStdout()) && !shared->Commit()) {
    Sink.Error(shared->Error());
    return cExitFailed;
  }
  return status;
}

int RunSequential(const Settings& S, Reporter& Sink, const std::vector<Job>& Jobs) {
  Fetcher fetcher(S, Sink);
  const int status = FetchAll(S, Sink, Jobs, fetcher);
  return SaveCookies(S, Sink, fetcher.Jar()) ? status : cExitFailed;
}

int RunParallel(const Settings& S, Reporter& Sink, const std::vector<Job>& Jobs) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  // Each worker's client has a jar of its own; -c writes them together.
  std::mutex jarMutex;
  TCookieJar jar;
  const auto work = [&] {
    Fetcher fetcher(S, Sink);
    for (size_t i = next++; i < Jobs.size(); i = next++)
      if (!RunOwnFile(fetcher, Sink, Jobs[i])) failed = true;
    std::lock_guard<std::mutex> lock(jarMutex);
    for (const auto& cookie : fetcher.Jar().Cookies()) jar.Add(cookie);
  };
  const size_t workers = std::min(Jobs.size(), static_cast<size_t>(S.opt.parallel_max));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  if (!SaveCookies(S, Sink, jar)) return cExitFailed;
  return failed || Sink.StdoutFailed() ? cExitFailed : cExitOk;
}

int RunAll(const Options& O) {
  const Settings s = Prepare(O);
  const std::vector<Job> jobs = PlanJobs(O);
  Reporter reporter(O.silent && !O.show_error);
  // The client settings are checked once here, before anything goes out.
  { Fetcher check(s, reporter); }
  return O.parallel && jobs.size() > 1 ? RunParallel(s, reporter, jobs) : RunSequential(s, reporter, jobs);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Fetches URLs with the Tolvex HTTP client, one client for all of them: cookies and kept-alive\n"
      "connections carry over. Exit status 0 when every exchange completed (any HTTP status unless\n"
      "-f), 1 when one failed, 2 for a usage error.",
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
    return cExitUsage;
  }

  try {
    TTolvexStartup startup;
    TOutput::RemoveTemporariesOnSignals();
    return RunAll(options);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "tolvexget: %s\nRun with --help for more information.\n", e.message.c_str());
    return cExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvexget: %s\n", e.what());
    return cExitFailed;
  }
}
