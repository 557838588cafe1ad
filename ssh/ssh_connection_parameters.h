// TSshConnectionParameters: every setting and hook the SSH client hands to
// one connection. The client fills one per connect, the connection copies it
// (AssignTo) into its own, and the client frees its copy afterwards.
//
// Invariants:
//  - Keys, the connection record and the random generator are referred to,
//    never owned (the generator by a counted reference).
//  - A key-by-algorithm slot holds none or a Ready key of exactly that slot's
//    algorithm.
//  - Received packets are always checked with the negotiated MAC: the check
//    cannot be switched off, so a tampered packet never reaches a channel.
//  - Legacy algorithms (SHA-1 RSA signatures among the offered host-key
//    names) are off unless the client's legacy option turns them on.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/kq_base_utils.h"
#include "base/rtl_classes.h"
#include "base/rtl_intf.h"
#include "base/secret_string.h"
#include "crypto/random/kq_random.h"
#include "vio/cr_vio.h"

namespace tavrin {

class TKqKey;
class TKqSSHConnectionInfo;
class TKqTerminalInfo;
class Exception;

// User authentication method of the connection.
enum TKqSSHAuthentication : uint8_t { atPassword, atPublicKey, atKeyboardInteractive };

class TSshConnectionParameters;

// Hooks; the types they refer to belong to the connection and channel code.
using TSshBannerEvent = TMethod<void(TObject* Sender, const std::string& Banner)>;
using TSshHostKeyValidationEvent = TMethod<void(TObject* Sender, TKqKey* NewServerKey, bool& Accept)>;
using TSshConnectionEvent = TMethod<void(TObject* Sender, TSshConnectionParameters* Parameters)>;
using TSshConnectionErrorEvent =
    TMethod<void(TObject* Sender, const Exception& E, TSshConnectionParameters* Parameters)>;
using TSshRemotePortForwardRequestEvent = TMethod<void(
    TObject* Sender, TKqSSHConnectionInfo* Info, const std::string& Host, int32_t Port, bool& Allow)>;
using TSshRemotePortForwardCancelEvent =
    TMethod<void(TObject* Sender, TKqSSHConnectionInfo* Info, const std::string& Host, int32_t Port)>;
using TSshChannelRequestEvent = TMethod<void(TObject* ChannelRequest)>;
using TSshForwardingEvent = TMethod<void(const std::string& Host, int32_t Port)>;
using TSshSessionRequestEvent = TMethod<void(TObject* Channel, TKqTerminalInfo* Terminal,
                                             const std::string& RequestName, const std::string& Command)>;
using TSshKeyboardInteractiveEvent =
    TMethod<void(TObject* Sender, const std::string& Name, const std::string& Instruction,
                 const TStringList* Prompts, TStringList* Responses)>;

class TSshConnectionParameters : public TPersistent {
  TAVRIN_CLASS(TSshConnectionParameters, TPersistent)

 public:
  TSshConnectionParameters() = default;
  TSshConnectionParameters(const TSshConnectionParameters&) = delete;
  TSshConnectionParameters& operator=(const TSshConnectionParameters&) = delete;

  TIntfPtr<IKqRandom> Random;
  std::string KeyExchangeAlgorithms;
  bool SessionRequestsAllowed = true;
  std::string HostKeyAlgorithms;
  std::string CompressionClientToServer;
  std::string CompressionServerToClient;
  TKqSSHAuthentication Authentication = atPassword;
  std::string User;
  TSecretString Password;  // also the answer to keyboard-interactive prompts
  int32_t InitialWindowSize = 1048576;
  int32_t MaxPacketSize = 131072;
  int64_t RekeyLimit = 1073741824;  // below 1: never
  int32_t KeepAliveCountMax = 3;
  int32_t KeepAliveInterval = 0;  // seconds; 0: no timer
  // Offer algorithms kept only for old peers (the SHA-1 RSA signature).
  bool LegacyAlgorithms = false;
  TSshBannerEvent OnBanner;
  TSshHostKeyValidationEvent OnServerKeyValidation;
  TKqKey* PrivateKey = nullptr;
  TKqKey* HostKey = nullptr;
  TKqSSHConnectionInfo* ConnectionInfo = nullptr;
  std::string ClientVersion;
  std::string ServerVersion;
  int32_t IgnoreMessageRate = 0;  // 0 to 100
  TIPVersion IPVersion = ivIPv4;
  TSshConnectionEvent OnConnect;
  TSshConnectionEvent OnDisconnect;
  TSshConnectionErrorEvent OnError;
  TSshRemotePortForwardRequestEvent OnRemotePortForwardingRequest;
  TSshRemotePortForwardCancelEvent OnCancelRemotePortForwardingRequest;
  TSshChannelRequestEvent OnChannelForwarded;
  TSshForwardingEvent OnEstablishPortForwarding;
  TSshForwardingEvent OnCancelPortForwarding;
  TSshChannelRequestEvent OnEstablishSession;
  TSshSessionRequestEvent OnSessionRequest;
  TSshKeyboardInteractiveEvent OnAuthenticationPrompt;

  // Received packets are checked with the negotiated MAC; always true.
  bool GetCheckIncomingMAC() const noexcept { return true; }

  // The key of the slot (none when empty).
  TKqKey* GetKeyByAlgorithm(TKqAsymmetricAlgorithm Algorithm) const;
  // Key must be Ready (made so here, the storage's EKqError otherwise) and
  // of Algorithm, else EKqError seBadKeyAlgorithm "Algorithm of key <key
  // name> is not <key type name>"; none clears the slot. An index outside
  // the enumeration raises seInvalidPublicKeyAlgorithm.
  void SetKeyByAlgorithm(TKqAsymmetricAlgorithm Algorithm, TKqKey* Key);

 protected:
  // Copies every field to another parameters object.
  void AssignTo(TPersistent& Dest) const override;

 private:
  static size_t SlotOf(TKqAsymmetricAlgorithm Algorithm);
  std::array<TKqKey*, 3> keys_{};
};

}  // namespace tavrin
