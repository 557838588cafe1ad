// ICryptoTransform: the reference-counted interface through which the record
// and packet layers, key-file readers and CMS drive a symmetric cipher without
// knowing its class, and TCipherMode, the modes of operation.
//
// Every buffer range (Offset, Count) given through the interface is checked
// against its array; a range outside it raises "Invalid input arguments"
// before anything is changed.
#pragma once

#include <cstdint>

#include "base/rtl_intf.h"
#include "base/rtl_types.h"

namespace tavrin {

// cmGCM stands for the authenticated mode in general (AES-GCM, or the
// ChaCha20-Poly1305 AEAD for that cipher).
enum TCipherMode : uint8_t { cmECB = 0, cmCBC = 1, cmCTR = 2, cmGCM = 3 };

class ICryptoTransform : public virtual IInterface {
 public:
  // Transforms Count bytes of Buffer from Offset in place, encrypting or
  // decrypting as the last CreateEncryptor / CreateDecryptor of the object
  // chose.
  virtual void TransformBlock(TBytes& Buffer, int32_t Offset, int32_t Count) = 0;
  // Transforms InputCount bytes into OutputBuffer at OutputOffset; the input
  // is left as it is unless it is the same place. Returns InputCount.
  virtual int32_t TransformBlockTo(const TBytes& InputBuffer, int32_t InputOffset,
                                   int32_t InputCount, TBytes& OutputBuffer,
                                   int32_t OutputOffset) = 0;
  // Same as TransformBlock (no padding is ever added or removed).
  virtual void TransformFinalBlock(TBytes& Buffer, int32_t Offset, int32_t Count) = 0;
  virtual void SetIV(const TBytes& Buffer, int32_t Offset, int32_t Count) = 0;
  virtual void IncrementCounter() = 0;
  virtual void IncrementInvocationCounter() = 0;
  // Authenticates Count bytes without transforming them; Tag receives 16 bytes.
  virtual void ComputeAuthTag(TBytes& Tag, const TBytes& Buffer, int32_t Offset,
                              int32_t Count) = 0;
  virtual void SetAuthData(const TBytes& Bytes) = 0;
  virtual void SetAuthDataRange(const TBytes& Buffer, int32_t Offset, int32_t Count) = 0;
  virtual void SetExpectedTag(const TBytes& Buffer, int32_t Offset, int32_t Count) = 0;
  virtual TCipherMode GetMode() const = 0;
  virtual void SetMode(TCipherMode Mode) = 0;
  virtual void GetTag(TBytes& Tag) const = 0;
  virtual int32_t GetInputBlockSize() const = 0;
};

}  // namespace tavrin
