// The shared SQL Server provider routines: batch text for several rows, the
// OLE DB type and parameter-kind mappings, parameter names, GUID text and
// errors with an owner name.
#include "mssql/ms_command_helper.h"

#include "mssql/ms_parser.h"
#include "mssql/ms_sql_info.h"
#include "param_names.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace tavrin {
namespace {

// The markers of SQL as the command's scan records them: every ":name" and
// "?" outside strings (1-based start, position after the end).
void AddMarkers(const std::string& SQL, TDAParamsInfo& Info) {
  // Only single quotes are tracked. A doubled quote inside a string flips the flag twice and so
  // stays inside, but brackets, double quotes and comments are not recognised, so test SQL must
  // not hide markers in them.
  bool inString = false;
  for (size_t i = 0; i < SQL.size(); ++i) {
    const char c = SQL[i];
    if (c == '\'') inString = !inString;
    if (inString) continue;
    size_t end = i;
    if (c == '?') {
      // A colon counts only when a letter follows, and the name then runs over letters and digits,
      // so an underscore would end it.
      end = i + 1;
    } else if (c == ':' && i + 1 < SQL.size() && std::isalpha(static_cast<unsigned char>(SQL[i + 1]))) {
      end = i + 1;
      while (end < SQL.size() && std::isalnum(static_cast<unsigned char>(SQL[end]))) ++end;
    }
    // end still equals i when no marker starts here, since both marker branches move it forward.
    if (end == i) continue;
    auto* item = static_cast<TDAParamInfo*>(Info.Add());
    item->ParamName = SQL.substr(i, end - i);
    // In "UPDATE t SET a = :a" the colon is at offset 17 and the marker ends before offset 19,
    // which is recorded as start 18 and end 20.
    item->StartPosition = static_cast<int32_t>(i + 1);
    item->EndPosition = static_cast<int32_t>(end + 1);
    // The loop's own increment then lands on the first character after the marker.
    i = end - 1;
  }
}

// One statement with the number of rows to batch. An empty Expected means that no batch text is
// produced for that statement kind or row count.
struct TBatchCase {
  std::string SQL;
  TParsedSQLType Type;
  int32_t Iterations;
  std::string Expected;
};

// GoogleTest finds this overload through the namespace of TBatchCase, so it must stay beside the
// type; failures then show the SQL instead of raw bytes.
void PrintTo(const TBatchCase& c, std::ostream* os) { *os << c.SQL; }

// The instantiation prefixes its suite with "Statements/", which keeps these cases apart from the
// plain MSBatchSQL tests further down.
class MSBatchSQL : public ::testing::TestWithParam<TBatchCase> {};

TEST_P(MSBatchSQL, Text) {
  const TBatchCase& c = GetParam();
  TDAParamsInfo info;
  AddMarkers(c.SQL, info);
  EXPECT_EQ(TMSSQLCommandHelper::GetBatchSQL(c.SQL, c.Type, info, c.Iterations), c.Expected);
}

// An INSERT whose VALUES list holds markers repeats just the row list, joined by commas, and keeps
// any tail such as " ;" once. Other INSERT, UPDATE, DELETE and MERGE texts are repeated whole,
// each copy ending in exactly one semicolon. A VALUES inside a comment or a "v(" inside brackets
// must not be taken for the row list, and a list without markers, like VALUES (1), also falls back
// to whole copies. Zero rows, SELECT and EXEC give an empty text.
INSTANTIATE_TEST_SUITE_P(
    Statements, MSBatchSQL,
    ::testing::Values(
        TBatchCase{"INSERT INTO t (a, b) VALUES (:a, lower(:b))", qtInsert, 3,
                   "INSERT INTO t (a, b) VALUES (?, lower(?)),(?, lower(?)),(?, lower(?))"},
        TBatchCase{"  INSERT INTO t (a, b) VALUES (:a, :b)  ", qtInsert, 2,
                   "INSERT INTO t (a, b) VALUES (?, ?),(?, ?)"},
        TBatchCase{"INSERT INTO t VALUES (?, '(:x)', ?) ;", qtInsert, 2, "INSERT INTO t VALUES (?, '(:x)', ?),(?, '(:x)', ?) ;"},
        TBatchCase{"INSERT /* VALUES ( */ INTO [v(] VALUES (:a)", qtInsert, 2,
                   "INSERT /* VALUES ( */ INTO [v(] VALUES (?),(?)"},
        TBatchCase{"INSERT INTO t (a) SELECT :a", qtInsert, 2, "INSERT INTO t (a) SELECT ?;INSERT INTO t (a) SELECT ?;"},
        TBatchCase{"INSERT INTO t DEFAULT VALUES;", qtInsert, 3,
                   "INSERT INTO t DEFAULT VALUES;INSERT INTO t DEFAULT VALUES;INSERT INTO t DEFAULT VALUES;"},
        TBatchCase{"INSERT INTO t VALUES (1)", qtInsert, 2, "INSERT INTO t VALUES (1);INSERT INTO t VALUES (1);"},
        TBatchCase{"UPDATE t SET a = :a WHERE id = :id", qtUpdate, 2,
                   "UPDATE t SET a = ? WHERE id = ?;UPDATE t SET a = ? WHERE id = ?;"},
        TBatchCase{"DELETE FROM t WHERE id = :id;", qtDelete, 2, "DELETE FROM t WHERE id = ?;DELETE FROM t WHERE id = ?;"},
        TBatchCase{"DELETE FROM t", qtDelete, 2, "DELETE FROM t;DELETE FROM t;"},
        TBatchCase{"MERGE t USING s ON t.id = :id WHEN MATCHED THEN DELETE;", qtMerge, 2,
                   "MERGE t USING s ON t.id = ? WHEN MATCHED THEN DELETE;MERGE t USING s ON t.id = ? WHEN MATCHED THEN "
                   "DELETE;"},
        TBatchCase{"UPDATE t SET a = :a", qtUpdate, 0, ""},
        TBatchCase{"SELECT * FROM t WHERE a = :a", qtSelect, 3, ""},
        TBatchCase{"EXEC p :a", qtCallProc, 2, ""}),
    tavrin::testing::NameFromLabelAndIndex<&TBatchCase::SQL>());

// Marker positions out of range or overlapping are not trusted.
TEST(MSBatchSQL, BadMarkerPositionsAreIgnored) {
  const std::string sql = "UPDATE t SET a = :a";
  TDAParamsInfo info;
  AddMarkers(sql, info);
  // The text is 19 characters long, so a marker at 100 lies wholly past its end.
  auto* outside = static_cast<TDAParamInfo*>(info.Add());
  outside->StartPosition = 100;
  outside->EndPosition = 102;
  auto* overlap = static_cast<TDAParamInfo*>(info.Add());
  overlap->StartPosition = 19;  // inside ":a"
  overlap->EndPosition = 20;
  // Only the real marker at 18 to 20 is replaced, and a single row still gets the closing
  // semicolon.
  EXPECT_EQ(TMSSQLCommandHelper::GetBatchSQL(sql, qtUpdate, info, 1), "UPDATE t SET a = ?;");
}

// A command that reads its text with the T-SQL rules, as the provider's does.
class TTSqlCommandClass : public TCRCommandClass {
 public:
  using TCRCommandClass::TCRCommandClass;
  // With the SQL info and parser both taken from the T-SQL classes, the scan knows bracketed
  // names, which AddMarkers above does not.
  const TSQLInfoClass& GetSQLInfoClass() const override { return TMSSQLInfo::Class(); }
  const TParserClass& GetParserClass() const override { return TMSParser::Class(); }
};

class TTSqlCommand : public TCRCommand {
 public:
  TAVRIN_CLASS(TTSqlCommand, TCRCommand)
  static const TCRCommandClass& Class() {
    // Built once, on the first call, and shared by every command of this class; it pairs the class
    // info with the function that constructs a TTSqlCommand.
    static const TTSqlCommandClass c{StaticClassInfo(), &TCRCommandClass::Construct<TTSqlCommand>};
    return c;
  }
  // Links each instance to the descriptor above; without this override the object would report its
  // base class's descriptor and lose the T-SQL rules.
  const TCRCommandClass& GetClass() const override { return Class(); }
};

// The command's own marker scan feeds the batch text: bracketed names that
// hold "?" or ":" stay names, the markers become one "?" per row.
TEST(MSBatchSQL, FromTheCommandScan) {
  struct {
    std::string SQL;
    TParsedSQLType Type;
    std::string Expected;
  } cases[] = {
      {"INSERT INTO [t?] ([a:b], c) VALUES (:a, lower(:b))", qtInsert,
       "INSERT INTO [t?] ([a:b], c) VALUES (?, lower(?)),(?, lower(?))"},
      {"UPDATE [x]]?] SET [:c] = :c WHERE \"i?d\" = :id", qtUpdate,
       "UPDATE [x]]?] SET [:c] = ? WHERE \"i?d\" = ?;UPDATE [x]]?] SET [:c] = ? WHERE \"i?d\" = ?;"},
  };
  for (const auto& c : cases) {
    TTSqlCommand command;
    command.SetSQL(c.SQL);
    // Two is the number of real markers; a "?" or ":" taken from a name would raise it.
    EXPECT_EQ(command.GetParamsInfo().Count(), 2) << c.SQL;
    // Text and marker positions come from the same command, because the positions are only
    // meaningful within the text that was scanned.
    EXPECT_EQ(TMSSQLCommandHelper::GetBatchSQL(command.GetFinalSQLText(), c.Type, command.GetParamsInfo(), 2),
              c.Expected);
  }
}

// The rows show which flags matter to which code. For 128 and 129 the long flag picks the blob or
// memo type, and the fixed flag separates dtBytes from dtVarBytes. For 130 a wide memo needs both
// Unicode and wide memos, while a wide string needs Unicode alone. Codes 18 and 19 map to unsigned
// types only for prCompact; the other providers listed get dtInt32.
TEST(MSOLEDBType, FixedRows) {
  struct {
    int32_t Code;
    bool IsLong, IsFixed, UseUnicode, UseWideMemos;
    TMSProvider Provider;
    TDataType Expected;
  } rows[] = {
      {2, false, false, true, true, prDirect, dtInt16},       {3, false, false, true, true, prDirect, dtInt32},
      {4, false, false, true, true, prDirect, dtSingle},      {5, false, false, true, true, prDirect, dtFloat},
      {6, false, false, true, true, prDirect, dtCurrency},    {7, false, false, true, true, prDirect, dtDateTime},
      {135, false, false, true, true, prDirect, dtDateTime},  {146, false, false, true, true, prDirect, dtDateTime},
      {11, false, false, true, true, prDirect, dtBoolean},    {12, false, false, true, true, prDirect, dtVariant},
      {17, false, false, true, true, prDirect, dtUInt8},      {18, false, false, true, true, prCompact, dtUInt16},
      {18, false, false, true, true, prDirect, dtInt32},      {18, false, false, true, true, prSQL, dtInt32},
      {19, false, false, true, true, prCompact, dtUInt32},    {19, false, false, true, true, prDirect, dtInt32},
      {20, false, false, true, true, prDirect, dtInt64},      {21, false, false, true, true, prDirect, dtUInt64},
      {72, false, false, true, true, prDirect, dtGuid},       {128, true, false, true, true, prDirect, dtBlob},
      {128, false, true, true, true, prDirect, dtBytes},      {128, false, false, true, true, prDirect, dtVarBytes},
      {129, true, false, true, true, prDirect, dtMemo},       {129, false, false, true, true, prDirect, dtString},
      {130, true, false, true, true, prDirect, dtWideMemo},   {130, true, false, true, false, prDirect, dtMemo},
      {130, true, false, false, true, prDirect, dtMemo},      {130, false, false, true, false, prDirect, dtWideString},
      {130, false, false, false, true, prDirect, dtString},   {132, false, false, true, true, prDirect, dtBlob},
      {133, false, false, true, true, prDirect, dtDate},      {141, false, false, true, true, prDirect, dtXML},
      {143, false, false, true, true, prDirect, dtTable},     {145, false, false, true, true, prDirect, dtTime},
  };
  for (const auto& r : rows) {
    TDataType t = 0;
    // The numeric flags, precision and scale are held at false and 0 here; the next test varies
    // them for code 131.
    EXPECT_TRUE(TMSSQLCommandHelper::OLEDBTypeToDataType(r.Code, r.IsLong, r.IsFixed, false, false, false, 0, 0,
                                                         r.UseUnicode, r.UseWideMemos, r.Provider, t));
    EXPECT_EQ(t, r.Expected) << "code " << r.Code;
  }
}

TEST(MSOLEDBType, NumericUnderEveryFlagCombination) {
  // Precision/scale: small (10, 4), too precise (16, 2), too many decimals (10, 5).
  const int32_t sizes[][2] = {{10, 4}, {16, 2}, {10, 5}};
  // Three bits enumerate the eight flag combinations, which with three sizes makes 24 checks.
  for (int bits = 0; bits < 8; ++bits) {
    const bool useBCD = bits & 1, useFMTBCD = bits & 2, small = bits & 4;
    for (const auto& ps : sizes) {
      const bool fits = ps[0] <= 15 && ps[1] <= 4;
      TDataType expected;
      // The order of the branches is the rule: a small BCD that fits wins over FMTBCD, and FMTBCD
      // wins over an unrestricted BCD. With BCD and small set but FMTBCD off, 16, 2 does not fit
      // and ends as dtFloat.
      if (useBCD && small && fits)
        expected = dtBCD;
      else if (useFMTBCD)
        expected = dtFMTBCD;
      else if (useBCD && !small)
        expected = dtBCD;
      else
        expected = dtFloat;
      TDataType t = 0;
      ASSERT_TRUE(TMSSQLCommandHelper::OLEDBTypeToDataType(131, false, false, useBCD, useFMTBCD, small, ps[0], ps[1],
                                                           true, true, prDirect, t));
      EXPECT_EQ(t, expected) << "BCD " << useBCD << " FMTBCD " << useFMTBCD << " small " << small << " p " << ps[0]
                             << " s " << ps[1];
    }
  }
  // The rows that matter, spelt out.
  TDataType t = 0;
  // With all three flags on, 10, 2 fits and dtBCD takes precedence over dtFMTBCD.
  TMSSQLCommandHelper::OLEDBTypeToDataType(131, false, false, true, true, true, 10, 2, true, true, prDirect, t);
  EXPECT_EQ(t, dtBCD);
  // 18 digits exceed the limit of 15 and FMTBCD is off, so dtFloat is left even though BCD was
  // asked for.
  TMSSQLCommandHelper::OLEDBTypeToDataType(131, false, false, true, false, true, 18, 2, true, true, prDirect, t);
  EXPECT_EQ(t, dtFloat);
}

TEST(MSOLEDBType, UnknownCodeLeavesTheTypeAlone) {
  for (int32_t code : {0, 1, 8, 13, 129 + 1000, 134, 144, -1}) {
    // 999 is a marker no mapping here yields; finding it unchanged proves that the output is not
    // written when the call returns false.
    TDataType t = 999;
    EXPECT_FALSE(TMSSQLCommandHelper::OLEDBTypeToDataType(code, false, false, true, true, true, 0, 0, true, true,
                                                          prDirect, t))
        << code;
    EXPECT_EQ(t, 999);
  }
}

TEST(MSParamKind, Direction) {
  EXPECT_EQ(TMSSQLCommandHelper::ParamTypeToDirection(1), pdInput);
  EXPECT_EQ(TMSSQLCommandHelper::ParamTypeToDirection(2), pdInputOutput);
  EXPECT_EQ(TMSSQLCommandHelper::ParamTypeToDirection(4), pdResult);
  // 3 lies between two accepted codes, so a plain range check from 1 to 4 would wrongly let it
  // through.
  for (int32_t code : {3, 0, 5, -1}) {
    try {
      TMSSQLCommandHelper::ParamTypeToDirection(code);
      // Reached only when the call returns normally; it records the failure and lets the remaining
      // codes run.
      ADD_FAILURE() << code;
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), "Invalid value " + std::to_string(code));
    }
  }
}

TEST(MSParamKind, NameWithoutAt) {
  EXPECT_EQ(TMSSQLCommandHelper::ParamNameWithoutAt("@"), "");
  // Only one leading "@" is removed, and one at the end stays, as "id@" shows below.
  EXPECT_EQ(TMSSQLCommandHelper::ParamNameWithoutAt("@@x"), "@x");
  EXPECT_EQ(TMSSQLCommandHelper::ParamNameWithoutAt("@id"), "id");
  EXPECT_EQ(TMSSQLCommandHelper::ParamNameWithoutAt("id@"), "id@");
  EXPECT_EQ(TMSSQLCommandHelper::ParamNameWithoutAt(""), "");
  // The result is also capped at 1000 characters: 1500 remain after the "@" is dropped and the
  // last 500 are cut.
  EXPECT_EQ(TMSSQLCommandHelper::ParamNameWithoutAt("@" + std::string(1500, 'n')), std::string(1000, 'n'));
}

TEST(MSGuidText, Accepted) {
  const std::string expected = "{6F9619FF-8B86-D011-B42D-00C04FC964FF}";
  // Either brace may be missing on its own, surrounding blanks and tabs are skipped, and lower
  // case is accepted. Formatting the result again gives one braced, upper-case form for all five.
  for (const char* text : {"{6F9619FF-8B86-D011-B42D-00C04FC964FF}", "6F9619FF-8B86-D011-B42D-00C04FC964FF",
                           "  6f9619ff-8b86-d011-b42d-00c04fc964ff\t", "{6F9619FF-8B86-D011-B42D-00C04FC964FF",
                           "6F9619FF-8B86-D011-B42D-00C04FC964FF}"}) {
    EXPECT_EQ(GUIDToStr(TMSSQLCommandHelper::GuidFromText(text), true), expected) << text;
  }
}

TEST(MSGuidText, Refused) {
  // Among these are a final group one digit short and one digit long, a text without hyphens, a
  // non-hexadecimal G and doubled braces; optional braces do not loosen the rest of the form.
  for (const char* text : {"", "   ", "{", "x", "{}", "6F9619FF-8B86-D011-B42D-00C04FC964F",
                           "6F9619FF-8B86-D011-B42D-00C04FC964FFF", "6F9619FF8B86D011B42D00C04FC964FF",
                           "{6F9619FF-8B86-D011-B42D-00C04FC964FG}", "{{6F9619FF-8B86-D011-B42D-00C04FC964FF}}"}) {
    EXPECT_THROW(TMSSQLCommandHelper::GuidFromText(text), EConvertError) << text;
  }
}

TEST(MSRaiseError, OwnerName) {
  struct {
    std::string Owner;
    std::string Expected;
  } cases[] = {{"", "Connection is not defined"}, {"MSQuery1", "MSQuery1: Connection is not defined"}};
  for (const auto& c : cases) {
    try {
      TMSSQLCommandHelper::RaiseErrorFor("Connection is not defined", c.Owner);
    } catch (const Exception& E) {
      EXPECT_EQ(E.Message(), c.Expected);
      // The catch above would also take a derived class, so the name is compared to pin the exact
      // class raised.
      EXPECT_STREQ(E.ClassInfo().Name, "Exception");
    }
  }
  try {
    // An empty owner adds neither a prefix nor a colon. %X prints 0x1F as 1F, and the "h" after it
    // is literal text.
    TMSSQLCommandHelper::RaiseErrorForFmt("", "Unknown field type \"%s\" (OLE DB code = %Xh)", "geo", 0x1F);
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message(), "Unknown field type \"geo\" (OLE DB code = 1Fh)");
  }
  EXPECT_THROW(TMSSQLCommandHelper::RaiseErrorForFmt("P", "%d", 1), Exception);
}

}  // namespace
}  // namespace tavrin
