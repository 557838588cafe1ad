// One entry of a revocation list (TKqRevokedCertificate) and the owning list
// of them (TKqRevokedCertificates). An entry keeps the DER of its entry
// extensions as read and decodes them on first use.
// Invariants: SerialNumber is the upper-case hexadecimal of the serial
// INTEGER's content octets, as certificates write theirs; while the raw
// extension bytes are not empty the extension list has not been built yet,
// and once built the raw bytes are empty. An entry belongs to one thread at
// a time (the revocation list builds its entries under its own lock).
#pragma once

#include <memory>
#include <string>

#include "base/kq_collections.h"
#include "base/rtl_datetime.h"
#include "base/rtl_types.h"
#include "pki/x509/kq_extensions.h"
#include "pki/x509/kq_persistent_list.h"

namespace tavrin {

class TKqRevokedCertificate : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqRevokedCertificate, TKqPersistent)

  TKqRevokedCertificate() = default;
  // An entry read from a list: its extensions stay raw until asked for.
  TKqRevokedCertificate(std::string Serial, TDateTime Date, TBytes RawExtensions);
  TKqRevokedCertificate(const TKqRevokedCertificate&) = delete;
  TKqRevokedCertificate& operator=(const TKqRevokedCertificate&) = delete;

  std::unique_ptr<TKqPersistent> Clone() const override;
  // Serial number, revocation date and entry extensions of another entry
  // (the source's extensions decoded first); a null Source or another class
  // raises EKqError 6.
  void Assign(const TKqPersistent* Source) override;

  // Decodes the raw extensions on first use: bytes that are not an
  // Extensions sequence raise EKqError 167 and stay raw.
  // Reading is a const operation, hence the mutable members.
  TKqExtensions* GetCrlEntryExtensions() const;

  std::string SerialNumber;
  TDateTime RevocationDate = 0;

 private:
  mutable std::unique_ptr<TKqExtensions> extensions_ = std::make_unique<TKqExtensions>();
  mutable TBytes rawExtensions_;
};

class TKqRevokedCertificates : public TKqTypedPersistentList<TKqRevokedCertificate> {
 public:
  TAVRIN_CLASS(TKqRevokedCertificates, TKqPersistentObjectList)

  TKqRevokedCertificate* GetRevokedCertificate(int Index) const { return Item(Index); }
  // A null Value raises EKqError 2 and changes nothing.
  void SetRevokedCertificate(int Index, std::unique_ptr<TKqRevokedCertificate>&& Value) {
    SetTypedItem(Index, std::move(Value));
  }
};

}  // namespace tavrin
