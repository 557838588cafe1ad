// Helpers of the TLS tests: oracle commands, the checks of a raised
// EKqError, EKqAlertError with its alert record or list index error, and byte literals, message bodies and
// extension bodies.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/kq_errors.h"
#include "scratch_dir.h"
#include "tls/tls_handshake_layer.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_messages.h"

namespace tavrin::tlstest {

// The command's standard output; a command that cannot start or exits
// non-zero is a test failure (the oracle is part of the test environment).
inline std::string RunOracle(const std::string& Command) { return testing::RunCommand(Command); }

// Call must raise EKqAlertError with Code, after which Drain gives exactly
// one plaintext alert record of Description at Level (1 warning, 2 fatal).
template <class F, class D>
void ExpectAlertRecord(F&& Call, D&& Drain, uint8_t Level, uint8_t Description, TKqErrorCode Code) {
  try {
    Call();
    ADD_FAILURE() << "no alert raised, expected " << KqErrorCodeName(Code);
  } catch (const EKqAlertError& e) {
    EXPECT_EQ(e.ErrorCode, Code) << e.Message();
  }
  const TBytes wire = Drain();
  ASSERT_EQ(wire.size(), 7u);
  EXPECT_EQ(wire[0], 21);
  EXPECT_EQ(wire[5], Level);
  EXPECT_EQ(wire[6], Description);
}

// Call must raise EKqError with Code and exactly Message.
template <class F>
void ExpectKqError(F&& Call, TKqErrorCode Code, const std::string& Message) {
  try {
    Call();
    ADD_FAILURE() << "no error raised";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, Code);
    EXPECT_EQ(e.Message(), Message);
  }
}

// Call must raise EKqError with Code (any message).
template <class F>
void ExpectKqCode(F&& Call, TKqErrorCode Code) {
  try {
    Call();
    ADD_FAILURE() << "no error raised, expected " << KqErrorCodeName(Code);
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, Code) << e.Message();
  }
}

// Call must raise EListError "List index out of bounds (Index)".
inline void ExpectListIndexError(const std::function<void()>& Call, int Index) {
  try {
    Call();
    ADD_FAILURE() << "no error raised";
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "List index out of bounds (" + std::to_string(Index) + ")");
  }
}

// A byte array from small integers.
inline TBytes Bytes(std::initializer_list<int> Values) {
  TBytes out;
  for (int v : Values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Length bytes counting up from Start in steps of 7.
inline TBytes Pattern(size_t Length, uint8_t Start) {
  TBytes b(Length);
  for (size_t i = 0; i < Length; ++i) b[i] = static_cast<uint8_t>(Start + 7 * i);
  return b;
}

// The records in a run of bytes, each with its header; a cut last record
// as far as it goes.
inline std::vector<TBytes> SplitRecords(const TBytes& Data) {
  std::vector<TBytes> out;
  size_t p = 0;
  while (p + 5 <= Data.size()) {
    const size_t length = (static_cast<size_t>(Data[p + 3]) << 8) | Data[p + 4];
    const size_t end = p + 5 + length < Data.size() ? p + 5 + length : Data.size();
    out.emplace_back(Data.begin() + static_cast<std::ptrdiff_t>(p), Data.begin() + static_cast<std::ptrdiff_t>(end));
    p += 5 + length;
  }
  return out;
}

// The body of a handshake message.
inline TBytes Body(const THandshakeMessage& M) {
  const TBytes& d = M.GetData();
  return TBytes(d.begin() + M.GetBodyStart(), d.begin() + M.GetBodyEnd());
}

// The whole message, header first.
inline TBytes WholeMessage(const THandshakeMessage& M) {
  const TBytes& d = M.GetData();
  return TBytes(d.begin() + M.GetBodyStart() - 4, d.begin() + M.GetBodyEnd());
}

// The body Ext writes as Entity.
inline TBytes WriteBodyOf(TTLSHelloExtension& Ext, TKqSSLConnectionEnd Entity) {
  THandshakeMessage m;
  m.Init(htClientHello);
  Ext.Entity = Entity;
  Ext.WriteBody(m);
  return Body(m);
}

}  // namespace tavrin::tlstest
