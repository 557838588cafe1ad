// TCRFieldDesc, the field descriptor of provider record sets: the column's
// server type, length and scale, the mapping slots that make a field show a
// converted outside type, the encryption settings (methods bound to an
// encryptor and the field's bit in the decrypted-values area), the table the column
// comes from and its cached quoted names.
// Invariants: with MapConverter set the field's outside type and length are
// the converter's destination type and MapLength; without it the stored
// ones. MapRule, MapConverter and TableInfo are not owned.
#pragma once

#include <cstdint>
#include <string>

#include "access/cr_encryptor.h"
#include "access/param_desc.h"
#include "memdata/field_desc.h"

namespace tavrin {

class TCRMapRule;
class TCRTableInfo;
class TOnDemandConverter;
class TSQLInfo;

class TCRFieldDesc : public TFieldDesc {
 public:
  TAVRIN_CLASS(TCRFieldDesc, TFieldDesc)

  explicit TCRFieldDesc(TRecordSetClass RecordSetClass);
  ~TCRFieldDesc() override = default;

  static const TFieldDescClass& Class() { return TFieldDescClass::Of<TCRFieldDesc>(); }

  uint16_t GetLength() const override;
  TDataType GetDataType() const override;
  // Inherited copy, then the server and mapping slots; Source must be a
  // TCRFieldDesc (EAssertionFailed otherwise).
  void Assign(const TFieldDesc& Source) override;

  // Data fields only: IsReadOnly makes a field read-only unless it belongs
  // to UpdatingTable; false clears ReadOnly and, for a field of another
  // table, Required.
  virtual void SetReadOnlyByTable(bool IsReadOnly, const TCRTableInfo* UpdatingTable);
  // Mode 0: quoted only where SQLInfo says it is needed; mode 1: always.
  // Built from ActualName on first use and cached per mode.
  virtual std::string GetQuotedName(const TSQLInfo& SQLInfo, int Mode);

  int16_t DBType = 0;
  int32_t DBLength = 0;
  int32_t DBScale = 0;
  TCRMapRule* MapRule = nullptr;
  int32_t MapLength = -1;
  int32_t MapScale = -1;
  bool MapHasValueLen = false;
  TOnDemandConverter* MapConverter = nullptr;
  // Encryption settings: filled by the encryption set-up of the record set
  // (Encrypted exactly when both methods are bound).
  bool Encrypted = false;
  int32_t DecryptedBitIndex = -1;  // bit in the decrypted-values area, -1 none
  TEncryptionMethod EncryptionMethod;
  TDecryptionMethod DecryptionMethod;
  TCRTableInfo* TableInfo = nullptr;
  std::string BaseColumnName;

 private:
  std::string quotedNames_[2];
  bool quotedNamesSet_[2] = {false, false};
};

}  // namespace tavrin
