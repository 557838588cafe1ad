// Column values of a TDS row into the record layout of the SQL Server
// record sets: the per-field copy (fixed values, money, decimals, dates,
// text converted into the client encoding, long values as blobs, variants,
// GUID text), the record-layout rules of those record sets (one-byte 8-bit
// integers, dtXML as a blob type) and their handling of blob and XML fields.
//
// TSqlRecordSetClass is the class-level part (buffer sizes, blob types, the
// TMSFieldDesc descriptor class) that the SQL Server record-set classes use;
// TTDSRecordValues is the per-record part the record set calls while it
// reads rows (it works on the record set's data object and command context).
//
// Invariants:
//  - nothing is ever written past a field's cell: text, bytes and GUID text
//    are cut to the field's length whatever length the server announces;
//  - a record owns one reference on each blob, variant object and heap
//    buffer its cells point at: storing a new one releases the old one;
//  - a value that cannot be decoded raises before anything of that field
//    is written except its null flag.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "access/cr_record_set.h"
#include "memdata/blob.h"
#include "memdata/data.h"
#include "mssql/ms_field_desc.h"
#include "tds/tds_token.h"

namespace tavrin {

class TTDS7CommandContext;

// "Field index out of range"
extern const char* const SFieldIndexOutOfRange;

// Bytes of a cell: 1 for dtInt8 and dtUInt8, otherwise the data model's size.
int32_t SqlRecordBufferSize(TDataType DataType, int32_t DataLen);
// dtXML and the data model's blob types.
bool SqlIsBlobDataType(TDataType DataType);

class TSqlRecordSetClass : public TCRRecordSetClass {
 public:
  using TCRRecordSetClass::TCRRecordSetClass;
  int32_t GetBufferSize(TDataType DataType, int32_t DataLen) const override {
    return SqlRecordBufferSize(DataType, DataLen);
  }
  bool IsBlobDataType(TDataType DataType) const override { return SqlIsBlobDataType(DataType); }
  const TFieldDescClass& GetFieldDescType() const override { return TMSFieldDesc::Class(); }
};

class TTDSRecordValues {
 public:
  // Data is the record set (its fields, string heap, trim options and null
  // flags); neither object is owned.
  TTDSRecordValues(TData& Data, TTDS7CommandContext& Context);
  virtual ~TTDSRecordValues() = default;
  TTDSRecordValues(const TTDSRecordValues&) = delete;
  TTDSRecordValues& operator=(const TTDSRecordValues&) = delete;

  // The fields CopyRowToRecord copies (every field that is not hidden and
  // has a column number) with their rowversion side, worked out once for a
  // block of rows instead of once per cell.
  struct TCopyField {
    const TFieldDesc* Field;
    const TMSFieldDesc* Stamp;
  };
  std::vector<TCopyField> CopyPlan();
  void CopyRowToRecord(const TTDSCellValues& Row, void* RecBuf, const std::vector<TCopyField>& Plan);
  void CopyRowToRecord(const TTDSCellValues& Row, void* RecBuf) { CopyRowToRecord(Row, RecBuf, CopyPlan()); }
  // One field from its cell of Row. Stamp: the field as a rowversion
  // column of a table (its value noted there), null for any other field.
  void CopyFieldValue(const TFieldDesc& Field, void* RecBuf, const TTDSCellValues& Row);
  void CopyFieldValue(const TFieldDesc& Field, void* RecBuf, const TTDSCellValues& Row, const TMSFieldDesc* Stamp);

  // Text into the record (zero-terminated) or into a string-heap buffer
  // whose address goes to Dest. Length: value bytes in; bytes (ANSI) or
  // characters (wide) out.
  virtual void ReadAnsiField(const TFieldDesc& Field, const TTDSFieldInfo& Info, const uint8_t* Data, void* Dest,
                             int32_t& Length);
  virtual void ReadWideField(const TFieldDesc& Field, const TTDSFieldInfo& Info, const uint8_t* Data, void* Dest,
                             int32_t& Length);
  virtual void ReadAnsiFieldToString(const TFieldDesc& Field, const TTDSFieldInfo& Info, const uint8_t* Data,
                                     void* Dest, int32_t& Length);
  virtual void ReadWideFieldToString(const TFieldDesc& Field, const TTDSFieldInfo& Info, const uint8_t* Data,
                                     void* Dest, int32_t& Length);
  // Characters in N value bytes, and the UTF-16 bytes of N value bytes.
  virtual int32_t CharCount(const TFieldDesc& Field, int32_t N) const;
  virtual int32_t WideByteCount(const TFieldDesc& Field, int32_t N) const;
  // The trim option for fixed-length (Fixed) or variable-length text.
  bool GetTrimOption(bool Fixed) const;

  // A new blob for the field (Unicode for dtWideMemo and dtXML, with its
  // rollback copy enabled); the caller holds the one reference.
  static TSharedRef<TBlob> CreateFieldBlob(const TFieldDesc& Field);
  // The record set's overrides call these first; false: not handled here,
  // the data model's own operation applies.
  bool CreateComplexField(void* RecBuf, const TFieldDesc& Field);
  bool FreeComplexField(void* RecBuf, const TFieldDesc& Field);
  // dtXML: the blob's text (or its rollback copy's with UseRollback) from
  // the cell at Source; false for other types.
  static bool GetDataAsVariant(const void* Source, TDataType DataType, bool UseRollback, Variant& Value);
  // The text of a character field of a record; empty for a null field.
  std::string GetFieldAsString(void* RecBuf, const TFieldDesc& Field);

  // GUID text with braces (the connection's option; true without one).
  bool GuidWithBraces = true;

 private:
  void StoreObject(const TFieldDesc& Field, void* RecBuf, TSharedObject* Obj);
  void StoreHeapBuf(const TFieldDesc& Field, void* RecBuf, void* Buf);

  TData& Data;
  TTDS7CommandContext& Context;
};

}  // namespace tavrin
