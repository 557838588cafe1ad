// The class functions through which the transports reach keys, storages and
// certificates: TKqKeyUtils (SSH host-key checks and public-key
// authentication, the TLS handshake's RSA keys), TKqStorageUtils (the SSH
// user checks) and TKqCertificateUtils (a certificate's system context).
// Each forwards to the object's own operation; none keeps state.
#pragma once

#include <array>
#include <memory>

#include "base/rtl_types.h"
#include "base/secret_string.h"
#include "crypto/bigint/big_integer.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_ssh_user_info.h"
#include "pki/storage/kq_storage.h"
#include "pki/x509/kq_certificate.h"

namespace tavrin {

// The eight integers of an RSA private key in the order D, P, Q, U, DP, DQ,
// E, N.
using TKqRSAComponents = std::array<std::unique_ptr<TBigInteger>, 8>;

class TKqKeyUtils {
 public:
  TKqKeyUtils() = delete;

  static void ImportSSH2PublicKey(TKqKey& Key, const TBytes& Blob) { Key.ImportSSHPublicKey(Blob); }
  static void ExportSSH2PublicKey(TBytes& Blob, TKqKey& Key) { Key.ExportSSHPublicKey(Blob); }
  // Under the key's lock: its data released, then its RSA record takes the
  // eight integers themselves (the key owns them from here on, Components is
  // left empty), the algorithm is aaRSA and the key Ready. Nothing is
  // saved. A missing integer raises EKqError 2 and leaves the key as it was
  // (the integers given are freed).
  static void SetRSAData(TKqKey& Key, TKqRSAComponents&& Components);
  static void ImportByExFormat(TKqKey& Key, const TBytes& Data, TKqKeyExFormat Format,
                               TKqAsymmetricAlgorithm Algorithm, bool IsPublic) {
    Key.ImportByExFormat(Data, Format, Algorithm, IsPublic);
  }
  static void ExportToDER(TBytes& Data, TKqKey& Key) { Key.ExportToDER(Data); }
  static void ImportFromCSPBlob(TKqKey& Key, const TBytes& Blob) { Key.ImportFromCSPBlob(Blob); }
};

class TKqStorageUtils {
 public:
  TKqStorageUtils() = delete;

  static void CheckUserPass(TKqStorage& Storage, TKqSSHUserInfo* ClientInfo, const TSecretString& Password,
                            bool& Accept) {
    Storage.CheckUserPass(ClientInfo, Password, Accept);
  }
  static void CheckUserKey(TKqStorage& Storage, TKqSSHUserInfo* ClientInfo, TKqKey* Key, bool& Accept) {
    Storage.CheckUserKey(ClientInfo, Key, Accept);
  }
  static void Invalidate(TKqStorage& Storage) { Storage.Invalidate(); }
};

class TKqCertificateUtils {
 public:
  TKqCertificateUtils() = delete;

  // The certificate releases its previous context through its previous
  // release method and keeps these.
  static void SetContext(TKqCertificate& Certificate, void* Context, TKqCertificateContextRelease ReleaseMethod) {
    Certificate.SetContext(Context, ReleaseMethod);
  }
};

}  // namespace tavrin
