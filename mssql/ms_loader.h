// The SQL Server bulk loader: rows go into one table through a single
// parameterised INSERT whose parameters hold a batch of rows each, sent as
// one batch execution of the command per batch. TTDSLoader holds the
// batching and builds the statement; TTDS7Loader, the class SQL Server
// connections hand out, adds the column skip rule, the identity-insert
// switch around the load, the "?" markers and its properties.
//
// Invariants:
//  - Rows RowsSent .. LastRow are the rows put but not yet accepted by the
//    server; a batch that fails leaves RowsSent where it was.
//  - A value is checked before anything moves or is sent: a bad column or
//    row number changes nothing.
//  - Each slot of CurrentRow owns one reference to a shared object (blob)
//    it holds, and each parameter item owns its own, so a value kept for
//    the following rows is neither freed early nor leaked.
//  - The table and column names reach SQL as identifiers, every part that
//    is not a plain identifier bracketed with "]" doubled (TMSSQLInfo), so
//    no spelling of a name can end the identifier it is written into.
//  - Identity insert is switched on only for the load it serves: when the
//    "ON" statement fails, Prepare fails with the server's error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/cr_loader.h"
#include "mssql/tds7_command.h"

namespace tavrin {

class TTDS7ParamDesc;

// Loader properties.
inline constexpr int32_t prLoadIdentityValues = 1066;
inline constexpr int32_t prLoaderOption1067 = 1067;
inline constexpr int32_t prBatchRows = 1068;
inline constexpr int32_t prLoaderOption1069 = 1069;
inline constexpr int32_t prLoaderOption1070 = 1070;
inline constexpr int32_t prLoaderOption1071 = 1071;
inline constexpr int32_t prLoaderOption1072 = 1072;

// Rows per batch when none is set.
inline constexpr int32_t DefaultLoaderBatchRows = 1000;

inline constexpr const char* SOnlyDirectSupported = "Only Direct supported";
inline constexpr const char* STableFieldsCount = "Table fields count < Columns.Count";

class TSqlLoaderColumn : public TCRLoaderColumn {
 public:
  TAVRIN_CLASS(TSqlLoaderColumn, TCRLoaderColumn)

  // The parameter's value array holds one slot per row of a batch; N < 1
  // leaves it a single value.
  void SetBufferSize(int32_t N);

  bool IsSkipped = false;
  TParamDesc* Param = nullptr;  // owned by the insert command
};

class TMSLoaderColumn : public TSqlLoaderColumn {
 public:
  TAVRIN_CLASS(TMSLoaderColumn, TSqlLoaderColumn)

  // Text types become their Unicode forms when IsUnicode is set.
  void SetDataType(TDataType Value) override;

  bool IsUnicode = false;
};

class TTDSLoader : public TCRLoader {
 public:
  TAVRIN_CLASS(TTDSLoader, TCRLoader)

  TTDSLoader();
  ~TTDSLoader() override;

  const TCRLoaderColumnClass& GetColumnClass() const override;
  // Preparing again before FinishLoad is an internal error.
  void Prepare() override;
  void PutColumnData(int32_t Col, int32_t Row, const Variant& Value) override;
  // Sends the rows put but not yet sent.
  virtual void FlushRows();
  // Releases what Prepare made; rows not yet sent are dropped.
  virtual void FinishLoad();
  void FinishPutData() override { FlushRows(); }
  void Finish() override { FinishLoad(); }

  int32_t GetBatchSize() const noexcept { return BatchSize; }
  const std::string& GetQualifiedTableName() const noexcept { return QualifiedTableName; }
  TCRCommand* GetInsertCommand() const noexcept { return InsertCommand.get(); }
  TCRRecordSet* GetTableRecordSet() const noexcept { return RecordSet.get(); }

  int32_t BatchRows = 0;

 protected:
  void DoPrepare() override;
  bool CanPutColumnData(int32_t Col, int32_t Row, int32_t NextRow) override;

  virtual bool IsColumnSkipped(const TFieldDesc& Field, TParamDesc& Param) = 0;
  virtual void BeginIdentityInsert() {}
  virtual void EndIdentityInsert() {}
  virtual std::string GetParamMarker(const TParamDesc& Param) { return "@" + Param.GetName(); }
  virtual bool IsParamOmitted(const TParamDesc& /*Param*/) { return false; }

  // The row at Pos of the batch from CurrentRow into the parameters.
  void MoveRowToParams(int32_t Pos);
  void ExecuteLoadBatch();
  // Start and end of each marker after VALUES in the insert command's text.
  void RecordParamPositions();
  // The table name as the statements write it.
  std::string MakeQualifiedTableName();
  // Fails when the connection still holds another command's reply.
  void CheckReadyForRequest(TCRCommand& Command);
  // Column Index as this loader's column class; a column of another class
  // (added without GetColumnClass) is refused.
  TSqlLoaderColumn& Column(int32_t Index) const;

  int32_t BatchSize = 0;
  std::string QualifiedTableName;
  std::unique_ptr<TCRRecordSet> RecordSet;
  std::unique_ptr<TCRCommand> InsertCommand;
  std::vector<Variant> CurrentRow;
  bool Prepared = false;  // Prepare ran to its end

 private:
  void ReleaseCurrentRow() noexcept;
};

class TTDS7Loader : public TTDSLoader {
 public:
  TAVRIN_CLASS(TTDS7Loader, TTDSLoader)

  TTDS7Loader() = default;
  ~TTDS7Loader() override;

  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;
  const TCRLoaderColumnClass& GetColumnClass() const override;
  void Prepare() override;

  bool LoadIdentityValues = false;

 protected:
  void CreateColumnFromField(TCRLoaderColumn& Column, const TFieldDesc& FieldDesc) override;
  bool IsColumnSkipped(const TFieldDesc& Field, TParamDesc& Param) override;
  void BeginIdentityInsert() override;
  void EndIdentityInsert() override;
  std::string GetParamMarker(const TParamDesc& /*Param*/) override { return "?"; }
  bool IsParamOmitted(const TParamDesc& Param) override;

  // Runs "SET IDENTITY_INSERT <table> ON|OFF" on IdentityCommand.
  void RunIdentityStatement(bool On);

  std::unique_ptr<TTDS7Command> IdentityCommand;

 private:
  bool Option1067 = false;
  int32_t Option1069 = 0;
  bool Option1070 = false;
  bool Option1071 = false;
  bool Option1072 = false;
};

}  // namespace tavrin
