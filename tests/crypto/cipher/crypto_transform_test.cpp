// ICryptoTransform over the cipher base: the binding follows the latest
// CreateEncryptor / CreateDecryptor for every reference, the object lives as
// long as its references, ranges are checked, and the class reference
// creates objects of its class.
#include <gtest/gtest.h>

#include "crypto/cipher/cipher_fixtures.h"
#include "crypto/crypto_test_util.h"

namespace tavrin::testing {
namespace {

const TBytes kKey = PseudoRandomBytes(24, 200);
const TBytes kIV = PseudoRandomBytes(16, 201);

TIntfPtr<TToy16> Cbc() {
  auto c = MakeIntf<TToy16>();
  c->SetKey(kKey);
  c->SetIV(kIV);
  return c;
}

TEST(CipherTransform, InterfacesFollowTheLatestBinding) {
  const TBytes plain = PseudoRandomBytes(48, 202);
  TBytes want = plain;
  Cbc()->Encrypt(want.data(), 48);

  auto c = Cbc();
  EXPECT_FALSE(c->TransformBound());
  TIntfPtr<ICryptoTransform> enc = c->CreateEncryptor();
  TBytes data = plain;
  enc->TransformBlock(data, 0, 48);
  EXPECT_EQ(data, want);

  // One object, one binding: the older reference now decrypts too.
  TIntfPtr<ICryptoTransform> dec = c->CreateDecryptor();
  c->ResetFeedback();
  enc->TransformFinalBlock(data, 0, 48);
  EXPECT_EQ(data, plain);

  // TransformBlockTo leaves its input and returns the count.
  c->CreateEncryptor();
  c->ResetFeedback();
  TBytes out(52, 0xAA);
  EXPECT_EQ(dec->TransformBlockTo(plain, 0, 48, out, 4), 48);
  EXPECT_EQ(TBytes(out.begin() + 4, out.end()), want);
  EXPECT_EQ(TBytes(out.begin(), out.begin() + 4), TBytes(4, 0xAA));

  // The remaining methods reach the object.
  EXPECT_EQ(enc->GetInputBlockSize(), 16);
  enc->SetMode(cmCTR);
  EXPECT_EQ(c->GetMode(), cmCTR);
  enc->SetIV(kIV, 0, 16);
  enc->IncrementCounter();
  EXPECT_NE(c->IVBytes(), kIV);
}

TEST(CipherTransform, ObjectLivesAsLongAsItsReferences) {
  const int before = TToyCipher16::Alive;
  TIntfPtr<ICryptoTransform> enc;
  {
    TSymmetricAlgorithmPtr c = TToyCipher16::StaticClassType().Create();
    EXPECT_STREQ(c->ClassName(), "TToyCipher16");
    EXPECT_TRUE(c->ClassType() == TToyCipher16::StaticClassType());
    c->SetKey(kKey);
    enc = c->CreateEncryptor();
    EXPECT_EQ(TToyCipher16::Alive, before + 1);
  }
  EXPECT_EQ(TToyCipher16::Alive, before + 1);  // the interface keeps it
  TBytes data(32, 1);
  enc->TransformBlock(data, 0, 32);
  enc.reset();
  EXPECT_EQ(TToyCipher16::Alive, before);

  // The class reference of a derived class makes that class, with its sizes.
  TSymmetricAlgorithmPtr eight = TToyCipher8::StaticClassType().Create();
  EXPECT_STREQ(eight->ClassName(), "TToyCipher8");
  EXPECT_EQ(eight->GetBlockSize(), 8);
  EXPECT_EQ(eight->GetKeySizes().MaxSize, 256);
  EXPECT_TRUE(eight->InheritsFrom(TToyCipher16::StaticClassInfo()));
  EXPECT_EQ(eight->GetPadding(), TPaddingMode::pmNone);
  EXPECT_EQ(eight->GetMode(), cmCBC);
}

TEST(CipherTransform, RangesOutsideTheArrayAreRefused) {
  auto c = Cbc();
  auto enc = c->CreateEncryptor();
  const TBytes plain = PseudoRandomBytes(32, 203);
  TBytes data = plain, out(16), tag;
  const std::string bad = "Exception: Invalid input arguments";
  EXPECT_EQ(ErrorOf([&] { enc->TransformBlock(data, 17, 16); }), bad);
  EXPECT_EQ(ErrorOf([&] { enc->TransformBlock(data, -1, 16); }), bad);
  EXPECT_EQ(ErrorOf([&] { enc->TransformBlock(data, 0, -16); }), bad);
  EXPECT_EQ(ErrorOf([&] { enc->TransformBlockTo(data, 0, 32, out, 0); }), bad);
  EXPECT_EQ(ErrorOf([&] { enc->SetIV(data, 30, 4); }), bad);
  EXPECT_EQ(ErrorOf([&] { enc->SetExpectedTag(data, 20, 16); }), bad);
  EXPECT_EQ(ErrorOf([&] { enc->ComputeAuthTag(tag, data, 31, 2); }), bad);
  EXPECT_EQ(data, plain);
  EXPECT_EQ(c->IVBytes(), kIV);
  EXPECT_EQ(c->FeedbackBytes(), kIV);
}

}  // namespace
}  // namespace tavrin::testing
