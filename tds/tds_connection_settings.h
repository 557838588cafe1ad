// The login settings the connector fills and hands to the protocol, which
// keeps its own copy. The password is wiped whenever a copy is destroyed or
// overwritten.
#pragma once

#include <cstdint>
#include <string>

#include "vio/vio_options.h"

namespace tavrin {

struct TTDSConnectionSettings {
  std::string UserName;
  std::string Password;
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
  TTDSConnectionSettings(const TTDSConnectionSettings&) = default;
  TTDSConnectionSettings& operator=(const TTDSConnectionSettings& Other) {
    if (this != &Other) {
      WipeString(Password);
      UserName = Other.UserName;
      Password = Other.Password;
      ApplicationName = Other.ApplicationName;
      InstanceName = Other.InstanceName;
      Server = Other.Server;
      Language = Other.Language;
      Database = Other.Database;
      IntegratedSecurity = Other.IntegratedSecurity;
      Domain = Other.Domain;
      Port = Other.Port;
      TrustServerCertificate = Other.TrustServerCertificate;
      TrustSelfSignedCertificate = Other.TrustSelfSignedCertificate;
      MultipleActiveResultSets = Other.MultipleActiveResultSets;
      ReadOnlyIntent = Other.ReadOnlyIntent;
      Charset = Other.Charset;
      HostNameInCertificate = Other.HostNameInCertificate;
      ServerCertificate = Other.ServerCertificate;
    }
    return *this;
  }
  ~TTDSConnectionSettings() { WipeString(Password); }
};

}  // namespace tavrin
