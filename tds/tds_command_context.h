// The per-command state of the TDS client that the packet layer needs: the
// request and response buffers, the protocol object, the owner handed to the
// protocol's callbacks, and the packet operations that move a request out
// and a response in. The token reading and the request writers extend these
// classes; the TDS 7 class adds the collation-to-encoding rules.
// Invariants: ResponseComplete and LastReplyPacketType may be written by the
// read-ahead thread while the caller reads them, so both are atomic; every
// failed packet read leaves ResponseComplete true, so a connection is never
// left looking busy.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/rtl_classes.h"
#include "base/rtl_threads.h"
#include "tds/tds_streams.h"
#include "tds/tds_types.h"

namespace tavrin {

class TTDSProtocol;

class TTDSCommandContext {
 public:
  TTDSCommandContext(const TTDSCommandContext&) = delete;
  TTDSCommandContext& operator=(const TTDSCommandContext&) = delete;
  virtual ~TTDSCommandContext();

  virtual void SetProtocol(TTDSProtocol* AProtocol) { Protocol = AProtocol; }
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

 protected:
  TTDSCommandContext(TTDSProtocol* AProtocol, std::unique_ptr<TTDSWriteMemoryStream> AWriteStream);

  std::unique_ptr<TTDSReadMemoryStream> ReadStream;
  std::unique_ptr<TTDSWriteMemoryStream> WriteStream;
  std::atomic<bool> ResponseComplete{true};
  std::atomic<uint8_t> LastReplyPacketType{0};
};

class TTDS7CommandContext : public TTDSCommandContext {
 public:
  explicit TTDS7CommandContext(TTDSProtocol* AProtocol);

  std::unique_ptr<TTDSWriteMemoryStream> CreateWriteStream() const override;
  // The code page of the collation's sort id, else of its LCID; the shared
  // default (UTF-8) encoding when neither names one.
  Encoding& GetEncodingByCollation(const TTDSCollation& Collation) override;
  Encoding& GetDefaultEncoding() override { return Encoding::UTF8(); }
  // CharsetLCID and CharsetCollationFlags for character parameters, from a
  // character-set or language name (its first two characters).
  void SetCollationByCharset(const std::string& Charset);

  int32_t StatementHandle = -1;
  uint16_t CharsetLCID = 0;
  uint8_t CharsetCollationFlags = 0;
};

}  // namespace tavrin
