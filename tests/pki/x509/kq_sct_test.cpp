// Signed certificate timestamp lists built byte by byte: full timestamps
// against python3-cryptography's reading of the same list inside an openssl
// certificate (times as the C library's local time, through Python), every
// hash and signature code, the list framing (declared totals, entry sizes,
// a trailing byte), unknown versions, and the malformed lists that must
// fail without reading past the end; the texts and the items.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "crypto/cipher_factory.h"
#include "base/rtl_sysutils.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/x509/kq_extensions.h"
#include "pki/x509/kq_sct.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::HexBytes;

class SCTTest : public asn1test::PkiTest {};

// The same identifier goes to openssl, the Python script, the constructor and the class lookup, so
// they must agree on it.
const char* const kSCTList = "1.3.6.1.4.1.11129.2.4.2";

// Writes the high byte first, as 300 becomes 01 2C. Higher bits are dropped, so Value must not
// exceed 65535.
void PutUInt16(TBytes& Out, size_t Value) {
  Out.push_back(static_cast<uint8_t>(Value >> 8));
  Out.push_back(static_cast<uint8_t>(Value));
}

// One version 1 timestamp: log id bytes Seed, Seed + 1, ...
struct TFixture {
  uint8_t Seed = 0;
  uint64_t Milliseconds = 0;
  TBytes Extensions;
  // By default the codes stand for SHA-256 (4) and EC (3).
  uint8_t Hash = 4;
  uint8_t Signature = 3;
  // Filled from an array: GCC 12 at -O3 loses track of a brace list's
  // backing store in a default member initialiser.
  static constexpr uint8_t kSignatureBytes[] = {0x30, 0x01, 0x02};
  TBytes SignatureBytes = TBytes(std::begin(kSignatureBytes), std::end(kSignatureBytes));

  TBytes LogID() const {
    TBytes id;
    // Each sum is cut to one byte. The seeds 0, 0x40 and 0x80 used below give ranges that do not
    // overlap, so mixed-up log ids would be noticed.
    for (int i = 0; i < 32; ++i) id.push_back(static_cast<uint8_t>(Seed + i));
    return id;
  }
  // Lays out version 0, the 32-byte log id, 8 bytes of time, the extensions with their size, the
  // two algorithm codes and the signature with its size. That is 47 bytes plus extensions and
  // signature, so the default fixture takes 50. The malformed cases cut at offsets counted from
  // this layout.
  TBytes Encode() const {
    TBytes out = {0};
    const TBytes id = LogID();
    out.insert(out.end(), id.begin(), id.end());
    // Shifts of 56 down to 0 give eight bytes, the highest first.
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(Milliseconds >> shift));
    PutUInt16(out, Extensions.size());
    out.insert(out.end(), Extensions.begin(), Extensions.end());
    out.push_back(Hash);
    out.push_back(Signature);
    PutUInt16(out, SignatureBytes.size());
    out.insert(out.end(), SignatureBytes.begin(), SignatureBytes.end());
    return out;
  }
};

// An RFC 6962 list of the entries, each with its size.
TBytes List(const std::vector<TBytes>& Entries) {
  // The body is built first because its size precedes it. One default entry of 50 bytes makes a
  // body of 52, and the result is 54 bytes long.
  TBytes body;
  for (const TBytes& e : Entries) {
    PutUInt16(body, e.size());
    body.insert(body.end(), e.begin(), e.end());
  }
  TBytes out;
  out.reserve(2 + body.size());
  PutUInt16(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The extension's value: the list in a DER OCTET STRING.
TBytes OctetString(const TBytes& Content) {
  TBytes out = {0x04};
  // Contents below 128 bytes take a single length byte. The three-entry list of the oracle test
  // has 457 bytes and gets the header 04 82 01 C9.
  if (Content.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(Content.size()));
  } else {
    out.push_back(0x82);
    PutUInt16(out, Content.size());
  }
  out.insert(out.end(), Content.begin(), Content.end());
  return out;
}

// The constructor already parses the value, so a malformed list raises from this call. The
// extension is made non-critical.
TKqCertSignedCertificateTimestampListExtension Make(const TBytes& ListBytes) {
  return TKqCertSignedCertificateTimestampListExtension(kSCTList, false, OctetString(ListBytes));
}

std::string LocalText(TDateTime Value) {
  uint16_t y, mo, d, h, mi, s, ms;
  DecodeDateTime(Value, y, mo, d, h, mi, s, ms);
  char buf[64];
  // The zero-padded fields and three digits of milliseconds must match the script's format
  // exactly, since the lines are compared as text.
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", y, mo, d, h, mi, s, ms);
  return buf;
}

// Prints one tab-separated line per timestamp in the layout the test builds. The library gives UTC
// without a zone, so timegm reads it as UTC, and fromtimestamp then turns it into local time.
// Milliseconds are appended separately because strftime has no three-digit field for them.
constexpr const char* kViewScript = R"PY(
import sys, datetime, calendar
from cryptography import x509
SIG = {1: 'RSA', 2: 'DSA', 3: 'EC'}
cert = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
for s in cert.extensions.get_extension_for_oid(x509.ObjectIdentifier(sys.argv[2])).value:
    t = s.timestamp
    ms = calendar.timegm(t.timetuple()) * 1000 + t.microsecond // 1000
    local = datetime.datetime.fromtimestamp(ms / 1000)
    print('sct', s.version.value, s.log_id.hex(), local.strftime('%Y-%m-%d %H:%M:%S.') + '%03d' % (ms % 1000),
          s.signature_hash_algorithm.name.upper(), SIG[s.signature_algorithm.value], s.signature.hex(), sep='\t')
)PY";

TEST_F(SCTTest, FullTimestampsAgreeWithTheOracle) {
  // The third fixture keeps its time at 0, the start of 1970, which covers the lower end of the
  // range.
  std::vector<TFixture> fixtures(3);
  fixtures[0].Milliseconds = 1700000000123;  // November 2023
  fixtures[1].Seed = 0x40;
  fixtures[1].Milliseconds = 1719900000999;  // July 2024 (summer time where there is one)
  fixtures[1].Hash = 2;
  fixtures[1].Signature = 1;
  fixtures[1].Extensions = {0xAA, 0xBB};
  fixtures[2].Seed = 0x80;
  fixtures[2].Hash = 6;
  fixtures[2].Signature = 2;
  // A length of 300 needs both bytes of the size field, so a reader that used one byte would fail.
  fixtures[2].SignatureBytes = TBytes(300, 0x5A);
  std::vector<TBytes> entries;
  for (const TFixture& f : fixtures) entries.push_back(f.Encode());
  const TBytes value = OctetString(List(entries));

  asn1test::ScratchDir dir;
  dir.Write("view.py", kViewScript);
  // A configuration of its own keeps the certificate independent of the machine's openssl
  // settings. The dn section can be empty because -subj supplies the name.
  dir.Write("req.cnf", "[req]\ndistinguished_name = dn\n[dn]\n");
  // DER: makes openssl take the hexadecimal bytes as the extension's value unchanged, which is why
  // value already includes the inner OCTET STRING.
  asn1test::RunCommand("cd " + dir.Path() + " && openssl req -config req.cnf -x509 -newkey ec -pkeyopt"
                       " ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem -subj /CN=sct -days 1 -addext " +
                       std::string(kSCTList) + "=DER:" + BytesToHex(value) +
                       " 2>&1 && openssl x509 -in c.pem -outform DER -out c.der");
  TKqASN1Compiler c;
  ASSERT_TRUE(c.Parse(asn1_CERTIFICATE_DESC, asn1test::ReadFileBytes(dir.File("c.der"))));
  TKqExtensions list;
  list.ReadFromElement(c.GetItem("Extensions"));
  // The search goes by class, so it succeeds only if reading the certificate created this class
  // for the identifier.
  const auto* e = list.Find<TKqCertSignedCertificateTimestampListExtension>();
  ASSERT_NE(e, nullptr);
  std::vector<std::string> mine;
  for (int i = 0; i < e->GetTimestamps().GetCount(); ++i) {
    const TKqSignedCertificateTimestamp& t = *e->GetTimestamps().GetTimestamp(i);
    // The fields follow the order of the script's print call. Version is the raw number, 0 for
    // version 1, as in Python's version.value.
    mine.push_back("sct\t" + std::to_string(t.Version) + "\t" + BytesToHex(t.LogID) + "\t" + LocalText(t.Timestamp) +
                   "\t" + CipherFactory::HashAlgorithmToName(t.HashAlgorithm) + "\t" +
                   CipherFactory::AsymmetricAlgorithmToName(t.SignatureAlgorithm) + "\t" + BytesToHex(t.Signature));
  }
  EXPECT_EQ(mine, asn1test::SplitLines(asn1test::RunCommand("/usr/bin/python3 " + dir.File("view.py") + " " +
                                                            dir.File("c.der") + " " + kSCTList)));
  // Without this, two empty lists would have compared equal above.
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(e->GetTimestamps().GetTimestamp(0)->LogID, fixtures[0].LogID());

  // The text: each timestamp's six lines and one more line break.
  const TKqSignedCertificateTimestamp& first = *e->GetTimestamps().GetTimestamp(0);
  // Version 0 is shown as "v1". The time text is computed from the timestamp because it depends on
  // the local zone.
  const std::string firstText = "v1\r\n" + BytesToHex(fixtures[0].LogID()) + "\r\n" + DateTimeToStr(first.Timestamp) +
                                "\r\nSHA256\r\nEC\r\n300102\r\n";
  EXPECT_EQ(first.ToString(), firstText);
  EXPECT_EQ(e->ToString().substr(0, firstText.size() + 2), firstText + "\r\n");
  EXPECT_EQ(e->ToString(), firstText + "\r\n" + e->GetTimestamps().GetTimestamp(1)->ToString() + "\r\n" +
                               e->GetTimestamps().GetTimestamp(2)->ToString() + "\r\n");
}

TEST_F(SCTTest, HashAndSignatureCodes) {
  // The index is the code on the wire: 1 is MD5 and 4 is SHA-256, while 0 and the unassigned 7
  // both give haNone.
  const TKqHashAlgorithm hashes[] = {haNone, haMD5, haSHA1, haSHA2_224, haSHA2_256, haSHA2_384, haSHA2_512, haNone};
  for (uint8_t code = 0; code < std::size(hashes); ++code) {
    TFixture f;
    f.Hash = code;
    // Make returns a temporary that owns the timestamps, so the pointer may be used within this
    // expression but not kept.
    EXPECT_EQ(Make(List({f.Encode()})).GetTimestamps().GetTimestamp(0)->HashAlgorithm, hashes[code]) << int(code);
  }
  // Codes 2 and 3 select DSA and EC. The others tried here, 0, 4 and 0xFF included, read as RSA.
  const struct {
    uint8_t Code;
    TKqAsymmetricAlgorithm Algorithm;
  } signatures[] = {{0, aaRSA}, {1, aaRSA}, {2, aaDSA}, {3, aaEC}, {4, aaRSA}, {0xFF, aaRSA}};
  for (const auto& k : signatures) {
    TFixture f;
    f.Signature = k.Code;
    EXPECT_EQ(Make(List({f.Encode()})).GetTimestamps().GetTimestamp(0)->SignatureAlgorithm, k.Algorithm)
        << int(k.Code);
  }
  TFixture md5;
  md5.Hash = 1;
  md5.Signature = 2;
  const std::string text = Make(List({md5.Encode()})).GetTimestamps().GetTimestamp(0)->ToString();
  EXPECT_NE(text.find("\r\nMD5\r\nDSA\r\n"), std::string::npos) << text;
}

TEST_F(SCTTest, ListFraming) {
  const TBytes one = TFixture().Encode();

  // One trailing byte after the last entry is accepted (and counted in the
  // declared total).
  TBytes trailing = List({one});
  trailing.push_back(0x00);
  // The total rises from 52 to 53. Changing the low byte is enough, as nothing carries into the
  // high one.
  trailing[1] = static_cast<uint8_t>(trailing[1] + 1);
  EXPECT_EQ(Make(trailing).GetTimestamps().GetCount(), 1);

  // An unknown version keeps only its version, whatever follows it.
  auto unknown = Make(List({{0x01, 0xFF}, one}));
  ASSERT_EQ(unknown.GetTimestamps().GetCount(), 2);
  // The reference stays valid because unknown is a named object that lives to the end of the test.
  const TKqSignedCertificateTimestamp& v2 = *unknown.GetTimestamps().GetTimestamp(0);
  // The raw byte 1 is kept, and the text below shows it as one higher.
  EXPECT_EQ(v2.Version, 1);
  EXPECT_TRUE(v2.LogID.empty());
  EXPECT_TRUE(v2.Signature.empty());
  EXPECT_EQ(v2.ToString().substr(0, 4), "v2\r\n");
  // The second entry is found through the first one's declared size of 2, not by parsing its
  // contents.
  EXPECT_EQ(unknown.GetTimestamps().GetTimestamp(1)->Version, 0);

  // An entry may be larger than the timestamp it holds.
  TBytes padded = one;
  // The entry's size becomes 51, one more than its timestamp needs. A reader that moved on from
  // the end of the signature would take EE for the start of the next entry.
  padded.push_back(0xEE);
  EXPECT_EQ(Make(List({padded, one})).GetTimestamps().GetCount(), 2);
}

TEST_F(SCTTest, MalformedListsFailWholeAndChangeNothing) {
  const TBytes one = TFixture().Encode();
  TBytes shortTotal = List({one});
  // The true total is 52, so the two lists declare 51 and 53 with the same bytes behind them.
  shortTotal[1] = static_cast<uint8_t>(shortTotal[1] - 1);
  TBytes longTotal = List({one});
  longTotal[1] = static_cast<uint8_t>(longTotal[1] + 1);
  TFixture noSignature;
  noSignature.SignatureBytes.clear();
  TBytes truncatedSignature = noSignature.Encode();
  // The last byte is the low half of the signature size, as this fixture has no signature after
  // it.
  truncatedSignature.back() = 0x05;  // signature length 5, no bytes follow
  TFixture manyExtensions;
  manyExtensions.Extensions = {0x01, 0x02, 0x03, 0x04};
  // Long enough for the fixed part, but the list ends right after the
  // extensions, or inside the signature length: nothing may be read there.
  TBytes cutAfterExtensions = manyExtensions.Encode();
  // Keeps 47 bytes, up to the last extension byte. A complete timestamp with no extensions or
  // signature has the same length, so a check of the minimum size alone lets this through.
  cutAfterExtensions.resize(1 + 32 + 8 + 2 + 4);
  TBytes cutInSignatureKind = manyExtensions.Encode();
  // Keeps 50 bytes: the two algorithm codes and the first of the two size bytes follow the
  // extensions.
  cutInSignatureKind.resize(1 + 32 + 8 + 2 + 4 + 3);
  TBytes shortFixed = one;
  // One byte less than the 47 of a timestamp whose extensions and signature are both empty.
  shortFixed.resize(46);

  struct Case {
    TBytes List;
    const char* What;
  } cases[] = {
      {shortTotal, "a declared total one short"},
      {longTotal, "a declared total one too long"},
      {{}, "no bytes"},
      {{0x00}, "one byte"},
      {{0x00, 0x00}, "an empty list"},
      {{0x00, 0x01, 0x00}, "a total of one"},
      {{0x00, 0x02, 0x00, 0x00}, "an entry of size 0"},
      {{0x00, 0x03, 0x00, 0x05, 0x00}, "an entry larger than the list"},
      {List({noSignature.Encode()}), "a signature length of 0"},
      {List({truncatedSignature}), "a signature longer than the list"},
      {List({cutAfterExtensions}), "nothing after the extensions"},
      {List({cutInSignatureKind}), "a list ending inside the signature length"},
      {List({shortFixed}), "a timestamp shorter than its fixed part"},
      {List({one, noSignature.Encode()}), "a bad second timestamp"},
  };
  // The last case has a good first entry, so the list is refused as a whole and not cut off at the
  // bad entry.
  for (const Case& k : cases)
    ExpectKqError(seWrongExtensionData, [&] { Make(k.List); }, k.What);
  // Calls the constructor directly because Make would wrap the INTEGER in an OCTET STRING.
  ExpectKqError(seWrongExtensionData,
                [&] { TKqCertSignedCertificateTimestampListExtension(kSCTList, false, HexBytes("02 01 00")); },
                "no OCTET STRING");

  // Assign of a malformed list keeps the timestamps read before.
  auto good = Make(List({one}));
  // The base class accepts the malformed value without parsing it, so the failure comes from
  // Assign.
  TKqCertificateExtension bad(kSCTList, false, OctetString(shortTotal));
  ExpectKqError(seWrongExtensionData, [&] { good.Assign(&bad); }, "assign");
  EXPECT_EQ(good.GetTimestamps().GetCount(), 1);
  // The raw value must survive together with the parsed timestamps, or the two would disagree.
  EXPECT_EQ(good.GetValue(), OctetString(List({one})));
}

TEST_F(SCTTest, ItemsCopyAndListsRefuseNil) {
  TKqSignedCertificateTimestamp t;
  t.Version = 0;
  t.LogID = TBytes(32, 0x11);
  // The fraction .5 is exact in binary, so the copy can be compared for equality.
  t.Timestamp = 45000.5;
  t.HashAlgorithm = haSHA2_384;
  t.SignatureAlgorithm = aaEC;
  t.Signature = {1, 2, 3};
  auto copy = t.Clone();
  // Clearing the original after cloning shows that the copy has signature bytes of its own.
  t.Signature.clear();
  const auto& c = static_cast<const TKqSignedCertificateTimestamp&>(*copy);
  EXPECT_EQ(c.LogID, TBytes(32, 0x11));
  EXPECT_EQ(c.Timestamp, 45000.5);
  EXPECT_EQ(c.HashAlgorithm, haSHA2_384);
  EXPECT_EQ(c.SignatureAlgorithm, aaEC);
  EXPECT_EQ(c.Signature, (TBytes{1, 2, 3}));

  TKqOId oid("1.2.3");
  ExpectKqError(seAssignError, [&] { t.Assign(nullptr); }, "from nil");
  ExpectKqError(seAssignError, [&] { t.Assign(&oid); }, "from an OId");

  TKqSignedCertificateTimestampList list;
  // The list takes ownership of what it is given, so it gets another clone, and c stays valid
  // through copy.
  list.Add(copy->Clone());
  ExpectKqError(seInvalidInputArgs, [&] { list.SetTimestamp(0, nullptr); }, "nil timestamp");
  // The refused null leaves the item in its slot.
  EXPECT_EQ(list.GetTimestamp(0)->Signature, (TBytes{1, 2, 3}));
  ExpectKqError(seInvalidObjectClass, [&] { list.Add(oid.Clone()); }, "an OId among timestamps");
  EXPECT_EQ(list.GetCount(), 1);
  // This mapping from identifier to class lets a certificate's extension list create the right
  // type.
  EXPECT_EQ(TKqExtensions::ClassForOId(kSCTList).ClassName(),
            std::string("TKqCertSignedCertificateTimestampListExtension"));
}

}  // namespace
}  // namespace tavrin
