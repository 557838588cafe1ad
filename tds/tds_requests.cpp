// RPC requests and SQL batches of a TDS 7 command context (tds_requests.h).
#include "tds/tds_requests.h"

#include "base/encoding.h"
#include "base/rtl_exception.h"
#include "tds/tds_login.h"
#include "tds/tds_protocol.h"
#include "tds/tds_sql_text.h"

namespace tavrin {

namespace {

// The result's size() counts UTF-16 code units, which the length fields below are built on.
WideString Utf16(const std::string& S) { return Encoding::UTF8().GetWideString(TBytes(S.begin(), S.end())); }

// Restores a field on every way out of a scope.
template <class T>
class TRestore {
 public:
  TRestore(T& Field, T Value) : Field_(Field), Value_(std::move(Value)) {}
  // Runs during unwinding too, so a catch block outside the scope already sees the old value.
  ~TRestore() { Field_ = std::move(Value_); }
  TRestore(const TRestore&) = delete;
  TRestore& operator=(const TRestore&) = delete;

 private:
  T& Field_;
  T Value_;
};

}  // namespace

// Slot 0 is a filler so that the number indexes the table directly: 10 gives sp_executesql. The
// range test keeps 16 from reading past the end.
const char* TDSProcName(int32_t ProcID) noexcept {
  static const char* const kNames[] = {"",
                                       "sp_cursor",
                                       "sp_cursoropen",
                                       "sp_cursorprepare",
                                       "sp_cursorexecute",
                                       "sp_cursorprepexec",
                                       "sp_cursorunprepare",
                                       "sp_cursorfetch",
                                       "sp_cursoroption",
                                       "sp_cursorclose",
                                       "sp_executesql",
                                       "sp_prepare",
                                       "sp_execute",
                                       "sp_prepexec",
                                       "sp_prepexecrpc",
                                       "sp_unprepare"};
  return ProcID >= 1 && ProcID <= 15 ? kNames[ProcID] : "";
}

std::string TTDS7RequestWriter::ConvertCallSyntax(const std::string& SQL) const {
  return TDSConvertCallSyntax(SQL, Lexer());
}

// Not const: the marker pass works on ParamRefs and can rename references, so it must run before
// they are declared or written.
std::string TTDS7RequestWriter::ReplaceParamMarkers(const std::string& SQL) {
  return TDSReplaceParamMarkers(SQL, Ctx.ParamRefs, Lexer(), Ctx.MarkerMemo);
}

std::string TTDS7RequestWriter::AddTop0(const std::string& SQL) const { return TDSAddTop0(SQL, Lexer()); }

// Each length includes its own four bytes. The transaction header is 4 + 2 + 8 + 4 = 18, and the
// total's own 4 make 22. The notification header has 10 fixed bytes plus two per UTF-16 unit: an
// id of 3 and a deployment of 4 units give 24, or 28 with a timeout, for a total of 46 or 50.
void TTDS7RequestWriter::WriteAllHeaders() {
  if (!IsTDS72()) return;
  TTDS7Protocol* p = Protocol7();
  TTDSWriteMemoryStream& s = Ws();
  WideString id, deployment;
  int32_t notifyLength = 0;
  if (Ctx.NotificationHeader) {
    id = Utf16(Ctx.NotificationId);
    deployment = Utf16(Ctx.NotificationDeployment);
    notifyLength = 10 + 2 * static_cast<int32_t>(id.size() + deployment.size());
    if (Ctx.NotificationTimeout > 0) notifyLength += 4;
  }
  const TTDS7TransactionContext* tx = p->GetCurrentTransaction();
  const uint64_t descriptor = tx ? tx->TransactionDescriptor : p->TransactionDescriptor;
  s.WriteInt32(22 + notifyLength);
  s.WriteInt32(18);
  s.WriteWord(2);
  s.WriteInt64(static_cast<int64_t>(descriptor));
  s.WriteInt32(1);
  if (Ctx.NotificationHeader) {
    s.WriteInt32(notifyLength);
    s.WriteWord(1);
    s.WriteUSVarWideChar(id, false);
    s.WriteUSVarWideChar(deployment, false);
    // This test must match the one that added 4 to notifyLength, or the server would misread where
    // the headers end.
    if (Ctx.NotificationTimeout > 0) s.WriteInt32(Ctx.NotificationTimeout);
  }
}

// Empties the write stream, so text rewriting that may throw comes before it and the body writes
// after it.
void TTDS7RequestWriter::BeginRequest() {
  Ws().Clear();
  Ws().Reserve(TDS_HEADER_SIZE);
  WriteAllHeaders();
}

void TTDS7RequestWriter::WriteProcName(const std::string& Name) {
  const WideString w = Utf16(Name);
  if (w.size() > 0xFFFF) throw EAssertionFailed("Procedure name too long");
  Ws().WriteWord(static_cast<uint16_t>(w.size()));
  Ws().WriteWideChars(w);
}

void TTDS7RequestWriter::WriteProcID(int32_t ProcID) {
  if (ProcID < 1 || ProcID > 15) throw EAssertionFailed(Format("Wrong system procedure number %d", ProcID));
  if (IsTDS71()) {
    // 0xFFFF in place of the name length says that a number follows: sp_executesql is FFFF 000A
    // here, but length 13 and its name in the older form.
    Ws().WriteWord(0xFFFF);
    Ws().WriteWord(static_cast<uint16_t>(ProcID));
  } else {
    WriteProcName(TDSProcName(ProcID));
  }
}

void TTDS7RequestWriter::WriteStatementParam(const std::string& Statement) {
  TTDSParamRef q;
  InitParamRef(q, ptQuery, NTEXTTYPE, 0, 0);
  WriteParam(q, Variant(Statement));
  // The statement takes a place among the RPC's parameters, so ordinals counted from the base have
  // to skip it.
  ++Ctx.ParamOrdinalBase;
}

// With parameters the text goes as an sp_executesql RPC, without them as a plain batch;
// DescribeOnly matters only to the batch.
void TTDS7RequestWriter::ExecuteSQL(bool DescribeOnly) {
  if (Ctx.SQLText.empty()) throw Exception(tdsreqmsg::SCommandTextNotSet);
  if (!Ctx.ParamRefs.empty()) {
    // Prepare the text first: a failure there sends nothing.
    const std::string statement = ReplaceParamMarkers(ConvertCallSyntax(Ctx.SQLText));
    BeginRequest();
    Ctx.ParamOrdinalBase = 0;
    WriteProcID(TDS_SP_EXECUTESQL);
    Ws().WriteWord(0);
    WriteStatementParam(statement);
    BuildParamDeclarations();
    // sp_executesql expects statement, declarations, then values. The values go by name before TDS
    // 7.2 and by position from it on.
    WriteParamValues(!IsTDS72(), 0, static_cast<int32_t>(Ctx.ParamRefs.size()) - 1);
    Ctx.SendPacket(TDS_PKT_RPC, 0);
  } else {
    std::string statement = ConvertCallSyntax(Ctx.SQLText);
    // A select cannot carry two TOP clauses, so a text that already has the word is left alone.
    if (DescribeOnly && !statement.empty() && !TDSContainsLexemText(statement, {"TOP"}, Lexer()))
      statement = AddTop0(statement);
    BeginRequest();
    Ws().WriteWideChars(Utf16(statement));
    Ctx.SendPacket(TDS_PKT_SQLBATCH, 0);
  }
  Ctx.ReadResponseStart();
}

// ProcName goes out as given, with no marker rewriting. Without references the range is 0 to -1,
// which is empty. ReturnStatus is zeroed so that an earlier call's status cannot pass for this
// one's.
void TTDS7RequestWriter::ExecuteProc(const std::string& ProcName) {
  Ctx.ParamOrdinalBase = 0;
  Ctx.ReturnStatus = 0;
  BeginRequest();
  WriteProcName(ProcName);
  Ws().WriteWord(0);
  WriteParamValues(false, 0, static_cast<int32_t>(Ctx.ParamRefs.size()) - 1);
  Ctx.SendPacket(TDS_PKT_RPC, 0);
  Ctx.ReadResponseStart();
}

// Each request opens with the handle as an input/output integer; the procedure number decides what
// follows. Handle itself changes only for sp_prepare: the server's handle on success, -1 on
// failure. A failed sp_execute leaves it as it was.
void TTDS7RequestWriter::ExecutePrepared(int32_t ProcID, int32_t& Handle) {
  try {
    Ctx.ParamOrdinalBase = 0;
    if (ProcID < 1 || ProcID > 15) throw EAssertionFailed(Format("Wrong system procedure number %d", ProcID));
    std::string statement;
    if (ProcID == TDS_SP_PREPARE) {
      statement = ReplaceParamMarkers(ConvertCallSyntax(Ctx.SQLText));
    } else if (ProcID == TDS_SP_EXECUTE && !IsTDS72()) {
      // Values go by name here: give them the names sp_prepare declared
      // (repeated markers were renamed there).
      ReplaceParamMarkers(ConvertCallSyntax(Ctx.SQLText));
    }
    BeginRequest();
    WriteProcID(ProcID);
    Ws().WriteWord(0);
    TTDSParamRef h;
    InitParamRef(h, ptValue, INTNTYPE, TDS_UT_INT, TDS_PARAM_BYREF);
    h.Direction = pdInputOutput;
    if (!IsTDS72() && ProcID != TDS_SP_EXECUTE) h.Name = std::string("@") + tdsreqmsg::SReservedStatementID;
    WriteParam(h, Variant(Handle));
    ++Ctx.ParamOrdinalBase;
    if (ProcID == TDS_SP_PREPARE) {
      // Seeds the field read back after the response, so Handle keeps its value if the server
      // returns none.
      Ctx.StatementHandle = Handle;
      BuildParamDeclarations();
      WriteStatementParam(statement);
      TTDSParamRef o;
      InitParamRef(o, ptValue, INTNTYPE, TDS_UT_INT, 0);
      // Option 1 asks sp_prepare for the result-set description, which is read and dropped below.
      WriteParam(o, Variant(int32_t{1}));
    } else if (ProcID == TDS_SP_EXECUTE) {
      WriteParamValues(!IsTDS72(), 0, static_cast<int32_t>(Ctx.ParamRefs.size()) - 1);
    } else if (ProcID == TDS_SP_UNPREPARE) {
      // Forgotten before sending, so a failed request does not bring the handle back.
      Ctx.StatementHandle = -1;
    }
    Ctx.ExpectHandle = true;
    Ctx.DeferRead = false;
    Ctx.SendPacket(TDS_PKT_RPC, 0);
    Ctx.ReadResponseStart();
    if (ProcID == TDS_SP_PREPARE) {
      {
        // The description sp_prepare returns is not the caller's.
        TRestore<TTDSFieldInfos> keep(Ctx.FieldInfos, std::move(Ctx.FieldInfos));
        // The move left the contents unspecified, so the list is emptied before tokens are read
        // into it.
        Ctx.FieldInfos.clear();
        Ctx.SkipAllTokens();
      }
      Handle = Ctx.StatementHandle;
    }
  } catch (...) {
    // Dropped on failure as well, so a later response is not read as one that carries a handle.
    Ctx.ExpectHandle = false;
    if (ProcID == TDS_SP_PREPARE) Handle = -1;
    throw;
  }
  Ctx.ExpectHandle = false;
}

// DeclareFrom wins over SplitIndex. With 7 references and DeclareFrom 5, references 0 to 4 go
// first, then the declarations of 5 and 6, then their values. The result stays 0 when the response
// has brought no return status.
int32_t TTDS7RequestWriter::ExecuteCursorRPC(int32_t ProcID, uint16_t OptionFlags, int32_t SplitIndex,
                                             int32_t DeclareFrom) {
  Ctx.ParamOrdinalBase = 0;
  Ctx.ReturnStatus = 0;
  BeginRequest();
  WriteProcID(ProcID);
  Ws().WriteWord(OptionFlags);
  const int32_t last = static_cast<int32_t>(Ctx.ParamRefs.size()) - 1;
  if (DeclareFrom >= 0) {
    WriteParamValues(!IsTDS72(), 0, DeclareFrom - 1);
    if (DeclareFrom <= last) {
      // The cursor's own outputs come before the definition: the ordinals
      // the server returns for them do not move.
      const int32_t base = Ctx.ParamOrdinalBase;
      BuildParamDeclarations(DeclareFrom, last);
      Ctx.ParamOrdinalBase = base;
      WriteParamValues(!IsTDS72(), DeclareFrom, last);
    }
  } else if (SplitIndex < 1) {
    WriteParamValues(!IsTDS72(), 0, last);
  } else {
    // With 5 references and SplitIndex 3, 0 to 2 follow the version's rule and 3 to 4 go by name;
    // SplitIndex 5 leaves the second run out.
    WriteParamValues(!IsTDS72(), 0, SplitIndex - 1);
    // The positioned-update values are matched by column name.
    if (SplitIndex <= last) WriteParamValues(true, SplitIndex, last);
  }
  Ctx.SendPacket(TDS_PKT_RPC, 0);
  Ctx.BeginReadResponse();
  return Ctx.ReturnStatus;
}

// SQLText holds the name of the catalog procedure here, and ProcName is the first value passed to
// it. The four values carry no names, so their order matters.
void TTDS7RequestWriter::ExecuteProcParamsRPC(const std::string& Schema, const std::string& ProcName,
                                              int32_t GroupNumber) {
  Ctx.ParamOrdinalBase = 0;
  const std::string proc = ReplaceParamMarkers(ConvertCallSyntax(Ctx.SQLText));
  BeginRequest();
  WriteProcName(proc);
  Ws().WriteWord(0);
  TTDSParamRef r;
  InitParamRef(r, ptValue, NVARCHARTYPE, 0, 0);
  WriteParam(r, Variant(ProcName));
  InitParamRef(r, ptValue, INTNTYPE, TDS_UT_INT, 0);
  WriteParam(r, Variant(GroupNumber));
  InitParamRef(r, ptValue, NVARCHARTYPE, 0, 0);
  WriteParam(r, Schema.empty() ? Variant::Null() : Variant(Schema));
  WriteParam(r, Variant::Null());
  Ctx.SendPacket(TDS_PKT_RPC, 0);
  Ctx.ReadResponseStart();
}

}  // namespace tavrin
