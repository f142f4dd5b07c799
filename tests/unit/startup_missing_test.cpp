// A program that forgot the start-up guard: every call must say so, by name.
// This binary's main creates no TTolvexStartup, on purpose.
#include <tolvex/httpsend.h>
#include <tolvex/tolvexsock.h>

#include <gtest/gtest.h>

#include <string>

using namespace tolvex;

namespace {

TEST(StartupMissing, EveryCallPointsAtTheGuard) {
  ASSERT_FALSE(SockLibraryLoaded());
  for (const char* url : {"http://127.0.0.1:9/", "http://localhost:9/", "https://[::1]:9/"}) {
    SCOPED_TRACE(url);
    THTTPSend h;
    EXPECT_FALSE(h.HTTPMethod("GET", url));
    EXPECT_EQ(h.Sock()->LastError(), WSASYSCALLFAILURE);
    EXPECT_NE(h.Sock()->LastErrorDesc().find("TTolvexStartup"), std::string::npos) << h.Sock()->LastErrorDesc();
    EXPECT_EQ(h.ErrorCategory(), TErrorCategory::ecNotStarted);
    EXPECT_NE(h.ErrorText().find("create a tolvex::TTolvexStartup first"), std::string::npos) << h.ErrorText();
  }
  // A raised error says it too.
  TTCPBlockSocket s;
  s.SetRaiseExcept(true);
  try {
    s.Connect("127.0.0.1", "9");
    ADD_FAILURE() << "no exception";
  } catch (const ETolvexError& e) {
    EXPECT_NE(std::string(e.what()).find("TTolvexStartup"), std::string::npos) << e.what();
  }
}

}  // namespace
