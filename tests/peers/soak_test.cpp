// A few thousand fetches against a real nginx, the way the program makes
// them (a fresh client per fetch) and with a kept connection, plain and
// HTTPS, with failures among them: no descriptor may stay open and the
// heap must not grow once the first fetches have warmed it up.
#include <tolvex/httpsend.h>

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <thread>

#include "nginx_server.h"
#include "peer_process.h"
#include "test_pki.h"

using namespace tolvex;
using tolvextest::NginxServer;

namespace {

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPlainAllocator = false;  // the sanitizers keep freed memory in quarantine
#else
constexpr bool kPlainAllocator = true;
#endif

size_t HeapInUse() { return mallinfo2().uordblks; }

// The allocator keeps a cache of freed chunks per thread, and mallinfo2
// counts them as in use: a TLS handshake frees chunks of many sizes that
// the rest of a round never asks for again, so the cache fills over
// hundreds of fetches and looks like growth. A thread hands its cache back
// when it ends, so the fetches run on threads of their own and the heap is
// measured between them.
template <typename F>
void OnOwnThread(F&& f) {
  std::thread(std::forward<F>(f)).join();
}

TEST(Soak, ThousandsOfFetchesLeaveNoDescriptorOrMemoryBehind) {
  const tolvextest::TestPki* pki = tolvextest::GetTestPki();
  ASSERT_NE(pki, nullptr);
  NginxServer::Options options;
  options.tls_sites.push_back({"localhost", pki->server_cert, pki->server_key});
  NginxServer nginx(options);
  const std::string page(20000, 'x');
  nginx.WriteFile("page.html", page);
  ASSERT_TRUE(nginx.Start()) << nginx.Log();
  bool tls;
  {
    TTCPBlockSocket probe;
    tls = probe.SSL()->LibName() == "ssl_openssl";
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(tolvextest::RefusingPort()) + "/";

  THTTPSend kept;
  kept.SetProtocol("1.1");
  int failures = 0;
  auto round = [&](int i) {
    TStringList lines;
    switch (i % 10) {
      case 0:  // connection refused
        if (HttpGetText(refused, lines)) ++failures;
        break;
      case 1:  // an error page is a completed exchange
        if (!HttpGetText(nginx.Url("/missing"), lines)) ++failures;
        break;
      case 2:
        if (tls) {
          THTTPSend https;
          https.Sock()->SSL()->SetCertCAFile(pki->ca_cert);
          if (!https.HTTPMethod("GET", nginx.TlsUrl("127.0.0.1", "/page.html")) ||
              https.Document().Size() != static_cast<int64_t>(page.size()))
            ++failures;
          break;
        }
        [[fallthrough]];
      case 3:
      case 4:
        kept.Clear();
        if (!kept.HTTPMethod("GET", nginx.Url("/page.html")) ||
            kept.Document().Size() != static_cast<int64_t>(page.size()))
          ++failures;
        break;
      default:
        if (!HttpGetText(nginx.Url("/page.html"), lines) || lines.size() != 1 || lines[0] != page) ++failures;
    }
  };

  constexpr int kWarmUp = 200, kRounds = 3000;
  OnOwnThread([&] {
    for (int i = 0; i < kWarmUp; ++i) round(i);
  });
  // The kept socket makes its 64 KiB packet buffer on the first read that
  // cannot go straight to the caller, which depends on how nginx's packets
  // fall; a read of nothing makes it now, so it is not taken for growth.
  (void)kept.Sock()->RecvPacket(0);
  const int fds = OpenDescriptors();
  const size_t heap = HeapInUse();
  OnOwnThread([&] {
    for (int i = kWarmUp; i < kRounds; ++i) round(i);
  });
  kept.Clear();

  EXPECT_EQ(failures, 0);
  // The kept connection is the same one (or a replacement) before and after.
  EXPECT_EQ(OpenDescriptors(), fds);
  if (kPlainAllocator) {
    const long growth = static_cast<long>(HeapInUse()) - static_cast<long>(heap);
    std::printf("heap in use after warm-up: %zu bytes; growth over %d fetches: %ld bytes\n", heap, kRounds - kWarmUp,
                growth);
    // The reading is exact (no thread caches), so a few bytes a fetch show.
    EXPECT_LT(growth, 16 * 1024);
  }
}

}  // namespace
