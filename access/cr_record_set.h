// TCRRecordSet, the database-neutral provider record set: a record cache
// (TMemData) that owns a command, opens by executing it, builds its field
// descriptors from the command's result and fills the cache block by block
// from the command's cursor. A provider derives from it, creates its
// command (CreateCommand, from its own constructor) and reads rows in
// InternalFetch.
// Invariants: the cursor state of the command decides whether more rows may
// come (csInactive and csFetched: none); a block handed to InternalFetch is
// either linked into the cache (its used items flagged 0xEE, the others
// 0xDD and on the free list) or given back, also when the fetch fails; in
// unidirectional mode one block is reused for every fetch and the complex
// values of its old records are released first, so memory stays at one
// block. FetchRows lies in 1..65535 once set (block item counts are 16-bit).
// Record layout: stored cells, null indicators, the assigned bits (only
// with AssignedBits), the decrypted bits (only with encrypted fields), the
// smart-fetch tail (only while smart fetch is active); the size is even.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/cr_command.h"
#include "access/cr_field_desc.h"
#include "base/rtl_classes.h"
#include "base/rtl_variant.h"
#include "memdata/mem_data.h"

namespace tavrin {

class TCRConnection;
class TCRMapRule;
class TCRMapRules;
class TFetchConverter;
class TOnDemandConverter;
class TCRTablesInfo;
class TCRRecordSet;
class TCREncryptor;
class TSQLGenerator;
struct TSmartFetchRuntime;

// "Query opening was canceled during data fetching"
inline constexpr const char* SOpeningWasCanceled = "Query opening was canceled during data fetching";
// "IndexFieldNames must be empty when UniDirectional is True"
inline constexpr const char* SIndexFieldNamesWithUniDirectional =
    "IndexFieldNames must be empty when UniDirectional is True";

using TOnBeforeFetchProc = TMethod<void(bool& Cancel)>;
using TOnAfterFetchProc = TMethod<void()>;
using TOnAfterOpenFetchProc = TMethod<void(bool Succeeded)>;
using TOnDataChangedProc = TMethod<void()>;
using TOnBeforeReopenProc = TMethod<void()>;
using TOnBeforeFetchValuesProc = TMethod<void(PItemHeader FirstItem, int32_t Count)>;
using TOnAfterFetchValuesProc = TMethod<void()>;
using TOnGetSmartFetchKeyOnlySQLProc = TMethod<void(std::string& SQL)>;

// Class reference of provider record sets: their descriptors are
// TCRFieldDesc.
class TCRRecordSetClass : public TDataClass {
 public:
  using TDataClass::TDataClass;
  const TFieldDescClass& GetFieldDescType() const override { return TCRFieldDesc::Class(); }
  // The virtual constructor, typed: a record set of the referenced class.
  std::unique_ptr<TCRRecordSet> CreateRecordSet() const;
};

class TCRRecordSet : public TMemData {
 public:
  TAVRIN_CLASS(TCRRecordSet, TMemData)

  TCRRecordSet();
  ~TCRRecordSet() override;

  static const TCRRecordSetClass& Class();
  const TDataClass& ClassType() const override { return Class(); }

  // ---- command ----
  TCRCommand* GetCommand() const noexcept { return command_.get(); }
  // Changes whenever SetCommand runs: lets a subclass keep what it derived
  // from the command (e.g. a cast) until the command is replaced.
  uint32_t CommandGeneration() const noexcept { return commandGeneration_; }
  // Takes ownership; null frees the command.
  void SetCommand(std::unique_ptr<TCRCommand> Command);
  TCRConnection* GetConnection() const;
  void SetConnection(TCRConnection* Value);
  void SetSQL(const std::string& Value);

  // ---- lifecycle ----
  void Prepare() override;
  void UnPrepare() override;
  void Reopen() override;
  bool IsFullReopenRequired() const override { return SmartFetchState != 0; }
  void ShareData(TData* Source) override;
  void FreeData() override;
  void CreateObjects() override;
  void FreeObjects() override;
  void Synchronize() override;
  void InitRecordSize() override;
  void InternalInitFieldDescs() override {}
  void InitFieldDescs() override;
  // Whether text goes as unicode; the connection keeps no such setting
  // here, so the base answers false and a provider answers its own.
  virtual bool IsUnicode() const;

  // ---- records ----
  bool GetNull(const TFieldDesc& FieldDesc, void* RecBuf) override;
  void SetNull(const TFieldDesc& FieldDesc, void* RecBuf, bool Value) override;
  virtual bool GetFieldAssigned(const TFieldDesc& FieldDesc, const void* RecBuf) const;
  virtual void SetFieldAssigned(const TFieldDesc& FieldDesc, void* RecBuf, bool Value);
  void InitRecord(void* RecBuf) override;
  void InitItem(PItemHeader Item) override;
  void DeleteItem(PItemHeader Item) override;
  void PutRecord(void* RecBuf) override;
  void GetNextRecord(void* RecBuf) override;
  void GetPriorRecord(void* RecBuf) override;
  void DeleteRecord() override;
  void RefreshFilter() override;
  void CheckIndexFieldNames() override;
  void SetIndexFieldNames(const std::string& Value) override;
  void SortItems() override;
  bool FetchMore(bool FetchBack) override { return Fetch(FetchBack); }

  // ---- fetching ----
  // One more block; true when rows came.
  virtual bool Fetch(bool FetchBack = false);
  virtual void FetchToEnd();
  // Asks a running open or fetch to stop before its next block; any thread.
  void BreakFetch() noexcept { BreakRequested.store(true); }
  virtual void ExecuteAndFetch(bool DisableInitFields);
  // Executes the command over parameter rows Offset .. Offset + Iters - 1.
  virtual void ExecCommandBatch(int32_t Iters, int32_t Offset);
  bool IsCommandFetchedAll() const;
  bool IsCursorCommand() const;

  // ---- properties ----
  virtual bool SetProp(int32_t Prop, const Variant& Value);
  virtual bool GetProp(int32_t Prop, Variant& Value);

  // ---- seams of key fields, smart fetch and encryption ----
  virtual bool SkipFieldTableAnalysis() const { return true; }
  virtual bool UseAlternateKeyFields() const { return false; }
  virtual bool IncludeIdentityInDataFields() const { return false; }
  virtual bool IsCaseSensitiveNames() const { return true; }
  // KeyFields or UpdatingTable changed: the key-field state starts over.
  virtual void KeyFieldsChanged();
  // Number of encrypted fields (their bits follow the assigned bits).
  virtual int32_t EncryptedFieldCount() const { return encryptedFieldCount_; }

  // ---- field value encryption (cr_record_set_encryption.cpp) ----
  // The encryptor (not owned; it must outlive the record set's open) and
  // the names of the fields it applies to (EncryptedFields).
  TCREncryptor* Encryptor = nullptr;
  // Decrypts the encrypted fields of a fetched item's record in place.
  virtual void DecryptRecord(PItemHeader Item);
  // DecryptRecord for the first Count items of a fetched block, when an
  // encryptor is attached.
  void DecryptBlockRecords(PBlockHeader Block, int32_t Count);
  virtual bool CanEncryptDataType(TDataType DataType) const;
  virtual TDataType GetEncryptionDataType(TDataType DataType) const { return DataType; }
  bool IsEncryptedFieldName(const std::string& Name) const;
  // The value in RecBuf came decrypted from the server (not written since).
  bool IsFieldDecrypted(const TFieldDesc& Field, const void* RecBuf) const;
  void SetFieldDecrypted(const TFieldDesc& Field, void* RecBuf, bool Value);
  TCRTablesInfo* GetTablesInfo() const noexcept { return tablesInfo_; }
  TCRMapRules& MapRules() const noexcept { return *mapRules_; }

  // ---- data type mapping (cr_record_set_mapping.cpp) ----
  // The converter and rule of a field (null and null when none applies).
  virtual TOnDemandConverter* GetFieldConverter(const TCRFieldDesc& Field, TCRMapRule*& Rule);
  // The rule search (field-name rules before server-type rules, the record
  // set's before the connection's) and the converter choice. FieldLength
  // and FieldScale are the field's own, for the same-type test.
  virtual TOnDemandConverter* FindConverter(const std::string& Name, TDataType DataType, uint16_t DBType,
                                            int32_t DBLength, int32_t DBScale, TCRMapRule*& Rule,
                                            int32_t FieldLength = -1, int32_t FieldScale = -1);
  // For a provider describing columns: the fetch converter to the type of
  // the rule for the column; null for an encrypted field or without a rule.
  TFetchConverter* GetMapFetchConverter(const std::string& Name, uint16_t DBType, int32_t DBLength,
                                        int32_t DBScale);
  // Mapped fields read through their converter (UseMapping) and write
  // through its back-converter; a failing conversion raises
  // EDataMappingError unless the rule ignores errors.
  void GetMappedFieldData(const TFieldDesc& FieldDesc, const void* Source, uint16_t& ValueLen, void* Dest,
                          bool UseMapping) override;
  void PutFieldData(const TFieldDesc& FieldDesc, void* Dest, uint16_t* ValueLen, const void* Source,
                    uint16_t SourceLen, bool DateFlag = false, bool NoRound = false) override;
  virtual void PutMappedFieldData(const TCRFieldDesc& Field, void* Dest, uint16_t* ValueLen, const void* Source,
                                  uint16_t SourceLen);
  // A mapped field's value as a new buffer of its mapped type (the caller
  // frees it with Marshal::FreeHGlobal; Native comes back false); any other
  // field's ValueAddress unchanged.
  virtual void* GetMappedValueBuffer(const TFieldDesc& FieldDesc, void* ValueAddress, uint16_t& Len,
                                     TDataType& DataType, bool& Fixed, bool& Native);
  void* PrepareFieldBuf(const TFieldDesc& FieldDesc, void* Source, uint16_t& ValueLen, TDataType& DataType,
                        bool& Fixed, bool& Native) override;
  // The record filled for every mapped read and write.
  TConvertInfo ConvertInfo;

  // ---- updating table, key, identity and data fields (cr_record_set_keys.cpp) ----
  using TCRFieldDescList = std::vector<TCRFieldDesc*>;
  // Supplies the ";"-separated key field names of a table.
  using TOnGetKeyFieldNames = TMethod<void(std::string& Names, const std::string& TableName, bool Flag)>;
  // Hears the tables and select-list columns of the query.
  using TAnalyseTablesProc = TMethod<void(const std::vector<TSQLObjectInfo>& Tables, TCRColumnsInfo& Columns)>;
  TCRTableInfo* GetUpdatingTableInfo() const;
  int32_t GetUpdatingTableIndex() const noexcept { return UpdatingTableIndex; }
  bool GetTablesFromUpdatingTable() const noexcept { return TablesFromUpdatingTable; }
  TCRFieldDesc* GetIdentityField() const noexcept { return IdentityField; }
  TCRFieldDesc* GetFirstKeyField() const noexcept { return FirstKeyField; }
  virtual void PrepareUpdatingTable();
  void PrepareUpdate();
  void GetKeyFieldDescs(TCRFieldDescList& Fields, bool Alternate = false);
  void GetDataFieldDescs(TCRFieldDescList& Fields, bool AllTables, bool IncludeAll = false);
  // Key fields first, data fields second.
  void GetKeyAndDataFieldDescs(std::array<TCRFieldDescList, 2>& Pair, bool AllTables, bool IncludeAll = false);
  void ParseFieldNames(TCRFieldDescList& Fields, const std::string& Names, bool RaiseIfNotFound);
  void ApplyReadOnlyByTable();
  virtual void DetectKeyFieldDescs(TCRFieldDescList& Fields, bool Alternate);
  virtual void DetectDataFieldDescs(TCRFieldDescList& Fields, bool AllTables, bool IncludeAll);
  virtual int32_t FindTableIndex(const std::string& /*Name*/) { return -1; }
  virtual void AnalyseFieldTables(const TAnalyseTablesProc& Callback);
  virtual void AssignFieldsToTables(TCRColumnsInfo& Columns, bool MultiTable, int32_t DefaultTableIndex,
                                    int32_t ColumnCount);
  virtual void DetectIdentityField();
  virtual void DetectKeyField();
  // The command's SQL information, or the process-wide one without a command.
  TSQLInfo& KeysSQLInfo() const;
  TOnGetKeyFieldNames OnGetKeyFieldNames;
  TMethod<void()> OnTablesAnalysed;
  // PrepareUpdate ran for this open; a close should clear it.
  bool UpdatingTablePrepared = false;

  // ---- smart fetch (cr_record_set_smart.cpp) ----
  // Keys first, the other values of a group of neighbouring rows when one
  // of them is first read. The owner sets SmartFetchState to a non-zero
  // value and binds SQLGenerator before the open. In the open state (3)
  // a cached item and the record copies made from it share the item's
  // complex values through one share entry that counts its holders; a
  // copy the caller keeps becomes a holder through AddRefRecordObjects and
  // gives its claim back through ReleaseRecordObjects before it is freed
  // and before the record set closes. A copy filled by navigation alone
  // is a borrowed view, valid until the next navigation.
  void CheckRecordValues(void* RecBuf, const TFieldDesc* Field) override;
  void AddRefRecordObjects(void* RecBuf) override;
  void ReleaseRecordObjects(void* RecBuf, bool KeepValues = false) override;
  // The object handle in a complex field, its group fetched first.
  void* GetFieldObjectPointer(const TFieldDesc& Field, void* RecBuf);
  // The query as the user set it while smart fetch runs, else the
  // command's text (what a generator service answers as the user's SQL).
  std::string GetSmartFetchUserSQL() const;
  // The tail of a smart-fetch record (valid only while the tail is laid out).
  uint8_t RecordSmartState(const void* RecBuf) const;
  int32_t RecordShareIndex(const void* RecBuf) const;
  PItemHeader RecordItemRef(const void* RecBuf) const;
  // Holders counted by a share entry (0 for a free or unknown entry).
  int32_t ShareHolders(int32_t Index) const;
  TSQLGenerator* SQLGenerator = nullptr;  // not owned
  TOnBeforeFetchValuesProc OnBeforeFetchValues;
  TOnAfterFetchValuesProc OnAfterFetchValues;
  TOnGetSmartFetchKeyOnlySQLProc OnGetSmartFetchKeyOnlySQL;

  // ---- the record-set option the owner forwards to the command ----
  void SetBooleanOption(bool Value) override;

  // Public state (read by providers and by the Python cursor).
  bool UniDirectional = false;
  int32_t FetchRows = 0;
  bool FetchAll = false;
  bool FetchAllLocked = false;
  bool LastBlockFetched = false;
  bool RecordSetFlag14 = true;
  bool StringsInRecord = true;
  bool RecordSetFlag37 = false;
  bool RecordSetFlag38 = false;
  uint8_t RecordSetValue39 = 0;
  bool RecordSetFlag30 = false;
  bool RecordSetFlag84 = false;
  bool RecordSetFlag85 = false;
  std::string EncryptedFields;
  std::string KeyFields;
  std::string UpdatingTable;
  std::string PrefetchedFields;
  bool LiveBlock = true;
  void* FetchBuffer = nullptr;
  int32_t FetchBufferSize = 0;
  TOnAfterOpenFetchProc OnAfterOpenFetch;
  TMethod<void()> OnOpenEvent2;  // reserved, never called here
  TOnBeforeFetchProc OnBeforeFetch;
  TOnAfterFetchProc OnAfterFetch;
  TOnDataChangedProc OnDataChanged;
  TOnBeforeReopenProc OnBeforeReopen;
  std::atomic<bool> BreakRequested{false};
  int32_t RowsFetched = 0;
  bool AssignedBits = false;
  int32_t AssignedBitsOffset = 0;
  bool InFetch = false;
  int32_t DecryptedBitsOffset = 0;
  int32_t SmartStateOffset = 0;
  int32_t ShareIndexOffset = 0;
  int32_t ItemRefOffset = 0;
  // Smart fetch: 0 off, 1 describing, 2 reading the keys, 3 open (rows
  // read by key on access). The owner sets it non-zero before the open.
  int32_t SmartFetchState = 0;
  // The record flags every new item of this record set receives (the
  // connection's prRecordFlag34).
  uint8_t RecordFlags = 0;

 protected:
  using TMemData::InternalOpen;
  void InternalPrepare() override;
  void InternalUnPrepare() override;
  void InternalOpen() override { InternalOpen(false); }
  virtual void InternalOpen(bool DisableInitFields);
  void InternalClose() override;

  // The provider creates its command and hands it to SetCommand; called
  // from the provider's constructor.
  virtual void CreateCommand() = 0;
  virtual bool CommandReturnsCursor() const;
  // The kind of the command's statement; the provider that runs it knows.
  virtual TCommandType GetCommandType() const { return ctUnknown; }
  // The provider's row buffer: allocate it with Marshal::AllocHGlobal
  // (FreeFetchBuffer gives it back with Marshal::FreeHGlobal).
  virtual void AllocFetchBuffer() {}
  virtual void FreeFetchBuffer();
  // Reads up to the block's item count of rows into the block's records
  // (BlockRecord) and reports how many.
  virtual void InternalFetch(PBlockHeader Block, bool FetchBack, int32_t& Fetched);
  virtual void AfterFetchBlock(PBlockHeader /*Block*/, bool /*FetchBack*/) {}
  virtual void AfterFetchEnd(bool /*FetchBack*/) {}
  // True swallows the error of a block fetch.
  virtual bool ProcessFetchError(const std::exception& /*E*/) { return false; }
  virtual bool CanFetch(bool /*FetchBack*/) { return true; }
  virtual bool FetchBlock(bool FetchBack);
  virtual void InitBlock(PBlockHeader Block);
  virtual bool ReuseBlock() { return false; }
  virtual void ProcessFetchedBlock(PBlockHeader Block, int32_t Count, bool FetchBack);
  virtual void DoBeforeFetch(bool& Cancel);
  virtual void DoAfterFetch();
  virtual bool IsFieldsEmpty() const { return Fields().Count() == 0; }
  virtual bool UnprepareAfterFetchAll() { return false; }
  virtual bool ForceCheckFieldDescs() { return false; }
  // Field descriptors built or checked for the current smart-fetch state
  // (smart fetch off: InitFields).
  virtual void CheckFieldDescs();
  // The key-only and by-key results against the record set's fields.
  virtual void CheckSmartFetchKeyFields(TFieldDescs& NewFields, TFieldDescs& Fields);
  virtual void CheckSmartFetchValueFields(TFieldDescs& NewFields, TFieldDescs& Fields);
  // Puts the statement of the current smart-fetch state on the command.
  void SetSmartFetchSQL(PItemHeader FirstItem, int32_t Count);
  // Reads the complete rows of Count items from FirstItem by their keys.
  void FetchValues(PItemHeader FirstItem, int32_t Count);
  // Fetches the group of Item (and releases the previous group); Item
  // moves to a neighbour when its row is gone on the server.
  void CollectAndFetch(PItemHeader& Item, bool& Deleted);
  void InitRecordFlags(PItemHeader Item) override;
  // Data type mapping and encryption set-up after the descriptors are made.
  virtual void InitFieldsMapping();
  virtual void InitFieldsEncryption();
  // Smart-fetch state 2: the field was read with the keys as a prefetched
  // field (its value is present and is decrypted).
  virtual bool IsSmartFetchPrefetchedField(const TCRFieldDesc& Field) const;
  void UnprepareCommand();

  // The command (EAssertionFailed without one) and its cursor state.
  TCRCommand& Cmd() const;
  TCursorState CursorState() const;
  void SetCursorState(TCursorState Value);

  // The record buffer of item Index of a block.
  void* BlockRecord(PBlockHeader Block, int32_t Index) const noexcept;
  PItemHeader BlockItem(PBlockHeader Block, int32_t Index) const noexcept;

 private:
  void AddFetchedRows(PBlockHeader Block, int32_t Count, bool FetchBack, bool Reused);
  // Smart fetch (cr_record_set_smart.cpp).
  void OpenSmartFetch();
  void CloseSmartFetch();
  void FreeSmartFetchData() noexcept;
  bool FetchSmartBlock();
  void MergeFetchedValues(PItemHeader FirstItem, int32_t Count);
  void RemoveAddedKeyParams();
  void RestoreUserSQL();
  void ReleaseItemValues(PItemHeader Item);
  void ShareInto(void* ItemRec, void* RecBuf);
  bool SmartTail() const noexcept;
  bool FetchingSmartValues() const noexcept;
  bool SharingOn() const noexcept;
  std::unique_ptr<TSmartFetchRuntime> smart_;
  void ReleaseBlockValues(PBlockHeader Block) noexcept;
  void UnlinkFreeItemsOf(PBlockHeader Block) noexcept;
  // The first parameter holds several values (array execution).
  bool FirstParamHoldsArray() const;

  std::unique_ptr<TCRCommand> command_;
  uint32_t commandGeneration_ = 0;
  std::unique_ptr<TCRMapRules> mapRules_;
  std::unique_ptr<TCRTablesInfo> ownTablesInfo_;
  TCRTablesInfo* tablesInfo_ = nullptr;
  // Key-field state (cr_record_set_keys.cpp).
  void ResetKeyFieldsCache() noexcept;
  void ResetUpdatingTable() noexcept;
  void EmptyAnalysis(const std::vector<TSQLObjectInfo>&, TCRColumnsInfo&) {}
  bool TablesFromUpdatingTable = false;
  int32_t UpdatingTableIndex = -1;
  TCRFieldDesc* IdentityField = nullptr;
  TCRFieldDesc* FirstKeyField = nullptr;
  std::array<TCRFieldDescList, 2> keyFieldsCache_;
  std::array<bool, 2> keyFieldsCached_{false, false};
  std::array<TCRFieldDescList, 2> dataFieldsCache_;
  std::array<bool, 2> dataFieldsCached_{false, false};
  // The texts the key-field state was last reset for.
  std::string keysSeenKeyFields_;
  std::string keysSeenUpdatingTable_;
  // The assigned bits are part of the current layout (AssignedBits may
  // change after the layout was made; access follows the layout).
  bool assignedBitsInLayout_ = false;
  int32_t encryptedFieldCount_ = 0;
};

}  // namespace tavrin
