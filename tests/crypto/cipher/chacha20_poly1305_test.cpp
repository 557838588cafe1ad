// ChaCha20-Poly1305: RFC 8439 known answers, the AEAD against python3
// cryptography on the vector and the portable paths, Wycheproof, the SSH
// construction (ComputeAuthTag with raw Poly1305 padding, then the payload
// pass in CTR mode) and the nonce, counter and key-size rules.
#include "crypto/cipher/chacha20_poly1305.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/cipher/cipher_fixtures.h"
#include "crypto/cipher/cipher_texts.h"
#include "crypto/crypto_test_util.h"
#include "crypto/kq_utils.h"
#include "vector_files.h"

namespace tavrin {
namespace {

using testing::ErrorOf;
using testing::PseudoRandomBytes;
using testing::ToHex;

// Gives the tests direct access to the authenticator and the counter word, which they need for
// vectors that cover only one part of the construction.
class TChachaX : public testing::TExposed<TCipher_Chacha20Poly1305> {
 public:
  // Poly1305 of Data under a given one-time key, through the cipher's own
  // authenticator (raw padding, no length block).
  TBytes Poly1305(const TBytes& Key, const TBytes& Data) {
    // The flag stays set on the object, so a cipher used for this must not go on to an AEAD
    // message. Key must hold 32 bytes, r followed by s. Data goes in steps of up to 64 bytes, 100
    // bytes as 64 and then 36; empty data skips the loop and goes straight to FinishAuth.
    RawPoly1305Padding = true;
    PolyInit(Key.data());
    for (size_t pos = 0; pos < Data.size(); pos += 64)
      UpdateAuth(Data.data() + pos, static_cast<int32_t>(std::min<size_t>(64, Data.size() - pos)));
    FinishAuth(static_cast<int32_t>(Data.size()));
    return Tag;
  }
  // IV holds the whole ChaCha20 state of sixteen little-endian words: four constants, eight key
  // words, the counter and three nonce words. The counter is word 12, hence byte 48. Call this
  // after SetIV, which puts the counter back to 0.
  void SetCounter(uint32_t c) { PutUInt32LE(c, IV.data(), 48); }
  uint32_t Counter() const { return GetUInt32LE(IV.data(), 48); }
};

// Reads two digits at a time. An empty string gives an empty array, and a single digit left over
// at the end is dropped.
TBytes Hex(const std::string& s) {
  TBytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// The values wrap at 256. Seq(0x80, 32) gives the bytes 80 to 9f.
TBytes Seq(uint8_t from, size_t n) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

const char* kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";

// The cipher comes back with a mode and a key but no nonce. Callers that encrypt or decrypt must
// call SetIV first; the bare Poly1305 helper works without it.
TIntfPtr<TChachaX> Cipher(const TBytes& key, TCipherMode mode) {
  auto c = MakeIntf<TChachaX>();
  c->SetMode(mode);
  c->SetKey(key);
  return c;
}

// Restores the vector path after a test that forces the portable one.
class VectorPath : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is static and so applies to every cipher object in the process, not just those of
  // the running test. That is why TearDown turns it on again whichever path was tested.
  void SetUp() override {
    if (GetParam() && !TCipher_Chacha20Poly1305::VectorCodeAvailable()) GTEST_SKIP() << "no AVX2";
    TCipher_Chacha20Poly1305::SetVectorCodeAllowed(GetParam());
  }
  void TearDown() override { TCipher_Chacha20Poly1305::SetVectorCodeAllowed(true); }
};

// An empty field would vanish when Python splits the line on blanks, and the unpacking into four
// names would fail; the dash keeps its place.
std::string Field(const TBytes& b) { return b.empty() ? "-" : ToHex(b); }

// --- Known answers ---------------------------------------------------------------

TEST(Chacha20Poly1305, Rfc8439KnownAnswers) {
  // 2.3.2: the block function at counter 1.
  {
    auto c = Cipher(Seq(0, 32), cmCTR);
    c->SetIV(Hex("000000090000004a00000000"));
    // SetIV starts the counter at 0, and in counter mode nothing skips that block, so one step is
    // needed to reach the vector's counter 1. Encrypting zeros then yields the bare key stream.
    c->IncrementCounter();
    TBytes ks(64, 0);
    c->Encrypt(ks.data(), 64);
    EXPECT_EQ(ToHex(ks),
              "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
              "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
    // One block was used, so the counter has moved from 1 to 2.
    EXPECT_EQ(c->Counter(), 2u);
  }
  // 2.4.2: encryption from counter 1.
  {
    auto c = Cipher(Seq(0, 32), cmCTR);
    c->SetIV(Hex("000000000000004a00000000"));
    c->IncrementCounter();
    TBytes data = testing::FromString(kSunscreen);
    // The text has 114 bytes, one whole block and 50 bytes of a second, so the partial block is
    // covered too.
    c->Encrypt(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(ToHex(data),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
              "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
              "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
              "5af90bbf74a35be6b40b8eedf2785e42874d");
  }
  // 2.5.2 and A.3 #1: Poly1305 on its own.
  {
    auto c = Cipher(Seq(0, 32), cmCTR);
    // The message has 34 bytes, two full Poly1305 blocks and a tail of two bytes, which takes the
    // short-block padding.
    EXPECT_EQ(ToHex(c->Poly1305(Hex("85d6be7857556d337f4452fe42d506a80103808afb0db2fd4abff6af4149f51b"),
                                testing::FromString("Cryptographic Forum Research Group"))),
              "a8061dc1305136c6c22b8baf0c0127a9");
    // With r = 0 every product is 0, and s = 0 adds nothing, so the tag is zero for any message.
    EXPECT_EQ(ToHex(c->Poly1305(TBytes(32, 0), TBytes(64, 0))), std::string(32, '0'));
  }
  // 2.8.2: the AEAD.
  {
    // No IncrementCounter here: in this mode the cipher keeps block 0 for the one-time
    // authentication key and encrypts the data from block 1 by itself.
    auto c = Cipher(Seq(0x80, 32), cmGCM);
    c->SetIV(Hex("070000004041424344454647"));
    c->SetAuthData(Hex("50515253c0c1c2c3c4c5c6c7"));
    TBytes data = testing::FromString(kSunscreen);
    c->Encrypt(data.data(), static_cast<int32_t>(data.size()));
    EXPECT_EQ(ToHex(data),
              "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
              "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
              "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
              "3ff4def08e4b7a9de576d26586cec64b6116");
    TBytes tag;
    c->GetTag(tag);
    EXPECT_EQ(ToHex(tag), "1ae10b594f09e26a7e902ecbd0600691");
  }
  // A.1 #1 and #2: zero key and nonce, counters 0 and 1.
  {
    auto c = Cipher(TBytes(32, 0), cmCTR);
    c->SetIV(TBytes(12, 0));
    TBytes ks(128, 0);
    // One call of 128 bytes from counter 0 covers both vectors, the first 64 bytes being #1 and
    // the rest #2.
    c->Encrypt(ks.data(), 128);
    EXPECT_EQ(ToHex(ks),
              "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
              "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
              "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
              "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f");
  }
  // A.4 #2: the one-time Poly1305 key is block 0 (ComputeAuthTag over
  // nothing with raw padding is h = 0, so the tag is s).
  {
    TBytes key(32, 0);
    key[31] = 1;
    auto c = Cipher(key, cmCTR);
    c->SetIV(Hex("000000000000000000000002"));
    c->RawPoly1305Padding = true;
    TBytes tag;
    c->ComputeAuthTag(tag, TBytes{}, 0, 0);
    // These are the last 16 bytes of the one-time key listed as A.4 #2 in the table below.
    EXPECT_EQ(ToHex(tag), "06cb33066c447b87bc2666dde3fbb739");
  }
}

// RFC 8439 Appendix A, every vector, on both ChaCha20 paths. Kinds: block
// (keystream at a counter), encrypt (from a counter), poly (Poly1305 under a
// one-time key), otk (the one-time key, block 0), aead (open; nonce field is
// nonce|aad, input is ciphertext|tag, expected is the plaintext).
struct AppendixCase {
  const char* kind;
  const char* name;
  const char* key;
  // Empty for the poly kind, which has no nonce.
  const char* nonce;
  // Read only for the block, encrypt and otk kinds.
  uint32_t counter;
  // Empty for block and otk, where the test encrypts zeros of the right length instead.
  const char* input;
  const char* expected;
};

// Several poly entries aim at the final reduction modulo p = 2^130 - 5. In A.3 #5 the all-ones
// block with its marker bit is 2^129 - 1; times r = 2 that is 2^130 - 2, which is p + 3, so the
// tag is 3. In #9 the product is 2^130 - 6 = p - 1 and must not be reduced; its low 128 bits are
// fa followed by ff bytes. In #6 the sum with s overflows 128 bits and the carry is dropped,
// leaving 3.
const AppendixCase kAppendixA[] = {
    {"block", "A.1 #1", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", 0,
          "",
          "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
          "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"block", "A.1 #2", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", 1,
          "",
          "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
          "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
    {"block", "A.1 #3", "0000000000000000000000000000000000000000000000000000000000000001", "000000000000000000000000", 1,
          "",
          "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a"
          "8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
    {"block", "A.1 #4", "00ff000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", 2,
          "",
          "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca"
          "13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
    {"block", "A.1 #5", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000002", 0,
          "",
          "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c7"
          "8a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
    {"encrypt", "A.2 #1", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", 0,
          "0000000000000000000000000000000000000000000000000000000000000000"
          "0000000000000000000000000000000000000000000000000000000000000000",
          "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
          "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"encrypt", "A.2 #2", "0000000000000000000000000000000000000000000000000000000000000001", "000000000000000000000002", 1,
          "416e79207375626d697373696f6e20746f20746865204945544620696e74656e"
          "6465642062792074686520436f6e7472696275746f7220666f72207075626c69"
          "636174696f6e20617320616c6c206f722070617274206f6620616e2049455446"
          "20496e7465726e65742d4472616674206f722052464320616e6420616e792073"
          "746174656d656e74206d6164652077697468696e2074686520636f6e74657874"
          "206f6620616e204945544620616374697669747920697320636f6e7369646572"
          "656420616e20224945544620436f6e747269627574696f6e222e205375636820"
          "73746174656d656e747320696e636c756465206f72616c2073746174656d656e"
          "747320696e20494554462073657373696f6e732c2061732077656c6c20617320"
          "7772697474656e20616e6420656c656374726f6e696320636f6d6d756e696361"
          "74696f6e73206d61646520617420616e792074696d65206f7220706c6163652c"
          "207768696368206172652061646472657373656420746f",
          "a3fbf07df3fa2fde4f376ca23e82737041605d9f4f4f57bd8cff2c1d4b7955ec"
          "2a97948bd3722915c8f3d337f7d370050e9e96d647b7c39f56e031ca5eb6250d"
          "4042e02785ececfa4b4bb5e8ead0440e20b6e8db09d881a7c6132f420e527950"
          "42bdfa7773d8a9051447b3291ce1411c680465552aa6c405b7764d5e87bea85a"
          "d00f8449ed8f72d0d662ab052691ca66424bc86d2df80ea41f43abf937d3259d"
          "c4b2d0dfb48a6c9139ddd7f76966e928e635553ba76c5c879d7b35d49eb2e62b"
          "0871cdac638939e25e8a1e0ef9d5280fa8ca328b351c3c765989cbcf3daa8b6c"
          "cc3aaf9f3979c92b3720fc88dc95ed84a1be059c6499b9fda236e7e818b04b0b"
          "c39c1e876b193bfe5569753f88128cc08aaa9b63d1a16f80ef2554d7189c411f"
          "5869ca52c5b83fa36ff216b9c1d30062bebcfd2dc5bce0911934fda79a86f6e6"
          "98ced759c3ff9b6477338f3da4f9cd8514ea9982ccafb341b2384dd902f3d1ab"
          "7ac61dd29c6f21ba5b862f3730e37cfdc4fd806c22f221"},
    {"encrypt", "A.2 #3", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "000000000000000000000002", 42,
          "2754776173206272696c6c69672c20616e642074686520736c6974687920746f"
          "7665730a446964206779726520616e642067696d626c6520696e207468652077"
          "6162653a0a416c6c206d696d737920776572652074686520626f726f676f7665"
          "732c0a416e6420746865206d6f6d65207261746873206f757467726162652e",
          "62e6347f95ed87a45ffae7426f27a1df5fb69110044c0d73118effa95b01e5cf"
          "166d3df2d721caf9b21e5fb14c616871fd84c54f9d65b283196c7fe4f60553eb"
          "f39c6402c42234e32a356b3e764312a61a5532055716ead6962568f87d3f3f77"
          "04c6a8d1bcd1bf4d50d6154b6da731b187b58dfd728afa36757a797ac188d1"},
    {"poly", "A.3 #1", "0000000000000000000000000000000000000000000000000000000000000000", "", 0,
          "0000000000000000000000000000000000000000000000000000000000000000"
          "0000000000000000000000000000000000000000000000000000000000000000",
          "00000000000000000000000000000000"},
    {"poly", "A.3 #2", "0000000000000000000000000000000036e5f6b5c5e06070f0efca96227a863e", "", 0,
          "416e79207375626d697373696f6e20746f20746865204945544620696e74656e"
          "6465642062792074686520436f6e7472696275746f7220666f72207075626c69"
          "636174696f6e20617320616c6c206f722070617274206f6620616e2049455446"
          "20496e7465726e65742d4472616674206f722052464320616e6420616e792073"
          "746174656d656e74206d6164652077697468696e2074686520636f6e74657874"
          "206f6620616e204945544620616374697669747920697320636f6e7369646572"
          "656420616e20224945544620436f6e747269627574696f6e222e205375636820"
          "73746174656d656e747320696e636c756465206f72616c2073746174656d656e"
          "747320696e20494554462073657373696f6e732c2061732077656c6c20617320"
          "7772697474656e20616e6420656c656374726f6e696320636f6d6d756e696361"
          "74696f6e73206d61646520617420616e792074696d65206f7220706c6163652c"
          "207768696368206172652061646472657373656420746f",
          "36e5f6b5c5e06070f0efca96227a863e"},
    {"poly", "A.3 #3", "36e5f6b5c5e06070f0efca96227a863e00000000000000000000000000000000", "", 0,
          "416e79207375626d697373696f6e20746f20746865204945544620696e74656e"
          "6465642062792074686520436f6e7472696275746f7220666f72207075626c69"
          "636174696f6e20617320616c6c206f722070617274206f6620616e2049455446"
          "20496e7465726e65742d4472616674206f722052464320616e6420616e792073"
          "746174656d656e74206d6164652077697468696e2074686520636f6e74657874"
          "206f6620616e204945544620616374697669747920697320636f6e7369646572"
          "656420616e20224945544620436f6e747269627574696f6e222e205375636820"
          "73746174656d656e747320696e636c756465206f72616c2073746174656d656e"
          "747320696e20494554462073657373696f6e732c2061732077656c6c20617320"
          "7772697474656e20616e6420656c656374726f6e696320636f6d6d756e696361"
          "74696f6e73206d61646520617420616e792074696d65206f7220706c6163652c"
          "207768696368206172652061646472657373656420746f",
          "f3477e7cd95417af89a6b8794c310cf0"},
    {"poly", "A.3 #4", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "", 0,
          "2754776173206272696c6c69672c20616e642074686520736c6974687920746f"
          "7665730a446964206779726520616e642067696d626c6520696e207468652077"
          "6162653a0a416c6c206d696d737920776572652074686520626f726f676f7665"
          "732c0a416e6420746865206d6f6d65207261746873206f757467726162652e",
          "4541669a7eaaee61e708dc7cbcc5eb62"},
    {"poly", "A.3 #5", "0200000000000000000000000000000000000000000000000000000000000000", "", 0,
          "ffffffffffffffffffffffffffffffff",
          "03000000000000000000000000000000"},
    {"poly", "A.3 #6", "02000000000000000000000000000000ffffffffffffffffffffffffffffffff", "", 0,
          "02000000000000000000000000000000",
          "03000000000000000000000000000000"},
    {"poly", "A.3 #7", "0100000000000000000000000000000000000000000000000000000000000000", "", 0,
          "fffffffffffffffffffffffffffffffff0ffffffffffffffffffffffffffffff"
          "11000000000000000000000000000000",
          "05000000000000000000000000000000"},
    {"poly", "A.3 #8", "0100000000000000000000000000000000000000000000000000000000000000", "", 0,
          "fffffffffffffffffffffffffffffffffbfefefefefefefefefefefefefefefe"
          "01010101010101010101010101010101",
          "00000000000000000000000000000000"},
    {"poly", "A.3 #9", "0200000000000000000000000000000000000000000000000000000000000000", "", 0,
          "fdffffffffffffffffffffffffffffff",
          "faffffffffffffffffffffffffffffff"},
    {"poly", "A.3 #10", "0100000000000000040000000000000000000000000000000000000000000000", "", 0,
          "e33594d7505e43b900000000000000003394d7505e4379cd0100000000000000"
          "0000000000000000000000000000000001000000000000000000000000000000",
          "14000000000000005500000000000000"},
    {"poly", "A.3 #11", "0100000000000000040000000000000000000000000000000000000000000000", "", 0,
          "e33594d7505e43b900000000000000003394d7505e4379cd0100000000000000"
          "00000000000000000000000000000000",
          "13000000000000000000000000000000"},
    {"otk", "A.4 #1", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", 0,
          "",
          "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"},
    {"otk", "A.4 #2", "0000000000000000000000000000000000000000000000000000000000000001", "000000000000000000000002", 0,
          "",
          "ecfa254f845f647473d3cb140da9e87606cb33066c447b87bc2666dde3fbb739"},
    {"otk", "A.4 #3", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "000000000000000000000002", 0,
          "",
          "965e3bc6f9ec7ed9560808f4d229f94b137ff275ca9b3fcbdd59deaad23310ae"},
    {"aead", "A.5", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", "000000000102030405060708|f33388860000000000004e91", 0,
          "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb2"
          "4c6cfc18755d43eea09ee94e382d26b0bdb7b73c321b0100d4f03b7f355894cf"
          "332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c855"
          "9797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4"
          "b9166c767b804d46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523e"
          "af4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a"
          "0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a10"
          "49e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29"
          "a6ad5cb4022b02709b|eead9d67890cbb22392336fea1851f38",
          "496e7465726e65742d4472616674732061726520647261667420646f63756d65"
          "6e74732076616c696420666f722061206d6178696d756d206f6620736978206d"
          "6f6e74687320616e64206d617920626520757064617465642c207265706c6163"
          "65642c206f72206f62736f6c65746564206279206f7468657220646f63756d65"
          "6e747320617420616e792074696d652e20497420697320696e617070726f7072"
          "6961746520746f2075736520496e7465726e65742d4472616674732061732072"
          "65666572656e6365206d6174657269616c206f7220746f206369746520746865"
          "6d206f74686572207468616e206173202fe2809c776f726b20696e2070726f67"
          "726573732e2fe2809d"},
};

TEST_P(VectorPath, Rfc8439AppendixA) {
  for (const AppendixCase& v : kAppendixA) {
    SCOPED_TRACE(v.name);
    const std::string kind = v.kind;
    if (kind == "poly") {
      // The cipher's own key plays no part here, because Poly1305 loads the one-time key from the
      // vector.
      auto c = Cipher(TBytes(32, 0), cmCTR);
      EXPECT_EQ(ToHex(c->Poly1305(Hex(v.key), Hex(v.input))), v.expected);
    } else if (kind == "aead") {
      std::string nonce_aad = v.nonce, in = v.input;
      // The bar splits ciphertext from tag, and in the nonce field nonce from AAD. Hex would not
      // skip it, so both parts are cut out first.
      TBytes data = Hex(in.substr(0, in.find('|')));
      auto c = Cipher(Hex(v.key), cmGCM);
      c->SetIV(Hex(nonce_aad.substr(0, nonce_aad.find('|'))));
      c->SetAuthData(Hex(nonce_aad.substr(nonce_aad.find('|') + 1)));
      // The tag has to be in place before Decrypt, which compares it and raises on a mismatch; an
      // exception here fails the test.
      c->SetExpectedTag(Hex(in.substr(in.find('|') + 1)), 0, 16);
      c->Decrypt(data.data(), static_cast<int32_t>(data.size()));
      EXPECT_EQ(ToHex(data), v.expected);
    } else {
      auto c = Cipher(Hex(v.key), cmCTR);
      c->SetIV(Hex(v.nonce));
      // Must follow SetIV, which would otherwise put the counter back to 0 and spoil the vectors
      // that start at 1, 2 or 42.
      c->SetCounter(v.counter);
      // The one-time key is the first half of a block, so 32 zero bytes are enough for otk, while
      // block needs all 64.
      TBytes data = kind == "encrypt" ? Hex(v.input) : TBytes(kind == "otk" ? 32 : 64, 0);
      c->Encrypt(data.data(), static_cast<int32_t>(data.size()));
      EXPECT_EQ(ToHex(data), v.expected);
    }
  }
}

// --- The AEAD against the oracle --------------------------------------------------

struct Case {
  // The order matters: the cases are filled by position, and OracleSeal writes the fields in the
  // same order for the script to unpack.
  TBytes key, nonce, aad, plain;
};

// ChaCha20Poly1305(key).encrypt(nonce, plain, aad) of each case, hex.
std::vector<std::string> OracleSeal(const std::vector<Case>& cases) {
  // All cases go through a single Python run, one line in and one line out. Each output line is
  // the ciphertext followed by the 16-byte tag. The scratch directory has to live until the
  // command has finished.
  testing::ScratchDir dir;
  std::ostringstream in;
  for (const Case& k : cases)
    in << Field(k.key) << ' ' << Field(k.nonce) << ' ' << Field(k.aad) << ' ' << Field(k.plain) << '\n';
  std::string data = dir.Write("cases.txt", in.str());
  std::string script = dir.Write("seal.py",
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305\n"
      "h=lambda s: b'' if s=='-' else bytes.fromhex(s)\n"
      "for line in open(sys.argv[1]):\n"
      "  k,n,a,p=line.split()\n"
      "  print(ChaCha20Poly1305(h(k)).encrypt(h(n),h(p),h(a) or None).hex() or '-')\n");
  return testing::Lines(testing::RunCommand("/usr/bin/python3 " + script + " " + data));
}

TEST_P(VectorPath, AeadAgreesWithCryptography) {
  std::vector<Case> cases;
  uint64_t seed = 1;
  // The AAD lengths lie around one 16-byte Poly1305 block and the data lengths around one 64-byte
  // ChaCha20 block, where padding appears or disappears. That makes 9 * 6 = 54 cases. The seed++
  // steps in a braced list run from left to right, so each case gets fixed seeds.
  for (size_t aad : {0, 1, 12, 13, 15, 16, 17, 20, 64})
    for (size_t n : {0, 1, 63, 64, 65, 4096})
      cases.push_back({PseudoRandomBytes(32, seed++), PseudoRandomBytes(12, seed++),
                       PseudoRandomBytes(aad, seed++), PseudoRandomBytes(n, seed++)});
  // Around the eight-block runs (the authenticator runs inside them, a run
  // behind when sealing) and the four-block steps of Poly1305, also in the
  // AAD.
  for (size_t aad : {0, 13, 100})
    for (size_t n : {447, 448, 511, 512, 513, 1023, 1024, 1088, 1535, 1600, 2047, 2048, 2049})
      cases.push_back({PseudoRandomBytes(32, seed++), PseudoRandomBytes(12, seed++),
                       PseudoRandomBytes(aad, seed++), PseudoRandomBytes(n, seed++)});
  // A megabyte holds 2048 full eight-block runs, enough for an error that builds up from run to
  // run to show.
  for (size_t aad : {0, 13})
    cases.push_back({PseudoRandomBytes(32, seed++), PseudoRandomBytes(12, seed++),
                     PseudoRandomBytes(aad, seed++), PseudoRandomBytes(1 << 20, seed++)});
  // Plaintext that seals to all ones: every authenticated block at its
  // largest, for the limb bounds of the multi-block steps. (The key stream
  // comes from the cipher under test; the oracle checks the result.)
  for (size_t n : {4096, 65536}) {
    Case k{PseudoRandomBytes(32, seed++), PseudoRandomBytes(12, seed++), {}, TBytes(n, 0)};
    // Encrypting zeros in the AEAD mode gives the very key stream the sealing will use, from block
    // 1 on. Its complement as plaintext then seals to stream ^ ~stream, which is ff in every byte.
    // Counter mode would start at block 0 and give the wrong stream.
    auto stream = Cipher(k.key, cmGCM);
    stream->SetIV(k.nonce);
    stream->Encrypt(k.plain.data(), static_cast<int32_t>(n));
    for (uint8_t& b : k.plain) b ^= 0xff;
    cases.push_back(k);
  }
  std::vector<std::string> want = OracleSeal(cases);
  // Guards the indexing of want below against a script that stopped early.
  ASSERT_EQ(want.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE("aad " + std::to_string(k.aad.size()) + " data " + std::to_string(k.plain.size()));
    auto c = Cipher(k.key, cmGCM);
    c->SetIV(k.nonce);
    c->SetAuthData(k.aad);
    // Encrypt works in place, so a copy is sealed and k.plain is kept for the comparison after
    // opening.
    TBytes data = k.plain;
    c->Encrypt(data.data(), static_cast<int32_t>(data.size()));
    TBytes tag;
    // The tag is complete only after the whole message has been encrypted.
    c->GetTag(tag);
    // Joined this way the two parts have the layout of the oracle's line.
    ASSERT_EQ(ToHex(data) + ToHex(tag), want[i]);

    // Open with the expected tag; a changed tag leaves zeros.
    auto d = Cipher(k.key, cmGCM);
    d->SetIV(k.nonce);
    d->SetAuthData(k.aad);
    TBytes open = data;
    d->SetExpectedTag(tag, 0, 16);
    d->Decrypt(open.data(), static_cast<int32_t>(open.size()));
    ASSERT_EQ(open, k.plain);
    TBytes bad = tag;
    // One bit of one byte is changed, and the byte moves with the case number. There are 54 + 39 +
    // 2 + 2 = 97 cases, so each of the 16 positions is hit at least six times and a comparison
    // that left out part of the tag would be caught.
    bad[i % 16] ^= 0x20;
    // The object has already opened a message. Setting the nonce again starts a new one, and the
    // changed tag replaces the good one before Decrypt runs.
    d->SetIV(k.nonce);
    d->SetExpectedTag(bad, 0, 16);
    open = data;
    EXPECT_EQ(ErrorOf([&] { d->Decrypt(open.data(), static_cast<int32_t>(open.size())); }),
              std::string("Exception: ") + SInvalidEncData);
    // The buffer is cleared on refusal, so a caller that ignores the exception does not end up
    // with unauthenticated plaintext.
    EXPECT_EQ(open, TBytes(open.size(), 0));
  }
}

// Data split across calls of the counter mode gives the one-shot stream,
// also where a vector run meets the portable tail.
TEST_P(VectorPath, CtrSplitsMatchOneShot) {
  TBytes key = PseudoRandomBytes(32, 77), nonce = PseudoRandomBytes(12, 78);
  // 37 blocks are four runs of eight and five single blocks, so the one-shot call itself passes
  // from runs to the tail.
  TBytes whole(64 * 37, 0);
  auto c = Cipher(key, cmCTR);
  c->SetIV(nonce);
  c->Encrypt(whole.data(), static_cast<int32_t>(whole.size()));
  // The first call takes one block, one less than a run, one more than a run, or exactly a run.
  // After 9 blocks, for example, 28 remain, and the second call must go on at counter 9. All the
  // splits fall on block boundaries.
  for (int first : {64, 64 * 7, 64 * 9, 64 * 8}) {
    TBytes parts(whole.size(), 0);
    auto p = Cipher(key, cmCTR);
    p->SetIV(nonce);
    p->Encrypt(parts.data(), first);
    p->Encrypt(parts.data() + first, static_cast<int32_t>(parts.size()) - first);
    EXPECT_EQ(parts, whole) << first;
  }
}

// Each TEST_P runs twice, once per path; on a CPU without AVX2 the first of them is skipped.
INSTANTIATE_TEST_SUITE_P(Paths, VectorPath, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Avx2" : "Portable"; });

// --- Wycheproof ----------------------------------------------------------------

TEST(Chacha20Poly1305, Wycheproof) {
  const auto rows = testing::WycheproofTests("chacha20_poly1305_test.json", {"key", "iv", "aad", "msg", "ct", "tag"});
  // A file that was cut short or read wrongly would give few rows, and the loop would then prove
  // little.
  ASSERT_GT(rows.size(), 300u);
  int valid = 0, invalid = 0;
  for (const auto& f : rows) {
    SCOPED_TRACE("tcId " + f[0]);
    // The first two columns are the id and the result; the requested fields follow in the order of
    // the list above.
    TBytes key = Hex(f[2]), iv = Hex(f[3]), aad = Hex(f[4]), msg = Hex(f[5]), ct = Hex(f[6]), tag = Hex(f[7]);
    bool accepted = false;
    TBytes out = ct;
    // Some vectors carry a nonce of a bad size, so the refusal may come from SetIV as well as from
    // the tag check in Decrypt. Any Exception counts as a refusal; other types fail the test.
    try {
      auto c = Cipher(key, cmGCM);
      c->SetIV(iv);
      c->SetAuthData(aad);
      // The tag's own length is passed on, not a fixed 16.
      c->SetExpectedTag(tag, 0, static_cast<int32_t>(tag.size()));
      c->Decrypt(out.data(), static_cast<int32_t>(out.size()));
      accepted = true;
    } catch (const Exception&) {
    }
    if (f[1] == "valid") {
      ++valid;
      EXPECT_TRUE(accepted);
      EXPECT_EQ(out, msg);
      // A valid vector is also sealed with a fresh cipher, so the ciphertext and the tag are
      // checked in both directions.
      auto e = Cipher(key, cmGCM);
      e->SetIV(iv);
      e->SetAuthData(aad);
      TBytes sealed = msg, t;
      e->Encrypt(sealed.data(), static_cast<int32_t>(sealed.size()));
      e->GetTag(t);
      EXPECT_EQ(sealed, ct);
      EXPECT_EQ(t, tag);
    } else {
      // Every result other than "valid" lands here and has to be refused.
      ++invalid;
      EXPECT_FALSE(accepted);
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

// --- The SSH construction ----------------------------------------------------------

TEST(Chacha20Poly1305, SshConstruction) {
  TBytes key = PseudoRandomBytes(32, 5), nonce = PseudoRandomBytes(12, 6);
  testing::ScratchDir dir;
  // The library's ChaCha20 takes a 16-byte nonce, the block counter as four little-endian bytes
  // followed by the real nonce. The script builds it that way to take the one-time key from block
  // 0 and the payload stream from block 1.
  std::string script = dir.Write("ssh.py",
      "import sys,warnings\n"
      "warnings.simplefilter('ignore')\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms\n"
      "from cryptography.hazmat.primitives.poly1305 import Poly1305\n"
      "k,n=bytes.fromhex(sys.argv[1]),bytes.fromhex(sys.argv[2])\n"
      "def ks(ctr,m): return Cipher(algorithms.ChaCha20(k,ctr.to_bytes(4,'little')+n),None).encryptor().update(m)\n"
      "otk=ks(0,bytes(32))\n"
      "for a in sys.argv[3:]:\n"
      "  m=bytes.fromhex(a) if a!='-' else b''\n"
      "  print(Poly1305.generate_tag(otk,m).hex(), ks(1,m).hex() or '-')\n");
  std::vector<TBytes> messages;
  std::string args;
  for (size_t n : {0, 1, 15, 16, 17, 60, 64, 65, 200, 1000}) {
    // The messages have 4 + n bytes, from 4 to 1004. One of them, with n = 60, fills a 64-byte
    // block exactly, and those with n = 64 and 65 run a little way into a second.
    messages.push_back(PseudoRandomBytes(4 + n, 100 + n));
    args += " " + ToHex(messages.back());
  }
  auto lines = testing::Lines(testing::RunCommand("/usr/bin/python3 " + script + " " + ToHex(key) + " " + ToHex(nonce) + args));
  ASSERT_EQ(lines.size(), messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i].size());
    auto c = Cipher(key, cmCTR);
    c->RawPoly1305Padding = true;
    // Has to come before ComputeAuthTag, which derives the one-time key from the block at counter
    // 0 under this nonce.
    c->SetIV(nonce);
    TBytes tag;
    c->ComputeAuthTag(tag, messages[i], 0, static_cast<int32_t>(messages[i].size()));
    // Computing the tag uses up block 0 and leaves the counter at 1, so the payload pass below
    // needs no IncrementCounter. Were the counter still 0, the payload would be encrypted with the
    // stream that holds the one-time key.
    EXPECT_EQ(c->Counter(), 1u);
    // The tag was taken over the message as given; the encryption works on a copy, so messages[i]
    // stays unchanged.
    TBytes payload = messages[i];
    c->Encrypt(payload.data(), static_cast<int32_t>(payload.size()));
    EXPECT_EQ(ToHex(tag) + " " + ToHex(payload), lines[i]);
  }
}

// Without AAD the AEAD padding still feeds the length block (the oracle and
// Wycheproof tests check its value); raw padding never does.
TEST(Chacha20Poly1305, LengthBlockOnlyInAead) {
  // The message is 32 bytes, two whole Poly1305 blocks, so neither form has to fill up a short
  // block. With equal key, nonce and data, the length block is the only thing that can make the
  // tags differ.
  TBytes key = PseudoRandomBytes(32, 9), nonce = PseudoRandomBytes(12, 10), m = PseudoRandomBytes(32, 11);
  TBytes aead, raw;
  auto a = Cipher(key, cmCTR);
  a->SetIV(nonce);
  a->ComputeAuthTag(aead, m, 0, 32);
  auto r = Cipher(key, cmCTR);
  r->RawPoly1305Padding = true;
  r->SetIV(nonce);
  r->ComputeAuthTag(raw, m, 0, 32);
  EXPECT_NE(aead, raw);
}

// --- Errors and limits ---------------------------------------------------------------

TEST(Chacha20Poly1305, NonceCounterAndKeyRules) {
  TBytes key = PseudoRandomBytes(32, 1);
  auto c = Cipher(key, cmCTR);
  // Eleven bytes are too few. The refused call leaves the object usable, and the same cipher goes
  // on below.
  EXPECT_EQ(ErrorOf([&] { c->SetIV(TBytes(11, 1)); }), std::string("Exception: ") + SInvalidIV);

  TBytes nonce16 = PseudoRandomBytes(16, 2);
  TBytes a(100, 0), b(100, 0);
  c->SetIV(nonce16);
  c->Encrypt(a.data(), 100);
  c->SetIV(TBytes(nonce16.begin(), nonce16.begin() + 12));
  c->Encrypt(b.data(), 100);
  // A 16-byte nonce is accepted, but only its first 12 bytes count: cutting off the last four
  // gives the same stream.
  EXPECT_EQ(a, b);

  // Counter 0xffffffff, then 0: the nonce words do not change.
  c->SetIV(nonce16);
  TBytes zero(64, 0);
  c->Encrypt(zero.data(), 64);  // block at counter 0
  c->SetCounter(0xffffffffu);
  TBytes wrap(128, 0);
  // Two blocks are made, at counters 0xffffffff and 0. The second must equal the block at counter
  // 0 taken above, which holds only if the overflow does not carry into the nonce word beside the
  // counter. The counter then stands at 1.
  c->Encrypt(wrap.data(), 128);
  EXPECT_EQ(c->Counter(), 1u);
  EXPECT_EQ(TBytes(wrap.begin() + 64, wrap.end()), zero);
  c->SetCounter(0xffffffffu);
  // A single step has to wrap in the same way as the encryption does.
  c->IncrementCounter();
  EXPECT_EQ(c->Counter(), 0u);

  auto k = MakeIntf<TChachaX>();
  // The two numbers in the message are the smallest and largest key size; both are 32, so one byte
  // less is refused.
  EXPECT_EQ(ErrorOf([&] { k->SetKey(TBytes(31, 0)); }),
            "Exception: " + std::string(Format(SInvalidKeySize, "TCipher_Chacha20Poly1305", 32, 32)));
  // A refused key must not leave the cipher looking ready for use.
  EXPECT_FALSE(k->IsInitialized());
}

// The counter wraps the same way in a vector run that crosses 2^32.
TEST_P(VectorPath, CounterWrapInBulkRun) {
  TBytes key = PseudoRandomBytes(32, 3), nonce = PseudoRandomBytes(12, 4);
  auto c = Cipher(key, cmCTR);
  c->SetIV(nonce);
  c->SetCounter(0xfffffffdu);
  TBytes bulk(64 * 16, 0);
  c->Encrypt(bulk.data(), static_cast<int32_t>(bulk.size()));
  // Sixteen blocks from 0xfffffffd use up the last three counter values and then 0 to 12, so 13 is
  // next. The wrap falls inside the first eight-block run, after its third block.
  EXPECT_EQ(c->Counter(), 13u);
  auto s = Cipher(key, cmCTR);
  s->SetIV(nonce);
  s->SetCounter(0xfffffffdu);
  TBytes single(bulk.size(), 0);
  // One block per call is too short for an eight-block run, so this stream steps over the wrap
  // block by block and serves as the reference for the bulk call.
  for (size_t i = 0; i < 16; ++i) s->Encrypt(single.data() + 64 * i, 64);
  EXPECT_EQ(single, bulk);
}

}  // namespace
}  // namespace tavrin
