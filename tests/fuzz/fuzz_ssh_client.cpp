// Fuzz target: the SSH client against what a server sends, as the client
// component takes its steps: the identification lines, the first key
// exchange (KEXINIT, the exchange's replies with host key and signature,
// NEWKEYS), the "ssh-userauth" service and password or keyboard-interactive
// authentication (banners, EXT_INFO, failures, prompts), then the
// connection's messages: global requests, channel opens and the messages of
// an open session channel (data, extended data, window adjusts, requests,
// EOF and close). The client's randomness is fixed (fuzz_replay.h), so a
// session recorded from a real server replays past the key exchange into
// the encrypted packets.
//
// Input: byte 0 is the options (bit 0 keyboard-interactive instead of
// password; bits 1-7 seed the read sizes); the rest is the server's bytes.
// Recording a seed: TAVRIN_FUZZ_RECORD=PORT:FILE fuzz_ssh_client [OPTIONS]
// connects to a server on 127.0.0.1:PORT as user "fuzz", password
// "fuzz-password" (any host key is accepted).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/rtl_exception.h"
#include "base/secret_string.h"
#include "crypto/crypto_library.h"
#include "crypto/random/kq_random.h"
#include "fuzz_replay.h"
#include "pki/keys/kq_key.h"
#include "pki/pki_library.h"
#include "ssh/ssh_algorithms.h"
#include "ssh/ssh_channel.h"
#include "ssh/ssh_connection.h"
#include "ssh/ssh_connection_parameters.h"
#include "ssh/ssh_session_info.h"
#include "vio/cr_vio.h"

namespace tavrin::fuzz {
namespace {

constexpr const char* kName = "ssh_client";

// A transport over a wire.
class TWireVio : public TCRVio {
 public:
  explicit TWireVio(TWire& AWire) : W(AWire) {}
  void Connect() override {}
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    return Count <= 0 ? 0 : W.Receive(Buffer + Offset, Count);
  }
  int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    if (Count > 0) W.Send(Buffer + Offset, Count);
    return Count;
  }

 private:
  TWire& W;
};

struct TAcceptAnyKey : TObject {
  void Validate(TObject*, TKqKey*, bool& Accept) { Accept = true; }
};

void PlaySsh(uint8_t Options, TWire& Wire) {
  TKqSSHClientInfo info;
  info.CiphersClient()->SetDefaults();
  info.CiphersServer()->SetDefaults();
  info.HMACAlgorithms()->SetDefaults();
  TAcceptAnyKey acceptor;
  TSshConnectionParameters params;
  TKqSSHKeyExchangeAlgorithms kex;
  kex.SetDefaults();
  params.KeyExchangeAlgorithms = GetSSHNameList(kex);
  TKqSSHHostKeyAlgorithms hostKeys;
  hostKeys.SetDefaults();
  params.HostKeyAlgorithms = GetSSHHostKeyNameList(hostKeys, false);
  params.CompressionClientToServer = params.CompressionServerToClient = "none";
  params.Random = RequireRandomGenerator();
  params.ConnectionInfo = &info;
  params.OnServerKeyValidation = TSshHostKeyValidationEvent::Bind<&TAcceptAnyKey::Validate>(&acceptor);
  params.ClientVersion = "SSH-2.0-TavrinFuzz_1.0";
  params.User = "fuzz";
  params.Password = TSecretString(std::string("fuzz-password"));
  params.Authentication = (Options & 1) != 0 ? atKeyboardInteractive : atPassword;
  TWireVio vio(Wire);
  TSsh2Connection conn(params, &vio);
  // A session channel the server's channel messages can reach (local 1).
  TSsh2Channel channel(&conn, ctSession, 0, 1048576, 32768);
  channel.SetOpened();
  try {
    conn.ExchangeVersions();
    conn.RunKeyExchange();
    conn.RequestUserAuthService();
    conn.Authenticate();
    for (int i = 0; i < 256; ++i) conn.HandlePacket(conn.ReceivePacketSync());
  } catch (const Exception& e) {
    NoteRefusal(kName, e.Message());
  }
  channel.Detach();
  conn.MarkClosed();
}

}  // namespace
}  // namespace tavrin::fuzz

extern "C" int LLVMFuzzerInitialize(int* Argc, char*** Argv) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  CryptoLibraryStart();
  PkiLibraryStart();
  const uint8_t options = *Argc > 1 ? static_cast<uint8_t>(std::atoi((*Argv)[*Argc - 1])) : 0;
  RecordIfAsked(false, options, [&](TWire& Wire) { PlaySsh(options, Wire); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin::fuzz;
  TInput in(Data, Size);
  const uint8_t options = in.Byte();
  TInputWire wire(in.Rest(), in.Left(), options >> 1);
  TWire w = wire.Wire();
  BeginDeterministic();
  PlaySsh(options, w);
  EndDeterministic();
  return 0;
}
