// The login settings the connector fills and hands to the protocol, which
// keeps its own copy. The password is a TSecretString: wiped whenever a copy
// is destroyed or overwritten.
#pragma once

#include <cstdint>
#include <string>

#include "base/secret_string.h"
#include "vio/vio_options.h"

namespace tavrin {

struct TTDSConnectionSettings {
  std::string UserName;
  TSecretString Password;
  std::string ApplicationName;
  std::string InstanceName;
  std::string Server;
  std::string Language;
  std::string Database;
  bool IntegratedSecurity = false;
  std::string Domain;
  int32_t Port = 0;
  bool TrustServerCertificate = false;
  bool TrustSelfSignedCertificate = false;
  bool MultipleActiveResultSets = false;
  bool ReadOnlyIntent = false;
  std::string Charset;
  // TLS: the name checked in the server's certificate instead of Server
  // (empty: Server), and a certificate file the server's certificate must
  // equal (empty: none).
  std::string HostNameInCertificate;
  std::string ServerCertificate;

  TTDSConnectionSettings() = default;
};

}  // namespace tavrin
