// The texts the SignalR modules raise. Each is used exactly as written:
// callers compare them. The record-size limit is this system's own: a peer
// that never sends the record separator must not make the reader hold an
// ever-growing input.
#pragma once

#include <cstdint>

namespace tavrin::json {

inline constexpr const char* sunexpectedjsonobjecttokentype = "Unexpected JSON token type '%s'. Expected a JSON Object";
inline constexpr const char* sexpectedhandshakeresponse = "Expected a handshake response from the server";
inline constexpr const char* sunexpectedhandshakeresponsetoken =
    "Unexpected token '%s' when reading handshake response JSON";
inline constexpr const char* sunexpectedrequesttoken =
    "Unexpected token '%s' when reading handshake request JSON. Message content: %s";
inline constexpr const char* smissingrequiredproperty = "Missing required property '%s'. ";
inline constexpr const char* smessagecontent = "Message content: %s";
inline constexpr const char* sunexpectedjsonend = "Unexpected end when reading JSON";
inline constexpr const char* sexpectedpropertyoftype = "Expected '%s' to be of type %s";
inline constexpr const char* serrorreadingjson = "Error reading JSON: ";
inline constexpr const char* sexpectedheaderoftype = "Expected header '%s' to be of type %s";
inline constexpr const char* sunexpectedheadersend = "Unexpected end when reading message headers";
inline constexpr const char* sexpectederrororresult =
    "Expected either \"Error\" or \"Result\" to be provided, but not both";
inline constexpr const char* sinvocationprovidesunexpectedargument =
    "Invocation provides %d argument(s) but target expects %d";
inline constexpr const char* serrorbindingarguments =
    "Error binding arguments. Make sure that the types of the provided values match the types of the hub method "
    "being invoked";
inline constexpr const char* sunsupportedmessagetype = "Unsupported message type: %s";
inline constexpr const char* sinvalidvalueseparator = "Invalid value separator";
inline constexpr const char* srecordtoolarge = "The message record is longer than %lld bytes";

// The longest record (payload without its separator) a reader accepts.
inline constexpr int64_t kMaxHubRecordSize = 1024 * 1024;
inline constexpr int64_t kMaxHandshakeRecordSize = 32 * 1024;

}  // namespace tavrin::json
