// The SSH transport handler: the tunnel's connect, the channel operations,
// the first-use host-key check, the keyboard-interactive answer and the
// handler's registration.
#include "ssh/ssh_io_handler.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/net_exceptions.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_file_storage.h"
#include "pki/storage/kq_memory_storage.h"
#include "ssh/ssh_client.h"
#include "ssh/ssh_client_channels.h"

namespace tavrin {

namespace {

// A file storage that never writes a private key: host keys learnt on
// first use (and a pinned public key) go to disk, the client's private key
// stays in its list object for the connect.
class TSSHHostKeyStorage final : public TKqFileStorage {
 public:
  TAVRIN_CLASS(TSSHHostKeyStorage, TKqFileStorage)

 protected:
  void InternalSave(TKqStorageItem* Item) override {
    auto* key = dynamic_cast<TKqKey*>(Item);
    if (key != nullptr && key->GetIsPrivate()) return;
    TKqFileStorage::InternalSave(Item);
  }
};

// A storage directory another user may write to could be given keys of
// that user's choosing: refused. A missing one is made owner-only by the
// storage.
void CheckStorageDirectory(const std::string& Directory) {
  struct stat st {};
  if (::stat(Directory.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) throw EKqError(Format(sshio::SStorageNotDirectory, Directory.c_str()), seStorageNoSet);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw EKqError(Format(sshio::SStorageWritableByOthers, Directory.c_str()), seStorageNoSet);
}

std::string EffectiveHost(const std::string& Hostname) { return Hostname.empty() ? "localhost" : Hostname; }

// The key named Name in Storage, made and listed when absent, with the file
// imported into it. A new key that does not import is never listed.
TKqKey& LoadKey(TKqStorage& Storage, const std::string& Name, const std::string& FileName,
                const std::string& Passphrase) {
  TKqKeyList& keys = *Storage.GetKeys();
  if (TKqKey* existing = keys.FindKey(Name)) {
    TSSHIOHandler::ImportKeyWithRetries(*existing, FileName, Passphrase);
    return *existing;
  }
  auto key = std::make_unique<TKqKey>();
  key->SetItemName(Name);
  TSSHIOHandler::ImportKeyWithRetries(*key, FileName, Passphrase);
  return *static_cast<TKqKey*>(keys.Add(std::move(key), true));
}

std::unique_ptr<TCRIOHandler> NewSSHIOHandler(TObject* Owner) { return std::make_unique<TSSHIOHandler>(Owner); }

}  // namespace

// ---------------------------------------------------------------------------
// TSSHIOHandle

TSSHIOHandle::TSSHIOHandle() = default;

TSSHIOHandle::~TSSHIOHandle() {
  try {
    Close();
  } catch (const Exception&) {
    // The tunnel is going away; a failing close has no one to tell.
  }
}

void TSSHIOHandle::Close() {
  if (channel_) {
    std::unique_ptr<TKqSSHChannel> channel = std::move(channel_);
    closedTimeout_ = channel->Timeout();
    channel->SetConnected(false);
  }
  client_.reset();
  storage_.reset();
}

// ---------------------------------------------------------------------------
// Key names and imports

std::string TSSHIOHandler::ClientKeyName(const std::string& FileName) {
  return std::filesystem::path(FileName).stem().string() + sshio::SKeyNameSuffix;
}

std::string TSSHIOHandler::ServerKeyName(const std::string& Hostname) {
  return EffectiveHost(Hostname) + sshio::SKeyNameSuffix;
}

std::string TSSHIOHandler::TrustedHostKeyName(const std::string& Hostname, int32_t Port) {
  return EffectiveHost(Hostname) + "_" + std::to_string(Port == 0 ? 22 : Port) + sshio::SKeyNameSuffix;
}

void TSSHIOHandler::ImportKeyWithRetries(TKqKey& Key, const std::string& FileName, const std::string& Passphrase) {
  for (int attempt = 1;; ++attempt) {
    try {
      Key.ImportFromFile(FileName, Passphrase);
      return;
    } catch (const Exception&) {
      if (attempt >= sshio::kImportAttempts) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(sshio::kImportRetryDelayMs));
  }
}

// ---------------------------------------------------------------------------
// TSSHIOHandler

std::unique_ptr<TObject> TSSHIOHandler::Connect(const std::string& Hostname, int32_t Port,
                                               const THttpOptions* HttpOptions, const TProxyOptions* ProxyOptions,
                                               const TSSLOptions*, const TSSHOptions* SSHOptions,
                                               TIPVersion IPVersion) {
  TSSHOptions none;
  const TSSHOptions& ssh = SSHOptions != nullptr ? *SSHOptions : none;
  auto handle = std::make_unique<TSSHIOHandle>();
  handle->client_ = std::make_unique<TKqSSHClient>();
  TKqSSHClient& client = *handle->client_;

  // Keys learnt on first use persist only in a directory the user named;
  // without one everything lives in memory for this connect.
  if (!ssh.Path.empty()) {
    auto storage = std::make_unique<TSSHHostKeyStorage>();
    storage->SetPath(ssh.Path);
    CheckStorageDirectory(storage->GetFullPath());
    handle->storage_ = std::move(storage);
  } else {
    handle->storage_ = std::make_unique<TKqMemoryStorage>();
  }
  TKqStorage& storage = *handle->storage_;

  if (!ssh.ServerKey.empty()) {
    TKqKey& key = LoadKey(storage, ServerKeyName(ssh.Hostname), ssh.ServerKey, std::string());
    client.SetHostKeyName(key.ItemName());
    // A pinned key can only match a host key of its own kind, so only that
    // kind is offered; this is also the one way ssh-dss gets offered.
    const TKqAsymmetricAlgorithm kind[] = {key.GetAlgorithm()};
    client.HostKeyAlgorithms().SetAlgorithms(kind);
  }
  if (!ssh.ClientKey.empty()) {
    TKqKey& key = LoadKey(storage, ClientKeyName(ssh.ClientKey), ssh.ClientKey, ssh.ClientKeyPassword.str());
    client.SetPrivateKeyName(key.ItemName());
  }
  client.SetKeyStorage(&storage);

  client.SetHostName(ssh.Hostname);
  client.SetPort(ssh.Port);
  client.SetUser(ssh.Username);
  client.SetPassword(ssh.Password);
  client.Options().SetIPVersion(IPVersion);
  if (HttpOptions != nullptr) client.SetHttpOptions(*HttpOptions);
  if (ProxyOptions != nullptr) client.SetProxyOptions(*ProxyOptions);
  client.OnServerKeyValidate = TKqServerKeyValidationEvent::Bind<&TSSHIOHandler::ValidateServerKey>(this);
  client.OnAuthenticationPrompt = TKqAuthenticationPromptEvent::Bind<&TSSHIOHandler::AnswerPrompt>(this);
  client.SetAuthentication(ssh.ClientKey.empty() ? atPassword : atPublicKey);

  try {
    client.Connect();
  } catch (const EKqError& e) {
    // Servers that take passwords only through keyboard-interactive (PAM)
    // refuse the password method: the same password once more that way.
    if (e.ErrorCode != seAuthenticationFailed || client.Authentication() != atPassword) throw;
    client.SetAuthentication(atKeyboardInteractive);
    client.Connect();
  }

  handle->channel_ = std::make_unique<TKqSSHChannel>();
  TKqSSHChannel& channel = *handle->channel_;
  channel.SetDirect(true);
  channel.SetClient(&client);
  channel.SetDestHost(Hostname);
  channel.SetDestPort(Port);
  channel.SetTimeout(client.Timeout());
  channel.Connect();
  return handle;
}

void TSSHIOHandler::ValidateServerKey(TObject* Sender, TKqKey* NewServerKey, bool& Accept) {
  auto* client = dynamic_cast<TKqSSHClient*>(Sender);
  if (client == nullptr || NewServerKey == nullptr) return;
  // A pinned key was compared by the key exchange already; a mismatch stays
  // refused.
  if (!client->HostKeyName().empty()) return;
  TKqStorage* storage = client->KeyStorage();
  // Nothing learnt in memory outlives the connect, so accepting there would
  // trust every key: refused.
  if (storage == nullptr || storage->IsMemoryStorage()) return;
  const std::string name = TrustedHostKeyName(client->HostName(), client->Port());
  TKqKeyList& keys = *storage->GetKeys();
  if (TKqKey* known = keys.FindKey(name)) {
    Accept = known->Equals(NewServerKey);
    return;
  }
  auto key = std::make_unique<TKqKey>();
  key->AssignItem(NewServerKey);
  key->SetItemName(name);
  keys.Add(std::move(key), true);
  Accept = true;
}

void TSSHIOHandler::AnswerPrompt(TObject* Sender, const std::string&, const std::string&, const TStringList* Prompts,
                                 TStringList* Responses) {
  auto* client = dynamic_cast<TKqSSHClient*>(Sender);
  if (client == nullptr || Responses == nullptr || Prompts == nullptr || Prompts->Count() == 0) return;
  // The connection hands an empty list to fill; the first answer is the
  // password, the others stay as they are.
  if (Responses->Count() == 0)
    Responses->Add(client->Password().str());
  else
    Responses->SetStrings(0, client->Password().str());
}

TSSHIOHandle& TSSHIOHandler::HandleOf(TObject* Handle) {
  auto* handle = dynamic_cast<TSSHIOHandle*>(Handle);
  if (handle == nullptr) throw EKqError(seNotDirectChannel);
  return *handle;
}

TKqSSHChannel& TSSHIOHandler::ChannelOf(TObject* Handle) {
  TSSHIOHandle& handle = HandleOf(Handle);
  if (handle.Channel() == nullptr) throw SocketException(KqErrorMessage(seSocketClosed));
  return *handle.Channel();
}

void TSSHIOHandler::Disconnect(TObject* Handle) { HandleOf(Handle).Close(); }

int32_t TSSHIOHandler::ReadNoWait(TObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (Count <= 0) return 0;
  TSSHIOHandle& handle = HandleOf(Handle);
  return handle.Channel() ? handle.Channel()->ReadNoWait(Buffer, Offset, Count) : 0;
}

int32_t TSSHIOHandler::Read(TObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (Count <= 0) return 0;
  TSSHIOHandle& handle = HandleOf(Handle);
  return handle.Channel() ? handle.Channel()->Read(Buffer, Offset, Count) : 0;
}

int32_t TSSHIOHandler::Write(TObject* Handle, const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (Count <= 0) return 0;
  TKqSSHChannel& channel = ChannelOf(Handle);
  int32_t sent;
  try {
    sent = channel.Write(Buffer, Offset, Count);
  } catch (const EKqError& e) {
    throw SocketException(e.Message(), e.ErrorCode);
  }
  if (sent < Count) throw SocketException(KqErrorMessage(seCannotSendData), seCannotSendData);
  return sent;
}

bool TSSHIOHandler::WaitForData(TObject* Handle, int32_t Timeout) {
  TSSHIOHandle& handle = HandleOf(Handle);
  if (handle.Channel() == nullptr) return false;
  return handle.Channel()->WaitForData(1, Timeout == -1 ? TKqSSHCustomChannel::kMaxWait : Timeout);
}

int32_t TSSHIOHandler::GetTimeout(TObject* Handle) {
  TSSHIOHandle& handle = HandleOf(Handle);
  return handle.Channel() ? handle.Channel()->Timeout() : handle.closedTimeout_;
}

void TSSHIOHandler::SetTimeout(TObject* Handle, int32_t Value) {
  TSSHIOHandle& handle = HandleOf(Handle);
  const int32_t timeout = Value == 0 ? TKqSSHCustomChannel::kMaxWait : Value;
  if (handle.Channel())
    handle.Channel()->SetTimeout(timeout);
  else
    handle.closedTimeout_ = timeout;
}

// ---------------------------------------------------------------------------
// Registration

void RegisterSSHIOHandler() { TCRIOHandlerUtils::RegisterHandlerFactory("ssh", &NewSSHIOHandler); }

void UnregisterSSHIOHandler() { TCRIOHandlerUtils::RegisterHandlerFactory("ssh", nullptr); }

}  // namespace tavrin
