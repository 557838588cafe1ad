// Messages and constants of the connection start-up: PRELOGIN and the TLS
// that runs inside it. The operations are members of TTDS7Protocol
// (tds_protocol.h); tds_prelogin.cpp holds PRELOGIN and Connect, and
// tds_tls.cpp the TLS set-up, record transport and tear-down.
#pragma once

#include <cstdint>

namespace tavrin {

namespace tdsprelogin {
inline constexpr uint8_t OptVersion = 0x00;
inline constexpr uint8_t OptEncryption = 0x01;
inline constexpr uint8_t OptInstOpt = 0x02;
inline constexpr uint8_t OptThreadId = 0x03;
inline constexpr uint8_t OptMars = 0x04;
inline constexpr uint8_t OptTraceId = 0x05;
inline constexpr uint8_t OptTerminator = 0xFF;

// ENCRYPTION values on the wire.
inline constexpr uint8_t EncryptOff = 0;
inline constexpr uint8_t EncryptOn = 1;
inline constexpr uint8_t EncryptNotSup = 2;
inline constexpr uint8_t EncryptReq = 3;
}  // namespace tdsprelogin

namespace tdsloginmsg {
inline constexpr const char* SNotSupportEncryption = "SQL Server does not support encryption";
inline constexpr const char* SInstOptMismatch =
    "Connection terminated due to INSTOPT: Server reported instance name mismatch for ";
inline constexpr const char* SSSLError = "Connection terminated due to SSL error";
inline constexpr const char* SSocketErrorOnReading = "Socket error on reading";
inline constexpr const char* SSocketErrorOnWriting = "Socket error on writing";
// An option entry that points before the option table's end or past the
// reply.
inline constexpr const char* SInvalidPreLoginResponse = "Invalid PRELOGIN response: option %d at %d, length %d";
inline constexpr const char* STLSNotEstablished = "The TLS session is not established";
}  // namespace tdsloginmsg

}  // namespace tavrin
