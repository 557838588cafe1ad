// The TDS client's TLS engine (see py_tls_engine.h): each controller turns
// the connection's settings into the secure library's options and hello
// extensions and runs a TSecureController with the client handshake layer.
// Invariants: the library's options and extension lists live as long as the
// controller that reads them (members declared before it); every failure
// of the handshake or of a record reaches the connection's close event with
// the engine's own text; a pinned certificate is compared with the leaf on
// every handshake, also when the connection waives verification, and a
// mismatch always fails.
#include "python/py_tls_engine.h"

#include <exception>
#include <memory>
#include <string>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "pki/x509/kq_certificate.h"
#include "tds/tds_security_options.h"
#include "tls/secure_controller.h"
#include "tls/tls_client_handshake.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_settings.h"

namespace tavrin {
namespace {

std::string FailureText(const std::exception& E) {
  if (const auto* ours = dynamic_cast<const Exception*>(&E)) return ours->Message();
  return E.what();
}

class TEngineController final : public tdstls::TTLSClientController {
 public:
  explicit TEngineController(const tdstls::TKqSecurityOptions& Settings) : Seam(Settings) {}
  // With SkipCloseOnDestroy the controller goes without close_notify.
  ~TEngineController() override = default;

  void Connect() override {
    try {
      Configure();
      Secure = std::make_unique<TSecureController>(Options, &CreateHandshakeLayer<TClientHandshakeLayer>);
      Secure->OnSendDataToTarget = [this](const uint8_t* B, int32_t Off, int32_t N) { OnSendDataToTarget(B, Off, N); };
      Secure->OnReceiveDataFromSource = [this](uint8_t* B, int32_t Off, int32_t N) {
        return OnReceiveDataFromSource(B, Off, N);
      };
      Secure->Connect();
    } catch (const std::exception& e) {
      Fail(e);
    }
  }

  int32_t ReadData(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    int32_t got = 0;
    try {
      got = Secure->ReadData(Buffer, Offset, Count);
      // The peer's close_notify: the database connection has no use for a
      // clean end of data.
      if (got < 1) throw EKqError(seConnectionClosed);
    } catch (const std::exception& e) {
      Fail(e);
    }
    return got;
  }

  void WriteData(const uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    try {
      Secure->WriteData(Buffer, Offset, Count);
    } catch (const std::exception& e) {
      Fail(e);
    }
  }

 private:
  // The close event decides what the caller sees; without one the failure
  // passes on as it came.
  [[noreturn]] void Fail(const std::exception& E) {
    if (OnClose) {
      const TCloseEvent handler = OnClose;
      handler(FailureText(E));
    }
    throw;
  }

  void Configure() {
    Options.Protocols = Seam.Protocols;
    Options.SetCipherAlgorithms(Seam.GetCipherAlgorithms());
    Options.Compression = csNone;
    Options.DisableInsertEmptyFragment = Seam.DisableInsertEmptyFragment;
    Options.SkipCloseOnDestroy = Seam.SkipCloseOnDestroy;
    Options.Timeout = Seam.Timeout;
    Options.TrustSelfSignedCertificate = Seam.TrustSelfSignedCertificate;
    Options.ServerHostName = Seam.ServerHostName;
    Options.ClientHelloExtensions = &ClientHello;
    Options.ServerHelloExtensions = &ServerHello;
    if (Seam.ClientHelloExtensions)
      for (uint16_t type : Seam.ClientHelloExtensions->Items()) AddExtension(type);
    if (!Seam.PinnedServerCertificateFile.empty()) {
      Pin = std::make_unique<TKqCertificate>();
      Pin->ImportFromFile(Seam.PinnedServerCertificateFile);
    }
    Options.OnNeedVerifyCertificate = [this](bool& NeedVerify) {
      bool wanted = true;
      if (Seam.OnNeedVerifyCertificate) Seam.OnNeedVerifyCertificate(wanted);
      ChecksWaived = !wanted;
      // The pin is checked where the chain is: verification runs for it.
      NeedVerify = wanted || Pin != nullptr;
    };
    Options.OnServerCertificateValidation = [this](TObject*, TKqCertificate* Leaf, TKqCertificateList*,
                                                   TKqCertificateStatusSet& Errors) {
      if (!Pin) return;
      if (!Leaf || Leaf->GetRawData() != Pin->GetRawData()) {
        Errors.Include(csUntrustedRoot);
        return;
      }
      if (ChecksWaived) {
        Errors = TKqCertificateStatusSet();
        return;
      }
      // The pinned certificate is its own trust anchor; its name and
      // validity are still checked.
      Errors.Exclude(csUntrustedRoot);
      Errors.Exclude(csOtherError);
    };
  }

  void AddExtension(uint16_t Type) {
    switch (Type) {
      case tdstls::TLS_EXT_SIGNATURE_ALGORITHMS:
        ClientHello.Add(TTLSSignatureAlgorithmsExtension::CreateDefault());
        return;
      case tdstls::TLS_EXT_RENEGOTIATION_INFO:
        ClientHello.Add(std::make_unique<TTLSRenegotiationIndicationExtension>());
        return;
      case tdstls::TLS_EXT_EXTENDED_MASTER_SECRET:
        ClientHello.Add(std::make_unique<TTLSExtendedMasterSecretExtension>());
        return;
      case tdstls::TLS_EXT_SUPPORTED_GROUPS: {
        auto groups = std::make_unique<TTLSSupportedGroupsExtension>();
        for (TKqKExNamedGroupType group : Seam.NamedGroups) groups->AddGroup(group);
        ClientHello.Add(std::move(groups));
        return;
      }
      case tdstls::TLS_EXT_SERVER_NAME: {
        // An IP address is never sent as a name (RFC 6066); the extension
        // leaves itself out then.
        auto name = std::make_unique<TTLSServerNameExtension>();
        if (!Seam.ServerHostName.empty()) name->ServerNames.Add(Seam.ServerHostName);
        ClientHello.Add(std::move(name));
        return;
      }
      default:
        throw EKqError(seInvalidInputArgs);
    }
  }

  const tdstls::TKqSecurityOptions& Seam;
  TKqSecurityOptions Options;
  TTLSHelloExtensions ClientHello;
  TTLSHelloExtensions ServerHello;
  std::unique_ptr<TKqCertificate> Pin;
  // The connection said no verification is needed (Trust Server
  // Certificate); only the pin then decides.
  bool ChecksWaived = false;
  std::unique_ptr<TSecureController> Secure;
};

std::unique_ptr<tdstls::TTLSClientController> CreateController(const tdstls::TKqSecurityOptions& Settings) {
  return std::make_unique<TEngineController>(Settings);
}

}  // namespace

void InstallTLSEngine() {
  tdstls::TTLSEngine engine;
  engine.CreateController = &CreateController;
  engine.SupportedProtocols = TKqSSLProtocols{spTls1, spTls11, spTls12, spTls13};
  SetTLSEngine(engine);
}

void UninstallTLSEngine() { SetTLSEngine(tdstls::TTLSEngine{}); }

}  // namespace tavrin
