// Shared stand-ins of the SQL generator tests: a bracket-quoting dialect, a
// command of that dialect, a record set whose fields the test adds and
// which answers the SQL Server provider facts itself (virtual, so a test
// can change the base names and table-name parsing), and a generator
// service that answers a record set's own texts (what smart fetch needs:
// its clone of the generator gets a new service of the same class).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "access/cr_props.h"
#include "access/mssql_generator.h"
#include "access/sql_parser.h"
#include "fake_provider.h"

namespace tavrin {
namespace gentest {

class BracketSQLInfo : public TSQLInfo {
 public:
  using TSQLInfo::TSQLInfo;
  char LeftQuote() const override { return '['; }
  char RightQuote() const override { return ']'; }
};

class GenCommandClass : public TCRCommandClass {
 public:
  using TCRCommandClass::TCRCommandClass;
  const TParserClass& GetParserClass() const override { return TSQLParser::Class(); }
  const TSQLInfoClass& GetSQLInfoClass() const override { return TSQLInfoClass::Of<BracketSQLInfo>(); }
};

class GenCommand : public TCRCommand {
 public:
  static const TCRCommandClass& Class() {
    static const GenCommandClass c{StaticClassInfo(), &TCRCommandClass::Construct<GenCommand>};
    return c;
  }
  const TCRCommandClass& GetClass() const override { return Class(); }
};

// Answers the user's SQL and the final SQL of RecordSet (one record set
// per test at a time).
class RecordSetService : public TSQLGeneratorService {
 public:
  inline static TCRRecordSet* RecordSet = nullptr;
  void* GetOldRecBuf() override { return nullptr; }
  void* GetNewRecBuf() override { return nullptr; }
  void GetUserSQL(std::string& Text) override { Text = RecordSet ? RecordSet->GetSmartFetchUserSQL() : ""; }
  void GetFinalSQL(std::string& Text) override {
    Text = RecordSet && RecordSet->GetCommand() ? RecordSet->GetCommand()->GetFinalSQLText() : "";
  }
  static const TSQLGeneratorServiceClass& Class() { return TSQLGeneratorServiceClass::Of<RecordSetService>(); }
};

class GenRecordSet : public TCRRecordSet, public TMSSQLProviderFacts {
 public:
  GenRecordSet() { CreateCommand(); }
  ~GenRecordSet() override {
    for (void* b : bufs_) FreeRecBuf(b);
    DestroyData();
  }

  // A field of the given table (none for a negative index).
  TCRFieldDesc& Add(const std::string& name, TDataType type = dtInt32, int table = 0) {
    std::unique_ptr<TFieldDesc> fd = CreateFieldDesc();
    fd->Name = fd->ActualName = name;
    fd->SetDataType(type);
    fd->Length = type == dtString ? 20 : 0;
    fd->Size = ClassType().GetBufferSize(type, fd->Length);
    fd->FieldNo = static_cast<uint16_t>(Fields().Count() + 1);
    auto* cr = static_cast<TCRFieldDesc*>(fd.get());
    cr->TableInfo = table >= 0 ? GetTablesInfo()->GetItem(table) : nullptr;
    Fields().Add(std::move(fd));
    InitRecordSize();
    return *cr;
  }
  void* NewBuf() {
    void* b = nullptr;
    AllocRecBuf(b);
    InitRecord(b);
    bufs_.push_back(b);
    return b;
  }
  void Put(void* buf, const std::string& field, const Variant& v) { PutFieldAsVariant(*FieldByName(field), buf, v); }

  bool GetProp(int32_t Prop, Variant& Value) override {
    if (Prop == prMSCursorType) {
      Value = Variant(cursorType);
      return true;
    }
    return TCRRecordSet::GetProp(Prop, Value);
  }
  int32_t GetServerMajorVersion() const override { return major; }
  TCRFieldDesc* GetTimestampField() const override { return timestamp; }
  int64_t GetMaxTimestamp() const override { return maxTimestamp; }
  // Base names: schema dbo and the field's table.
  void GetFieldBaseNames(const TCRFieldDesc& F, std::string& C, std::string& S, std::string& T) const override {
    C = "";
    S = "dbo";
    T = F.TableInfo ? F.TableInfo->GetTableName() : "";
  }
  std::string ParseTableName(const std::string&, const std::string& S, const std::string& T,
                             const std::string&) const override {
    return GetCommand()->GetSQLInfo().Quote(S) + "." + GetCommand()->GetSQLInfo().Quote(T);
  }

  int32_t cursorType = msctDefaultResultSet;
  int32_t major = 15;
  TCRFieldDesc* timestamp = nullptr;
  int64_t maxTimestamp = 0;

 protected:
  void CreateCommand() override { SetCommand(std::make_unique<GenCommand>()); }

 private:
  std::vector<void*> bufs_;
};

}  // namespace gentest
}  // namespace tavrin
