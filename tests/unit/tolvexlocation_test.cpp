// Redirect targets: every form of reference read against the request's
// address, and the schemes a redirect may not lead to.
#include <tolvex/tolvexlocation.h>

#include <gtest/gtest.h>

#include <string>

using namespace tolvex;

namespace {

TEST(ResolveLocation, ReferenceForms) {
  const std::string base = "http://h.test:8080/a/b/c?q=1#frag";
  const struct {
    const char* location;
    const char* want;
  } cases[] = {
      {"https://other.test/x", "https://other.test/x"},
      {"HTTPS://Other.test/x/../y", "https://Other.test/y"},
      {"//other.test/x?y", "http://other.test/x?y"},
      {"//other.test", "http://other.test/"},
      {"/x/./y/../z", "http://h.test:8080/x/z"},
      {"/", "http://h.test:8080/"},
      {"d", "http://h.test:8080/a/b/d"},
      {"d/", "http://h.test:8080/a/b/d/"},
      {"./d", "http://h.test:8080/a/b/d"},
      {"../d", "http://h.test:8080/a/d"},
      {"../../../../d", "http://h.test:8080/d"},
      {".", "http://h.test:8080/a/b/"},
      {"..", "http://h.test:8080/a/"},
      {"./", "http://h.test:8080/a/b/"},
      {"?p=2", "http://h.test:8080/a/b/c?p=2"},
      {"?", "http://h.test:8080/a/b/c?"},
      {"#top", "http://h.test:8080/a/b/c?q=1"},
      {"d#top", "http://h.test:8080/a/b/d"},
      {"d?x#y?z", "http://h.test:8080/a/b/d?x"},
      {"  /padded\t", "http://h.test:8080/padded"},
      {"http://[::1]:81", "http://[::1]:81/"},
      // A scheme of the base's own without "//" is read against the base.
      {"http:d", "http://h.test:8080/a/b/d"},
      {"http:/x", "http://h.test:8080/x"},
      // A colon after a slash or a query is no scheme.
      {"./file:x", "http://h.test:8080/a/b/file:x"},
      {"/p?u=file:/etc", "http://h.test:8080/p?u=file:/etc"},
      // Blanks stay: the request encodes them, and never splits its line.
      {"/echo?x=1 HTTP/1.1", "http://h.test:8080/echo?x=1 HTTP/1.1"},
  };
  for (const auto& c : cases) {
    std::string target = "old", error = "old";
    EXPECT_TRUE(ResolveLocation(base, c.location, target, error)) << c.location << ": " << error;
    EXPECT_EQ(target, c.want) << c.location;
    EXPECT_EQ(error, "") << c.location;
  }
  // Bases without a scheme or a path, as the client takes them.
  const struct {
    const char* base;
    const char* location;
    const char* want;
  } bases[] = {
      {"127.0.0.1:81/p/q", "r", "http://127.0.0.1:81/p/r"},
      {"http://h.test", "r", "http://h.test/r"},
      {"http://h.test", "?q", "http://h.test/?q"},
      {"HTTPS://h.test/a", "b", "https://h.test/b"},
  };
  for (const auto& c : bases) {
    std::string target, error;
    EXPECT_TRUE(ResolveLocation(c.base, c.location, target, error)) << c.base << " " << c.location << ": " << error;
    EXPECT_EQ(target, c.want) << c.base << " " << c.location;
  }
}

// Another scheme, with or without "//", would either reach another kind of
// server or be read as a path on this one, credentials and all.
TEST(ResolveLocation, RefusedReferences) {
  const struct {
    std::string location;
    const char* error;
  } cases[] = {
      {"file:/etc/passwd", "\"file:\""},
      {"file:///etc/passwd", "\"file:\""},
      {"javascript:alert(1)", "\"javascript:\""},
      {"JavaScript:alert(1)", "\"javascript:\""},
      {"data:text/html,<b>x</b>", "\"data:\""},
      {"mailto:a@b.test", "\"mailto:\""},
      {"ftp://127.0.0.1:18080/x", "\"ftp:\""},
      {"gopher://h.test/", "\"gopher:\""},
      {"https:x", "names a scheme but no host"},
      {"http://", "no host"},
      {"///x", "no host"},
      {"", "empty"},
      {" \t", "empty"},
      {"/a\r\nSet-Cookie: x=1", "control byte"},
      {std::string("/a\0b", 4), "control byte"},
      {"/a\x7F", "control byte"},
  };
  for (const auto& c : cases) {
    std::string target = "old", error;
    EXPECT_FALSE(ResolveLocation("http://h.test/a", c.location, target, error)) << c.location;
    EXPECT_EQ(target, "") << c.location;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.location << ": " << error;
  }
  std::string target, error;
  EXPECT_FALSE(ResolveLocation("ftp://h.test/a", "/b", target, error));
  EXPECT_NE(error.find("\"ftp:\""), std::string::npos) << error;
}

}  // namespace
