#include <tolvex/httpcookie.h>

#include <gtest/gtest.h>

using namespace tolvex;

namespace {

constexpr int64_t kNow = 1700000000;  // 2023-11-14 22:13:20 UTC

}  // namespace

// One Set-Cookie from one origin, then the Cookie header for another request.
TEST(CookieJar, KeepsEachCookieToItsScope) {
  struct Case {
    std::string setCookie, setHost, setPath;
    bool setTLS;
    std::string reqHost, reqPath;
    bool reqTLS;
    bool accepted;
    std::string header;
  };
  const Case cases[] = {
      {"a=1", "example.com", "/", false, "example.com", "/", false, true, "a=1"},
      {"a=1", "Example.COM", "/", false, "example.com", "/x", false, true, "a=1"},
      {"a=1", "example.com", "/", false, "other.org", "/", false, true, ""},
      // Host-only: not to hosts below, not to the parent.
      {"a=1", "example.com", "/", false, "www.example.com", "/", false, true, ""},
      {"a=1", "www.example.com", "/", false, "example.com", "/", false, true, ""},
      // Domain widens to the named domain and below, when the host is in it.
      {"a=1; Domain=example.com", "www.example.com", "/", false, "api.example.com", "/", false, true, "a=1"},
      {"a=1; Domain=.Example.COM", "www.example.com", "/", false, "example.com", "/", false, true, "a=1"},
      {"a=1; Domain=example.com", "www.example.com", "/", false, "badexample.com", "/", false, true, ""},
      {"a=1; Domain=other.org", "example.com", "/", false, "other.org", "/", false, false, ""},
      {"a=1; Domain=ample.com", "example.com", "/", false, "ample.com", "/", false, false, ""},
      {"a=1; Domain=www.example.com", "example.com", "/", false, "www.example.com", "/", false, false, ""},
      {"a=1; Domain=com", "example.com", "/", false, "other.com", "/", false, false, ""},
      {"a=1; Domain=", "example.com", "/", false, "example.com", "/", false, true, "a=1"},
      // Addresses: no Domain but their own, which stays host-only.
      {"a=1; Domain=0.0.1", "127.0.0.1", "/", false, "127.0.0.1", "/", false, false, ""},
      {"a=1; Domain=..0.1", "a...0.1", "/", false, "a...0.1", "/", false, false, ""},
      {"a=1; Domain=127.0.0.1", "127.0.0.1", "/", false, "127.0.0.1", "/", false, true, "a=1"},
      {"a=1", "127.0.0.1", "/", false, "127.0.0.2", "/", false, true, ""},
      {"a=1", "::1", "/", false, "[::1]", "/", false, true, "a=1"},
      // Path: under Path only; without one, the directory of the request.
      {"a=1; Path=/docs", "h", "/", false, "h", "/docs/x", false, true, "a=1"},
      {"a=1; Path=/docs", "h", "/", false, "h", "/docs", false, true, "a=1"},
      {"a=1; Path=/docs", "h", "/", false, "h", "/docsx", false, true, ""},
      {"a=1; Path=/docs", "h", "/", false, "h", "/", false, true, ""},
      {"a=1; Path=/docs/", "h", "/", false, "h", "/docs/a?q=1", false, true, "a=1"},
      {"a=1", "h", "/dir/page", false, "h", "/dir", false, true, "a=1"},
      {"a=1", "h", "/dir/page?x=/y/z", false, "h", "/dir/sub", false, true, "a=1"},
      {"a=1", "h", "/dir/page", false, "h", "/other", false, true, ""},
      {"a=1; Path=relative", "h", "/dir/page", false, "h", "/dir/x", false, true, "a=1"},
      {"a=1; Path=relative", "h", "/dir/page", false, "h", "/", false, true, ""},
      {"a=1", "h", "/page", false, "h", "/", false, true, "a=1"},
      // Secure: only over TLS, and only set over TLS.
      {"a=1; Secure", "h", "/", true, "h", "/", true, true, "a=1"},
      {"a=1; Secure", "h", "/", true, "h", "/", false, true, ""},
      {"a=1; secure", "h", "/", false, "h", "/", true, false, ""},
      {"a=1; HttpOnly", "h", "/", false, "h", "/", false, true, "a=1"},
      // Control bytes in name or value: ignored, never sent.
      {std::string("a=1\r\nX-Evil: y"), "h", "/", false, "h", "/", false, false, ""},
      {std::string("a\0b=1", 5), "h", "/", false, "h", "/", false, false, ""},
      {"a=1\n", "h", "/", false, "h", "/", false, false, ""},
      {"a=\x7f", "h", "/", false, "h", "/", false, false, ""},
      {"a=1; Path=/\r\n", "h", "/", false, "h", "/", false, true, "a=1"},  // attributes are never sent
      // Name and value forms.
      {"=v", "h", "/", false, "h", "/", false, false, ""},
      {"flag", "h", "/", false, "h", "/", false, true, "flag=flag"},
      {" t = a=b ; Path=/", "h", "/", false, "h", "/", false, true, "t=a=b"},
      {"b=", "h", "/", false, "h", "/", false, true, "b="},
      // Already expired: taken (it deletes) but never sent.
      {"a=1; Max-Age=0", "h", "/", false, "h", "/", false, true, ""},
      {"a=1; Max-Age=-5", "h", "/", false, "h", "/", false, true, ""},
      {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "h", "/", false, "h", "/", false, true, ""},
      {"a=1; Expires=Wed, 01 Jan 2100 00:00:00 GMT", "h", "/", false, "h", "/", false, true, "a=1"},
      {"a=1; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "h", "/", false, "h", "/", false, true, "a=1"},
      {"a=1; Max-Age=junk", "h", "/", false, "h", "/", false, true, "a=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Set-Cookie '" + c.setCookie + "' from " + c.setHost + c.setPath + ", request " + c.reqHost +
                 c.reqPath);
    TCookieJar jar;
    EXPECT_EQ(jar.SetFromHeader(c.setCookie, c.setHost, c.setPath, c.setTLS, kNow), c.accepted);
    EXPECT_EQ(jar.HeaderFor(c.reqHost, c.reqPath, c.reqTLS, kNow), c.header);
  }
}

TEST(CookieJar, ReplacesByNameDomainAndPathAndExpires) {
  TCookieJar jar;
  ASSERT_TRUE(jar.SetFromHeader("a=1", "h", "/", false, kNow));
  ASSERT_TRUE(jar.SetFromHeader("b=2; Path=/docs", "h", "/", false, kNow));
  ASSERT_TRUE(jar.SetFromHeader("c=3; Max-Age=60", "h", "/", false, kNow));
  // Same name, other path: a second cookie; longer path goes first.
  ASSERT_TRUE(jar.SetFromHeader("a=9; Path=/docs", "h", "/", false, kNow));
  EXPECT_EQ(jar.HeaderFor("h", "/docs/x", false, kNow), "b=2; a=9; a=1; c=3");
  // Same identity: replaced in place; names keep their letter case.
  ASSERT_TRUE(jar.SetFromHeader("a=5", "h", "/", false, kNow));
  ASSERT_TRUE(jar.SetFromHeader("A=6", "h", "/", false, kNow));
  EXPECT_EQ(jar.HeaderFor("h", "/", false, kNow), "a=5; c=3; A=6");
  // Max-Age counts from the time it was set.
  EXPECT_EQ(jar.HeaderFor("h", "/", false, kNow + 61), "a=5; A=6");
  // Removal by Max-Age=0 only hits the same identity.
  ASSERT_TRUE(jar.SetFromHeader("a=x; Max-Age=0; Path=/docs", "h", "/", false, kNow));
  EXPECT_EQ(jar.HeaderFor("h", "/docs", false, kNow), "b=2; a=5; c=3; A=6");
  ASSERT_TRUE(jar.SetFromHeader("a=x; Expires=Sun, 06 Nov 1994 08:49:37 GMT", "h", "/", false, kNow));
  EXPECT_EQ(jar.HeaderFor("h", "/", false, kNow), "c=3; A=6");
}

// A Domain naming a public suffix would reach every site under it.
TEST(CookieJar, DomainMayNotNameAPublicSuffix) {
  struct Case {
    const char *setCookie, *setHost, *reqHost;
    bool accepted;
    const char* header;
  };
  const Case cases[] = {
      {"a=1; Domain=co.uk", "bank.co.uk", "evil.co.uk", false, ""},
      {"a=1; Domain=.CO.UK", "bank.co.uk", "bank.co.uk", false, ""},
      {"a=1; Domain=github.io", "me.github.io", "you.github.io", false, ""},
      {"a=1; Domain=bank.co.uk", "www.bank.co.uk", "api.bank.co.uk", true, "a=1"},
      {"a=1; Domain=me.github.io", "www.me.github.io", "me.github.io", true, "a=1"},
      // Unlisted top labels are no suffix list entries.
      {"a=1; Domain=evil.test", "www.evil.test", "api.evil.test", true, "a=1"},
      // On the suffix host itself the cookie stays with that host.
      {"a=1; Domain=github.io", "github.io", "github.io", true, "a=1"},
      {"a=1; Domain=github.io", "github.io", "me.github.io", true, ""},
      {"a=1", "co.uk", "co.uk", true, "a=1"},
      {"a=1", "co.uk", "bank.co.uk", true, ""},
      // Bytes that are no UTF-8 reach the suffix list unharmed.
      {"a=1; Domain=b\xff\xfe.test", "a.b\xff\xfe.test", "c.b\xff\xfe.test", true, "a=1"},
      {"a=1; Domain=\xc3.uk", "b.\xc3.uk", "c.\xc3.uk", true, "a=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setCookie) + " from " + c.setHost + " to " + c.reqHost);
    TCookieJar jar;
    EXPECT_EQ(jar.SetFromHeader(c.setCookie, c.setHost, "/", false, kNow), c.accepted);
    EXPECT_EQ(jar.HeaderFor(c.reqHost, "/", false, kNow), c.header);
  }
  // A cookie file cannot widen a cookie to a suffix either.
  TCookieJar jar;
  EXPECT_FALSE(jar.LoadNetscape(".co.uk\tTRUE\t/\tFALSE\t0\ta\t1\n.bank.co.uk\tTRUE\t/\tFALSE\t0\tb\t2\n"));
  EXPECT_EQ(jar.HeaderFor("www.bank.co.uk", "/", false, kNow), "b=2");
}

// One site's flood evicts only its own oldest cookies.
TEST(CookieJar, EachSiteKeepsItsOwnCookies) {
  TCookieJar jar;
  ASSERT_TRUE(jar.SetFromHeader("session=s3cret; Domain=bank.test", "www.bank.test", "/", true, kNow));
  ASSERT_TRUE(jar.SetFromHeader("pref=1", "bank.test", "/", true, kNow));
  ASSERT_TRUE(jar.SetFromHeader("first=1", "evil.test", "/", false, kNow));
  for (int i = 0; i < 3000; ++i) {
    // Every host under the site counts toward one limit.
    const std::string host = "h" + std::to_string(i % 7) + ".evil.test";
    ASSERT_TRUE(jar.SetFromHeader("c" + std::to_string(i) + "=x; Domain=evil.test", host, "/", false, kNow));
  }
  EXPECT_EQ(jar.HeaderFor("www.bank.test", "/", true, kNow), "session=s3cret");
  EXPECT_EQ(jar.HeaderFor("bank.test", "/", true, kNow), "session=s3cret; pref=1");
  const std::string evil = jar.HeaderFor("evil.test", "/", false, kNow);
  EXPECT_EQ(evil.find("first="), std::string::npos) << "the site's oldest goes first";
  EXPECT_NE(evil.find("c2999=x"), std::string::npos);
  const size_t evilCount = jar.Cookies().size() - 2;
  EXPECT_GE(evilCount, 150u);
  EXPECT_LE(evilCount, 180u);
  // Replacing a cookie is no new one, and removals free room.
  ASSERT_TRUE(jar.SetFromHeader("c2999=y; Domain=evil.test", "evil.test", "/", false, kNow));
  ASSERT_TRUE(jar.SetFromHeader("c2998=y; Domain=evil.test; Max-Age=0", "evil.test", "/", false, kNow));
  EXPECT_EQ(jar.Cookies().size() - 2, evilCount - 1);

  // Many sites together are still bounded by the whole jar's limit.
  for (int i = 0; i < 4000; ++i) jar.SetFromHeader("a=1", "s" + std::to_string(i) + ".example", "/", false, kNow);
  EXPECT_LE(jar.Cookies().size(), 3000u);
  jar.Clear();
  ASSERT_TRUE(jar.SetFromHeader("x=1", "evil.test", "/", false, kNow));
  EXPECT_EQ(jar.Cookies().size(), 1u);
}

TEST(CookieJar, PlainConnectionCannotReplaceASecureCookie) {
  TCookieJar jar;
  ASSERT_TRUE(jar.SetFromHeader("sid=good; Secure; Domain=example.com", "www.example.com", "/", true, kNow));
  EXPECT_FALSE(jar.SetFromHeader("sid=evil", "www.example.com", "/", false, kNow));
  EXPECT_FALSE(jar.SetFromHeader("sid=evil; Max-Age=0; Domain=example.com", "x.example.com", "/", false, kNow));
  EXPECT_TRUE(jar.SetFromHeader("other=1", "www.example.com", "/", false, kNow));
  EXPECT_EQ(jar.HeaderFor("www.example.com", "/", true, kNow), "sid=good; other=1");
  EXPECT_TRUE(jar.SetFromHeader("sid=new; Secure; Domain=example.com", "www.example.com", "/", true, kNow));
  EXPECT_EQ(jar.HeaderFor("api.example.com", "/", true, kNow), "sid=new");
  EXPECT_FALSE(jar.SetFromHeader("sid=evil", "api.example.com", "/", false, kNow));
  // Once TLS has made it an ordinary cookie, or removed it, the name is free
  // for plain connections again.
  EXPECT_TRUE(jar.SetFromHeader("sid=open; Domain=example.com", "www.example.com", "/", true, kNow));
  EXPECT_TRUE(jar.SetFromHeader("sid=plain; Domain=example.com", "www.example.com", "/", false, kNow));
  EXPECT_TRUE(jar.SetFromHeader("tok=1; Secure", "www.example.com", "/", true, kNow));
  EXPECT_FALSE(jar.SetFromHeader("tok=2", "www.example.com", "/", false, kNow));
  EXPECT_TRUE(jar.SetFromHeader("tok=1; Secure; Max-Age=0", "www.example.com", "/", true, kNow));
  EXPECT_TRUE(jar.SetFromHeader("tok=3", "www.example.com", "/", false, kNow));
  EXPECT_EQ(jar.HeaderFor("www.example.com", "/", false, kNow), "sid=plain; other=1; tok=3");
}

TEST(CookieDate, ReadsTheFormsServersSend) {
  struct Case {
    std::string text;
    bool ok;
    int64_t unix;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, 784111777},
      {"Sun Nov  6 08:49:37 1994", true, 784111777},
      {"06 nov 1994 8:49:37", true, 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
      {"Wed, 29 Feb 2024 12:00:00 GMT", true, 1709208000},
      {"Fri, 31 Dec 9999 23:59:59 GMT", true, 253402300799},
      {"Sat, 01 Jan 1600 00:00:00 GMT", false, 0},  // before 1601
      {"Thu, 30 Feb 2023 00:00:00 GMT", false, 0},  // no such day
      {"Thu, 01 Jan 2023 24:00:00 GMT", false, 0},
      {"Thu, 01 Foo 2023 00:00:00 GMT", false, 0},
      {"Thu, 01 Jan 2023", false, 0},  // no time
      {"", false, 0},
      {"123:45:67:89", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t t = -1;
    EXPECT_EQ(ParseCookieDate(c.text, t), c.ok);
    if (c.ok) {
      EXPECT_EQ(t, c.unix);
    }
  }
}

TEST(CookieJar, NetscapeFileRoundTripsAndReadsOtherWriters) {
  const std::string file =
      "# Netscape HTTP Cookie File\n"
      "# a comment\n"
      "\n"
      ".example.com\tTRUE\t/\tFALSE\t0\twide\t1\n"
      "www.example.com\tFALSE\t/docs\tTRUE\t2000000000\tnarrow\tx y\r\n"
      "#HttpOnly_h.test\tFALSE\t/\tFALSE\t0\tho\tz\n"
      "h.test\tFALSE\t/\tFALSE\t0\tempty\n"  // the value's tab left out
      "broken line without tabs\n"
      "h.test\tFALSE\t/\tFALSE\tsoon\tbad\tv\n";
  TCookieJar jar;
  EXPECT_FALSE(jar.LoadNetscape(file));  // two lines unreadable, the rest taken
  ASSERT_EQ(jar.Cookies().size(), 4u);
  const TCookie& wide = jar.Cookies()[0];
  EXPECT_EQ(wide.Domain, "example.com");
  EXPECT_FALSE(wide.HostOnly);
  const TCookie& narrow = jar.Cookies()[1];
  EXPECT_TRUE(narrow.HostOnly);
  EXPECT_TRUE(narrow.Secure);
  EXPECT_EQ(narrow.Expires, 2000000000);
  EXPECT_EQ(narrow.Value, "x y");
  EXPECT_TRUE(jar.Cookies()[2].HttpOnly);
  EXPECT_EQ(jar.Cookies()[3].Value, "");

  EXPECT_EQ(jar.HeaderFor("www.example.com", "/docs/a", true, kNow), "narrow=x y; wide=1");
  EXPECT_EQ(jar.HeaderFor("api.example.com", "/docs/a", true, kNow), "wide=1");

  TCookieJar again;
  EXPECT_TRUE(again.LoadNetscape(jar.SaveNetscape()));
  EXPECT_EQ(again.SaveNetscape(), jar.SaveNetscape());
  EXPECT_NE(jar.SaveNetscape().find("#HttpOnly_h.test\tFALSE\t/\tFALSE\t0\tho\tz\n"), std::string::npos);
  EXPECT_NE(jar.SaveNetscape().find(".example.com\tTRUE\t/\tFALSE\t0\twide\t1\n"), std::string::npos);
}

TEST(CookieJar, RefusesCookiesThatWouldBreakAHeaderOrTheFile) {
  TCookieJar jar;
  TCookie c;
  c.Name = "a";
  c.Domain = "h";
  c.Value = "1\r\nX: y";
  EXPECT_FALSE(jar.Add(c));
  c.Value = "1\t2";
  EXPECT_FALSE(jar.Add(c));
  c.Value = "1";
  c.Domain = "";
  EXPECT_FALSE(jar.Add(c));
  c.Domain = ".H";
  EXPECT_TRUE(jar.Add(c));
  EXPECT_EQ(jar.Cookies().at(0).Domain, "h");
  // Hosts that could not be written back to a cookie file as the same host.
  for (const char* host : {".h", "#h", "h\x01", "h h", "a/b", ""})
    EXPECT_FALSE(jar.SetFromHeader("a=1", host, "/", false, kNow)) << host;
  EXPECT_FALSE(jar.SetFromHeader("a=1", "h", "/\x01/x", false, kNow));  // default path unusable
  EXPECT_FALSE(jar.LoadNetscape("h\tFALSE\t/\tFALSE\t0\ta\tb\tc\n"));   // an eighth field
  EXPECT_EQ(jar.Cookies().size(), 1u);
}
