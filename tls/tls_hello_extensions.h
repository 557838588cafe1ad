// Hello extensions as objects: the kinds with their wire types, the abstract
// extension with its class references (the virtual constructor and the kind
// of each class), the owning list TTLSHelloExtensions with the writer and
// reader of an extensions block, and the extensions whose body has a fixed
// format.
// Invariants: a list holds at most one extension of each kind (one per wire
// type for unknown extensions) and owns what it holds; an extension refused
// by Add stays with the caller; a block is read either whole or up to the
// failing extension, which is freed while those read before it stay; no
// length is ever written cut to its field (an over-long value raises); every
// body reader consumes exactly its extension's bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/cr_lists.h"
#include "base/kq_small_set.h"
#include "base/rtl_classes.h"
#include "base/rtl_types.h"
#include "tls/tls_messages.h"
#include "tls/tls_settings.h"

namespace tavrin {

enum TTLSExtensionType : uint8_t {
  etUnknown,
  etServerName,
  etMaxFragmentLength,
  etRecordSizeLimit,
  etExtendedMasterSecret,
  etSessionTicket,
  etSignatureAlgorithms,
  etCertificateStatusRequest,
  etSignedCertificateTimestamp,
  etApplicationLayerProtocolNegotiation,
  etTLSChannelId,
  etSupportedGroups,
  etEllipticCurvePointFormats,
  etRenegotiationIndication,
  etClientHelloPadding,
  etSupportedVersions,
  etPskKeyExchangeModes,
  etPreSharedKey,
  etEarlyData,
  etCookie,
  etSignatureAlgorithmsCert,
  etKeyShare,
  etPostHandshakeAuth,
  etGrease
};
inline constexpr size_t kTLSExtensionTypeCount = static_cast<size_t>(etGrease) + 1;

// The wire type of each kind; etUnknown and etGrease hold placeholders (the
// objects carry their own codes).
uint16_t TLSExtensionTypeCode(TTLSExtensionType Kind) noexcept;

enum TKqGreaseType : uint8_t {
  gtNone,
  gt0A0A,
  gt1A1A,
  gt2A2A,
  gt3A3A,
  gt4A4A,
  gt5A5A,
  gt6A6A,
  gt7A7A,
  gt8A8A,
  gt9A9A,
  gtAAAA,
  gtBABA,
  gtCACA,
  gtDADA,
  gtEAEA,
  gtFAFA
};
inline constexpr size_t kKqGreaseTypeCount = static_cast<size_t>(gtFAFA) + 1;
// The 16-bit value (RFC 8701) a GREASE type stands for; gtNone gives 0.
uint16_t GreaseTypeValue(TKqGreaseType Type) noexcept;
// Whether Code is one of the 16 GREASE values.
bool IsGreaseValue(uint16_t Code) noexcept;

enum TKqMaxFragmentLengthType : uint8_t { mfl_2_9, mfl_2_10, mfl_2_11, mfl_2_12 };
enum TKqECPointFormat : uint8_t { ecpfUncompressed, ecpfAnsiX962CompressedPrime, ecpfAnsiX962CompressedChar2 };
using TKqECPointFormats = TKqSmallSet<TKqECPointFormat>;
enum TKqPskKeyExchangeMode : uint8_t { kemPskOnly, kemPskWithECDHE };
using TKqPskKeyExchangeModes = TKqSmallSet<TKqPskKeyExchangeMode>;

class TTLSHelloExtension;

// A reference to an extension class: its virtual constructor and its kind.
class TTLSHelloExtensionClass : public TClassRef<TTLSHelloExtension> {
 public:
  TTLSHelloExtensionClass(const TClassInfo& Info, Factory Make, TTLSExtensionType Kind) noexcept
      : TClassRef(Info, Make), ExtensionType(Kind) {}

  const TTLSExtensionType ExtensionType;
};

// Declares an extension class's identity, class reference and kind inside
// its body (leaves the access at public).
#define TAVRIN_TLS_EXTENSION(Name, ParentClass, Kind)                                                  \
  TAVRIN_CLASS(Name, ParentClass)                                                                      \
  static const ::tavrin::TTLSHelloExtensionClass& Class() {                                            \
    static const ::tavrin::TTLSHelloExtensionClass c{StaticClassInfo(),                                \
                                                     &::tavrin::TTLSHelloExtensionClass::Construct<Name>, \
                                                     Kind};                                            \
    return c;                                                                                          \
  }                                                                                                    \
  const ::tavrin::TTLSHelloExtensionClass& GetClass() const override { return Class(); }

class TTLSHelloExtension : public TPersistent {
 public:
  TAVRIN_CLASS(TTLSHelloExtension, TPersistent)

  TTLSHelloExtension() = default;
  TTLSHelloExtension(const TTLSHelloExtension&) = delete;
  TTLSHelloExtension& operator=(const TTLSHelloExtension&) = delete;

  virtual const TTLSHelloExtensionClass& GetClass() const = 0;
  TTLSExtensionType GetExtensionType() const { return GetClass().ExtensionType; }
  // The wire type of the kind.
  virtual uint16_t GetExtensionTypeCode() const;
  // The extension_data; Entity is set before.
  virtual void WriteBody(THandshakeMessage& Message) = 0;
  // Parses the extension_data from a message whose read limit is the
  // extension's end.
  virtual void ReadBody(THandshakeMessage& Message) = 0;
  // False when the extension has nothing to carry and is left out of the
  // block (a client's server_name without a host name).
  virtual bool IsWritten() const { return true; }

  // A new object of this class with this one's content.
  std::unique_ptr<TTLSHelloExtension> Clone() const;

  TKqSSLConnectionEnd Entity = ceClient;

 protected:
  // Copies into an object of exactly this class through AssignFieldsTo;
  // any other target goes to the persistent base (which raises).
  void AssignTo(TPersistent& Dest) const override;
  virtual void AssignFieldsTo(TTLSHelloExtension& /*Dest*/) const {}
};

class TTLSHelloExtensions : public TObject {
 public:
  TAVRIN_CLASS(TTLSHelloExtensions, TObject)

  TTLSHelloExtensions() = default;
  TTLSHelloExtensions(const TTLSHelloExtensions&) = delete;
  TTLSHelloExtensions& operator=(const TTLSHelloExtensions&) = delete;

  int Count() const noexcept { return List.Count(); }
  TTLSHelloExtension* Items(int Index) const { return static_cast<TTLSHelloExtension*>(List.Items(Index)); }

  // The index of the new entry, or -1 for a second GREASE extension, which
  // stays with the caller. A second extension of a kind (of a wire type,
  // for unknown ones) raises EKqError seExtensionClassDuplicated and also
  // stays with the caller.
  int Add(std::unique_ptr<TTLSHelloExtension>&& Extension);
  // Clear, then a copy of each source extension of the same class.
  void Assign(const TTLSHelloExtensions& Source);
  void Clear() { List.Clear(); }

  // The first extension of the class or of a class derived from it.
  TTLSHelloExtension* Find(const TTLSHelloExtensionClass& Class) const;
  TTLSHelloExtension* FindOrAdd(const TTLSHelloExtensionClass& Class);
  // Frees and removes the first extension Find gives; nothing when none.
  void Remove(const TTLSHelloExtensionClass& Class);

  template <class T>
  T* Find() const {
    return static_cast<T*>(Find(T::Class()));
  }
  template <class T>
  T* FindOrAdd() {
    return static_cast<T*>(FindOrAdd(T::Class()));
  }
  template <class T>
  void Remove() {
    Remove(T::Class());
  }

  // The extensions block of a hello message (nothing at all for an empty
  // list). Reorders List (GREASE first, pre_shared_key last) and, for a
  // client, rebuilds the padding extension that brings a short ClientHello
  // to 512 bytes.
  static void WriteExtensions(TTLSHelloExtensions& List, THandshakeMessage& Message, TKqSSLConnectionEnd Entity,
                              TKqSSLProtocol Protocol);
  // Type, body length and body of one extension.
  static void WriteExtension(THandshakeMessage& Message, TTLSHelloExtension& Extension);
  // Parses an extensions block into List, adding to what it holds. A block
  // or an extension whose length leaves the bytes around it raises EKqError
  // seInvalidMessage; a body its reader does not consume exactly raises
  // seWrongExtensionData.
  static void ReadExtensions(TTLSHelloExtensions& List, THandshakeMessage& Message, TKqSSLConnectionEnd Entity);
  // The class for a wire type and the ordinal of its kind: the kind table
  // first, then any GREASE value; everything else TTLSUnknownExtension.
  static const TTLSHelloExtensionClass& ClassByCode(uint16_t Code, int& KindOrdinal);

 private:
  int IndexOfClass(const TTLSHelloExtensionClass& Class, int From) const;

  TCRObjectList List;
};

// ---------------------------------------------------------------------------
// Fixed-format extensions.

class TTLSUnknownExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSUnknownExtension, TTLSHelloExtension, etUnknown)

  uint16_t GetExtensionTypeCode() const override { return ExtensionTypeCode; }
  void WriteBody(THandshakeMessage& Message) override;
  void ReadBody(THandshakeMessage& Message) override;

  uint16_t ExtensionTypeCode = 0xFFFF;
  TBytes Data;

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;
};

// The host names a client asks for (RFC 6066). IP literals are never
// written (the RFC forbids them); a client whose list holds no host name
// leaves the extension out.
class TTLSServerNameExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSServerNameExtension, TTLSHelloExtension, etServerName)

  TTLSServerNameExtension() = default;

  void WriteBody(THandshakeMessage& Message) override;
  void ReadBody(THandshakeMessage& Message) override;
  bool IsWritten() const override;

  TStringList ServerNames;

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;
};

class TTLSMaxFragmentLengthExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSMaxFragmentLengthExtension, TTLSHelloExtension, etMaxFragmentLength)

  void WriteBody(THandshakeMessage& Message) override;
  void ReadBody(THandshakeMessage& Message) override;
  // 512, 1024, 2048 or 4096; 16384 for a value outside the enumeration.
  int32_t GetFragmentLength() const noexcept;

  TKqMaxFragmentLengthType MaxFragmentLength = mfl_2_9;

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;
};

class TTLSRecordSizeLimitExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSRecordSizeLimitExtension, TTLSHelloExtension, etRecordSizeLimit)

  static constexpr uint16_t kMinLimit = 64;
  static constexpr uint16_t kMaxLimit = 16385;

  void WriteBody(THandshakeMessage& Message) override;
  // A server takes a client's limit above 16385 as 16385 (RFC 8449: a
  // server must not refuse it).
  void ReadBody(THandshakeMessage& Message) override;
  uint16_t GetRecordSizeLimit() const noexcept { return RecordSizeLimit; }
  // 64 to 16385, else EKqError seWrongExtensionData.
  void SetRecordSizeLimit(uint32_t Value);

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;

 private:
  uint16_t RecordSizeLimit = 16384;
};

class TTLSExtendedMasterSecretExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSExtendedMasterSecretExtension, TTLSHelloExtension, etExtendedMasterSecret)

  void WriteBody(THandshakeMessage& /*Message*/) override {}
  void ReadBody(THandshakeMessage& Message) override;
};

class TTLSSessionTicketExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSSessionTicketExtension, TTLSHelloExtension, etSessionTicket)

  void WriteBody(THandshakeMessage& Message) override;
  void ReadBody(THandshakeMessage& Message) override;

  TBytes Ticket;

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;
};

// OCSP stapling asked for with no responder list and no request
// extensions; a server's acknowledgement is empty.
class TTLSCertificateStatusRequestExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSCertificateStatusRequestExtension, TTLSHelloExtension, etCertificateStatusRequest)

  void WriteBody(THandshakeMessage& Message) override;
  void ReadBody(THandshakeMessage& Message) override;
};

class TTLSSignedCertificateTimestampExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSSignedCertificateTimestampExtension, TTLSHelloExtension, etSignedCertificateTimestamp)

  void WriteBody(THandshakeMessage& /*Message*/) override {}
  void ReadBody(THandshakeMessage& Message) override;
};

class TTLSApplicationLayerProtocolNegotiationExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSApplicationLayerProtocolNegotiationExtension, TTLSHelloExtension,
                       etApplicationLayerProtocolNegotiation)

  TTLSApplicationLayerProtocolNegotiationExtension() = default;

  void WriteBody(THandshakeMessage& Message) override;
  void ReadBody(THandshakeMessage& Message) override;

  TStringList Protocols;

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;
};

class TTLSChannelIdExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSChannelIdExtension, TTLSHelloExtension, etTLSChannelId)

  void WriteBody(THandshakeMessage& /*Message*/) override {}
  void ReadBody(THandshakeMessage& Message) override;
};

class TTLSEllipticCurvePointFormatsExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSEllipticCurvePointFormatsExtension, TTLSHelloExtension, etEllipticCurvePointFormats)

  // Always offers the uncompressed format only.
  void WriteBody(THandshakeMessage& Message) override;
  void ReadBody(THandshakeMessage& Message) override;

  TKqECPointFormats PointFormats{ecpfUncompressed};

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;
};

class TTLSClientHelloPaddingExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSClientHelloPaddingExtension, TTLSHelloExtension, etClientHelloPadding)

  void WriteBody(THandshakeMessage& Message) override;
  void ReadBody(THandshakeMessage& Message) override;

  uint32_t PaddingLength = 0;

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;
};

// A GREASE extension (RFC 8701). A server reads any body; a client refuses
// a body of 2 bytes or more.
class TTLSGreaseExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSGreaseExtension, TTLSHelloExtension, etGrease)

  // Value is one of the 16 GREASE values, drawn uniformly.
  TTLSGreaseExtension();

  uint16_t GetExtensionTypeCode() const override { return Value; }
  void WriteBody(THandshakeMessage& /*Message*/) override {}
  void ReadBody(THandshakeMessage& Message) override;

  uint16_t Value;

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;
};

class TTLSEarlyDataExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSEarlyDataExtension, TTLSHelloExtension, etEarlyData)

  void WriteBody(THandshakeMessage& Message) override;
  void ReadBody(THandshakeMessage& Message) override;

  uint32_t MaxEarlyDataSize = 0;

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;
};

class TTLSSupportedVersionsExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSSupportedVersionsExtension, TTLSHelloExtension, etSupportedVersions)

  // A server writes TLS 1.3; a client lists TLS 1.3 (with the draft-28
  // code) and TLS 1.2 as Versions holds them, no other version.
  void WriteBody(THandshakeMessage& Message) override;
  void ReadBody(THandshakeMessage& Message) override;

  TKqSSLProtocols Versions;
  TKqSSLProtocol SelectedVersion = spSsl3;

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;
};

class TTLSPskKeyExchangeModesExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSPskKeyExchangeModesExtension, TTLSHelloExtension, etPskKeyExchangeModes)

  void WriteBody(THandshakeMessage& Message) override;
  void ReadBody(THandshakeMessage& Message) override;

  TKqPskKeyExchangeModes Modes{kemPskOnly, kemPskWithECDHE};

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;
};

class TTLSCookieExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSCookieExtension, TTLSHelloExtension, etCookie)

  void WriteBody(THandshakeMessage& Message) override;
  void ReadBody(THandshakeMessage& Message) override;

  TBytes Cookie;

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;
};

class TTLSPostHandshakeAuthExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSPostHandshakeAuthExtension, TTLSHelloExtension, etPostHandshakeAuth)

  void WriteBody(THandshakeMessage& /*Message*/) override {}
  void ReadBody(THandshakeMessage& Message) override;
};

}  // namespace tavrin
