// Every Wycheproof file of the shared vectors is accounted for, in this one
// table: the suite that runs it (folder and test), or, for an algorithm or
// form this code does not build, the reason it is not run. A file added to
// the vectors, or a row whose file went away, fails the test; the files not
// run are printed with their reasons.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "vector_files.h"

namespace tavrin {
namespace {

// Compares a fixed table of vector file names with the JSON files found in the vector folder, and
// reports every difference in either direction. Each row holds a file name, the test folder that
// runs it or a dash, and a text that is either a suite name or a reason. The test first gathers
// the names on disk into one set, then walks the table to build a second set while checking each
// row against the first, and last looks up each name on disk in the second set. That order
// matters, because the last pass needs the finished table set. No vector is read or run here: only
// names are compared.
struct TWycheproofFile {
  // Bare file name with its extension and no directory, because it is matched as a whole, case
  // included, against the last path component of each directory entry. It is also the key of the
  // table, so it may appear in one row only.
  const char* File;
  // Only the exact text "-" changes what the test does: it makes the row count as not run and
  // prints it. Other values, such as "crypto", "pki" or "tls", are for the reader and are not
  // compared with anything here.
  const char* Folder;  // the test folder that runs it; "-" for not run
  // Its meaning depends on Folder, so change the two together: moving a row from "-" to a folder
  // means replacing the reason with a suite name. The text is printed only for rows not run. A
  // suite name is not looked up, so renaming a suite elsewhere means editing its rows by hand.
  const char* Where;   // the test suite, or why it is not run
};

// One row per file, sorted by name for the reader's sake; the test works with rows in any order.
// Several rows may name the same suite, and one reason may serve many files. Mind the signature
// forms, which are opposite for the two algorithms: for DSA the _p1363 files are run and the plain
// ones are not, while for ECDSA the plain files are run and the _p1363 ones are not. Similarly,
// hmac_sha512_test.json is run, but hmac_sha512_224_test.json is a different hash and is not.
const TWycheproofFile kFiles[] = {
    {"aes_cbc_pkcs5_test.json", "crypto", "AesEngine.WycheproofGcm, WycheproofCbc"},
    {"aes_ccm_test.json", "-", "AES-CCM is not built"},
    {"aes_cmac_test.json", "-", "AES-CMAC is not built"},
    {"aes_gcm_test.json", "crypto", "AesEngine.WycheproofGcm, WycheproofCbc"},
    {"chacha20_poly1305_test.json", "crypto", "Chacha20Poly1305.Wycheproof"},
    {"dsa_2048_224_sha224_p1363_test.json", "pki", "KqKeyWycheproofDSA"},
    {"dsa_2048_224_sha224_test.json", "-", "DSA signatures are read as r || s (P1363) only, not DER"},
    {"dsa_2048_224_sha256_p1363_test.json", "pki", "KqKeyWycheproofDSA"},
    {"dsa_2048_224_sha256_test.json", "-", "DSA signatures are read as r || s (P1363) only, not DER"},
    {"dsa_2048_256_sha256_p1363_test.json", "pki", "KqKeyWycheproofDSA"},
    {"dsa_2048_256_sha256_test.json", "-", "DSA signatures are read as r || s (P1363) only, not DER"},
    {"dsa_3072_256_sha256_p1363_test.json", "pki", "KqKeyWycheproofDSA"},
    {"dsa_3072_256_sha256_test.json", "-", "DSA signatures are read as r || s (P1363) only, not DER"},
    {"ecdh_brainpoolP224r1_test.json", "-", "brainpool curves are not in the curve table: their keys are refused"},
    {"ecdh_brainpoolP256r1_test.json", "-", "brainpool curves are not in the curve table: their keys are refused"},
    {"ecdh_brainpoolP320r1_test.json", "-", "brainpool curves are not in the curve table: their keys are refused"},
    {"ecdh_brainpoolP384r1_test.json", "-", "brainpool curves are not in the curve table: their keys are refused"},
    {"ecdh_brainpoolP512r1_test.json", "-", "brainpool curves are not in the curve table: their keys are refused"},
    {"ecdh_secp224r1_ecpoint_test.json", "crypto", "EcWycheproof"},
    {"ecdh_secp224r1_pem_test.json", "pki", "ECDHWycheproof"},
    {"ecdh_secp224r1_test.json", "pki", "ECDHWycheproof"},
    {"ecdh_secp256k1_test.json", "pki", "ECDHWycheproof"},
    {"ecdh_secp256r1_ecpoint_test.json", "crypto", "EcWycheproof"},
    {"ecdh_secp256r1_pem_test.json", "pki", "ECDHWycheproof"},
    {"ecdh_secp256r1_test.json", "pki", "ECDHWycheproof"},
    {"ecdh_secp384r1_ecpoint_test.json", "crypto", "EcWycheproof"},
    {"ecdh_secp384r1_pem_test.json", "pki", "ECDHWycheproof"},
    {"ecdh_secp384r1_test.json", "pki", "ECDHWycheproof"},
    {"ecdh_secp521r1_ecpoint_test.json", "crypto", "EcWycheproof"},
    {"ecdh_secp521r1_pem_test.json", "pki", "ECDHWycheproof"},
    {"ecdh_secp521r1_test.json", "pki", "ECDHWycheproof"},
    {"ecdsa_brainpoolP224r1_sha224_p1363_test.json", "-", "brainpool curves are not in the curve table: their keys are refused"},
    {"ecdsa_brainpoolP224r1_sha224_test.json", "-", "brainpool curves are not in the curve table: their keys are refused"},
    {"ecdsa_brainpoolP256r1_sha256_p1363_test.json", "-", "brainpool curves are not in the curve table: their keys are refused"},
    {"ecdsa_brainpoolP256r1_sha256_test.json", "-", "brainpool curves are not in the curve table: their keys are refused"},
    {"ecdsa_brainpoolP320r1_sha384_p1363_test.json", "-", "brainpool curves are not in the curve table: their keys are refused"},
    {"ecdsa_brainpoolP320r1_sha384_test.json", "-", "brainpool curves are not in the curve table: their keys are refused"},
    {"ecdsa_brainpoolP384r1_sha384_p1363_test.json", "-", "brainpool curves are not in the curve table: their keys are refused"},
    {"ecdsa_brainpoolP384r1_sha384_test.json", "-", "brainpool curves are not in the curve table: their keys are refused"},
    {"ecdsa_brainpoolP512r1_sha512_p1363_test.json", "-", "brainpool curves are not in the curve table: their keys are refused"},
    {"ecdsa_brainpoolP512r1_sha512_test.json", "-", "brainpool curves are not in the curve table: their keys are refused"},
    {"ecdsa_secp192k1_sha256_p1363_test.json", "-", "ECDSA signatures are read in DER and SSH form only, not P1363"},
    {"ecdsa_secp192k1_sha256_test.json", "crypto", "EcdsaWycheproof"},
    {"ecdsa_secp192r1_sha256_p1363_test.json", "-", "ECDSA signatures are read in DER and SSH form only, not P1363"},
    {"ecdsa_secp192r1_sha256_test.json", "crypto", "EcdsaWycheproof"},
    {"ecdsa_secp224k1_sha224_p1363_test.json", "-", "ECDSA signatures are read in DER and SSH form only, not P1363"},
    {"ecdsa_secp224k1_sha224_test.json", "crypto", "EcdsaWycheproof"},
    {"ecdsa_secp224k1_sha256_p1363_test.json", "-", "ECDSA signatures are read in DER and SSH form only, not P1363"},
    {"ecdsa_secp224k1_sha256_test.json", "crypto", "EcdsaWycheproof"},
    {"ecdsa_secp224r1_sha224_p1363_test.json", "-", "ECDSA signatures are read in DER and SSH form only, not P1363"},
    {"ecdsa_secp224r1_sha224_test.json", "crypto", "EcdsaWycheproof"},
    {"ecdsa_secp224r1_sha256_p1363_test.json", "-", "ECDSA signatures are read in DER and SSH form only, not P1363"},
    {"ecdsa_secp224r1_sha256_test.json", "crypto", "EcdsaWycheproof"},
    {"ecdsa_secp224r1_sha512_p1363_test.json", "-", "ECDSA signatures are read in DER and SSH form only, not P1363"},
    {"ecdsa_secp224r1_sha512_test.json", "crypto", "EcdsaWycheproof"},
    {"ecdsa_secp256k1_sha256_bitcoin_test.json", "-", "the bitcoin rule (a high s refused) is not the ECDSA verify this code runs"},
    {"ecdsa_secp256k1_sha256_p1363_test.json", "-", "ECDSA signatures are read in DER and SSH form only, not P1363"},
    {"ecdsa_secp256k1_sha256_test.json", "crypto", "EcdsaWycheproof"},
    {"ecdsa_secp256k1_sha512_p1363_test.json", "-", "ECDSA signatures are read in DER and SSH form only, not P1363"},
    {"ecdsa_secp256k1_sha512_test.json", "crypto", "EcdsaWycheproof"},
    {"ecdsa_secp256r1_sha256_p1363_test.json", "-", "ECDSA signatures are read in DER and SSH form only, not P1363"},
    {"ecdsa_secp256r1_sha256_test.json", "crypto", "EcdsaWycheproof"},
    {"ecdsa_secp256r1_sha512_p1363_test.json", "-", "ECDSA signatures are read in DER and SSH form only, not P1363"},
    {"ecdsa_secp256r1_sha512_test.json", "crypto", "EcdsaWycheproof"},
    {"ecdsa_secp384r1_sha256_test.json", "crypto", "EcdsaWycheproof"},
    {"ecdsa_secp384r1_sha384_p1363_test.json", "-", "ECDSA signatures are read in DER and SSH form only, not P1363"},
    {"ecdsa_secp384r1_sha384_test.json", "crypto", "EcdsaWycheproof"},
    {"ecdsa_secp384r1_sha512_p1363_test.json", "-", "ECDSA signatures are read in DER and SSH form only, not P1363"},
    {"ecdsa_secp384r1_sha512_test.json", "crypto", "EcdsaWycheproof"},
    {"ecdsa_secp521r1_sha512_p1363_test.json", "-", "ECDSA signatures are read in DER and SSH form only, not P1363"},
    {"ecdsa_secp521r1_sha512_test.json", "crypto", "EcdsaWycheproof"},
    {"ed25519_test.json", "crypto", "Curve25519Wycheproof"},
    {"hkdf_sha1_test.json", "tls", "HkdfWycheproof"},
    {"hkdf_sha256_test.json", "tls", "HkdfWycheproof"},
    {"hkdf_sha384_test.json", "tls", "HkdfWycheproof"},
    {"hkdf_sha512_test.json", "tls", "HkdfWycheproof"},
    {"hmac_sha1_test.json", "crypto", "HmacWycheproof.EveryVectorFile"},
    {"hmac_sha224_test.json", "crypto", "HmacWycheproof.EveryVectorFile"},
    {"hmac_sha256_test.json", "crypto", "HmacWycheproof.EveryVectorFile"},
    {"hmac_sha384_test.json", "crypto", "HmacWycheproof.EveryVectorFile"},
    {"hmac_sha512_224_test.json", "-", "SHA-512/224 and SHA-512/256 are not built"},
    {"hmac_sha512_256_test.json", "-", "SHA-512/224 and SHA-512/256 are not built"},
    {"hmac_sha512_test.json", "crypto", "HmacWycheproof.EveryVectorFile"},
    {"pbkdf2_hmacsha1_test.json", "pki", "PBKDF2Wycheproof"},
    {"pbkdf2_hmacsha224_test.json", "pki", "PBKDF2Wycheproof"},
    {"pbkdf2_hmacsha256_test.json", "pki", "PBKDF2Wycheproof"},
    {"pbkdf2_hmacsha384_test.json", "pki", "PBKDF2Wycheproof"},
    {"pbkdf2_hmacsha512_test.json", "pki", "PBKDF2Wycheproof"},
    {"primality_test.json", "crypto", "Primality.WycheproofVectors"},
    {"rsa_oaep_2048_sha1_mgf1sha1_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_2048_sha224_mgf1sha1_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_2048_sha224_mgf1sha224_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_2048_sha256_mgf1sha1_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_2048_sha256_mgf1sha256_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_2048_sha384_mgf1sha1_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_2048_sha384_mgf1sha384_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_2048_sha512_224_mgf1sha1_test.json", "-", "SHA-512/224 and SHA-512/256 are not built"},
    {"rsa_oaep_2048_sha512_224_mgf1sha512_224_test.json", "-", "SHA-512/224 and SHA-512/256 are not built"},
    {"rsa_oaep_2048_sha512_mgf1sha1_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_2048_sha512_mgf1sha512_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_3072_sha256_mgf1sha1_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_3072_sha256_mgf1sha256_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_3072_sha512_256_mgf1sha1_test.json", "-", "SHA-512/224 and SHA-512/256 are not built"},
    {"rsa_oaep_3072_sha512_256_mgf1sha512_256_test.json", "-", "SHA-512/224 and SHA-512/256 are not built"},
    {"rsa_oaep_3072_sha512_mgf1sha1_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_3072_sha512_mgf1sha512_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_4096_sha256_mgf1sha1_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_4096_sha256_mgf1sha256_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_4096_sha512_mgf1sha1_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_4096_sha512_mgf1sha512_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_oaep_misc_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_pkcs1_1024_sig_gen_test.json", "pki", "KqKeyWycheproofRSASignatureGeneration"},
    {"rsa_pkcs1_1536_sig_gen_test.json", "pki", "KqKeyWycheproofRSASignatureGeneration"},
    {"rsa_pkcs1_2048_sig_gen_test.json", "pki", "KqKeyWycheproofRSASignatureGeneration"},
    {"rsa_pkcs1_2048_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_pkcs1_3072_sig_gen_test.json", "pki", "KqKeyWycheproofRSASignatureGeneration"},
    {"rsa_pkcs1_3072_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_pkcs1_4096_sig_gen_test.json", "pki", "KqKeyWycheproofRSASignatureGeneration"},
    {"rsa_pkcs1_4096_test.json", "pki", "KqKeyWycheproofRSADecryption"},
    {"rsa_pss_2048_sha1_mgf1_20_params_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_2048_sha1_mgf1_20_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_2048_sha256_mgf1_0_params_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_2048_sha256_mgf1_0_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_2048_sha256_mgf1_32_params_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_2048_sha256_mgf1_32_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_2048_sha256_mgf1sha1_20_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_2048_sha384_mgf1_48_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_2048_sha512_224_mgf1_28_test.json", "-", "SHA-512/224 and SHA-512/256 are not built"},
    {"rsa_pss_2048_sha512_256_mgf1_32_test.json", "-", "SHA-512/224 and SHA-512/256 are not built"},
    {"rsa_pss_2048_sha512_mgf1sha256_32_params_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_3072_sha256_mgf1_32_params_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_3072_sha256_mgf1_32_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_4096_sha256_mgf1_32_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_4096_sha384_mgf1_48_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_4096_sha512_mgf1_32_params_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_4096_sha512_mgf1_32_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_4096_sha512_mgf1_64_params_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_4096_sha512_mgf1_64_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_misc_params_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_pss_misc_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_signature_2048_sha224_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_signature_2048_sha256_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_signature_2048_sha384_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_signature_2048_sha512_224_test.json", "-", "SHA-512/224 and SHA-512/256 are not built"},
    {"rsa_signature_2048_sha512_256_test.json", "-", "SHA-512/224 and SHA-512/256 are not built"},
    {"rsa_signature_2048_sha512_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_signature_3072_sha256_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_signature_3072_sha384_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_signature_3072_sha512_256_test.json", "-", "SHA-512/224 and SHA-512/256 are not built"},
    {"rsa_signature_3072_sha512_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_signature_4096_sha256_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_signature_4096_sha384_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_signature_4096_sha512_256_test.json", "-", "SHA-512/224 and SHA-512/256 are not built"},
    {"rsa_signature_4096_sha512_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_signature_8192_sha256_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_signature_8192_sha384_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_signature_8192_sha512_test.json", "pki", "KqKeyWycheproofRSASignatures"},
    {"rsa_three_primes_oaep_2048_sha1_mgf1sha1_test.json", "-", "RSA keys of more than two primes are not built"},
    {"rsa_three_primes_oaep_3072_sha224_mgf1sha224_test.json", "-", "RSA keys of more than two primes are not built"},
    {"rsa_three_primes_oaep_4096_sha256_mgf1sha256_test.json", "-", "RSA keys of more than two primes are not built"},
    {"x25519_asn_test.json", "pki", "ECWycheproof.X25519KeysAndSharedSecrets"},
    {"x25519_jwk_test.json", "-", "keys are not read in JWK form"},
    {"x25519_pem_test.json", "pki", "ECWycheproof.X25519KeysAndSharedSecrets"},
    {"x25519_test.json", "crypto", "Curve25519Wycheproof"},
    {"xchacha20_poly1305_test.json", "-", "XChaCha20-Poly1305 is not built"},
};

// A pass means that the table and the folder hold the same names, with no name listed twice;
// whether the vectors themselves pass is for the suites named in the rows. After the folder is
// found, the checks are EXPECT ones, so a single run reports all the rows and files that need
// attention instead of stopping at the first.
TEST(WycheproofFiles, EachIsRunOrNamedWithItsReason) {
  // Despite its name, dir holds the path of a file, not of the folder. LICENSE serves as a fixed
  // entry to locate the folder by, and parent_path() below drops it. Here testing is the project's
  // own namespace inside tavrin, not GoogleTest's.
  const std::filesystem::path dir = testing::VectorFile("wycheproof/LICENSE");
  // Ends the test here if the lookup above recorded a failure, since the loops below would
  // otherwise work from an unusable path and bury the cause under one failure per row. The leading
  // colons are needed to reach GoogleTest, because plain testing finds tavrin::testing first.
  ASSERT_FALSE(::testing::Test::HasFailure());
  // The names on disk. A set gives quick lookups by name and a sorted order, so the failures of
  // the last loop come out the same way each time, although a directory is read in no specified
  // order.
  std::set<std::string> present;
  // Looks at the folder itself and not at its subfolders. The extension test is case-sensitive and
  // leaves out LICENSE and anything else that is not .json, so such files need no row. Only the
  // file name is kept, to match the form used in the table. If the folder can't be opened, the
  // iterator throws and the test fails.
  for (const auto& entry : std::filesystem::directory_iterator(dir.parent_path()))
    if (entry.path().extension() == ".json") present.insert(entry.path().filename().string());
  // The names in the table, filled row by row below. It serves both to catch repeated rows and,
  // once complete, to find files without a row.
  std::set<std::string> listed;
  int notRun = 0;
  // Goes from table to disk: it catches rows whose file was removed or renamed, and typing errors
  // in a name.
  for (const TWycheproofFile& f : kFiles) {
    // insert() returns a pair whose second part is false when the name was already there, so one
    // call both records the name and detects a repeat. A second row for aes_gcm_test.json would
    // fail here even if the two rows agreed.
    EXPECT_TRUE(listed.insert(f.File).second) << f.File << " is listed twice";
    // Applies to rows not run as well: a "-" row excuses a file from being run, not from being
    // present. In a set, count() is 0 or 1, so 1u means found.
    EXPECT_EQ(present.count(f.File), 1u) << f.File << " is listed but not among the vectors";
    // Made into a std::string so that the characters are compared; == between two const char
    // pointers would compare addresses.
    if (std::string(f.Folder) == "-") {
      // Goes to standard output and does not affect the result, so the gaps in coverage stay
      // visible in the log of a passing run.
      std::printf("not run: %s: %s\n", f.File, f.Where);
      ++notRun;
    }
  }
  // Goes from disk to table, which the loop above can't do: a newly added x_test.json with no row
  // passes every check there and is caught only here. Renaming a file therefore gives two
  // failures, the old name above and the new one here.
  for (const std::string& name : present) EXPECT_EQ(listed.count(name), 1u) << name << " is in no row of the table";
  // The number run is derived by subtraction, so it counts rows assigned to a folder, not suites
  // that were executed. With the table as it stands and each name listed once, 165 names less 53
  // marked "-" gives 112 run. The cast keeps the subtraction in size_t, the type %zu expects.
  std::printf("%zu files: %zu run, %d not run\n", listed.size(), listed.size() - static_cast<size_t>(notRun), notRun);
}

}  // namespace
}  // namespace tavrin
