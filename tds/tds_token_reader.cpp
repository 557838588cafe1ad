// The token loop of a TDS reply and the readers of the metadata, row,
// status, message and DONE tokens.
// A token byte whose body is left for later (a row, or the first token after
// a finished result set) stays in CurrentToken with TokenPending set, so the
// next read step dispatches it again instead of reading on: the stream's
// position is never lost between read steps.
#include "tds/tds_command_context.h"

#include <array>
#include <mutex>

#include "base/ascii.h"
#include "base/byte_conv.h"
#include "base/net_exceptions.h"
#include "base/rtl_exception.h"
#include "tds/tds_protocol.h"
#include "tds/tds_reader.h"

namespace tavrin {
namespace {

void Assert(bool Ok, const char* What) {
  if (!Ok) throw EAssertionFailed(What);
}

}  // namespace

uint32_t TTDS7CommandContext::TDSVersion() const { return Protocol ? Protocol->GetTDSVersion() : 0; }

bool TTDS7CommandContext::IsTDS72() const { return TDSVersion() > 0x72090001u; }

int32_t TTDS7CommandContext::FindParamRefByName(const std::string& Name) const {
  const std::string n = UpperCaseAscii(Name);
  for (size_t i = 0; i < ParamRefs.size(); ++i)
    if (UpperCaseAscii(ParamRefs[i].Name) == n) return static_cast<int32_t>(i);
  return -1;
}

// ---------------------------------------------------------------------------
// Response cycle

void TTDS7CommandContext::ReadResponseStart() {
  if (DeferRead && !ReadRequested) return;
  ReadStream->BeginResponse();
  TokenPending = false;
  RowCurrent = false;
  RowsAffected = 0;
  RowsCounted = false;
  // The first packet is read on this thread where its wait serves the work
  // that other threads hand this one with Synchronize (as the wait for the
  // read-ahead thread's signal does): a reply of one packet, most of them,
  // then costs no hand-off to the thread and back, and a connection whose
  // replies all fit in a packet never starts it. The thread takes over from
  // the second packet on (SkipToEnd). Elsewhere the first packet comes
  // through the thread too, so that the caller waits in the reader's event.
  // The wait lasts until data is in: a failed read of the thread marks the
  // response complete, and only a further wait raises its error instead of
  // taking the response for an empty one.
  if (!CallerReadsReply()) StartReadAhead();
  do ReadStream->WaitForNextPacket();
  while (!ReadStream->HasMoreData());
  SkipToEnd();
}

void TTDS7CommandContext::StartReadAhead() {
  if (!GetResponseComplete() && !NoReadAhead && Protocol && !Protocol->IsMARS())
    if (TTDSReader* r = Protocol->GetReader()) r->StartReadAhead(*ReadStream);
}

bool TTDS7CommandContext::CallerReadsReply() const noexcept {
  return Protocol && Protocol->CallerReadServesSynchronize();
}

void TTDS7CommandContext::BeginReadResponse() {
  if (DeferRead && !ReadRequested) return;
  ReadStream->BeginResponse();
  TokenPending = false;
  // The whole reply is read before its tokens, so the read-ahead thread
  // would only make the caller wait for its signal: it reads the packets
  // itself where that wait serves Synchronize as well (the login reply
  // included, within what is left of the login deadline). Elsewhere they
  // come through the thread like the first packet above; the last read
  // raises a failure the thread kept.
  if (!CallerReadsReply()) StartReadAhead();
  while (!GetResponseComplete()) ReadStream->WaitForNextPacket();
  ReadStream->ReadRemaining();
  ProcessNextToken();
}

void TTDS7CommandContext::SkipToEnd() {
  StartReadAhead();
  while (!RowCurrent && (TokenPending || !GetResponseComplete() || ReadStream->HasMoreData())) ProcessNextToken();
}

void TTDS7CommandContext::SkipAllTokens() {
  while (TokenPending || !GetResponseComplete() || ReadStream->HasMoreData()) {
    if (RowCurrent && TokenPending) {
      // A row left unread: drop its values and go on.
      TTDSCellValues cells(FieldInfos.size());
      GuardReply([&] { ReadRowValues(cells, true); });
    }
    // A read step, so a finished result set does not hold the loop.
    ProcessNextToken();
  }
}

void TTDS7CommandContext::SkipRemainingPackets() {
  // A broken session is not read again: the failure that broke it is the
  // one the caller sees.
  if (!GetResponseComplete() && !(Protocol && Protocol->IsBroken())) ReadStream->Discard();
}

void TTDS7CommandContext::ProcessNextToken() {
  RowsInResult = false;
  StopAfterResult = false;
  DoneMore = false;
  ReadNextToken();
}

template <class F>
void TTDS7CommandContext::GuardReply(F&& Read) {
  try {
    Read();
  } catch (const ETDSFramingError& e) {
    // A token the client refuses to follow (the packets after it would be
    // misread): the connection hears of it as of a transport failure.
    if (Protocol) {
      Protocol->BreakSession();
      Protocol->NotifyConnectionError(-1, e.Message(), Component);
    }
    throw;
  } catch (const SocketException&) {
    throw;  // the read stream handed it to the connection
  } catch (const Exception& e) {
    // The token stream could not be followed. When the rest of the reply is
    // still on the socket, nothing can tell where the next reply starts:
    // the connection is broken, like after a transport failure. A reply
    // read whole is simply dropped by the next request.
    if (!Protocol || Protocol->IsBroken() || GetResponseComplete()) throw;
    Protocol->BreakSession();
    Protocol->NotifyConnectionError(-1, e.Message(), Component);
    throw;
  }
}

void TTDS7CommandContext::ReadNextToken() {
  ClearErrors();
  GuardReply([this] {
    bool stop = false;
    while (!stop && (TokenPending || !GetResponseComplete() || ReadStream->HasMoreData())) {
      if (TokenPending)
        TokenPending = false;
      else
        CurrentToken = ReadStream->ReadByte();
      TokenDispatch(stop);
    }
    // The reply was cut by an attention: its acknowledgement (a DONE-class
    // token with the attention bit) comes as a message of its own.
    while (AttentionPending) {
      if (!TokenPending && GetResponseComplete() && !ReadStream->HasMoreData()) SetResponseComplete(false);
      if (TokenPending)
        TokenPending = false;
      else
        CurrentToken = ReadStream->ReadByte();
      TokenDispatch(stop);
    }
  });
  if (!ErrorContexts.empty() && Protocol && Protocol->OnServerErrors) {
    const TTDSServerErrorContextArray errors = std::move(ErrorContexts);
    ErrorContexts.clear();
    Protocol->OnServerErrors(errors, Component);
  }
}

bool TTDS7CommandContext::ReadRow(TTDSCellValues& Cells, bool SkipValues) {
  std::lock_guard<TCriticalSection> g(Lock);
  if (!RowCurrent || StopAfterResult || !TokenPending) return false;
  // The cells may be views into the stream's blocks: held past the read of
  // the next token below, until the caller has copied them (or the next row).
  if (SkipValues)
    ReadStream->ReleaseRowBlocks();
  else
    ReadStream->HoldRowBlocks();
  GuardReply([&] { ReadRowValues(Cells, SkipValues); });
  ReadNextToken();
  return true;
}

void TTDS7CommandContext::ReadRowValues(TTDSCellValues& Cells, bool SkipValues) {
  Assert(Cells.size() == FieldInfos.size(), "Row cells do not match the columns");
  TokenPending = false;
  const size_t n = FieldInfos.size();
  // The null bitmap of a compressed row: on the stack for any column count
  // a COLMETADATA token can give (below 65535), no allocation per row.
  std::array<uint8_t, 8192> local;
  TBytes large;
  const uint8_t* bitmap = nullptr;
  if (CurrentToken == TDS_TOKEN_NBCROW && n > 0) {
    const size_t bytes = (n + 7) / 8;
    uint8_t* into = local.data();
    if (bytes > local.size()) {
      large.resize(bytes);
      into = large.data();
    }
    ReadStream->ReadBytes(into, static_cast<int32_t>(bytes));
    bitmap = into;
  }
  for (size_t i = 0; i < n; ++i) {
    TTDSCellValue& c = Cells[i];
    if (bitmap != nullptr && (bitmap[i / 8] >> (i % 8)) & 1) {
      c.IsNull = true;
      c.IsPLP = false;
      c.Clear();
      continue;
    }
    c.IsNull = false;
    ReadLongValue(FieldInfos[i], c, SkipValues);
  }
}

void TTDS7CommandContext::ResetReadState() {
  HasResultSet = false;
  RowCurrent = false;
  RowsSinceDone = false;
  AttentionPending = false;
  FieldInfos.clear();
  TableNames.clear();
  CellValues.clear();
  RowsAffected = 0;
  if (!ReadStream->HasMoreData()) {
    ReadStream->Reset();
    TokenPending = false;
  }
}

void TTDS7CommandContext::ResetReadStateAll() {
  ResetReadState();
  DoneMore = false;
  StopAfterResult = false;
  RowsInResult = false;
}

void TTDS7CommandContext::SendAttention() {
  if (AttentionPending) return;
  WriteStream->Clear();
  WriteStream->Reserve(8);
  if (!Protocol || Protocol->IsReadyForRequest()) return;
  SendPacket(TDS_PKT_ATTENTION, GetPacketStatus());
  AttentionPending = true;
}

// ---------------------------------------------------------------------------
// Dispatcher

void TTDS7CommandContext::TokenDispatch(bool& Stop) {
  Stop = false;
  const uint8_t token = CurrentToken;
  if (token < 0x22) throw Exception(Format("Token %.2X below minimal", token));
  RowCurrent = token == TDS_TOKEN_ROW || token == TDS_TOKEN_NBCROW;
  RowsInResult = RowsInResult || RowCurrent;
  RowsSinceDone = RowsSinceDone || RowCurrent;
  if ((RowCurrent || StopAfterResult) && !AttentionPending) {
    TokenPending = true;
    Stop = true;
    return;
  }
  int32_t length = 0;
  bool skipAfter = false;
  if (((token >> 4) & 3) == 2) {
    length = ReadStream->ReadWord();
    ReadStream->SetSkipMark(ReadStream->GetPosition() + length);
    TokenEnd = ReadStream->GetPosition() + length;
    skipAfter = true;
  }
  switch (token) {
    case TDS_TOKEN_RETURNSTATUS:
      ReturnStatus = ReadStream->ReadInt32();
      NotifyReturnStatus();
      break;
    case TDS_TOKEN_COLMETADATA:
      ReadColMetaData();
      break;
    case TDS_TOKEN_TABNAME:
      ReadTabName(length);
      break;
    case TDS_TOKEN_COLINFO:
      ReadColInfo();
      break;
    case TDS_TOKEN_ORDER:
      ReadOrder(length);
      break;
    case TDS_TOKEN_ERROR:
    case TDS_TOKEN_INFO:
      ReadServerMessage();
      break;
    case TDS_TOKEN_RETURNVALUE: {
      int32_t ordinal = 0;
      if (IsTDS72()) {
        // The two bytes are the parameter ordinal, not a length.
        ordinal = length;
        ReadStream->SetSkipMark(-1);
        skipAfter = false;
        TokenEnd = -1;
      }
      ReadReturnValue(ordinal);
      break;
    }
    case TDS_TOKEN_LOGINACK:
    case TDS_TOKEN_ENVCHANGE:
    case TDS_TOKEN_SSPI: {
      const TTDSLoginTokenReaders readers = GetTDSLoginTokenReaders();
      const TTDSTokenReaderProc proc = token == TDS_TOKEN_LOGINACK    ? readers.ReadLoginAck
                                       : token == TDS_TOKEN_ENVCHANGE ? readers.ReadEnvChange
                                                                      : readers.ReadSSPI;
      if (proc && Protocol) proc(*Protocol, *ReadStream);
      break;
    }
    case TDS_TOKEN_ROW:
    case TDS_TOKEN_NBCROW:
      // Only reached while an attention is pending: the row is dropped.
      CellValues.assign(FieldInfos.size(), TTDSCellValue{});
      ReadRowValues(CellValues, true);
      break;
    case TDS_TOKEN_DONE:
    case TDS_TOKEN_DONEPROC:
      ReadDone();
      if (HasResultSet && !FieldInfos.empty()) {
        Stop = true;
        if (DoneMore && (TokenPending || !GetResponseComplete() || ReadStream->HasMoreData())) {
          const uint8_t next = ReadStream->PeekByte();
          if (next == TDS_TOKEN_ENVCHANGE || next >= TDS_TOKEN_DONE) {
            StopAfterResult = false;
            Stop = false;
          }
        }
      }
      break;
    case TDS_TOKEN_DONEINPROC:
      ReadDone();
      if (!GetResponseComplete() || ReadStream->HasMoreData()) {
        const uint8_t next = ReadStream->PeekByte();
        if (next == TDS_TOKEN_COLMETADATA && HasResultSet && !FieldInfos.empty()) Stop = true;
      }
      break;
    case 0x22:
    case TDS_TOKEN_ALTMETADATA:
    case 0xA6:
    case 0xA7:
    case 0xA8:
    case TDS_TOKEN_ALTROW:
    case 0xE2:
      throw Exception(Format("Token %.2X Not implemented yet", token));
    default:
      throw Exception(Format("Unknown Token %.2X", token));
  }
  if (skipAfter) ReadStream->SkipToMark();
  TokenEnd = -1;
}

bool TTDS7CommandContext::TestColumnFlag(uint16_t Status, uint16_t CurCmd) const {
  return CurCmd == TDS_CURCMD_SELECT && (Status & TDS_DONE_COUNT) != 0;
}

// ---------------------------------------------------------------------------
// Token readers

void TTDS7CommandContext::ReadColMetaData() {
  RowsInResult = false;
  const uint16_t count = ReadStream->ReadWord();
  if (count == 0xFFFF) return;
  HasResultSet = HasResultSet || count != 0;
  FieldInfos.clear();
  FieldInfos.resize(count);
  const bool tds72 = IsTDS72();
  for (uint16_t i = 0; i < count; ++i) {
    TTDSFieldInfo& f = FieldInfos[i];
    ReadColumnType(f, i);
    if (f.TypeDetails->HasTableName) {
      const int32_t parts = tds72 ? ReadStream->ReadByte() : 1;
      std::string name;
      for (int32_t p = 0; p < parts; ++p) {
        std::string part;
        ReadStream->ReadUSVarChar(part, false);
        if (p > 0) name += '.';
        name += part;
      }
      f.TableName = std::move(name);
    }
    ReadStream->ReadBVarChar(f.Name, false);
    f.IsTimestamp = f.UserType == 80;
  }
}

void TTDS7CommandContext::ReadTabName(int32_t Length) {
  const int64_t end = ReadStream->GetPosition() + Length;
  const bool single = TDSVersion() < TDS_VERSION_71;
  while (ReadStream->GetPosition() < end) {
    const int32_t parts = single ? 1 : ReadStream->ReadByte();
    std::string name;
    for (int32_t p = 0; p < parts; ++p) {
      std::string part;
      ReadStream->ReadUSVarChar(part, false);
      if (p > 0) name += '.';
      name += TDSQuoteTableNamePart(part);
    }
    TableNames.push_back(std::move(name));
  }
}

void TTDS7CommandContext::ReadOrder(int32_t Length) {
  for (int32_t i = 0; i < Length / 2; ++i) {
    const uint16_t n = ReadStream->ReadWord();
    if (n != 0 && n - 1u < FieldInfos.size()) FieldInfos[n - 1].InOrderBy = true;
  }
}

void TTDS7CommandContext::ReadColInfo() {
  for (TTDSFieldInfo& f : FieldInfos) {
    // A token shorter than the column list ends the entries.
    if (TokenEnd >= 0 && ReadStream->GetPosition() >= TokenEnd) break;
    ReadStream->ReadByte();  // column number
    f.TableNum = ReadStream->ReadByte();
    const uint8_t status = ReadStream->ReadByte();
    f.IsExpression = status & 0x04;
    f.IsKey = status & 0x08;
    f.IsHidden = status & 0x10;
    if (status & 0x20) ReadStream->ReadBVarChar(f.BaseColumnName, false);
  }
}

void TTDS7CommandContext::ReadServerMessage() {
  TTDSServerErrorContext m;
  m.Number = ReadStream->ReadInt32();
  m.State = ReadStream->ReadByte();
  m.Class = ReadStream->ReadByte();
  ReadStream->ReadUSVarChar(m.Message, false);
  ReadStream->ReadBVarChar(m.ServerName, false);
  ReadStream->ReadBVarChar(m.ProcName, false);
  const bool loginPacket = LastPacketType == TDS_PKT_LOGIN7 || LastPacketType == TDS_PKT_SSPI;
  if (IsTDS72() && !loginPacket)
    m.LineNumber = ReadStream->ReadInt32();
  else
    m.LineNumber = ReadStream->ReadWord();
  if (m.Class > 10)
    ErrorContexts.push_back(std::move(m));
  else if (Protocol && Protocol->OnServerMessage)
    Protocol->OnServerMessage(m);
}

void TTDS7CommandContext::ReadDone() {
  const uint16_t status = ReadStream->ReadWord();
  const uint16_t curCmd = ReadStream->ReadWord();
  int64_t count;
  const auto* p7 = Protocol && Protocol->InheritsFrom(TTDS7Protocol::StaticClassInfo())
                       ? static_cast<const TTDS7Protocol*>(Protocol)
                       : nullptr;
  const bool loginReply =
      p7 && !p7->LoginAcknowledged && (LastPacketType == TDS_PKT_LOGIN7 || LastPacketType == TDS_PKT_SSPI);
  if (loginReply) {
    // Before LOGINACK the width of the count is not known yet: 4 bytes, and
    // 4 more when the reply goes on.
    uint64_t low = ReadStream->ReadUInt32();
    uint64_t high = 0;
    if (ReadStream->HasMoreData()) high = ReadStream->ReadUInt32();
    count = static_cast<int64_t>(low | (high << 32));
  } else if (TDSVersion() >= TDS_VERSION_72) {
    count = ReadStream->ReadInt64();
  } else {
    count = ReadStream->ReadInt32();
  }
  HasResultSet = HasResultSet || TestColumnFlag(status, curCmd);
  ProcessDone(status, curCmd, count);
  if ((CurrentToken == TDS_TOKEN_DONE || CurrentToken == TDS_TOKEN_DONEPROC) && DoneMore)
    StopAfterResult = RowsInResult;
  if (status & TDS_DONE_ATTN) AttentionPending = false;
}

void TTDS7CommandContext::ProcessDone(uint16_t Status, uint16_t CurCmd, int64_t Count) {
  DoneStatus = Status;
  if ((Status & TDS_DONE_COUNT) && (!TestColumnFlag(Status, CurCmd) || (RowsInResult && RowsSinceDone))) {
    RowsCounted = true;
    if (BatchIters > 1 || BatchOffset > 0)
      RowsAffected += Count;
    else
      RowsAffected = Count;
  }
  RowsSinceDone = false;
  DoneMore = Status & TDS_DONE_MORE;
}

void TTDS7CommandContext::NotifyReturnStatus() {
  if (ParamRefs.empty() || ParamRefs[0].Direction != pdResult) return;
  Assert(OnParamSetValue.Assigned(), "No parameter value callback");
  OnParamSetValue(ParamRefs[0].Idx, ParamRefs[0].ItemIdx, Variant(ReturnStatus));
  if (!ResultParamInRequest) --ParamOrdinalBase;
}

void TTDS7CommandContext::SetStatementHandle(const TTDSFieldInfo& FieldInfo) {
  Assert(FieldInfo.TdsFieldType == INT4TYPE, "The statement handle is not an INT");
  TTDSCellValue cell;
  ReadLongValue(FieldInfo, cell, false);
  if (cell.IsNull || cell.Bytes().size() != 4) {
    StatementHandle = -1;
    return;
  }
  StatementHandle = static_cast<int32_t>(LoadLE<uint32_t>(cell.Bytes().data()));
}

void TTDS7CommandContext::ReadReturnValue(int32_t Ordinal) {
  std::string name;
  ReadStream->ReadBVarChar(name, false);
  ReadStream->ReadByte();  // status
  TTDSFieldInfo f;
  ReadColumnType(f, 0);
  int32_t idx = -1;
  const bool tds72 = IsTDS72();
  if (name.empty()) {
    if (tds72) {
      if (Ordinal == 0 && ExpectHandle) {
        SetStatementHandle(f);
        return;
      }
      if (!ParamRefs.empty()) {
        idx = Ordinal - ParamOrdinalBase;
        if (idx < 0 || idx >= static_cast<int32_t>(ParamRefs.size()) || ParamRefs[idx].Direction == pdInput)
          throw Exception(Format("ParamIdx %d param is pdInput or wrong index", idx));
      }
    } else if (!ParamRefs.empty()) {
      idx = Ordinal - ParamOrdinalBase;
      if (idx < 0 || idx >= static_cast<int32_t>(ParamRefs.size()) || ParamRefs[idx].Direction == pdInput)
        throw Exception("Param is not handled");
    }
  } else {
    while (name.find('@') != std::string::npos) name.erase(0, 1);
    if (name == "ReservedParamName_StatementID") {
      SetStatementHandle(f);
      return;
    }
    Assert(!ParamRefs.empty(), "A named output value without parameters");
    idx = FindParamRefByName(name);
    if (idx < 0 || ParamRefs[idx].Direction == pdInput)
      throw Exception(Format("ParamIdx %d param is pdInput or wrong index", idx));
  }
  TTDSCellValue cell;
  // A value no parameter takes is still read past, so the next token is
  // found where it starts.
  ReadLongValue(f, cell, idx < 0);
  if (idx < 0) return;
  const TTDSParamRef ref = ParamRefs[idx];
  ReadFieldValue(OnParamSetNull, OnParamSetValue, ref, OnParamGetObject, f, cell);
}

}  // namespace tavrin
