// The connection parameters' copy and the key-by-algorithm slots.
#include "ssh/ssh_connection_parameters.h"

#include "base/kq_errors.h"
#include "crypto/cipher_factory.h"
#include "pki/keys/kq_key.h"

namespace tavrin {

// The enumerator's value is itself the index into keys_, so 0, 1 and 2 pass and 3 throws. The
// limit must match the array's length.
size_t TSshConnectionParameters::SlotOf(TKqAsymmetricAlgorithm Algorithm) {
  const auto slot = static_cast<size_t>(Algorithm);
  if (slot >= 3) throw EKqError(seInvalidPublicKeyAlgorithm);
  return slot;
}

TKqKey* TSshConnectionParameters::GetKeyByAlgorithm(TKqAsymmetricAlgorithm Algorithm) const {
  return keys_[SlotOf(Algorithm)];
}

// The slot is resolved first and the store comes last, so a bad algorithm, a key that cannot be
// made ready or a mismatch leaves the slot's former key in place.
void TSshConnectionParameters::SetKeyByAlgorithm(TKqAsymmetricAlgorithm Algorithm, TKqKey* Key) {
  const size_t slot = SlotOf(Algorithm);
  if (Key != nullptr) {
    Key->CheckReady();
    if (Key->GetAlgorithm() != Algorithm)
      throw EKqError::CreateFmt(KqErrorMessage(seBadKeyAlgorithm),
                                {Key->ItemName(), CipherFactory::AsymmetricAlgorithmToSSHName(Algorithm)},
                                seBadKeyAlgorithm);
  }
  // Null skips the checks and clears the slot. The pointer is stored without taking ownership, so
  // the key must outlive its use here and in copies.
  keys_[slot] = Key;
}

// The copy is written out by hand: a field added to the class needs a line here too, or the
// destination silently keeps its old value.
void TSshConnectionParameters::AssignTo(TPersistent& Dest) const {
  auto* d = dynamic_cast<TSshConnectionParameters*>(&Dest);
  if (d == nullptr) {
    TPersistent::AssignTo(Dest);
    return;
  }
  if (d == this) return;
  d->Random = Random;
  d->KeyExchangeAlgorithms = KeyExchangeAlgorithms;
  d->SessionRequestsAllowed = SessionRequestsAllowed;
  d->HostKeyAlgorithms = HostKeyAlgorithms;
  d->CompressionClientToServer = CompressionClientToServer;
  d->CompressionServerToClient = CompressionServerToClient;
  d->Authentication = Authentication;
  d->User = User;
  d->Password = Password;
  d->InitialWindowSize = InitialWindowSize;
  d->MaxPacketSize = MaxPacketSize;
  d->RekeyLimit = RekeyLimit;
  d->KeepAliveCountMax = KeepAliveCountMax;
  d->KeepAliveInterval = KeepAliveInterval;
  d->LegacyAlgorithms = LegacyAlgorithms;
  d->OnBanner = OnBanner;
  d->OnServerKeyValidation = OnServerKeyValidation;
  d->PrivateKey = PrivateKey;
  d->HostKey = HostKey;
  // The slots were checked when they were set, so the array is copied as it is; both objects then
  // refer to the same keys.
  d->keys_ = keys_;
  d->ConnectionInfo = ConnectionInfo;
  d->ClientVersion = ClientVersion;
  d->ServerVersion = ServerVersion;
  d->IgnoreMessageRate = IgnoreMessageRate;
  d->IPVersion = IPVersion;
  d->OnConnect = OnConnect;
  d->OnDisconnect = OnDisconnect;
  d->OnError = OnError;
  d->OnRemotePortForwardingRequest = OnRemotePortForwardingRequest;
  d->OnCancelRemotePortForwardingRequest = OnCancelRemotePortForwardingRequest;
  d->OnChannelForwarded = OnChannelForwarded;
  d->OnEstablishPortForwarding = OnEstablishPortForwarding;
  d->OnCancelPortForwarding = OnCancelPortForwarding;
  d->OnEstablishSession = OnEstablishSession;
  d->OnSessionRequest = OnSessionRequest;
  d->OnAuthenticationPrompt = OnAuthenticationPrompt;
}

}  // namespace tavrin
