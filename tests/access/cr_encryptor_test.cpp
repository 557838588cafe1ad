// Field value encryption: the stored form's sizes, round trips for every
// algorithm, header and carried type (blobs over pieces that split cipher
// blocks included), the stored form against independent implementations
// (OpenSSL's CLI and pycryptodome, both directions), the failures and the
// hash actions, plain values passing unchanged, and the parameter hooks.
#include "access/cr_encryptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "access/param_desc.h"
#include "base/cr_functions.h"
#include "memdata/blob.h"
#include "memdata/data_types.h"
#include "fake_provider.h"
#include "tests/scratch_dir.h"

namespace tavrin {
namespace {

// The hex escape ends at the r, which is no hex digit, so the bytes are C3 B6, one UTF-8
// character. The text must contain no single quote, since the oracle test puts it between single
// quotes on a command line.
const char* const kPassword = "Pa55-w\xC3\xB6rd";  // not ASCII: the key is derived from UTF-16LE

using fake::MessageOf;

TBytes BytesOf(const std::string& s) { return TBytes(s.begin(), s.end()); }

const TCREncryptionAlgorithm kAlgorithms[] = {eaTripleDES, eaBlowfish, eaAES128, eaAES192,
                                              eaAES256,    eaCast128,  eaRC4};
const TCRHashAlgorithm kHashes[] = {TCRHashAlgorithm::haSHA1, TCRHashAlgorithm::haMD5,
                                    TCRHashAlgorithm::haSHA2_256, TCRHashAlgorithm::haSHA2_512};

// The default SHA-1 adds 20 hash bytes to a value stored under ehTagAndHash; several size figures
// below depend on that.
void Configure(TCREncryptor& e, TCREncryptionAlgorithm a, TCREncDataHeader h,
               TCRHashAlgorithm hash = TCRHashAlgorithm::haSHA1) {
  e.SetEncryptionAlgorithm(a);
  e.SetDataHeader(h);
  e.SetHashAlgorithm(hash);
  e.SetPassword(kPassword);
}

// A carried value as the record layer hands it over: a buffer with room
// for a terminating zero, and its length (characters for the text types).
struct TCarried {
  TBytes buffer;
  // Excludes the terminating zero. DecryptValue takes it by reference and changes it to the plain
  // size.
  uint32_t length = 0;
};

// length is what EncryptValue returned. For a wide memo that is a byte count, halved here because
// the decrypter expects characters; the memo and byte types come without a terminator.
TCarried Carry(const Variant& v, uint16_t type, uint32_t length) {
  TCarried c;
  c.length = length;
  switch (type) {
    case dtString: {
      const std::string s = v.AsString();
      c.buffer.assign(s.begin(), s.end());
      c.buffer.push_back(0);
      break;
    }
    case dtWideString: {
      const WideString w = v.AsWideString();
      for (char16_t ch : w) {
        // UTF-16 little-endian: low byte first, and the terminator is two zero bytes.
        c.buffer.push_back(static_cast<uint8_t>(ch & 0xFF));
        c.buffer.push_back(static_cast<uint8_t>(ch >> 8));
      }
      c.buffer.push_back(0);
      c.buffer.push_back(0);
      break;
    }
    default:
      c.buffer = v.Bytes();
      if (type == dtWideMemo) c.length = length / 2;  // characters
      break;
  }
  return c;
}

// Takes the carried value by copy, because DecryptValue writes the plain text over the cipher text
// in the same buffer. On return the length counts bytes for wide types as well: "wide" comes back
// as 8, not 4.
TBytes Decrypt(TCREncryptor& e, TCarried c, uint16_t type, TCRDecryptedDataType& result) {
  e.DecryptValue(c.buffer.data(), type, c.length, result);
  return TBytes(c.buffer.begin(), c.buffer.begin() + c.length);
}

// A blob holding Bytes in pieces of PieceSize bytes.
TSharedRef<TBlob> BlobOf(const TBytes& Bytes, int32_t PieceSize) {
  TSharedRef<TBlob> blob = MakeShared<TBlob>();
  for (size_t at = 0; at < Bytes.size(); at += static_cast<size_t>(PieceSize)) {
    // The last piece takes the rest: 10 bytes in pieces of 3 become 3, 3, 3 and 1.
    const auto n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(PieceSize), Bytes.size() - at));
    PPieceHeader p = TBlob::AllocPiece(n);
    std::memcpy(TBlob::GetPieceData(p), Bytes.data() + at, static_cast<size_t>(n));
    p->Used = n;
    blob->AppendPiece(p);
  }
  // The pieces were attached directly, without a setter that would mark the blob as filled, so the
  // null flag is cleared by hand.
  blob->GetData()->IsNull = false;
  return blob;
}

// ---- sizes -----------------------------------------------------------------

TEST(CREncryptor, StoredSizesOfAThreeByteString) {
  // With Blowfish and 3 bytes of text, ehTagAndHash stores 16 tag bytes, 8 IV bytes, 12 encrypted
  // bytes (4 random, 4 length, 3 data, 1 filler) and a 20-byte SHA-1, 56 in all or 112 hex
  // characters. ehTag has 16 + 8 + 16 = 40 bytes, and ehNone keeps the 3 bytes, with no room for
  // an IV or a length.
  struct {
    TCREncDataHeader header;
    uint32_t carried;
  } cases[] = {{ehTagAndHash, 112}, {ehTag, 80}, {ehNone, 6}};
  for (const auto& c : cases) {
    TCREncryptor e;
    Configure(e, eaBlowfish, c.header);
    // length is read as the input size and overwritten with the output size, so it is set afresh
    // for each call.
    uint32_t length = 3;
    const Variant v = e.EncryptValue(reinterpret_cast<const uint8_t*>("abc"), dtString, length);
    EXPECT_EQ(length, c.carried);
    const std::string hex = v.AsString();
    EXPECT_EQ(hex.size(), c.carried);
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
    if (c.header != ehNone) {
      EXPECT_EQ(hex.substr(0, 32), "C544E5292C9C42A5B94FE27912702901");
    }
    // EncryptBuffer yields the raw bytes, half the size of the hex text that EncryptValue makes
    // for dtString.
    uint32_t raw = 3;
    TBytes stored;
    e.EncryptBuffer(stored, reinterpret_cast<const uint8_t*>("abc"), raw);
    EXPECT_EQ(raw, c.carried / 2);
    EXPECT_EQ(stored.size(), c.carried / 2);
  }
}

// ---- round trips -------------------------------------------------------------

TEST(CREncryptor, RoundTripsEveryAlgorithmHeaderHashAndType) {
  const uint16_t types[] = {dtString, dtWideString, dtBytes, dtMemo, dtWideMemo};
  // Lengths around the block sizes of 8 and 16 bytes: empty, shorter than a block, exactly one,
  // one over, and longer ones with a partial block at the end.
  const size_t lengths[] = {0, 1, 3, 8, 17, 100, 333};
  for (TCREncryptionAlgorithm a : kAlgorithms) {
    for (TCREncDataHeader h : {ehTagAndHash, ehTag, ehNone}) {
      for (TCRHashAlgorithm hash : kHashes) {
        // The hash algorithm matters when a hash is stored, so the other two headers run once,
        // with SHA-1: 4 + 1 + 1 = 6 setups per algorithm.
        if (h != ehTagAndHash && hash != TCRHashAlgorithm::haSHA1) continue;
        TCREncryptor e;
        Configure(e, a, h, hash);
        for (uint16_t type : types) {
          for (size_t n : lengths) {
            TBytes plain(n);
            for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(0x41 + (i * 7) % 26);
            // Wide types need whole 2-byte characters, so 333 becomes 332 and 1 becomes 0. The
            // test for an empty value therefore has to come after this line.
            if (type == dtWideString || type == dtWideMemo) plain.resize(n / 2 * 2);
            if (plain.empty() && h == ehNone) continue;  // an empty value is stored empty
            SCOPED_TRACE("algorithm " + std::to_string(a) + " header " + std::to_string(h) + " type " +
                         std::to_string(type) + " length " + std::to_string(plain.size()));
            auto length = static_cast<uint32_t>(plain.size());
            const Variant v = e.EncryptValue(plain.data(), type, length);
            TCRDecryptedDataType result = ddtError;
            const TBytes back = Decrypt(e, Carry(v, type, length), type, result);
            EXPECT_EQ(result, ddtDecrypted);
            EXPECT_EQ(back, plain);
          }
        }
      }
    }
  }
}

TEST(CREncryptor, BlobsDecryptInPlaceOverPiecesThatSplitCipherBlocks) {
  for (TCREncryptionAlgorithm a : kAlgorithms) {
    for (TCREncDataHeader h : {ehTagAndHash, ehTag, ehNone}) {
      TCREncryptor e;
      Configure(e, a, h, TCRHashAlgorithm::haSHA2_512);
      for (size_t n : {size_t{1}, size_t{45}, size_t{1000}}) {
        TBytes plain(n);
        // 31 is odd, so the sequence runs through all 256 byte values before it repeats, zeros
        // included.
        for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 31 + 5);
        uint32_t length = static_cast<uint32_t>(n);
        TBytes stored;
        e.EncryptBuffer(stored, plain.data(), length);
        // Piece sizes 5, 7 and 13 share no factor with 8 or 16, so the cuts fall at changing
        // positions inside the blocks; 1 puts each byte in a piece of its own, and 100000 keeps
        // the whole value in one.
        for (int32_t piece : {1, 5, 7, 13, 33, 100000}) {
          SCOPED_TRACE("algorithm " + std::to_string(a) + " header " + std::to_string(h) + " length " +
                       std::to_string(n) + " piece " + std::to_string(piece));
          TSharedRef<TBlob> blob = BlobOf(stored, piece);
          uint32_t size = static_cast<uint32_t>(blob->GetSize());
          TCRDecryptedDataType result = ddtError;
          e.DecryptValue(blob.get(), dtBlob, size, result);
          EXPECT_EQ(result, ddtDecrypted);
          EXPECT_EQ(blob->GetAsBytes(), plain);
          EXPECT_EQ(size, plain.size());
        }
      }
    }
  }
}

TEST(CREncryptor, TwoEncryptionsOfOneValueDiffer) {
  TCREncryptor e;
  Configure(e, eaAES256, ehTagAndHash);
  uint32_t l1 = 5, l2 = 5;
  const std::string a = e.EncryptValue(reinterpret_cast<const uint8_t*>("value"), dtString, l1).AsString();
  const std::string b = e.EncryptValue(reinterpret_cast<const uint8_t*>("value"), dtString, l2).AsString();
  EXPECT_EQ(a.size(), b.size());
  // Hex characters 0 to 31 are the tag, 32 to 47 the 8 IV bytes, and the cipher text starts at 48.
  // A new IV for each call is what makes equal values differ when stored.
  EXPECT_NE(a.substr(32, 16), b.substr(32, 16));  // the IVs
  EXPECT_NE(a.substr(48), b.substr(48));
}

// ---- the stored form against independent implementations --------------------

// Key derivation of the stored form and CBC over the 8 stored IV bytes
// zero-padded to the block; whole blocks go through `openssl enc -nopad`
// where OpenSSL's CLI has the cipher at that key size (AES, 3DES), otherwise
// through pycryptodome; a final partial block is the key stream E(previous
// cipher block) XORed in.
const char* const kOracle = R"PY(
import hashlib, os, subprocess, sys
from Cryptodome.Cipher import AES, Blowfish, CAST, DES3
TAG = bytes.fromhex("C544E5292C9C42A5B94FE27912702901")
ALG = {"3des": (DES3, 8, 24, "des-ede3-cbc"), "bf": (Blowfish, 8, 32, None), "aes128": (AES, 16, 16, "aes-128-cbc"),
       "aes192": (AES, 16, 24, "aes-192-cbc"), "aes256": (AES, 16, 32, "aes-256-cbc"), "cast": (CAST, 8, 16, None)}
HASH = {"none": None, "sha1": hashlib.sha1, "md5": hashlib.md5, "sha256": hashlib.sha256, "sha512": hashlib.sha512}

def key_of(password, alg):
    w = password.encode("utf-16-le")
    km = hashlib.sha1(w).digest() + hashlib.md5(w).digest() + hashlib.sha256(w).digest() + hashlib.sha512(w).digest()
    return km[:ALG[alg][2]]

def ecb(alg, key):
    mod = ALG[alg][0]
    return mod.new(key, mod.MODE_ECB)

def cbc(alg, key, iv, data, encrypt):
    mod, b, _, name = ALG[alg]
    whole = len(data) // b * b
    if name and whole:
        args = ["openssl", "enc", "-e" if encrypt else "-d", "-nopad", "-" + name, "-K", key.hex(), "-iv", iv.hex()]
        out = subprocess.run(args, input=data[:whole], capture_output=True, check=True).stdout
    else:
        out, prev, c = b"", iv, ecb(alg, key)
        for i in range(0, whole, b):
            blk = data[i:i + b]
            if encrypt:
                prev = c.encrypt(bytes(x ^ y for x, y in zip(blk, prev)))
                out += prev
            else:
                out += bytes(x ^ y for x, y in zip(c.decrypt(blk), prev))
                prev = blk
    tail = data[whole:]
    if tail:
        prev = (out if encrypt else data)[whole - b:whole] if whole else iv
        stream = ecb(alg, key).encrypt(prev)
        out += bytes(x ^ y for x, y in zip(tail, stream))
    return out

mode, alg, password, hashname, value = sys.argv[1:6]
key, b, h = key_of(password, alg), ALG[alg][1], HASH[hashname]
hsize = h().digest_size if h else 0
if mode == "decrypt":
    stored = bytes.fromhex(value)
    assert stored[:16] == TAG
    iv = stored[16:24] + bytes(b - 8)
    plain = cbc(alg, key, iv, stored[24:len(stored) - hsize], False)
    n = int.from_bytes(plain[4:8], "little")
    data = plain[8:8 + n]
    ok = (h(data).digest() == stored[len(stored) - hsize:]) if h else True
    print(n, data.hex(), "hash-ok" if ok else "hash-bad")
else:
    data = bytes.fromhex(value)
    e = b * ((len(data) + 8 + hsize) // b + 1)
    iv8 = os.urandom(8)
    plain = os.urandom(4) + len(data).to_bytes(4, "little") + data + os.urandom(e - hsize - 8 - len(data))
    out = TAG + iv8 + cbc(alg, key, iv8 + bytes(b - 8), plain, True) + (h(data).digest() if h else b"")
    print(out.hex().upper())
)PY";

struct TOracleCase {
  TCREncryptionAlgorithm algorithm;
  // Must match a key of the script's ALG table, since it is passed to the script on the command
  // line.
  const char* name;
};
const TOracleCase kOracleCases[] = {{eaTripleDES, "3des"}, {eaBlowfish, "bf"},     {eaAES128, "aes128"},
                                    {eaAES192, "aes192"},  {eaAES256, "aes256"}, {eaCast128, "cast"}};

TEST(CREncryptor, StoredFormMatchesOpenSSLAndPycryptodomeBothWays) {
  testing::ScratchDir dir;
  const std::string script = dir.Write("oracle.py", std::string(kOracle));
  // 30 bytes. With the 8 bytes of random data and length, and SHA-256 or no hash, the encrypted
  // part comes to 48 bytes for the 16-byte ciphers and 40 for the 8-byte ones, whole blocks in
  // both cases.
  const std::string plainHex = "48656c6c6f2c20776f726c6421205468697320697320612066696c6c6572";
  const TBytes plain = HexToBytes(plainHex);
  for (const TOracleCase& c : kOracleCases) {
    for (TCREncDataHeader h : {ehTagAndHash, ehTag}) {
      SCOPED_TRACE(std::string(c.name) + " header " + std::to_string(h));
      // Without a stored hash the script gets "none", skips its check and still prints hash-ok, so
      // one expected string serves both headers.
      const std::string hashName = h == ehTagAndHash ? "sha256" : "none";
      TCREncryptor e;
      Configure(e, c.algorithm, h, TCRHashAlgorithm::haSHA2_256);
      // Ours, read by the oracle.
      uint32_t length = static_cast<uint32_t>(plain.size());
      const std::string ours = e.EncryptValue(plain.data(), dtString, length).AsString();
      const std::string read = testing::RunCommand("/usr/bin/python3 " + script + " decrypt " + c.name + " '" +
                                                   kPassword + "' " + hashName + " " + ours);
      EXPECT_EQ(read, std::to_string(plain.size()) + " " + plainHex + " hash-ok\n");
      // The oracle's, read here.
      std::string theirs = testing::RunCommand("/usr/bin/python3 " + script + " encrypt " + c.name + " '" +
                                               kPassword + "' " + hashName + " " + plainHex);
      while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == '\r')) theirs.pop_back();
      ASSERT_FALSE(theirs.empty());
      TCRDecryptedDataType result = ddtError;
      EXPECT_EQ(Decrypt(e, Carry(Variant(theirs), dtString, static_cast<uint32_t>(theirs.size())), dtString, result),
                plain);
      EXPECT_EQ(result, ddtDecrypted);
    }
  }
}

// ---- failures and the hash actions ------------------------------------------

TEST(CREncryptor, WrongPasswordIsCorruptData) {
  TCREncryptor writer, reader;
  Configure(writer, eaBlowfish, ehTagAndHash);
  Configure(reader, eaBlowfish, ehTagAndHash);
  // The wrong key turns the stored length field into noise, which is rejected before the hash
  // comes into play. Hence EInvalidEncData and not EInvalidHash.
  reader.SetPassword("another password");
  uint32_t length = 3;
  const TBytes stored = writer.EncryptValue(reinterpret_cast<const uint8_t*>("abc"), dtBytes, length).Bytes();
  TBytes copy = stored;
  uint32_t n = static_cast<uint32_t>(copy.size());
  TCRDecryptedDataType result = ddtError;
  try {
    reader.DecryptValue(copy.data(), dtBytes, n, result);
    FAIL() << "no error";
  } catch (const EInvalidEncData& e) {
    EXPECT_EQ(e.Message(), "Encrypted data is corrupt");
  }
}

// A stored value whose length field is intact but whose data or hash is
// not: the hash check decides by the invalid-hash action.
TEST(CREncryptor, FailedHashFollowsTheInvalidHashAction) {
  const std::string plain(40, 'q');
  for (bool tamperHash : {false, true}) {
    for (TCRInvalidHashAction action : {ihFail, ihSkipData, ihIgnoreError}) {
      SCOPED_TRACE(std::string(tamperHash ? "hash" : "data") + " action " + std::to_string(action));
      TCREncryptor e;
      Configure(e, eaAES128, ehTagAndHash);
      e.SetInvalidHashAction(action);
      uint32_t length = static_cast<uint32_t>(plain.size());
      // AES with SHA-1 and 40 bytes of data gives 16 + 8 + 60 + 20 = 104 bytes. The changed byte
      // 64 is offset 40 of the encrypted part, in block 40 / 16 = 2 counting from 0; it garbles
      // data bytes 24 to 39. The other variant flips a bit in the last hash byte.
      TBytes stored = e.EncryptValue(reinterpret_cast<const uint8_t*>(plain.data()), dtBytes, length).Bytes();
      // Byte 24 + 40 lies in the third cipher block: the first one, with the
      // length, still decrypts.
      stored[tamperHash ? stored.size() - 1 : 24 + 40] ^= 0x01;
      uint32_t n = static_cast<uint32_t>(stored.size());
      TCRDecryptedDataType result = ddtNonEncrypted;
      if (action == ihFail) {
        try {
          e.DecryptValue(stored.data(), dtBytes, n, result);
          ADD_FAILURE() << "no error";
        } catch (const EInvalidHash& x) {
          EXPECT_EQ(x.Message(), "Encrypted data is corrupt - Invalid hash");
        }
        continue;
      }
      e.DecryptValue(stored.data(), dtBytes, n, result);
      if (action == ihSkipData) {
        EXPECT_EQ(result, ddtError);
        // ihSkipData discards the content: the length drops to 0 and result tells the caller why.
        EXPECT_EQ(n, 0u);
      } else {
        EXPECT_EQ(result, ddtDecrypted);
        ASSERT_EQ(n, plain.size());
        // With just the hash damaged the data must still match. With damaged data the size is all
        // that can be compared.
        if (tamperHash) {
          EXPECT_EQ(std::string(stored.begin(), stored.begin() + n), plain);
        }
      }
    }
  }
}

TEST(CREncryptor, BlobWithFailedHashIsSkippedOrRefused) {
  TCREncryptor e;
  Configure(e, eaCast128, ehTagAndHash, TCRHashAlgorithm::haMD5);
  const TBytes plain(77, 0x5A);
  uint32_t length = static_cast<uint32_t>(plain.size());
  TBytes stored;
  e.EncryptBuffer(stored, plain.data(), length);
  stored.back() ^= 0x80;
  // The stored form is 16 + 8 + 88 + 16 = 128 bytes, so pieces of 9 leave 2 bytes for the
  // fifteenth and split both the cipher blocks and the hash.
  TSharedRef<TBlob> blob = BlobOf(stored, 9);
  uint32_t size = static_cast<uint32_t>(blob->GetSize());
  TCRDecryptedDataType result = ddtDecrypted;
  // No action has been set on e, so this also fixes refusal as the default.
  EXPECT_THROW(e.DecryptValue(blob.get(), dtBlob, size, result), EInvalidHash);
  e.SetInvalidHashAction(ihSkipData);
  blob = BlobOf(stored, 9);
  size = static_cast<uint32_t>(blob->GetSize());
  e.DecryptValue(blob.get(), dtBlob, size, result);
  EXPECT_EQ(result, ddtError);
  EXPECT_EQ(size, 0u);
  // A wrong key leaves the stored blob as it was.
  TCREncryptor other;
  Configure(other, eaCast128, ehTagAndHash, TCRHashAlgorithm::haMD5);
  other.SetPassword("not it");
  blob = BlobOf(stored, 9);
  size = static_cast<uint32_t>(blob->GetSize());
  // The hash in this blob is damaged as well, yet the key error is reported, since the length
  // field is examined first and the content is still untouched at that point.
  EXPECT_THROW(other.DecryptValue(blob.get(), dtBlob, size, result), EInvalidEncData);
  EXPECT_EQ(blob->GetAsBytes(), stored);
}

TEST(CREncryptor, BadSizesAreRefused) {
  TCREncryptor e;
  Configure(e, eaBlowfish, ehTagAndHash);
  uint32_t length = 3;
  const std::string hex = e.EncryptValue(reinterpret_cast<const uint8_t*>("abc"), dtString, length).AsString();
  // The full value is 56 bytes. The shapes are 55 bytes, 36 bytes, where tag, IV and SHA-1 alone
  // need 44, and 57 bytes. The last one ends in a zero byte and is still refused: padding is not
  // trimmed from text.
  const std::string shapes[] = {
      hex.substr(0, hex.size() - 2),                // one byte off the block multiple
      hex.substr(0, 32 + 2 * 20),                   // shorter than head and hash
      hex + "00",                                   // one byte too many
  };
  for (const std::string& s : shapes) {
    TCRDecryptedDataType result = ddtDecrypted;
    EXPECT_EQ(MessageOf([&] { Decrypt(e, Carry(Variant(s), dtString, static_cast<uint32_t>(s.size())), dtString,
                                      result); }),
              "Invalid encrypted data size")
        << s.size();
  }
  // Bytes that do not end in zeros are not cut to a block multiple.
  TBytes stored = e.EncryptValue(reinterpret_cast<const uint8_t*>("abc"), dtBytes, length = 3).Bytes();
  // A nonzero byte cannot be padding, so the size of 57 stands and fails the check.
  stored.push_back(0x01);
  uint32_t n = static_cast<uint32_t>(stored.size());
  TCRDecryptedDataType result = ddtDecrypted;
  EXPECT_EQ(MessageOf([&] { e.DecryptValue(stored.data(), dtBytes, n, result); }), "Invalid encrypted data size");
}

TEST(CREncryptor, ZeroPaddedFixedLengthBinaryDecryptsLikeUnpadded) {
  TCREncryptor e;
  Configure(e, eaAES192, ehTagAndHash);
  // A fixed-length binary column returns the value filled up with zeros. The stored form is 72
  // bytes here; a pad of 1 breaks the block multiple, while 16 keeps it, so a size check alone
  // would not notice the extra bytes.
  for (size_t pad : {0, 1, 15, 16, 200}) {
    uint32_t length = 5;
    TBytes stored = e.EncryptValue(reinterpret_cast<const uint8_t*>("12345"), dtBytes, length).Bytes();
    stored.resize(stored.size() + pad, 0);
    uint32_t n = static_cast<uint32_t>(stored.size());
    TCRDecryptedDataType result = ddtError;
    e.DecryptValue(stored.data(), dtBytes, n, result);
    EXPECT_EQ(result, ddtDecrypted);
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + n), "12345") << pad;
  }
}

TEST(CREncryptor, UntaggedValuesStayAsTheyAre) {
  TCREncryptor e;
  Configure(e, eaBlowfish, ehTagAndHash);
  // Near misses of the tag: texts without it, one cut to 31 characters, one whose last digit
  // differs, and a complete tag followed by an odd number of digits, 131 characters in total. Each
  // must count as plain and not raise an error.
  const std::string texts[] = {"plain", std::string(40, 'A'), "C544E5292C9C42A5B94FE2791270290",
                               "c544e5292c9c42a5b94fe27912702902" + std::string(100, '0'),
                               "C544E5292C9C42A5B94FE27912702901" + std::string(99, '0')};  // odd: not hex bytes
  for (const std::string& t : texts) {
    for (uint16_t type : {dtString, dtWideString}) {
      TCarried c = Carry(type == dtString ? Variant(t) : Variant(WideString(t.begin(), t.end())), type,
                         static_cast<uint32_t>(t.size()));
      const TBytes before = c.buffer;
      const uint32_t length = c.length;
      TCRDecryptedDataType result = ddtError;
      e.DecryptValue(c.buffer.data(), type, c.length, result);
      EXPECT_EQ(result, ddtNonEncrypted) << t;
      EXPECT_EQ(c.buffer, before);
      EXPECT_EQ(c.length, length);
    }
  }
  TBytes bytes = BytesOf("not a stored value at all");
  uint32_t n = static_cast<uint32_t>(bytes.size());
  TCRDecryptedDataType result = ddtError;
  e.DecryptValue(bytes.data(), dtBytes, n, result);
  EXPECT_EQ(result, ddtNonEncrypted);
  EXPECT_EQ(bytes, BytesOf("not a stored value at all"));
  TSharedRef<TBlob> blob = BlobOf(BytesOf("plain blob"), 3);
  // Ten bytes are fewer than the 16 of the tag, and they lie in pieces of 3, so a look at the
  // start must cope with a short blob in several pieces.
  uint32_t size = 10;
  e.DecryptValue(blob.get(), dtBlob, size, result);
  EXPECT_EQ(result, ddtNonEncrypted);
  EXPECT_EQ(blob->GetAsBytes(), BytesOf("plain blob"));
}

TEST(CREncryptor, KeysAndTypesThatCannotBeUsed) {
  TCREncryptor fresh;
  uint32_t length = 1;
  EXPECT_EQ(MessageOf([&] { fresh.EncryptValue(reinterpret_cast<const uint8_t*>("x"), dtString, length); }),
            "Key is invalid. Set Key or Password first");

  TCREncryptor e;
  e.SetPassword(kPassword);
  std::vector<std::string> messages;
  messages.push_back(MessageOf([&] { e.SetPassword(""); }));
  EXPECT_EQ(messages.back(), "Key is invalid. Set Key or Password first");
  // The failing call has still cleared the old password, so it is set again before the type
  // checks, which would otherwise risk meeting the key error first.
  EXPECT_TRUE(e.GetPassword().empty());
  e.SetPassword(kPassword);
  for (uint16_t type : {uint16_t{dtInt32}, uint16_t{dtExtBytes}, uint16_t{dtVarBytes}}) {
    messages.push_back(MessageOf([&] { e.EncryptValue(reinterpret_cast<const uint8_t*>("x"), type, length = 1); }));
    EXPECT_EQ(messages.back(), "Data type can't be encrypted: " + std::to_string(type));
  }
  uint8_t buf[4] = {1, 2, 3, 0};
  TCRDecryptedDataType result = ddtError;
  messages.push_back(MessageOf([&] { e.DecryptValue(buf, dtExtBytes, length = 3, result); }));
  EXPECT_EQ(messages.back(), "Data type can't be encrypted: 29");
  // Error texts can end up in logs, so none of the collected ones may contain this part of the
  // password.
  for (const std::string& m : messages) EXPECT_EQ(m.find("Pa55"), std::string::npos) << m;

  // A key given directly replaces the password, and the other way round.
  TCREncryptor k1, k2;
  const TBytes key = HexToBytes("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  k1.SetEncryptionAlgorithm(eaAES256);
  k2.SetEncryptionAlgorithm(eaAES256);
  k1.SetKey(key, 32);
  // This overload takes a start offset and a count; 0 and 32 name the same bytes as the call
  // above, so both objects must hold equal keys.
  k2.SetKey(key, 0, 32);
  EXPECT_TRUE(k1.GetPassword().empty());
  uint32_t n = 4;
  const Variant v = k1.EncryptValue(reinterpret_cast<const uint8_t*>("keyd"), dtBytes, n);
  EXPECT_EQ(Decrypt(k2, Carry(v, dtBytes, n), dtBytes, result), BytesOf("keyd"));
  k2.SetPassword(kPassword);
  EXPECT_THROW(Decrypt(k2, Carry(v, dtBytes, n), dtBytes, result), EInvalidEncData);
}

TEST(CREncryptor, ScrambleComplementsEveryByte) {
  TCREncryptor e;
  const TBytes b = {0x00, 0x0F, 0xA5, 0xFF};
  // Each byte is inverted, 0xA5 becoming 0x5A, and inverting twice restores it, so scrambled bytes
  // come back unchanged after unscrambling.
  EXPECT_EQ(e.ScrambleBytes(b), (TBytes{0xFF, 0xF0, 0x5A, 0x00}));
  EXPECT_EQ(e.UnscrambleBytes(e.ScrambleBytes(b)), b);
}

// ---- parameters ---------------------------------------------------------------

TEST(CREncryptor, ParametersEncryptOnSetValueAndSetObject) {
  TCREncryptor e;
  Configure(e, eaAES128, ehTagAndHash);
  TCRDecryptedDataType result = ddtError;

  TParamDesc text;
  text.SetDataType(dtString);
  // The encryptor has to be attached before SetValue, because the value is encrypted as it is set
  // and GetValue then returns the stored form.
  text.SetEncryptor(TCREncryptorUtils::GetEncryptionMethod(&e));
  text.SetValue(Variant("secret"));
  const std::string stored = text.GetValue().AsString();
  EXPECT_EQ(stored.substr(0, 32), "C544E5292C9C42A5B94FE27912702901");
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  EXPECT_EQ(Decrypt(e, Carry(text.GetValue(), dtString, static_cast<uint32_t>(stored.size())), dtString, result),
            BytesOf("secret"));
  // Null is not encrypted; the parameter must stay recognisable as null.
  text.SetValue(Variant::Null());
  EXPECT_TRUE(text.GetNull());

  TParamDesc wide;
  wide.SetDataType(dtExtWideString);
  wide.SetEncryptor(TCREncryptorUtils::GetEncryptionMethod(&e));
  wide.SetValue(Variant(WideString(u"wide")));
  const WideString w = wide.GetValue().AsWideString();
  TBytes back = Decrypt(e, Carry(wide.GetValue(), dtWideString, static_cast<uint32_t>(w.size())), dtWideString, result);
  EXPECT_EQ(back, (TBytes{'w', 0, 'i', 0, 'd', 0, 'e', 0}));

  TParamDesc bytes;
  // EncryptValue itself refuses dtVarBytes, as an earlier test shows, so the parameter has to
  // translate its type before encrypting. The value is decrypted as dtBytes accordingly.
  bytes.SetDataType(dtVarBytes);
  bytes.SetEncryptor(TCREncryptorUtils::GetEncryptionMethod(&e));
  bytes.SetValue(Variant::FromBytes(TBytes{1, 2, 3}));
  const TBytes sb = bytes.GetValue().Bytes();
  EXPECT_EQ(Decrypt(e, Carry(bytes.GetValue(), dtBytes, static_cast<uint32_t>(sb.size())), dtBytes, result),
            (TBytes{1, 2, 3}));

  TParamDesc unsupported;
  unsupported.SetDataType(dtInt32);
  unsupported.SetEncryptor(TCREncryptorUtils::GetEncryptionMethod(&e));
  EXPECT_EQ(MessageOf([&] { unsupported.SetValue(Variant(5)); }), "Data type can't be encrypted: 9");
  // The encryption error comes before the value is stored, so the parameter stays empty rather
  // than holding the plain 5.
  EXPECT_TRUE(unsupported.GetValue().IsEmpty());

  for (bool unicode : {false, true}) {
    TParamDesc memo;
    memo.SetDataType(unicode ? dtWideMemo : dtMemo);
    memo.SetEncryptor(TCREncryptorUtils::GetEncryptionMethod(&e));
    TSharedRef<TBlob> mine = MakeShared<TBlob>(unicode);
    mine->SetAsString("large text value");
    memo.SetObject(mine.get());
    auto* copy = static_cast<TBlob*>(memo.GetObject());
    ASSERT_NE(copy, nullptr);
    // SetObject encrypts into a blob of its own and hands that out, so the caller can go on using
    // the original.
    EXPECT_NE(copy, mine.get());
    EXPECT_EQ(copy, memo.GetEncryptedObject());
    EXPECT_EQ(mine->GetAsString(), "large text value");  // the caller's blob is left alone
    TBytes content = copy->GetAsBytes();
    const uint16_t type = unicode ? dtWideMemo : dtMemo;
    TCarried c{content, static_cast<uint32_t>(unicode ? content.size() / 2 : content.size())};
    EXPECT_EQ(Decrypt(e, c, type, result), mine->GetAsBytes());
  }
}

}  // namespace
}  // namespace tavrin
