// Transaction-manager requests (packet type 14): the request types, the
// isolation byte each TCRIsolationLevel goes out as, and the messages of
// TTDS7CommandContext::SendTransactionManagerRequest (tds_transaction.cpp).
// Invariants: a request is built and sent only after every check passed, so
// a refused request leaves nothing on the wire; names are counted in bytes
// of their UTF-16LE form and never cut to fit their length byte.
#pragma once

#include <cstdint>

#include "access/cr_transaction.h"

namespace tavrin {

// Request types of a transaction-manager request.
inline constexpr uint16_t TM_GET_DTC_ADDRESS = 0;
inline constexpr uint16_t TM_PROPAGATE_XACT = 1;
inline constexpr uint16_t TM_BEGIN_XACT = 5;
inline constexpr uint16_t TM_PROMOTE_XACT = 6;
inline constexpr uint16_t TM_COMMIT_XACT = 7;
inline constexpr uint16_t TM_ROLLBACK_XACT = 8;
inline constexpr uint16_t TM_SAVE_XACT = 9;

// The largest transaction or savepoint name, in UTF-16 code units, whose
// byte count fits the 1-byte length of the request.
inline constexpr int32_t TM_MAX_NAME_CHARS = 127;

namespace tdstxmsg {
inline constexpr const char* SConnectionBusy = "Connection is busy with results for another command";
inline constexpr const char* SWrongRequestType = "Wrong transaction manager request type %d";
inline constexpr const char* SRequestNeedsTDS72 = "Transaction manager request %d needs TDS 7.2";
inline constexpr const char* SNameTooLong = "Transaction name %s is longer than %d characters";
inline constexpr const char* SCookieTooLong = "Transaction cookie of %d bytes is too long";
}  // namespace tdstxmsg

// The isolation byte of a begin request: 1 read uncommitted, 2 read
// committed, 3 repeatable read, 4 serializable, 5 snapshot, 0 (no change)
// for ilCustom and anything outside the enumeration.
uint8_t TDSIsolationLevelByte(TCRIsolationLevel Level) noexcept;

}  // namespace tavrin
