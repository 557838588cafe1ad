// The catalogue of structures: every member compiles to the tree its users
// address, fixed OIDs write themselves, real files from openssl read back
// field by field into identical DER, and filled instances of the key, PBES2,
// CMS and PKCS#12 structures are accepted by python3-asn1crypto.
#include <gtest/gtest.h>

#include <map>

#include "asn1_test_util.h"
#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "pki/asn1/asn1_compiler.h"

namespace tavrin {
namespace {

using ASN1CatalogueTest = asn1test::PkiTest;
using asn1test::HexBytes;
using asn1test::ReadFileBytes;
using asn1test::RunCommand;
using asn1test::SplitLines;

// Checks the template catalogue: members compile, template texts and fixed OIDs come out as
// expected, files made by openssl parse into the named elements, and trees filled here are
// accepted by an independent decoder. A TKqASN1Compiler compiles a member into a tree of lexems;
// Parse fills such a tree from DER and Build writes one out. CopyDecoded carries values from a
// parsed tree to a merely compiled one, and Filler invents values for a compiled one, so both put
// the encoder to work. The openssl command and asn1crypto for Python must be available.
TKqASN1Description Member(int i) { return static_cast<TKqASN1Description>(i); }

// Walks the tree depth first and appends each non-empty FixedOID, so an OID appears twice when two
// elements fix it. The node is tested for both kinds separately, because only complex nodes have
// children to descend into.
void CollectFixedOIDs(const TKqLexemInfo& n, std::vector<std::string>& out) {
  if (auto* oid = dynamic_cast<const TKqOidLexemInfo*>(&n); oid && !oid->FixedOID.empty()) out.push_back(oid->FixedOID);
  if (auto* c = dynamic_cast<const TKqComplexLexemInfo*>(&n))
    for (const auto& child : c->Lexems) CollectFixedOIDs(*child, out);
}

TEST_F(ASN1CatalogueTest, EveryMemberCompiles) {
  for (int i = 0; i < KqASN1DescriptionCount; ++i) {
    SCOPED_TRACE(i);
    TKqASN1Compiler c;
    ASSERT_NO_THROW(c.Compile(Member(i)));
    ASSERT_NE(c.GetRoot(), nullptr);
  }
  // One compiler serves the remaining checks: Compile replaces the earlier tree, which the count
  // of 1 after the second Compile confirms. Lexem pointers are therefore fetched anew after each
  // Compile and not carried over.
  TKqASN1Compiler c;
  c.Compile(asn1_RDN_FORMAT);
  ASSERT_EQ(c.Tree->LexemCount(), 1);
  auto* rdn = dynamic_cast<TKqArrayLexemInfo*>(c.GetRoot());
  ASSERT_NE(rdn, nullptr);
  EXPECT_EQ(rdn->DataType, dtSet);
  EXPECT_TRUE(rdn->Name.empty());
  ASSERT_EQ(rdn->LexemCount(), 1);
  EXPECT_EQ(rdn->Lexem(0)->Name, "Attr");

  c.Compile(asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC);
  ASSERT_EQ(c.Tree->LexemCount(), 1);
  EXPECT_EQ(c.GetRoot()->DataType, dtSimpleChoice);
  EXPECT_EQ(c.GetRoot()->Name, "InvalidityDate");
  EXPECT_EQ(c.GetRoot()->SimpleChoiceTypes, (TKqASN1DataTypes{dtUTCTime, dtGeneralizedTime}));

  c.Compile(asn1_SAFE_BAG_VALUE_DESC);
  auto* value = dynamic_cast<TKqComplexLexemInfo*>(c.GetItem("Value"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->DataType, dtChoice);
  ASSERT_EQ(value->LexemCount(), 3);
  // With no names, the alternatives are told apart by index, not by SelectChoice with a name.
  for (const auto& alt : value->Lexems) EXPECT_TRUE(alt->Name.empty());

  // The CMS recipient kinds are implicitly tagged, the originator explicitly.
  c.Compile(asn1_ENVELOPED_DATA_DESC);
  auto* info = dynamic_cast<TKqComplexLexemInfo*>(c.GetItem("RecipientInfos")->GetLexem("RecipientInfo"));
  ASSERT_NE(info, nullptr);
  for (const char* name : {"kari", "kekri", "pwri", "ori"}) {
    info->SelectChoice(name);
    EXPECT_TRUE(info->GetActualLexem()->Status.Contains(lsIsImplicit)) << name;
  }
  // The loop ends with ori selected, so kari is chosen again before its children are looked up.
  info->SelectChoice("kari");
  EXPECT_FALSE(info->GetActualLexem()->GetLexem("Originator")->Status.Contains(lsIsImplicit));
  EXPECT_FALSE(info->GetActualLexem()->GetLexem("Ukm")->Status.Contains(lsIsImplicit));
}

TEST_F(ASN1CatalogueTest, TextsKeepTheirQuirks) {
  struct Case {
    TKqASN1Description Member;
    const char* Fragment;
  };
  // Fragments are searched for literally, with their double blanks, missing blanks and commas
  // before a closing brace. A template tidied up in one of these places fails here, even where the
  // structure it describes is the same.
  for (const Case& k : {Case{asn1_EC_DOMAIN_PARAMS_DESC, "\"Seed\" OPTIONAL BIT,}"},
                        Case{asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC, "\"KeyDerivationFunc\"  SEQ {"},
                        Case{asn1_DSA_PUBLIC_KEY_OPENSSL_DESC, "\"G\" INT}}BIT {\"Y\" INT}}"},
                        Case{asn1_AUTH_SAFE_DESC_EX, "{\"AuthSafei\"SEQ {"},
                        Case{asn1_ISSUER_AND_SERIAL_NUMBER_DESC, "}}},  \"SerialNumber\" INT}"},
                        Case{asn1_PKCS8_KEY_DESC, "\"PrivateKey\" OCTSTR }"},
                        Case{asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC, "IMPLICIT BOOL,}}"},
                        Case{asn1_PBES2_PARAMS_DESC,
                             "{\"Salt\" OCTSTR, \"Iters\" INT, \"KeyLength\" OPTIONAL INT, \"Prf\" OPTIONAL SEQ "
                             "{\"PrfAlgorithm\" OID, \"PrfParameters\" OPTIONAL ANY}}"},
                        Case{asn1_PBES1_PARAMS_DESC, "SEQ {\"Salt\" OCTSTR,\"Iters\" INT}"}}) {
    EXPECT_NE(ASN1TemplateText(k.Member).find(k.Fragment), std::string_view::npos)
        << static_cast<int>(k.Member) << ": " << k.Fragment;
  }
}

TEST_F(ASN1CatalogueTest, FixedOIDsAreWrittenUnset) {
  // The numbers are cast to TKqASN1Description by Member, so they depend on the order of the enum:
  // a member inserted ahead of them would shift the list onto other templates.
  for (int i : {11, 12, 13, 14, 15, 36, 37, 38, 39, 40, 46}) {
    SCOPED_TRACE(i);
    TKqASN1Compiler c;
    c.Compile(Member(i));
    // Nothing has been assigned yet, but the fixed OIDs already make the root count as present.
    EXPECT_FALSE(c.GetRoot()->GetIsNull());
    std::vector<std::string> fixed;
    CollectFixedOIDs(*c.Tree, fixed);
    ASSERT_FALSE(fixed.empty());
    const std::string der = BytesToHex(c.Build());
    for (const std::string& oid : fixed) {
      // The expected bytes come from a one-element template with the same OID set by hand. Its
      // complete encoding, tag and length included, must occur in the hex of the untouched member.
      TKqASN1TemplateSlot one("\"O\" OID");
      TKqASN1Compiler o;
      o.Compile(one);
      o.GetItem("O")->SetAsOID(oid);
      EXPECT_NE(der.find(BytesToHex(o.Build())), std::string::npos) << oid;
    }
  }
}

TEST_F(ASN1CatalogueTest, KeyFilesAgainstTheirMembers) {
  asn1test::TestPkiFiles files;
  const std::string d = files.dir.Path();
  // With -nocrypt the files are plain PKCS#8, while -v2 with -v2prf gives a PBES2 container using
  // AES-128-CBC and HMAC-SHA256, whose OIDs are checked further down.
  RunCommand("cd " + d + " && openssl pkcs8 -topk8 -nocrypt -in rsa.key -outform DER -out rsa.p8 && "
            "openssl pkcs8 -topk8 -v2 aes-128-cbc -v2prf hmacWithSHA256 -passout pass:secret -in rsa.key "
            "-outform DER -out rsa.enc.p8 && "
            "openssl pkcs8 -topk8 -nocrypt -in ec.key -outform DER -out ec.p8");
  const TBytes rsa = ReadFileBytes(d + "/rsa.p8");
  TKqASN1Compiler c;
  EXPECT_FALSE(c.Parse(asn1_DSA_PKCS8_KEY_DESC, rsa));  // another fixed OID
  EXPECT_TRUE(c.Parse(asn1_RSA_PKCS8_KEY_DESC, rsa));
  EXPECT_EQ(c.GetItem("PubExp")->GetAsInteger(), 65537);
  EXPECT_TRUE(c.Parse(asn1_PKCS8_KEY_DESC, rsa));
  EXPECT_EQ(c.GetItem("Algorithm")->GetAsOID(), "1.2.840.113549.1.1.1");
  EXPECT_TRUE(c.Parse(asn1_EC_PKCS8_KEY_DESC, ReadFileBytes(d + "/ec.p8")));
  EXPECT_EQ(c.GetItem("Parameters")->GetAsOID(), "1.2.840.10045.3.1.7");

  // PBES2 with the PRF that OpenSSL writes.
  ASSERT_TRUE(c.Parse(asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC, ReadFileBytes(d + "/rsa.enc.p8")));
  EXPECT_EQ(c.GetItem("PrfAlgorithm")->GetAsOID(), "1.2.840.113549.2.9");
  // Salt length and iteration count are left to openssl by the command, so only lower bounds are
  // checked.
  EXPECT_GE(c.GetItem("Salt")->GetAsBytes().size(), 8u);
  EXPECT_GE(c.GetItem("Iters")->GetAsInteger(), 1000);
  EXPECT_TRUE(c.GetItem("KeyLength")->GetIsNull());
  EXPECT_EQ(c.GetItem("Algo")->GetAsOID(), "2.16.840.1.101.3.4.1.2");
  EXPECT_EQ(c.GetItem("IV")->GetAsBytes().size(), 16u);
}

TEST_F(ASN1CatalogueTest, CmsRecipientKindsFromOpenSSL) {
  asn1test::TestPkiFiles files;
  const std::string d = files.dir.Path();
  files.dir.Write("msg.txt", "a message for the recipient\n");
  // The key given decides the recipient kind: an EC certificate leads to key agreement, a password
  // to pwri and an RSA certificate to key transport.
  RunCommand("cd " + d + " && openssl cms -encrypt -in msg.txt -outform DER -out kari.der -aes128 ec.pem && "
            "openssl cms -encrypt -in msg.txt -outform DER -out pwri.der -aes128 -pwri_password secret && "
            "openssl cms -encrypt -in msg.txt -outform DER -out ktri.der -aes128 rsa.pem");
  struct Case {
    const char* File;
    const char* Kind;
  };
  for (const Case& k : {Case{"kari.der", "kari"}, Case{"pwri.der", "pwri"}, Case{"ktri.der", "ktri"}}) {
    SCOPED_TRACE(k.Kind);
    TKqASN1Compiler c;
    ASSERT_TRUE(c.Parse(asn1_ENVELOPED_DATA_DESC, ReadFileBytes(d + "/" + k.File)));
    EXPECT_EQ(c.GetItem("ContentType")->GetAsOID(), "1.2.840.113549.1.7.3");
    TKqLexemInfo* infos = c.GetItem("RecipientInfos");
    ASSERT_EQ(infos->GetItemCount(), 1);
    // GetLexem on a CHOICE gives the selected alternative, so info carries the name kari, pwri or
    // ktri rather than RecipientInfo. The Originator lookup below resolves to PublicKey in the
    // same way.
    TKqLexemInfo* info = infos->GetItem(0)->GetLexem("RecipientInfo");
    EXPECT_EQ(info->Name, k.Kind);
    EXPECT_EQ(c.GetItem("ContentEncryptionAlgorithm")->GetLexem("Algorithm")->GetAsOID(), "2.16.840.1.101.3.4.1.2");
    if (std::string(k.Kind) == "kari") {
      TKqLexemInfo* originator = info->GetLexem("Originator");
      EXPECT_EQ(originator->Name, "PublicKey");
      EXPECT_EQ(originator->GetLexem("Algorithm")->GetLexem("Algorithm")->GetAsOID(), "1.2.840.10045.2.1");
      EXPECT_EQ(info->GetLexem("RecipientEncryptedKeys")->GetItemCount(), 1);
    } else if (std::string(k.Kind) == "pwri") {
      // PBKDF2 derives the key from the password, and the next OID is the PWRI-KEK wrap that CMS
      // defines for password recipients.
      EXPECT_EQ(info->GetLexem("KeyDerivationAlgorithm")->GetLexem("Algorithm")->GetAsOID(), "1.2.840.113549.1.5.12");
      EXPECT_EQ(info->GetLexem("KeyEncryptionAlgorithm")->GetLexem("Algorithm")->GetAsOID(),
                "1.2.840.113549.1.9.16.3.9");
    }
  }
}

// Fills dst from the decoded src, element by element, through the typed
// accessors (the way the certificate and CRL writers fill their trees).
void CopyDecoded(TKqLexemInfo& src, TKqLexemInfo& dst) {
  // An absent optional element stays null in dst and so is left out of the encoding. A CHOICE gets
  // past this test because its presence is judged by SelectedIndex just below.
  if (src.GetIsNull() && src.DataType != dtChoice) return;
  if (src.DataType == dtChoice) {
    auto& s = static_cast<TKqComplexLexemInfo&>(src);
    if (s.SelectedIndex < 0) return;
    auto& t = static_cast<TKqComplexLexemInfo&>(dst);
    // dst was only compiled, so the alternative found in src has to be selected in it too. The
    // child is then copied by the same index, which works for unnamed alternatives as well.
    t.SelectedIndex = s.SelectedIndex;
    CopyDecoded(*s.Lexem(s.SelectedIndex), *t.Lexem(s.SelectedIndex));
    return;
  }
  // Presence is marked before a value is copied, for this element and its parents. A NULL or an
  // empty SEQUENCE has no value whose setter could do so later, yet it must still be written.
  dst.Status.Exclude(lsIsNull);
  dst.MarkParentsNotNull();
  if (src.GetItemCount() > 0) {
    // The count comes first so that GetItem has items to return. Each item is itself a complex
    // lexem, whose children are copied one by one.
    dst.SetItemCount(src.GetItemCount());
    for (int i = 0; i < src.GetItemCount(); ++i) {
      auto* s = static_cast<TKqComplexLexemInfo*>(src.GetItem(i));
      auto* t = static_cast<TKqComplexLexemInfo*>(dst.GetItem(i));
      t->Status.Exclude(lsIsNull);
      for (int k = 0; k < s->LexemCount(); ++k) CopyDecoded(*s->Lexem(k), *t->Lexem(k));
    }
    return;
  }
  auto* sc = dynamic_cast<TKqComplexLexemInfo*>(&src);
  // A structure is copied child by child, by index, which relies on both trees having the same
  // shape. An ANY in dst is left out and goes on to be copied as a single value.
  if (sc && sc->LexemCount() > 0 && dst.DataType != dtAny) {
    auto& t = static_cast<TKqComplexLexemInfo&>(dst);
    for (int k = 0; k < sc->LexemCount(); ++k) CopyDecoded(*sc->Lexem(k), *t.Lexem(k));
    return;
  }
  // An ANY takes over the type that decoding found, so that it matches the typed setter chosen
  // below; NULL parameters, for example, turn it into dtNull, for which no value is set.
  if (dst.DataType == dtAny) dst.SetDataType(src.DataType);
  switch (src.DataType) {
    case dtInteger:
      dst.SetAsBigInteger(src.GetAsBigInteger());
      break;
    case dtObjectIdentifier:
      dst.SetAsOID(src.GetAsOID());
      break;
    case dtBoolean:
      dst.SetAsBoolean(src.GetAsBoolean());
      break;
    case dtUTCTime:
    case dtGeneralizedTime:
      dst.SetAsDateTime(src.GetAsDateTime());
      break;
    case dtNull:
      break;
    case dtUTF8String:
    case dtPrintableString:
    case dtIA5String:
    case dtBMPString:
      dst.SetAsString(src.GetAsString());
      break;
    default:
      dst.SetAsBytes(src.GetAsBytes());
      break;
  }
}

TEST_F(ASN1CatalogueTest, CertificatesAndCRLRebuildToTheSameDER) {
  asn1test::TestPkiFiles files;
  struct Case {
    const char* File;
    TKqASN1Description Member;
  };
  for (const Case& k : {Case{"rsa.der", asn1_CERTIFICATE_DESC}, Case{"ec.der", asn1_CERTIFICATE_DESC},
                        Case{"ed.der", asn1_CERTIFICATE_DESC}, Case{"crl.der", asn1_CERTIFICATE_LIST_DESC}}) {
    SCOPED_TRACE(k.File);
    const TBytes der = ReadFileBytes(files.dir.File(k.File));
    TKqASN1Compiler src, dst;
    ASSERT_TRUE(src.Parse(k.Member, der));
    // dst is compiled but never parsed, so the input bytes cannot leak into its output and equal
    // DER has to come from the copied values.
    dst.Compile(k.Member);
    CopyDecoded(*src.GetRoot(), *dst.GetRoot());
    EXPECT_EQ(BytesToHex(dst.Build()), BytesToHex(der));

    // The names on their own.
    TKqLexemInfo* issuer = src.GetItem("Issuer");
    TKqASN1Compiler name;
    name.Compile(asn1_DISTINGUISHED_NAMES);
    // A name template filled from the issuer alone must give the very bytes the issuer has inside
    // the certificate or CRL.
    CopyDecoded(*issuer, *name.GetItem("Names"));
    EXPECT_EQ(BytesToHex(name.Build()), BytesToHex(issuer->GetEncodedData()));
  }
}

// Fills every element of a fresh tree with a value of its type: the first
// CHOICE alternative (or the one given), one item per array, OIDs from the
// names given, ANY as the encoding given or a NULL.
struct Filler {
  // Keys are element names, and one entry applies to every element of that name at any depth, with
  // the empty key for unnamed ones. An element without an entry gets the default.
  std::map<std::string, std::string> Oids;
  std::map<std::string, std::string> Anys;  // name -> DER hex
  std::map<std::string, int> Choices;

  void Fill(TKqLexemInfo& n) {
    if (n.DataType == dtChoice) {
      auto& c = static_cast<TKqComplexLexemInfo&>(n);
      c.SelectedIndex = Choices.count(n.Name) ? Choices[n.Name] : 0;
      Fill(*c.Lexem(c.SelectedIndex));
      return;
    }
    if (dynamic_cast<TKqArrayLexemInfo*>(&n) && n.DataType != dtInteger) {
      n.SetItemCount(1);
      auto* item = static_cast<TKqComplexLexemInfo*>(n.GetItem(0));
      for (auto& child : item->Lexems) Fill(*child);
      return;
    }
    auto* complex = dynamic_cast<TKqComplexLexemInfo*>(&n);
    if (complex && !complex->Lexems.empty() && n.DataType != dtAny) {
      for (auto& child : complex->Lexems) Fill(*child);
      return;
    }
    switch (n.DataType) {
      case dtAny: {
        TBytes der = HexBytes(Anys.count(n.Name) ? Anys[n.Name] : "05 00");
        // A verbatim encoding of an explicitly tagged element carries its tag.
        if ((n.Tag & 0xC0) && n.Tag != KqASN1AnyTag) {
          // Prepends tag and length: the default 05 00 under tag A0 becomes A0 02 05 00. The size
          // is read before the insertion takes place, and a single length byte is correct only for
          // contents up to 127 bytes.
          der.insert(der.begin(), {n.Tag, static_cast<uint8_t>(der.size())});
        }
        n.SetEncodedData(der);
        break;
      }
      case dtSimpleChoice:
        if (n.SimpleChoiceTypes.Contains(dtUTCTime)) {
          n.SetAsDateTime(EncodeDateTime(2030, 1, 2, 3, 4, 5, 0));
        } else {
          // Without UTCTime the element takes the lowest-numbered type of its set, and that type
          // is fixed before the text is assigned.
          for (int t = 0; t < KqASN1DataTypeCount; ++t)
            if (n.SimpleChoiceTypes.Contains(static_cast<TKqASN1DataType>(t))) {
              n.DataType = static_cast<TKqASN1DataType>(t);
              break;
            }
          n.SetAsString("x");
        }
        break;
      case dtInteger:
      case dtEnumerated:
        n.SetAsInteger(1);
        break;
      case dtBoolean:
        n.SetAsBoolean(true);
        break;
      case dtObjectIdentifier:
        // A fixed OID writes itself, so only open ones get a value.
        if (static_cast<TKqOidLexemInfo&>(n).FixedOID.empty())
          n.SetAsOID(Oids.count(n.Name) ? Oids[n.Name] : "1.2.840.113549.1.1.1");
        break;
      case dtNull:
        // NULL has no value to set, so its presence is marked by hand, for it and its parents.
        n.Status.Exclude(lsIsNull);
        n.MarkParentsNotNull();
        break;
      case dtUTCTime:
      case dtGeneralizedTime:
        n.SetAsDateTime(EncodeDateTime(2030, 1, 2, 3, 4, 5, 0));
        break;
      case dtBit:
      case dtOctetString:
        // Public keys hold an RSAPublicKey (n = 5, e = 3) for the RSA
        // algorithm the OIDs default to.
        n.SetAsBytes(HexBytes(n.Name.find("PublicKey") != std::string::npos ? "30 06 02 01 05 02 01 03" : "01 02 03"));
        break;
      default:
        n.SetAsString("x");
        break;
    }
  }
};

TEST_F(ASN1CatalogueTest, FilledInstancesParseInAsn1crypto) {
  struct Case {
    TKqASN1Description Member;
    const char* Class;
    // Initialised in the order Oids, Anys, Choices; an empty {} keeps the defaults everywhere.
    Filler Fill;
  };
  const std::string octets = "04 02 30 00";  // an OCTET STRING holding an empty SEQUENCE
  std::vector<Case> cases = {
      {asn1_RSA_PUBLIC_KEY_PKCS1_DESC, "keys.RSAPublicKey", {}},
      {asn1_RSA_PRIVATE_KEY_PKCS1_DESC, "keys.RSAPrivateKey", {}},
      {asn1_EC_PUBLIC_KEY_DESC, "keys.PublicKeyInfo", {{{"Algorithm", "1.2.840.10045.2.1"}}, {{"Parameters", "06 08 2A 86 48 CE 3D 03 01 07"}}, {}}},
      {asn1_EC_PRIVATE_KEY_DESC, "keys.ECPrivateKey", {{{"Named", "1.2.840.10045.3.1.7"}}, {}, {}}},
      {asn1_RSA_PKCS8_KEY_DESC, "keys.PrivateKeyInfo", {}},
      {asn1_DSA_PKCS8_KEY_DESC, "keys.PrivateKeyInfo", {}},
      {asn1_Ed25519_PKCS8_KEY_DESC, "keys.PrivateKeyInfo", {}},
      {asn1_EC_PKCS8_KEY_DESC, "keys.PrivateKeyInfo", {{{"Named", "1.2.840.10045.3.1.7"}}, {{"Parameters", "06 08 2A 86 48 CE 3D 03 01 07"}}, {}}},
      {asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2, "keys.PublicKeyInfo", {}},
      {asn1_DSA_PUBLIC_KEY_OPENSSL_DESC, "keys.PublicKeyInfo", {}},
      {asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC, "keys.DSAParams", {}},
      {asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC, "keys.EncryptedPrivateKeyInfo",
       {{{"PrfAlgorithm", "1.2.840.113549.2.9"}, {"Algo", "2.16.840.1.101.3.4.1.2"}}, {}, {}}},
      {asn1_PRIVATE_KEY_PKCS8ENC_DESC, "keys.EncryptedPrivateKeyInfo", {}},
      {asn1_PBES2_PARAMS_DESC, "algos.Pbes2Params", {{{"PrfAlgorithm", "1.2.840.113549.2.9"}, {"Algo", "2.16.840.1.101.3.4.1.2"}}, {}, {}}},
      {asn1_PBES1_PARAMS_DESC, "algos.Pbes1Params", {}},
      {asn1_PKCS12_PBE_PARAMS_DESC, "algos.Pbes1Params", {}},
      {asn1_RSAES_OAEP_PARAMS_DESC, "algos.RSAESOAEPParams",
       {{{"Algorithm", "1.3.14.3.2.26"}}, {{"PSourceAlgorithm", "30 0B 06 09 2A 86 48 86 F7 0D 01 01 09"}}, {}}},
      {asn1_RSASSA_PSS_PARAMS_DESC, "algos.RSASSAPSSParams", {{{"Algorithm", "1.3.14.3.2.26"}}, {}, {}}},
      {asn1_ISSUER_AND_SERIAL_NUMBER_DESC, "cms.IssuerAndSerialNumber", {}},
      {asn1_PUBLIC_KEY_DESC, "cms.OriginatorIdentifierOrKey", {}},
      {asn1_SIGNER_INFO_DESC, "cms.SignerInfo", {}},
      {asn1_SIGNED_DATA_DESC, "cms.ContentInfo",
       {{{"ContentType", "1.2.840.113549.1.7.2"}, {"eContentType", "1.2.840.113549.1.7.1"}}, {}, {}}},
      {asn1_KEY_TRANS_RECIPIENT_INFO_DESC, "cms.KeyTransRecipientInfo", {}},
      {asn1_KEY_AGREE_RECIPIENT_INFO_DESC, "cms.RecipientInfo", {{}, {{"Ukm", octets}}, {{"Originator", 2}}}},
      {asn1_KEK_RECIPIENT_INFO_DESC, "cms.RecipientInfo", {}},
      {asn1_PASSWORD_RECIPIENT_INFO_DESC, "cms.RecipientInfo", {}},
      {asn1_ENVELOPED_DATA_DESC, "cms.ContentInfo", {{{"ContentType", "1.2.840.113549.1.7.3"}}, {}, {}}},
      {asn1_ENVELOPED_DATA_DESC, "cms.ContentInfo",
       {{{"ContentType", "1.2.840.113549.1.7.3"}}, {}, {{"RecipientInfo", 1}, {"Originator", 2}}}},
      {asn1_ENVELOPED_DATA_DESC, "cms.ContentInfo", {{{"ContentType", "1.2.840.113549.1.7.3"}}, {}, {{"RecipientInfo", 3}}}},
      {asn1_PFX_DESC, "pkcs12.Pfx", {{{"ContentType", "1.2.840.113549.1.7.1"}}, {{"Content", octets}}, {}}},
      {asn1_AUTH_SAFE_DESC_EX, "pkcs12.AuthenticatedSafe", {{{"ContentType", "1.2.840.113549.1.7.1"}}, {{"Content", octets}}, {{"", 1}}}},
      {asn1_ENCRYPTED_DATA_DESC, "cms.EncryptedData", {}},
      {asn1_SAFE_CONTENTS_DESC_EX, "pkcs12.SafeContents", {{}, {}, {{"", 1}}}},
      {asn1_SAFE_BAG_VALUE_DESC, "pkcs12.CertBag", {{{"TypeID", "1.2.840.113549.1.9.22.2"}}, {}, {}}},
  };
  asn1test::ScratchDir dir;
  std::string input;
  for (size_t i = 0; i < cases.size(); ++i) {
    TKqASN1Compiler c;
    c.Compile(cases[i].Member);
    cases[i].Fill.Fill(*c.GetRoot());
    const TBytes der = c.Build();
    // Our own decoder takes it back too.
    TKqASN1Compiler back;
    EXPECT_TRUE(back.Parse(cases[i].Member, der)) << i;
    // One line per instance: index, class and hex. None of the three contains a blank, so the
    // script can split on whitespace.
    input += std::to_string(i) + " " + cases[i].Class + " " + BytesToHex(der) + "\n";
  }
  const std::string data = dir.Write("filled.txt", input);
  // With strict=True trailing bytes are refused, and reading v.native makes asn1crypto, which
  // decodes lazily, go through the nested fields. Exceptions are caught per line and their line
  // breaks replaced, so each instance yields one result line and a bad one does not stop the rest.
  const std::string script = dir.Write("check.py", R"PY(
import sys
from asn1crypto import keys, algos, cms, pkcs12
for line in open(sys.argv[1]):
    i, cls, hexder = line.split()
    der = bytes.fromhex(hexder)
    try:
        mod, name = cls.split('.')
        v = getattr(globals()[mod], name).load(der, strict=True)
        v.native
        print(i, 'ok')
    except Exception as e:
        import traceback
        print(i, 'error', type(e).__name__, str(e).replace('\n', ' ')[:200], traceback.format_exc().replace('\n', '|')[-600:])
)PY");
  std::vector<std::string> results = SplitLines(RunCommand("/usr/bin/python3 " + script + " " + data));
  // Results are matched to cases by position, so a missing line has to stop the test before the
  // indexing below.
  ASSERT_EQ(results.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(results[i], std::to_string(i) + " ok") << "member " << static_cast<int>(cases[i].Member) << " as "
                                                     << cases[i].Class;
}

}  // namespace
}  // namespace tavrin
