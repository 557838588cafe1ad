// The TLS engine slot and the hello-extension list (see
// tds_security_options.h). The slot is guarded by a mutex so an engine may
// be installed while other connections start TLS.
#include "tds/tds_security_options.h"

#include <algorithm>
#include <mutex>

#include "base/net_exceptions.h"
#include "vio/io_handler.h"

namespace tavrin::tdstls {
namespace {

std::mutex& EngineLock() {
  static std::mutex m;
  return m;
}

TTLSEngine& EngineSlot() {
  static TTLSEngine e;
  return e;
}

}  // namespace

void TTLSHelloExtensions::Add(uint16_t Type) {
  if (!Contains(Type)) Types.push_back(Type);
}

bool TTLSHelloExtensions::Contains(uint16_t Type) const noexcept {
  return std::find(Types.begin(), Types.end(), Type) != Types.end();
}

void SetTLSEngine(const TTLSEngine& Engine) noexcept {
  std::lock_guard<std::mutex> g(EngineLock());
  EngineSlot() = Engine.CreateController ? Engine : TTLSEngine{};
}

TTLSEngine GetTLSEngine() noexcept {
  std::lock_guard<std::mutex> g(EngineLock());
  return EngineSlot();
}

bool TLSEngineInstalled() noexcept { return GetTLSEngine().CreateController != nullptr; }

std::unique_ptr<TTLSClientController> CreateTLSClientController(const TKqSecurityOptions& Options) {
  const TTLSEngine e = GetTLSEngine();
  if (!e.CreateController) throw SocketException(crvio::SSecureConnectionNotAvailable);
  std::unique_ptr<TTLSClientController> c = e.CreateController(Options);
  if (!c) throw SocketException(crvio::SSecureConnectionNotAvailable);
  return c;
}

}  // namespace tavrin::tdstls
