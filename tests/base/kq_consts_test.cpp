// The constant tables: the MIME table's lookups and order, the one-time
// password dictionary against pycryptodome's copy of the same RFC word list,
// and the HTTP status texts against Python's http.HTTPStatus phrases.
#include "base/kq_consts.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/http_status.h"

namespace tavrin {
namespace {

// The code is placed between single quotes for the shell, so it must not contain one itself. Only
// standard output is collected and the exit status is not looked at; a script that fails shows up
// as text that does not match.
std::string PythonOutput(const std::string& code) {
  const std::string cmd = "/usr/bin/python3 -c '" + code + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "<popen failed>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

TEST(KqMimeTable, LookupsAndOrder) {
  struct Case {
    const char* extension;
    const char* type;
  };
  // The lookup ignores case (".JPG" finds "image/jpeg") but needs the leading dot, so "json" gives
  // the same empty result as an unknown extension.
  const Case cases[] = {{".json", "application/json"}, {".aac", "audio/mp4"},   {".aif", "audio/x-aiff"},
                        {".au", "audio/basic"},        {".jpg", "image/jpeg"},  {".JPG", "image/jpeg"},
                        {".htm", "text/html"},         {".xml", "text/xml"},    {".mht", "message/rfc822"},
                        {".zip", "application/zip"},   {"json", ""},            {".nosuch", ""},
                        {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(MimeTypeOfExtension(c.extension), c.type) << c.extension;
  const auto table = KqMimeTable();
  ASSERT_FALSE(table.empty());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].Extension[0], '.') << table[i].Extension;
    if (i > 0) {
      // Strictly less, so a repeated extension fails here as well as a misplaced one.
      EXPECT_LT(std::strcmp(table[i - 1].Extension, table[i].Extension), 0) << table[i].Extension;
    }
  }
}

TEST(KqOtpWords, EqualTheRfcDictionary) {
  const std::string oracle =
      PythonOutput("from Cryptodome.Util.RFC1751 import wordlist; print(\"\\n\".join(wordlist))");
  std::string ours;
  for (const char* w : OtpWords()) ours += std::string(w) + "\n";
  // Stops the test on a wrong size, before the last word is read by index below.
  ASSERT_EQ(OtpWords().size(), OtpWordCount);
  EXPECT_EQ(ours, oracle);
  EXPECT_STREQ(OtpWords()[0], "A");
  EXPECT_STREQ(OtpWords()[OtpWordCount - 1], "YOKE");
}

TEST(KqHttpStatusText, PhrasesOfTheNamedStatuses) {
  EXPECT_STREQ(HttpStatusCodeText(200), "OK");
  EXPECT_STREQ(HttpStatusCodeText(302), "Found");  // the first name of an aliased code
  // Not a named status: the unknown text.
  EXPECT_STREQ(HttpStatusCodeText(418), "Unknown Response Code");
  EXPECT_STREQ(HttpStatusCodeText(0), "Unknown Response Code");
  EXPECT_STREQ(HttpStatusText(scUnknown), "Unknown Response Code");
  EXPECT_STREQ(HttpStatusText(scRedirectKeepVerb), "Temporary Redirect");  // an alias

  // Every named status, aliases included, has the standard phrase.
  std::string codes;
  // Stops one short of the count, so the last enumerator is not compared.
  for (int i = 0; i < HttpStatusCodeCount - 1; ++i) {
    const auto code = static_cast<TKqHttpStatusCode>(i);
    const int32_t value = HttpStatusCodeValue(code);
    // Python's HTTPStatus has no member for 306 and would raise on it, ending the script early.
    // The loop below has to skip the same value to keep both texts in step. Aliases put a number
    // in the list twice, which is harmless because both sides repeat it. The comma after the last
    // number is valid in a Python tuple.
    if (value != 306) codes += std::to_string(value) + ",";
  }
  const std::string oracle = PythonOutput(
      "import http\nfor c in (" + codes + "): print(c, http.HTTPStatus(c).phrase)");
  std::string ours;
  for (int i = 0; i < HttpStatusCodeCount - 1; ++i) {
    const auto code = static_cast<TKqHttpStatusCode>(i);
    const int32_t value = HttpStatusCodeValue(code);
    if (value != 306) ours += std::to_string(value) + " " + HttpStatusText(code) + "\n";
  }
  EXPECT_EQ(ours, oracle);
}

}  // namespace
}  // namespace tavrin
