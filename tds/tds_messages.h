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
// An ENVCHANGE that would set a packet size the packet header cannot carry.
inline constexpr const char* SPacketSizeRefused = "The server asked for a packet size of %s bytes, outside 512..32767";
// A read of the login ran into the login's deadline (the connector names
// the setting to the user).
inline constexpr const char* SLoginDeadlinePassed = "The login did not complete within its time-out";
inline constexpr const char* SUnknownProtocolVersion = "Unknown protocol version %X";
inline constexpr const char* SNumericOverflow = "Numeric overflow";
// Reading past the last byte of a response that has ended.
inline constexpr const char* SUnexpectedEndOfResponse = "Unexpected end of the server response";
}  // namespace tdsmsg
}  // namespace tavrin
