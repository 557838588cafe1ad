// TBase64 against Python's base64 on random inputs, through every entry
// (arrays, ranges, blocks, streams) and across the 65535-byte stream chunk;
// the lenient decoding rules as one table; the stream edge cases.
#include "crypto/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "base/kq_errors.h"
#include "crypto_test_util.h"

namespace tavrin {
namespace {

using testing::FromString;
using testing::TestStream;

std::string Str(const TBytes& b) { return std::string(b.begin(), b.end()); }

TBytes EncodeViaBlock(const TBytes& data) {
  // In the middle of a larger target, to see that nothing outside is written.
  TBytes target(TBase64::EncodedLength(data.size()) + 10, '#');
  size_t written = 12345;
  TBase64::EncodeBlock(data.data(), 0, data.size(), target.data(), 5, written);
  EXPECT_EQ(written, TBase64::EncodedLength(data.size()));
  EXPECT_EQ(Str(TBytes(target.begin(), target.begin() + 5)), "#####");
  EXPECT_EQ(Str(TBytes(target.end() - 5, target.end())), "#####");
  return TBytes(target.begin() + 5, target.begin() + 5 + static_cast<std::ptrdiff_t>(written));
}

TBytes EncodeViaStream(const TBytes& data, bool seekable, size_t maxRead) {
  TBytes in = FromString("prefix");
  in.insert(in.end(), data.begin(), data.end());
  TestStream input(in, seekable, maxRead);
  TBytes skip(6);
  input.Read(skip.data(), 6);  // encoding starts at the current position
  TestStream output;
  TBase64::EncodeStream(&input, &output);
  return output.Data();
}

TBytes DecodeViaStream(const TBytes& text, bool seekable, size_t maxRead) {
  TestStream input(text, seekable, maxRead);
  TestStream output;
  TBase64::DecodeStream(&input, &output);
  return output.Data();
}

TEST(Base64Test, AgreesWithPythonOnRandomInputs) {
  const size_t sizes[] = {0, 1, 2, 3, 47, 48, 49, 200000, 65534, 65535, 65536, 131070, 131071};
  std::vector<TBytes> messages;
  for (size_t n : sizes) messages.push_back(testing::PseudoRandomBytes(n, 1000 + n));
  testing::ScratchDir dir;
  auto paths = testing::WriteMessages(dir, messages);
  std::string cmd = "/usr/bin/python3 -c 'import sys,base64\nfor p in sys.argv[1:]: print(base64.b64encode(open(p,\"rb\").read()).decode())'";
  for (auto& p : paths) cmd += " " + p;
  auto lines = testing::Lines(testing::RunCommand(cmd));
  ASSERT_EQ(lines.size(), messages.size());

  for (size_t i = 0; i < messages.size(); ++i) {
    const TBytes& data = messages[i];
    const std::string& expect = lines[i];
    SCOPED_TRACE("size " + std::to_string(data.size()));
    EXPECT_EQ(expect.size(), TBase64::EncodedLength(data.size()));
    EXPECT_EQ(Str(TBase64::Encode(data)), expect);
    TBytes framed = FromString("xyz");
    framed.insert(framed.end(), data.begin(), data.end());
    framed.push_back('!');
    EXPECT_EQ(Str(TBase64::EncodeRange(framed, 3, data.size())), expect);
    EXPECT_EQ(Str(EncodeViaBlock(data)), expect);
    EXPECT_EQ(Str(EncodeViaStream(data, true, SIZE_MAX)), expect);
    EXPECT_EQ(Str(EncodeViaStream(data, false, 1000)), expect);  // short reads, no seeking

    const TBytes text = FromString(expect);
    EXPECT_EQ(TBase64::Decode(text), data);
    TBytes framedText = FromString("!!");
    framedText.insert(framedText.end(), text.begin(), text.end());
    framedText.insert(framedText.end(), {'Q', 'U', 'J', 'D'});
    EXPECT_EQ(TBase64::DecodeRange(framedText, 2, text.size()), data);
    EXPECT_EQ(DecodeViaStream(text, true, SIZE_MAX), data);
    EXPECT_EQ(DecodeViaStream(text, false, 777), data);
  }
}

TEST(Base64Test, DecodeStreamAcrossTheChunkBoundary) {
  // Texts of 65534..65537 characters, the boundary falling inside a group of
  // four, in padding, or right after it; padded and unpadded.
  const TBytes data = testing::PseudoRandomBytes(49151, 5);  // 65536 chars with "=="
  const std::string text = Str(TBase64::Encode(data));
  for (size_t lead = 0; lead <= 4; ++lead) {
    for (bool unpadded : {false, true}) {
      std::string t = std::string(lead, ' ') + text;
      if (unpadded) t.erase(t.find('='));
      for (size_t cut : {size_t{0}, size_t{3}}) {  // shorter texts around 65535
        std::string u = t.substr(0, t.size() - cut);
        TBytes expect = TBase64::Decode(FromString(u));
        SCOPED_TRACE("lead " + std::to_string(lead) + " len " + std::to_string(u.size()));
        EXPECT_EQ(DecodeViaStream(FromString(u), true, SIZE_MAX), expect);
        EXPECT_EQ(DecodeViaStream(FromString(u), false, 4096), expect);
      }
    }
  }
}

struct LenientCase {
  std::string text;
  std::string bytes;
};

TEST(Base64Test, LenientDecodingRules) {
  const LenientCase cases[] = {
      {"QUJD", "ABC"},
      {"Q U\r\nJ\tD", "ABC"},                    // CR, LF, blanks anywhere
      {"\r\n QUJD \r\n", "ABC"},
      {"\x80QU\xffJD\xc3\xa9", "ABC"},           // bytes of 128 and above
      {"Q!U*J-D_", "ABC"},                        // any other character
      {"QUJD=QUJD", "ABC"},                       // stops at the first "="
      {"QU=JD", "A"},
      {"=QUJD", ""},
      {"QUI=", "AB"},                             // final triple, padded
      {"QUI", "AB"},                              // and unpadded
      {"QQ==", "A"},                              // final pair, padded
      {"QQ", "A"},                                // and unpadded
      {"QQ=", "A"},
      {"Q", ""},                                  // a single trailing character
      {"QUJDQ", "ABC"},
      {"QUJDQ==", "ABC"},
      {"", ""},
      {"\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    const TBytes text = FromString(c.text);
    EXPECT_EQ(Str(TBase64::Decode(text)), c.bytes);
    TBytes framed = FromString("QUJD");
    framed.insert(framed.end(), text.begin(), text.end());
    EXPECT_EQ(Str(TBase64::DecodeRange(framed, 4, text.size())), c.bytes);
    EXPECT_EQ(Str(DecodeViaStream(text, true, SIZE_MAX)), c.bytes);
    EXPECT_EQ(Str(DecodeViaStream(text, false, 1)), c.bytes);
  }
}

TEST(Base64Test, DecodeBlockReportsCompleteGroupsAndLeftover) {
  struct Case {
    std::string text;
    bool finishedIn;
    size_t decoded, leftover;
    bool finishedOut;
  } cases[] = {
      {"QUJDQU", false, 3, 2, false},    // open group held back
      {"QUJDQU", true, 4, 2, true},      // finished: its whole bytes count
      {"QUJD  Q U ", false, 3, 6, false},
      {"QUJD\r\n", false, 3, 2, false},
      {"QU", false, 0, 2, false},
      {"QUI=QUJD", false, 2, 8, true},   // "=" sets finished
      {"", false, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TBytes text = FromString(c.text);
    TBytes out(text.size() * 3 / 4 + 1);
    size_t decoded = 99, leftover = 99;
    bool finished = c.finishedIn;
    TBase64::DecodeBlock(text.data(), 0, text.size(), out.data(), 0, decoded, leftover, finished);
    EXPECT_EQ(decoded, c.decoded);
    EXPECT_EQ(leftover, c.leftover);
    EXPECT_EQ(finished, c.finishedOut);
  }
}

TEST(Base64Test, StreamOfBlanksThenOneGroupFinishes) {
  TBytes text(70000, ' ');
  for (char ch : std::string("QUJD")) text.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(Str(DecodeViaStream(text, true, SIZE_MAX)), "ABC");
  EXPECT_EQ(Str(DecodeViaStream(text, false, 100)), "ABC");
  // A whole chunk with no complete group, its open group split across chunks.
  TBytes split(65533, '\n');
  for (char ch : std::string("QUJDQUJD")) split.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(Str(DecodeViaStream(split, true, SIZE_MAX)), "ABCABC");
}

TEST(Base64Test, DecodeStreamCutsTheOutputAtItsPosition) {
  TestStream input(FromString("QUJD"));
  TestStream output(TBytes(100, 'x'));
  output.Seek(10, soBeginning);
  TBase64::DecodeStream(&input, &output);
  EXPECT_EQ(output.Data().size(), 13u);
  EXPECT_EQ(Str(output.Data()), std::string(10, 'x') + "ABC");

  TestStream empty;
  TestStream output2(TBytes(50, 'y'));
  TBase64::DecodeStream(&empty, &output2);  // nothing to read: the cut still happens
  EXPECT_TRUE(output2.Data().empty());
}

TEST(Base64Test, MissingOrDoubledStreamIsRefused) {
  TestStream a(FromString("QUJD")), b;
  using Fn = void (*)(TStream*, TStream*);
  for (Fn fn : {Fn{&TBase64::EncodeStream}, Fn{&TBase64::DecodeStream}}) {
    for (auto [in, out] : {std::pair<TStream*, TStream*>{nullptr, &b}, {&a, nullptr}, {nullptr, nullptr}, {&a, &a}}) {
      try {
        fn(in, out);
        ADD_FAILURE() << "no exception";
      } catch (const EKqError& e) {
        EXPECT_EQ(e.ErrorCode, seInvalidInputArgs);
        EXPECT_EQ(e.Message(), "Invalid input arguments");
      }
    }
  }
  EXPECT_EQ(Str(a.Data()), "QUJD");
  EXPECT_TRUE(b.Data().empty());
}

TEST(Base64Test, RangesOutsideTheArrayAreRefused) {
  TBytes b = FromString("QUJD");
  EXPECT_THROW(TBase64::EncodeRange(b, 3, 2), EKqError);
  EXPECT_THROW(TBase64::DecodeRange(b, 5, 0), EKqError);
  EXPECT_EQ(Str(TBase64::EncodeRange(b, 4, 0)), "");
}

}  // namespace
}  // namespace tavrin

// base/ keeps its own small URL-safe encoder (it may not link crypto/); it
// must agree with TBase64 under the RFC 4648 URL alphabet without padding.
#include "base/kq_base_utils.h"

namespace tavrin {
namespace {

TEST(Base64UrlStandIn, AgreesWithTBase64) {
  for (size_t n : {0, 1, 2, 3, 4, 5, 47, 48, 49, 1000}) {
    TBytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 151 + 7);
    TBytes std64 = TBase64::Encode(data);
    std::string expect(std64.begin(), std64.end());
    for (char& c : expect) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!expect.empty() && expect.back() == '=') expect.pop_back();
    EXPECT_EQ(Base64UrlEncode(data), expect) << n;
  }
}

}  // namespace
}  // namespace tavrin
