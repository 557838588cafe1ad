// The per-command state of the TDS client: the request and response buffers,
// the protocol object, the owner handed to the protocol's callbacks, the
// packet operations that move a request out and a response in, and the read
// state of a reply (result-set description, row flags, counts, collected
// server messages, output-parameter callbacks). The TDS 7 class adds the
// collation-to-encoding rules, the token loop (tds_token_reader.cpp) and the
// value decoding (tds_values_reader.cpp).
// Token loop invariants: every token is consumed whole or the read stops
// with an exception where the fault was found; a length-prefixed token is
// always left at its end, whatever its handler read; a token byte whose body
// is left for later stays in CurrentToken with TokenPending set, so no read
// step loses the stream's position; server errors of class 11 and above are
// collected during one token loop and reported once at its end.
// Invariants: ResponseComplete and LastReplyPacketType may be written by the
// read-ahead thread while the caller reads them, so both are atomic; every
// failed packet read leaves ResponseComplete true, so a connection is never
// left looking busy. A context never goes while the read-ahead thread
// still fills its read stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/cr_parser.h"
#include "base/encoding.h"
#include "base/rtl_classes.h"
#include "base/rtl_threads.h"
#include "base/rtl_variant.h"
#include "memdata/blob.h"
#include "memdata/string_heap.h"
#include "tds/tds_protocol.h"
#include "tds/tds_sql_text.h"
#include "tds/tds_streams.h"
#include "tds/tds_token.h"
#include "tds/tds_types.h"
#include "tds/tds_values.h"


namespace tavrin {

class TTDSProtocol;
class TTDS7Protocol;
enum TCRIsolationLevel : uint8_t;  // access/cr_transaction.h

class TTDSCommandContext {
 public:
  TTDSCommandContext(const TTDSCommandContext&) = delete;
  TTDSCommandContext& operator=(const TTDSCommandContext&) = delete;
  virtual ~TTDSCommandContext();

  // Also forgets the MARS session of the previous protocol.
  virtual void SetProtocol(TTDSProtocol* AProtocol);
  // The write stream of this class of context (the virtual class function).
  virtual std::unique_ptr<TTDSWriteMemoryStream> CreateWriteStream() const;
  virtual uint8_t GetPacketStatus() const { return 0; }
  virtual Encoding& GetEncodingByCollation(const TTDSCollation& Collation) = 0;
  virtual Encoding& GetDefaultEncoding() = 0;

  // Sends the write stream as one message of Type; transport failures go to
  // the protocol's connection-error callback and pass on.
  virtual void SendPacket(uint8_t Type, uint8_t Status);
  virtual void ReadPacketHeader(int32_t& BodyLength, bool& EndOfMessage);
  virtual void ReadPacketData(uint8_t* Buffer, int32_t Count, bool EndOfMessage);
  // The prepared-statement RPCs (sp_prepare, sp_execute, sp_unprepare); the
  // request writers provide them.
  virtual void ExecutePrepared(int32_t ProcID, int32_t& Handle);

  TTDSReadMemoryStream& GetReadStream() noexcept { return *ReadStream; }
  TTDSWriteMemoryStream& GetWriteStream() noexcept { return *WriteStream; }
  bool GetResponseComplete() const noexcept { return ResponseComplete.load(std::memory_order_acquire); }
  void SetResponseComplete(bool Value) noexcept { ResponseComplete.store(Value, std::memory_order_release); }
  uint8_t GetLastReplyPacketType() const noexcept { return LastReplyPacketType.load(std::memory_order_acquire); }

  TTDSProtocol* Protocol = nullptr;  // not owned
  TObject* Component = nullptr;      // not owned; the owner named in callbacks
  TCriticalSection Lock;
  std::string SQLText;
  const TTdsTypeToDetailsArray* TypeTable = &Tds7TypeDetails();
  bool AutoTranslate = false;
  uint8_t LastPacketType = 0;
  bool NoReadAhead = false;
  // MARS session of this context's requests and replies (none without MARS
  // and for the login packets).
  TSMPSessionInfoRef SMPSession;

  // ---- read state
  TTDSServerErrorContextArray ErrorContexts;
  TTDSCellValues CellValues;
  uint16_t DoneStatus = 0;
  uint8_t CurrentToken = 0;
  int64_t RowsAffected = 0;
  // A DONE of the response carried a row count (none under SET NOCOUNT ON).
  bool RowsCounted = false;
  bool HasResultSet = false;
  bool RowCurrent = false;
  bool RowsInResult = false;
  bool RowsSinceDone = false;
  bool AttentionPending = false;
  bool StopAfterResult = false;
  bool DoneMore = false;
  int32_t ReturnStatus = 0;
  bool DeferRead = false;
  bool ReadRequested = false;
  bool ResultParamInRequest = false;
  bool IsProcCall = false;
  int32_t BatchIters = 0;
  int32_t BatchOffset = 0;
  // GUID text of sql_variant values with braces (the connection's setting).
  bool GuidWithBraces = true;
  TTDSOnParamSetNull OnParamSetNull;
  TTDSOnParamSetValue OnParamSetValue;
  TTDSOnParamGetValue OnParamGetValue;
  TTDSOnParamGetObject OnParamGetObject;
  TTDSOnParamIsObject OnParamIsObject;
  TTDSFieldInfos FieldInfos;
  std::vector<std::string> TableNames;
  TTDSParamRefs ParamRefs;
  // The statement text of the last request with parameters.
  TTDSMarkerMemo MarkerMemo;

 protected:
  TTDSCommandContext(TTDSProtocol* AProtocol, std::unique_ptr<TTDSWriteMemoryStream> AWriteStream);
  // Takes the read stream away from the read-ahead thread (waiting for a
  // packet it is reading). The thread calls this object's virtual
  // operations, so the most derived class calls it first in its destructor.
  void DetachReadAhead() noexcept;
  int32_t SessionID() const noexcept;
  void SetSessionFree(bool EndOfMessage) noexcept;

  std::unique_ptr<TTDSReadMemoryStream> ReadStream;
  std::unique_ptr<TTDSWriteMemoryStream> WriteStream;
  std::atomic<bool> ResponseComplete{true};
  std::atomic<uint8_t> LastReplyPacketType{0};
};

class TTDS7CommandContext : public TTDSCommandContext {
 public:
  explicit TTDS7CommandContext(TTDSProtocol* AProtocol);
  ~TTDS7CommandContext() override;

  std::unique_ptr<TTDSWriteMemoryStream> CreateWriteStream() const override;
  // The code page of the collation's sort id, else of its LCID; the shared
  // default (UTF-8) encoding when neither names one.
  Encoding& GetEncodingByCollation(const TTDSCollation& Collation) override;
  Encoding& GetDefaultEncoding() override { return Encoding::UTF8(); }
  // CharsetLCID and CharsetCollationFlags for character parameters, from a
  // character-set or language name (its first two characters).
  void SetCollationByCharset(const std::string& Charset);

  // ---- request writers (tds_requests*.cpp)
  virtual void ExecuteSQL(bool DescribeOnly);
  virtual void ExecuteProc(const std::string& ProcName);
  void ExecutePrepared(int32_t ProcID, int32_t& Handle) override;
  int32_t ExecuteCursorRPC(int32_t ProcID, uint16_t OptionFlags, int32_t SplitIndex);
  void ExecuteProcParamsRPC(const std::string& Schema, const std::string& ProcName, int32_t GroupNumber);
  // A transaction-manager request (tds_transaction.h lists the types) on
  // AProtocol, which this context binds to; returns when the reply has been
  // read. Holds the protocol's connection lock throughout; fails with
  // "Connection is busy with results for another command" before sending
  // anything while another reply is unread (without MARS). Name is the
  // transaction or savepoint name (begin, rollback, save), Cookie the
  // propagated transaction (type 1). (tds_transaction.cpp)
  void SendTransactionManagerRequest(TTDS7Protocol& AProtocol, uint16_t RequestType, TCRIsolationLevel IsolationLevel,
                                     const std::string& Name, const TBytes& Cookie);
  // Lexer of the SQL text rewriting; null: the generic SQL lexer.
  const TParserClass* ParserClass = nullptr;

  // ---- reading a reply
  void ReadResponseStart();
  void BeginReadResponse();
  void ProcessNextToken();
  void ReadNextToken();
  void SkipToEnd();
  // Attaches the read stream to the read-ahead thread while the response
  // has packets to come (never for MARS or a context that refuses it).
  void StartReadAhead();
  // The caller reads the reply's first packet (a whole reply it reads
  // before its tokens: all of it) on its own thread rather than through
  // the read-ahead thread (see TTDSProtocol::CallerReadServesSynchronize).
  bool CallerReadsReply() const noexcept;
  void SkipAllTokens();
  void SkipRemainingPackets();
  // The next row into Cells; true when there was one. Its cells may be views
  // into the read stream, valid until ReleaseRow, the next ReadRow or the
  // context's end: a reader copies them out first.
  bool ReadRow(TTDSCellValues& Cells, bool SkipValues);
  void ReleaseRow() { ReadStream->ReleaseRowBlocks(); }
  void ReadRowValues(TTDSCellValues& Cells, bool SkipValues);
  void ResetReadState();
  void ResetReadStateAll();
  void ClearErrors() { ErrorContexts.clear(); }
  bool IsTDS72() const;
  int32_t FindParamRefByName(const std::string& Name) const;
  // Cancels the running request; nothing is sent while no reply is pending.
  void SendAttention();

  // ---- tokens
  virtual void TokenDispatch(bool& Stop);
  virtual bool TestColumnFlag(uint16_t Status, uint16_t CurCmd) const;
  void ReadColMetaData();
  void ReadTabName(int32_t Length);
  void ReadOrder(int32_t Length);
  void ReadColInfo();
  void ReadReturnValue(int32_t Ordinal);
  void ReadDone();
  void ReadServerMessage();
  void ProcessDone(uint16_t Status, uint16_t CurCmd, int64_t Count);
  void NotifyReturnStatus();

  // ---- column types and values
  void ReadColumnType(TTDSFieldInfo& FieldInfo, int32_t Index);
  virtual void ReadValueLength(TTDSFieldInfo& FieldInfo);
  virtual void ReadTypeInfo(TTDSFieldInfo& FieldInfo);
  virtual void ReadCollation(TTDSFieldInfo& FieldInfo);
  virtual void ReadLongValue(const TTDSFieldInfo& FieldInfo, TTDSCellValue& Cell, bool SkipValues);
  virtual bool IsPadFixedText() const { return false; }

  // Text value as a variant string (8-bit or wide).
  virtual void ValueToVariant(Variant& Value, const TTDSFieldInfo& FieldInfo, const uint8_t* Data, int32_t Length);
  // sql_variant cell as the variant of its base type (null when empty).
  virtual void ReadVariantValue(Variant& Value, const TTDSCellValue& Cell);
  // Zero-terminated text from Heap; Length in bytes in and out (ANSI) or in
  // bytes in and characters out (wide); MaxLength in bytes.
  char* ConvertAnsiText(const TTDSFieldInfo& FieldInfo, const uint8_t* Data, int32_t& Length, int32_t MaxLength,
                        bool Trim, bool Pad, TStringHeap& Heap);
  WideChar* ConvertWideText(const TTDSFieldInfo& FieldInfo, const uint8_t* Data, int32_t& Length, int32_t MaxLength,
                            bool Trim, bool Pad, TStringHeap& Heap);
  // True when the 8-bit text of an 8-bit column is already its record form:
  // no translation asked, one code page on both sides, or only ASCII bytes
  // between two code pages that agree on ASCII (no conversion is needed).
  bool AnsiTextUnchanged(const TTDSFieldInfo& FieldInfo, const uint8_t* Data, int32_t Length);
  void WriteTextToBlob(TBlob& Blob, const uint8_t* Data, int32_t Length, const TTDSCollation& Collation,
                       TStoreBlobType StoreType);
  // Stores a returned output value into its parameter through the callbacks.
  virtual void ReadFieldValue(const TTDSOnParamSetNull& SetNull, const TTDSOnParamSetValue& SetValue,
                              const TTDSParamRef& ParamRef, const TTDSOnParamGetObject& GetObject,
                              const TTDSFieldInfo& FieldInfo, const TTDSCellValue& Cell);

  int32_t StatementHandle = -1;
  uint16_t CharsetLCID = 0;
  uint8_t CharsetCollationFlags = 0;
  int32_t ParamOrdinalBase = 0;
  bool ExpectHandle = false;
  bool NotificationHeader = false;
  std::string NotificationId;
  std::string NotificationDeployment;
  int32_t NotificationTimeout = 0;
  // CurrentToken has been read but its body not yet handled (a row, or a
  // token met after a finished result set).
  bool TokenPending = false;

 private:
  int64_t TokenEnd = -1;  // end of the length-prefixed token being handled
  // Runs a read step of the token stream; a failure that leaves the reply
  // out of step breaks the connection (see the .cpp) and passes on.
  template <class F>
  void GuardReply(F&& Read);
  // Encodings found to map ASCII to itself both ways (AnsiTextUnchanged).
  std::vector<std::pair<const Encoding*, bool>> AsciiAgreement;
  const Encoding* AsciiSource = nullptr;  // the last pair found to agree
  const Encoding* AsciiTarget = nullptr;
  bool AgreesOnAscii(const Encoding& E);
  uint32_t TDSVersion() const;
  void SetStatementHandle(const TTDSFieldInfo& FieldInfo);
  void StoreVariantOutput(const TTDSParamRef& ParamRef, const TTDSOnParamSetValue& SetValue,
                          const TTDSCellValue& Cell);
  void StoreBlobOutput(const TTDSParamRef& ParamRef, const TTDSOnParamSetValue& SetValue,
                       const TTDSOnParamGetObject& GetObject, const TTDSFieldInfo& FieldInfo,
                       const TTDSCellValue& Cell);
};

}  // namespace tavrin
