// Many clients on many threads against a real nginx: plain and HTTPS, direct
// and through squid (plain proxying and CONNECT tunnels). Each client stays
// on its thread; what is shared is the process-wide state: the start-up
// guard, the socket library binding and its lock, and the OpenSSL binding.
// scripts/tsan.sh runs this file under ThreadSanitizer.
#include <tolvex/httpsend.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <tolvex/tolvexstartup.h>
#include "nginx_server.h"
#include "proxy_peers.h"
#include "test_pki.h"

using namespace tolvex;
using tolvextest::NginxServer;
using tolvextest::ProxyPeer;

namespace {

constexpr int kThreads = 16;
constexpr int kFetchesPerThread = 50;

std::string Content(int i) {
  std::string s = "file " + std::to_string(i) + "\n";
  while (s.size() < 3000) s += "line of file " + std::to_string(i) + " at " + std::to_string(s.size()) + "\n";
  return s;
}

TEST(Concurrency, ManyClientsOnManyThreads) {
  const tolvextest::TestPki* pki = tolvextest::GetTestPki();
  ASSERT_NE(pki, nullptr);
  NginxServer::Options options;
  options.tls_sites.push_back({"localhost", pki->server_cert, pki->server_key});
  NginxServer nginx(options);
  constexpr int kFiles = 8;
  for (int i = 0; i < kFiles; ++i) nginx.WriteFile("f" + std::to_string(i) + ".txt", Content(i));
  ASSERT_TRUE(nginx.Start()) << nginx.Log();
  auto squid = ProxyPeer::Squid();
  ASSERT_TRUE(squid->Ok()) << squid->Why();
  bool tls;
  {
    TTCPBlockSocket probe;
    tls = probe.SSL()->LibName() == "ssl_openssl";
  }
  if (!tls) std::printf("OpenSSL did not load: HTTPS fetches are left out\n");

  std::atomic<int> ok{0}, failed{0};
  std::mutex report_mu;
  std::vector<std::string> reports;
  auto worker = [&](int t) {
    // Guards made concurrently nest under main's.
    TTolvexStartup guard;
    // Every fourth client keeps its connection for several fetches.
    std::unique_ptr<THTTPSend> kept;
    for (int i = 0; i < kFetchesPerThread; ++i) {
      const int n = t * kFetchesPerThread + i;
      const int file = n % kFiles;
      const std::string path = "/f" + std::to_string(file) + ".txt";
      const int mode = tls ? (n / 3) % 4 : (n / 3) % 2;  // plain, via proxy, https, https via tunnel
      std::unique_ptr<THTTPSend> fresh;
      THTTPSend* http;
      if (t % 4 == 0 && mode == 0) {
        if (!kept) {
          kept = std::make_unique<THTTPSend>();
          kept->SetProtocol("1.1");
        }
        http = kept.get();
        // The last response's header lines would go out as request lines.
        http->Clear();
      } else {
        fresh = std::make_unique<THTTPSend>();
        http = fresh.get();
      }
      http->SetTimeout(20000);
      std::string url = nginx.Url(path);
      if (mode >= 2) {
        url = nginx.TlsUrl("127.0.0.1", path);
        http->Sock()->SSL()->SetCertCAFile(pki->ca_cert);
      }
      if (mode == 1 || mode == 3) {
        http->SetProxyHost(squid->Host());
        http->SetProxyPort(squid->PortText());
      }
      const bool result = http->HTTPMethod("GET", url);
      if (result && http->ResultCode() == 200 && http->Document().DataString() == Content(file)) {
        ++ok;
      } else {
        ++failed;
        std::lock_guard<std::mutex> lock(report_mu);
        if (reports.size() < 5)
          reports.push_back("thread " + std::to_string(t) + " mode " + std::to_string(mode) + " " + url + ": result " +
                            std::to_string(result) + " code " + std::to_string(http->ResultCode()) + " error " +
                            std::to_string(http->Sock()->LastError()) + " " + http->Sock()->LastErrorDesc());
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& th : threads) th.join();

  for (const auto& r : reports) ADD_FAILURE() << r;
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ok.load(), kThreads * kFetchesPerThread);
}

}  // namespace
