// Certificates of the chain and name tests, made once per run with openssl
// in an owner-only scratch folder: two roots ("root A", trusted, and
// "root B", trusted nowhere), a second root A of the same name and another
// key ("rootOld": a renewed root's predecessor, or a forgery), an
// intermediate under each (and one under root A that names no authority
// key identifier, and a copy of root A's one with a spoilt signature),
// leaves with the names, key usages and extended key usages the tests
// need, lone self-signed ones (valid and expired), and leaves with keys a
// handshake refuses (DSA, 1000-bit RSA). Trust folders beside them: "store"
// (root A as its hash-named file), "renewed" (rootOld and root A under one
// hash), "oldonly" (rootOld alone), "bundle" (roots B and A in
// ca-certificates.crt alone) and "empty".
// Invariants: nothing outside the scratch folder is written; a failing
// openssl command fails the test that asked first.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pki/x509/kq_certificate.h"

namespace tavrin::chaincerts {

// The folder; the first call makes everything (the crypto and key
// libraries started first).
const std::string& Folder();
// Folder()/Name.
std::string Path(const std::string& Name);
// Folder()/Name + ".crt", loaded.
std::unique_ptr<TKqCertificate> Load(const std::string& Name);
// The DER bytes of Folder()/Name + ".crt".
TBytes Der(const std::string& Name);

// Points the system trust store at Folder()/Name (or at any absolute path)
// and loads it; the destructor frees it and puts the default folder back.
class ScopedTrustFolder {
 public:
  explicit ScopedTrustFolder(const std::string& Name);
  ~ScopedTrustFolder();
  ScopedTrustFolder(const ScopedTrustFolder&) = delete;
  ScopedTrustFolder& operator=(const ScopedTrustFolder&) = delete;
};

}  // namespace tavrin::chaincerts
