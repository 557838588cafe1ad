// The key unit's global state and its start and stop (see kq_key_unit.h).
#include "pki/keys/kq_key_unit.h"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/kq_base_utils.h"
#include "base/rtl_intf.h"
#include "crypto/random/kq_random.h"
#include "pki/x509/kq_crl.h"

namespace tavrin {

namespace {

struct TKeyUnitState {
  std::mutex Lock;
  TIntfPtr<IKqRandom> Random;
  std::unique_ptr<TKqFileStorage> CRLs;
  TKqTrustStoreHook LoadTrustStore;
  TKqTrustStoreHook FreeTrustStore;
};

TKeyUnitState& State() {
  static TKeyUnitState state;
  return state;
}

// The process's current directory; empty when it cannot be named (it was
// removed), and paths that start with "." then follow the current directory.
std::string CurrentDirectory() {
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) return std::string(buffer.data());
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

TKqCRLList* CRLCacheList() {
  TKqFileStorage* storage = CRLStorage();
  return storage ? storage->GetCRLs() : nullptr;
}

void RunTrustStoreHook(TKqTrustStoreHook TKeyUnitState::*Hook) {
  TKqTrustStoreHook hook;
  {
    std::lock_guard guard(State().Lock);
    hook = State().*Hook;
  }
  if (hook) hook();
}

// Stop's steps, also undoing a start that failed part-way.
void TearDown(bool TrustStoreLoaded) {
  SetCRLCacheSource(nullptr);
  std::unique_ptr<TKqFileStorage> crls;
  {
    std::lock_guard guard(State().Lock);
    crls = std::move(State().CRLs);
  }
  crls.reset();
  if (TrustStoreLoaded) RunTrustStoreHook(&TKeyUnitState::FreeTrustStore);
  {
    std::lock_guard guard(State().Lock);
    State().Random = nullptr;
  }
  SetStartupDirectory(std::string());
}

}  // namespace

TKqFileStorage* CRLStorage() {
  std::lock_guard guard(State().Lock);
  return State().CRLs.get();
}

void SetSystemTrustStoreHooks(TKqTrustStoreHook Load, TKqTrustStoreHook Free) {
  std::lock_guard guard(State().Lock);
  State().LoadTrustStore = std::move(Load);
  State().FreeTrustStore = std::move(Free);
}

void StartKeyUnit() {
  try {
    {
      std::lock_guard guard(State().Lock);
      State().Random = RandomGenerator();
    }
    SetStartupDirectory(CurrentDirectory());
    const std::string home = GetHomePath();
    if (!home.empty()) {
      // The directory is made when the first list is written.
      auto crls = std::make_unique<TKqFileStorage>();
      crls->SetPath(home + "/CRL");
      std::lock_guard guard(State().Lock);
      State().CRLs = std::move(crls);
    }
    SetCRLCacheSource(&CRLCacheList);
    RunTrustStoreHook(&TKeyUnitState::LoadTrustStore);
  } catch (...) {
    TearDown(false);
    throw;
  }
}

void StopKeyUnit() { TearDown(true); }

}  // namespace tavrin
