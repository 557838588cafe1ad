// LOGIN7 and the login reply: the transaction context the ENVCHANGE reader
// updates, the password encoding, the login-text writers, the token readers
// of LOGINACK, ENVCHANGE and SSPI that the reply reader calls, and the
// client's default collation from the locale. WriteLogin7 and the reply
// reading are members of TTDS7Protocol (tds_protocol.h).
// Invariants: no message text ever holds a password; the encoded password
// and its intermediate forms are wiped after use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/rtl_types.h"
#include "tds/tds_types.h"

namespace tavrin {

class TTDSProtocol;
class TTDSReadMemoryStream;
class TTDSWriteMemoryStream;

// The server transaction of one transaction object.
struct TTDS7TransactionContext {
  uint64_t TransactionDescriptor = 0;
  uint32_t RequestCount = 0;  // cleared with the descriptor
  void Reset() noexcept {
    TransactionDescriptor = 0;
    RequestCount = 0;
  }
};

namespace tdsloginmsg {
inline constexpr int32_t MaxLoginTextLength = 128;
inline constexpr const char* SUserNameTooLong = "UserName %s length exceeds maxlength %d";
inline constexpr const char* SPasswordTooLong = "Password length exceeds maxlength %d";
inline constexpr const char* SAppNameTooLong = "AppName %s length exceeds maxlength %d";
inline constexpr const char* SServerNameTooLong = "ServerName %s length exceeds maxlength %d";
inline constexpr const char* SCltIntNameTooLong = "CltIntName %s length exceeds maxlength %d";
inline constexpr const char* SLanguageTooLong = "Language %s length exceeds maxlength %d";
inline constexpr const char* SDatabaseTooLong = "Database %s length exceeds maxlength %d";
inline constexpr const char* SWindowsAuthNotSupported = "Windows Authentication is not supported";
inline constexpr const char* SUnknownServerProtocolVersion = "Unknown server protocol version %X";
inline constexpr const char* SRoutingProtocol = "The protocol must be 0, indicating TCP-IP protocol";
inline constexpr const char* SRoutingPort = "The protocol property value of 0 is not allowed when Protocol is TCP-IP";
}  // namespace tdsloginmsg

inline constexpr int32_t TDS_LOGIN7_FIXED_SIZE = 94;
inline constexpr uint32_t TDS_CLIENT_PROG_VER = 0x0683F2F8;

// The LOGIN7 password form: each byte of the UTF-16LE text with its two
// 4-bit halves swapped, then XOR 0xA5.
TBytes EncodePasswordBytes(const std::string& Password);

// Appends Text as UTF-16LE to Ws and stores (CurrentOffset, character
// count) into the 4-byte little-endian Pair; advances CurrentOffset.
void WriteLoginString(TTDSWriteMemoryStream& Ws, const std::string& Text, uint8_t* Pair, int32_t& CurrentOffset);
// The same with the encoded password (the count in characters).
void EncodePassword(TTDSWriteMemoryStream& Ws, std::string_view Password, uint8_t* Pair, int32_t& CurrentOffset);

// Token readers (the reply reader has read the token byte and its length).
void ReadLoginAck(TTDSProtocol& Protocol, TTDSReadMemoryStream& Stream);
void ReadEnvChange(TTDSProtocol& Protocol, TTDSReadMemoryStream& Stream);
void ReadSSPI(TTDSProtocol& Protocol, TTDSReadMemoryStream& Stream);
// Installs the three readers in the reply reader's slots (idempotent).
void InstallTDSLoginTokenReaders() noexcept;

// The client's collation from a LC_ADDRESS value (null: unset), and the
// module-wide one computed once from the environment.
TTDSCollation ClientCollationFor(const char* LcAddress);
const TTDSCollation& ClientCollation();

// The running program's file name without its directory.
std::string ProgramFileName();

}  // namespace tavrin
