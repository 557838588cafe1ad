// Record framing and the handshake: exact bytes written (and read back),
// splitting at the separator within and across segments, the record-size
// limits, and the tables of handshake responses and requests with the texts
// each failure raises.
#include "json/hub_protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clr_exceptions.h"
#include "base/rtl_streams.h"
#include "json/json_test_util.h"

namespace tavrin::json {
namespace {

using testing::MessageOf;

// Segments holding the given pieces of text, chained in order.
class Chain {
 public:
  // Makes one segment per piece and links it behind the one before. At least one piece is needed,
  // because All reads the first and the last segment without a check.
  explicit Chain(const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      auto seg = std::make_unique<TKqBufferSegment>();
      int32_t real = 0;
      // The pool may hand out a larger buffer than asked for. real receives the size it has, which
      // the segment is told along with the memory.
      uint8_t* buf = KqMemoryPool()->Rent(static_cast<int32_t>(piece.size()), real);
      seg->SetOwnedMemory(buf, real);
      std::copy(piece.begin(), piece.end(), buf);
      // The end is the length of the piece, not of the rented buffer; otherwise the unused bytes
      // behind the text would count as data.
      seg->SetEnd(static_cast<int32_t>(piece.size()));
      if (!segs_.empty()) segs_.back()->SetNext(seg.get());
      segs_.push_back(std::move(seg));
    }
  }
  // The sequence only points into the segments, so the Chain has to outlive it and every payload
  // cut from it.
  std::unique_ptr<TKqReadOnlySequence> All() const {
    return std::make_unique<TKqReadOnlySequence>(segs_.front().get(), 0, segs_.back().get(),
                                                 segs_.back()->End());
  }

 private:
  // The segments are held by pointer, so their addresses, which SetNext and All hand out, stay
  // valid while the vector grows.
  std::vector<std::unique_ptr<TKqBufferSegment>> segs_;
};

std::string Text(const TKqReadOnlySequence& S) { return TJsonUtils::GetMessageContent(S); }

// What a writer call put into a pipe.
template <class F>
std::string Written(F&& write) {
  TKqPipe pipe;
  write(pipe.Writer());
  // Bytes written to the pipe reach the reader only with the flush; without it TryRead would have
  // nothing to give.
  pipe.Writer().Flush();
  TKqReadResult result;
  EXPECT_TRUE(pipe.Reader().TryRead(result));
  std::string out = Text(*result.Buffer);
  // The text was copied out before this line, since advancing gives the consumed memory back to
  // the pipe and the buffer may not be read afterwards.
  pipe.Reader().AdvanceTo(result.Buffer->GetEnd());
  return out;
}

TEST(HubFraming, TransferFormatNames) {
  EXPECT_EQ(TKqTransferFormatHelper::ToString(tfBinary), "Binary");
  EXPECT_EQ(TKqTransferFormatHelper::ToString(tfText), "Text");
  TKqTransferFormats both{tfBinary, tfText};
  EXPECT_TRUE(both.Contains(tfText));
}

TEST(HubFraming, OneAndAHalfRecordsGiveTheFirstAndKeepTheRest) {
  // One record of 7 bytes, its separator, then 4 bytes of a second record that has no separator
  // yet.
  Chain chain({"{\"a\":1}\x1e{\"b\""});
  auto buffer = chain.All();
  std::unique_ptr<TKqReadOnlySequence> payload;
  // On success the call puts the record without its separator into payload and replaces buffer
  // with what follows the separator.
  ASSERT_TRUE(TKqTextMessageParser::TryParseMessage(buffer, payload));
  EXPECT_EQ(Text(*payload), "{\"a\":1}");
  EXPECT_EQ(Text(*buffer), "{\"b\"");
  // The raw pointer lets the test see that a failed call leaves the very same buffer object in
  // place, not just an equal one. The payload of the earlier record, however, is reset to null.
  TKqReadOnlySequence* kept = buffer.get();
  EXPECT_FALSE(TKqTextMessageParser::TryParseMessage(buffer, payload));
  EXPECT_EQ(payload, nullptr);
  EXPECT_EQ(buffer.get(), kept);
  EXPECT_EQ(Text(*buffer), "{\"b\"");

  // A null buffer counts as no data: the answer is false, not an exception.
  std::unique_ptr<TKqReadOnlySequence> none;
  EXPECT_FALSE(TKqTextMessageParser::TryParseMessage(none, payload));
}

TEST(HubFraming, SplitsAcrossSegmentsAndAtTheirEdges) {
  // In the first case the record covers two segments and the separator opens the third, which
  // leaves x. The third case has two separators with nothing before them and so gives two empty
  // records. Literals are broken after \x1e because a hex digit that follows, such as the d in the
  // fourth case, would be read as part of the escape.
  const struct {
    std::vector<std::string> pieces;
    std::vector<std::string> records;
    std::string rest;
  } cases[] = {
      {{"{\"a\"", ":1}", "\x1e" "x"}, {"{\"a\":1}"}, "x"},
      {{"ab\x1e", "cd\x1e"}, {"ab", "cd"}, ""},
      {{"\x1e", "\x1e", "tail"}, {"", ""}, "tail"},
      {{"a", "b", "c\x1e" "d\x1e", "e"}, {"abc", "d"}, "e"},
  };
  for (const auto& c : cases) {
    Chain chain(c.pieces);
    auto buffer = chain.All();
    std::unique_ptr<TKqReadOnlySequence> payload;
    std::vector<std::string> got;
    while (TKqTextMessageParser::TryParseMessage(buffer, payload)) got.push_back(Text(*payload));
    // The loop ends at the first call that finds no separator, so both the number of records and
    // their order are compared, empty ones included.
    EXPECT_EQ(got, c.records) << c.pieces.front();
    EXPECT_EQ(Text(*buffer), c.rest) << c.pieces.front();
  }
}

// A missing separator normally means waiting for more data. Past the limit, waiting cannot help,
// since the record is already too long, so the parser raises instead of letting the buffer grow.
TEST(HubFraming, ARecordLongerThanTheLimitRaisesWithOrWithoutItsSeparator) {
  const std::string full(kMaxHubRecordSize, 'x');
  std::unique_ptr<TKqReadOnlySequence> payload;
  {
    Chain chain({full});  // as long as allowed, separator still to come
    auto buffer = chain.All();
    EXPECT_FALSE(TKqTextMessageParser::TryParseMessage(buffer, payload));
  }
  {
    Chain chain({full, "\x1e"});
    auto buffer = chain.All();
    ASSERT_TRUE(TKqTextMessageParser::TryParseMessage(buffer, payload));
    // The separator is not counted: 1048576 bytes of content plus the separator in the next
    // segment still pass.
    EXPECT_EQ(payload->GetSequenceLength(), kMaxHubRecordSize);
  }
  // Both inputs hold 1048577 bytes of content, one more than allowed. The first has no separator
  // and the second ends with one, and both must give the same text.
  const std::string expected = "InvalidDataException: The message record is longer than 1048576 bytes";
  for (const std::vector<std::string>& pieces :
       {std::vector<std::string>{full, "x"}, std::vector<std::string>{full, "x\x1e"}}) {
    Chain chain(pieces);
    auto buffer = chain.All();
    EXPECT_EQ(MessageOf([&] { TKqTextMessageParser::TryParseMessage(buffer, payload); }),
              expected);
  }
  // The handshake's limit is smaller.
  Chain chain({"{\"error\":\"" + std::string(kMaxHandshakeRecordSize, 'e') + "\"}"});
  // The record is 10 bytes of opening, 32768 letters and 2 bytes of closing, 32780 in all. It has
  // no separator either, so the length alone raises.
  auto buffer = chain.All();
  std::unique_ptr<TKqHandshakeResponseMessage> response;
  EXPECT_EQ(MessageOf([&] { TKqHandshakeProtocol::ParseHandshakeResponse(buffer, response); }),
            "InvalidDataException: The message record is longer than 32768 bytes");
}

TEST(HubFraming, RecordSeparatorToAStreamAndToAPipe) {
  TMemoryStream stream;
  TKqTextMessageFormatter::WriteRecordSeparator(stream);
  // Exactly one byte is written, with no line end or length around it.
  ASSERT_EQ(stream.GetSize(), 1);
  EXPECT_EQ(stream.Memory()[0], 0x1E);
  EXPECT_EQ(Written([](TKqPipeWriter& w) { TKqTextMessageFormatter::WriteRecordSeparator(w); }), "\x1e");
}

TEST(HubHandshake, WritesTheExactBytes) {
  const std::string request =
      Written([](TKqPipeWriter& w) { TKqHandshakeProtocol::WriteRequestMessage({"json", 1}, w); });
  EXPECT_EQ(request, "{\"protocol\":\"json\",\"version\":1}\x1e");
  // The sizes are given as JSON text plus one separator byte, so a stray space or a doubled
  // separator shows up as a wrong number.
  EXPECT_EQ(request.size(), 31u + 1u);

  // An empty error means success and is left out of the text altogether. An "error":"" would make
  // the reader see a member that should not be there.
  const std::string response =
      Written([](TKqPipeWriter& w) { TKqHandshakeProtocol::WriteResponseMessage({0, ""}, w); });
  EXPECT_EQ(response, "{\"minorVersion\":0}\x1e");
  EXPECT_EQ(response.size(), 18u + 1u);

  // With an error present both members are written, the error first, and quotes inside the text
  // are escaped.
  EXPECT_EQ(Written([](TKqPipeWriter& w) { TKqHandshakeProtocol::WriteResponseMessage({3, "no \"json\""}, w); }),
            "{\"error\":\"no \\\"json\\\"\",\"minorVersion\":3}\x1e");
}

TEST(HubHandshake, ASeparatorInsideAStringIsEscapedAndReadsBack) {
  // The name mixes what could break the framing or the text: the separator byte itself, quotes and
  // a two-byte UTF-8 letter.
  const std::string protocol = "js\x1eon \"q\" \xc3\xa9";
  const std::string bytes =
      Written([&](TKqPipeWriter& w) { TKqHandshakeProtocol::WriteRequestMessage({protocol, 7}, w); });
  // A raw separator inside the string would cut the record in two at the reader, so the first one
  // found has to be the last byte.
  EXPECT_EQ(bytes.find('\x1e'), bytes.size() - 1);  // only the record's own
  EXPECT_NE(bytes.find("\\u001e"), std::string::npos) << bytes;

  Chain chain({bytes});
  auto buffer = chain.All();
  std::unique_ptr<TKqHandshakeRequestMessage> request;
  ASSERT_TRUE(TKqHandshakeProtocol::ParseHandshakeRequest(buffer, request));
  // The reader undoes the escapes, so the name comes back byte for byte.
  EXPECT_EQ(request->Protocol(), protocol);
  EXPECT_EQ(request->Version(), 7);
  // The separator was consumed together with the record and nothing is left over.
  EXPECT_EQ(buffer->GetSequenceLength(), 0);
}

// A row with an empty failure must parse and is then compared with minor and error; in the other
// rows those two fields are not looked at.
struct ResponseCase {
  std::string input;
  int32_t minor;
  std::string error;
  std::string failure;  // "<class>: <message>" when it must fail
};

TEST(HubHandshake, ResponseTable) {
  // Names are compared with case, so MinorVersion and Error are skipped like unknown members, and
  // a missing member leaves 0 or an empty text. A number has to be a whole one that fits 32 bits:
  // 4294967297 is 2^32 + 1 and would turn into 1 if it were cut, so it is refused. The missing
  // colon is the one failure here that shows as a JSONException.
  const ResponseCase cases[] = {
      {"{\"minorVersion\":1}", 1, "", ""},
      {"{\"error\":\"Handshake was canceled.\"}", 0, "Handshake was canceled.", ""},
      {"{\"error\":\"x\",\"minorVersion\":2}", 2, "x", ""},
      {" { \"minorVersion\" : 2 , \"extra\" : {\"a\":[1,{}]} } ", 2, "", ""},
      {"{\"MinorVersion\":5,\"minorVersion\":1,\"Error\":\"skipped\"}", 1, "", ""},
      {"{\"minor\\u0056ersion\":4}", 4, "", ""},  // names are decoded, then compared
      {"{}", 0, "", ""},
      {"{\"type\":6}", 0, "", "InvalidDataException: Expected a handshake response from the server"},
      {"", 0, "", "InvalidDataException: Unexpected end when reading JSON"},
      {"{\"minorVersion\":1", 0, "", "InvalidDataException: Unexpected end when reading JSON"},
      {"[1]", 0, "",
       "InvalidDataException: Unexpected JSON token type 'jtArray'. Expected a JSON Object"},
      {"{1:2}", 0, "",
       "InvalidDataException: Unexpected token 'jtNumber' when reading handshake response JSON"},
      {"{\"minorVersion\":1 \"error\":\"x\"}", 0, "",
       "InvalidDataException: Unexpected token 'jtString' when reading handshake response JSON"},
      {"{,\"minorVersion\":1}", 0, "",
       "InvalidDataException: Unexpected token 'jtComma' when reading handshake response JSON"},
      {"{\"minorVersion\" 1}", 0, "", "JSONException: Invalid value separator"},
      {"{\"minorVersion\":1} {}", 0, "",
       "InvalidDataException: Unexpected token 'jtObject' when reading handshake response JSON"},
      {"{\"minorVersion\":\"1\"}", 0, "",
       "InvalidDataException: Expected 'minorVersion' to be of type jtNumber"},
      {"{\"minorVersion\":1.5}", 0, "",
       "InvalidDataException: Expected 'minorVersion' to be of type jtNumber"},
      {"{\"minorVersion\":4294967297}", 0, "",
       "InvalidDataException: Expected 'minorVersion' to be of type jtNumber"},
      {"{\"error\":null}", 0, "", "InvalidDataException: Expected 'error' to be of type jtString"},
  };
  for (const ResponseCase& c : cases) {
    // The text behind the separator must survive untouched, which the last check of the loop looks
    // at.
    Chain chain({c.input + "\x1e" "next"});
    auto buffer = chain.All();
    std::unique_ptr<TKqHandshakeResponseMessage> response;
    bool parsed = false;
    // MessageOf gives "no exception" when nothing was raised, so one comparison covers both the
    // good and the failing rows. The result goes out through parsed because the lambda's own
    // return value is not used.
    EXPECT_EQ(MessageOf([&] { parsed = TKqHandshakeProtocol::ParseHandshakeResponse(buffer, response); }),
              c.failure.empty() ? "no exception" : c.failure)
        << c.input;
    if (!c.failure.empty()) continue;
    ASSERT_TRUE(parsed) << c.input;
    EXPECT_EQ(response->MinorVersion(), c.minor) << c.input;
    EXPECT_EQ(response->Error(), c.error) << c.input;
    EXPECT_EQ(Text(*buffer), "next");
  }
}

TEST(HubHandshake, ResponseWaitsForAWholeRecord) {
  Chain chain({"{\"minorVersion\":0}"});
  auto buffer = chain.All();
  std::unique_ptr<TKqHandshakeResponseMessage> response;
  // The JSON is complete, but only the separator ends a record. Without it the call answers false,
  // gives no response and keeps the buffer for the next attempt.
  EXPECT_FALSE(TKqHandshakeProtocol::ParseHandshakeResponse(buffer, response));
  EXPECT_EQ(response, nullptr);
  EXPECT_EQ(Text(*buffer), "{\"minorVersion\":0}");
}

TEST(HubHandshake, RequestTable) {
  // Unlike a response, a request must carry both of its members, in either order. Several failures
  // quote the whole record, so those texts change with the input.
  const struct {
    std::string input, protocol;
    int32_t version;
    std::string failure;
  } cases[] = {
      {"{\"protocol\":\"json\",\"version\":1}", "json", 1, ""},
      {"{\"version\":2,\"protocol\":\"messagepack\",\"Protocol\":\"x\"}", "messagepack", 2, ""},
      {"{\"version\":1}", "", 0,
       "InvalidDataException: Missing required property 'protocol'. Message content: {\"version\":1}"},
      {"{\"protocol\":\"json\"}", "", 0,
       "InvalidDataException: Missing required property 'version'. Message content: {\"protocol\":\"json\"}"},
      {"{\"protocol\":\"json\",\"version\":\"1\"}", "", 0,
       "InvalidDataException: Expected 'version' to be of type jtNumber"},
      {"{\"protocol\":1,\"version\":1}", "", 0, "InvalidDataException: Expected 'protocol' to be of type jtString"},
      {"{\"protocol\":\"json\",[]}", "", 0,
       "InvalidDataException: Unexpected token 'jtArray' when reading handshake request JSON. Message content: "
       "{\"protocol\":\"json\",[]}"},
      {"\"json\"", "", 0, "InvalidDataException: Unexpected JSON token type 'jtString'. Expected a JSON Object"},
      {"{\"protocol\":\"json\",\"version\":1}]", "", 0,
       "InvalidDataException: Unexpected token 'jtArrayEnd' when reading handshake request JSON. Message content: "
       "{\"protocol\":\"json\",\"version\":1}]"},
  };
  for (const auto& c : cases) {
    Chain chain({c.input + "\x1e"});
    auto buffer = chain.All();
    std::unique_ptr<TKqHandshakeRequestMessage> request;
    bool parsed = false;
    // The expectation does not stop the test when it fails, so the remaining rows still run and
    // c.input tells which one went wrong.
    EXPECT_EQ(MessageOf([&] { parsed = TKqHandshakeProtocol::ParseHandshakeRequest(buffer, request); }),
              c.failure.empty() ? "no exception" : c.failure)
        << c.input;
    if (!c.failure.empty()) continue;
    ASSERT_TRUE(parsed) << c.input;
    EXPECT_EQ(request->Protocol(), c.protocol);
    EXPECT_EQ(request->Version(), c.version);
  }
}

}  // namespace
}  // namespace tavrin::json
