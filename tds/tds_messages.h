// Message texts of the TDS client, shared by its units.
#pragma once

namespace tavrin {
namespace tdsmsg {
inline constexpr const char* SSizeExceedsLimits = "Size %lld exceeds limits";
inline constexpr const char* SUSVarByteTooLarge = "US_VARBYTE size %d exceeds max length %d";
inline constexpr const char* SPacketSizeExceeds = "Packet size exceeds max packet length";
inline constexpr const char* SGracefullyClosed = "Connection has been gracefully closed by server";
// Every request and read after a transport failure, without touching the
// transport again.
inline constexpr const char* SConnectionBroken = "Connection is broken by an earlier network failure";
inline constexpr const char* SUnknownProtocolVersion = "Unknown protocol version %X";
inline constexpr const char* SNumericOverflow = "Numeric overflow";
// Reading past the last byte of a response that has ended.
inline constexpr const char* SUnexpectedEndOfResponse = "Unexpected end of the server response";
}  // namespace tdsmsg
}  // namespace tavrin
