// Field value encryption in the provider record set: binding the encryptor's
// methods to the fields named in EncryptedFields, decrypting the fields of
// each fetched record in place, and the per-record bits that tell a value
// decrypted from the server from one the application wrote.
// Invariants: a field is Encrypted exactly when its methods are bound, and
// its DecryptedBitIndex is then its rank among the encrypted fields (the
// record layout reserves one bit per encrypted field); data type mapping
// never applies to such a field. A value that does not carry the stored
// form's tag is left as it came.
#include <cstring>
#include <string>

#include "access/cr_encryptor.h"
#include "access/cr_record_set.h"
#include "access/sql_info.h"
#include "base/ascii.h"
#include "base/byte_conv.h"
#include "base/secure_wipe.h"
#include "memdata/blob.h"
#include "typemap/map_rules.h"

namespace tavrin {

namespace {

// Gives nullptr for a null pointer and for a descriptor that is not a TCRFieldDesc, so callers
// test the result and skip such fields.
TCRFieldDesc* CRField(TFieldDesc* Field) {
  return Field && Field->InheritsFrom(TCRFieldDesc::StaticClassInfo()) ? static_cast<TCRFieldDesc*>(Field) : nullptr;
}

const TCRFieldDesc* CRField(const TFieldDesc& Field) {
  return Field.InheritsFrom(TCRFieldDesc::StaticClassInfo()) ? static_cast<const TCRFieldDesc*>(&Field) : nullptr;
}

// An empty name never matches, so a field whose ActualName is empty cannot be picked up through an
// empty list entry.
bool InNames(const TStringList& Names, const std::string& Name) {
  if (Name.empty()) return false;
  for (int i = 0; i < Names.Count(); ++i)
    if (SameTextAscii(Names.Strings(i), Name)) return true;
  return false;
}

// The server type's name for the refusal, the data type number without one.
std::string TypeNameOf(const TCRFieldDesc& Field) {
  if (const TDBTypeInfo* info = DBTypeInfos().FindTypeInfo(static_cast<uint16_t>(Field.DBType)))
    return info->Name;
  return std::to_string(Field.DataType());
}

}  // namespace

// The tests rely on the numeric order of the dt constants: a constant inserted inside one of the
// ranges becomes encryptable without a change here, and DecryptRecord then needs a case for
// whatever GetEncryptionDataType maps it to.
bool TCRRecordSet::CanEncryptDataType(TDataType DataType) const {
  return (DataType >= dtString && DataType <= dtExtWideString) || DataType == dtVarBytes ||
         (DataType >= dtExtVarBytes && DataType <= dtWideMemo);
}

bool TCRRecordSet::IsEncryptedFieldName(const std::string& Name) const {
  if (EncryptedFields.empty()) return false;
  TStringList names;
  KeysSQLInfo().TextToNames(EncryptedFields, names);
  return InNames(names, Name);
}

void TCRRecordSet::InitFieldsEncryption() {
  // Everything is reset before the early return below, so a call without an encryptor or a field
  // list unbinds what an earlier call had bound.
  encryptedFieldCount_ = 0;
  for (TObject* obj : Fields()) {
    if (TCRFieldDesc* f = CRField(static_cast<TFieldDesc*>(obj))) {
      f->Encrypted = false;
      f->DecryptedBitIndex = -1;
      f->EncryptionMethod = nullptr;
      f->DecryptionMethod = nullptr;
    }
  }
  if (!Encryptor || EncryptedFields.empty()) return;
  TStringList names;
  KeysSQLInfo().TextToNames(EncryptedFields, names);
  int32_t counter = 0;
  for (TObject* obj : Fields()) {
    TCRFieldDesc* f = CRField(static_cast<TFieldDesc*>(obj));
    if (!f || !(InNames(names, f->Name) || InNames(names, f->ActualName))) continue;
    // A listed field that cannot be encrypted is refused before its methods are bound, rather than
    // passed over and left in plain form.
    if (f->FieldDescKind != fdkData || !CanEncryptDataType(f->DataType())) RaiseEncryptionNotSupported(TypeNameOf(*f));
    f->EncryptionMethod = TCREncryptorUtils::GetEncryptionMethod(Encryptor);
    f->DecryptionMethod = TCREncryptorUtils::GetDecryptionMethod(Encryptor);
    f->Encrypted = true;
    // Ranks follow the order of Fields(), not of the name list: with fields A, B, C and the list
    // "C and A", A gets 0, C gets 1 and B keeps -1.
    f->DecryptedBitIndex = counter++;
  }
  encryptedFieldCount_ = counter;
}

bool TCRRecordSet::IsSmartFetchPrefetchedField(const TCRFieldDesc& Field) const {
  // The key-only statement reads the key fields and the prefetched ones.
  if (PrefetchedFields.empty()) return false;
  // Key fields count only when the list is not empty. With an empty list even a key field gives
  // false, and DecryptRecord in state 2 then skips it.
  if (Field.IsKey) return true;
  TStringList names;
  KeysSQLInfo().TextToNames(PrefetchedFields, names);
  return InNames(names, Field.Name);
}

bool TCRRecordSet::IsFieldDecrypted(const TFieldDesc& Field, const void* RecBuf) const {
  const TCRFieldDesc* f = CRField(Field);
  // Index -1 marks a field that is not encrypted; the upper bound keeps the read inside the bytes
  // reserved for the bits.
  if (!f || !RecBuf || f->DecryptedBitIndex < 0 || f->DecryptedBitIndex >= encryptedFieldCount_) return false;
  const int32_t bit = f->DecryptedBitIndex;
  // Bit 10, for example, is bit 2 of the second byte: 10 / 8 = 1 and 10 % 8 = 2.
  return (static_cast<const uint8_t*>(RecBuf)[DecryptedBitsOffset + bit / 8] >> (bit % 8)) & 1u;
}

void TCRRecordSet::SetFieldDecrypted(const TFieldDesc& Field, void* RecBuf, bool Value) {
  if (encryptedFieldCount_ == 0) return;  // every SetNull passes here
  const TCRFieldDesc* f = CRField(Field);
  if (!f || !RecBuf || f->DecryptedBitIndex < 0 || f->DecryptedBitIndex >= encryptedFieldCount_) return;
  const int32_t bit = f->DecryptedBitIndex;
  uint8_t& byte = static_cast<uint8_t*>(RecBuf)[DecryptedBitsOffset + bit / 8];
  const auto mask = static_cast<uint8_t>(1u << (bit % 8));
  byte = Value ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

// AddFetchedRows passes the number of filled items, so the free tail is not touched, and calls
// this before ProcessFetchedBlock, so IsItemOmitted runs on records that are already decrypted.
void TCRRecordSet::DecryptBlockRecords(PBlockHeader Block, int32_t Count) {
  if (!Encryptor || encryptedFieldCount_ == 0) return;
  for (int32_t i = 0; i < Count; ++i) DecryptRecord(BlockItem(Block, i));
}

void TCRRecordSet::DecryptRecord(PItemHeader Item) {
  if (!Encryptor) throw EAssertionFailed("Assertion failure (CRAccess): no encryptor");
  auto* rec = static_cast<uint8_t*>(TBlockManager::GetRecordBuf(Item));
  // Fields skipped below must read as not decrypted, whatever the record memory held before. Eight
  // fields need one byte, nine need two ((9 - 1) / 8 + 1). The guard matters because a count of 0
  // would still give one byte, which is not reserved.
  if (encryptedFieldCount_ > 0) std::memset(rec + DecryptedBitsOffset, 0, static_cast<size_t>((encryptedFieldCount_ - 1) / 8 + 1));
  for (TObject* obj : Fields()) {
    TCRFieldDesc* f = CRField(static_cast<TFieldDesc*>(obj));
    if (!f || !f->DecryptionMethod) continue;
    if (SmartFetchState == 2 && f->FieldDescKind == fdkData && !IsSmartFetchPrefetchedField(*f)) continue;
    if (TMemData::GetNull(*f, rec)) continue;

    const TDataType kind = GetEncryptionDataType(f->DataType());
    uint8_t* cell = rec + f->DataOffset;
    void* data = nullptr;
    uint16_t carried = 0;
    uint32_t length = 0;
    TBlob* blob = nullptr;
    TBytes memo;
    // Declared after memo, so it is destroyed first, while the buffer still exists, also when the
    // loop continues or an exception leaves it.
    TWipeBytesOnExit wipeMemo(memo);
    switch (kind) {
      case dtString: case dtExtString: case dtWideString: case dtExtWideString:
      case dtBytes: case dtVarBytes: case dtExtVarBytes:
        // The 16-bit length lies at Offset, apart from the cell at DataOffset. The cell holds the
        // value itself or, for the Ext types, a pointer to it. For wide strings the length counts
        // characters.
        length = Marshal::ReadUInt16(rec, f->Offset);
        data = (kind == dtExtString || kind == dtExtWideString || kind == dtExtVarBytes) ? Marshal::ReadIntPtr(cell)
                                                                                            : cell;
        // Ext kinds fold into their base type, since data already points at the content. The
        // comparisons depend on the order of the dt constants.
        carried = (kind <= dtExtString) ? dtString : (kind <= dtExtWideString ? dtWideString : dtBytes);
        break;
      case dtBlob:
        blob = GetBlob(*f, rec);
        length = static_cast<uint32_t>(GetBlobSize(*f, rec));
        // The method receives the TBlob object here, not its bytes, which is why only the empty
        // result needs handling after the call.
        data = blob;
        carried = dtBlob;
        break;
      case dtMemo: case dtWideMemo:
        blob = GetBlob(*f, rec);
        memo = blob->GetAsBytes();
        carried = blob->IsUnicode() ? dtWideMemo : dtMemo;
        length = static_cast<uint32_t>(blob->IsUnicode() ? memo.size() / 2 : memo.size());
        data = memo.data();
        break;
      default:
        RaiseEncryptionNotSupported(std::to_string(kind));
    }
    if (length == 0 || data == nullptr) continue;

    TCRDecryptedDataType result = ddtNonEncrypted;
    // length goes in as the stored length, in characters for wide types, and comes back in bytes;
    // the branches below depend on that change of unit.
    f->DecryptionMethod(data, carried, length, result);
    if (result != ddtNonEncrypted) {
      switch (kind) {
        case dtString: case dtExtString:
          Marshal::WriteUInt16(rec, f->Offset, static_cast<uint16_t>(length));
          static_cast<uint8_t*>(data)[length] = 0;
          break;
        case dtWideString: case dtExtWideString:
          Marshal::WriteUInt16(rec, f->Offset, static_cast<uint16_t>(length / 2));
          // Halving and doubling keeps the terminator on a character boundary: 10 bytes store
          // length 5 and a zero at offset 10, and an odd 11 gives the same.
          Marshal::WriteUInt16(data, static_cast<int32_t>(length / 2 * 2), 0);
          break;
        case dtBytes: case dtVarBytes: case dtExtVarBytes:
          Marshal::WriteUInt16(rec, f->Offset, static_cast<uint16_t>(length));
          break;
        case dtBlob:
          if (length == 0) blob->GetData()->Clear();
          break;
        default: {  // memos: rewritten below the rollback machinery
          TCRBlobData& content = *blob->GetData();
          // Emptied first, so that a result shorter than the stored form leaves no tail of it
          // behind.
          content.Truncate(0);
          if (length > 0) content.Write(0, static_cast<int32_t>(length), memo.data());
          break;
        }
      }
    }
    // Only ddtDecrypted sets the bit; a value that came unencrypted or failed to decrypt keeps it
    // clear.
    SetFieldDecrypted(*f, rec, result == ddtDecrypted);
    // A failed value with nothing left becomes null; one with a remaining length stays in the
    // record as the method left it.
    if (result == ddtError && length == 0) SetNull(*f, rec, true);
  }
}

}  // namespace tavrin
