// The parameter sets of RSASSA-PSS signatures and RSAES-OAEP encryption
// (RFC 8017, A.2.1 and A.2.3), decoded from and encoded to their DER form.
// Invariants: the mask generation function is MGF1 (any other is refused
// when decoding); Encode writes only what differs from the defaults, so a
// parameter set at its defaults encodes to no bytes; a Decode that fails
// leaves the object unchanged; LabelHash is either empty or the digest of
// the empty label under the current HashAlgorithm.
#pragma once

#include <cstdint>
#include <string>

#include "base/kq_base_utils.h"
#include "base/rtl_classes.h"
#include "base/rtl_types.h"

namespace tavrin {

// The object identifier of MGF1, the only mask generation function.
inline constexpr const char* KqMGF1OID = "1.2.840.113549.1.1.8";

class TKqPSSParams : public TObject {
 public:
  TAVRIN_CLASS(TKqPSSParams, TObject)

  TKqPSSParams() = default;
  TKqPSSParams(const TKqPSSParams&) = delete;
  TKqPSSParams& operator=(const TKqPSSParams&) = delete;

  void SetDefaults();
  // Copies every field; a null Source raises EKqError 2.
  void Assign(const TKqPSSParams* Source);
  // RSASSA-PSS-params DER. Empty bytes raise EKqError 2, bytes that are not
  // such parameters 167, a mask function other than MGF1 217, a hash the
  // algorithm factory does not know 18.
  void Decode(const TBytes& Bytes);
  TBytes Encode() const;
  // Whether a signature under Used keeps within these settings taken as a
  // key's restriction (RFC 4055 3.1): the same hash and mask function, and
  // a salt at least this long.
  bool Permits(const TKqPSSParams& Used) const noexcept;

  TKqHashAlgorithm HashAlgorithm = haSHA1;
  std::string MaskGenAlgorithm = KqMGF1OID;
  TKqHashAlgorithm MaskGenHashAlgorithm = haSHA1;
  int32_t SaltLength = 20;
  // 0 stands for the default trailer (0xBC) and is never written.
  int32_t TrailerField = 0;
};

class TKqOAEPParams : public TObject {
 public:
  TAVRIN_CLASS(TKqOAEPParams, TObject)

  TKqOAEPParams() = default;
  TKqOAEPParams(const TKqOAEPParams&) = delete;
  TKqOAEPParams& operator=(const TKqOAEPParams&) = delete;

  void SetDefaults();
  // Copies every field; a null Source raises EKqError 2.
  void Assign(const TKqOAEPParams* Source);
  // RSAES-OAEP-params DER (the label source is not read: the label is
  // always empty). Errors as TKqPSSParams::Decode.
  void Decode(const TBytes& Bytes);
  TBytes Encode() const;

  TKqHashAlgorithm GetHashAlgorithm() const noexcept { return HashAlgorithm; }
  // A different hash drops the cached label hash.
  void SetHashAlgorithm(TKqHashAlgorithm Algorithm);
  // The digest of the empty label under HashAlgorithm, computed on first use.
  TBytes GetLabelHash();

  std::string MaskGenAlgorithm = KqMGF1OID;
  TKqHashAlgorithm MaskGenHashAlgorithm = haSHA1;

 private:
  TKqHashAlgorithm HashAlgorithm = haSHA1;
  TBytes LabelHash;
};

}  // namespace tavrin
