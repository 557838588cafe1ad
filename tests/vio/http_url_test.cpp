// Address splitting, token lists, challenge parameters and form encoding.
#include <gtest/gtest.h>

#include "vio/http_url.h"

namespace tavrin {
namespace {

// Runs TKqHttpParser's static functions over tables of input and expected output, and checks a few
// single calls directly. A loop feeds each row to the function and compares the whole result, so a
// new case is normally just a new row. The tests share no state and can run in any order. Where a
// loop compares several fields or longer strings, SCOPED_TRACE adds the row's input to a failure
// message.
struct UrlCase {
  const char* Address;
  const char* Scheme;
  const char* User;
  const char* Password;
  const char* Host;
  const char* Port;
  const char* Path;
  const char* Document;
  const char* Params;
  const char* Query;
  const char* Fragment;
};

// Delimiters stay with the part they introduce: "https:", ":8443", ";x=1", "?q=1", "#f". The "//",
// the "@" and the IPv6 brackets are dropped. In these rows the last path segment becomes the
// Document only when it has a dot, so "/dir/file.php" splits but "/api/items" stays whole. An "@"
// after "?" or "#" must not move the host, and a password may itself contain a colon.
TEST(HttpUrlTest, ParseURLTable) {
  const UrlCase cases[] = {
      {"example.com/api/items", "", "", "", "example.com", "", "/api/items", "", "", "", ""},
      {"http://example.com/api/items", "http:", "", "", "example.com", "", "/api/items", "", "", "", ""},
      {"http://h/dir/file.php", "http:", "", "", "h", "", "/dir/", "file.php", "", "", ""},
      {"http://h:81", "http:", "", "", "h", ":81", "/", "", "", "", ""},
      {"https://u:p@h:8443/a/b.cgi;x=1?q=1#f", "https:", "u", "p", "h", ":8443", "/a/", "b.cgi", ";x=1", "?q=1",
       "#f"},
      {"http://h/p?u@evil:99", "http:", "", "", "h", "", "/p", "", "", "?u@evil:99", ""},
      {"http://h/p#a@b:1", "http:", "", "", "h", "", "/p", "", "", "", "#a@b:1"},
      {"http://user:pa:ss@h/", "http:", "user", "pa:ss", "h", "", "/", "", "", "", ""},
      {"http://[::1]:8080/x", "http:", "", "", "::1", ":8080", "/x", "", "", "", ""},
      {"http://[fe80::1]/", "http:", "", "", "fe80::1", "", "/", "", "", "", ""},
      {"/only/path", "", "", "", "", "", "/only/path", "", "", "", ""},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.Address);
    TKqUrlParts p = TKqHttpParser::ParseURL(c.Address);
    EXPECT_EQ(p.Scheme, c.Scheme);
    EXPECT_EQ(p.User, c.User);
    EXPECT_EQ(p.Password, c.Password);
    EXPECT_EQ(p.Host, c.Host);
    EXPECT_EQ(p.Port, c.Port);
    EXPECT_EQ(p.Path, c.Path);
    EXPECT_EQ(p.Document, c.Document);
    EXPECT_EQ(p.Params, c.Params);
    EXPECT_EQ(p.Query, c.Query);
    EXPECT_EQ(p.Fragment, c.Fragment);
  }
}

// A matching element is replaced in place, or removed together with its separator when the
// replacement is empty. Without a match, a non-empty replacement is appended and an empty one
// leaves the list as it was.
TEST(HttpUrlTest, SetTokenTable) {
  struct {
    const char *List, *Token, *Replacement, *Expected;
  } cases[] = {
      {"", "keep-alive", "keep-alive", "keep-alive"},
      {"Upgrade", "keep-alive", "keep-alive", "Upgrade, keep-alive"},
      {"close", "close", "", ""},
      {"close", "close", "keep-alive", "keep-alive"},
      {"close, Upgrade", "Close", "", "Upgrade"},
      {"close, Upgrade", "close", "keep-alive", "keep-alive, Upgrade"},
      {"Upgrade, close", "close", "", "Upgrade"},
      {"Upgrade, close", "close", "keep-alive", "Upgrade, keep-alive"},
      {"a, close, b", "close", "", "a, b"},
      {"a, close, b", "close", "x", "a, x, b"},
      {"a, b", "close", "", "a, b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.List) + " / " + c.Token + " / " + c.Replacement);
    EXPECT_EQ(TKqHttpParser::SetToken(c.List, c.Token, c.Replacement), c.Expected);
  }
  // The token comes first and the list second, the reverse of SetToken; case is ignored.
  EXPECT_TRUE(TKqHttpParser::ContainsToken("keep-alive", "Upgrade, Keep-Alive"));
  EXPECT_FALSE(TKqHttpParser::ContainsToken("close", "Upgrade, keep-alive"));
}

// Commas and equals signs inside quotes belong to the value. A brace-wrapped list with quoted
// names and colons is read too. A bare name gets an empty value, and an entry without a name is
// dropped.
TEST(HttpUrlTest, ParseParamsTable) {
  struct {
    const char* Text;
    TKqKeyValueList Expected;
  } cases[] = {
      {R"(realm="a, b=c", nonce="xyz", qop=auth)", {{"realm", "a, b=c"}, {"nonce", "xyz"}, {"qop", "auth"}}},
      {R"(  { "a": "1", "b": 2 }  )", {{"a", "1"}, {"b", "2"}}},
      {"flag, k=v", {{"flag", ""}, {"k", "v"}}},
      {"=v, k=v2", {{"k", "v2"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(TKqHttpParser::ParseParams(c.Text), c.Expected);
  }
}

// Bytes are escaped one at a time with uppercase hex, so a two-byte UTF-8 letter yields two
// escapes. A space becomes a plus sign.
TEST(HttpUrlTest, UrlEncodeTable) {
  struct {
    const char *Text, *Expected;
  } cases[] = {
      {"a b", "a+b"}, {"\xC3\xA4", "%C3%A4"}, {"~", "%7E"}, {"A-z_0.9*", "A-z_0.9*"}, {"a&b=c/d", "a%26b%3Dc%2Fd"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TKqHttpParser::UrlEncode(c.Text), c.Expected) << c.Text;
}

TEST(HttpUrlTest, HeaderLinesAndTokens) {
  std::string n, v;
  TKqHttpParser::ParseHeaderLine("Content-Type:  text/html; a=b:c ", n, v);
  EXPECT_EQ(n, "Content-Type");
  EXPECT_EQ(v, "text/html; a=b:c");
  // n and v still hold the previous result here, so the parser has to clear the value when there
  // is no colon.
  TKqHttpParser::ParseHeaderLine("NoColon", n, v);
  EXPECT_EQ(n, "NoColon");
  EXPECT_EQ(v, "");
  // Elements are trimmed. The empty one in the middle is kept, but the trailing comma adds none,
  // which leaves three.
  EXPECT_EQ(TKqHttpParser::ParseTokens(" a , ,b,", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(TKqHttpParser::ParseTokens("", ',').empty());
  // Positions count from 1, and one past the end gives an empty string.
  EXPECT_EQ(TKqHttpParser::GetToken("a;b;c", ';', 2), "b");
  EXPECT_EQ(TKqHttpParser::GetToken("a;b;c", ';', 3), "c");
  EXPECT_EQ(TKqHttpParser::GetToken("a;b;c", ';', 4), "");
  EXPECT_EQ(TKqHttpParser::TokenCount("a;b;c", ';'), 3);
  EXPECT_EQ(TKqHttpParser::TokenCount("", ';'), 0);
}

}  // namespace
}  // namespace tavrin
