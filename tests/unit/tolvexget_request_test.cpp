// tolvexget's request side without the network: how the body options join,
// how -H lines read, the config file syntax and .netrc look-ups.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tolvexget_options.h"
#include "tolvexget_request.h"

using namespace tolvexget;

namespace {

// Files by name; any other name is a read failure, as a missing file is.
FileReader Files(std::map<std::string, std::string> Contents) {
  return [Contents](const std::string& Path) {
    const auto it = Contents.find(Path);
    if (it == Contents.end()) throw ReadError{"cannot read '" + Path + "'"};
    return it->second;
  };
}

bool TakesValue(const std::string& Name) {
  return Name == "-d" || Name == "--data" || Name == "-H" || Name == "--header" || Name == "--url" || Name == "-o";
}

}  // namespace

TEST(TolvexgetData, JoinsAsCurlDoes) {
  const auto read = Files({{"f", "a b\r\nc\n"}, {"-", "from stdin\n"}, {"j", "{\"k\":1}\n"}});
  using K = DataKind;
  struct Case {
    std::vector<DataItem> items;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{{K::Ascii, "a=1"}, {K::Ascii, "b=2"}}, "a=1&b=2"},
      {{{K::Ascii, "@f"}}, "a bc"},
      {{{K::Ascii, "@-"}}, "from stdin"},
      {{{K::Binary, "@f"}}, "a b\r\nc\n"},
      {{{K::Raw, "@f"}}, "@f"},
      {{{K::Ascii, ""}, {K::Ascii, ""}}, "&"},
      {{{K::UrlEncode, "x=a b&c"}}, "x=a+b%26c"},
      {{{K::UrlEncode, "=a b"}}, "a+b"},
      {{{K::UrlEncode, "a=b=c"}}, "a=b%3Dc"},
      {{{K::UrlEncode, "plain+"}}, "plain%2B"},
      {{{K::UrlEncode, "n@f"}}, "n=a+b%0D%0Ac%0A"},
      {{{K::UrlEncode, "@f"}}, "a+b%0D%0Ac%0A"},
      {{{K::Json, "{\"a\":1}"}, {K::Json, "[2]"}}, "{\"a\":1}[2]"},
      {{{K::Json, "@j"}}, "{\"k\":1}\n"},
      {{{K::Ascii, "a"}, {K::Json, "b"}}, "ab"},
      {{{K::Json, "a"}, {K::Ascii, "b"}}, "a&b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items.front().arg);
    EXPECT_EQ(JoinData(c.items, read), c.body);
  }
  EXPECT_THROW(JoinData({{K::Ascii, "@missing"}}, read), ReadError);
  EXPECT_THROW(JoinData({{K::UrlEncode, "n@missing"}}, read), ReadError);
}

TEST(TolvexgetData, QueryOfGet) {
  const struct {
    std::string url, data, want;
  } cases[] = {
      {"http://h/p", "a=1&b=2", "http://h/p?a=1&b=2"},
      {"http://h/p?x=1", "a=1", "http://h/p?x=1&a=1"},
      {"http://h/p#frag", "a=1", "http://h/p?a=1"},
      {"http://h", "a=1", "http://h/?a=1"},
      {"h:8080", "a=1", "h:8080/?a=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppendQuery(c.url, c.data), c.want) << c.url;
}

TEST(TolvexgetForm, ArgumentsReadAsCurlReadsThem) {
  using K = FormPart::Kind;
  const struct {
    std::string arg;
    bool literal;
    K kind;
    std::string name, value, type, filename;
    size_t skipped;
  } cases[] = {
      {"a=1", false, K::Value, "a", "1", "", "", 0},
      {"a=", false, K::Value, "a", "", "", "", 0},
      {"a=x=y", false, K::Value, "a", "x=y", "", "", 0},
      {"h=a;b", false, K::Value, "h", "a", "", "", 1},
      {"i=v;type=text/x", false, K::Value, "i", "v", "text/x", "", 0},
      {"f=@dir/n.txt", false, K::File, "f", "dir/n.txt", "", "", 0},
      {"j=@n.txt;type=text/y;filename=z.bin", false, K::File, "j", "n.txt", "text/y", "z.bin", 0},
      {"j=@n.txt; filename=\"q;\\\"r\"", false, K::File, "j", "n.txt", "", "q;\"r", 0},
      {"g=<n.txt", false, K::ValueFromFile, "g", "n.txt", "", "", 0},
      {"l=\"q;type=x\"", false, K::Value, "l", "q;type=x", "", "", 0},
      {"k=@x;type=q", true, K::Value, "k", "@x;type=q", "", "", 0},
      {"k=<x", true, K::Value, "k", "<x", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const FormPart p = ParseFormArg(c.arg, c.literal);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.value, c.value);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.filename, c.filename);
    EXPECT_EQ(p.skipped.size(), c.skipped);
  }
  EXPECT_THROW(ParseFormArg("novalue", false), UsageError);
}

TEST(TolvexgetUpload, FileNameGoesWhereThePathEnds) {
  const struct {
    std::string url, file, want;
  } cases[] = {
      {"http://h/up/", "dir/a b.txt", "http://h/up/a%20b.txt"},
      {"http://h:8/", "x", "http://h:8/x"},
      {"http://h:8", "x", "http://h:8/x"},
      {"http://h:8?q=1", "x", "http://h:8/x?q=1"},
      {"http://h/up/?q=1", "x", "http://h/up/x?q=1"},
      {"http://h/up/name", "x", "http://h/up/name"},
      {"http://h/up/", "-", "http://h/up/"},
  };
  for (const auto& c : cases) EXPECT_EQ(UploadUrl(c.url, c.file), c.want) << c.url;
}

TEST(TolvexgetHeaders, OwnerLinesReadAsCurlReadsThem) {
  const struct {
    std::string arg, name, value;
    bool remove;
    std::string line;
  } cases[] = {
      {"X-A: 1", "X-A", "1", false, "X-A: 1"},    {"X-A:1", "X-A", "1", false, "X-A: 1"},
      {"Accept:", "Accept", "", true, "Accept:"}, {"Accept:   ", "Accept", "", true, "Accept:"},
      {"X-E;", "X-E", "", false, "X-E;"},         {"X-T: a;b", "X-T", "a;b", false, "X-T: a;b"},
  };
  for (const auto& c : cases) {
    const OwnerHeader h = ParseOwnerHeader(c.arg);
    EXPECT_EQ(h.name, c.name) << c.arg;
    EXPECT_EQ(h.value, c.value) << c.arg;
    EXPECT_EQ(h.remove, c.remove) << c.arg;
    EXPECT_EQ(h.Line(), c.line) << c.arg;
  }
  for (const std::string bad : {"NoColon", ";", ": v", "A;B;", "Two words: x"})
    EXPECT_THROW(ParseOwnerHeader(bad), UsageError) << bad;
}

TEST(TolvexgetConfig, CurlSyntax) {
  const std::string text =
      "# a comment\n"
      "\n"
      "  silent\n"
      "--header \"X-Q: a \\\"b\\\"\\tc\\\\d\"\n"
      "url = http://h/one\n"
      "data: a=1\n"
      "-d b=2\n"
      "user-agent=\"spaced value\" trailing\n"
      "output plain rest\r\n"
      "empty \"\"\n";
  const auto items = ParseConfig(text);
  ASSERT_EQ(items.size(), 8u);
  const struct {
    std::string name;
    std::optional<std::string> value;
  } want[] = {{"--silent", std::nullopt},
              {"--header", "X-Q: a \"b\"\tc\\d"},
              {"--url", "http://h/one"},
              {"--data", "a=1"},
              {"-d", "b=2"},
              {"--user-agent", "spaced value"},
              {"--output", "plain"},
              {"--empty", ""}};
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].name, want[i].name) << i;
    EXPECT_EQ(items[i].value, want[i].value) << i;
  }
  EXPECT_EQ(items[0].line, 3);
  for (const char* bad : {"header = \"X: unclosed\n", "= value\n", "- \"http://h/\"\n", "--\n", ": x\n"})
    EXPECT_THROW(ParseConfig(bad), UsageError) << bad;
  EXPECT_TRUE(ParseConfig("").empty());
  EXPECT_TRUE(ParseConfig("   \n#only\n\t\n").empty());
}

TEST(TolvexgetConfig, ExpandedWhereGiven) {
  const auto read = Files({{"rc", "url http://h/rc\nsilent true\n"},
                           {"k", "-d from-k\n"},
                           {"loop", "config = loop\n"},
                           {"outer", "config inner\n"},
                           {"inner", "header \"X: 1\"\n"}});
  using V = std::vector<std::string>;
  const struct {
    V args;
    std::string rc;
    V want;
  } cases[] = {
      {{"-s", "-K", "k", "http://h/"}, "", {"-s", "-d", "from-k", "http://h/"}},
      {{"--config=k", "-Kk"}, "", {"-d", "from-k", "-d", "from-k"}},
      {{"http://h/"}, "rc", {"--url", "http://h/rc", "--silent", "http://h/"}},
      {{"-q", "http://h/"}, "rc", {"-q", "http://h/"}},
      {{"http://h/", "-q"}, "rc", {"--url", "http://h/rc", "--silent", "http://h/", "-q"}},
      // A value that looks like -K stays a value.
      {{"-d", "-K", "k"}, "", {"-d", "-K", "k"}},
      {{"-K", "outer"}, "", {"--header", "X: 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(ExpandConfigArgs(c.args, c.rc, TakesValue, read), c.want);
  }
  EXPECT_THROW(ExpandConfigArgs({"-K", "loop"}, "", TakesValue, read), UsageError);
  // Named ten times a level: refused long before ten to the eighth reads.
  int reads = 0;
  const FileReader wide = [&reads](const std::string&) {
    ++reads;
    return std::string(10, '\n').replace(0, 0, "-K w\n-K w\n-K w\n-K w\n-K w\n-K w\n-K w\n-K w\n-K w\n-K w\n");
  };
  EXPECT_THROW(ExpandConfigArgs({"-K", "w"}, "", TakesValue, wide), UsageError);
  EXPECT_LE(reads, 70);
  EXPECT_THROW(ExpandConfigArgs({"-K", "missing"}, "", TakesValue, read), ReadError);
}

TEST(TolvexgetNetrc, MachineThenDefault) {
  const std::string netrc =
      "machine a.test login alice password \"p w\\\"1\"\n"
      "machine B.TEST\n  login bob\n  password b2\n"
      "macdef init\ncd /\nmachine a.test login mallory password evil\n\n"
      "machine c.test login carol password c3 machine c.test login carl password c4\n"
      "default login anon password guest\n";
  const struct {
    std::string host, login, want_login, want_password;
  } cases[] = {
      {"a.test", "", "alice", "p w\"1"}, {"b.test", "", "bob", "b2"},     {"c.test", "carl", "carl", "c4"},
      {"c.test", "", "carol", "c3"},     {"x.test", "", "anon", "guest"},
  };
  for (const auto& c : cases) {
    const auto entry = NetrcLookup(netrc, c.host, c.login);
    ASSERT_TRUE(entry) << c.host;
    EXPECT_EQ(entry->login, c.want_login) << c.host;
    EXPECT_EQ(entry->password, c.want_password) << c.host;
  }
  EXPECT_FALSE(NetrcLookup("machine a.test login a password b\n", "b.test"));
  EXPECT_FALSE(NetrcLookup("machine", "machine"));
  EXPECT_FALSE(NetrcLookup("", "a.test"));
}

// Which login and password go out: -u, the URL's and .netrc's, as curl
// weighs them, except that a .netrc password stays with its own login.
TEST(TolvexgetNetrc, LoginFromOptionUrlAndNetrc) {
  const std::string netrc = "machine h.test login nu password np\nmachine h.test login other password op\n";
  const std::optional<NetrcEntry> none;
  const struct {
    std::string name;
    std::optional<NetrcEntry> given;
    std::string url, netrc;
    bool required;
    std::string login, password;
  } cases[] = {
      {"no netrc: the URL's", none, "http://u%20s:p%3A@h.test/", "", true, "u s", "p:"},
      {"no login anywhere", none, "http://h.test/", "", true, "", ""},
      {"netrc for a bare URL", none, "http://h.test/", netrc, true, "nu", "np"},
      {"-u beats URL and netrc", NetrcEntry{"a", "b"}, "http://uu:pp@h.test/", netrc, true, "a", "b"},
      {"URL login: its netrc password", none, "http://other@h.test/", netrc, true, "other", "op"},
      {"optional: the same", none, "http://other@h.test/", netrc, false, "other", "op"},
      {"required: netrc password beats the URL's", none, "http://nu:pp@h.test/", netrc, true, "nu", "np"},
      {"optional: the URL's password stays", none, "http://nu:pp@h.test/", netrc, false, "nu", "pp"},
      {"login without an entry keeps its own", none, "http://uu:pp@h.test/", netrc, true, "uu", "pp"},
      {"no password of another login", none, "http://uu@h.test/", netrc, true, "uu", ""},
      {"no default's password either", none, "http://uu@x.test/", "default login d password dp\n", true, "uu", ""},
      {"another host's entry", none, "http://nu@x.test/", netrc, true, "nu", ""},
  };
  for (const auto& c : cases) {
    const NetrcEntry got = ChooseLogin(c.given, c.url, c.netrc, c.required);
    EXPECT_EQ(got.login, c.login) << c.name;
    EXPECT_EQ(got.password, c.password) << c.name;
  }
}

TEST(TolvexgetNetrc, HostOfUrl) {
  const struct {
    std::string url, host;
  } cases[] = {{"http://u:p@h.test:81/x", "h.test"},
               {"https://[::1]:8443/", "::1"},
               {"h.test/p?q@r", "h.test"},
               {"http://h.test?x", "h.test"}};
  for (const auto& c : cases) EXPECT_EQ(UrlHost(c.url), c.host) << c.url;
}
