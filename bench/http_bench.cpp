// Download speed and peak memory of THTTPSend next to curl, in one run.
//
//   http_bench URL            a large file with a declared length (nginx)
//   http_bench --chunked      chunked bodies of many small chunks from a
//                             loopback server of its own, at two sizes, to
//                             show that the cost stays linear
//   http_bench --stream URL   the body through an output stream to stdout;
//                             bytes, MiB/s and peak RSS on stderr
//
// bench/http_bench.sh starts nginx with a 1 GiB file and runs both.
// curl runs first, while this process is still small, so that its peak
// resident size is not inflated by a copy of ours.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>

namespace {

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long MaxRssKiB(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_maxrss;
}

// Runs curl on URL; prints bytes, MiB/s and curl's peak RSS.
void RunCurl(const std::string& label, const std::string& url) {
  const std::string cmd = "curl -s -o /dev/null -w '%{size_download}' '" + url + "'";
  const auto t0 = std::chrono::steady_clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    std::printf("%-28s curl could not start\n", label.c_str());
    return;
  }
  char out[64] = {0};
  const size_t n = fread(out, 1, sizeof out - 1, p);
  out[n] = 0;
  const int status = pclose(p);
  const double s = Seconds(t0);
  const double bytes = std::strtod(out, nullptr);
  std::printf("%-28s curl      %12.0f bytes %8.1f MiB/s  peak RSS %7.1f MiB%s\n", label.c_str(), bytes,
              bytes / 1048576.0 / s, static_cast<double>(MaxRssKiB(RUSAGE_CHILDREN)) / 1024.0,
              status == 0 ? "" : "  (failed)");
}

// Runs THTTPSend on URL; prints bytes, MiB/s and this process's peak RSS.
void RunTolvex(const std::string& label, const std::string& url) {
  const long rss_before = MaxRssKiB(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  tolvex::THTTPSend http;
  const bool ok = http.HTTPMethod("GET", url);
  const double s = Seconds(t0);
  const double bytes = static_cast<double>(http.Document().Size());
  std::printf("%-28s THTTPSend %12.0f bytes %8.1f MiB/s  peak RSS %7.1f MiB (%.1f MiB before)%s\n", label.c_str(),
              bytes, bytes / 1048576.0 / s, static_cast<double>(MaxRssKiB(RUSAGE_SELF)) / 1024.0,
              static_cast<double>(rss_before) / 1024.0, ok ? "" : "  (failed)");
}

// Writes what it is given to stdout.
class StdoutStream : public tolvex::TStream {
public:
  int32_t Read(void*, int32_t) override { return 0; }
  int32_t Write(const void* Buffer, int32_t Count) override {
    size_ += Count;
    return static_cast<int32_t>(std::fwrite(Buffer, 1, static_cast<size_t>(Count), stdout));
  }
  int64_t Seek(int64_t, tolvex::TSeekOrigin) override { return size_; }
  int64_t Size() const override { return size_; }
  void SetSize(int64_t) override {}

private:
  int64_t size_ = 0;
};

int RunStream(const std::string& url) {
  const auto t0 = std::chrono::steady_clock::now();
  StdoutStream out;
  tolvex::THTTPSend http;
  http.SetOutputStream(&out);
  const bool ok = http.HTTPMethod("GET", url) && std::fflush(stdout) == 0;
  const double s = Seconds(t0);
  const auto bytes = static_cast<double>(out.Size());
  std::fprintf(stderr, "output stream %12.0f bytes %8.1f MiB/s  peak RSS %7.1f MiB%s\n", bytes, bytes / 1048576.0 / s,
               static_cast<double>(MaxRssKiB(RUSAGE_SELF)) / 1024.0, ok ? "" : "  (failed)");
  return ok ? 0 : 1;
}

// A loopback server that answers every connection with a chunked body of
// `chunks` chunks of `chunk` bytes each.
class ChunkServer {
public:
  ChunkServer(int chunks, int chunk) : chunks_(chunks), chunk_(chunk) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~ChunkServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/chunked"; }

private:
  void Run() {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x\r\n", chunk_);
    std::string one = hex + std::string(static_cast<size_t>(chunk_), 'c') + "\r\n";
    std::string batch;
    for (int i = 0; i < 1024; ++i) batch += one;
    while (!stop_) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      std::string req;
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t r = recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        req.append(buf, static_cast<size_t>(r));
      }
      std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
      bool ok = SendAll(c, out);
      for (int left = chunks_; ok && left > 0; left -= 1024) {
        ok = left >= 1024 ? SendAll(c, batch) : SendAll(c, [&] {
          std::string rest;
          for (int i = 0; i < left; ++i) rest += one;
          return rest;
        }());
      }
      if (ok) SendAll(c, "0\r\n\r\n");
      close(c);
    }
  }
  static bool SendAll(int c, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      const ssize_t r = send(c, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  int chunks_, chunk_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  tolvex::TTolvexStartup Startup;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL | --chunked | --stream URL\n", argv[0]);
    return 2;
  }
  const std::string arg = argv[1];
  if (arg == "--stream" && argc > 2) return RunStream(argv[2]);
  if (arg != "--chunked") {
    RunCurl("length-delimited", arg);
    RunTolvex("length-delimited", arg);
    return 0;
  }
  // Same chunk size, four times the count: the same MiB/s means linear cost.
  // Both curl runs come first, while this process is still small.
  const int chunk = 16;
  const int sizes[] = {16, 64};
  for (int pass = 0; pass < 2; ++pass) {
    for (int mib : sizes) {
      const int chunks = mib * 1048576 / chunk;
      ChunkServer server(chunks, chunk);
      const std::string label = "chunked " + std::to_string(chunks) + " x " + std::to_string(chunk) + " B";
      if (pass == 0)
        RunCurl(label, server.Url());
      else
        RunTolvex(label, server.Url());
    }
  }
  return 0;
}
