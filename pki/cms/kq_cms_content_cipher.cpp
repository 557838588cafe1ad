// The content cipher of enveloped data (see kq_cms_content_cipher.h).
#include "pki/cms/kq_cms_content_cipher.h"

#include <algorithm>

#include "crypto/cipher_factory.h"

namespace tavrin {

namespace {

// The most one call of the cipher takes: a multiple of every block size.
constexpr size_t kCallLimit = size_t{1} << 30;

// One direction of the cipher over any count, in calls the cipher takes.
void RunPieces(TSymmetricAlgorithm& Cipher, void (TSymmetricAlgorithm::*Step)(uint8_t*, int32_t), uint8_t* Data,
               size_t Count) {
  for (size_t done = 0; done < Count;) {
    const size_t n = std::min(Count - done, kCallLimit);
    (Cipher.*Step)(Data + done, static_cast<int32_t>(n));
    done += n;
  }
}

}  // namespace

struct TKqCMSContentCipher::TImpl {
  TSymmetricAlgorithmPtr Cipher;
};

TKqCMSContentCipher::TKqCMSContentCipher(TKqSymmetricAlgorithm Algorithm, const TBytes& Key, const TBytes& IV)
    : impl_(std::make_unique<TImpl>()) {
  impl_->Cipher = CipherFactory::CreateCipher(Algorithm, Key, IV);
}

TKqCMSContentCipher::~TKqCMSContentCipher() = default;

void TKqCMSContentCipher::Encrypt(uint8_t* Data, size_t Count) {
  RunPieces(*impl_->Cipher, &TSymmetricAlgorithm::Encrypt, Data, Count);
}

void TKqCMSContentCipher::Decrypt(uint8_t* Data, size_t Count) {
  RunPieces(*impl_->Cipher, &TSymmetricAlgorithm::Decrypt, Data, Count);
}

int32_t TKqCMSContentCipher::GetBlockSize() const noexcept { return impl_->Cipher->GetBlockSize(); }

TKqSymmetricAlgorithm TKqCMSContentCipher::AlgorithmOfOID(const std::string& OID) {
  return CipherFactory::OIDToSymmetricAlgorithm(OID);
}

std::string TKqCMSContentCipher::OIDOfAlgorithm(TKqSymmetricAlgorithm Algorithm) {
  return CipherFactory::SymmetricAlgorithmToOID(Algorithm);
}

int32_t TKqCMSContentCipher::KeySize(TKqSymmetricAlgorithm Algorithm) { return CipherFactory::GetKeySize(Algorithm); }

int32_t TKqCMSContentCipher::BlockSize(TKqSymmetricAlgorithm Algorithm) {
  return CipherFactory::GetBlockSize(Algorithm);
}

}  // namespace tavrin
