// A client of one test server with a memory key storage, and the bounded
// polling the component tests wait with (generous: never a timing
// assertion).
#pragma once

#include <memory>
#include <string>

#include "base/rtl_threads.h"
#include "base/secret_string.h"
#include "crypto/crypto_library.h"
#include "pki/keys/kq_key.h"
#include "pki/pki_library.h"
#include "pki/storage/kq_memory_storage.h"
#include "ssh/ssh_client.h"
#include "ssh/ssh_client_channels.h"
#include "ssh/sshd_fixture.h"

namespace tavrin::testing {

inline constexpr int kPolls = 2000;  // of 10 ms: generous, never a timing assertion

template <class F>
inline bool WaitUntil(F Condition) {
  for (int i = 0; i < kPolls; ++i) {
    if (Condition()) return true;
    TThread::CheckSynchronize(10);
  }
  return Condition();
}

inline std::string Trimmed(std::string S) {
  while (!S.empty() && (S.back() == '\r' || S.back() == '\n' || S.back() == ' ')) S.pop_back();
  return S;
}

struct TValidator : TObject {
  int Calls = 0;
  bool Answer = true;
  void Validate(TObject*, TKqKey*, bool& Accept) {
    ++Calls;
    Accept = Answer;
  }
};

// A client of one server with a memory key storage.
struct TRig {
  TKqMemoryStorage Storage;
  TKqSSHClient Client;
  TValidator Validator;

  explicit TRig(int Port, const std::string& User = TSshTestUser::Name,
                const std::string& Password = TSshTestUser::Password, bool AcceptAnyKey = true) {
    CryptoLibraryStart();
    PkiLibraryStart();
    Client.SetHostName("127.0.0.1");
    Client.SetPort(Port);
    Client.SetUser(User);
    Client.SetPassword(TSecretString(Password));
    Client.SetKeyStorage(&Storage);
    Client.SetTimeout(20);
    if (AcceptAnyKey) Client.OnServerKeyValidate = TKqServerKeyValidationEvent::Bind<&TValidator::Validate>(&Validator);
  }
  void StoreKey(const std::string& Name, const std::string& File) {
    auto key = std::make_unique<TKqKey>();
    key->SetItemName(Name);
    key->ImportFromFile(File, "");
    Storage.GetKeys()->Add(std::move(key), true);
  }
  std::string Whoami() {
    TKqSSHShell shell;
    shell.SetClient(&Client);
    return Trimmed(shell.ExecuteCommand("id -un"));
  }
};

// sshd (with SshdConfig appended) and dropbear, started once for a suite;
// Base is ::testing::Test or a TestWithParam.
template <class Base>
class TSshServersTest : public Base {
 protected:
  using TKind = TSshServerProcess::TKind;
  static void StartServers(const std::string& SshdConfig) {
    sshd_ = new TSshServerProcess(TKind::OpenSSH, SshdConfig);
    dropbear_ = new TSshServerProcess(TKind::Dropbear);
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete dropbear_;
    sshd_ = dropbear_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sshd_->Ok()) << sshd_->Error();
    ASSERT_TRUE(dropbear_->Ok()) << dropbear_->Error();
  }
  static TSshServerProcess* Server(TKind Kind) { return Kind == TKind::OpenSSH ? sshd_ : dropbear_; }

  static inline TSshServerProcess* sshd_ = nullptr;
  static inline TSshServerProcess* dropbear_ = nullptr;
};

}  // namespace tavrin::testing
