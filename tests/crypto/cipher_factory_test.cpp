// CipherFactory: the objects it creates, their sizes, and the SSH names,
// plain names and object identifiers it spells. Cipher, hash and HMAC output
// is compared with python3 (cryptography, hashlib, hmac, pycryptodome for
// MD2, MD4, Blowfish, CAST5 and 3DES); SSH names with what `ssh -Q` lists;
// object identifiers with the names the OpenSSL command line gives them.
#include "crypto/cipher_factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "crypto/cipher/blowfish.h"
#include "crypto/cipher/cast128.h"
#include "crypto/cipher/chacha20_poly1305.h"
#include "crypto/cipher/des.h"
#include "crypto/cipher/rc2.h"
#include "crypto/cipher/rc4.h"
#include "crypto/cipher/rijndael.h"
#include "crypto/cipher_suites.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto/hash/kq_hash.h"
#include "crypto_test_util.h"
#include "kq_error_code.h"

namespace tavrin {
namespace {

using testing::KqCode;
using testing::PseudoRandomBytes;
using testing::ToHex;

// Answers one request per input line, "kind algorithm key iv data" in hex
// ("-" for an empty field), with the hex result on its own line.
constexpr const char* kOracle = R"PY(
import sys, hashlib, hmac
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from Cryptodome.Cipher import Blowfish, CAST, DES3
from Cryptodome.Hash import MD2, MD4

def h(x): return b'' if x == '-' else bytes.fromhex(x)

def crypt(algo, key, iv, data):
    if algo == 'aes-gcm':
        return AESGCM(key).encrypt(iv, data, None)
    if algo == 'chacha20':
        e = Cipher(algorithms.ChaCha20(key, b'\0' * 4 + iv), None).encryptor()
        return e.update(data)
    if algo.startswith('aes-'):
        mode = modes.CTR(iv) if algo == 'aes-ctr' else modes.CBC(iv)
        e = Cipher(algorithms.AES(key), mode).encryptor()
        return e.update(data) + e.finalize()
    mod = {'bf': Blowfish, 'cast': CAST, 'des3': DES3}[algo.split('-')[0]]
    if algo.endswith('-ctr'):
        return mod.new(key, mod.MODE_CTR, nonce=b'', initial_value=iv).encrypt(data)
    return mod.new(key, mod.MODE_CBC, iv).encrypt(data)

def digest(algo, data):
    if algo == 'md2': return MD2.new(data).digest()
    if algo == 'md4': return MD4.new(data).digest()
    return hashlib.new(algo, data).digest()

for line in open(sys.argv[1]):
    kind, algo, key, iv, data = line.split()
    if kind == 'cipher':
        out = crypt(algo, h(key), h(iv), h(data))
    elif kind == 'hash':
        out = digest(algo, h(data))
    else:
        out = hmac.new(h(key), h(data), algo).digest()
    print(out.hex())
)PY";

// Runs the oracle over the requests (kind, algorithm, key, iv, data).
std::vector<std::string> AskPython(const std::vector<std::vector<std::string>>& Requests) {
  // Holds both the script and the request file, so it has to outlive the Python run below.
  testing::ScratchDir dir;
  std::string input;
  for (const auto& r : Requests) {
    // Joins the fields with single spaces, for example "hash md5 - - 00ff". The script splits on
    // whitespace and unpacks exactly five fields, so an empty one has to be sent as "-" or the
    // line would not unpack.
    for (size_t i = 0; i < r.size(); ++i) input += (i ? " " : "") + r[i];
    input += "\n";
  }
  const std::string script = dir.Write("oracle.py", std::string(kOracle));
  const std::string requests = dir.Write("requests.txt", input);
  // One Python process answers the whole batch, and the answers come back in request order, which
  // is what lets callers match them by index.
  auto lines = testing::Lines(testing::RunCommand("/usr/bin/python3 " + script + " " + requests));
  EXPECT_EQ(lines.size(), Requests.size());
  // If Python failed or printed too little, the missing answers become empty strings. The callers
  // then report mismatches instead of indexing past the end.
  lines.resize(Requests.size());
  return lines;
}

// ---------------------------------------------------------------------------
// Ciphers.

struct CipherCase {
  // The factory member under test; it is also added to the seeds of the row's key and IV.
  TKqSymmetricAlgorithm Member;
  // A pointer to the accessor, not its result: the class is looked up when the test runs, so
  // building this static table needs nothing from the cipher classes.
  const TSymmetricAlgorithmClass& (*Class)();
  TCipherMode Mode;
  // All in bytes. IVSize is what the factory reports and can be smaller than the block: 12 against
  // 16 for GCM, and 12 against 64 for ChaCha20-Poly1305.
  int32_t KeySize, BlockSize, IVSize;
  const char* SSHName;
  // The algorithm name the Python script understands. It gives family and mode only; the AES size
  // follows from the key length, so three members share "aes-ctr".
  const char* Oracle;
};

// The ChaCha20-Poly1305 row is in cmCTR and its oracle is the bare stream cipher, so only the
// ciphertext is compared there. The script puts four zero bytes before the 12-byte nonce to make
// the 16 bytes its ChaCha20 takes, which starts the block counter at zero.
const CipherCase kCiphers[] = {
    {saAES256_ctr, &TCipher_Rijndael::StaticClassType, cmCTR, 32, 16, 16, "aes256-ctr", "aes-ctr"},
    {saAES192_ctr, &TCipher_Rijndael::StaticClassType, cmCTR, 24, 16, 16, "aes192-ctr", "aes-ctr"},
    {saAES128_ctr, &TCipher_Rijndael::StaticClassType, cmCTR, 16, 16, 16, "aes128-ctr", "aes-ctr"},
    {saAES256_gcm, &TCipher_Rijndael::StaticClassType, cmGCM, 32, 16, 12, "aes256-gcm@openssh.com", "aes-gcm"},
    {saAES128_gcm, &TCipher_Rijndael::StaticClassType, cmGCM, 16, 16, 12, "aes128-gcm@openssh.com", "aes-gcm"},
    {saAES256_cbc, &TCipher_Rijndael::StaticClassType, cmCBC, 32, 16, 16, "aes256-cbc", "aes-cbc"},
    {saAES192_cbc, &TCipher_Rijndael::StaticClassType, cmCBC, 24, 16, 16, "aes192-cbc", "aes-cbc"},
    {saAES128_cbc, &TCipher_Rijndael::StaticClassType, cmCBC, 16, 16, 16, "aes128-cbc", "aes-cbc"},
    {saChacha20Poly1305, &TCipher_Chacha20Poly1305::StaticClassType, cmCTR, 32, 64, 12,
     "chacha20-poly1305@openssh.com", "chacha20"},
    {saBlowfish_ctr, &TCipher_Blowfish::StaticClassType, cmCTR, 32, 8, 8, "blowfish-ctr", "bf-ctr"},
    {saBlowfish_cbc, &TCipher_Blowfish::StaticClassType, cmCBC, 16, 8, 8, "blowfish-cbc", "bf-cbc"},
    {saCast128_cbc, &TCipher_Cast128::StaticClassType, cmCBC, 16, 8, 8, "cast128-cbc", "cast-cbc"},
    {saTripleDES_ctr, &TCipher_3DES::StaticClassType, cmCTR, 24, 8, 8, "3des-ctr", "des3-ctr"},
    {saTripleDES_cbc, &TCipher_3DES::StaticClassType, cmCBC, 24, 8, 8, "3des-cbc", "des3-cbc"},
};

// Encrypts Data with a cipher made by the factory; AEAD output ends with the
// tag, as Python's AESGCM gives it.
TBytes FactoryEncrypt(TKqSymmetricAlgorithm Member, const TBytes& Key, const TBytes& IV, TBytes Data) {
  // Data is a by-value copy, so encrypting in place leaves the caller's plaintext usable. The
  // cipher is new on each call and starts from the given IV.
  auto cipher = CipherFactory::CreateCipher(Member, Key, IV);
  cipher->Encrypt(Data.data(), static_cast<int32_t>(Data.size()));
  // The tag can be read only after Encrypt, as it covers the ciphertext. ChaCha20-Poly1305 is not
  // in cmGCM, so its output gets no tag here.
  if (cipher->GetMode() == cmGCM) {
    TBytes tag;
    cipher->GetTag(tag);
    Data.insert(Data.end(), tag.begin(), tag.end());
  }
  return Data;
}

// Works in two passes: the first builds every key, IV and request so that Python starts only once,
// the second checks the factory against the answers. keys, ivs and expected share the index of
// kCiphers.
TEST(CipherFactoryCipher, EveryMemberMatchesItsRowAndThePythonOracle) {
  // 128 bytes: whole blocks for every block size; the IV's last byte makes
  // the counter carry into the next byte within the message.
  const TBytes data = PseudoRandomBytes(128, 1);
  std::vector<std::vector<std::string>> requests;
  std::vector<TBytes> keys, ivs;
  for (const CipherCase& c : kCiphers) {
    // The fixed seed offset plus the member makes the inputs repeatable and different from row to
    // row, so a mixed-up row can't match by chance.
    TBytes key = PseudoRandomBytes(static_cast<size_t>(c.KeySize), 100 + c.Member);
    TBytes iv = PseudoRandomBytes(static_cast<size_t>(c.IVSize), 200 + c.Member);
    // In CTR mode with 16-byte blocks the 8 counters end in FE, FF, 00 and so on, so the third
    // block already depends on the carry. For the 12-byte nonces this is just another byte value,
    // as their block counter lies outside the IV.
    iv.back() = 0xFE;
    requests.push_back({"cipher", c.Oracle, ToHex(key), ToHex(iv), ToHex(data)});
    keys.push_back(key);
    ivs.push_back(iv);
  }
  const auto expected = AskPython(requests);
  for (size_t i = 0; i < std::size(kCiphers); ++i) {
    const CipherCase& c = kCiphers[i];
    SCOPED_TRACE(c.SSHName);
    auto cipher = CipherFactory::CreateCipher(c.Member, keys[i], ivs[i]);
    EXPECT_TRUE(cipher->ClassType() == c.Class());
    EXPECT_EQ(cipher->GetMode(), c.Mode);
    EXPECT_EQ(cipher->GetKeyLength(), c.KeySize);
    EXPECT_EQ(cipher->GetBlockSize(), c.BlockSize);
    // The static size functions answer from the member alone, without a cipher object, so they are
    // checked against the row separately from the object above.
    EXPECT_EQ(CipherFactory::GetKeySize(c.Member), c.KeySize);
    EXPECT_EQ(CipherFactory::GetBlockSize(c.Member), c.BlockSize);
    EXPECT_EQ(CipherFactory::GetIVSize(c.Member), c.IVSize);
    EXPECT_EQ(CipherFactory::SymmetricAlgorithmToSSHName(c.Member), c.SSHName);
    EXPECT_EQ(CipherFactory::SSHNameToSymmetricAlgorithm(c.SSHName), c.Member);
    // FactoryEncrypt makes its own cipher, so the queries above can't influence the bytes compared
    // here.
    EXPECT_EQ(ToHex(FactoryEncrypt(c.Member, keys[i], ivs[i], data)), expected[i]);
  }
}

// A 32-byte key given to the AES-128 member is used whole, neither cut nor refused. The result
// must equal AES-256, because Python picks the size from the same 32 bytes.
TEST(CipherFactoryCipher, TheKeyDecidesTheAesSize) {
  const TBytes key = PseudoRandomBytes(32, 7), iv = PseudoRandomBytes(16, 8), data = PseudoRandomBytes(64, 9);
  const auto expected = AskPython({{"cipher", "aes-ctr", ToHex(key), ToHex(iv), ToHex(data)}});
  auto cipher = CipherFactory::CreateCipher(saAES128_ctr, key, iv);
  // Must be an ASSERT: the static_cast below is valid only for this class, so the test has to stop
  // if the factory made another one.
  ASSERT_TRUE(cipher->ClassType() == TCipher_Rijndael::StaticClassType());
  // AES runs 14 rounds with a 256-bit key; a 128-bit key would give 10.
  EXPECT_EQ(static_cast<TCipher_Rijndael*>(cipher.get())->GetRounds(), 14);
  EXPECT_EQ(cipher->GetMode(), cmCTR);
  EXPECT_EQ(ToHex(FactoryEncrypt(saAES128_ctr, key, iv, data)), expected[0]);
}

TEST(CipherFactoryCipher, RefusalsOfTheFactoryAndOfTheCipher) {
  // One past the last member. A value outside the enum has to raise in every function that takes
  // one, instead of falling back to some default cipher.
  const auto bad = static_cast<TKqSymmetricAlgorithm>(saTripleDES_cbc + 1);
  EXPECT_EQ(KqCode([&] { CipherFactory::CreateCipher(bad, TBytes(16), TBytes(16)); }), seInvalidCipherAlgorithm);
  EXPECT_EQ(KqCode([&] { CipherFactory::GetKeySize(bad); }), seInvalidCipherAlgorithm);
  EXPECT_EQ(KqCode([&] { CipherFactory::GetBlockSize(bad); }), seInvalidCipherAlgorithm);
  EXPECT_EQ(KqCode([&] { CipherFactory::GetIVSize(bad); }), seInvalidCipherAlgorithm);
  EXPECT_EQ(KqCode([&] { CipherFactory::SymmetricAlgorithmToSSHName(bad); }), seInvalidCipherAlgorithm);
  EXPECT_EQ(KqCode([] { CipherFactory::CreateCipherEx(static_cast<TKqSymmetricAlgorithmEx>(sa_RC4 + 1), cmCBC); }),
            seInvalidCipherAlgorithm);
  // A key the cipher does not take is the cipher's plain exception, not a
  // cipher keyed with something else.
  try {
    CipherFactory::CreateCipher(saAES256_ctr, TBytes(20), TBytes(16));
    // Records a failure without throwing, so neither handler below sees it.
    ADD_FAILURE() << "a 20-byte AES key was taken";
  } catch (const EKqError& e) {
    // This handler stands ahead of the general one so that an EKqError is told apart from the
    // plain exception the cipher should raise.
    ADD_FAILURE() << "EKqError " << e.ErrorCode;
  } catch (const Exception&) {
  }
  // An AEAD cipher is never created without a nonce.
  EXPECT_THROW(CipherFactory::CreateCipher(saAES128_gcm, TBytes(16), TBytes()), Exception);
  // ChaCha20-Poly1305 is created in cmCTR, so the need for a nonce can't be decided by testing for
  // cmGCM alone.
  EXPECT_THROW(CipherFactory::CreateCipher(saChacha20Poly1305, TBytes(32), TBytes()), Exception);
}

// CreateCipherEx takes a mode but no key or IV, so the caller must set a key before use. Even
// sa_AES256 in cmGCM is created without a nonce here, where CreateCipher refuses one that is
// missing.
TEST(CipherFactoryCipher, ExtendedMembersGiveUnkeyedCiphersOfTheirClass) {
  struct Case {
    TKqSymmetricAlgorithmEx Member;
    const TSymmetricAlgorithmClass& (*Class)();
    TCipherMode Mode;
  };
  // The modes vary between rows to show that the argument is used and not a default. The three AES
  // members share one class, as the key set later decides the size.
  const Case cases[] = {
      {sa_DES, &TCipher_1DES::StaticClassType, cmCBC},         {sa_TripleDES, &TCipher_3DES::StaticClassType, cmECB},
      {sa_Blowfish, &TCipher_Blowfish::StaticClassType, cmCBC}, {sa_AES128, &TCipher_Rijndael::StaticClassType, cmCBC},
      {sa_AES192, &TCipher_Rijndael::StaticClassType, cmCTR},  {sa_AES256, &TCipher_Rijndael::StaticClassType, cmGCM},
      {sa_Cast128, &TCipher_Cast128::StaticClassType, cmCBC},   {sa_RC2, &TCipher_RC2::StaticClassType, cmCBC},
      {sa_RC4, &TCipher_RC4::StaticClassType, cmECB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.Member));
    auto cipher = CipherFactory::CreateCipherEx(c.Member, c.Mode);
    EXPECT_TRUE(cipher->ClassType() == c.Class());
    EXPECT_EQ(cipher->GetMode(), c.Mode);
    EXPECT_FALSE(cipher->IsInitialized());
  }
}

// ---------------------------------------------------------------------------
// Hashes and HMACs.

struct HashCase {
  // The factory member under test, created, measured and named by the checks below.
  TKqHashAlgorithm Member;
  const THashAlgorithmClass& (*Class)();
  const char* Name;
  // Serves twice: as the algorithm name for the script, and as lower-case input to
  // NameToHashAlgorithm, which must find the member although Name is in capitals.
  const char* Python;
};

// haNone has no row because no object can be made for it; its behaviour is tested on its own
// below.
const HashCase kHashes[] = {
    {haSHA1, &THash_SHA1::StaticClassType, "SHA1", "sha1"},
    {haSHA2_256, &THash_SHA2_256::StaticClassType, "SHA256", "sha256"},
    {haSHA2_512, &THash_SHA2_512::StaticClassType, "SHA512", "sha512"},
    {haSHA2_224, &THash_SHA2_224::StaticClassType, "SHA224", "sha224"},
    {haSHA2_384, &THash_SHA2_384::StaticClassType, "SHA384", "sha384"},
    {haMD5, &THash_MD5::StaticClassType, "MD5", "md5"},
    {haMD4, &THash_MD4::StaticClassType, "MD4", "md4"},
    {haMD2, &THash_MD2::StaticClassType, "MD2", "md2"},
};

TEST(CipherFactoryHash, EveryMemberHashesAsPythonAndKeepsItsName) {
  const TBytes data = PseudoRandomBytes(200, 3);
  std::vector<std::vector<std::string>> requests;
  // A plain hash has no key or IV, so both fields go out as "-" to keep the five fields the script
  // expects.
  for (const HashCase& c : kHashes) requests.push_back({"hash", c.Python, "-", "-", ToHex(data)});
  const auto expected = AskPython(requests);
  for (size_t i = 0; i < std::size(kHashes); ++i) {
    const HashCase& c = kHashes[i];
    SCOPED_TRACE(c.Name);
    auto hash = CipherFactory::CreateHash(c.Member);
    EXPECT_TRUE(hash->ClassType() == c.Class());
    // Compares addresses: GetHashClass must return the class record itself, not an equal copy.
    EXPECT_EQ(CipherFactory::GetHashClass(c.Member), &c.Class());
    EXPECT_EQ(ToHex(hash->ComputeHash(data)), expected[i]);
    // The oracle answers in hex, two digits per byte: SHA-1 gives 40 digits, so the size must be
    // 20.
    EXPECT_EQ(2 * static_cast<size_t>(CipherFactory::GetHashSize(c.Member)), expected[i].size());
    EXPECT_EQ(CipherFactory::HashAlgorithmToName(c.Member), c.Name);
    EXPECT_EQ(CipherFactory::NameToHashAlgorithm(c.Python), c.Member);
  }
}

TEST(CipherFactoryHash, NoneHasANameButNoObject) {
  // haNone is a valid member for names and sizes but has no class behind it, so asking for an
  // object or a class raises, while the size is simply 0.
  EXPECT_EQ(KqCode([] { CipherFactory::CreateHash(haNone); }), seInvalidHashAlgorithm);
  EXPECT_EQ(KqCode([] { CipherFactory::GetHashClass(haNone); }), seInvalidHashAlgorithm);
  EXPECT_EQ(CipherFactory::GetHashSize(haNone), 0);
  EXPECT_EQ(CipherFactory::HashAlgorithmToName(haNone), "NONE");
  EXPECT_EQ(CipherFactory::NameToHashAlgorithm("none"), haNone);
  const auto bad = static_cast<TKqHashAlgorithm>(haMD2 + 1);
  // A member one past the end is refused even by the size and name functions that accept haNone.
  // HMAC members are refused with the hash error code too.
  for (auto call : std::vector<std::function<void()>>{
           [&] { CipherFactory::CreateHash(bad); }, [&] { CipherFactory::GetHashSize(bad); },
           [&] { CipherFactory::HashAlgorithmToName(bad); },
           [] { CipherFactory::GetHMACSize(static_cast<TKqHMACAlgorithm>(hmacMD5 + 1)); },
           [] { CipherFactory::CreateHMAC(static_cast<TKqHMACAlgorithm>(hmacMD5 + 1), TBytes(8)); }})
    EXPECT_EQ(KqCode(call), seInvalidHashAlgorithm);
}

TEST(CipherFactoryHMAC, EveryMemberMatchesPythonHmac) {
  struct Case {
    TKqHMACAlgorithm Member;
    const char* SSHName;
    const char* Python;
  };
  // An etm member gives the same MAC bytes as its plain form, so both use the same Python hash.
  // What the rows tell apart is the member and its SSH name.
  const Case cases[] = {
      {hmacSHA2_256, "hmac-sha2-256", "sha256"},
      {hmacSHA2_512, "hmac-sha2-512", "sha512"},
      {hmacSHA2_224, "hmac-sha2-224", "sha224"},
      {hmacSHA2_384, "hmac-sha2-384", "sha384"},
      {hmacSHA2_256_etm, "hmac-sha2-256-etm@openssh.com", "sha256"},
      {hmacSHA2_512_etm, "hmac-sha2-512-etm@openssh.com", "sha512"},
      {hmacSHA2_224_etm, "hmac-sha2-224-etm@openssh.com", "sha224"},
      {hmacSHA2_384_etm, "hmac-sha2-384-etm@openssh.com", "sha384"},
      {hmacSHA1, "hmac-sha1", "sha1"},
      {hmacSHA1_etm, "hmac-sha1-etm@openssh.com", "sha1"},
      {hmacMD5, "hmac-md5", "md5"},
  };
  // A key longer than every block (it is hashed first) and one shorter.
  const TBytes longKey = PseudoRandomBytes(150, 4), shortKey = PseudoRandomBytes(20, 5);
  // The message is longer than any hash block here. Of the keys, 150 bytes exceed even the
  // 128-byte block of SHA-512, while 20 bytes fit the 64-byte block of MD5 and SHA-1.
  const TBytes data = PseudoRandomBytes(300, 6);
  std::vector<std::vector<std::string>> requests;
  for (const Case& c : cases) {
    // Each case adds two requests, long key first, so case i finds its answers at 2 * i and 2 * i
    // + 1. Changing this order means changing the indexes below as well.
    requests.push_back({"hmac", c.Python, ToHex(longKey), "-", ToHex(data)});
    requests.push_back({"hmac", c.Python, ToHex(shortKey), "-", ToHex(data)});
  }
  const auto expected = AskPython(requests);
  std::vector<int32_t> sizes;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.SSHName);
    EXPECT_EQ(ToHex(CipherFactory::CreateHMAC(c.Member, longKey)->ComputeHash(data)), expected[2 * i]);
    EXPECT_EQ(ToHex(CipherFactory::CreateHMAC(c.Member, shortKey)->ComputeHash(data)), expected[2 * i + 1]);
    EXPECT_EQ(2 * static_cast<size_t>(CipherFactory::GetHMACSize(c.Member)), expected[2 * i].size());
    // The size is known in two places, the HMAC object and the static lookup by member, and the
    // two must agree.
    EXPECT_EQ(CipherFactory::CreateHMAC(c.Member, shortKey)->HashSize(), CipherFactory::GetHMACSize(c.Member));
    EXPECT_EQ(CipherFactory::HMACAlgorithmToSSHName(c.Member), c.SSHName);
    EXPECT_EQ(CipherFactory::SSHNameToHMACAlgorithm(c.SSHName), c.Member);
    sizes.push_back(CipherFactory::GetHMACSize(c.Member));
  }
  // Pins the byte counts in the order of cases, independently of Python: 32 for SHA-256 down to 16
  // for MD5, with each etm member as long as its plain form.
  EXPECT_EQ(sizes, (std::vector<int32_t>{32, 64, 28, 48, 32, 64, 28, 48, 20, 20, 16}));
}

// ---------------------------------------------------------------------------
// SSH names against OpenSSH.

std::set<std::string> OpenSSHList(const std::string& Query) {
  // Asks the ssh program installed on the machine, so the expected names follow its version.
  const auto lines = testing::Lines(testing::RunCommand("ssh -Q " + Query));
  // Without this check a missing ssh would give an empty set, and the loops over the listed names
  // would pass having checked nothing.
  EXPECT_FALSE(lines.empty()) << "ssh -Q " << Query;
  return {lines.begin(), lines.end()};
}

std::vector<std::string> SplitCommas(const std::string& Text) {
  std::vector<std::string> out;
  std::stringstream in(Text);
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

// Every name OpenSSH lists reads back to a member whose name holds it, unless
// it is one this library does not implement (then Code); every name of a
// member is either listed by OpenSSH or one it no longer lists.
void CheckAgainstOpenSSH(const std::string& Query, int MemberCount, const std::function<std::string(int)>& ToName,
                         const std::function<int(const std::string&)>& FromName, TKqErrorCode Code,
                         const std::set<std::string>& NotImplemented, const std::set<std::string>& NotInOpenSSH) {
  SCOPED_TRACE(Query);
  const std::set<std::string> listed = OpenSSHList(Query);
  for (const std::string& name : listed) {
    SCOPED_TRACE(name);
    // Looked up only for names ssh does list, so an entry unknown to the installed version has no
    // effect. A listed name found here must raise Code, not map to a similar member.
    if (NotImplemented.count(name)) {
      EXPECT_EQ(KqCode([&] { FromName(name); }), Code);
      continue;
    }
    // Stays -1 when FromName raises, since KqCode turns the exception into a code. The check after
    // the call then skips ToName, which would otherwise get an invalid member.
    int member = -1;
    // A name that a different OpenSSH adds fails here until it is either implemented or entered in
    // NotImplemented.
    EXPECT_EQ(KqCode([&] { member = FromName(name); }), seSuccess);
    if (member < 0) continue;
    const auto parts = SplitCommas(ToName(member));
    EXPECT_NE(std::find(parts.begin(), parts.end(), name), parts.end());
  }
  // The other direction, from members to names. It counts from 0 to MemberCount - 1, so the enum
  // values must be contiguous and start at zero.
  for (int m = 0; m < MemberCount; ++m) {
    const std::string name = ToName(m);
    SCOPED_TRACE(name);
    // The full text from ToName must read back as well, even when it is a comma list; each part is
    // then tried by itself.
    EXPECT_EQ(FromName(name), m);
    for (const std::string& part : SplitCommas(name)) {
      EXPECT_EQ(FromName(part), m);
      EXPECT_TRUE(listed.count(part) || NotInOpenSSH.count(part)) << part;
    }
  }
}

TEST(CipherFactorySSH, NamesAgreeWithOpenSSH) {
  // The lambdas cast between int and the enum so that one checker serves four unrelated enums. The
  // count is the last member plus one, so a member added behind saTripleDES_cbc has to be put in
  // here.
  CheckAgainstOpenSSH(
      "cipher", saTripleDES_cbc + 1,
      [](int m) { return CipherFactory::SymmetricAlgorithmToSSHName(static_cast<TKqSymmetricAlgorithm>(m)); },
      [](const std::string& n) { return static_cast<int>(CipherFactory::SSHNameToSymmetricAlgorithm(n)); },
      seInvalidCipherAlgorithm, {}, {"blowfish-ctr", "blowfish-cbc", "cast128-cbc", "3des-ctr"});
  // The truncated 96-bit and the UMAC names must be refused. The SHA-224 and SHA-384 forms are the
  // reverse: the library has them, but ssh need not list them.
  CheckAgainstOpenSSH(
      "mac", hmacMD5 + 1,
      [](int m) { return CipherFactory::HMACAlgorithmToSSHName(static_cast<TKqHMACAlgorithm>(m)); },
      [](const std::string& n) { return static_cast<int>(CipherFactory::SSHNameToHMACAlgorithm(n)); },
      seInvalidHashAlgorithm,
      {"hmac-sha1-96", "hmac-md5-96", "umac-64@openssh.com", "umac-128@openssh.com", "hmac-sha1-96-etm@openssh.com",
       "hmac-md5-etm@openssh.com", "hmac-md5-96-etm@openssh.com", "umac-64-etm@openssh.com",
       "umac-128-etm@openssh.com"},
      {"hmac-sha2-224", "hmac-sha2-384", "hmac-sha2-224-etm@openssh.com", "hmac-sha2-384-etm@openssh.com"});
  // The last set is empty: every key exchange name the library spells must be one the installed
  // ssh lists. The two sntrup761 names are refused.
  CheckAgainstOpenSSH(
      "kex", keDHExchSha1 + 1,
      [](int m) { return CipherFactory::KeyExchangeAlgorithmToSSHName(static_cast<TKqKeyExchangeAlgorithm>(m)); },
      [](const std::string& n) { return static_cast<int>(CipherFactory::SSHNameToKeyExchangeAlgorithm(n)); },
      seInvalidKeyExchangeAlgorithm, {"sntrup761x25519-sha512", "sntrup761x25519-sha512@openssh.com"}, {});
  // Both exception sets are empty, so the compression names have to match in both directions.
  CheckAgainstOpenSSH(
      "compression", csaZLibOpenSSH + 1,
      [](int m) { return CipherFactory::CompressionAlgorithmToSSHName(static_cast<TKqCompressionAlgorithm>(m)); },
      [](const std::string& n) { return static_cast<int>(CipherFactory::SSHNameToCompressionAlgorithm(n)); },
      seInvalidCompressionAlgorithm, {}, {});
  // Fixes the exact text with both names in this order; the checker above looks at the parts
  // without regard to their order.
  EXPECT_EQ(CipherFactory::KeyExchangeAlgorithmToSSHName(keCurve25519Sha256),
            "curve25519-sha256,curve25519-sha256@libssh.org");
  EXPECT_EQ(CipherFactory::CompressionAlgorithmToSSHName(csaZLibOpenSSH), "zlib@openssh.com");
}

TEST(CipherFactorySSH, KeyAndSignatureNamesAgreeWithOpenSSH) {
  // Key types and signature names are separate lists. One RSA key can sign as ssh-rsa,
  // rsa-sha2-256 or rsa-sha2-512, so the host key algorithms below are looked up among the
  // signatures and the key names among the keys.
  const std::set<std::string> keys = OpenSSHList("key"), sigs = OpenSSHList("sig");
  for (TKqAsymmetricAlgorithm a : {aaDSA, aaRSA, aaEC}) {
    for (const std::string& name : SplitCommas(CipherFactory::GetSSHHostKeyAlgorithms(a))) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(sigs.count(name));
      EXPECT_EQ(CipherFactory::SSHNameToAsymmetricAlgorithm(name), a);
      // Only success is checked here; which hash belongs to each name is compared with the table
      // below.
      EXPECT_EQ(KqCode([&] { CipherFactory::SSHSignatureNameToHashAlgorithm(name); }), seSuccess);
    }
  }
  // GetSSHKeyAlgorithmName turns the x25519 member into "ssh-ed25519", so that is the name looked
  // up in the key list.
  for (TKqECName curve : {secp256r1, secp384r1, secp521r1, x25519})
    EXPECT_TRUE(keys.count(CipherFactory::GetSSHKeyAlgorithmName(aaEC, curve))) << static_cast<int>(curve);
  // DSA and RSA have no curve; the argument is required by the signature and doesn't affect the
  // name.
  EXPECT_TRUE(keys.count(CipherFactory::GetSSHKeyAlgorithmName(aaDSA, secp256r1)));
  EXPECT_TRUE(keys.count(CipherFactory::GetSSHKeyAlgorithmName(aaRSA, secp256r1)));

  // The hash each signature name is made over (RFC 4253, 5656, 8332, 8709);
  // the security-key forms are not implemented. Every listed name is here.
  const std::map<std::string, int> expected = {
      {"ssh-ed25519", haNone},
      {"ecdsa-sha2-nistp256", haSHA2_256},
      {"ecdsa-sha2-nistp384", haSHA2_384},
      {"ecdsa-sha2-nistp521", haSHA2_512},
      {"ssh-dss", haSHA1},
      {"ssh-rsa", haSHA1},
      {"rsa-sha2-256", haSHA2_256},
      {"rsa-sha2-512", haSHA2_512},
      {"sk-ssh-ed25519@openssh.com", -1},
      {"sk-ecdsa-sha2-nistp256@openssh.com", -1},
      {"webauthn-sk-ecdsa-sha2-nistp256@openssh.com", -1},
  };
  for (const std::string& name : sigs) {
    SCOPED_TRACE(name);
    const auto e = expected.find(name);
    // Stops the test at a name the table doesn't have, as the next line would otherwise read
    // through the end iterator.
    ASSERT_NE(e, expected.end());
    // -1 marks a name that must raise. It can't be confused with haNone, which is a proper answer
    // meaning that no separate hash is used, as for ssh-ed25519.
    if (e->second < 0) {
      EXPECT_EQ(KqCode([&] { CipherFactory::SSHSignatureNameToHashAlgorithm(name); }), seUnknownSignatureAlgorithm);
    } else {
      EXPECT_EQ(CipherFactory::SSHSignatureNameToHashAlgorithm(name), e->second);
    }
  }
}

TEST(CipherFactorySSH, KeyAlgorithmNames) {
  struct Case {
    // Paired with Curve in each call, although only aaEC makes use of the curve.
    TKqAsymmetricAlgorithm Algorithm;
    TKqECName Curve;
    const char* Name;
  };
  // The RSA row passes x25519 to show that the curve is ignored. For EC the suffix varies:
  // nistp256 for secp256r1, nistk283 for sect283k1, and the dotted identifier 1.3.132.0.10 for
  // secp256k1. The x25519 row leaves the ecdsa-sha2- scheme altogether.
  const Case cases[] = {
      {aaDSA, secp256r1, "ssh-dss"},
      {aaRSA, x25519, "ssh-rsa"},
      {aaEC, secp256r1, "ecdsa-sha2-nistp256"},
      {aaEC, secp521r1, "ecdsa-sha2-nistp521"},
      {aaEC, secp256k1, "ecdsa-sha2-1.3.132.0.10"},
      {aaEC, sect283k1, "ecdsa-sha2-nistk283"},
      {aaEC, x25519, "ssh-ed25519"},
  };
  for (const Case& c : cases) EXPECT_EQ(CipherFactory::GetSSHKeyAlgorithmName(c.Algorithm, c.Curve), c.Name);
  // One past the last member of each enum. The algorithm and the curve are refused with different
  // codes, so a caller can tell which argument was wrong.
  const auto badAlgorithm = static_cast<TKqAsymmetricAlgorithm>(aaEC + 1);
  const auto badCurve = static_cast<TKqECName>(sect571k1 + 1);
  EXPECT_EQ(KqCode([&] { CipherFactory::GetSSHKeyAlgorithmName(badAlgorithm, secp256r1); }),
            seInvalidPublicKeyAlgorithm);
  EXPECT_EQ(KqCode([&] { CipherFactory::GetSSHKeyAlgorithmName(aaEC, badCurve); }), seUnknownEllipticCurveId);
  EXPECT_EQ(KqCode([&] { CipherFactory::GetSSHHostKeyAlgorithms(badAlgorithm); }), seInvalidPublicKeyAlgorithm);
  EXPECT_EQ(KqCode([&] { CipherFactory::AsymmetricAlgorithmToSSHName(badAlgorithm); }), seInvalidPublicKeyAlgorithm);
  EXPECT_EQ(KqCode([&] { CipherFactory::GetSSHSignatureHash(badAlgorithm, secp256r1); }),
            seInvalidPublicKeyAlgorithm);
  // The SSH spelling of the family is "ecdsa", while AsymmetricAlgorithmToName gives "EC" for the
  // same member; the two lookups don't accept each other's word.
  EXPECT_EQ(CipherFactory::AsymmetricAlgorithmToSSHName(aaEC), "ecdsa");
}

// The curves by their standard names, whose number is the size in bits that
// RFC 5656 picks the ECDSA hash by.
TEST(CipherFactorySSH, SignatureHashFollowsTheCurveSize) {
  // x25519 is left out because its name carries no size in this position and it takes no separate
  // hash; it is checked after the loop.
  const std::map<TKqECName, std::string> names = {
      {secp160r1, "secp160r1"}, {secp160r2, "secp160r2"}, {secp160k1, "secp160k1"}, {secp192r1, "secp192r1"},
      {secp192k1, "secp192k1"}, {secp224r1, "secp224r1"}, {secp224k1, "secp224k1"}, {secp256r1, "secp256r1"},
      {secp256k1, "secp256k1"}, {secp384r1, "secp384r1"}, {secp521r1, "secp521r1"}, {sect163r1, "sect163r1"},
      {sect163r2, "sect163r2"}, {sect163k1, "sect163k1"}, {sect193r1, "sect193r1"}, {sect193r2, "sect193r2"},
      {sect233r1, "sect233r1"}, {sect233k1, "sect233k1"}, {sect239k1, "sect239k1"}, {sect283r1, "sect283r1"},
      {sect283k1, "sect283k1"}, {sect409r1, "sect409r1"}, {sect409k1, "sect409k1"}, {sect571r1, "sect571r1"},
      {sect571k1, "sect571k1"},
  };
  // The added one stands for x25519. A new curve in the enum fails here until it is put in the
  // map, so none can go without a checked hash.
  ASSERT_EQ(names.size() + 1, kKqECNameCount);
  for (const auto& [curve, name] : names) {
    SCOPED_TRACE(name);
    // Takes the three digits after "secp" or "sect": "sect283k1" gives 283.
    const int bits = std::stoi(name.substr(4, 3));
    // Both limits are inclusive: 256 gives SHA-256, 283 and 384 give SHA-384, and 409, 521 and 571
    // give SHA-512.
    const TKqHashAlgorithm hash = bits <= 256 ? haSHA2_256 : bits <= 384 ? haSHA2_384 : haSHA2_512;
    EXPECT_EQ(CipherFactory::GetSSHSignatureHash(aaEC, curve), hash);
    const std::string sshName = CipherFactory::GetSSHKeyAlgorithmName(aaEC, curve);
    // The name alone must lead to the same hash as the curve member, since a signature received
    // over SSH is identified by its name.
    EXPECT_EQ(CipherFactory::SSHSignatureNameToHashAlgorithm(sshName), hash);
    EXPECT_EQ(CipherFactory::SSHNameToAsymmetricAlgorithm(sshName), aaEC);
  }
  // Ed25519 hashes within the signature scheme itself, so there is no hash to apply beforehand.
  EXPECT_EQ(CipherFactory::GetSSHSignatureHash(aaEC, x25519), haNone);
  // A 521-bit curve would mean SHA-512 for EC. Getting SHA-1 shows that the curve is ignored for
  // RSA, and likewise for DSA below.
  EXPECT_EQ(CipherFactory::GetSSHSignatureHash(aaRSA, secp521r1), haSHA1);
  EXPECT_EQ(CipherFactory::GetSSHSignatureHash(aaDSA, x25519), haSHA1);
}

// One lookup by text: the member it gives, or the EKqError code it raises.
struct LookupCase {
  // Label for the failure trace. The LOOKUP macro fills this field and Call together, so the label
  // shows the very call that is made.
  const char* What;
  // Returns int so that lookups giving different enums fit into one table.
  std::function<int()> Call;
  int Member;  // -1: raises Code
  // Compared only when Member is -1; the other rows carry seSuccess to fill the field.
  TKqErrorCode Code;
};

void RunLookups(const std::vector<LookupCase>& Cases) {
  for (const LookupCase& c : Cases) {
    SCOPED_TRACE(c.What);
    // Not a valid member, so if Call raises where a member was expected, the comparison of got
    // fails along with the code.
    int got = -1;
    const TKqErrorCode code = KqCode([&] { got = c.Call(); });
    if (c.Member < 0) {
      EXPECT_EQ(code, c.Code);
    } else {
      EXPECT_EQ(code, seSuccess);
      EXPECT_EQ(got, c.Member);
    }
  }
}

// Expands to two initialisers, the label and a lambda making the call. LOOKUP(NameToHashAlgorithm,
// "sha384") is labelled NameToHashAlgorithm("sha384"). The text must be a string literal, because
// it is joined to the literals on either side of it.
#define LOOKUP(fn, text) #fn "(\"" text "\")", [] { return static_cast<int>(CipherFactory::fn(text)); }

TEST(CipherFactoryNames, CaseIsIgnoredAndNothingIsTrimmed) {
  // Beyond case and spaces, the rows fix that a name must be complete. "aes128-gcm" without its
  // @openssh.com suffix is refused, a known name with the wrong domain is refused, and "SHA-256"
  // is not read as SHA256. "ecdsa" is known to the SSH lookup only, so the plain lookup refuses
  // "ECDSA".
  RunLookups({
      {LOOKUP(SSHNameToSymmetricAlgorithm, "AES256-CTR"), saAES256_ctr, seSuccess},
      {LOOKUP(SSHNameToSymmetricAlgorithm, "aes256-ctr "), -1, seInvalidCipherAlgorithm},
      {LOOKUP(SSHNameToSymmetricAlgorithm, " aes256-ctr"), -1, seInvalidCipherAlgorithm},
      {LOOKUP(SSHNameToSymmetricAlgorithm, ""), -1, seInvalidCipherAlgorithm},
      {LOOKUP(SSHNameToSymmetricAlgorithm, "aes128-gcm"), -1, seInvalidCipherAlgorithm},
      {LOOKUP(SSHNameToSymmetricAlgorithm, "ChaCha20-Poly1305@OpenSSH.com"), saChacha20Poly1305, seSuccess},
      {LOOKUP(SSHNameToHMACAlgorithm, "HMAC-SHA2-256-ETM@openssh.com"), hmacSHA2_256_etm, seSuccess},
      {LOOKUP(SSHNameToHMACAlgorithm, "hmac-sha2-256 "), -1, seInvalidHashAlgorithm},
      {LOOKUP(SSHNameToHMACAlgorithm, "hmac-sha2-256-etm"), -1, seInvalidHashAlgorithm},
      {LOOKUP(SSHNameToCompressionAlgorithm, "ZLIB"), csaZLib, seSuccess},
      {LOOKUP(SSHNameToCompressionAlgorithm, "zlib "), -1, seInvalidCompressionAlgorithm},
      {LOOKUP(SSHNameToCompressionAlgorithm, "zlib@libssh.org"), -1, seInvalidCompressionAlgorithm},
      {LOOKUP(SSHNameToKeyExchangeAlgorithm, "Curve25519-SHA256@LIBSSH.ORG"), keCurve25519Sha256, seSuccess},
      {LOOKUP(SSHNameToKeyExchangeAlgorithm, "curve25519-sha256 "), -1, seInvalidKeyExchangeAlgorithm},
      {LOOKUP(SSHNameToKeyExchangeAlgorithm, "curve25519-sha256@openssh.com"), -1, seInvalidKeyExchangeAlgorithm},
      {LOOKUP(SSHNameToKeyExchangeAlgorithm, "ECDH-SHA2-NISTP384"), keECDHSha2Nistp384, seSuccess},
      {LOOKUP(SSHNameToAsymmetricAlgorithm, "SSH-RSA"), aaRSA, seSuccess},
      {LOOKUP(SSHNameToAsymmetricAlgorithm, "ssh-rsa "), -1, seInvalidPublicKeyAlgorithm},
      {LOOKUP(SSHNameToAsymmetricAlgorithm, "ssh-ed448"), -1, seInvalidPublicKeyAlgorithm},
      {LOOKUP(SSHNameToAsymmetricAlgorithm, "ecdsa"), aaEC, seSuccess},
      {LOOKUP(SSHNameToAsymmetricAlgorithm, "ecds"), -1, seInvalidPublicKeyAlgorithm},
      {LOOKUP(NameToAsymmetricAlgorithm, "rsa"), aaRSA, seSuccess},
      {LOOKUP(NameToAsymmetricAlgorithm, "ECDSA"), -1, seInvalidPublicKeyAlgorithm},
      {LOOKUP(NameToAsymmetricAlgorithm, "DSA "), -1, seInvalidPublicKeyAlgorithm},
      {LOOKUP(NameToHashAlgorithm, "sha384"), haSHA2_384, seSuccess},
      {LOOKUP(NameToHashAlgorithm, "SHA-256"), -1, seInvalidHashAlgorithm},
      {LOOKUP(NameToHashAlgorithm, ""), -1, seInvalidHashAlgorithm},
  });
  // The plain names have to read back to the same member; this is a different set of names from
  // the SSH ones.
  for (TKqAsymmetricAlgorithm a : {aaDSA, aaRSA, aaEC})
    EXPECT_EQ(CipherFactory::NameToAsymmetricAlgorithm(CipherFactory::AsymmetricAlgorithmToName(a)), a);
  EXPECT_EQ(CipherFactory::AsymmetricAlgorithmToName(aaEC), "EC");
}

TEST(CipherFactoryNames, UnknownSignatureNamesAreRefused) {
  // After "ecdsa-sha2-" the whole remainder must name a known curve: nistk283 has 283 bits and
  // gives SHA-384, and 1.3.132.0.10 is secp256k1 and gives SHA-256. An empty remainder, an unknown
  // curve, "ssh-ed25519" or a certificate suffix behind a good curve is refused. "rsa-sha2-384"
  // follows the RSA pattern but is not a known name.
  RunLookups({
      {LOOKUP(SSHSignatureNameToHashAlgorithm, "SSH-RSA"), haSHA1, seSuccess},
      {LOOKUP(SSHSignatureNameToHashAlgorithm, "ecdsa-sha2-nistk283"), haSHA2_384, seSuccess},
      {LOOKUP(SSHSignatureNameToHashAlgorithm, "ecdsa-sha2-1.3.132.0.10"), haSHA2_256, seSuccess},
      {LOOKUP(SSHSignatureNameToHashAlgorithm, "ssh-ed448"), -1, seUnknownSignatureAlgorithm},
      {LOOKUP(SSHSignatureNameToHashAlgorithm, ""), -1, seUnknownSignatureAlgorithm},
      {LOOKUP(SSHSignatureNameToHashAlgorithm, "ssh-rsa "), -1, seUnknownSignatureAlgorithm},
      {LOOKUP(SSHSignatureNameToHashAlgorithm, "rsa-sha2-384"), -1, seUnknownSignatureAlgorithm},
      {LOOKUP(SSHSignatureNameToHashAlgorithm, "ecdsa-sha2-"), -1, seUnknownSignatureAlgorithm},
      {LOOKUP(SSHSignatureNameToHashAlgorithm, "ecdsa-sha2-nistp999"), -1, seUnknownSignatureAlgorithm},
      {LOOKUP(SSHSignatureNameToHashAlgorithm, "ecdsa-sha2-ssh-ed25519"), -1, seUnknownSignatureAlgorithm},
      {LOOKUP(SSHSignatureNameToHashAlgorithm, "ecdsa-sha2-nistp256-cert-v01@openssh.com"), -1,
       seUnknownSignatureAlgorithm},
  });
}

// ---------------------------------------------------------------------------
// Object identifiers.

// The OpenSSL name of each dotted identifier, in one run.
std::vector<std::string> OpenSSLNames(const std::vector<std::string>& OIDs) {
  // Builds one shell loop that has openssl encode each identifier and print it parsed. sed deletes
  // up to the last colon, which leaves the name: a line ending in ":sha256" becomes "sha256". An
  // identifier OpenSSL doesn't know stays in dotted form and so can't match an expected name.
  std::string cmd = "for o in";
  for (const std::string& oid : OIDs) cmd += " " + oid;
  cmd += "; do openssl asn1parse -genstr OID:$o | sed 's/.*://'; done";
  auto lines = testing::Lines(testing::RunCommand(cmd));
  EXPECT_EQ(lines.size(), OIDs.size());
  // Keeps the result as long as the input even when openssl is missing, so that callers can index
  // it by identifier.
  lines.resize(OIDs.size());
  return lines;
}

// Reading an identifier back only shows that the factory agrees with itself. The OpenSSL names
// show that each one really belongs to the algorithm, so a wrong number used in both directions
// would still be caught.
TEST(CipherFactoryOID, IdentifiersAreTheOnesOpenSSLKnows) {
  struct HashCaseOID {
    TKqHashAlgorithm Member;
    const char* OpenSSL;
  };
  const HashCaseOID hashes[] = {{haSHA1, "sha1"},     {haSHA2_256, "sha256"}, {haSHA2_512, "sha512"},
                                {haSHA2_224, "sha224"}, {haSHA2_384, "sha384"}, {haMD5, "md5"},
                                {haMD4, "md4"},       {haMD2, "md2"}};
  struct SignatureCase {
    TKqSignatureAlgorithm Member;
    const char* OpenSSL;
    // haNone where the identifier fixes no hash: rsaEncryption and dsaEncryption name a key type,
    // and RSA-PSS carries its hash in the parameters.
    TKqHashAlgorithm Hash;
  };
  // RFC 3279, 4055, 5758 and 8017.
  const SignatureCase signatures[] = {
      {saRSA_Encryption, "rsaEncryption", haNone},
      {saRSA_PSS_Encryption, "rsassaPss", haNone},
      {saSHA1_RSA_Encryption, "sha1WithRSAEncryption", haSHA1},
      {saSHA256_RSA_Encryption, "sha256WithRSAEncryption", haSHA2_256},
      {saSHA224_RSA_Encryption, "sha224WithRSAEncryption", haSHA2_224},
      {saSHA512_RSA_Encryption, "sha512WithRSAEncryption", haSHA2_512},
      {saSHA384_RSA_Encryption, "sha384WithRSAEncryption", haSHA2_384},
      {saMD5_RSA_Encryption, "md5WithRSAEncryption", haMD5},
      {saMD4_RSA_Encryption, "md4WithRSAEncryption", haMD4},
      {saMD2_RSA_Encryption, "md2WithRSAEncryption", haMD2},
      {saDSA_Encryption, "dsaEncryption", haNone},
      {saDSA_SHA1, "dsaWithSHA1", haSHA1},
      {saDSA_SHA256, "dsa_with_SHA256", haSHA2_256},
      {saDSA_SHA224, "dsa_with_SHA224", haSHA2_224},
  };
  struct SymmetricCaseOID {
    TKqSymmetricAlgorithm Member;
    const char* OpenSSL;
  };
  // Only CBC members have a row. The CTR and GCM members tried in EmptyAndUnknownIdentifiers have
  // no identifier and raise.
  const SymmetricCaseOID symmetric[] = {{saAES256_cbc, "aes-256-cbc"},
                                        {saAES192_cbc, "aes-192-cbc"},
                                        {saAES128_cbc, "aes-128-cbc"},
                                        {saTripleDES_cbc, "des-ede3-cbc"}};

  // Both lists grow together in the three loops below, so one index links an identifier to its
  // expected name; adding to one without the other would shift every later comparison.
  std::vector<std::string> oids, expectedNames;
  for (const auto& c : hashes) {
    oids.push_back(CipherFactory::HashAlgorithmToOID(c.Member));
    expectedNames.push_back(c.OpenSSL);
    EXPECT_EQ(CipherFactory::OIDToHashAlgorithm(oids.back()), c.Member);
  }
  for (const auto& c : signatures) {
    oids.push_back(CipherFactory::SignatureAlgorithmToOID(c.Member));
    expectedNames.push_back(c.OpenSSL);
    EXPECT_EQ(CipherFactory::OIDToSignatureAlgorithm(oids.back()), c.Member);
    EXPECT_EQ(CipherFactory::SignatureToHashAlgorithm(c.Member), c.Hash) << c.OpenSSL;
  }
  for (const auto& c : symmetric) {
    oids.push_back(CipherFactory::SymmetricAlgorithmToOID(c.Member));
    expectedNames.push_back(c.OpenSSL);
    EXPECT_EQ(CipherFactory::OIDToSymmetricAlgorithm(oids.back()), c.Member);
  }
  // Called once, after all the identifiers have been collected, so that a single shell command
  // covers the three tables.
  const auto names = OpenSSLNames(oids);
  for (size_t i = 0; i < oids.size(); ++i) EXPECT_EQ(names[i], expectedNames[i]) << oids[i];
}

TEST(CipherFactoryOID, EcdsaIdentifiersAreReadButNeverWritten) {
  // RFC 3279 and 5758: read back from the identifier only; the hash comes
  // from the algorithm identifier, not from the member.
  const std::pair<TKqSignatureAlgorithm, const char*> rows[] = {
      {saEC_SHA1, "1.2.840.10045.4.1"},   {saEC_SHA224, "1.2.840.10045.4.3.1"}, {saEC_SHA256, "1.2.840.10045.4.3.2"},
      {saEC_SHA384, "1.2.840.10045.4.3.3"}, {saEC_SHA512, "1.2.840.10045.4.3.4"}};
  std::vector<std::string> oids;
  for (const auto& [member, oid] : rows) {
    SCOPED_TRACE(oid);
    oids.push_back(oid);
    // Reading works while writing the same member raises, so code that reads an ECDSA identifier
    // can't count on getting it back from SignatureAlgorithmToOID.
    EXPECT_EQ(CipherFactory::OIDToSignatureAlgorithm(oid), member);
    // The init-capture copies the value under a new name, because C++17 does not let a lambda
    // capture a structured binding directly.
    EXPECT_EQ(KqCode([m = member] { CipherFactory::SignatureAlgorithmToOID(m); }), seUnknownSignatureAlgorithm);
    // haNone is not an error here; a caller that needs the hash has to take it from the
    // identifier.
    EXPECT_EQ(CipherFactory::SignatureToHashAlgorithm(member), haNone);
  }
  // The factory can't write these identifiers, so the literals in rows are themselves checked
  // against OpenSSL.
  EXPECT_EQ(OpenSSLNames(oids), (std::vector<std::string>{"ecdsa-with-SHA1", "ecdsa-with-SHA224", "ecdsa-with-SHA256",
                                                          "ecdsa-with-SHA384", "ecdsa-with-SHA512"}));
}

TEST(CipherFactoryOID, EmptyAndUnknownIdentifiers) {
  // An empty identifier is a valid way to say "none" for hashes and signatures, giving haNone and
  // saUnknown, but it raises for ciphers. Matching is on the full text: a last arc of 10 is not
  // read as 1, and 1.3.14.3.2.2 is refused although it begins the SHA-1 identifier. The last rows
  // return a string's size only to fit the int signature; what they check is the code.
  RunLookups({
      {LOOKUP(OIDToHashAlgorithm, ""), haNone, seSuccess},
      {LOOKUP(OIDToHashAlgorithm, "2.16.840.1.101.3.4.2.2"), haSHA2_384, seSuccess},
      {LOOKUP(OIDToHashAlgorithm, "2.16.840.1.101.3.4.2.10"), -1, seUnknownHashAlgorithm},
      {LOOKUP(OIDToHashAlgorithm, "1.3.14.3.2.26 "), -1, seUnknownHashAlgorithm},
      {LOOKUP(OIDToHashAlgorithm, "1.3.14.3.2.2"), -1, seUnknownHashAlgorithm},
      {LOOKUP(OIDToSignatureAlgorithm, ""), saUnknown, seSuccess},
      {LOOKUP(OIDToSignatureAlgorithm, "1.2.840.10045.2.1"), -1, seUnknownSignatureAlgorithm},
      {LOOKUP(OIDToSignatureAlgorithm, "1.2.840.113549.1.1.1.0"), -1, seUnknownSignatureAlgorithm},
      {LOOKUP(OIDToSymmetricAlgorithm, ""), -1, seCipherNotSupported},
      {LOOKUP(OIDToSymmetricAlgorithm, "2.16.840.1.101.3.4.1.6"), -1, seCipherNotSupported},
      {"HashAlgorithmToOID(haNone)", [] { return static_cast<int>(CipherFactory::HashAlgorithmToOID(haNone).size()); },
       -1, seUnknownHashAlgorithm},
      {"SignatureAlgorithmToOID(saUnknown)",
       [] { return static_cast<int>(CipherFactory::SignatureAlgorithmToOID(saUnknown).size()); }, -1,
       seUnknownSignatureAlgorithm},
      {"SymmetricAlgorithmToOID(saAES128_ctr)",
       [] { return static_cast<int>(CipherFactory::SymmetricAlgorithmToOID(saAES128_ctr).size()); }, -1,
       seCipherNotSupported},
      {"SymmetricAlgorithmToOID(saAES128_gcm)",
       [] { return static_cast<int>(CipherFactory::SymmetricAlgorithmToOID(saAES128_gcm).size()); }, -1,
       seCipherNotSupported},
  });
  // SignatureToHashAlgorithm never raises in these checks: saUnknown and even a value past the
  // last member give haNone, so that result can't be taken as proof of a valid member.
  EXPECT_EQ(CipherFactory::SignatureToHashAlgorithm(saUnknown), haNone);
  EXPECT_EQ(CipherFactory::SignatureToHashAlgorithm(static_cast<TKqSignatureAlgorithm>(saEC_SHA512 + 1)), haNone);
}

#undef LOOKUP

// ---------------------------------------------------------------------------
// Messages.

TEST(CipherFactoryErrors, RefusalsCarryTheirTexts) {
  struct Case {
    // Any call that should raise; its return value is dropped.
    std::function<void()> Call;
    TKqErrorCode Code;
    const char* Text;
  };
  // The row for seInvalidSignatureAlgorithm throws the error itself, which tests the text without
  // a factory call. The other rows get theirs from a real refusal.
  const Case cases[] = {
      {[] { CipherFactory::SSHNameToSymmetricAlgorithm("x"); }, seInvalidCipherAlgorithm, "Invalid cipher algorithm"},
      {[] { CipherFactory::CreateHash(haNone); }, seInvalidHashAlgorithm, "Invalid hash algorithm"},
      {[] { CipherFactory::SSHNameToCompressionAlgorithm("x"); }, seInvalidCompressionAlgorithm,
       "Invalid compression algorithm"},
      {[] { CipherFactory::SSHNameToAsymmetricAlgorithm("x"); }, seInvalidPublicKeyAlgorithm,
       "Invalid public key algorithm"},
      {[] { CipherFactory::SSHNameToKeyExchangeAlgorithm("x"); }, seInvalidKeyExchangeAlgorithm,
       "Invalid key exchange algorithm"},
      {[] { throw EKqError(seInvalidSignatureAlgorithm); }, seInvalidSignatureAlgorithm, "Invalid signature algorithm"},
      {[] { CipherFactory::OIDToHashAlgorithm("1.2"); }, seUnknownHashAlgorithm, "Unknown hash algorithm"},
      {[] { CipherFactory::SSHSignatureNameToHashAlgorithm("x"); }, seUnknownSignatureAlgorithm,
       "Unknown signature algorithm"},
      {[] { CipherFactory::OIDToSymmetricAlgorithm("1.2"); }, seCipherNotSupported,
       "This cipher algorithm is not supported"},
      {[] { CipherFactory::GetSSHKeyAlgorithmName(aaEC, static_cast<TKqECName>(sect571k1 + 1)); },
       seUnknownEllipticCurveId, "Unknown Elliptic Curve identifier"},
  };
  // Uses its own try block because KqCode gives only the code and the message is needed too. An
  // exception of another type is not caught here and fails the test through the framework.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    try {
      c.Call();
      // Reached only if the call returned normally, which would otherwise pass unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ErrorCode, c.Code);
      // The whole text must match, so rewording a message means changing its row as well.
      EXPECT_STREQ(e.what(), c.Text);
    }
  }
}

}  // namespace
}  // namespace tavrin
