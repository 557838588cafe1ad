// The connection parameters an SSH test client starts from: the default
// algorithm lists as the client component sets them, the library's random
// generator and a host-key check that accepts any key (and counts).
#pragma once

#include "crypto/crypto_library.h"
#include "pki/keys/kq_key.h"
#include "pki/pki_library.h"
#include "ssh/ssh_algorithms.h"
#include "ssh/ssh_connection_parameters.h"
#include "ssh/ssh_session_info.h"

namespace tavrin::testing {

// Accepts any host key and counts the calls.
struct TAcceptAll : TObject {
  int Calls = 0;
  void Validate(TObject*, TKqKey*, bool& Accept) {
    ++Calls;
    Accept = true;
  }
};

struct TSshClientSetup {
  TKqSSHClientInfo Info;
  TAcceptAll Acceptor;
  TSshConnectionParameters Params;

  TSshClientSetup() {
    Info.CiphersClient()->SetDefaults();
    Info.CiphersServer()->SetDefaults();
    Info.HMACAlgorithms()->SetDefaults();
    TKqSSHKeyExchangeAlgorithms kex;
    kex.SetDefaults();
    Params.KeyExchangeAlgorithms = GetSSHNameList(kex);
    TKqSSHHostKeyAlgorithms hostKeys;
    hostKeys.SetDefaults();
    Params.HostKeyAlgorithms = GetSSHHostKeyNameList(hostKeys, false);
    Params.CompressionClientToServer = Params.CompressionServerToClient = "none";
    CryptoLibraryStart();
    PkiLibraryStart();
    Params.Random = RequireRandomGenerator();
    Params.ConnectionInfo = &Info;
    Params.OnServerKeyValidation = TSshHostKeyValidationEvent::Bind<&TAcceptAll::Validate>(&Acceptor);
  }
  void SetCiphers(TKqSymmetricAlgorithm C) {
    const TKqSymmetricAlgorithm one[] = {C};
    Info.CiphersClient()->SetAlgorithms(one);
    Info.CiphersServer()->SetAlgorithms(one);
  }
  void SetMac(TKqHMACAlgorithm M) {
    const TKqHMACAlgorithm one[] = {M};
    Info.HMACAlgorithms()->SetAlgorithms(one);
  }
};

}  // namespace tavrin::testing
