// The small vocabulary the message-syntax classes share: how a certificate
// or an originator is named, which signed attributes are added without being
// asked for, how a whole message is written out, which kinds of recipient
// info exist, and the object identifiers these classes use, always as
// dotted text.
// Invariants: the enumerations keep their members in this order, because
// the ordinal is what is stored and compared; a TKqCMSIncludedAttributes is
// one byte with member n in bit n.
#pragma once

#include <cstdint>

#include "base/kq_small_set.h"

namespace tavrin {

enum TKqCMSSubjectIdentifierType : uint8_t {
  sitIssuerAndSerialNumber,
  sitSubjectKeyIdentifier,
  sitKeyIdentifier,
};

enum TKqCMSOriginatorIdentifierOrKeyType : uint8_t {
  oitIssuerAndSerialNumber,
  oitSubjectKeyIdentifier,
  oitPublicKeyInfo,
};

enum TKqCMSIncludedAttribute : uint8_t {
  ciaContentType,
  ciaMessageDigest,
  ciaSigningTime,
  ciaSMIMEAttribute,
};

using TKqCMSIncludedAttributes = TKqSmallSet<TKqCMSIncludedAttribute, uint8_t>;

enum TKqCMSEncoding : uint8_t {
  cePEM,
  ceSMIME,
  ceDER,
};

enum TKqCMSRecipientInfoType : uint8_t {
  ritKeyTransport,
  ritKeyAgreement,
  ritKEK,
  ritPassword,
  ritUnknown,
};

// The object identifiers of the message classes, as dotted text.
namespace cmsoid {
// Content types.
inline constexpr const char* kData = "1.2.840.113549.1.7.1";
inline constexpr const char* kSignedData = "1.2.840.113549.1.7.2";
inline constexpr const char* kEnvelopedData = "1.2.840.113549.1.7.3";
// Attribute types.
inline constexpr const char* kContentType = "1.2.840.113549.1.9.3";
inline constexpr const char* kMessageDigest = "1.2.840.113549.1.9.4";
inline constexpr const char* kSigningTime = "1.2.840.113549.1.9.5";
inline constexpr const char* kSMIMECapabilities = "1.2.840.113549.1.9.15";
// The digest (SHA-256) and content-encryption algorithm (DES-EDE3-CBC) a
// message uses when its caller names none.
inline constexpr const char* kDefaultDigest = "2.16.840.1.101.3.4.2.1";
inline constexpr const char* kDefaultContentEncryption = "1.2.840.113549.3.7";
}  // namespace cmsoid

}  // namespace tavrin
