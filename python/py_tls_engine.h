// The database connection's TLS engine: the secure library's controller and
// client handshake layer behind the TDS client's engine slot. The module
// installs it once the secure library has started and removes it before the
// library stops, so no connection starts TLS on a stopped library.
#pragma once

namespace tavrin {

// TLS 1.0 to 1.3.
void InstallTLSEngine();
void UninstallTLSEngine();

}  // namespace tavrin
