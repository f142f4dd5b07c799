#include <tolvex/tolvexstartup.h>

#include <mutex>

#include <tolvex/blcksock.h>
#include <tolvex/ssl_openssl.h>
#include <tolvex/ssl_openssl_lib.h>
#include <tolvex/tolvexsock.h>

namespace tolvex {

namespace {

// Default guards share one run of the steps; the count says how many are alive.
std::mutex GuardLock;
int GuardCount = 0;

}  // namespace

std::vector<TStartupStep> TolvexStartupSteps() {
  return {
      // The binding's lock and state, needed by everything below.
      {"tolvexsock", &TolvexSockStartup, &TolvexSockShutdown},
      // Binds and starts the socket library; raises ETolvexError when it cannot be loaded.
      {"blcksock", &BlckSockStartup, &BlckSockShutdown},
      // The TLS library's lock, then the plugin, registered when OpenSSL loads.
      {"ssl_openssl_lib", &SslOpenSslLibStartup, &SslOpenSslLibShutdown},
      {"ssl_openssl", &SslOpenSslStartup, &SslOpenSslShutdown},
  };
}

TTolvexStartup::TTolvexStartup() : FShared(true) {
  std::lock_guard<std::mutex> lock(GuardLock);
  if (GuardCount == 0) {
    FSteps = TolvexStartupSteps();
    Run();
  }
  ++GuardCount;
}

TTolvexStartup::TTolvexStartup(std::vector<TStartupStep> Steps) : FSteps(std::move(Steps)) { Run(); }

TTolvexStartup::~TTolvexStartup() {
  if (!FShared) {
    Finalise(FSteps.size());
    return;
  }
  // Whichever shared guard goes last finalises, even if it was not the first.
  std::lock_guard<std::mutex> lock(GuardLock);
  if (--GuardCount == 0) {
    FSteps = TolvexStartupSteps();
    Finalise(FSteps.size());
  }
}

void TTolvexStartup::Run() {
  std::size_t done = 0;
  try {
    for (; done < FSteps.size(); ++done) {
      if (FSteps[done].Startup) FSteps[done].Startup();
    }
  } catch (...) {
    Finalise(done);
    throw;
  }
}

void TTolvexStartup::Finalise(std::size_t Count) noexcept {
  while (Count > 0) {
    --Count;
    if (!FSteps[Count].Shutdown) continue;
    try {
      FSteps[Count].Shutdown();
    } catch (...) {
      // The remaining modules must still be finalised.
    }
  }
}

}  // namespace tolvex
