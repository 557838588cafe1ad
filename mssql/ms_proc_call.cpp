// Call-text recognition and parsing, the quoted names and argument lists of
// built call texts, and the rowset name of the procedure-parameter request.
// The parsers read lexemes as written (keywords not upper-cased), so a
// failure names the lexeme exactly as the caller wrote it.
#include "mssql/ms_proc_call.h"

#include <memory>

#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "access/sql_info.h"
#include "base/ascii.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "mssql/ms_command_helper.h"
#include "mssql/ms_connection.h"
#include "mssql/ms_param_desc.h"
#include "mssql/ms_props.h"
#include "mssql/tds7_command.h"
#include "mssql/tds_connector.h"

namespace tavrin {

namespace {

// Word must be given in upper case, since only the lexeme is folded before the comparison. Codes
// below 100 other than lcIdent do not match, whatever their text.
bool IsWord(int32_t Code, const std::string& Lexem, const char* Word) {
  // Keywords and plain identifiers both count: the keyword tables differ
  // between lexers, the word does not.
  return (Code == lcIdent || Code >= 100) && UpperCaseAscii(Lexem) == Word;
}

// A name part must come from the lexer as a plain identifier. The four excluded words are compared
// by text because one lexer may give them as keywords and another as identifiers. In the second
// case "EXEC p" would otherwise yield the name "EXECp".
bool IsIdentifier(int32_t Code, const std::string& Lexem) {
  if (Code != lcIdent) return false;
  // EXEC and friends are never a name part, whatever the keyword table says.
  const std::string u = UpperCaseAscii(Lexem);
  return u != "EXEC" && u != "EXECUTE" && u != "CALL" && u != "CREATE";
}

// The next lexeme of a scan that keeps blanks; comments are skipped.
int32_t Next(TParser& P, std::string& Lexem) {
  for (;;) {
    const int32_t code = P.GetNext(Lexem);
    if (code != lcComment) return code;
  }
}

// Blanks are kept because the two form parsers below use them as signs: a blank behind the
// procedure name ends it and opens the arguments.
std::unique_ptr<TParser> CallParser(const TParserClass& Parser, const std::string& Text) {
  std::unique_ptr<TParser> p = Parser.Create(Text);
  p->OmitBlank = false;
  p->OmitComment = true;
  p->QuotedString = true;
  p->UppercaseKeywords = false;
  return p;
}

[[noreturn]] void FailProcName(const std::string& Lexem) { throw Exception(Format(SExpectedProcName, Lexem.c_str())); }
[[noreturn]] void FailOverloadNo(const std::string& Lexem) {
  throw Exception(Format(SExpectedOverloadNo, Lexem.c_str()));
}

// These lexemes may stand between arguments without changing what the call is. A literal is not
// among them, so "p(?, 5)" does not stay a plain call, while "p(?, ?)" does.
bool IsArgumentFiller(int32_t Code, const std::string& L) {
  return Code == lcBlank || L == "(" || L == ")" || L == "," || L == ";" || L == "?";
}

// Reads the text between the braces. With "? = CALL dbo.p;2(?, ?)" the first "?" is passed, "="
// calls MarkResult, CALL opens the name, and "dbo", ".", "p", ";" and "2" are joined to "dbo.p;2".
// The rest is filler, so IsPlainCall keeps its value. Text without CALL leaves ProcName empty.
void ParseBraceForm(const std::string& Inner, const TParserClass& Parser, const std::function<void()>& MarkResult,
                    TProcCallParse& R) {
  enum { Start, Name, Number, Arguments } state = Start;
  std::unique_ptr<TParser> p = CallParser(Parser, Inner);
  std::string lx;
  for (int32_t code = Next(*p, lx); code != lcEnd; code = Next(*p, lx)) {
    switch (state) {
      case Start:
        if (IsWord(code, lx, "CALL"))
          state = Name;
        else if (lx == "=")
          MarkResult();
        break;
      case Name:
        if (IsIdentifier(code, lx) || lx == ".") {
          R.ProcName += lx;
        } else if (lx == ";") {
          R.ProcName += lx;
          state = Number;
        } else if (code == lcBlank) {
          // A blank between CALL and the name is passed over; the first one behind the name closes
          // it.
          if (!R.ProcName.empty()) state = Arguments;
        } else {
          // Without a name there is nothing to call, so this raises. With a name, an unexpected
          // lexeme just clears IsPlainCall and keeps the name read so far.
          if (R.ProcName.empty()) FailProcName(lx);
          if (lx == "(" || lx == "?") {
            state = Arguments;
          } else {
            R.IsPlainCall = false;
            return;
          }
        }
        break;
      case Number:
        // The number must follow the ";" directly; even a blank there raises, because blanks
        // arrive as lexemes of their own.
        if (code != lcNumber) FailOverloadNo(lx);
        R.ProcName += lx;
        state = Arguments;
        break;
      case Arguments:
        if (IsArgumentFiller(code, lx)) break;
        if (lx == "@") {
          const int32_t n = Next(*p, lx);
          // A parameter may be named like a keyword, so codes from 100 up are accepted behind the
          // "@" along with identifiers and numbers.
          if (n == lcIdent || n == lcNumber || n >= 100) break;
          R.IsPlainCall = false;
          return;
        }
        // Anything else, such as a literal or the "=" of "@a = ?", means the text holds more than
        // a list of markers and names.
        R.IsPlainCall = false;
        return;
    }
  }
}

// Reads a call without braces, either a bare name or one behind EXEC or EXECUTE. With "EXEC ? =
// dbo.p ?, ?" EXEC leads to Name, "?" to ResultMarker since no name is known yet, and "=" calls
// MarkResult and returns to Name. "dbo.p" is then collected, the blank behind it opens the
// arguments, and the markers are filler.
void ParsePlainForm(const std::string& Text, const TParserClass& Parser, const std::function<void()>& MarkResult,
                    TProcCallParse& R) {
  enum { Start, Name, Number, ResultMarker, Arguments } state = Start;
  // Set when an "@" has just been read, so that the next lexeme is taken as the parameter's name
  // and not as a foreign word.
  bool atName = false;
  std::unique_ptr<TParser> p = CallParser(Parser, Text);
  std::string lx;
  for (int32_t code = Next(*p, lx); code != lcEnd; code = Next(*p, lx)) {
    switch (state) {
      case Start:
        if (IsIdentifier(code, lx) || lx == ".") {
          R.ProcName += lx;
        } else if (lx == ";") {
          R.ProcName += lx;
          state = Number;
        } else if (lx == "?") {
          // In the bare form a marker behind the name, as in "p ?", ends the reading at once: the
          // name is complete and the call counts as plain. In front of the name it stands for the
          // return value.
          if (!R.ProcName.empty()) return;
          state = ResultMarker;
        } else if (IsWord(code, lx, "EXEC") || IsWord(code, lx, "EXECUTE")) {
          state = Name;
        } else if (IsWord(code, lx, "CREATE") || code == lcBlank) {
          // passed over
        } else {
          if (R.ProcName.empty()) FailProcName(lx);
          if (lx == "(") {
            state = Arguments;
          } else {
            R.IsPlainCall = false;
            return;
          }
        }
        break;
      case Name:
        if (IsIdentifier(code, lx) || lx == ".") {
          R.ProcName += lx;
        } else if (lx == ";") {
          R.ProcName += lx;
          state = Number;
        } else if (lx == "?" || lx == "@") {
          atName = lx == "@";
          // The same "?" or "@" means two things here: before the name it is the target of the
          // return value, behind it the first argument.
          state = R.ProcName.empty() ? ResultMarker : Arguments;
        } else if (code == lcBlank) {
          if (!R.ProcName.empty()) state = Arguments;
        } else {
          if (R.ProcName.empty()) FailProcName(lx);
          R.IsPlainCall = false;
          return;
        }
        break;
      case Number:
        if (code != lcNumber) FailOverloadNo(lx);
        R.ProcName += lx;
        state = Arguments;
        break;
      case ResultMarker:
        // Whatever stands before the "=" is passed over, so the "r" of "EXEC @r = p" does not end
        // up in the procedure name.
        if (lx == "=") {
          state = Name;
          MarkResult();
        } else {
          atName = false;
        }
        break;
      case Arguments:
        if (IsArgumentFiller(code, lx)) break;
        if (lx == "@") {
          atName = true;
        } else if (atName) {
          // Any lexeme is accepted here, keywords included. "EXEC p @a, @b" therefore stays plain,
          // while the "=" in "EXEC p @a = ?" comes after the flag is cleared and makes the call
          // not plain.
          atName = false;  // the parameter's name
        } else {
          R.IsPlainCall = false;
          return;
        }
        break;
    }
  }
}

}  // namespace

// Decides from the leading words whether a text is a procedure call, without reading its name.
// Blanks are dropped here, as no name has to be delimited, and the helper also passes those the
// parser still returns.
bool IsProcCallTextOf(const std::string& Text, const TParserClass& Parser) {
  std::unique_ptr<TParser> p = Parser.Create(Text);
  p->OmitBlank = true;
  p->OmitComment = true;
  p->QuotedString = true;
  auto next = [&p](std::string& L) {
    for (;;) {
      const int32_t code = p->GetNext(L);
      if (code != lcBlank && code != lcComment) return code;
    }
  };
  std::string lx;
  int32_t code = next(lx);
  if (code == lcEnd) return false;
  // When the text opens with a plain name or a "?", its second lexeme decides: "p ?" and "? = call
  // p" are calls, a lone "p" is not.
  if ((code == lcIdent && !IsWord(code, lx, "EXEC") && !IsWord(code, lx, "EXECUTE") && !IsWord(code, lx, "CALL")) ||
      lx == "?") {
    std::string second;
    if (next(second) == lcEnd) return false;
    return second == "=" || second == "?";
  }
  // The loop starts with the lexeme already read. The first word of either group below settles the
  // answer, so "INSERT INTO t EXEC p" is no call although it contains EXEC.
  for (; code != lcEnd; code = next(lx)) {
    if (code != lcIdent && code < 100) continue;
    const std::string u = UpperCaseAscii(lx);
    if (u == "DECLARE" || u == "DELETE" || u == "INSERT" || u == "SELECT" || u == "UPDATE" || u == "CREATE")
      return false;
    if (u == "EXEC" || u == "EXECUTE" || u == "CALL") return true;
  }
  return false;
}

TProcCallParse ParseProcCallText(const std::string& Text, const TParserClass& Parser,
                                 const std::function<void()>& MarkResult) {
  TProcCallParse r;
  const std::string t = Trim(Text);
  // The size test comes first because front and back need a text that is not empty. The braces
  // count only as the first and last characters after trimming; an empty text goes to the plain
  // form and gives an empty name.
  if (t.size() > 1 && t.front() == '{' && t.back() == '}')
    ParseBraceForm(t.substr(1, t.size() - 2), Parser, MarkResult, r);
  else
    ParsePlainForm(t, Parser, MarkResult, r);
  return r;
}

// Moves a trailing ";digits" from Name to Number: "dbo.p;2" becomes "dbo.p" and "2". A ";"
// elsewhere, as in "[a;b]", leaves Name unchanged. A bare trailing ";" is removed and Number stays
// empty.
void SplitProcOverloadNumber(std::string& Name, std::string& Number) {
  Number.clear();
  if (Name.find(';') == std::string::npos) return;
  size_t i = Name.size();
  while (i > 0 && Name[i - 1] >= '0' && Name[i - 1] <= '9') --i;
  if (i > 0 && Name[i - 1] == ';') {
    Number = Name.substr(i);
    Name.erase(i - 1);
  }
}

// Extends both lists in step, so the n-th "@" name and the n-th ":" name belong to the same
// parameter. Adding "a" and then "b" gives "@a, @b" and ":a, :b". Each pair of lists needs a Count
// of its own starting at 0, because Count decides about the comma.
void AddProcCallArgumentTo(const std::string& Name, std::string& AtList, std::string& ColonList, int32_t& Count) {
  if (Count > 0) {
    AtList += ", ";
    ColonList += ", ";
  }
  AtList += "@" + Name;
  ColonList += ":" + Name;
  ++Count;
}

// Rewrites each part of the name as a bracket identifier. "db..p" with number "2" gives
// "[db]..[p];2", the empty schema keeping its place between the dots.
std::string QuotedProcName(const std::string& Name, const std::string& Number, const TSQLInfo& Info) {
  TSQLObjectInfo parts;
  if (Info.SplitObjectName(Name, parts) > 4) throw Exception(Format(SProcNameTooManyParts, Name.c_str()));
  auto bracket = [&Info](const std::string& Part) {
    // Quotes the caller wrote are taken off first, otherwise they would become part of the name
    // inside the new brackets.
    const std::string bare = Info.UnQuote(Part);
    std::string out = "[";
    for (char ch : bare) {
      out += ch;
      if (ch == ']') out += ']';
    }
    return out + "]";
  };
  std::string out;
  // A linked server's procedure is called there, not the local one of the
  // same name: every part named is kept, an empty inner one in its place.
  if (!parts.Extra.empty())
    out = bracket(parts.Extra) + "." + (parts.Catalog.empty() ? std::string() : bracket(parts.Catalog)) + "." +
          (parts.Schema.empty() ? std::string() : bracket(parts.Schema)) + ".";
  else if (!parts.Catalog.empty())
    out = bracket(parts.Catalog) + "." + (parts.Schema.empty() ? std::string() : bracket(parts.Schema)) + ".";
  else if (!parts.Schema.empty())
    out = bracket(parts.Schema) + ".";
  out += bracket(parts.Name);
  // The number stays outside the brackets, where it is not part of the name. It is written as it
  // comes, so it must hold digits only, as SplitProcOverloadNumber delivers it.
  if (!Number.empty()) out += ";" + Number;
  return out;
}

// Db and Server are bare names; brackets are added here. Db "sales" with version 0x730A0003 gives
// "[sales].[sys].[sp_procedure_params_100_rowset]".
std::string ProcParamsRowsetName(const std::string& Db, uint32_t TDSVersion, bool IsSqlAzure,
                                 const std::string& Server) {
  const auto escaped = [](const std::string& Text) {
    std::string out;
    for (char ch : Text) {
      out += ch;
      if (ch == ']') out += ']';
    }
    return out;
  };
  if (!Server.empty()) {
    // The linked server describes its own procedure; without a database
    // part its login's default database is asked.
    const std::string local = ProcParamsRowsetName(Db, TDSVersion, IsSqlAzure, std::string());
    const std::string server = "[" + escaped(Server) + "].";
    if (!Db.empty()) return server + local;
    // The omitted database still needs its place between dots. A local name with a schema becomes
    // "[srv]..[sys].[...]"; the one without a schema needs two empty places and becomes
    // "[srv]...sp_procedure_params_rowset".
    return server + (local.find('.') != std::string::npos ? "." : "..") + local;
  }
  const std::string db = escaped(Db);
  if (IsSqlAzure) return "sys.sp_procedure_params_managed";
  // An unknown current database: the server's current one (no database
  // part), never an empty "[]" name.
  const std::string prefix = db.empty() ? std::string() : "[" + db + "]";
  if (TDSVersion >= 0x730A0003) return prefix + (db.empty() ? "" : ".") + "[sys].[sp_procedure_params_100_rowset]";
  // This form names no schema, so a database part is followed by two dots:
  // "[sales]..sp_procedure_params_rowset".
  if (TDSVersion < 0x72090002) return prefix + (db.empty() ? "" : "..") + "sp_procedure_params_rowset";
  return prefix + (db.empty() ? "" : ".") + "[sys].[sp_procedure_params_rowset]";
}

// ---------------------------------------------------------------------------
// The command's procedure calls.

namespace {

// Name must be in upper case; column names of the row match in any case. A missing column yields
// the shared empty value, so callers treat it like a null. The reference is valid only as long as
// Row is.
const Variant& ProcRowValue(const TTDS7Command::TProcParamRow& Row, const char* Name) {
  static const Variant none;
  for (const auto& kv : Row)
    if (UpperCaseAscii(kv.first) == Name) return kv.second;
  return none;
}

int64_t ProcRowInt(const TTDS7Command::TProcParamRow& Row, const char* Name) {
  const Variant& v = ProcRowValue(Row, Name);
  return v.IsNull() || v.IsEmpty() ? 0 : v.AsInt64();
}

std::string ProcRowText(const TTDS7Command::TProcParamRow& Row, const char* Name) {
  const Variant& v = ProcRowValue(Row, Name);
  return v.IsNull() || v.IsEmpty() ? std::string() : v.AsString();
}

bool ProcRowBool(const TTDS7Command::TProcParamRow& Row, const char* Name) {
  const Variant& v = ProcRowValue(Row, Name);
  if (v.IsNull() || v.IsEmpty()) return false;
  if ((v.VarType() & varTypeMask) == varBoolean) return v.AsBoolean();
  // Text is handled before the integer conversion at the end, so that "True" is compared as a
  // word. Text other than "TRUE" or "1" counts as false.
  if ((v.VarType() & varTypeMask) == varString || (v.VarType() & varTypeMask) == varUString ||
      (v.VarType() & varTypeMask) == varOleStr) {
    const std::string u = UpperCaseAscii(Trim(v.AsString()));
    return u == "TRUE" || u == "1";
  }
  return v.AsInt64() != 0;
}

}  // namespace

bool TTDS7Command::IsProcCallText(const std::string& Text) { return IsProcCallTextOf(Text, GetParserClass()); }

// A return-value marker turns the first entry of Context->ParamRefs into a result, so that list
// must be filled before a text with "? =" is parsed. If parsing raises, ProcName is left empty and
// IsPlainCall true.
void TTDS7Command::ParseProcCall(const std::string& Text, std::string& ProcName, bool& IsPlainCall) {
  ProcName.clear();
  IsPlainCall = true;
  const TProcCallParse r = ParseProcCallText(Text, GetParserClass(), [this] {
    if (Context->ParamRefs.empty())
      throw EAssertionFailed(Format("Assertion failure (TdsClasses): %s", SParamRefsEmpty));
    Context->ParamRefs[0].Direction = pdResult;
  });
  ProcName = r.ProcName;
  IsPlainCall = r.IsPlainCall;
}

void TTDS7Command::SplitOverloadNumber(std::string& Name, std::string& Number) { SplitProcOverloadNumber(Name, Number); }

// Splits StoredProcName, so that must be set first. Catalog is returned as written and shows
// whether the caller named a database; Database is the normalized name to ask in. "db.dbo.p;3"
// gives group 3, and a name without a number group 1.
void TTDS7Command::SplitProcName(bool System, std::string& Catalog, std::string& Database, std::string& Schema,
                                 std::string& Name, int32_t& Group, std::string* Server) {
  const TSQLInfo& info = GetSQLInfo();
  TSQLObjectInfo parts;
  if (info.SplitObjectName(StoredProcName, parts) > 4)
    throw Exception(Format(SProcNameTooManyParts, StoredProcName.c_str()));
  const std::string server = info.NormalizeName(parts.Extra, false, true);
  if (Server != nullptr) *Server = server;
  Catalog = parts.Catalog;
  Schema = info.NormalizeName(parts.Schema, false, true);
  std::string name = parts.Name;
  Group = 1;
  if (const size_t semi = name.find(';'); semi != std::string::npos) {
    Group = StrToInt(Trim(name.substr(semi + 1)));  // not a number: the conversion error
    name.erase(semi);
  }
  Name = info.NormalizeName(name, false, true);
  // The order of these cases matters: a database named by the caller wins over System, and a
  // linked server without one leaves Database empty instead of taking "master" or the current
  // database.
  if (!Catalog.empty()) {
    Database = info.NormalizeName(Catalog, false, true);
  } else if (!server.empty()) {
    // The current database is this server's, not the linked one's.
    Database.clear();
  } else if (System) {
    Database = "master";
  } else {
    auto* ms = dynamic_cast<TMSSQLConnection*>(Connection);
    Database = ms != nullptr ? ms->GetDatabase() : std::string();
  }
}

// Asks the server for the procedure's parameters and rebuilds Params from the answer. Params is
// untouched until all rows are read, so a failed request leaves the previous list in place.
// Catalog goes back to the caller, which uses it to decide about a second attempt.
void TTDS7Command::DescribeProcParams(bool System, std::string& Catalog) {
  std::string database, schema, name, server;
  int32_t group = 1;
  SplitProcName(System, Catalog, database, schema, name, group, &server);
  // Temporary procedures live in tempdb whatever the current database.
  const std::string db = name.size() > 1 && name[0] == '#' ? std::string("tempdb") : database;
  auto* ms = dynamic_cast<TMSSQLConnection*>(Connection);
  const std::string rowset = ProcParamsRowsetName(db, GetTDSVersion(), ms != nullptr && ms->IsSqlAzure(), server);

  // A command of its own runs the request, so this command's text and parameters are not
  // overwritten. Its text is just the rowset procedure's name; schema, name and group are passed
  // as fields.
  auto cmd = std::make_unique<TTDS7Command>();
  cmd->SetConnection(Connection);
  cmd->SetProp(prDisableParamScan, Variant(true));
  cmd->SetSQL(rowset);
  cmd->RecordSetCommand = true;
  cmd->ProcParamsSchema = schema;
  cmd->ProcParamsName = name;
  cmd->ProcParamsGroup = group;
  cmd->ProcParamsRequest = true;
  std::vector<TProcParamRow> rows;
  try {
    rows = ReadDescribeRows(*cmd);
  } catch (...) {
    cmd->ProcParamsRequest = false;
    throw;
  }
  cmd->ProcParamsRequest = false;
  cmd.reset();
  FillProcParams(rows);
}

// Replaces Params with one parameter per row. Row order becomes list order, which CreateProcCall
// uses for the arguments and SetSQL for pairing markers with parameters.
void TTDS7Command::FillProcParams(const std::vector<TProcParamRow>& Rows) {
  Params->Clear();
  auto* ms = dynamic_cast<TMSSQLConnection*>(Connection);
  TTDS7Connector* connector = ms != nullptr ? ms->GetTDSConnector() : nullptr;
  const bool above8 = connector == nullptr || connector->ServerMajorAbove8();
  const bool wideMemos = ms == nullptr || ms->WideMemos;
  for (const TProcParamRow& row : Rows) {
    const int32_t octets = static_cast<int32_t>(ProcRowInt(row, "CHARACTER_OCTET_LENGTH"));
    // A missing or null length reads as 0 and counts as long, like 7999 octets and more: 50 is not
    // long, 0 and 8000 are.
    const bool isLong = octets == 0 || octets >= 7999;
    const std::string typeName = ProcRowText(row, "TYPE_NAME");
    // The code stays signed for the lookup; the message casts it to unsigned so that a negative
    // code prints as four hex digits and not eight.
    const auto code = static_cast<int16_t>(ProcRowInt(row, "DATA_TYPE"));
    TDataType dt = dtUnknown;
    if (!TMSSQLCommandHelper::OLEDBTypeToDataType(code, isLong, typeName != "varbinary", UseBCD(), UseFMTBCD(),
                                                  false, 0, 0, true, wideMemos, prDirect, dt))
      TMSSQLCommandHelper::RaiseErrorForFmt(std::string(), "Unknown field type \"%s\" (OLE DB code = %Xh)",
                                            typeName.c_str(), static_cast<unsigned>(static_cast<uint16_t>(code)));
    const TParamDirection dir =
        TMSSQLCommandHelper::ParamTypeToDirection(static_cast<int32_t>(ProcRowInt(row, "PARAMETER_TYPE")));
    TParamDesc* param = AddParam();
    param->SetParamType(dir);
    param->SetDataType(dt);
    if (dt == dtMSTable)
      if (auto* ms7 = dynamic_cast<TMSParamDesc*>(param)) ms7->TableTypeName = typeName;
    // The name is stored without its "@", because AddProcCallArgumentTo puts "@" or ":" in front
    // of it again.
    param->SetName(TMSSQLCommandHelper::ParamNameWithoutAt(ProcRowText(row, "PARAMETER_NAME")));
    // The procedure has a default for it: it goes as "default" (no value)
    // until the caller gives it one.
    if (ProcRowBool(row, "PARAMETER_HASDEFAULT")) param->SetIsBound(false);
    const bool isLob = dt == dtBlob || dt == dtMemo || dt == dtWideMemo;
    // The direction is lowered after it was first set from the row. A result parameter changed
    // this way is listed among the arguments by CreateProcCall.
    if (isLob && (dir == pdOutput || dir == pdInputOutput || dir == pdResult) && !above8) param->SetParamType(pdInput);
    param->SetSize(static_cast<int32_t>(ProcRowInt(row, "CHARACTER_MAXIMUM_LENGTH")));
  }
}

// Builds the call in two spellings: FinalSQL with "@" names and the returned text with ":" names.
// For dbo.p with a result r and arguments a and b these are "EXEC @r = [dbo].[p] @a, @b" and "EXEC
// :r = [dbo].[p] :a, :b". The connection is opened first, since describing depends on its version
// and database.
std::string TTDS7Command::CreateProcCall(const std::string& Name, bool NeedDescribe, bool /*IsQuery*/) {
  if (Connection == nullptr) TMSSQLCommandHelper::RaiseErrorFor("Connection is not defined");
  StoredProcName = Name;
  Connection->Connect(std::string());
  if (NeedDescribe) {
    std::string catalog;
    DescribeProcParams(false, catalog);
    // When nothing was found and no database was named, a system procedure is looked up again in
    // master. The prefix is tested on the name as written, so "sp_x" qualifies and "dbo.sp_x" does
    // not.
    const std::string prefix = UpperCaseAscii(Name.substr(0, 3));
    if (Params->Count() == 0 && catalog.empty() && (prefix == "SP_" || prefix == "XP_"))
      DescribeProcParams(true, catalog);
  }
  std::string n = Name;
  std::string number;
  SplitOverloadNumber(n, number);
  const std::string quoted = QuotedProcName(n, number, GetSQLInfo());
  Context->FieldInfos.clear();
  // The marker positions of the previous text point into a list that may be
  // gone; the call text's own come with SetSQL.
  ParamsInfo->Clear();

  std::string at, colon, resultAt, resultColon;
  int32_t count = 0, resultCount = 0, unnamed = 0;
  for (int32_t i = 0; i < Params->Count(); ++i) {
    TParamDesc* p = Params->GetItem(i);
    std::string name = p->GetName();
    // Only unnamed parameters advance the number: "", "x", "" become p1, x, p2. The made-up name
    // goes into the text and is not stored in the parameter.
    if (name.empty()) name = "p" + std::to_string(++unnamed);
    if (p->GetParamType() == pdResult)
      AddProcCallArgumentTo(name, resultAt, resultColon, resultCount);
    else
      AddProcCallArgumentTo(name, at, colon, count);
  }
  std::string result;
  if (resultCount > 0) {
    FinalSQL = "EXEC " + resultAt + " = " + quoted + " " + at;
    result = "EXEC " + resultColon + " = " + quoted + " " + colon;
  } else {
    FinalSQL = "EXEC " + quoted + " " + at;
    result = "EXEC " + quoted + " " + colon;
  }
  SQL = result;
  // SetSQL recognizes the call by comparing with this exact text, so it must stay equal to the
  // returned string.
  ProcCallText = result;
  return result;
}

// Setting the text that CreateProcCall returned ties its markers to the described parameters.
// Other text, or a disabled scan, drops ProcCallText, so the old call text is treated as ordinary
// SQL if it is set later.
void TTDS7Command::SetSQL(const std::string& Value) {
  if (ProcCallText.empty() || Value != ProcCallText || DisableParamScan) {
    ProcCallText.clear();
    TTDSCommand::SetSQL(Value);
    return;
  }
  // The markers of the call text stand for the described parameters: the
  // result markers first, then the arguments, each kind in list order.
  const bool create = CreateParams;
  // Parameter creation is off while the base takes the text, so that the described list in Params
  // is kept. The caller's setting is restored on both paths.
  CreateParams = false;
  try {
    TTDSCommand::SetSQL(Value);
  } catch (...) {
    CreateParams = create;
    throw;
  }
  CreateParams = create;
  // The split uses the same pdResult test as CreateProcCall. With a, r (result) and b in Params
  // the markers run r, a, b. Changing a direction to or from pdResult between the two calls would
  // shift the pairing.
  std::vector<TParamDesc*> results, arguments;
  for (int32_t i = 0; i < Params->Count(); ++i)
    (Params->GetItem(i)->GetParamType() == pdResult ? results : arguments).push_back(Params->GetItem(i));
  // Results are used up before the first argument is taken; a marker beyond the last parameter
  // gets a null ParamRef.
  size_t r = 0, a = 0;
  for (int32_t i = 0; i < ParamsInfo->Count(); ++i) {
    TDAParamInfo* info = ParamsInfo->GetItem(i);
    if (r < results.size())
      info->ParamRef = results[r++];
    else
      info->ParamRef = a < arguments.size() ? arguments[a++] : nullptr;
  }
}

}  // namespace tavrin
