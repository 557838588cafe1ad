// Small invertible ciphers for testing the cipher framework on its own:
//  - TToyCipher16 / TToyCipher8: keyed byte-mixing block ciphers (16- and
//    8-byte blocks, keys of 16, 24 or 32 bytes), E != D so a mode that calls
//    the wrong direction shows;
//  - TToyStream: a key-stream cipher with input block size 1 (the RC4 role);
//  - TToyAead: TToyCipher16 with a toy authenticator behind the four hooks,
//    logging every hook, block call and counter step;
//  - TToyAeadPipelined: TToyAead whose TransformRun handles whole runs its own
//    way (all key streams first, CBC decryption backwards), to check that the
//    bulk hook's contract is enough for a pipelining cipher.
// None of them is secure; they only have to be invertible and key-dependent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/cipher/symmetric_algorithm.h"

namespace tavrin::testing {

// Exposes the protected state of a cipher class to the tests.
template <class Base>
class TExposed : public Base {
 public:
  using Base::Base;
  const TBytes& IVBytes() const { return this->IV; }
  const TBytes& FeedbackBytes() const { return this->Feedback; }
  const TBytes& ScratchBytes() const { return this->Scratch; }
  const TBytes& KeyScheduleBytes() const { return this->KeySchedule; }
  const TBytes& TagBytes() const { return this->Tag; }
  const TBytes& AuthDataBytes() const { return this->AuthData; }
  bool TransformBound() const { return this->TransformMethod.Assigned(); }
};

class TToyCipher16 : public TSymmetricAlgorithm {
 public:
  TAVRIN_CIPHER_CLASS(TToyCipher16, TSymmetricAlgorithm)
  TToyCipher16() : TToyCipher16(StaticClassType()) {}
  static void GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) override;

  // The block transform on its own, for computing expected results.
  void RawEncrypt(uint8_t* block) const;
  void RawDecrypt(uint8_t* block) const;

  // Counts objects alive, to check reference counting.
  static int Alive;

 protected:
  explicit TToyCipher16(const TSymmetricAlgorithmClass& cls);
  ~TToyCipher16() override;
};

class TToyCipher8 : public TToyCipher16 {
 public:
  TAVRIN_CIPHER_CLASS(TToyCipher8, TToyCipher16)
  TToyCipher8() : TToyCipher16(StaticClassType()) {}
  static void GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);

 protected:
  ~TToyCipher8() override = default;
};

// Keys of 5 to 256 bytes; any length in every mode.
class TToyStream : public TSymmetricAlgorithm {
 public:
  TAVRIN_CIPHER_CLASS(TToyStream, TSymmetricAlgorithm)
  TToyStream() : TSymmetricAlgorithm(StaticClassType()) {}
  static void GetAlgorithmInfo(int32_t& BlockSize, int32_t& KeyScheduleSize, TKeySizes& KeySizes);
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void DecryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override {
    EncryptBlock(Data, WordIndex, Count);
  }
  void ScheduleKey(const TBytes& Key, const uint8_t* IVBuffer) override;
  int32_t GetInputBlockSize() const override { return 1; }
  // Restarts the key stream as well.
  void ResetFeedback() override;

 protected:
  ~TToyStream() override = default;

 private:
  uint64_t state_ = 0;
};

class TToyAead : public TToyCipher16 {
 public:
  TAVRIN_CIPHER_CLASS(TToyAead, TToyCipher16)
  TToyAead() : TToyCipher16(StaticClassType()) {}

  void InitAuthTable() override;
  void StartAuth() override;
  void UpdateAuth(const uint8_t* Data, int32_t Count) override;
  void FinishAuth(int32_t DataLength) override;
  void EncryptBlock(uint8_t* Data, int32_t WordIndex, int32_t Count) override;
  void IncrementCounter() override;

  // "StartAuth", "UpdateAuth 16", "IncrementCounter", "EncryptBlock", ...
  std::vector<std::string> Log;
  // Every byte given to UpdateAuth, in order.
  TBytes Authenticated;

 protected:
  explicit TToyAead(const TSymmetricAlgorithmClass& cls) : TToyCipher16(cls) {}
  ~TToyAead() override = default;

 private:
  void Absorb(const uint8_t* data, size_t n);
  uint8_t h_[16] = {};
  uint8_t acc_[16] = {};
};

class TToyAeadPipelined : public TToyAead {
 public:
  TAVRIN_CIPHER_CLASS(TToyAeadPipelined, TToyAead)
  TToyAeadPipelined() : TToyAead(StaticClassType()) {}

  // Number of blocks handed to TransformRun, over all calls.
  int RunBlocks = 0;

 protected:
  ~TToyAeadPipelined() override = default;
  void TransformRun(TBlockRun Run, uint8_t* Data, int32_t Blocks) override;
};

using TToy16 = TExposed<TToyCipher16>;
using TToy8 = TExposed<TToyCipher8>;
using TToyStreamX = TExposed<TToyStream>;
using TToyAeadX = TExposed<TToyAead>;
using TToyAeadPipelinedX = TExposed<TToyAeadPipelined>;

// "<class name>: <message>" of the exception f raises, or "no error".
template <class F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.ClassName() + ": " + e.Message();
  }
  return "no error";
}

}  // namespace tavrin::testing
