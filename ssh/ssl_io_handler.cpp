// The TLS transport handler: the connect steps that configure one TLS
// client from the handler's settings and the caller's TLS options, and the
// per-handle operations.
#include "ssh/ssl_io_handler.h"

#include <string>
#include <utility>

#include "base/kq_errors.h"
#include "pki/storage/kq_memory_storage.h"
#include "pki/storage/kq_storage.h"
#include "pki/x509/kq_certificate.h"
#include "ssh/sso_storage.h"
#include "ssh/ssl_subject_check.h"
#include "tls/ssl_client.h"
#include "tls/tls_hello_extensions.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// TSSLIOHandle

TSSLIOHandle::TSSLIOHandle(TSSLIOHandler& Handler) : handler_(Handler) {}

TSSLIOHandle::~TSSLIOHandle() {
  handler_.Forget(this);
  // The client goes first: it may still write its close through the inner
  // transport, and it uses the storage.
  client_.reset();
  storage_.reset();
  inner_.reset();
}

// ---------------------------------------------------------------------------
// TSSLIOHandler

TSSLIOHandler::TSSLIOHandler(TObject* Owner)
    : TCRIOHandler(Owner),
      extensions_(std::make_unique<TTLSHelloExtensions>()),
      cipherSuites_(std::make_unique<TKqSSLCipherSuites>()) {
  securityOptions_ = std::make_unique<TKqSSLSecurityOptions>(extensions_.get());
  // The TLS client's default offer: TLS 1.3 and ECDHE AEAD suites first,
  // no 3DES.
  TKqSSLCipherSuites::FillDefault(*cipherSuites_);
}

TSSLIOHandler::~TSSLIOHandler() {
  SetStorage(nullptr);
  SetInternalIOHandler(nullptr);
}

void TSSLIOHandler::SetCipherSuites(const TKqSSLCipherSuites& Value) { cipherSuites_->Assign(&Value); }

void TSSLIOHandler::SetSecurityOptions(const TKqSSLSecurityOptions& Value) { securityOptions_->Assign(&Value); }

template <class T>
void TSSLIOHandler::Watch(T*& Field, T* Value) {
  std::lock_guard guard(lock_);
  if (Value == Field) return;
  if (Field) Field->RemoveFreeNotification(this);
  Field = Value;
  if (Field) Field->AddFreeNotification(this);
}

TKqStorage* TSSLIOHandler::Storage() const {
  std::lock_guard guard(lock_);
  return storage_;
}

void TSSLIOHandler::SetStorage(TKqStorage* Value) { Watch(storage_, Value); }

TCRIOHandler* TSSLIOHandler::GetInternalIOHandler() const {
  std::lock_guard guard(lock_);
  return internalIOHandler_;
}

void TSSLIOHandler::SetInternalIOHandler(TCRIOHandler* Value) { Watch(internalIOHandler_, Value); }

void TSSLIOHandler::FreeNotification(TFreeNotifier* Sender) noexcept {
  std::lock_guard guard(lock_);
  if (storage_ && static_cast<TFreeNotifier*>(storage_) == Sender) storage_ = nullptr;
  if (internalIOHandler_ && static_cast<TFreeNotifier*>(internalIOHandler_) == Sender) internalIOHandler_ = nullptr;
}

void TSSLIOHandler::Forget(TSSLIOHandle* Handle) noexcept {
  std::lock_guard guard(lock_);
  if (current_ == Handle) current_ = nullptr;
}

TSSLIOHandle& TSSLIOHandler::HandleOf(TObject* Handle) {
  auto* handle = dynamic_cast<TSSLIOHandle*>(Handle);
  if (!handle) throw EKqError(seInvalidInputArgs);
  return *handle;
}

void TSSLIOHandler::PrepareStorage(TSSLIOHandle& Handle, const TSSLOptions* SSLOptions) {
  TKqSSLClient& client = *Handle.client_;
  TKqStorage* storage = Storage();
  if (SSLOptions && !SSLOptions->WalletPath.empty()) {
    auto wallet = std::make_unique<TSsoFileStorage>();
    SplitWalletPath(*wallet, SSLOptions->WalletPath);
    Handle.storage_ = std::move(wallet);
    client.SetStorage(Handle.storage_.get());
  } else if (storage) {
    client.SetStorage(storage);
    client.SetCACertName(CACertName);
    client.SetCertName(CertName);
  } else {
    Handle.storage_ = std::make_unique<TKqMemoryStorage>();
    client.SetStorage(Handle.storage_.get());
  }
  if (!SSLOptions) return;
  TKqCertificateList* certificates = client.GetStorage()->GetCertificates();
  // Named by the list's count once the new one is in: "cacert1", "cert2".
  const auto addCertificate = [certificates](const std::string& Prefix, const std::string& File,
                                             const std::string& KeyFile, const TSecretString& KeyPassword) {
    auto certificate = std::make_unique<TKqCertificate>();
    certificate->ImportFromFile(File);
    if (!KeyFile.empty()) certificate->GetKey()->ImportFromFile(KeyFile, std::string(KeyPassword.View()));
    // A storage that outlives the connection (the handler's) already holds
    // the file's certificate from an earlier connect: reuse that entry, or
    // every connect would add one more.
    for (int i = 0; i < certificates->GetCount(); ++i) {
      TKqStorageItem* item = certificates->GetItem(i);
      if (item->ItemName().rfind(Prefix, 0) == 0 && item->Equals(certificate.get())) return item->ItemName();
    }
    const std::string name = Prefix + std::to_string(certificates->GetCount() + 1);
    certificate->SetItemName(name);
    certificates->Add(std::move(certificate), true);
    return name;
  };
  if (client.GetCACertName().empty() && !SSLOptions->CA.empty())
    client.SetCACertName(addCertificate("cacert", SSLOptions->CA, std::string(), TSecretString()));
  if (client.GetCertName().empty() && !SSLOptions->Cert.empty())
    client.SetCertName(addCertificate("cert", SSLOptions->Cert, SSLOptions->Key, SSLOptions->KeyPassword));
}

void TSSLIOHandler::ValidateServerCertificate(TKqSSLClient& Client, TKqCertificate* RemoteCertificate,
                                              TKqCertificateList* CertificateList,
                                              TKqCertificateStatusSet& Errors) {
  CheckServerCertificateSubject(Client.GetSecurityOptions().ServerCertificateSubject, RemoteCertificate,
                                CertificateList, Errors);
  if (OnServerCertificateValidation) OnServerCertificateValidation(this, RemoteCertificate, CertificateList, Errors);
}

std::unique_ptr<TObject> TSSLIOHandler::Connect(const std::string& Hostname, int32_t Port,
                                                const THttpOptions* HttpOptions, const TProxyOptions* ProxyOptions,
                                                const TSSLOptions* SSLOptions, const TSSHOptions* SSHOptions,
                                                TIPVersion IPVersion) {
  auto handle = std::make_unique<TSSLIOHandle>(*this);
  if (TCRIOHandler* inner = GetInternalIOHandler()) {
    handle->inner_ = std::make_unique<TCRVioHandler>(Hostname, Port, inner, HttpOptions, ProxyOptions, SSLOptions,
                                                     SSHOptions, IPVersion);
    try {
      handle->inner_->Connect();
    } catch (...) {
      handle->inner_.reset();
      SetInternalIOHandler(nullptr);
      throw;
    }
  }

  handle->client_ = std::make_unique<TKqSSLClient>();
  TKqSSLClient& client = *handle->client_;
  if (HttpOptions) client.SetHttpOptions(*HttpOptions);
  if (ProxyOptions) client.SetProxyOptions(*ProxyOptions);
  client.SetHostName(Hostname);
  client.SetPort(Port);
  client.SetCipherSuites(*cipherSuites_);
  client.SetProtocols(protocols_);
  client.SetEventsCallMode(ecDirectly);
  client.SetDisableInsertEmptyFragment(disableInsertEmptyFragment_);
  client.ClientHelloExtensions().Assign(*extensions_);

  TKqSSLSecurityOptions& security = client.GetSecurityOptions();
  if (SSLOptions) {
    security.IgnoreServerCertificateValidity = SSLOptions->IgnoreServerCertificateValidity;
    security.IgnoreServerCertificateConstraints = SSLOptions->IgnoreServerCertificateConstraints;
    security.IgnoreServerCertificateInsecurity = SSLOptions->IgnoreServerCertificateInsecurity;
    security.TrustServerCertificate = SSLOptions->TrustServerCertificate;
    security.TrustSelfSignedCertificate = SSLOptions->TrustSelfSignedCertificate;
    security.ServerName = SSLOptions->ServerName;
    security.ServerCertificateSubject = SSLOptions->ServerCertDN;
  }
  // Naming a CA file does not switch IgnoreServerCertificateInsecurity on:
  // that flag passes exactly the signatures rated insecure (SHA-1), so a
  // chain signed with SHA-1 would pass under any named CA. Only the TLS
  // options' own flag lets such a chain through.
  PrepareStorage(*handle, SSLOptions);

  client.SetIPVersion(IPVersion);
  TKqSSLClient* clientPtr = &client;
  client.OnServerCertificateValidation = [this, clientPtr](TObject*, TKqCertificate* RemoteCertificate,
                                                           TKqCertificateList* CertificateList,
                                                           TKqCertificateStatusSet& Errors) {
    ValidateServerCertificate(*clientPtr, RemoteCertificate, CertificateList, Errors);
  };

  if (handle->inner_) {
    // No receive thread pulls from data events: reads pull from the inner
    // transport themselves, and WaitForData waits on it.
    client.SetAsyncMode(false);
    TSSLIOHandle* owner = handle.get();
    TKqSSLClientUtils::UseDataEvents(
        client,
        // The TLS layer takes 0 for a closed source, so a read waits for
        // bytes up to the client's time-out first.
        [owner](uint8_t* Buffer, int32_t Offset, int32_t Count) -> int32_t {
          TCRVioHandler* inner = owner->inner_.get();
          if (!inner) return 0;
          const int32_t seconds = owner->client_ ? owner->client_->GetTimeout() : 0;
          if (!inner->WaitForData(seconds > 0 ? seconds * 1000 : -1)) return 0;
          return inner->ReadNoWait(Buffer, Offset, Count);
        },
        [owner](const uint8_t* Buffer, int32_t Offset, int32_t Count) {
          if (owner->inner_) owner->inner_->Write(Buffer, Offset, Count);
        });
  } else {
    client.Connect();
  }
  {
    std::lock_guard guard(lock_);
    current_ = handle.get();
  }
  return handle;
}

void TSSLIOHandler::Disconnect(TObject* Handle) {
  TSSLIOHandle& handle = HandleOf(Handle);
  Forget(&handle);
  if (handle.client_) handle.client_->Disconnect();
  handle.inner_.reset();
}

void TSSLIOHandler::SetIsSecure(TObject* Handle, bool Value) { HandleOf(Handle).Client().SetIsSecure(Value); }

bool TSSLIOHandler::GetIsSecure(TObject* Handle) { return HandleOf(Handle).Client().GetIsSecure(); }

void TSSLIOHandler::Renegotiate(TObject* Handle) { HandleOf(Handle).Client().Renegotiate(); }

int32_t TSSLIOHandler::ReadNoWait(TObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return HandleOf(Handle).Client().ReadNoWait(Buffer + Offset, Count);
}

int32_t TSSLIOHandler::Read(TObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return HandleOf(Handle).Client().Read(Buffer + Offset, Count);
}

int32_t TSSLIOHandler::Write(TObject* Handle, const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return HandleOf(Handle).Client().Write(Buffer + Offset, Count);
}

bool TSSLIOHandler::WaitForData(TObject* Handle, int32_t Timeout) {
  TSSLIOHandle& handle = HandleOf(Handle);
  // Like a socket at its end, a connection that has ended is readable: the
  // next read gives 0 and tells the reader, where a failed wait would read
  // as a time-out (or, waiting without limit, be waited on again at once).
  if (!handle.Client().GetConnected() && handle.Client().GetAvailableCount() == 0) return true;
  if (!handle.inner_) return handle.Client().WaitForData(Timeout);
  // What the client holds already, else bytes waiting in the inner
  // transport (the next read turns them into data).
  return handle.Client().GetAvailableCount() > 0 || handle.inner_->WaitForData(Timeout);
}

int32_t TSSLIOHandler::GetTimeout(TObject* Handle) { return HandleOf(Handle).Client().GetTimeout(); }

void TSSLIOHandler::SetTimeout(TObject* Handle, int32_t Value) { HandleOf(Handle).Client().SetTimeout(Value); }

bool TSSLIOHandler::IsCurrentSecure() {
  std::lock_guard guard(lock_);
  return current_ && current_->client_ && current_->client_->GetIsSecure();
}

namespace {
std::unique_ptr<TCRIOHandler> NewSSLIOHandler(TObject* Owner) { return std::make_unique<TSSLIOHandler>(Owner); }
}  // namespace

void RegisterSSLIOHandler() { TCRIOHandlerUtils::RegisterHandlerFactory("ssl", &NewSSLIOHandler); }

void UnregisterSSLIOHandler() { TCRIOHandlerUtils::RegisterHandlerFactory("ssl", nullptr); }

}  // namespace tavrin
