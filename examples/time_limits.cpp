// time_limits URL MS: a connect timeout, a wait timeout, a deadline for the
// whole exchange, and a cancel from another thread after MS milliseconds.
#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
  tolvex::TTolvexStartup startup;
  if (argc != 3) return 2;
  tolvex::THTTPSend http;
  http.SetConnectTimeout(3000);  // ms for the connect
  http.SetTimeout(10000);        // ms for each wait for data
  http.SetMaxTime(20000);        // ms for the whole exchange
  std::thread watchdog([&http, ms = std::atoi(argv[2])] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    http.Cancel();  // thread-safe; the blocked call ends at once
  });
  const bool ok = http.HTTPMethod("GET", argv[1]);
  watchdog.join();
  if (!ok) {
    std::printf("%s: %s\n", tolvex::ErrorCategoryName(http.ErrorCategory()), http.ErrorText().c_str());
    return 1;
  }
  std::printf("%d\n", http.ResultCode());
}
