// The hello-extension list: duplicate rules, copies, lookup, the order and
// padding rules of a written block, the fixed-format bodies both ways, and
// malformed blocks.
#include "tls/tls_hello_extensions.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <ostream>
#include <string>

#include "base/kq_errors.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

using tlstest::Body;
using tlstest::Bytes;
using tlstest::ExpectKqCode;
using tlstest::ExpectKqError;

// A pre_shared_key stand-in: the order rule looks at the kind only.
class TTestPskExtension : public TTLSHelloExtension {
 public:
  // The last macro argument fixes the kind. In the written block this class appears under wire
  // type 41, and the ordering test depends on that kind alone, so the body can be a single
  // arbitrary byte.
  TAVRIN_TLS_EXTENSION(TTestPskExtension, TTLSHelloExtension, etPreSharedKey)
  void WriteBody(THandshakeMessage& Message) override { Message.WriteInt8(0x99); }
  // Takes whatever is left of the body, so its length never makes a read fail.
  void ReadBody(THandshakeMessage& Message) override { Message.Skip(Message.Remaining()); }
};

// Returns the base pointer because that is what the list's Add takes. T cannot be deduced, so
// callers name it, and naming it also lets their generic lambdas receive a T&.
template <class T>
std::unique_ptr<TTLSHelloExtension> Make(std::function<void(T&)> Setup = nullptr) {
  auto e = std::make_unique<T>();
  // Calling an empty std::function throws std::bad_function_call, so a missing Setup has to be
  // skipped. The extension then keeps the defaults of its constructor.
  if (Setup) Setup(*e);
  return e;
}

// Writes List as Entity would into a fresh message of Type; the block bytes.
TBytes WriteBlock(TTLSHelloExtensions& List, TKqSSLConnectionEnd Entity, TKqHandshakeType Type = htServerHello,
                  TKqSSLProtocol Protocol = spTls12, int32_t Prefix = 0) {
  // Prefix puts that many bytes ahead of the block, as the earlier fields of a hello would. It
  // matters for client hellos, whose padding depends on the length of the whole message.
  THandshakeMessage m;
  m.Init(Type);
  m.Reserve(Prefix);
  // List is not const here: writing can reorder it and can add or drop a padding extension. Tests
  // look at the list afterwards to see that.
  TTLSHelloExtensions::WriteExtensions(List, m, Entity, Protocol);
  const TBytes body = Body(m);
  // Drops the reserved prefix again, so callers compare the block alone. An empty list gives an
  // empty result, not a zero length field.
  return TBytes(body.begin() + Prefix, body.end());
}

// Reads Block (an extensions block) as Entity into List.
void ReadBlock(TTLSHelloExtensions& List, const TBytes& Block, TKqSSLConnectionEnd Entity) {
  // A handshake header is one type byte and a 24-bit length. Just the low 16 bits are filled in,
  // so Block has to stay below 65536 bytes.
  TBytes data = Bytes({0x01, 0, 0, 0});
  data[2] = static_cast<uint8_t>(Block.size() >> 8);
  data[3] = static_cast<uint8_t>(Block.size());
  data.insert(data.end(), Block.begin(), Block.end());
  THandshakeMessage m(data, 0);
  TTLSHelloExtensions::ReadExtensions(List, m, Entity);
  // Reached when the read succeeds, and then the block must have been used up to its last byte. A
  // refused block throws one line earlier and the exception goes to the caller's check.
  EXPECT_EQ(m.Remaining(), 0);
}

// ---------------------------------------------------------------------------
// The list.

TEST(HelloExtensions, AddRefusesASecondExtensionOfAKind) {
  TTLSHelloExtensions list;
  // Add returns the index of the new entry, which is why the accepted additions in this test yield
  // 0, 1, 2 and 3 in turn.
  EXPECT_EQ(list.Add(Make<TTLSServerNameExtension>()), 0);
  auto second = Make<TTLSServerNameExtension>();
  // std::move is just a cast, so second is emptied only if Add really takes the object over. A
  // by-value parameter would empty it before the duplicate test, and the pointer check below would
  // fail.
  ExpectKqError([&] { list.Add(std::move(second)); }, seExtensionClassDuplicated,
                "Extension class is duplicated: TTLSServerNameExtension");
  // Refused: still the caller's.
  EXPECT_NE(second, nullptr);

  EXPECT_EQ(list.Add(Make<TTLSGreaseExtension>()), 1);
  auto grease = Make<TTLSGreaseExtension>();
  // A second GREASE extension is turned down quietly with -1 instead of an exception. The reader
  // relies on the same leniency: a block with two GREASE entries is accepted and the first one
  // stays.
  EXPECT_EQ(list.Add(std::move(grease)), -1);
  EXPECT_NE(grease, nullptr);
  EXPECT_EQ(list.Count(), 2);

  // Unknown extensions: one per wire type, and a type a kind already has.
  EXPECT_EQ(list.Add(Make<TTLSUnknownExtension>([](auto& e) { e.ExtensionTypeCode = 0x1234; })), 2);
  // Unknown extensions share one class and one kind, so the duplicate rule has to compare their
  // wire types: 0x1235 may stand beside 0x1234, but a second 0x1234 is refused.
  EXPECT_EQ(list.Add(Make<TTLSUnknownExtension>([](auto& e) { e.ExtensionTypeCode = 0x1235; })), 3);
  ExpectKqError([&] { list.Add(Make<TTLSUnknownExtension>([](auto& e) { e.ExtensionTypeCode = 0x1234; })); },
                seExtensionClassDuplicated, "Extension class is duplicated: TTLSUnknownExtension");
  // Type 0 belongs to server_name, which the list already holds as its own class. Comparing
  // classes alone would let this through and put two extensions of type 0 on the wire.
  ExpectKqCode([&] { list.Add(Make<TTLSUnknownExtension>([](auto& e) { e.ExtensionTypeCode = 0; })); },
               seExtensionClassDuplicated);
}

TEST(HelloExtensions, AssignMakesIndependentCopies) {
  TTLSHelloExtensions source;
  source.Add(Make<TTLSServerNameExtension>([](auto& e) { e.ServerNames.Add("db.example"); }));
  source.Add(Make<TTLSUnknownExtension>([](auto& e) {
    e.ExtensionTypeCode = 0x4242;
    e.Data = Bytes({1, 2, 3});
  }));
  source.Add(Make<TTLSGreaseExtension>([](auto& e) { e.Value = 0x3A3A; }));
  TTLSHelloExtensions copy;
  // An entry the source does not have. It must be gone after Assign, which replaces the contents
  // and does not merge them.
  copy.Add(Make<TTLSCookieExtension>());
  copy.Assign(source);
  ASSERT_EQ(copy.Count(), 3);
  EXPECT_EQ(copy.Find<TTLSCookieExtension>(), nullptr);
  auto* names = copy.Find<TTLSServerNameExtension>();
  ASSERT_NE(names, nullptr);
  // Different addresses show that the objects were cloned. The later change to the source then
  // shows that the name list inside was copied too and is not shared.
  EXPECT_NE(names, source.Find<TTLSServerNameExtension>());
  source.Find<TTLSServerNameExtension>()->ServerNames.Add("other.example");
  ASSERT_EQ(names->ServerNames.Count(), 1);
  EXPECT_EQ(names->ServerNames.Strings(0), "db.example");
  EXPECT_EQ(copy.Find<TTLSUnknownExtension>()->ExtensionTypeCode, 0x4242);
  EXPECT_EQ(copy.Find<TTLSUnknownExtension>()->Data, Bytes({1, 2, 3}));
  EXPECT_EQ(copy.Find<TTLSGreaseExtension>()->Value, 0x3A3A);
  // Extensions of different classes do not assign.
  EXPECT_THROW(copy.Items(0)->Assign(copy.Items(1)), Exception);
}

TEST(HelloExtensions, FindOrAddAndRemove) {
  TTLSHelloExtensions list;
  auto* a = list.FindOrAdd<TTLSCookieExtension>();
  // The second call must hand back the same object. A new one would either hit the duplicate rule
  // or lose what was already set on the first.
  EXPECT_EQ(list.FindOrAdd<TTLSCookieExtension>(), a);
  list.FindOrAdd<TTLSEarlyDataExtension>();
  EXPECT_EQ(list.Count(), 2);
  list.Remove<TTLSCookieExtension>();
  // Removing a kind that is no longer there does nothing, so callers need not look first.
  list.Remove<TTLSCookieExtension>();
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Items(0)->GetExtensionType(), etEarlyData);
}

TEST(HelloExtensions, ClassByCodeFollowsTheKindTableThenGrease) {
  struct Case {
    uint16_t Code;
    const char* Class;
    TTLSExtensionType Kind;
  };
  // GREASE codes have two equal bytes whose low half is A, such as 0x7A7A. The row 0x0A1A has the
  // low halves right but unequal bytes, so it must come out as unknown. Codes missing from the
  // kind table fall to unknown as well.
  const Case cases[] = {
      {0, "TTLSServerNameExtension", etServerName},
      {1, "TTLSMaxFragmentLengthExtension", etMaxFragmentLength},
      {5, "TTLSCertificateStatusRequestExtension", etCertificateStatusRequest},
      {11, "TTLSEllipticCurvePointFormatsExtension", etEllipticCurvePointFormats},
      {16, "TTLSApplicationLayerProtocolNegotiationExtension", etApplicationLayerProtocolNegotiation},
      {18, "TTLSSignedCertificateTimestampExtension", etSignedCertificateTimestamp},
      {21, "TTLSClientHelloPaddingExtension", etClientHelloPadding},
      {23, "TTLSExtendedMasterSecretExtension", etExtendedMasterSecret},
      {28, "TTLSRecordSizeLimitExtension", etRecordSizeLimit},
      {35, "TTLSSessionTicketExtension", etSessionTicket},
      {42, "TTLSEarlyDataExtension", etEarlyData},
      {43, "TTLSSupportedVersionsExtension", etSupportedVersions},
      {44, "TTLSCookieExtension", etCookie},
      {45, "TTLSPskKeyExchangeModesExtension", etPskKeyExchangeModes},
      {49, "TTLSPostHandshakeAuthExtension", etPostHandshakeAuth},
      {30032, "TTLSChannelIdExtension", etTLSChannelId},
      {0xFFFF, "TTLSUnknownExtension", etUnknown},
      {0x7A7A, "TTLSGreaseExtension", etGrease},
      {0x0A0A, "TTLSGreaseExtension", etGrease},
      {0xFAFA, "TTLSGreaseExtension", etGrease},
      {0x0A1A, "TTLSUnknownExtension", etUnknown},
      {0x1234, "TTLSUnknownExtension", etUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Code);
    // Starts at a value none of the rows expects, so a lookup that forgets to set the output
    // parameter fails the comparison.
    int kind = -1;
    const TTLSHelloExtensionClass& cls = TTLSHelloExtensions::ClassByCode(c.Code, kind);
    EXPECT_STREQ(cls.ClassName(), c.Class);
    EXPECT_EQ(kind, c.Kind);
    EXPECT_EQ(cls.ExtensionType, c.Kind);
    // Unknown and GREASE objects take their wire type from a field of the instance, so a freshly
    // created one cannot be expected to return the code that was looked up. For the other classes
    // the code is fixed and has to round-trip.
    if (c.Kind != etUnknown && c.Kind != etGrease) {
      EXPECT_EQ(cls.Create()->GetExtensionTypeCode(), c.Code);
    }
  }
}

TEST(HelloExtensions, GreaseValuesAreTheSixteenOfRfc8701) {
  std::set<uint16_t> values;
  // The set swallows repeats, so a size of 16 proves that the enumerators map to sixteen different
  // values. The two ends are then pinned through the sorted order of the set.
  for (int t = gt0A0A; t <= gtFAFA; ++t) values.insert(GreaseTypeValue(static_cast<TKqGreaseType>(t)));
  EXPECT_EQ(values.size(), 16u);
  EXPECT_EQ(*values.begin(), 0x0A0A);
  EXPECT_EQ(*values.rbegin(), 0xFAFA);
  EXPECT_EQ(GreaseTypeValue(gtNone), 0);
  // A default-made extension brings its own Value. Many objects are made so that a choice outside
  // the sixteen has a chance to show up.
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(values.count(TTLSGreaseExtension().Value));
}

// ---------------------------------------------------------------------------
// Writing a block.

TEST(HelloExtensions, BlocksOfServersAndEmptyLists) {
  TTLSHelloExtensions list;
  EXPECT_EQ(WriteBlock(list, ceServer), TBytes());
  // With nothing in the list not even the two length bytes are written, and a client hello this
  // short gets no padding either.
  EXPECT_EQ(WriteBlock(list, ceClient, htClientHello), TBytes());
  list.Add(Make<TTLSExtendedMasterSecretExtension>());
  // The block reads as length 4, type 0x0017 (23) and body length 0. The message is far below 512
  // bytes, yet no padding appears, because this is a server's message.
  EXPECT_EQ(WriteBlock(list, ceServer), Bytes({0x00, 0x04, 0x00, 0x17, 0x00, 0x00}));
}

TEST(HelloExtensions, PaddingBringsShortClientHellosTo512Bytes) {
  struct Case {
    int32_t LengthBefore;  // handshake message with its header, unpadded
    int32_t Padding;       // -1: no padding extension
  };
  // The padding extension itself costs 4 header bytes, so the body is 512 - 4 - length: 500 gives
  // 8 and 507 gives 1. At 508 the header alone would fill the gap, and no extension is added; the
  // same holds above that.
  const Case cases[] = {{500, 8}, {507, 1}, {508, -1}, {600, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.LengthBefore);
    TTLSHelloExtensions list;
    list.Add(Make<TTLSExtendedMasterSecretExtension>());
    THandshakeMessage m;
    // Init has to come first, since the handshake type decides whether padding applies and the 4
    // header bytes count towards the 512.
    m.Init(htClientHello);
    // Header (4) + prefix + block (2 + 4).
    m.Reserve(c.LengthBefore - 4 - 6);
    TTLSHelloExtensions::WriteExtensions(list, m, ceClient, spTls12);
    // Padding is added to the list itself and not just to the bytes, so it can be looked up after
    // the write.
    auto* padding = list.Find<TTLSClientHelloPaddingExtension>();
    if (c.Padding < 0) {
      EXPECT_EQ(padding, nullptr);
      EXPECT_EQ(m.MessageLength(), c.LengthBefore);
    } else {
      ASSERT_NE(padding, nullptr);
      EXPECT_EQ(padding->PaddingLength, static_cast<uint32_t>(c.Padding));
      EXPECT_EQ(m.MessageLength(), 512);
      const TBytes body = Body(m);
      // The last bytes of the message are the padding: type 21, a 16-bit length, then that many
      // zeros. For 500 bytes this compares 0, 21, 0, 8 and eight zeros.
      EXPECT_EQ(TBytes(body.end() - c.Padding - 4, body.end() - c.Padding),
                Bytes({0, 21, 0, c.Padding}));
      EXPECT_EQ(TBytes(body.end() - c.Padding, body.end()), TBytes(static_cast<size_t>(c.Padding)));
    }
    // Writing again rebuilds the padding instead of adding a second one.
    THandshakeMessage again;
    again.Init(htClientHello);
    again.Reserve(c.LengthBefore - 4 - 6);
    // The list now holds the padding of the first write. If that one were counted, the 500-byte
    // row would already measure 512 and come out differently, so the old padding has to be dropped
    // before the length is taken.
    TTLSHelloExtensions::WriteExtensions(list, again, ceClient, spTls12);
    EXPECT_EQ(Body(again), Body(m));
  }
}

TEST(HelloExtensions, GreaseGoesFirstAndPreSharedKeyLast) {
  TTLSHelloExtensions list;
  // Added in the wrong order on purpose: pre_shared_key first and GREASE third. The two others
  // must keep their relative order when the ends are moved.
  list.Add(Make<TTestPskExtension>());
  list.Add(Make<TTLSExtendedMasterSecretExtension>());
  list.Add(Make<TTLSGreaseExtension>([](auto& e) { e.Value = 0xDADA; }));
  list.Add(Make<TTLSSessionTicketExtension>());
  const TBytes block = WriteBlock(list, ceClient, htClientHello, spTls13);
  // Still four entries, so the write reordered the list without adding padding. The block length
  // 0x11 is 17: four headers of 4 bytes plus the single body byte of the pre_shared_key.
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list.Items(0)->GetExtensionType(), etGrease);
  EXPECT_EQ(list.Items(3)->GetExtensionType(), etPreSharedKey);
  // No padding with pre_shared_key, however short the hello.
  EXPECT_EQ(block, Bytes({0x00, 0x11, 0xDA, 0xDA, 0, 0, 0, 23, 0, 0, 0, 35, 0, 0, 0, 41, 0, 1, 0x99}));
}

TEST(HelloExtensions, Tls13ServerMessagesCarryTheirOwnKinds) {
  TTLSHelloExtensions list;
  list.Add(Make<TTLSSupportedVersionsExtension>());
  list.Add(Make<TTLSCookieExtension>([](auto& e) { e.Cookie = Bytes({7}); }));
  list.Add(Make<TTLSServerNameExtension>());
  list.Add(Make<TTLSEarlyDataExtension>());
  // In TLS 1.3 the ServerHello takes supported_versions (6 bytes) and cookie (7 bytes), which
  // makes 13. The server_name and early_data entries are passed over without an error.
  EXPECT_EQ(WriteBlock(list, ceServer, htServerHello, spTls13),
            Bytes({0, 13, 0, 43, 0, 2, 3, 4, 0, 44, 0, 3, 0, 1, 7}));
  // The same list written as EncryptedExtensions yields the other two, 4 bytes each. The filter
  // works on the output alone: the last check below still finds the four entries in the list.
  EXPECT_EQ(WriteBlock(list, ceServer, htEncryptedExtensions, spTls13), Bytes({0, 8, 0, 0, 0, 0, 0, 42, 0, 0}));
  // Below TLS 1.3 everything goes.
  EXPECT_EQ(WriteBlock(list, ceServer, htServerHello, spTls12).size(), 2u + 6 + 7 + 4 + 4);
}

// ---------------------------------------------------------------------------
// Fixed-format bodies, written and read back.

struct BodyCase {
  const char* Name;
  // A factory and not an object, because gtest copies parameters and a unique_ptr cannot be
  // copied.
  std::function<std::unique_ptr<TTLSHelloExtension>()> Make;
  // The side that writes. The test reads the bytes back as the opposite side, since several bodies
  // differ by direction.
  TKqSSLConnectionEnd Writer;
  // The expected body without the 4 bytes of type and length, which the test checks separately.
  TBytes Body;
  // Checks what the other side read.
  std::function<void(TTLSHelloExtension&)> Check;
};

// gtest finds PrintTo through the namespace of the type, so it has to stay next to BodyCase.
// Without it a failing parameter is printed as raw bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.Name; }

class FixedBodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(FixedBodyTest, WritesItsBodyAndReadsItBack) {
  const BodyCase& c = GetParam();
  std::unique_ptr<TTLSHelloExtension> ext = c.Make();
  THandshakeMessage m;
  // WriteExtension has no parameter for the side, so it has to be set on the object before the
  // call. For server_name it decides between a name list and an empty body.
  ext->Entity = c.Writer;
  TTLSHelloExtensions::WriteExtension(m, *ext);
  const TBytes written = Body(m);
  // Guards the indexing and the iterator arithmetic below, which need the whole 4-byte header.
  ASSERT_GE(written.size(), 4u);
  EXPECT_EQ((written[0] << 8) | written[1], ext->GetExtensionTypeCode());
  EXPECT_EQ(TBytes(written.begin() + 4, written.end()), c.Body);

  // Puts the missing 16-bit block length in front, turning the single extension into a block that
  // ReadBlock accepts.
  TBytes block = Bytes({0, 0});
  block[0] = static_cast<uint8_t>(written.size() >> 8);
  block[1] = static_cast<uint8_t>(written.size());
  block.insert(block.end(), written.begin(), written.end());
  TTLSHelloExtensions read;
  // Reads as the other end, so a client's list is parsed with the server's rules and the reverse.
  ReadBlock(read, block, c.Writer == ceClient ? ceServer : ceClient);
  ASSERT_EQ(read.Count(), 1);
  EXPECT_STREQ(read.Items(0)->ClassName(), ext->ClassName());
  if (c.Check) c.Check(*read.Items(0));
}

// Adapts a check on T to the base class signature of BodyCase. The cast is unchecked, so T must be
// the class the Make of the same case builds. F is captured by value because the parameters
// outlive this call.
template <class T>
std::function<void(TTLSHelloExtension&)> Check(std::function<void(T&)> F) {
  return [F](TTLSHelloExtension& e) { F(static_cast<T&>(e)); };
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, FixedBodyTest,
    ::testing::Values(
        BodyCase{"ServerNameClient",
                 [] {
                   // Of the four entries just localhost is a host name; the two IP literals and
                   // the empty string are not written. The list length 12 is 1 type byte, 2 length
                   // bytes and 9 characters.
                   return Make<TTLSServerNameExtension>([](auto& e) {
                     e.ServerNames.Add("localhost");
                     e.ServerNames.Add("10.0.0.1");
                     e.ServerNames.Add("[::1]");
                     e.ServerNames.Add("");
                   });
                 },
                 ceClient, Bytes({0, 12, 0, 0, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'}),
                 Check<TTLSServerNameExtension>([](auto& e) {
                   ASSERT_EQ(e.ServerNames.Count(), 1);
                   EXPECT_EQ(e.ServerNames.Strings(0), "localhost");
                 })},
        BodyCase{"ServerNameServer", [] { return Make<TTLSServerNameExtension>(); }, ceServer, TBytes(),
                 Check<TTLSServerNameExtension>([](auto& e) { EXPECT_EQ(e.ServerNames.Count(), 0); })},
        BodyCase{"MaxFragmentLength",
                 [] { return Make<TTLSMaxFragmentLengthExtension>([](auto& e) { e.MaxFragmentLength = mfl_2_11; }); },
                 ceClient, Bytes({3}),
                 Check<TTLSMaxFragmentLengthExtension>([](auto& e) { EXPECT_EQ(e.GetFragmentLength(), 2048); })},
        BodyCase{"RecordSizeLimit",
                 [] { return Make<TTLSRecordSizeLimitExtension>([](auto& e) { e.SetRecordSizeLimit(16385); }); },
                 ceClient, Bytes({0x40, 0x01}),
                 Check<TTLSRecordSizeLimitExtension>([](auto& e) { EXPECT_EQ(e.GetRecordSizeLimit(), 16385); })},
        BodyCase{"SessionTicket",
                 [] { return Make<TTLSSessionTicketExtension>([](auto& e) { e.Ticket = Bytes({9, 8, 7}); }); },
                 ceClient, Bytes({9, 8, 7}),
                 Check<TTLSSessionTicketExtension>([](auto& e) { EXPECT_EQ(e.Ticket, Bytes({9, 8, 7})); })},
        BodyCase{"StatusRequest", [] { return Make<TTLSCertificateStatusRequestExtension>(); }, ceClient,
                 Bytes({1, 0, 0, 0, 0}), nullptr},
        BodyCase{"Alpn",
                 [] {
                   // Each name is preceded by one length byte, so h2 takes 3 bytes and http/1.1
                   // takes 9, which gives the list length 12.
                   return Make<TTLSApplicationLayerProtocolNegotiationExtension>([](auto& e) {
                     e.Protocols.Add("h2");
                     e.Protocols.Add("http/1.1");
                   });
                 },
                 ceClient, Bytes({0, 12, 2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'}),
                 Check<TTLSApplicationLayerProtocolNegotiationExtension>([](auto& e) {
                   ASSERT_EQ(e.Protocols.Count(), 2);
                   EXPECT_EQ(e.Protocols.Strings(1), "http/1.1");
                 })},
        BodyCase{"PointFormats",
                 [] { return Make<TTLSEllipticCurvePointFormatsExtension>([](auto& e) { e.PointFormats = {}; }); },
                 ceClient, Bytes({1, 0}),
                 Check<TTLSEllipticCurvePointFormatsExtension>(
                     [](auto& e) { EXPECT_EQ(e.PointFormats, TKqECPointFormats{ecpfUncompressed}); })},
        BodyCase{"Padding", [] { return Make<TTLSClientHelloPaddingExtension>([](auto& e) { e.PaddingLength = 3; }); },
                 ceClient, Bytes({0, 0, 0}),
                 Check<TTLSClientHelloPaddingExtension>([](auto& e) { EXPECT_EQ(e.PaddingLength, 3u); })},
        BodyCase{"EarlyDataEmpty", [] { return Make<TTLSEarlyDataExtension>(); }, ceClient, TBytes(), nullptr},
        BodyCase{"EarlyDataSize",
                 [] { return Make<TTLSEarlyDataExtension>([](auto& e) { e.MaxEarlyDataSize = 0x4000; }); }, ceServer,
                 Bytes({0, 0, 0x40, 0}),
                 Check<TTLSEarlyDataExtension>([](auto& e) { EXPECT_EQ(e.MaxEarlyDataSize, 0x4000u); })},
        BodyCase{"SupportedVersionsClient",
                 [] {
                   // The codes come out from the highest version down, whatever the order in the
                   // set. Four protocols make five codes, 10 bytes, because TLS 1.3 is announced
                   // under both 03 04 and 7F 1C. Read back, the two fold into one member again.
                   return Make<TTLSSupportedVersionsExtension>(
                       [](auto& e) { e.Versions = TKqSSLProtocols{spTls12, spTls13, spTls11, spTls1}; });
                 },
                 ceClient, Bytes({10, 3, 4, 0x7F, 0x1C, 3, 3, 3, 2, 3, 1}),
                 Check<TTLSSupportedVersionsExtension>(
                     [](auto& e) { EXPECT_EQ(e.Versions, (TKqSSLProtocols{spTls12, spTls13, spTls11, spTls1})); })},
        BodyCase{"SupportedVersionsServer", [] { return Make<TTLSSupportedVersionsExtension>(); }, ceServer,
                 Bytes({3, 4}),
                 Check<TTLSSupportedVersionsExtension>([](auto& e) { EXPECT_EQ(e.SelectedVersion, spTls13); })},
        BodyCase{"PskModesBoth", [] { return Make<TTLSPskKeyExchangeModesExtension>(); }, ceClient, Bytes({2, 0, 1}),
                 Check<TTLSPskKeyExchangeModesExtension>(
                     [](auto& e) { EXPECT_EQ(e.Modes, (TKqPskKeyExchangeModes{kemPskOnly, kemPskWithECDHE})); })},
        BodyCase{"PskModesEcdhe",
                 [] {
                   // Leaves the plain PSK mode out, so the count byte is 1 and the mode byte 1.
                   // The default set writes 2, 0, 1, and an empty set is written as the plain PSK
                   // mode alone, not as an empty list.
                   return Make<TTLSPskKeyExchangeModesExtension>(
                       [](auto& e) { e.Modes = TKqPskKeyExchangeModes{kemPskWithECDHE}; });
                 },
                 ceClient, Bytes({1, 1}), nullptr},
        BodyCase{"PskModesNone",
                 [] { return Make<TTLSPskKeyExchangeModesExtension>([](auto& e) { e.Modes = {}; }); }, ceClient,
                 Bytes({1, 0}),
                 Check<TTLSPskKeyExchangeModesExtension>(
                     [](auto& e) { EXPECT_EQ(e.Modes, TKqPskKeyExchangeModes{kemPskOnly}); })},
        BodyCase{"Cookie", [] { return Make<TTLSCookieExtension>([](auto& e) { e.Cookie = Bytes({5, 6}); }); },
                 ceServer, Bytes({0, 2, 5, 6}),
                 Check<TTLSCookieExtension>([](auto& e) { EXPECT_EQ(e.Cookie, Bytes({5, 6})); })},
        BodyCase{"Unknown",
                 [] {
                   // 0xBEEF is neither in the kind table nor a GREASE value, so the reader has to
                   // come back to the unknown class and keep both code and bytes.
                   return Make<TTLSUnknownExtension>([](auto& e) {
                     e.ExtensionTypeCode = 0xBEEF;
                     e.Data = Bytes({1, 2});
                   });
                 },
                 ceClient, Bytes({1, 2}),
                 Check<TTLSUnknownExtension>([](auto& e) {
                   EXPECT_EQ(e.ExtensionTypeCode, 0xBEEF);
                   EXPECT_EQ(e.Data, Bytes({1, 2}));
                 })},
        BodyCase{"Grease", [] { return Make<TTLSGreaseExtension>([](auto& e) { e.Value = 0x5A5A; }); }, ceClient,
                 TBytes(), Check<TTLSGreaseExtension>([](auto& e) { EXPECT_EQ(e.Value, 0x5A5A); })},
        BodyCase{"ExtendedMasterSecret", [] { return Make<TTLSExtendedMasterSecretExtension>(); }, ceServer, TBytes(),
                 nullptr},
        BodyCase{"PostHandshakeAuth", [] { return Make<TTLSPostHandshakeAuthExtension>(); }, ceClient, TBytes(),
                 nullptr},
        BodyCase{"ChannelId", [] { return Make<TTLSChannelIdExtension>(); }, ceClient, TBytes(), nullptr},
        BodyCase{"Sct", [] { return Make<TTLSSignedCertificateTimestampExtension>(); }, ceClient, TBytes(), nullptr}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(HelloExtensions, ServerNameWithoutHostNameIsLeftOut) {
  TTLSHelloExtensions list;
  // Two IP literals and no host name. The whole extension has to vanish from a client's block; an
  // empty one would be the form a server sends.
  list.Add(Make<TTLSServerNameExtension>([](auto& e) {
    e.ServerNames.Add("127.0.0.1");
    e.ServerNames.Add("::1");
  }));
  list.Add(Make<TTLSExtendedMasterSecretExtension>());
  // The prefix of 600 bytes lifts the hello past the padding range, so the block holds nothing but
  // the extension under test.
  const TBytes block = WriteBlock(list, ceClient, htClientHello, spTls12, 600);
  EXPECT_EQ(block, Bytes({0, 4, 0, 23, 0, 0}));
}

TEST(HelloExtensions, RecordSizeLimitRange) {
  TTLSRecordSizeLimitExtension e;
  // The default is 16384, one less than the largest value the setter takes; the accepted range
  // runs from 64 to 16385 inclusive.
  EXPECT_EQ(e.GetRecordSizeLimit(), 16384);
  e.SetRecordSizeLimit(64);
  EXPECT_EQ(e.GetRecordSizeLimit(), 64);
  e.SetRecordSizeLimit(16385);
  ExpectKqError([&] { e.SetRecordSizeLimit(63); }, seWrongExtensionData, "Wrong extension data");
  ExpectKqError([&] { e.SetRecordSizeLimit(16386); }, seWrongExtensionData, "Wrong extension data");
  // A refused value must leave the previous one in place.
  EXPECT_EQ(e.GetRecordSizeLimit(), 16385);
  // A client's larger limit is what a server can send at most.
  TTLSHelloExtensions list;
  // 0x7FFF is 32767. A server accepts it and lowers it to 16385, while a client that receives the
  // same bytes refuses them.
  ReadBlock(list, Bytes({0, 6, 0, 28, 0, 2, 0x7F, 0xFF}), ceServer);
  EXPECT_EQ(list.Find<TTLSRecordSizeLimitExtension>()->GetRecordSizeLimit(), 16385);
  TTLSHelloExtensions atClient;
  ExpectKqCode([&] { ReadBlock(atClient, Bytes({0, 6, 0, 28, 0, 2, 0x7F, 0xFF}), ceClient); },
               seWrongExtensionData);
}

TEST(HelloExtensions, MaxFragmentLengthOutsideItsEnumeration) {
  TTLSMaxFragmentLengthExtension e;
  // The cast makes a value no enumerator stands for. Asking for the length falls back to 16384,
  // but writing refuses it, so such a value cannot reach the wire.
  e.MaxFragmentLength = static_cast<TKqMaxFragmentLengthType>(4);
  EXPECT_EQ(e.GetFragmentLength(), 16384);
  THandshakeMessage m;
  ExpectKqError([&] { e.WriteBody(m); }, seInvalidInputArgs, "Invalid input arguments");
}

// ---------------------------------------------------------------------------
// Reading blocks.

TEST(HelloExtensions, ReadingKeepsTheFirstGreaseAndUnknownBytes) {
  TTLSHelloExtensions list;
  // The 15 bytes are an empty GREASE entry (4), a second one with a single byte (5) and an unknown
  // one with two bytes (6). The second GREASE entry is consumed but not stored, so two entries
  // remain.
  ReadBlock(list, Bytes({0, 15, 0x1A, 0x1A, 0, 0, 0x2A, 0x2A, 0, 1, 0, 0x12, 0x34, 0, 2, 0xAB, 0xCD}), ceServer);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(static_cast<TTLSGreaseExtension*>(list.Items(0))->Value, 0x1A1A);
  auto* unknown = list.Find<TTLSUnknownExtension>();
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->ExtensionTypeCode, 0x1234);
  EXPECT_EQ(unknown->Data, Bytes({0xAB, 0xCD}));
  // Reading stamps the extension with the reading side, not with the side that sent it.
  EXPECT_EQ(unknown->Entity, ceServer);
  // An empty message leaves the list as it is; reading adds to it.
  TBytes none = Bytes({0x02, 0, 0, 0});
  // A message with an empty body has no block length to read, so ReadExtensions returns without
  // touching the list and without an error.
  THandshakeMessage empty(none, 0);
  TTLSHelloExtensions::ReadExtensions(list, empty, ceServer);
  // The list is not cleared at the start of a read: the two earlier entries plus this one make
  // three.
  ReadBlock(list, Bytes({0, 4, 0, 23, 0, 0}), ceServer);
  EXPECT_EQ(list.Count(), 3);
  // A server's status_request acknowledgement is empty.
  TTLSHelloExtensions atClient;
  ReadBlock(atClient, Bytes({0, 4, 0, 5, 0, 0}), ceClient);
  EXPECT_NE(atClient.Find<TTLSCertificateStatusRequestExtension>(), nullptr);
}

struct MalformedCase {
  const char* Name;
  // The bad extension alone, without a block length; the test puts a sound extension and the
  // length in front.
  TBytes Block;
  TKqSSLConnectionEnd Reader;
  TKqErrorCode Expected;
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.Name; }

class MalformedBlockTest : public ::testing::TestWithParam<MalformedCase> {};

// The extensions before the bad one stay; the bad one is freed (the leak
// checker of the sanitizer build sees any that is not).
TEST_P(MalformedBlockTest, IsRefusedAndKeepsWhatCameBefore) {
  const MalformedCase& c = GetParam();
  TTLSHelloExtensions list;
  // Two bytes of room for the length, then a sound extended_master_secret that has to survive the
  // failure behind it.
  TBytes block = Bytes({0, 0, 0, 23, 0, 0});
  block.insert(block.end(), c.Block.begin(), c.Block.end());
  // The block length does not count its own two bytes.
  const size_t length = block.size() - 2;
  block[0] = static_cast<uint8_t>(length >> 8);
  block[1] = static_cast<uint8_t>(length);
  ExpectKqCode([&] { ReadBlock(list, block, c.Reader); }, c.Expected);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Items(0)->GetExtensionType(), etExtendedMasterSecret);
}

// Missing bytes mostly give seInvalidMessage and unacceptable content seWrongExtensionData, but
// the line is drawn by each parser. A cookie length of 5 with one byte left is the former; a point
// format count of 3 with one byte left is the latter. The rows pin the code of each parser, so a
// change to shared reading helpers shows here.
INSTANTIATE_TEST_SUITE_P(
    Blocks, MalformedBlockTest,
    ::testing::Values(
        MalformedCase{"BodyPastBlock", Bytes({0, 35, 0, 9, 1, 2}), ceServer, seInvalidMessage},
        MalformedCase{"CutTypeHeader", Bytes({0, 35, 0}), ceServer, seInvalidMessage},
        MalformedCase{"ServerNameType1", Bytes({0, 0, 0, 6, 0, 4, 1, 0, 1, 'a'}), ceServer, seWrongExtensionData},
        MalformedCase{"ServerNameCut", Bytes({0, 0, 0, 6, 0, 4, 0, 0, 5, 'a'}), ceServer, seInvalidMessage},
        MalformedCase{"ServerNameListShort", Bytes({0, 0, 0, 7, 0, 3, 0, 0, 1, 'a', 'b'}), ceServer,
                      seWrongExtensionData},
        MalformedCase{"GreaseBytesAtClient", Bytes({0xBA, 0xBA, 0, 2, 1, 2}), ceClient, seWrongExtensionData},
        MalformedCase{"MaxFragmentLength5", Bytes({0, 1, 0, 1, 5}), ceServer, seWrongExtensionData},
        MalformedCase{"MaxFragmentLengthEmpty", Bytes({0, 1, 0, 0}), ceServer, seInvalidMessage},
        MalformedCase{"RecordSizeLimit63", Bytes({0, 28, 0, 2, 0, 63}), ceServer, seWrongExtensionData},
        MalformedCase{"RecordSizeLimitCut", Bytes({0, 28, 0, 1, 0x40}), ceServer, seInvalidMessage},
        MalformedCase{"SecondEms", Bytes({0, 23, 0, 0}), ceServer, seExtensionClassDuplicated},
        MalformedCase{"EmsWithByte", Bytes({0, 23, 0, 1, 0}), ceServer, seWrongExtensionData},
        MalformedCase{"PostHandshakeAuthWithByte", Bytes({0, 49, 0, 1, 0}), ceServer, seWrongExtensionData},
        MalformedCase{"EarlyData3", Bytes({0, 42, 0, 3, 0, 0, 1}), ceServer, seWrongExtensionData},
        MalformedCase{"VersionsServerChoice", Bytes({0, 43, 0, 2, 3, 3}), ceClient, seWrongExtensionData},
        MalformedCase{"VersionsOddList", Bytes({0, 43, 0, 4, 3, 3, 4, 3}), ceServer, seWrongExtensionData},
        MalformedCase{"VersionsLongChoice", Bytes({0, 43, 0, 3, 3, 4, 0}), ceClient, seWrongExtensionData},
        MalformedCase{"CookiePastBody", Bytes({0, 44, 0, 3, 0, 5, 1}), ceClient, seInvalidMessage},
        MalformedCase{"PointFormatsCountLong", Bytes({0, 11, 0, 2, 3, 0}), ceServer, seWrongExtensionData},
        MalformedCase{"PointFormatsTrailing", Bytes({0, 11, 0, 3, 1, 0, 0}), ceServer, seWrongExtensionData},
        MalformedCase{"AlpnCut", Bytes({0, 16, 0, 4, 0, 2, 5, 'h'}), ceServer, seInvalidMessage},
        MalformedCase{"StatusRequestCut", Bytes({0, 5, 0, 3, 1, 0, 4}), ceServer, seInvalidMessage}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(HelloExtensions, BlockLongerThanTheMessageIsRefused) {
  // The block announces 10 bytes; the message holds 6 after the length.
  TBytes data = Bytes({0x01, 0, 0, 8, 0, 10, 0, 23, 0, 0, 0xAA, 0xBB});
  THandshakeMessage m(data, 0);
  TTLSHelloExtensions list;
  // The extension inside the block is sound. That the list stays empty shows the announced length
  // is checked against the message before the first extension is parsed.
  ExpectKqError([&] { TTLSHelloExtensions::ReadExtensions(list, m, ceServer); }, seInvalidMessage,
                "Protocol error: message is invalid");
  EXPECT_EQ(list.Count(), 0);
}

TEST(HelloExtensions, GreaseWithContentIsReadByAServer) {
  TTLSHelloExtensions list;
  // A server takes GREASE content of 4 bytes. A client accepts the single byte below but refuses
  // two bytes, as the GreaseBytesAtClient row shows.
  ReadBlock(list, Bytes({0, 8, 0xBA, 0xBA, 0, 4, 1, 2, 3, 4}), ceServer);
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.Items(0)->GetExtensionType(), etGrease);
  TTLSHelloExtensions atClient;
  ReadBlock(atClient, Bytes({0, 5, 0xBA, 0xBA, 0, 1, 7}), ceClient);
  EXPECT_EQ(atClient.Count(), 1);
}

}  // namespace
}  // namespace tavrin
