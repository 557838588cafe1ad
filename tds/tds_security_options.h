// The seam between the TDS client and a TLS engine: the per-connection TLS
// settings (TKqSecurityOptions with its hello-extension lists), the shape of
// a TLS client controller driven through caller-supplied record callbacks
// (TTLSClientController), and the process-wide slot where an engine plugs
// in its controller factory.
// Invariants: options are all off at creation; a controller never calls its
// callbacks after it is destroyed; with no engine installed, creating a
// controller fails with "Secure connection is not available" (the caller
// never falls back to plain text).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crypto/tls_types.h"

namespace tavrin {

// The seam's classes live in a namespace of their own: the module links the
// TLS library too, whose settings classes carry the same names, and one
// name must not have two definitions in one program.
namespace tdstls {

// Hello extensions by their IANA type; one entry per extension type.
inline constexpr uint16_t TLS_EXT_SERVER_NAME = 0;
inline constexpr uint16_t TLS_EXT_SUPPORTED_GROUPS = 10;
inline constexpr uint16_t TLS_EXT_SIGNATURE_ALGORITHMS = 13;
inline constexpr uint16_t TLS_EXT_EXTENDED_MASTER_SECRET = 23;
inline constexpr uint16_t TLS_EXT_RENEGOTIATION_INFO = 0xFF01;

class TTLSHelloExtensions {
 public:
  // Appends Type unless the list holds it already.
  void Add(uint16_t Type);
  bool Contains(uint16_t Type) const noexcept;
  const std::vector<uint16_t>& Items() const noexcept { return Types; }

 private:
  std::vector<uint16_t> Types;
};

// Asked once per handshake; NeedVerify starts true.
using TKqOnNeedVerifyCertificate = std::function<void(bool& NeedVerify)>;

class TKqSecurityOptions {
 public:
  TKqSecurityOptions() = default;
  TKqSecurityOptions(const TKqSecurityOptions&) = delete;
  TKqSecurityOptions& operator=(const TKqSecurityOptions&) = delete;

  void SetCipherAlgorithms(std::vector<TKqSSLCipherAlgorithm> Algorithms) { CipherAlgorithms = std::move(Algorithms); }
  const std::vector<TKqSSLCipherAlgorithm>& GetCipherAlgorithms() const noexcept { return CipherAlgorithms; }

  TKqSSLProtocols Protocols;
  // Key-exchange groups offered, in preference order.
  std::vector<TKqKExNamedGroupType> NamedGroups;
  bool DisableInsertEmptyFragment = false;
  // Releasing the controller sends no close_notify and fires no OnClose.
  bool SkipCloseOnDestroy = false;
  TKqOnNeedVerifyCertificate OnNeedVerifyCertificate;
  // Milliseconds; 0 means no limit.
  uint32_t Timeout = 0;
  bool TrustSelfSignedCertificate = false;
  // The name the certificate must carry (a DNS name or the common name);
  // also the server_name a host name is sent as. Never empty when TLS runs.
  std::string ServerHostName;
  // A certificate file (PEM or DER) the server's leaf certificate must
  // equal byte for byte. The match stands in for the chain's trust; it is
  // checked whether or not verification is needed. Empty: none.
  std::string PinnedServerCertificateFile;
  // Not owned; the caller keeps it alive as long as the controller.
  TTLSHelloExtensions* ClientHelloExtensions = nullptr;

 private:
  std::vector<TKqSSLCipherAlgorithm> CipherAlgorithms;
};

// One TLS client connection whose records travel through the callbacks.
// Connect runs the whole handshake on the caller's thread and raises on
// failure. An exception raised by OnSendDataToTarget closes the controller.
// Whenever the controller closes the connection (alert, failed handshake,
// failed certificate check, failed send) it fires OnClose with the
// engine's own text of the failure (empty when it has none); OnClose may
// raise, and what it raises passes out of the call that failed. One reader and one
// writer may call ReadData and WriteData at the same time.
class TTLSClientController {
 public:
  using TSendEvent = std::function<void(const uint8_t* Buffer, int32_t Offset, int32_t Count)>;
  using TReceiveEvent = std::function<int32_t(uint8_t* Buffer, int32_t Offset, int32_t Count)>;
  using TCloseEvent = std::function<void(const std::string& Reason)>;

  TTLSClientController() = default;
  TTLSClientController(const TTLSClientController&) = delete;
  TTLSClientController& operator=(const TTLSClientController&) = delete;
  // Sends close_notify unless the options suppress it.
  virtual ~TTLSClientController() = default;

  virtual void Connect() = 0;
  // Application data; ReadData returns the bytes read (at least 1) or
  // raises.
  virtual int32_t ReadData(uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;
  virtual void WriteData(const uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;

  TSendEvent OnSendDataToTarget;
  TReceiveEvent OnReceiveDataFromSource;
  TCloseEvent OnClose;
};

// An engine: makes a controller over the options (which outlive it), and
// tells which protocol versions it can run.
struct TTLSEngine {
  std::unique_ptr<TTLSClientController> (*CreateController)(const TKqSecurityOptions& Options) = nullptr;
  TKqSSLProtocols SupportedProtocols;
};

// Thread-safe; the engine in force is that of the last call. An engine with
// no factory uninstalls.
void SetTLSEngine(const TTLSEngine& Engine) noexcept;
TTLSEngine GetTLSEngine() noexcept;
bool TLSEngineInstalled() noexcept;
// The installed engine's controller; "Secure connection is not available"
// without one.
std::unique_ptr<TTLSClientController> CreateTLSClientController(const TKqSecurityOptions& Options);

}  // namespace tdstls

// The settings and extension-list classes stay inside tdstls (the TLS
// library's classes of the same names live in tavrin itself, and the
// engine's adapter sees both).
using tdstls::CreateTLSClientController;
using tdstls::GetTLSEngine;
using tdstls::SetTLSEngine;
using tdstls::TLSEngineInstalled;
using tdstls::TTLSClientController;
using tdstls::TTLSEngine;

}  // namespace tavrin
