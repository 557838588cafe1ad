// Process-wide slots of the reply reader: the login-side token readers and
// the table-name quoting rule. Each slot is an atomic pointer, so the login
// code may install its readers while other connections read replies.
#include <atomic>

#include "tds/tds_token.h"

namespace tavrin {
namespace {

std::atomic<TTDSTokenReaderProc> GLoginAck{nullptr};
std::atomic<TTDSTokenReaderProc> GEnvChange{nullptr};
std::atomic<TTDSTokenReaderProc> GSSPI{nullptr};
std::atomic<TTDSNameQuoter> GQuoter{nullptr};

std::string Enclose(const std::string& Name, char L, char R) {
  std::string s(1, L);
  for (char c : Name) {
    s += c;
    if (c == R) s += c;
  }
  s += R;
  return s;
}

}  // namespace

void SetTDSLoginTokenReaders(const TTDSLoginTokenReaders& Readers) noexcept {
  GLoginAck.store(Readers.ReadLoginAck, std::memory_order_release);
  GEnvChange.store(Readers.ReadEnvChange, std::memory_order_release);
  GSSPI.store(Readers.ReadSSPI, std::memory_order_release);
}

TTDSLoginTokenReaders GetTDSLoginTokenReaders() noexcept {
  TTDSLoginTokenReaders r;
  r.ReadLoginAck = GLoginAck.load(std::memory_order_acquire);
  r.ReadEnvChange = GEnvChange.load(std::memory_order_acquire);
  r.ReadSSPI = GSSPI.load(std::memory_order_acquire);
  return r;
}

std::string TDSQuoteTableNamePart(const std::string& Name) {
  if (TTDSNameQuoter q = GQuoter.load(std::memory_order_acquire)) return q(Name);
  if (Name.find_first_of("[]") != std::string::npos) return Enclose(Name, '"', '"');
  if (Name.find_first_of(". -\"") != std::string::npos) return Enclose(Name, '[', ']');
  return Name;
}

void SetTDSTableNameQuoter(TTDSNameQuoter Quoter) noexcept { GQuoter.store(Quoter, std::memory_order_release); }

}  // namespace tavrin
