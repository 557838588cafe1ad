// The text framing and the handshake of the SignalR hub protocol (JSON
// encoding): transfer-format names, splitting received bytes into records
// at the separator 0x1E and writing the separator, writing and reading the
// handshake request and response, and the JSON reading routines the hub
// protocol shares (TJsonUtils).
//
// Invariants:
//  - a record is at most kMaxHubRecordSize bytes (kMaxHandshakeRecordSize
//    for the handshake), separator not counted; a longer one, with or
//    without its separator yet, raises InvalidDataException, so a peer
//    cannot make the reader hold an ever-growing input;
//  - written strings escape every control byte, 0x1E included, so a value
//    never ends its record early;
//  - member names are compared after their escapes are decoded, and exactly
//    (case-sensitive); members may come in any order, separated by commas,
//    and a handshake record holds that one object and nothing after it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/kq_memory.h"
#include "base/kq_pipes.h"
#include "base/kq_small_set.h"
#include "base/rtl_stream.h"
#include "json/hub_consts.h"
#include "json/hub_messages.h"
#include "json/json_reader.h"
#include "json/json_values.h"

namespace tavrin::json {

enum TKqTransferFormat : uint8_t { tfBinary = 0, tfText = 1 };
using TKqTransferFormats = TKqSmallSet<TKqTransferFormat>;

class TKqTransferFormatHelper {
 public:
  TKqTransferFormatHelper() = delete;
  // "Binary" or "Text".
  static std::string ToString(TKqTransferFormat Format);
};

inline constexpr uint8_t kRecordSeparator = 0x1E;

class TKqTextMessageParser {
 public:
  TKqTextMessageParser() = delete;
  // Finds the first separator in Buffer. Found: Payload holds the bytes
  // before it, Buffer is replaced by the bytes after it; true. Not found:
  // Payload null, Buffer unchanged; false. A null Buffer gives false.
  // A record longer than MaxRecordSize raises InvalidDataException.
  static bool TryParseMessage(std::unique_ptr<TKqReadOnlySequence>& Buffer,
                              std::unique_ptr<TKqReadOnlySequence>& Payload,
                              int64_t MaxRecordSize = kMaxHubRecordSize);
};

class TKqTextMessageFormatter {
 public:
  TKqTextMessageFormatter() = delete;
  static void WriteRecordSeparator(TStream& Stream);
  // Stores the separator in the writer's memory and advances by one byte
  // (the caller flushes).
  static void WriteRecordSeparator(TKqPipeWriter& Writer);
};

class TKqHandshakeProtocol {
 public:
  TKqHandshakeProtocol() = delete;
  // {"protocol":..,"version":..} and the separator, advanced (not flushed).
  static void WriteRequestMessage(const TKqHandshakeRequestMessage& Request, TKqPipeWriter& Output);
  // {"error":..,"minorVersion":..} ("error" only when not empty) and the
  // separator, advanced (not flushed).
  static void WriteResponseMessage(const TKqHandshakeResponseMessage& Response, TKqPipeWriter& Output);
  // False (Request or Response null, Buffer unchanged) while no whole record
  // is there; otherwise the record is consumed from Buffer and parsed.
  static bool ParseHandshakeRequest(std::unique_ptr<TKqReadOnlySequence>& Buffer,
                                    std::unique_ptr<TKqHandshakeRequestMessage>& Request);
  static bool ParseHandshakeResponse(std::unique_ptr<TKqReadOnlySequence>& Buffer,
                                     std::unique_ptr<TKqHandshakeResponseMessage>& Response);
};

class TJsonUtils {
 public:
  TJsonUtils() = delete;
  // ReadTag; true for any tag but jtNone, which raises InvalidDataException
  // "Unexpected end when reading JSON".
  static bool CheckRead(TCustomJSONReader& Reader);
  // The enumerator name, e.g. "jtNumber".
  static std::string TagName(TCRJSONTag Tag);
  // A number that is a 32-bit integer; anything else raises
  // InvalidDataException "Expected '<name>' to be of type jtNumber".
  static int32_t ReadAsInt32(TCustomJSONReader& Reader, const std::string& PropertyName);
  // A string, unescaped; anything else raises the same text with jtString.
  static std::string ReadAsString(TCustomJSONReader& Reader, const std::string& PropertyName);
  // With the reader on a member name's string token: the name, unescaped,
  // and the colon after it; no colon raises JSONException "Invalid value
  // separator".
  static std::string ReadMemberName(TCustomJSONReader& Reader);
  // The payload's bytes as UTF-8 text.
  static std::string GetMessageContent(const TKqReadOnlySequence& Payload);
};

}  // namespace tavrin::json
