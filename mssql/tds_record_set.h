// TTDSRecordSet, the TDS layer of the SQL Server record set: executes its
// command through the TDS command, turns the first result's columns into
// field descriptors, reads that result's rows block by block through one
// reusable row buffer, and at close skips (with an attention when rows are
// still coming) or drains whatever the server still sends, so that the
// connection is free for the next request.
// Invariants:
//  - ResultSetMarker: 0 nothing known, 1 executed without a result set,
//    2 a result set is open;
//  - only the first result set of a request is read into the cache; later
//    ones are read and dropped at close;
//  - a failure while opening or reading rows leaves the reply skipped or
//    drained before it propagates;
//  - the descriptors of a closed result are kept (spare) only while the
//    table-info list they point into stands, and serve the next result only
//    when its command text, column metadata, TDS version, default encoding
//    and describer switches are those they were built from, and no mapping
//    rule or encrypted field could have changed them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mssql/sql_record_set.h"
#include "mssql/tds_command.h"
#include "mssql/tds_fields.h"
#include "mssql/tds_record_values.h"

namespace tavrin {

class TTDSRecordSet : public TSqlRecordSet {
 public:
  TAVRIN_CLASS(TTDSRecordSet, TSqlRecordSet)

  TTDSRecordSet();
  ~TTDSRecordSet() override;

  // The command as a TDS command (null when it is none). Cast once per
  // command: this runs for every complex field of every row.
  TTDSCommand* GetTDSCommand() const noexcept {
    if (tdsCommandGeneration_ != CommandGeneration()) {
      tdsCommand_ = dynamic_cast<TTDSCommand*>(GetCommand());
      tdsCommandGeneration_ = CommandGeneration();
    }
    return tdsCommand_;
  }

  void ExecCommandBatch(int32_t Iters, int32_t Offset) override;
  void InternalInitFieldDescs() override;

  // The command has a result that is still being read.
  bool IsCommandActive() const;
  bool IsCommandExecuting() const;

  // Rest of the current result: rows read and dropped (with an attention
  // unless NoAttention or Force, while the reply is still arriving), or the
  // remaining packets skipped.
  void SkipRows(bool NoAttention, bool Force);
  // SkipRows until the reply is complete, then all read state reset.
  void DrainResults();

  uint8_t GetResultSetMarker() const noexcept { return ResultSetMarker; }
  bool ExecuteOnOpen = true;

  // Counts the times descriptors were built from column metadata; the same
  // count after an open means the fields are the previous result's ones.
  uint64_t DescribedCount() const noexcept { return describedCount_; }

  void ClearFields() override;
  bool FieldDescsKept() const override { return fieldsKept_; }
  void UnPrepare() override;
  void FreeObjects() override;

  // ---- data model of the SQL Server record sets: complex fields of blobs
  // and XML first go to the record values.
  void CreateComplexField(void* RecBuf, const TFieldDesc& FieldDesc) override;
  void FreeComplexField(void* RecBuf, const TFieldDesc& FieldDesc) override;
  void GetDataAsVariant(const void* Source, uint16_t ValueLen, TDataType DataType, uint16_t SubDataType,
                        bool DateFlag, bool Fixed, Variant& Value, bool UseRollback = false) override;

 protected:
  using TCRRecordSet::InternalOpen;
  void InternalPrepare() override;
  void InternalUnPrepare() override;
  void InternalOpen(bool DisableInitFields) override;
  void InternalClose() override;
  void ResetResultSetMarker() override { ResultSetMarker = 0; }

  // The cursor set-up of server cursors (none here).
  virtual void PrepareCursor() {}
  virtual bool FetchDisabled() const { return false; }
  // The rows the server counted at the cursor's open.
  virtual int64_t CursorRowCount() const;
  // The describer's switches; the leaf reads its properties.
  virtual TTDSFieldOptions GetFieldOptions() const;
  void DescribeColumns();

  // InitFetch: whether a block is to be read.
  bool CanFetch(bool FetchBack) override;
  // ReadBlockRows.
  void InternalFetch(PBlockHeader Block, bool FetchBack, int32_t& Fetched) override;
  // Reads the next row into the first row buffer; the rows read (0: none).
  virtual int32_t FetchRow(int32_t Rows, bool FetchBack);
  virtual void EndFetch(bool FetchBack);
  void DoAfterFetch() override;

  bool RowPending() const;
  bool RowAvailable() const;
  bool ResponseComplete() const;
  void SizeRowBuffers();
  TTDSRecordValues& RecordValues();

  uint8_t ResultSetMarker = 0;
  bool FetchStarted = false;
  bool DynamicFirstFetchDone = false;
  std::vector<TTDSCellValues> RowBuffers;

 private:
  // What the descriptors of the last describe were built from.
  struct TDescribedShape {
    std::string SQL;
    TTDSFieldOptions Options;
    TTDSFieldInfos Columns;
    std::vector<std::string> TableNames;
    const TTdsTypeToDetailsArray* TypeTable = nullptr;
    bool TDS72 = false;
    const Encoding* DefaultEncoding = nullptr;
  };
  // Whether descriptors could depend on more than the shape (mapping rules,
  // encrypted fields) or be built into another list (smart fetch).
  bool ReuseRuledOut() const;
  TDescribedShape CurrentShape(const TTDSFieldOptions& Options);
  // The spare descriptors into the empty field list when the current
  // result (with Options) has the shape they were built from.
  bool TakeSpareFields(const TTDSFieldOptions& Options);
  void DropSpareFields() noexcept;

  std::unique_ptr<TTDSRecordValues> recordValues_;
  TTDS7CommandContext* valuesContext_ = nullptr;
  // GetTDSCommand's cast and the command generation it belongs to (0: no
  // command set yet, none cast).
  mutable TTDSCommand* tdsCommand_ = nullptr;
  mutable uint32_t tdsCommandGeneration_ = 0;
  std::unique_ptr<TDescribedShape> described_;
  std::vector<std::unique_ptr<TFieldDesc>> spareFields_;
  uint64_t describedCount_ = 0;
  // The field list holds the spare descriptors, given back unchanged.
  bool fieldsKept_ = false;
};

}  // namespace tavrin
