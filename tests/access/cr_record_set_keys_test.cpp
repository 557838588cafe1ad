// The record set's key, identity and data fields: KeyFields lists, the
// identity fallback, the owner's key-name handler, UpdatingTable by name
// and by alias (and its errors), a table made from UpdatingTable, the data
// field rules, and the caches emptied when either property is set.
#include "access/cr_record_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/cr_props.h"
#include "access/sql_parser.h"

namespace tavrin {
namespace {

// Drives key, identity and data field detection on a record set whose tables and fields are filled
// in by hand, so nothing is opened on a server. KeysRecordSet supplies a command with a parser, a
// shortcut for adding fields and a handler that logs which table it was asked about. Key fields
// come from the KeyFields list, then from the identity field, then from that handler, and the
// answer is cached until KeyFields or UpdatingTable is set. Tests therefore set a property first,
// call PrepareUpdatingTable and DetectIdentityField next, and read the lists last.
class KeysCommandClass : public TCRCommandClass {
 public:
  using TCRCommandClass::TCRCommandClass;
  const TParserClass& GetParserClass() const override { return TSQLParser::Class(); }
};

class KeysCommand : public TCRCommand {
 public:
  static const TCRCommandClass& Class() {
    static const KeysCommandClass c{StaticClassInfo(), &TCRCommandClass::Construct<KeysCommand>};
    return c;
  }
  const TCRCommandClass& GetClass() const override { return Class(); }
};

class KeysRecordSet : public TCRRecordSet {
 public:
  // In this constructor body the virtual call reaches the override below, so the record set gets a
  // KeysCommand; during a base constructor it could not.
  KeysRecordSet() { CreateCommand(); }
  // Has to run here, because once the base destructor starts, virtual calls no longer reach this
  // class.
  ~KeysRecordSet() override { DestroyData(); }

  // A table index outside the list, such as -1, leaves the field without a table. FieldNo counts
  // from 1 and is taken before the field joins the list. The cast pointer is fetched before the
  // move, as fd is empty afterwards.
  TCRFieldDesc& Add(const std::string& name, int table = 0) {
    std::unique_ptr<TFieldDesc> fd = CreateFieldDesc();
    fd->Name = fd->ActualName = name;
    fd->SetDataType(dtInt32);
    fd->FieldNo = static_cast<uint16_t>(Fields().Count() + 1);
    auto* cr = static_cast<TCRFieldDesc*>(fd.get());
    cr->TableInfo = table >= 0 && table < GetTablesInfo()->Count() ? GetTablesInfo()->GetItem(table) : nullptr;
    Fields().Add(std::move(fd));
    return *cr;
  }
  void Names(std::string& Names, const std::string& Table, bool /*Flag*/) {
    // The log lets a test tell a fresh question from a cached answer.
    askedFor.push_back(Table);
    Names = keyNames;
  }
  std::vector<std::string> Of(const TCRFieldDescList& list) const {
    std::vector<std::string> out;
    for (const TCRFieldDesc* f : list) out.push_back(f->Name);
    return out;
  }

  std::string keyNames;
  std::vector<std::string> askedFor;

 protected:
  void CreateCommand() override { SetCommand(std::make_unique<KeysCommand>()); }
};

std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  // Returned when nothing was thrown, so a missing error shows up as a text mismatch.
  return "<no error>";
}

using Names = std::vector<std::string>;

// Tables t (alias x) and u (alias y); fields ID, Name of t, Other of u.
class Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    TCRTableInfo* t = rs.GetTablesInfo()->Add();
    t->SetTableName("t");
    t->SetTableAlias("x");
    TCRTableInfo* u = rs.GetTablesInfo()->Add();
    u->SetTableName("u");
    u->SetTableAlias("y");
    rs.Add("ID", 0);
    rs.Add("Name", 0);
    rs.Add("Other", 1);
    rs.OnGetKeyFieldNames = TCRRecordSet::TOnGetKeyFieldNames::Bind<&KeysRecordSet::Names>(&rs);
  }
  Names KeyNames() {
    TCRRecordSet::TCRFieldDescList list;
    rs.GetKeyFieldDescs(list);
    return rs.Of(list);
  }
  KeysRecordSet rs;
};

TEST_F(Keys, KeyFieldsList) {
  const struct {
    const char* text;
    // Empty entries are skipped, blanks around names are trimmed and the order of the list wins
    // over the field order: " Name ;ID;" gives Name, then ID.
    Names names;
  } cases[] = {{"ID; Name", {"ID", "Name"}}, {"ID;;Name", {"ID", "Name"}}, {" Name ;ID;", {"Name", "ID"}}};
  for (const auto& c : cases) {
    rs.SetProp(prKeyFields, Variant(std::string(c.text)));
    EXPECT_EQ(KeyNames(), c.names) << c.text;
  }
  rs.SetProp(prKeyFields, Variant(std::string("ID;Nope")));
  // Setting the unknown name raises nothing; the error comes when the list is resolved.
  EXPECT_EQ(MessageOf([&] { KeyNames(); }), "Field Nope not found");
  rs.SetProp(prKeyFields, Variant(std::string("Name;ID")));
  rs.DetectKeyField();
  // The first key field is the first in the KeyFields text, here Name, although ID comes first
  // among the fields.
  EXPECT_EQ(rs.GetFirstKeyField(), rs.FieldByName("Name"));
}

TEST_F(Keys, IdentityFallbackThenHandler) {
  rs.PrepareUpdatingTable();
  static_cast<TCRFieldDesc*>(rs.FieldByName("Name"))->IsAutoIncrement = true;
  rs.DetectIdentityField();
  EXPECT_EQ(rs.GetIdentityField(), rs.FieldByName("Name"));
  EXPECT_EQ(KeyNames(), Names{"Name"});
  // An identity field settles the key by itself, so the handler must not have been called.
  EXPECT_TRUE(rs.askedFor.empty());

  // No identity: the handler names the keys of the updating table; names
  // it gives that are no fields are skipped.
  static_cast<TCRFieldDesc*>(rs.FieldByName("Name"))->IsAutoIncrement = false;
  rs.SetProp(prUpdatingTable, Variant(std::string("u")));
  rs.PrepareUpdatingTable();
  rs.DetectIdentityField();
  rs.keyNames = "Other;Missing";
  EXPECT_EQ(KeyNames(), Names{"Other"});
  EXPECT_EQ(rs.askedFor, Names{"u"});
  // Cached until a property is set again.
  EXPECT_EQ(KeyNames(), Names{"Other"});
  EXPECT_EQ(rs.askedFor.size(), 1u);
  // Even an empty KeyFields text drops the cached Other, so the handler is asked again; its empty
  // answer then gives an empty list, not an error.
  rs.SetProp(prKeyFields, Variant(std::string()));
  rs.keyNames = "";
  EXPECT_EQ(KeyNames(), Names{});
}

TEST_F(Keys, SettingTheSameTextAgainEmptiesTheCaches) {
  rs.PrepareUpdatingTable();
  rs.keyNames = "ID";
  EXPECT_EQ(KeyNames(), Names{"ID"});
  rs.keyNames = "Name";
  EXPECT_EQ(KeyNames(), Names{"ID"});  // cached
  // In the first round the cache holds ID while the handler says Name, so getting Name proves that
  // it was emptied. The handler is then switched to ID, so that a stale Name would fail the second
  // round in the same way.
  for (int32_t prop : {prKeyFields, prUpdatingTable}) {
    rs.SetProp(prop, Variant(std::string()));
    rs.PrepareUpdatingTable();
    EXPECT_EQ(KeyNames(), Names{rs.keyNames}) << prop;
    rs.keyNames = rs.keyNames == "ID" ? "Name" : "ID";
  }
}

TEST_F(Keys, UpdatingTableByNameThenAlias) {
  const struct {
    const char* text;
    // An empty text picks the first table. Otherwise the text may be a table name or an alias: "u"
    // and "y" both lead to index 1, "t" and "x" to index 0.
    int32_t index;
  } cases[] = {{"", 0}, {"u", 1}, {"x", 0}, {"y", 1}, {"t", 0}};
  for (const auto& c : cases) {
    rs.SetProp(prUpdatingTable, Variant(std::string(c.text)));
    rs.PrepareUpdatingTable();
    EXPECT_EQ(rs.GetUpdatingTableIndex(), c.index) << c.text;
    EXPECT_EQ(rs.GetUpdatingTableInfo(), rs.GetTablesInfo()->GetItem(c.index));
  }
  rs.SetProp(prUpdatingTable, Variant(std::string("zz")));
  EXPECT_EQ(MessageOf([&] { rs.PrepareUpdatingTable(); }), "Wrong UpdatingTable value - table zz is unknown");
  // The failed lookup does not keep the table found before: the index goes back to -1 and there is
  // no identity field.
  EXPECT_EQ(rs.GetUpdatingTableIndex(), -1);
  EXPECT_EQ(rs.GetIdentityField(), nullptr);
  // On an open record set the error comes at once.
  rs.Active = true;
  EXPECT_EQ(MessageOf([&] { rs.SetProp(prUpdatingTable, Variant(std::string("nowhere"))); }),
            "Wrong UpdatingTable value - table nowhere is unknown");
  rs.Active = false;
}

TEST(KeysNoTables, UpdatingTableMakesTheTable) {
  KeysRecordSet rs;
  rs.SetProp(prUpdatingTable, Variant(std::string("orders")));
  rs.PrepareUpdatingTable();
  // With no table known, the name in UpdatingTable is enough to create one, and the flag checked
  // below records where it came from. When both are missing, as in the second record set, the
  // index stays -1 without an error.
  ASSERT_EQ(rs.GetTablesInfo()->Count(), 1);
  EXPECT_EQ(rs.GetTablesInfo()->GetItem(0)->GetTableName(), "orders");
  EXPECT_EQ(rs.GetUpdatingTableIndex(), 0);
  EXPECT_TRUE(rs.GetTablesFromUpdatingTable());
  KeysRecordSet empty;
  empty.PrepareUpdatingTable();
  EXPECT_EQ(empty.GetUpdatingTableIndex(), -1);
  EXPECT_EQ(empty.GetUpdatingTableInfo(), nullptr);
}

TEST_F(Keys, DataFields) {
  rs.PrepareUpdatingTable();  // t
  static_cast<TCRFieldDesc*>(rs.FieldByName("ID"))->IsAutoIncrement = true;
  rs.DetectIdentityField();
  rs.Add("RO", 0).ReadOnly = true;
  rs.Add("Fixed", 0).Updateable = false;
  // The strict list leaves out the identity field ID and the read-only RO, and includeAll brings
  // both back. Fixed is not updateable and appears in no row. Other belongs to u, so it needs
  // allTables.
  const struct {
    bool allTables;
    bool includeAll;
    Names names;
  } cases[] = {
      {false, false, {"Name"}},
      {false, true, {"ID", "Name", "RO"}},
      {true, false, {"Name", "Other"}},
      {true, true, {"ID", "Name", "Other", "RO"}},
  };
  for (const auto& c : cases) {
    rs.SetProp(prUpdatingTable, Variant(std::string()));  // empties the caches
    rs.PrepareUpdatingTable();
    rs.DetectIdentityField();
    TCRRecordSet::TCRFieldDescList list;
    rs.GetDataFieldDescs(list, c.allTables, c.includeAll);
    EXPECT_EQ(rs.Of(list), c.names) << c.allTables << c.includeAll;
  }
  // Slot 0 receives the key fields, here the one named in KeyFields and not the identity field ID.
  std::array<TCRRecordSet::TCRFieldDescList, 2> pair;
  rs.SetProp(prKeyFields, Variant(std::string("Name")));
  rs.GetKeyAndDataFieldDescs(pair, false, true);
  EXPECT_EQ(rs.Of(pair[0]), Names{"Name"});
}

// A record set that analyses its select list.
class AnalysingRecordSet : public KeysRecordSet {
 public:
  bool SkipFieldTableAnalysis() const override { return false; }
};

TEST(KeysAnalysis, FieldsGetTheTablesOfTheirColumns) {
  AnalysingRecordSet rs;
  TCRTableInfo* t1 = rs.GetTablesInfo()->Add();
  t1->SetTableName("t1");
  t1->SetTableAlias("a");
  TCRTableInfo* t2 = rs.GetTablesInfo()->Add();
  t2->SetTableName("t2");
  t2->SetTableAlias("b");
  // The index -1 leaves the three fields without a table, so whatever table they have later was
  // found by the analysis.
  rs.Add("x", -1);
  rs.Add("z", -1);
  rs.Add("c", -1);
  // A field is matched to its select item by the result name, and the item's prefix leads to the
  // table: z is b.y, so it gets t2 and the actual name y.
  rs.GetCommand()->SetFinalSQL("SELECT a.x, b.y AS z, count(*) c FROM t1 a JOIN t2 b ON a.k = b.k");
  rs.PrepareUpdate();
  const auto* x = static_cast<TCRFieldDesc*>(rs.FieldByName("x"));
  const auto* z = static_cast<TCRFieldDesc*>(rs.FieldByName("z"));
  const auto* c = static_cast<TCRFieldDesc*>(rs.FieldByName("c"));
  EXPECT_EQ(x->TableInfo, t1);
  EXPECT_EQ(z->TableInfo, t2);
  EXPECT_EQ(z->ActualName, "y");
  EXPECT_EQ(c->TableInfo, nullptr);  // an expression belongs to no table
  TCRRecordSet::TCRFieldDescList data;
  rs.GetDataFieldDescs(data, false);
  // No UpdatingTable is set, so the first table, t1, is the one updated: z belongs to t2 and c to
  // no table, which leaves x.
  EXPECT_EQ(rs.Of(data), Names{"x"});
}

TEST_F(Keys, ReadOnlyByTable) {
  rs.PrepareUpdatingTable();  // t
  rs.RecordSetFlag85 = true;
  rs.ApplyReadOnlyByTable();
  // ID belongs to the updating table t and stays writable, while Other comes from u and is closed
  // for writing.
  EXPECT_FALSE(rs.FieldByName("ID")->ReadOnly);
  EXPECT_TRUE(rs.FieldByName("Other")->ReadOnly);
}

}  // namespace
}  // namespace tavrin
