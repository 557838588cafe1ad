// Algorithm identifiers (an OID with the DER of its parameters), the
// signature variant that derives its hash, padding and RSASSA-PSS settings
// from the OID, and an owning list of identifiers.
// Invariants: Parameters is empty or one complete DER element (tag and
// length included); Changed runs after every change of Algorithm or
// Parameters; a read-only identifier (and its Algorithm) refuses every
// change with EKqError 219, except ReadFromLexem, which its owner calls to
// fill it and which restores the flag on every path.
#pragma once

#include <memory>

#include "base/kq_collections.h"
#include "base/rtl_classes.h"
#include "base/rtl_types.h"
#include "pki/x509/kq_oid.h"
#include "pki/x509/kq_padding_mode.h"
#include "pki/x509/kq_persistent_list.h"
#include "pki/x509/kq_rsa_params.h"

namespace tavrin {

class TKqLexemInfo;
class TKqASN1AlgorithmIdentifier;

// The class reference of algorithm identifiers: Create is the virtual
// constructor, so a reader can fill an identifier of the caller's class.
using TKqASN1AlgorithmIdentifierClass = TClassRef<TKqASN1AlgorithmIdentifier>;

class TKqASN1AlgorithmIdentifier : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqASN1AlgorithmIdentifier, TKqPersistent)

  TKqASN1AlgorithmIdentifier() = default;
  TKqASN1AlgorithmIdentifier(const TKqASN1AlgorithmIdentifier&) = delete;
  TKqASN1AlgorithmIdentifier& operator=(const TKqASN1AlgorithmIdentifier&) = delete;

  static const TKqASN1AlgorithmIdentifierClass& Class() {
    return TKqASN1AlgorithmIdentifierClass::Of<TKqASN1AlgorithmIdentifier>();
  }
  virtual const TKqASN1AlgorithmIdentifierClass& GetClass() const { return Class(); }

  // Always a plain TKqASN1AlgorithmIdentifier, whatever this object's class.
  std::unique_ptr<TKqPersistent> Clone() const override;
  // Algorithm and Parameters of another identifier (of any identifier
  // class); a null Source or another class raises EKqError 6.
  void Assign(const TKqPersistent* Source) override;

  const TKqOId& GetAlgorithm() const noexcept { return *Algorithm; }
  const TBytes& GetParameters() const noexcept { return Parameters; }

  // Empty algorithm, no parameters.
  void Clear();
  // rsaEncryption with a DER NULL as parameters.
  void SetRSAEncryption();
  // Algorithm assigned from OId (the parameters stay).
  void SetAlgorithm(const TKqOId& OId);
  // Bytes: one complete DER element, or empty for none.
  void SetParameters(const TBytes& Bytes);
  // Reads an AlgorithmIdentifier element (a SEQ with "Algorithm" OID and an
  // optional "Parameters"), read-only or not.
  void ReadFromLexem(TKqLexemInfo& Element);
  // Fills such an element for building: "Algorithm" with the OID text and
  // "Parameters" with their encoding, left absent when there are none.
  void WriteToLexem(TKqLexemInfo& Element) const;

  bool GetReadOnly() const noexcept { return ReadOnly; }
  // Sets the flag of the identifier and of its Algorithm.
  void SetReadOnly(bool Flag) noexcept;
  void CheckReadOnly() const;

 protected:
  // Runs after each change; nothing here.
  virtual void Changed() {}

 private:
  std::unique_ptr<TKqOId> Algorithm = std::make_unique<TKqOId>();
  TBytes Parameters;
  bool ReadOnly = false;
};

// The kind of key a signature algorithm is made with; sktNone for an
// algorithm no key signs with (X25519) and for an unknown one.
enum TKqSignatureKeyType : uint8_t { sktNone, sktRSA, sktDSA, sktECDSA, sktEd25519 };

// A signature algorithm identifier: the OID decides HashAlgorithm,
// PaddingMode and KeyType, and for RSASSA-PSS the parameters decide
// PSSParams (whose hash, not HashAlgorithm, is then the message hash).
// Invariant: after a change these four describe the current OID, or the
// change raised EKqError 18 (an OID outside the signature table, the empty
// one included) and they hold haNone, pmNone, sktNone and default PSS
// settings.
class TKqSignatureAlgorithmIdentifier : public TKqASN1AlgorithmIdentifier {
 public:
  TAVRIN_CLASS(TKqSignatureAlgorithmIdentifier, TKqASN1AlgorithmIdentifier)

  TKqSignatureAlgorithmIdentifier() = default;

  static const TKqASN1AlgorithmIdentifierClass& Class() {
    return TKqASN1AlgorithmIdentifierClass::Of<TKqSignatureAlgorithmIdentifier>();
  }
  const TKqASN1AlgorithmIdentifierClass& GetClass() const override { return Class(); }

  TKqHashAlgorithm GetHashAlgorithm() const noexcept { return HashAlgorithm; }
  TKqPaddingMode GetPaddingMode() const noexcept { return PaddingMode; }
  TKqSignatureKeyType GetKeyType() const noexcept { return KeyType; }
  const TKqPSSParams& GetPSSParams() const noexcept { return *PSSParams; }

 protected:
  void Changed() override;

 private:
  TKqHashAlgorithm HashAlgorithm = haNone;
  TKqPaddingMode PaddingMode = pmNone;
  TKqSignatureKeyType KeyType = sktNone;
  std::unique_ptr<TKqPSSParams> PSSParams = std::make_unique<TKqPSSParams>();
};

class TKqASN1AlgorithmIdentifiers : public TKqTypedPersistentList<TKqASN1AlgorithmIdentifier> {
 public:
  TAVRIN_CLASS(TKqASN1AlgorithmIdentifiers, TKqPersistentObjectList)

  TKqASN1AlgorithmIdentifier* GetIdentifier(int Index) const { return Item(Index); }
  void SetIdentifier(int Index, std::unique_ptr<TKqASN1AlgorithmIdentifier>&& Identifier) {
    SetTypedItem(Index, std::move(Identifier));
  }
};

}  // namespace tavrin
