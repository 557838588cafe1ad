// Storage items on their own: readiness and its errors, copies, short class
// names, the PEM block finder and the line writer, the last two also against
// a certificate that openssl writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "crypto/base64.h"
#include "storage_fakes.h"

namespace tavrin::storage_test {
namespace {

// Each case gets a fresh storage holding one key, so it may empty or change that storage without
// affecting the next case. Act has to raise; the code and message of that failure are compared
// afterwards.
TEST(StorageItemReady, MakingAnItemReadySaysWhyItCannot) {
  struct Case {
    const char* Label;
    std::function<void(TRecordingStorage&, TKeyList&, TKeyList&)> Act;
    int Code;
    const char* Message;
  };
  const Case cases[] = {
      {"detached",
       [](TRecordingStorage&, TKeyList&, TKeyList&) {
         TKqKey key;
         key.SetReady(true);
       },
       seStorageNoSet, "Storage is no set"},
      {"in a list without a storage",
       [](TRecordingStorage&, TKeyList&, TKeyList& objectsOnly) { (new TKqKey(&objectsOnly))->CheckReady(); },
       seStorageNoSet, "Storage is no set"},
      {"the read left it not ready",
       [](TRecordingStorage& storage, TKeyList& keys, TKeyList&) {
         // Refresh has already made the entry for "k" from its stored name, so what goes wrong
         // here is the read of the data, not the lookup.
         storage.LoadReadsNothing = true;
         keys.FindKey("k")->CheckReady();
       },
       seObjNotReady, "TKqKey is not ready"},
      {"the read failed",
       [](TRecordingStorage& storage, TKeyList& keys, TKeyList&) {
         // The name is still listed but its data is gone. FindKey loads an entry on first use, so
         // the lookup itself runs into the error.
         storage.Stored.clear();
         keys.FindKey("k")->CheckReady();
       },
       seObjectNotFound, "Key \"k\" not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    TRecordingStorage storage;
    storage.Stored = {{"k", "K"}};
    TKeyList keys(&storage);
    keys.Refresh();
    // With a null storage the list just holds objects: an item in it that is not ready has nowhere
    // to be read from.
    TKeyList objectsOnly(nullptr);
    KqFailure failure = KqFailureOf([&] { c.Act(storage, keys, objectsOnly); });
    EXPECT_EQ(failure.Code, c.Code);
    EXPECT_EQ(failure.Message, c.Message);
  }
}

TEST(StorageItemReady, NotReadyFreesTheDataAndTheNextCheckReadsItAgain) {
  TRecordingStorage storage;
  storage.Stored = {{"k", "K"}};
  TKeyList keys(&storage);
  keys.Refresh();
  TKqKey* key = keys.FindKey("k");
  // The later checks compare against this value, so frees made while the key was first loaded do
  // not count.
  const int freedBefore = key->FreeCount;

  key->SetReady(false);
  EXPECT_FALSE(key->Ready());
  // Data() does not read the storage by itself. If it did, it would give "K" here and the load
  // count at the end would be higher.
  EXPECT_EQ(key->Data(), "");
  EXPECT_EQ(key->FreeCount, freedBefore + 1);
  key->SetReady(false);  // already not Ready: nothing happens
  EXPECT_EQ(key->FreeCount, freedBefore + 1);

  key->CheckReady();
  EXPECT_TRUE(key->Ready());
  EXPECT_EQ(key->Data(), "K");
  key->CheckReady();  // already Ready: nothing read
  // One load comes from FindKey and one from the first CheckReady after the release.
  EXPECT_EQ(storage.Count("load k"), 2);
}

TEST(StorageItemCopies, CloneAndAssign) {
  TKqKey key;
  key.SetItemName("k");
  key.SetData("K");

  // SetData is enough to make a detached key ready, and the clone takes over that state with the
  // name and the data. The caller owns the clone.
  std::unique_ptr<TKqStorageItem> clone = key.Clone();
  EXPECT_STREQ(clone->ClassName(), "TKqKey");
  EXPECT_EQ(clone->ItemName(), "k");
  EXPECT_EQ(clone->OwnerList(), nullptr);
  EXPECT_TRUE(clone->Ready());
  EXPECT_EQ(static_cast<TKqKey&>(*clone).Data(), "K");

  key.Assign(&key);  // would free the data it is to copy
  EXPECT_EQ(key.Data(), "K");
  EXPECT_TRUE(key.Ready());

  // A user is a storage item too, but Assign wants the same class. Both refusals must come before
  // the old data is freed, which is why the data is compared once more at the end.
  TKqUser user;
  EXPECT_THROW(key.Assign(&user), EConvertError);
  EXPECT_THROW(key.Assign(nullptr), EConvertError);
  EXPECT_EQ(key.Data(), "K");
}

TEST(StorageItemNames, ShortClassNameDropsThePrefix) {
  EXPECT_EQ(TKqStorageItem::ShortClassName(TKqKey::Class()), "Key");
  EXPECT_EQ(TKqStorageItem::ShortClassName(TKqUser::Class()), "User");
  EXPECT_EQ(TKqStorageItem::ShortClassName(TKqCertificate::Class()), "Certificate");
  EXPECT_EQ(TKqStorageItem::ShortClassName(TKqCRL::Class()), "CRL");
}

TEST(StorageItemPEM, ExtractFindsTheBlockOfTheLabel) {
  struct Case {
    const char* Label;
    std::string Text;
    std::string Body;
    std::string After;  // the text from EndPos on (EndPos is 1-based)
  };
  // The body loses blanks, tabs and line breaks at both ends but keeps its inner line breaks, and
  // an END marker with another label is plain body text.
  const Case cases[] = {
      {"LF", "-----BEGIN X509 CRL-----\nAAAA\nBBBB\n-----END X509 CRL-----\n", "AAAA\nBBBB", "\n"},
      {"CR LF, blanks and tabs", "-----BEGIN X509 CRL-----\r\n \tAAAA\r\nBB\r\n\t \r\n-----END X509 CRL-----tail",
       "AAAA\r\nBB", "tail"},
      {"text before, a second block after",
       "junk\n-----BEGIN X509 CRL-----\nAA\n-----END X509 CRL-----\n-----BEGIN X509 CRL-----\nCC\n"
       "-----END X509 CRL-----\n",
       "AA", "\n-----BEGIN X509 CRL-----\nCC\n-----END X509 CRL-----\n"},
      {"END of another label skipped",
       "-----BEGIN X509 CRL-----\nAA\n-----END CERTIFICATE-----\nBB\n-----END X509 CRL-----", "AA\n-----END "
       "CERTIFICATE-----\nBB", ""},
      {"empty body", "-----BEGIN X509 CRL----------END X509 CRL-----", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    // Stale start values show that both results are written in every case, also when the body is
    // empty.
    std::string body = "stale";
    int64_t endPos = -1;
    TKqStorageItem::ExtractPEM(c.Text, "X509 CRL", body, endPos);
    EXPECT_EQ(body, c.Body);
    // In the "LF" case the text has 58 characters and After has one, so EndPos is 58, the 1-based
    // position of the closing LF. With nothing after the END marker it is one more than the
    // length.
    EXPECT_EQ(endPos, static_cast<int64_t>(c.Text.size() - c.After.size()) + 1);
  }
}

TEST(StorageItemPEM, NoBeginGivesNothingABeginWithoutEndRaises) {
  // Zero cannot be a 1-based position, so it tells the caller that no block was found. In the last
  // text the BEGIN marker lacks its closing dashes and does not count as one.
  for (const std::string text : {"", "AAAA", "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n",
                                 "-----END X509 CRL-----\n-----BEGIN X509 CRL"}) {
    std::string body = "stale";
    int64_t endPos = -1;
    TKqStorageItem::ExtractPEM(text, "X509 CRL", body, endPos);
    EXPECT_EQ(body, "");
    EXPECT_EQ(endPos, 0);
  }
  // Once a BEGIN marker is found, its END must follow it: an END further up does not close the
  // block, nor does one with four closing dashes instead of five.
  for (const std::string text : {"-----BEGIN X509 CRL-----\nAAAA\n", "-----END X509 CRL-----\n-----BEGIN X509 CRL-----\nAA",
                                 "-----BEGIN X509 CRL-----\nAA\n-----END X509 CRL----"}) {
    std::string body;
    int64_t endPos = 0;
    KqFailure failure = KqFailureOf([&] { TKqStorageItem::ExtractPEM(text, "X509 CRL", body, endPos); });
    EXPECT_EQ(failure.Code, seUnexpectedEndStorageContent);
    EXPECT_EQ(failure.Message, "Unexpected end of storage item content");
  }
}

// A memory stream that remembers the size of every write.
class TWriteSizes : public TMemoryStream {
 public:
  int64_t Write(const void* buffer, int64_t count) override {
    Sizes.push_back(count);
    return TMemoryStream::Write(buffer, count);
  }
  std::string Text() const { return std::string(reinterpret_cast<const char*>(Memory()), static_cast<size_t>(Size())); }
  std::vector<int64_t> Sizes;
};

// The alphabet repeats every 26 bytes, which does not divide 63 or 64: with 64 bytes a line the
// second line starts with 'M'. A lost, repeated or shifted byte therefore changes the text.
TBytes Letters(size_t count) {
  TBytes data(count);
  for (size_t i = 0; i < count; ++i) data[i] = static_cast<uint8_t>('A' + i % 26);
  return data;
}

TEST(StorageItemLines, LinesOfTheGivenLengthEachEndedByLF) {
  struct Line {
    size_t Take;  // bytes of Data
    bool Backslash;
  };
  struct Case {
    size_t Size;
    int LineLength;
    bool Backslash;
    std::vector<Line> Lines;
  };
  // The line length counts the backslash but not the LF. With 130 bytes and a length of 64, two
  // lines take 63 bytes and a backslash, and the last takes the remaining 4 without one. 64 bytes
  // with backslashes need a second line, 63 do not, and empty data writes no line at all.
  const Case cases[] = {
      {130, 64, false, {{64, false}, {64, false}, {2, false}}},
      {130, 64, true, {{63, true}, {63, true}, {4, false}}},
      {128, 64, false, {{64, false}, {64, false}}},
      {64, 64, true, {{63, true}, {1, false}}},
      {63, 64, true, {{63, false}}},
      {1, 1, false, {{1, false}}},
      {3, 2, true, {{1, true}, {1, true}, {1, false}}},
      {0, 64, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.Size << " bytes, lines of " << c.LineLength << (c.Backslash ? " \\" : ""));
    const TBytes data = Letters(c.Size);
    std::string expected;
    size_t at = 0;
    for (const Line& line : c.Lines) {
      expected.append(reinterpret_cast<const char*>(data.data()) + at, line.Take);
      at += line.Take;
      if (line.Backslash) expected += '\\';
      expected += '\n';
    }
    TKqKey key;
    TWriteSizes out;
    key.WriteLines(out, data, c.LineLength, c.Backslash);
    EXPECT_EQ(out.Text(), expected);
  }
}

TEST(StorageItemLines, OutputBeyondTheBufferIsWrittenWhole) {
  // In plain form this gives 4687 lines of 64 bytes and a last one of 32; with backslashes, 4761
  // lines of 63 bytes and a last one of 57.
  const TBytes data = Letters(300000);
  for (bool backslash : {false, true}) {
    SCOPED_TRACE(backslash ? "backslash" : "plain");
    TKqKey key;
    TWriteSizes out;
    key.WriteLines(out, data, 64, backslash);
    const size_t perLine = backslash ? 63 : 64;
    std::string expected;
    for (size_t at = 0; at < data.size();) {
      const bool full = data.size() - at >= 64;  // fewer left: the last line, all of them
      const size_t take = full ? perLine : data.size() - at;
      expected.append(reinterpret_cast<const char*>(data.data()) + at, take);
      if (backslash && full) expected += '\\';
      expected += '\n';
      at += take;
    }
    EXPECT_EQ(out.Text(), expected);
    // The text has to arrive in several writes, none larger than the line buffer. The data must
    // stay larger than that buffer, or one write would do and this check would fail.
    EXPECT_GT(out.Sizes.size(), 1u);
    for (int64_t size : out.Sizes) EXPECT_LE(size, static_cast<int64_t>(TKqStorageItem::LineBufferSize));
  }
}

TEST(StorageItemLines, LineLengthsThatCannotBeWrittenAreRefused) {
  const TBytes data = Letters(10);
  // A length of 1 with a backslash leaves no room for data, so the writer could not advance.
  // 65535, tried below, is the largest length accepted.
  const std::pair<int, bool> refused[] = {{0, false}, {-1, false}, {1, true}, {65536, false}, {65536, true}};
  for (const auto& [length, backslash] : refused) {
    TKqKey key;
    TWriteSizes out;
    // Lambdas cannot capture structured bindings before C++20, so the two values are copied under
    // their own names.
    EXPECT_EQ(KqFailureOf([&, length = length, backslash = backslash] { key.WriteLines(out, data, length, backslash); }).Code, seInvalidInputArgs);
    EXPECT_EQ(out.Size(), 0);
  }
  TKqKey key;
  TWriteSizes out;
  key.WriteLines(out, data, 65535, false);
  // Ten bytes fit on one line, and its LF makes eleven.
  EXPECT_EQ(out.Size(), 11);
}

std::string RunShell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  // The empty result makes the caller's search for the END line fail, with the output in its
  // message.
  if (!pipe) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  // The status of a pipeline is that of its last command, so the caller checks the size of the
  // decoded DER as well.
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

TBytes FromHex(const std::string& hex) {
  TBytes out;
  // Two digits make one byte, and a single digit left at the end is dropped. Writing the bound as
  // i + 1 avoids an underflow on empty input.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// openssl writes a certificate as PEM and as DER (in hex): the block found
// in the PEM text decodes to the DER bytes, and the line writer lays the
// Base64 of the DER out exactly as openssl's PEM body.
TEST(StorageItemPEM, OpensslCertificateRoundTrip) {
  // Each run makes a new key, so the certificate is kept in a shell variable and both forms come
  // from the same one. The substitution strips the final line break and printf puts it back.
  // Without -v, od would replace repeated rows with an asterisk and bytes would be lost.
  const std::string out = RunShell(
      "p=$(openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout /dev/null "
      "-subj /CN=storage-test -days 1 2>/dev/null) && printf '%s\\n' \"$p\" && "
      "printf '%s\\n' \"$p\" | openssl x509 -outform DER | od -An -v -tx1 | tr -d ' \\n'");
  const std::string endLine = "-----END CERTIFICATE-----\n";
  // The END line divides the output: the PEM text up to and including it, the hex digits of the
  // DER after it.
  const size_t split = out.find(endLine);
  ASSERT_NE(split, std::string::npos) << out;
  const std::string pem = out.substr(0, split + endLine.size());
  const TBytes der = FromHex(out.substr(split + endLine.size()));
  ASSERT_GT(der.size(), 100u);

  std::string body;
  int64_t endPos = 0;
  TKqStorageItem::ExtractPEM(pem, "CERTIFICATE", body, endPos);
  EXPECT_EQ(endPos, static_cast<int64_t>(pem.size()));  // just after the marker: the final LF
  // The body still has the line breaks between its Base64 lines, so the decoder has to pass over
  // them.
  EXPECT_EQ(TBase64::Decode(TBytes(body.begin(), body.end())), der);

  const std::string beginLine = "-----BEGIN CERTIFICATE-----\n";
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  ASSERT_EQ(pem.rfind(beginLine, 0), 0u);
  TKqCertificate certificate;
  TWriteSizes lines;
  certificate.WriteLines(lines, TBase64::Encode(der), 64, false);
  EXPECT_EQ(beginLine + lines.Text() + endLine, pem);
}

}  // namespace
}  // namespace tavrin::storage_test
