// The session tickets a TLS server issues to itself: the process-wide ticket
// keys with their daily rotation, the clock ticket times are read from, and
// the sealed 192-byte ticket format (only this server reads it, so the
// format is free to be sound rather than compatible).
//
// A ticket is laid out as
//   0   16  key name            (in the clear, picks the key)
//   16  16  IV                  (in the clear)
//   32   4  ReceivedTime LE  ┐
//   36   4  AgeAdd LE        │
//   40   8  nonce            │
//   48   1  protocol         │
//   49   2  suite code BE    │  AES-128-CBC, no padding
//   51   1  compression      │
//   52   1  session id length│
//   53  32  session id       │
//   85   1  master secret len│
//   86  48  master secret    │
//   134 26  random           ┘
//   160 32  HMAC-SHA-256 of bytes 0..159
// The stored 16-byte key is never used directly: the AES key is the first
// 16 bytes of HMAC-SHA-256(key, "enc"), the MAC key HMAC-SHA-256(key,
// "mac"), so the cipher and the MAC never share a key.
// Invariants: the key pairs are read and rotated only under the key lock;
// the HMAC is checked in constant time before anything is decrypted; a
// ticket opens whole or not at all (a length outside its field makes it
// invalid); every derived key, decrypted byte and master secret copy is
// wiped before its memory is released; ticket times are UTC seconds
// compared as unsigned 32-bit differences.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/rtl_types.h"
#include "crypto/tls_types.h"

namespace tavrin {

class TKqNewSessionTicket;
class TKqSSLSessionInfo;

inline constexpr size_t kTicketLength = 192;
inline constexpr size_t kTicketNameLength = 16;
inline constexpr size_t kTicketKeyLength = 16;
// A key pair older than this (seconds) is replaced by a new one.
inline constexpr uint32_t kTicketKeyRotation = 86400;

// --- clock
// The seconds ticket times are read from: TlsUnixTime, or the replacement a
// test installed (null restores TlsUnixTime).
using TTicketClock = uint32_t (*)();
uint32_t TicketClockNow();
void SetTicketClock(TTicketClock Clock) noexcept;

// --- process-wide keys
// The current name and key, rotated first when none exists yet, when the
// clock moved on by more than kTicketKeyRotation since the last rotation or
// when it went backwards. The previous pair keeps opening tickets until
// the next rotation.
void CurrentTicketKeys(TBytes& Name, TBytes& Key);
// The key of the pair (current, then previous) whose name the ticket starts
// with; empty when none matches.
TBytes TicketKeyForName(const TBytes& Ticket);
// Wipes both pairs and forgets the rotation time (library stop).
void ClearTicketKeys() noexcept;

// --- nonces
// The 8-byte nonce of the ticket issued with Counter: the counter
// big-endian, so nonces of one session do not repeat before 2^32 tickets.
TBytes TicketNonceBytes(uint32_t Counter);

// --- the format
// The 192 bytes for Ticket's ReceivedTime, AgeAdd and Nonce (8 bytes) and
// the session's suite, compression, session id and master secret, under
// Name (16 bytes) and Key (any non-empty length). A name of another length,
// an empty key, a nonce that is not 8 bytes, a session id above 32 bytes or
// a master secret outside 1 to 48 bytes raises EKqError seInternalError:
// such a ticket could never be opened again.
TBytes SealTicket(const TBytes& Name, const TBytes& Key, const TKqNewSessionTicket& Ticket,
                  const TKqSSLSessionInfo& Session, TKqSSLProtocol Protocol);
// Opens Ticket.Ticket with Key: false for a ticket of another length, an
// HMAC that differs, a protocol above TLS 1.3, an unknown suite code or a
// session id or master secret length outside its field. True fills
// Ticket's ReceivedTime and AgeAdd and the session's TicketNonce,
// Protocol, CipherAlgorithm, Compression, SessionId and MasterSecret;
// false changes neither.
bool OpenTicket(const TBytes& Key, TKqNewSessionTicket& Ticket, TKqSSLSessionInfo& Session);

}  // namespace tavrin
