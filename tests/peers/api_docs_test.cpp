// The API reference as the `docs` target makes it: doxygen with the build's
// Doxyfile, written to a folder of the test's own. The headers' comments
// must reach the pages: the head of a file, a comment before a member and
// one after an enum value, and the examples on the main page.
#include <gtest/gtest.h>

#include <string>

#include "peer_process.h"
#include "test_pki.h"

using tolvextest::ReadFileBytes;
using tolvextest::RunCommand;

TEST(ApiDocs, HeadersCommentsAndExamplesReachThePages) {
  ASSERT_FALSE(tolvextest::FindProgram("doxygen").empty()) << "scripts/deps.sh installs doxygen";
  ASSERT_FALSE(ReadFileBytes(TOLVEX_DOXYFILE).empty()) << TOLVEX_DOXYFILE " is written when CMake finds doxygen";
  tolvextest::TempDir out;
  std::string log;
  ASSERT_EQ(RunCommand("{ cat " TOLVEX_DOXYFILE "; echo 'OUTPUT_DIRECTORY = " + out.Path() +
                           "'; echo 'WARN_LOGFILE = " + out.Path() + "/warnings.log'; } | doxygen -",
                       &log),
            0)
      << log;
  const std::string html = out.Path() + "/html/";
  const struct {
    const char* page;
    const char* text;
  } kExpected[] = {
      {"httpsend_8h.html", "The HTTP/1.x client: one request and response exchange"},
      {"classtolvex_1_1THTTPSend.html", "Call before reusing the client for a new request"},
      {"namespacetolvex.html", "chunked framing"},
      {"index.html", "fetch_page URL: one GET with THTTPSend"},
      {"index.html", "line_client HOST PORT: sends each line"},
  };
  for (const auto& e : kExpected) {
    const std::string page = ReadFileBytes(html + e.page);
    EXPECT_NE(page.find(e.text), std::string::npos) << e.page << " lacks \"" << e.text << "\"";
  }
  EXPECT_EQ(ReadFileBytes(out.Path() + "/warnings.log"), "");
}
