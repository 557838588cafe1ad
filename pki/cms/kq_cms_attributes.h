// The attribute lists of messages: the signed and unsigned attributes of a
// signer (the unsigned list also holds the unprotected attributes of
// enveloped data), which differ from a plain attribute list only in the
// context tag of their encoding, and the S/MIME capabilities value, a list
// of algorithm OIDs each with its optional parameters.
// Invariants: items keep list order in both directions (no DER sorting), so
// a list read and encoded again gives the bytes read; a capability without
// parameters stays without them (no NULL is invented).
#pragma once

#include "base/rtl_types.h"
#include "pki/asn1/asn1_templates.h"
#include "pki/x509/kq_attributes.h"

namespace tavrin {

// [0] IMPLICIT SET OF Attribute.
class TKqCMSSignedAttributes : public TKqPKCS7Attributes {
 public:
  TAVRIN_CLASS(TKqCMSSignedAttributes, TKqPKCS7Attributes)

  TKqASN1Description GetDescription() const override { return asn1_SIGNED_ATTRS_DESC; }
};

// [1] IMPLICIT SET OF Attribute.
class TKqCMSUnsignedAttributes : public TKqPKCS7Attributes {
 public:
  TAVRIN_CLASS(TKqCMSUnsignedAttributes, TKqPKCS7Attributes)

  TKqASN1Description GetDescription() const override { return asn1_UNSIGNED_ATTRS_DESC; }
};

// The SMIMECapabilities value: one attribute per capability, with the
// capability's OID, the content octets of its parameters and their type
// (dtAny and no octets when it has none).
class TKqCMSSMIMEAttributes : public TKqASN1Attributes {
 public:
  TAVRIN_CLASS(TKqCMSSMIMEAttributes, TKqASN1Attributes)

  TKqCMSSMIMEAttributes() = default;
  // Created and filled by Decode.
  explicit TKqCMSSMIMEAttributes(const TBytes& Bytes) { Decode(Bytes); }

  // Bytes: the content octets of the SEQUENCE OF SMIMECapability (what an
  // attribute value of type SEQUENCE holds). Empty bytes raise EKqError 2,
  // bytes that are not capabilities 167; the list is replaced only when
  // every capability could be read.
  void Decode(const TBytes& Bytes);
  // The same form: the capabilities in list order.
  TBytes Encode() const;
};

}  // namespace tavrin
