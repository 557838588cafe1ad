// Recipient infos of the four kinds: openssl's messages read and written
// back to their source bytes, our encodings read by asn1crypto to the same
// fields, versions, copies of every subclass, and the refusals.
#include "pki/cms/kq_cms_recipient_info.h"

#include <gtest/gtest.h>

#include <map>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_datetime.h"
#include "cms_test_files.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_templates.h"
#include "pki/x509/kq_certificate.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using cmstest::TCMSTestFiles;
using CMSRecipientInfoTest = asn1test::PkiTest;

// The messages of cms_test_files.h and a KEK and a password message made here.
class RecipientMessages {
 public:
  // Built on first use and kept for the rest of the run, so openssl and the Python step run once
  // however many tests ask for a message.
  static const RecipientMessages& Get() {
    static const RecipientMessages m;
    return m;
  }
  // Only the three names made by the constructor come from dir_; any other name is looked up among
  // the shared files. A message added to the constructor needs its name in this condition too.
  TBytes Bytes(const std::string& Name) const {
    if (Name == "kek" || Name == "pwri" || Name == "kari2") return asn1test::ReadFileBytes(dir_.File(Name + ".der"));
    return TCMSTestFiles::Get().Bytes(Name + ".der");
  }

 private:
  RecipientMessages() {
    const std::string msg = TCMSTestFiles::Get().Path("msg");
    const std::string encrypt = "openssl cms -encrypt -in " + msg + " -aes128 -outform DER";
    // The secret key has 16 bytes, as -aes128 needs. The id C0FFEE01 must match the "c0ffee01"
    // that the read-back test expects as the KEK identifier.
    asn1test::RunCommand(encrypt + " -secretkey 000102030405060708090A0B0C0D0E0F -secretkeyid C0FFEE01 -out " +
                         dir_.File("kek.der"));
    asn1test::RunCommand(encrypt + " -pwri_password 'a pass phrase' -out " + dir_.File("pwri.der"));
    // A key-agreement info with a second recipient encrypted key.
    cmstest::AsnOracle(
        "ci = cms.ContentInfo.load(open(sys.argv[1], 'rb').read())\n"
        "keys = ci['content']['recipient_infos'][0].chosen['recipient_encrypted_keys']\n"
        "keys.append(keys[0].copy())\n"
        "open(sys.argv[2], 'wb').write(ci.dump(force=True))\n",
        TCMSTestFiles::Get().Path("env_ec.der") + " " + dir_.File("kari2.der"));
  }
  // Has to live as long as the object, since Bytes reads the files again on each call.
  asn1test::ScratchDir dir_;
};

// The first recipient info item of a message.
struct ParsedInfo {
  // A constructor cannot use gtest's ASSERT macros, which return from the function, so a message
  // that does not parse is reported here and the test runs on.
  explicit ParsedInfo(const std::string& Name) {
    EXPECT_TRUE(c.Parse(asn1_ENVELOPED_DATA_DESC, RecipientMessages::Get().Bytes(Name))) << Name;
  }
  // The pointer leads into the tree held by c, so the ParsedInfo must stay alive while the item is
  // used.
  TKqLexemInfo* Item() const { return c.GetItem("RecipientInfos")->GetItem(0); }
  // Gives the bytes as they stand in the message, not a new encoding. This is what Encode has to
  // reproduce.
  TBytes Source() const { return Item()->FindLexem("RecipientInfo")->GetActualLexem()->GetEncodedData(); }
  TKqASN1Compiler c;
};

// The kinds are listed without a default, so a compiler that checks switches can point out a new
// enumerator. ritUnknown falls through to null, and callers use the result unchecked, so they must
// pass one of the four real kinds.
std::unique_ptr<TKqCMSRecipientInfo> Make(TKqCMSRecipientInfoType Type) {
  switch (Type) {
    case ritKeyTransport:
      return std::make_unique<TKqCMSKeyTransRecipientInfo>();
    case ritKeyAgreement:
      return std::make_unique<TKqCMSKeyAgreeRecipientInfo>();
    case ritKEK:
      return std::make_unique<TKqCMSKEKRecipientInfo>();
    case ritPassword:
      return std::make_unique<TKqCMSPasswordRecipientInfo>();
    case ritUnknown:
      break;
  }
  return nullptr;
}

// What asn1crypto finds in an encoding, one "key=value" a line.
std::map<std::string, std::string> Oracle(const TBytes& Encoding) {
  // The encoding travels as hex in the command line. The last line, "same", compares asn1crypto's
  // own forced re-encoding with the input, so an encoding it can read but would write differently
  // still shows up.
  const auto lines = cmstest::AsnOracle(
      "ri = cms.RecipientInfo.load(bytes.fromhex(sys.argv[1]))\n"
      "c = ri.chosen\n"
      "print('kind=' + ri.name)\n"
      "print('version=' + str(c['version'].native))\n"
      "print('kea=' + c['key_encryption_algorithm']['algorithm'].dotted)\n"
      "if ri.name == 'ktri':\n"
      "    print('key=' + c['encrypted_key'].native.hex())\n"
      "    print('rid=' + c['rid'].name)\n"
      "if ri.name == 'kari':\n"
      "    print('originator=' + c['originator'].name)\n"
      "    print('ukm=' + ('none' if c['ukm'].native is None else c['ukm'].native.hex()))\n"
      "    k = c['recipient_encrypted_keys'][0]\n"
      "    print('rid=' + k['rid'].name)\n"
      "    print('key=' + k['encrypted_key'].native.hex())\n"
      "if ri.name == 'kekri':\n"
      "    print('key=' + c['encrypted_key'].native.hex())\n"
      "    print('kekid=' + c['kekid']['key_identifier'].native.hex())\n"
      "    print('date=' + ('none' if c['kekid']['date'].native is None else c['kekid']['date'].native.strftime('%Y%m%d%H%M%S')))\n"
      "if ri.name == 'pwri':\n"
      "    print('key=' + c['encrypted_key'].native.hex())\n"
      "    print('kda=' + c['key_derivation_algorithm']['algorithm'].dotted)\n"
      "print('same=' + str(ri.dump(force=True) == bytes.fromhex(sys.argv[1])))\n",
      BytesToHex(Encoding));
  std::map<std::string, std::string> out;
  for (const std::string& l : lines) {
    // Splits at the first '=', so a value may hold that sign itself. Lines without one are
    // dropped. A key that was not printed reads as an empty string through operator[], and the
    // comparison then fails instead of crashing.
    const auto eq = l.find('=');
    if (eq != std::string::npos) out[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return out;
}

// Python's hex() writes lower case, so our hex is brought to the same case before the two are
// compared.
std::string Lower(const TBytes& B) { return LowerCaseAscii(BytesToHex(B)); }

TEST_F(CMSRecipientInfoTest, OpensslInfosReadAndWriteBack) {
  // The version depends on the kind, and for key transport also on the identifier: 0 with issuer
  // and serial number, 2 with a subject key identifier. That is why both "env" and "env_keyid" are
  // here.
  const struct {
    const char* Message;
    TKqCMSRecipientInfoType Type;
    const char* Kind;
    int Version;
  } cases[] = {
      {"env", ritKeyTransport, "ktri", 0},   {"env_keyid", ritKeyTransport, "ktri", 2},
      {"env_ec", ritKeyAgreement, "kari", 3}, {"kek", ritKEK, "kekri", 4},
      {"pwri", ritPassword, "pwri", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Message);
    // Stays in scope for the whole round, because the same item is read again below by the three
    // other kinds.
    ParsedInfo parsed(k.Message);
    auto info = Make(k.Type);
    info->ReadFromLexem(parsed.Item());
    EXPECT_EQ(info->GetRecipientInfoType(), k.Type);
    EXPECT_EQ(info->GetVersion(), k.Version);
    EXPECT_FALSE(info->GetEncryptedKey().empty());
    const TBytes encoded = info->Encode();
    // Compared as hex so that a mismatch prints legibly.
    EXPECT_EQ(BytesToHex(encoded), BytesToHex(parsed.Source()));

    auto oracle = Oracle(encoded);
    EXPECT_EQ(oracle["kind"], k.Kind);
    EXPECT_EQ(oracle["version"], k.Kind == std::string("kari") ? "v3" : "v" + std::to_string(k.Version));
    EXPECT_EQ(oracle["kea"], info->GetKeyEncryptionAlgorithm().GetAlgorithm().GetValue());
    EXPECT_EQ(oracle["key"], Lower(info->GetEncryptedKey()));
    EXPECT_EQ(oracle["same"], "True");
    if (auto* ktri = dynamic_cast<TKqCMSKeyTransRecipientInfo*>(info.get())) {
      // The expected identifier form follows from the version: 2 goes with the subject key
      // identifier, 0 with issuer and serial number.
      EXPECT_EQ(oracle["rid"], k.Version == 2 ? "subject_key_identifier" : "issuer_and_serial_number");
      EXPECT_TRUE(ktri->GetRecipientIdentifier().CheckCertificateMatching(cmstest::LoadCertificate("rsa").get()));
    }
    if (auto* kari = dynamic_cast<TKqCMSKeyAgreeRecipientInfo*>(info.get())) {
      EXPECT_EQ(oracle["originator"], "originator_key");
      EXPECT_EQ(kari->GetOriginator().GetIdentifierType(), oitPublicKeyInfo);
      EXPECT_FALSE(kari->GetOriginator().GetPublicKey().empty());
      EXPECT_EQ(oracle["ukm"], "none");
      EXPECT_EQ(oracle["rid"], "issuer_and_serial_number");
      EXPECT_TRUE(kari->GetRecipientKeyId().CheckCertificateMatching(cmstest::LoadCertificate("ec").get()));
    }
    if (auto* kek = dynamic_cast<TKqCMSKEKRecipientInfo*>(info.get())) {
      EXPECT_EQ(oracle["kekid"], "c0ffee01");
      EXPECT_EQ(Lower(kek->GetKeyIdentifier()), "c0ffee01");
      EXPECT_EQ(oracle["date"], "none");
    }
    if (auto* pwri = dynamic_cast<TKqCMSPasswordRecipientInfo*>(info.get())) {
      EXPECT_EQ(oracle["kda"], "1.2.840.113549.1.5.12");  // PBKDF2
      EXPECT_EQ(pwri->GetKeyDerivationAlgorithm().GetAlgorithm().GetValue(), "1.2.840.113549.1.5.12");
    }

    // A copy is of the same class and writes the same bytes.
    std::unique_ptr<TKqPersistent> copy = info->Clone();
    // Must be fatal on failure: the static_cast below relies on the copy being a recipient info.
    ASSERT_EQ(copy->ClassInfo().Name, info->ClassInfo().Name);
    EXPECT_EQ(static_cast<TKqCMSRecipientInfo*>(copy.get())->Encode(), encoded);

    // Every other kind refuses this item.
    for (TKqCMSRecipientInfoType other : {ritKeyTransport, ritKeyAgreement, ritKEK, ritPassword}) {
      if (other == k.Type) continue;
      // Each try gets a fresh object. Five messages with three wrong kinds each make 15 refusals.
      ExpectKqError(seInvalidRecipientInfo, [&] { Make(other)->ReadFromLexem(parsed.Item()); }, "another kind");
    }
  }
}

TEST_F(CMSRecipientInfoTest, KeyTransportFromARecipient) {
  auto rsa = cmstest::LoadCertificate("rsa");
  auto noski = cmstest::LoadCertificate("noski");
  const TBytes key = {1, 2, 3, 4, 5};
  TKqCMSKeyTransRecipientInfo info;
  TKqCMSRecipient byName(rsa.get());
  // Init stores the key bytes as given and encrypts nothing, so the oracle finds 0102030405 in the
  // encoding.
  info.Init(&byName, key);
  EXPECT_EQ(info.GetVersion(), 0);
  EXPECT_EQ(info.GetKeyEncryptionAlgorithm().GetAlgorithm().GetValue(), "1.2.840.113549.1.1.1");
  // The parameters are an explicit NULL, 05 00, and not left out.
  EXPECT_EQ(BytesToHex(info.GetKeyEncryptionAlgorithm().GetParameters()), "0500");
  auto oracle = Oracle(info.Encode());
  EXPECT_EQ(oracle["rid"], "issuer_and_serial_number");
  EXPECT_EQ(oracle["key"], "0102030405");

  TKqCMSRecipient byKey(sitSubjectKeyIdentifier, rsa.get());
  // Reuses the object on purpose: Init without a key must also drop the five bytes of the first
  // call, or the empty check below fails.
  info.Init(&byKey);
  EXPECT_EQ(info.GetVersion(), 2);
  EXPECT_TRUE(info.GetEncryptedKey().empty());
  // With no key the body is short enough for a one-byte length. The SEQUENCE header takes offsets
  // 0 and 1, the version 02 01 02 takes 2 to 4, and the identifier's tag stands at 5. A body over
  // 127 bytes would need a longer length field and move it.
  const TBytes encoded = info.Encode();
  oracle = Oracle(encoded);
  EXPECT_EQ(oracle["version"], "v2");
  EXPECT_EQ(oracle["rid"], "subject_key_identifier");
  // [0] IMPLICIT OCTET STRING right after the version.
  EXPECT_EQ(encoded[5], 0x80);

  // The "noski" certificate has no subject key identifier, so the refusal comes from Init, when
  // the identifier is asked for, and not from building the recipient.
  TKqCMSRecipient noKey(sitSubjectKeyIdentifier, noski.get());
  ExpectKqError(seNullSubjectKeyIdentifier, [&] { info.Init(&noKey); }, "no subject key identifier");
  ExpectKqError(seInvalidInputArgs, [&] { info.Init(nullptr); }, "no recipient");
  ExpectKqError(seInvalidInputArgs, [&] { TKqCMSRecipient(nullptr); }, "no certificate");
  ExpectKqError(seInvalidInputArgs, [&] { TKqCMSRecipient r; r.SetRecipient(sitSubjectKeyIdentifier, nullptr); },
                "SetRecipient without certificate");
  // The version is worked out from the identifier's type at each call. Changing the type of the
  // identifier already held is therefore enough to make GetVersion refuse.
  info.GetRecipientIdentifier().SetSubjectIdentifierType(sitKeyIdentifier);
  ExpectKqError(seInvalidIdentifierType, [&] { info.GetVersion(); }, "key identifier type");
}

TEST_F(CMSRecipientInfoTest, EdgesOfTheOtherKinds) {
  // This item differs from "env_ec" only in a repeated encrypted key. The class holds a single
  // key, so it refuses the item instead of dropping the second one.
  ParsedInfo two("kari2");
  TKqCMSKeyAgreeRecipientInfo kari;
  ExpectKqError(seWrongDataFormat, [&] { kari.ReadFromLexem(two.Item()); }, "two recipient encrypted keys");

  TKqCMSKEKRecipientInfo kek;
  kek.SetKeyIdentifier({0xAA, 0xBB});
  kek.GetKeyEncryptionAlgorithm().SetAlgorithm(TKqOId("2.16.840.1.101.3.4.1.5"));  // AES-128 wrap
  // AES key wrap adds 8 bytes, so 24 is the length of a wrapped 16-byte key. The value is
  // arbitrary because nothing unwraps it.
  kek.SetEncryptedKey(TBytes(24, 0x42));
  auto oracle = Oracle(kek.Encode());
  EXPECT_EQ(oracle["version"], "v4");
  EXPECT_EQ(oracle["date"], "none");
  // The date is optional: it was absent from the first encoding and must appear once set.
  // 2026-12-27 10:30:00 comes back as 20261227103000.
  kek.SetDate(EncodeDateTime(2026, 12, 27, 10, 30, 0, 0));
  oracle = Oracle(kek.Encode());
  EXPECT_EQ(oracle["date"], "20261227103000");

  // Copies of every kind keep their own fields; a copy between kinds keeps
  // only the common ones.
  TKqCMSKEKRecipientInfo copy;
  copy.Assign(&kek);
  EXPECT_EQ(copy.GetKeyIdentifier(), kek.GetKeyIdentifier());
  EXPECT_EQ(copy.GetDate(), kek.GetDate());
  TKqCMSPasswordRecipientInfo pwri;
  // The target keeps its own kind. The encrypted key is common to all kinds and is copied, while
  // the KEK identifier and date have no place here.
  pwri.Assign(&kek);
  EXPECT_EQ(pwri.GetEncryptedKey(), kek.GetEncryptedKey());
  EXPECT_EQ(pwri.GetRecipientInfoType(), ritPassword);
  ExpectKqError(seAssignError, [&] { pwri.Assign(nullptr); }, "assign from nil");
  TKqASN1AlgorithmIdentifier notAnInfo;
  ExpectKqError(seAssignError, [&] { pwri.Assign(&notAnInfo); }, "assign from another class");

  TKqCMSRecipientInfos list;
  list.Add(std::make_unique<TKqCMSKEKRecipientInfo>());
  // Replaces the item at index 0 with one of another kind, which shows that the list is not tied
  // to the class first added.
  list.SetItem(0, std::make_unique<TKqCMSPasswordRecipientInfo>());
  EXPECT_EQ(list.GetItem(0)->GetRecipientInfoType(), ritPassword);

  // The base class has no version.
  struct Bare : TKqCMSRecipientInfo {
    // Overrides just enough to be created and leaves GetVersion alone, so the call below reaches
    // the base class. The class returned by GetClass plays no part in the check.
    Bare() : TKqCMSRecipientInfo(ritUnknown) {}
    const TKqCMSRecipientInfoClass& GetClass() const override { return TKqCMSKEKRecipientInfo::Class(); }
    void ReadFromLexem(TKqLexemInfo*) override {}
    TBytes Encode() const override { return {}; }
  } bare;
  ExpectKqError(seInvalidRecipientInfo, [&] { bare.GetVersion(); }, "base version");
  ExpectKqError(seInvalidInputArgs, [&] { kek.ReadFromLexem(nullptr); }, "no element");
}

}  // namespace
}  // namespace tavrin
