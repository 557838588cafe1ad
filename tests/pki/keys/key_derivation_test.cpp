// The password-based key derivations against outside implementations:
// PBKDF2 over the Wycheproof files (which carry the RFC 6070 and RFC 7914
// vectors), PBKDF1 against `openssl enc -P`, the PKCS#12 derivation against
// `openssl kdf PKCS12KDF`, bcrypt_pbkdf against python3-bcrypt, and the
// password-based ciphers against PKCS#8 files that `openssl pkcs8` writes at
// test time. Then the refusals: bad counts and lengths, unknown identifiers,
// PRFs and key lengths, parameters that cannot be read.
#include "pki/keys/key_derivation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/clr_exceptions.h"
#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "crypto/cipher_factory.h"
#include "param_names.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_test_util.h"
#include "vector_files.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using asn1test::ReadFileBytes;
using testing::RunCommand;
using testing::ScratchDir;
using testing::WycheproofTests;

using KDP = TKqKeyDerivationProcessor;

// An oracle's hex output in lower case, without separators or line ends.
std::string PlainHex(const std::string& text) {
  std::string hex;
  for (char ch : text)
    if (std::isxdigit(static_cast<unsigned char>(ch))) hex += static_cast<char>(std::tolower(ch));
  return hex;
}

// The value of "name=" in the output of `openssl enc -P`.
std::string EncField(const std::string& out, const std::string& name) {
  for (const std::string& line : asn1test::SplitLines(out)) {
    std::string key = line.substr(0, line.find('='));
    key.erase(std::remove(key.begin(), key.end(), ' '), key.end());
    if (key == name) return PlainHex(line.substr(line.find('=') + 1));
  }
  ADD_FAILURE() << "no " << name << " in: " << out;
  return "";
}

std::string Python(const std::string& script, const std::string& args) {
  return RunCommand("/usr/bin/python3 -c '" + script + "' " + args);
}

const std::string kPassword = "p\xc3\xa4sswo\xcc\x88rd \xe2\x82\xac";  // non-ASCII, a combining mark

// ---------------------------------------------------------------------------
// PBKDF2

struct WycheproofPBKDF2File {
  const char* File;
  TKqHashAlgorithm Hash;
};

void PrintTo(const WycheproofPBKDF2File& c, std::ostream* os) { *os << c.File; }

class PBKDF2Wycheproof : public ::testing::TestWithParam<WycheproofPBKDF2File> {};

TEST_P(PBKDF2Wycheproof, EveryVectorWithItsPrf) {
  int run = 0;
  for (const auto& row :
       WycheproofTests(GetParam().File, {"password", "salt", "iterationCount", "dkLen", "dk"})) {
    SCOPED_TRACE("tcId " + row[0]);
    const int32_t iterations = std::stoi(row[4]);
    // RFC 6070's 2^24 iterations would dominate the whole suite.
    if (iterations > 100000) continue;
    ASSERT_EQ(row[1], "valid");
    const TBytes password = HexToBytes(row[2]);
    TBytes key;
    KDP::PBKDF2(key, GetParam().Hash, std::string(password.begin(), password.end()), HexToBytes(row[3]),
                std::stoi(row[5]), iterations);
    EXPECT_EQ(BytesToHex(key), row[6]);
    ++run;
  }
  EXPECT_GT(run, 50);
}

// The SHA-1 file holds RFC 6070's vectors, the SHA-256 one RFC 7914's.
INSTANTIATE_TEST_SUITE_P(Files, PBKDF2Wycheproof,
                         ::testing::Values(WycheproofPBKDF2File{"pbkdf2_hmacsha1_test.json", haSHA1},
                                           WycheproofPBKDF2File{"pbkdf2_hmacsha224_test.json", haSHA2_224},
                                           WycheproofPBKDF2File{"pbkdf2_hmacsha256_test.json", haSHA2_256},
                                           WycheproofPBKDF2File{"pbkdf2_hmacsha384_test.json", haSHA2_384},
                                           WycheproofPBKDF2File{"pbkdf2_hmacsha512_test.json", haSHA2_512}),
    tavrin::testing::NameFromLabel<&WycheproofPBKDF2File::File>());

// ---------------------------------------------------------------------------
// PBKDF1

TEST(PBKDF1, OpenSSLBytesToKey) {
  const std::string salt = "0123456789abcdef";
  for (const char* md : {"md5", "sha1", "sha256"}) {
    SCOPED_TRACE(md);
    const TKqHashAlgorithm hash = CipherFactory::NameToHashAlgorithm(md);
    for (const std::string& pw : {std::string("secret"), kPassword}) {
      const std::string out =
          RunCommand("openssl enc -aes-256-cbc -md " + std::string(md) + " -P -S " + salt + " -pass 'pass:" +
                     pw + "' 2>/dev/null");
      TBytes key;
      KDP::PBKDF1(key, hash, pw, HexToBytes(salt), 48, 1, false);
      EXPECT_EQ(BytesToHex(key), EncField(out, "key") + EncField(out, "iv"));

      // Only the first eight bytes of the salt count.
      TBytes longSalt;
      KDP::PBKDF1(longSalt, hash, pw, HexToBytes(salt + "ffeeddccbbaa99887766554433221100"), 48, 1, false);
      EXPECT_EQ(longSalt, key);
    }
  }
}

TEST(PBKDF1, DigestLastWithoutSalt) {
  // The IETF SSH2 key-file derivation: MD5(P) || MD5(P || MD5(P)), 24 bytes.
  const std::string expected = Python(
      "import hashlib,sys\n"
      "p=sys.argv[1].encode(); a=hashlib.md5(p).digest()\n"
      "print((a+hashlib.md5(p+a).digest())[:24].hex())",
      "'" + kPassword + "'");
  TBytes key;
  KDP::PBKDF1(key, haMD5, kPassword, TBytes(), 24, 1, true);
  EXPECT_EQ(BytesToHex(key), PlainHex(expected));
}

// ---------------------------------------------------------------------------
// PKCS#12 key derivation

TEST(PKCS12KDF, OpenSSLForEveryPurpose) {
  const struct {
    TKqHashAlgorithm Hash;
    const char* Digest;
    const char* Password;
    const char* Salt;
    int32_t Iterations;
    int32_t Length;
  } cases[] = {
      {haSHA1, "SHA1", "smeg", "0a58cf64530d823f", 1, 24},
      {haSHA1, "SHA1", kPassword.c_str(), "05def35b1f2e", 2048, 8},
      {haSHA1, "SHA1", "", "0a58cf64530d823f", 3, 20},
      // Longer than one digest, a salt longer than one block.
      {haSHA2_256, "SHA256", kPassword.c_str(), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
                                                "0011223344556677889900", 5, 100},
      {haSHA2_256, "SHA256", "", "ff", 1, 32},
      // v = 128 for the SHA-512 family.
      {haSHA2_512, "SHA512", "a longer password that fills more than one block of one hundred and "
                             "twenty-eight bytes once it is in UTF-16",
       "73616c74", 2, 150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Digest) + " '" + c.Password + "'");
    // OpenSSL takes the BMPString as it stands: UTF-16BE and the terminator.
    const std::string hexpass = *c.Password == '\0'
                                    ? std::string()
                                    : PlainHex(Python("import sys;print(sys.argv[1].encode(\"utf-16-be\").hex())",
                                                      std::string("'") + c.Password + "'")) +
                                          "0000";
    std::vector<TBytes> keys;
    for (int32_t purpose = 0; purpose <= 2; ++purpose) {
      SCOPED_TRACE(purpose);
      const std::string out = RunCommand(
          "openssl kdf -keylen " + std::to_string(c.Length) + " -kdfopt digest:" + c.Digest +
          " -kdfopt hexpass:" + hexpass + " -kdfopt hexsalt:" + c.Salt +
          " -kdfopt iter:" + std::to_string(c.Iterations) + " -kdfopt id:" + std::to_string(purpose + 1) +
          " PKCS12KDF");
      TBytes key;
      KDP::PKCS12KDF(key, c.Hash, c.Password, HexToBytes(c.Salt), purpose, c.Iterations, c.Length);
      EXPECT_EQ(BytesToHex(key), PlainHex(out));
      keys.push_back(key);
    }
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_NE(keys[1], keys[2]);
  }
}

TEST(PKCS12KDF, OtherPurposesRefused) {
  for (int32_t purpose : {3, -1, 255}) {
    TBytes key{1, 2, 3};
    try {
      KDP::PKCS12KDF(key, haSHA1, "pw", TBytes(8, 1), purpose, 1, 20);
      ADD_FAILURE() << purpose << ": no error";
    } catch (const ArgumentException& e) {
      EXPECT_STREQ(e.what(), "KeyPurpose");
    }
    EXPECT_EQ(key, (TBytes{1, 2, 3}));
  }
}

// ---------------------------------------------------------------------------
// bcrypt_pbkdf

TEST(BcryptPBKDF, PythonBcrypt) {
  const struct {
    std::string Password;
    const char* Salt;
    int32_t Rounds;
    int32_t Length;
  } cases[] = {
      {"secret", "000102030405060708090a0b0c0d0e0f", 16, 48},  // OpenSSH's aes256-ctr key and IV
      {kPassword, "f00dbabe", 1, 32},
      {"pw", "6e6f6e6365", 3, 33},
      {"pw", "000102030405060708090a0b0c0d0e0f", 2, 64},
      {"x", "11", 1, 1},
      {kPassword, "000102030405060708090a0b0c0d0e0f1011121314151617", 4, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Salt) + " " + std::to_string(c.Rounds) + " " + std::to_string(c.Length));
    const std::string expected =
        Python("import bcrypt,sys;print(bcrypt.kdf(sys.argv[1].encode(),bytes.fromhex(sys.argv[2]),"
               "int(sys.argv[3]),int(sys.argv[4]),ignore_few_rounds=True).hex())",
               "'" + c.Password + "' " + c.Salt + " " + std::to_string(c.Length) + " " + std::to_string(c.Rounds));
    TBytes key;
    KDP::BcryptPBKDF(key, c.Password, HexToBytes(c.Salt), c.Rounds, c.Length);
    EXPECT_EQ(BytesToHex(key), PlainHex(expected));
  }
}

TEST(BcryptPBKDF, BlocksInterleaved) {
  // With one round each block is BcryptPBKDFBlock over the salt and its
  // number; 48 bytes take two blocks, block 1 at the even positions.
  const TBytes salt = HexToBytes("000102030405060708090a0b0c0d0e0f");
  const TBytes digest = CipherFactory::CreateHash(haSHA2_512)->ComputeHash(TBytes{'p', 'w'});
  TBytes block1, block2, key;
  KDP::BcryptPBKDFBlock(block1, digest, salt, 1);
  KDP::BcryptPBKDFBlock(block2, digest, salt, 2);
  KDP::BcryptPBKDF(key, "pw", salt, 1, 48);
  ASSERT_EQ(block1.size(), 32u);
  ASSERT_EQ(key.size(), 48u);
  for (size_t k = 0; k < 24; ++k) {
    EXPECT_EQ(key[2 * k], block1[k]) << k;
    EXPECT_EQ(key[2 * k + 1], block2[k]) << k;
  }
  // BcryptHash takes the two 64-byte digests only.
  ExpectKqError(seInvalidInputArgs, [&] { KDP::BcryptHash(key, digest, salt); }, "short salt digest");
}

// ---------------------------------------------------------------------------
// Arguments every derivation refuses, before it changes its output.

TEST(KeyDerivation, CountsAndLengthsRefused) {
  const TBytes salt(16, 0x5a);
  const struct {
    const char* What;
    TKqErrorCode Code;
    void (*Derive)(TBytes& Key, const TBytes& Salt);
  } cases[] = {
      {"PBKDF2 count 0", seInvalidInputArgs, [](TBytes& k, const TBytes& s) { KDP::PBKDF2(k, haSHA1, "pw", s, 20, 0); }},
      {"PBKDF2 count -1", seInvalidInputArgs, [](TBytes& k, const TBytes& s) { KDP::PBKDF2(k, haSHA1, "pw", s, 20, -1); }},
      {"PBKDF2 length -1", seInvalidInputArgs, [](TBytes& k, const TBytes& s) { KDP::PBKDF2(k, haSHA1, "pw", s, -1, 1); }},
      {"PBKDF2 haNone", seInvalidHashAlgorithm, [](TBytes& k, const TBytes& s) { KDP::PBKDF2(k, haNone, "pw", s, 20, 1); }},
      {"PBKDF1 count 0", seInvalidInputArgs, [](TBytes& k, const TBytes& s) { KDP::PBKDF1(k, haMD5, "pw", s, 16, 0, false); }},
      {"PBKDF1 length -1", seInvalidInputArgs, [](TBytes& k, const TBytes& s) { KDP::PBKDF1(k, haMD5, "pw", s, -1, 1, false); }},
      {"PBKDF1 haNone", seInvalidHashAlgorithm, [](TBytes& k, const TBytes& s) { KDP::PBKDF1(k, haNone, "pw", s, 16, 1, false); }},
      {"PKCS12KDF count 0", seInvalidInputArgs, [](TBytes& k, const TBytes& s) { KDP::PKCS12KDF(k, haSHA1, "pw", s, 0, 0, 24); }},
      {"PKCS12KDF length -1", seInvalidInputArgs, [](TBytes& k, const TBytes& s) { KDP::PKCS12KDF(k, haSHA1, "pw", s, 0, 1, -1); }},
      {"PKCS12KDF haNone", seInvalidHashAlgorithm, [](TBytes& k, const TBytes& s) { KDP::PKCS12KDF(k, haNone, "pw", s, 0, 1, 24); }},
      {"bcrypt rounds 0", seInvalidInputArgs, [](TBytes& k, const TBytes& s) { KDP::BcryptPBKDF(k, "pw", s, 0, 48); }},
      {"bcrypt rounds -5", seInvalidInputArgs, [](TBytes& k, const TBytes& s) { KDP::BcryptPBKDF(k, "pw", s, -5, 48); }},
      {"bcrypt length -1", seInvalidInputArgs, [](TBytes& k, const TBytes& s) { KDP::BcryptPBKDF(k, "pw", s, 16, -1); }},
  };
  for (const auto& c : cases) {
    TBytes key{9, 9, 9};
    ExpectKqError(c.Code, [&] { c.Derive(key, salt); }, c.What);
    EXPECT_EQ(key, (TBytes{9, 9, 9})) << c.What;
  }
  // A zero length is an empty key, not an error.
  TBytes key{1};
  KDP::PBKDF2(key, haSHA2_256, "pw", salt, 0, 1);
  EXPECT_TRUE(key.empty());
}

// ---------------------------------------------------------------------------
// Password-based ciphers

// An EC key in a scratch folder, its unencrypted PKCS#8 DER, and encrypted
// PKCS#8 files written by openssl.
class PBECipherTest : public asn1test::PkiTest {
 protected:
  void SetUp() override {
    PkiTest::SetUp();
    RunCommand("cd " + dir_.Path() +
               " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem 2>&1"
               " && openssl pkcs8 -topk8 -nocrypt -in key.pem -outform DER -out plain.der");
    plain_ = ReadFileBytes(dir_.File("plain.der"));
    ASSERT_FALSE(plain_.empty());
  }

  struct EncryptedKey {
    std::string Algorithm;
    TBytes Parameters;  // the whole DER of the AlgorithmIdentifier's parameters
    TBytes Data;
  };

  // `openssl pkcs8 -topk8 <options>` of the key, with kPassword.
  EncryptedKey Encrypt(const std::string& options) {
    RunCommand("cd " + dir_.Path() + " && openssl pkcs8 -topk8 -provider legacy -provider default " + options +
               " -passout 'pass:" + kPassword + "' -in key.pem -outform DER -out enc.der");
    TKqASN1Compiler c;
    EXPECT_TRUE(c.Parse(asn1_PRIVATE_KEY_PKCS8ENC_DESC, ReadFileBytes(dir_.File("enc.der"))));
    return {c.GetItem("Algorithm")->GetAsOID(), c.GetItem("Parameters")->GetEncodedData(),
            c.GetItem("EncryptedData")->GetAsBytes()};
  }

  // True when the cipher decrypts the key's data to the plain PKCS#8 DER
  // (followed by the padding).
  bool Opens(const TSymmetricAlgorithmPtr& cipher, TBytes data) {
    if (!cipher) return false;
    cipher->Decrypt(data.data(), static_cast<int32_t>(data.size()));
    return data.size() >= plain_.size() && std::equal(plain_.begin(), plain_.end(), data.begin());
  }

  ScratchDir dir_;
  TBytes plain_;
};

TEST_F(PBECipherTest, OpensOpenSSLFiles) {
  const struct {
    const char* Options;
    const char* OID;
  } cases[] = {
      {"-v2 aes-256-cbc -v2prf hmacWithSHA512", "1.2.840.113549.1.5.13"},
      {"-v2 aes-128-cbc", "1.2.840.113549.1.5.13"},  // OpenSSL's default PRF, HMAC-SHA-256
      {"-v2 aes-192-cbc -v2prf hmacWithSHA384", "1.2.840.113549.1.5.13"},
      {"-v2 aes-256-cbc -v2prf hmacWithSHA224", "1.2.840.113549.1.5.13"},
      {"-v2 des3 -v2prf hmacWithSHA1", "1.2.840.113549.1.5.13"},  // no PRF element: the default
      {"-v1 PBE-SHA1-3DES", "1.2.840.113549.1.12.1.3"},
      {"-v1 PBE-SHA1-2DES", "1.2.840.113549.1.12.1.4"},
      {"-v1 PBE-SHA1-RC4-128", "1.2.840.113549.1.12.1.1"},
      {"-v1 PBE-SHA1-RC4-40", "1.2.840.113549.1.12.1.2"},
      {"-v1 PBE-SHA1-RC2-128", "1.2.840.113549.1.12.1.5"},
      {"-v1 PBE-SHA1-RC2-40", "1.2.840.113549.1.12.1.6"},
      {"-v1 PBE-MD5-DES", "1.2.840.113549.1.5.3"},
      {"-v1 PBE-MD5-RC2-64", "1.2.840.113549.1.5.6"},
      {"-v1 PBE-SHA1-DES", "1.2.840.113549.1.5.10"},
      {"-v1 PBE-SHA1-RC2-64", "1.2.840.113549.1.5.11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Options);
    const EncryptedKey k = Encrypt(c.Options);
    EXPECT_EQ(k.Algorithm, c.OID);
    EXPECT_TRUE(Opens(KDP::CreatePBECipher(k.Algorithm, k.Parameters, kPassword), k.Data));
    // A wrong password is not noticed here; the data just does not open.
    EXPECT_FALSE(Opens(KDP::CreatePBECipher(k.Algorithm, k.Parameters, "wrong"), k.Data));
  }
}

// The fields of PBES2 parameters, read from an OpenSSL file so that a test
// can change them and encode them again.
struct PBES2Fields {
  TBytes Salt, IV;
  int64_t Iters = 0;
  int64_t KeyLength = -1;  // -1: absent
  std::string Prf;         // empty: absent
  std::string Algo;

  static PBES2Fields Read(const TBytes& Der) {
    TKqASN1Compiler c;
    EXPECT_TRUE(c.Parse(asn1_PBES2_PARAMS_DESC, Der));
    PBES2Fields f;
    f.Salt = c.GetItem("Salt")->GetAsBytes();
    f.IV = c.GetItem("IV")->GetAsBytes();
    f.Iters = c.GetItem("Iters")->GetAsInteger();
    if (!c.GetItem("KeyLength")->GetIsNull()) f.KeyLength = c.GetItem("KeyLength")->GetAsInteger();
    if (!c.GetItem("PrfAlgorithm")->GetIsNull()) f.Prf = c.GetItem("PrfAlgorithm")->GetAsOID();
    f.Algo = c.GetItem("Algo")->GetAsOID();
    return f;
  }
  TBytes Build() const {
    TKqASN1Compiler c;
    c.Compile(asn1_PBES2_PARAMS_DESC);
    c.GetItem("Salt")->SetAsBytes(Salt);
    c.GetItem("IV")->SetAsBytes(IV);
    c.GetItem("Iters")->SetAsInteger(Iters);
    if (KeyLength >= 0) c.GetItem("KeyLength")->SetAsInteger(KeyLength);
    if (!Prf.empty()) c.GetItem("PrfAlgorithm")->SetAsOID(Prf);
    c.GetItem("Algo")->SetAsOID(Algo);
    return c.Build();
  }
};

TEST_F(PBECipherTest, PBES2ParametersRead) {
  const EncryptedKey k = Encrypt("-v2 aes-256-cbc -v2prf hmacWithSHA512");
  const PBES2Fields file = PBES2Fields::Read(k.Parameters);
  ASSERT_EQ(file.Prf, "1.2.840.113549.2.11");
  ASSERT_EQ(file.KeyLength, -1);
  const auto cipher = [&](const PBES2Fields& f) { return KDP::CreatePBECipher(k.Algorithm, f.Build(), kPassword); };
  PBES2Fields f = file;
  // Rebuilt as they were, and with the key length written out.
  EXPECT_TRUE(Opens(cipher(f), k.Data));
  f.KeyLength = 32;
  EXPECT_TRUE(Opens(cipher(f), k.Data));
  // Another key length: no cipher.
  f.KeyLength = 16;
  EXPECT_FALSE(cipher(f));
  // A PRF without a row (HMAC-MD5, HMAC-SHA-512/224, plain SHA-512): none either.
  f = file;
  for (const char* prf : {"1.2.840.113549.2.6", "1.2.840.113549.2.12", "2.16.840.1.101.3.4.2.3"}) {
    f.Prf = prf;
    EXPECT_FALSE(cipher(f)) << prf;
  }
  // Without the PRF element the PRF is HMAC-SHA-1: a cipher, but not this key's.
  f.Prf.clear();
  const TSymmetricAlgorithmPtr sha1 = cipher(f);
  ASSERT_TRUE(sha1);
  EXPECT_FALSE(Opens(sha1, k.Data));
  // An IV that is not the cipher's block.
  f = file;
  f.IV.resize(8);
  EXPECT_FALSE(cipher(f));
  // A cipher outside AES-CBC and DES-EDE3-CBC (AES-256-GCM, Camellia-256-CBC).
  f = file;
  for (const char* algo : {"2.16.840.1.101.3.4.1.46", "1.2.392.200011.61.1.1.1.4"}) {
    f.Algo = algo;
    ExpectKqError(seCipherNotSupported, [&] { cipher(f); }, algo);
  }
  f = file;
  f.Iters = 0;
  ExpectKqError(seInvalidInputArgs, [&] { cipher(f); }, "count 0");
}

// OpenSSL has no MD2, so pycryptodome's PBKDF1, DES and RC2 encrypt for the
// two MD2 schemes.
TEST_F(PBECipherTest, MD2SchemesAgainstPycryptodome) {
  TKqASN1Compiler c;
  c.Compile(asn1_PBES1_PARAMS_DESC);
  c.GetItem("Salt")->SetAsBytes(HexToBytes("0001020304050607"));
  c.GetItem("Iters")->SetAsInteger(2048);
  const TBytes params = c.Build();
  const std::string plain = "the plain text of the md2 schemes";  // 33 bytes: a partial last block
  for (const char* oid : {"1.2.840.113549.1.5.1", "1.2.840.113549.1.5.4"}) {
    SCOPED_TRACE(oid);
    const std::string cipherText = PlainHex(Python(
        "import sys\n"
        "from Cryptodome.Protocol.KDF import PBKDF1\n"
        "from Cryptodome.Hash import MD2\n"
        "from Cryptodome.Cipher import DES, ARC2\n"
        "from Cryptodome.Util.Padding import pad\n"
        "dk=PBKDF1(sys.argv[1].encode(), bytes(range(8)), 16, 2048, MD2)\n"
        "c=DES.new(dk[:8], DES.MODE_CBC, dk[8:]) if sys.argv[2]==\"des\" else "
        "ARC2.new(dk[:8], ARC2.MODE_CBC, dk[8:], effective_keylen=64)\n"
        "print(c.encrypt(pad(sys.argv[3].encode(), 8)).hex())",
        "'" + kPassword + "' " + (std::string(oid).ends_with(".1") ? "des" : "rc2") + " '" + plain + "'"));
    TBytes data = HexToBytes(cipherText);
    const TSymmetricAlgorithmPtr cipher = KDP::CreatePBECipher(oid, params, kPassword);
    ASSERT_TRUE(cipher);
    cipher->Decrypt(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(plain.size())), plain);
  }
}

TEST_F(PBECipherTest, TableSchemesRefuseBadCounts) {
  TKqASN1Compiler c;
  c.Compile(asn1_PBES1_PARAMS_DESC);
  c.GetItem("Salt")->SetAsBytes(TBytes(8, 0x11));
  c.GetItem("Iters")->SetAsInteger(0);
  const TBytes zero = c.Build();
  const TBytes negative = asn1test::HexBytes("300d 0408 1111111111111111 0201 ff");
  const TBytes huge = asn1test::HexBytes("3011 0408 1111111111111111 0205 0080000000");
  for (const char* oid : {"1.2.840.113549.1.5.3", "1.2.840.113549.1.12.1.3"}) {
    for (const TBytes* params : {&zero, &negative, &huge})
      ExpectKqError(seInvalidInputArgs, [&] { KDP::CreatePBECipher(oid, *params, "pw"); }, oid);
  }
}

TEST_F(PBECipherTest, UnknownSchemesAndUnreadableParametersGiveNoCipher) {
  const TBytes pbes1 = asn1test::HexBytes("300e 0408 1111111111111111 0202 0800");
  ASSERT_TRUE(KDP::CreatePBECipher("1.2.840.113549.1.5.3", pbes1, "pw"));
  // Members of the PKCS#5 and PKCS#12 arcs without a row, and others.
  for (const char* oid : {"1.2.840.113549.1.5.12", "1.2.840.113549.1.5.99", "1.2.840.113549.1.5.1.1",
                          "1.2.840.113549.1.12.1.7", "1.2.840.113549.1.12.1", "2.16.840.1.101.3.4.1.42", ""})
    EXPECT_FALSE(KDP::CreatePBECipher(oid, pbes1, "pw")) << oid;
  // Parameters that are no DER, or another structure.
  const EncryptedKey k = Encrypt("-v2 aes-128-cbc");
  for (const char* oid : {"1.2.840.113549.1.5.13", "1.2.840.113549.1.5.3", "1.2.840.113549.1.12.1.3"}) {
    EXPECT_FALSE(KDP::CreatePBECipher(oid, asn1test::HexBytes("ff"), "pw")) << oid;
    EXPECT_FALSE(KDP::CreatePBECipher(oid, TBytes(), "pw")) << oid;
    EXPECT_FALSE(KDP::CreatePBECipher(oid, asn1test::HexBytes("3003 020101"), "pw")) << oid;
  }
  EXPECT_FALSE(KDP::CreatePBECipher(k.Algorithm, pbes1, "pw"));
  EXPECT_FALSE(KDP::CreatePBECipher("1.2.840.113549.1.5.3", k.Parameters, "pw"));
}

}  // namespace
}  // namespace tavrin
