// TLS handshake cost of TSSLOpenSSL next to OpenSSL's own `openssl s_time`,
// both against the same `openssl s_server` on loopback, in one run; plus
// the time to generate a self-signed certificate.
//
//   tls_bench [seconds per client, default 5]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <tolvex/ssl_openssl.h>
#include <tolvex/tolvexstartup.h>

using namespace tolvex;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void WriteFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

bool Accepts(int port) {
  TTCPBlockSocket s(SSLClassOf<TSSLNone>());
  s.Connect("127.0.0.1", std::to_string(port));
  return s.LastError() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  TTolvexStartup startup;
  // A non-numeric argument gives 0 here, so the handshake loop below does no rounds.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  if (!IsSSLloaded()) {
    std::printf("OpenSSL libraries not found\n");
    return 1;
  }
  std::printf("%s\n", SSLeayversion(0).c_str());

  // 1. Generating the throw-away server certificate (RSA 2048).
  TTCPBlockSocket keys(SSLClassOf<TSSLOpenSSL>());
  std::vector<double> gen;
  // Five timed runs, sorted afterwards, so gen[2] is the median; each run replaces the certificate
  // and key held by keys.
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    keys.SSL()->CreateSelfSignedCert("localhost");
    gen.push_back(Seconds(t0) * 1000);
  }
  std::sort(gen.begin(), gen.end());
  std::printf("%-44s %8.1f ms (median of 5)\n", "CreateSelfSignedCert", gen[2]);

  char dir_template[] = "/tmp/tolvex-tls-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  // Certificate and key are written in DER, matching the -certform and -keyform options given to
  // s_server.
  WriteFile(dir + "/c.der", keys.SSL()->Certificate());
  WriteFile(dir + "/k.der", keys.SSL()->PrivateKey());

  // 2. s_server on a port of our own choosing.
  TTCPBlockSocket probe(SSLClassOf<TSSLNone>());
  // Binding port 0 lets the system pick a free port; the probe socket is closed so s_server can
  // take that port.
  probe.Bind("127.0.0.1", "0");
  const int port = probe.GetLocalSinPort();
  probe.CloseSocket();
  std::fflush(stdout);  // the child must not print our buffered lines again
  const pid_t server = fork();
  if (server == 0) {
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    const std::string cert = dir + "/c.der";
    const std::string key = dir + "/k.der";
    // The child's output goes to /dev/null; status 127 means a redirect or the exec failed.
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(127);
    // A large -naccept keeps s_server accepting connections for the whole run instead of stopping
    // after one.
    execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert", cert.c_str(), "-certform",
           "DER", "-key", key.c_str(), "-keyform", "DER", "-naccept", "1000000", static_cast<char*>(nullptr));
    _exit(127);
  }
  bool up = false;
  // Polls up to 100 times, 50 ms apart, about 5 s in all, until a plain TCP connect succeeds.
  for (int i = 0; i < 100 && !(up = Accepts(port)); ++i) usleep(50000);
  if (!up) {
    std::printf("openssl s_server did not start\n");
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return 1;
  }

  // 3. Full handshakes on new connections, one after another.
  int count = 0;
  int failed = 0;
  const auto t0 = Clock::now();
  while (Seconds(t0) < seconds) {
    // Each round opens a new socket and does a full handshake; verification is off because the
    // certificate is self-signed.
    TTCPBlockSocket s(SSLClassOf<TSSLOpenSSL>());
    s.SSL()->SetVerifyCert(false);
    s.Connect("127.0.0.1", std::to_string(port));
    s.SSLDoConnect();
    (s.LastError() == 0 ? count : failed)++;
    s.CloseSocket();
  }
  // The rate divides by the measured time, which includes the overshoot of the last round past the
  // limit.
  const double ours = count / Seconds(t0);
  std::printf("%-44s %8.1f handshakes/s (%d, %d failed)\n", "TSSLOpenSSL, new connection each", ours, count, failed);

  // -new makes s_time do a fresh handshake per connection; the time is cut to whole seconds and
  // stderr is merged into the pipe.
  const std::string cmd = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time " +
                          std::to_string(static_cast<int>(seconds)) + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  char line[512];
  int conns = 0;
  double real = 0;
  while (p && fgets(line, sizeof line, p)) {
    int n = 0;
    double t = 0;
    // Only the summary line matches; if several match, the last one wins.
    if (std::sscanf(line, "%d connections in %lf real seconds", &n, &t) == 2) {
      conns = n;
      real = t;
    }
  }
  if (p) pclose(p);
  // real stays 0 when popen failed or no summary line was found.
  if (real > 0) {
    std::printf("%-44s %8.1f handshakes/s (%d)\n", "openssl s_time -new", conns / real, conns);
  } else {
    std::printf("%-44s no figure\n", "openssl s_time -new");
  }

  // The server is stopped and reaped before the temporary files and directory are removed.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::remove((dir + "/c.der").c_str());
  std::remove((dir + "/k.der").c_str());
  rmdir(dir.c_str());
  return 0;
}
