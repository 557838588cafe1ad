// The TLS engine of the TDS tests: the one the module installs, over the
// secure library started as the module starts it, and a trust store that
// holds one test CA in place of the system's roots.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "python/py_library_units.h"
#include "python/py_tls_engine.h"
#include "tls/system_trust_store.h"

namespace tavrin::tdstest {

// Starts the secure library once (which installs the engine) and installs
// the engine again after an uninstall.
inline void InstallTLSEngineForTests() {
  StartLibraries();
  InstallTLSEngine();
}

inline void UninstallTLSEngineForTests() { UninstallTLSEngine(); }

// The trust store holds PemFile's certificates alone (a bundle in a folder
// of the tests' own); empty: the system's folder again.
inline void SetTrustedCA(const std::string& PemFile) {
  struct TrustFolder {
    std::string Path;
    TrustFolder() {
      char tmpl[] = "/tmp/tavrin-trust-XXXXXX";
      if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
      Path = tmpl;
    }
    ~TrustFolder() {
      std::error_code ec;
      std::filesystem::remove_all(Path, ec);
    }
  };
  if (PemFile.empty()) {
    SetSystemTrustStoreFolder(kSystemCertificateFolder);
  } else {
    static const TrustFolder folder;
    std::ifstream in(PemFile, std::ios::binary);
    std::ofstream out(folder.Path + "/ca-certificates.crt", std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    if (!in || !out) throw std::runtime_error("cannot copy " + PemFile + " into the trust folder");
    SetSystemTrustStoreFolder(folder.Path);
  }
  LoadSystemTrustStore();
}

}  // namespace tavrin::tdstest
