// The one key utility with a body of its own: a key built from the eight
// RSA integers the TLS handshake holds.
#include "pki/keys/kq_key_utils.h"

#include <mutex>

#include "base/kq_errors.h"

namespace tavrin {

void TKqKeyUtils::SetRSAData(TKqKey& Key, TKqRSAComponents&& Components) {
  TKqRSAComponents taken = std::move(Components);
  for (const auto& component : taken)
    if (!component) throw EKqError(seInvalidInputArgs);
  std::lock_guard guard(Key.ItemLock());
  Key.FreeData();
  TKqRSAData& rsa = Key.RSAData();
  rsa.D = std::move(taken[0]);
  rsa.P = std::move(taken[1]);
  rsa.Q = std::move(taken[2]);
  rsa.U = std::move(taken[3]);
  rsa.DP = std::move(taken[4]);
  rsa.DQ = std::move(taken[5]);
  rsa.E = std::move(taken[6]);
  rsa.N = std::move(taken[7]);
  Key.SetAlgorithm(aaRSA);
  Key.MarkReady();
}

}  // namespace tavrin
