// TKqCRL: an X.509 certificate revocation list (versions 1 and 2) held as a
// storage item, and what the revocation check asks of it: scope, delta
// scope, whether a certificate is listed and why, and who signed it. The
// list's own class functions (TKqCRLList, declared with the other storage
// lists in pki/storage/kq_storage_lists.h) name and fetch the list of a
// distribution point: from a storage, from the process's cache, or by HTTP.
// Invariants:
//  - the DER bytes survive FreeData, so a rejected import keeps what was
//    offered; every parsed and lazy member is built from them and released
//    with them;
//  - loading decodes only the cheap parts (signature algorithm, issuer);
//    entries, extensions and the serial index are built on first use, each
//    once, under the item lock;
//  - revocation answers come from the decoded entries alone, whatever was
//    asked before, so certificate-issuer and reason entry extensions always
//    count;
//  - checking a signature writes nothing onto the issuer or its key;
//  - a downloaded list enters a storage or the cache only after its issuer
//    was shown to have signed it.
// Locks: the item lock guards the tree and every lazy member; objects handed
// out (names, extensions, entries) live until the data is released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/rtl_classes.h"
#include "base/rtl_datetime.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"
#include "pki/storage/kq_storage_item.h"
#include "pki/storage/kq_storage_lists.h"
#include "pki/x509/kq_algorithm_identifier.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_certificate_extension.h"
#include "pki/x509/kq_certificate_status.h"
#include "pki/x509/kq_distinguished_name.h"
#include "pki/x509/kq_extensions.h"
#include "pki/x509/kq_revoked_certificate.h"

namespace tavrin {

class TKqASN1Compiler;
class TKqCRLDistributionPoint;
class TKqGeneralNames;
class TProxyOptions;

// The bounds of one download: the whole exchange (connect, head and body)
// must end within TimeoutSeconds, and the body may not exceed MaxBytes.
struct TKqCRLDownloadLimits {
  int32_t TimeoutSeconds = 15;
  int64_t MaxBytes = 10485760;
};

// The process's cache of downloaded lists: the CRL list of the storage the
// key unit sets up, asked for on each use (null: no cache). Setting a new
// source replaces the old one; an empty source means no cache.
using TKqCRLCacheSource = std::function<TKqCRLList*()>;
void SetCRLCacheSource(TKqCRLCacheSource Source);
TKqCRLList* CRLCache();

class TKqCRL : public TKqStorageItem {
 public:
  TAVRIN_STORAGE_ITEM_CLASS(TKqCRL, TKqStorageItem)

  // Not Ready; with a list, the list owns the revocation list.
  explicit TKqCRL(TKqStorageList* List = nullptr);
  ~TKqCRL() override;

  // --- Storage item ---------------------------------------------------------
  // Source must be a TKqCRL (EKqError 5): its DER bytes are loaded and its
  // Ready flag taken.
  void AssignItem(const TKqStorageItem* Source) override;
  // Under the item lock: every parsed and lazy member is freed; the DER
  // bytes stay.
  void FreeData() override;
  // Both Ready and the same DER bytes.
  bool Equals(TKqStorageItem* Item) override;

  // --- Loading and saving ---------------------------------------------------
  // Releases the previous data, keeps a copy of Data and decodes the cheap
  // parts: empty or unparsable bytes raise EKqError 211 and leave the list
  // not Ready.
  void SetRawData(const TBytes& Data);
  // The DER bytes as stored; no readiness check.
  TBytes GetRawData() const;
  // PEM ("X509 CRL", then "CRL") or DER from the stream's position. After a
  // PEM block the stream stands just behind its end marker, so several
  // lists read in turn; DER takes the rest of the stream. A BEGIN line
  // without its END raises EKqError 236. Saved to its storage afterwards.
  void ImportFromStream(TStream& Stream);
  void ImportFromFile(const std::string& FileName);
  // A list that is not Ready raises EKqError 180 (nothing is loaded). PEM
  // goes in 64-character lines, each ended by LF.
  void ExportToStream(TStream& Stream, TKqCertificateEncoding Encoding);
  void ExportToFile(const std::string& FileName, TKqCertificateEncoding Encoding);

  // --- Content (each makes the list Ready first) ----------------------------
  // 1 or 2 (1 when the version is absent).
  int GetVersion();
  // The signature bits without the unused-bits octet.
  TBytes GetSignatureValue();
  TKqSignatureAlgorithmIdentifier* GetSignatureAlgorithm();
  TKqDistinguishedName* GetIssuerName();
  // The issuer's display name (the certificates' rule).
  std::string GetIssuer();
  // The UTC times written in the list; an absent NextUpdate reads as 0.
  TDateTime GetThisUpdate();
  TDateTime GetNextUpdate();
  // Empty for a list without extensions.
  TKqExtensions* GetCrlExtensions();
  // The entries in list order (empty for a list without entries). A list
  // whose entries do not decode raises EKqError 211.
  TKqRevokedCertificates* GetRevokedCertificates();

  // --- Questions of the revocation check ------------------------------------
  // Whether the list applies to Certificate reached through DistributionPoint
  // (both required: EKqError 2): issuer, the issuing distribution point's
  // kinds of certificates, and its names against the certificate's points.
  bool IsCertificateInScope(TKqCertificate* Certificate, const TKqCRLDistributionPoint* DistributionPoint);
  // Whether Other (required: EKqError 2) covers the same certificates:
  // issuer, issuing distribution point and authority key identifier.
  bool IsSameScope(TKqCRL* Other);
  // Whether Certificate (required: EKqError 2) is listed. An entry counts
  // when its serial equals the certificate's, ASCII case ignored, and - in
  // an indirect list, once a certificate-issuer entry extension has been
  // seen (it holds for its entry and the ones after it) - that extension
  // names the certificate's issuer. Reason is the first such entry's reason
  // code, crUnspecified when it has none or nothing is listed.
  bool IsRevoked(TKqCertificate* Certificate, TKqCRLReason& Reason);
  // Whether Issuer's key (required: EKqError 2) signed the list, with the
  // hash, padding and RSASSA-PSS settings of the list's signature algorithm
  // for this check alone.
  bool VerifySignature(TKqCertificate* Issuer);
  // Adds csIssuerNotEqualSubject (the list's issuer is not Issuer's
  // subject), csInvalidKeyUsage (Issuer's key usage lacks cRLSign) and
  // csInvalidSignature (VerifySignature fails). Bits are only added.
  void VerifyWithIssuer(TKqCertificate* Issuer, TKqCertificateStatusSet& Status);

  TKqCRLList* GetCRLList() const;
  [[nodiscard]] std::unique_ptr<TKqStorageItem> SetCRLList(TKqCRLList* List) { return SetStorageList(List); }

  // A new detached list, named TKqCRLList::NameFromURL (URL), read from the
  // body of an HTTP GET of URL (DER or PEM), through the proxy of
  // ProxyOptions when given. Anything but a 200 answer, a body above the
  // limit, an exchange that outlasts the time-out or a body that is not a
  // revocation list raises.
  static std::unique_ptr<TKqCRL> DownloadFromURL(const std::string& URL, const TProxyOptions* ProxyOptions,
                                                 const TKqCRLDownloadLimits& Limits = TKqCRLDownloadLimits());

 private:
  // One entry of the serial index: the entry, and the certificate issuer
  // that holds for it (null while the list has named none).
  struct TIndexEntry {
    TKqRevokedCertificate* Entry;
    const TKqGeneralNames* CertificateIssuer;
  };

  // Under the item lock after the readiness check: Read (tree).
  template <class Reader>
  auto ReadTree(Reader&& Read);
  // Under the item lock: the tree decoded with the entries, once.
  void DecodeFully();
  // Under the item lock: the entry objects, once.
  void DecodeEntries();
  // Frees what SetRawData builds.
  void FreeParsed();

  std::unique_ptr<TKqASN1Compiler> parsed_;
  TBytes rawData_;
  bool partial_ = true;
  std::unique_ptr<TKqSignatureAlgorithmIdentifier> signatureAlgorithm_;
  std::unique_ptr<TKqDistinguishedName> issuer_;
  std::unique_ptr<TKqExtensions> extensions_;
  std::unique_ptr<TKqRevokedCertificates> revoked_;
  // Upper-case serial -> the entries with that serial, in list order.
  std::unique_ptr<std::multimap<std::string, TIndexEntry>> serialIndex_;
};

// The list of a distribution point (see kq_storage_lists.h for the
// declarations). NameFromURL: the lower-case hexadecimal SHA-1 of the URL's
// UTF-8 bytes, under which a downloaded list is stored.
// DownloadFromDistributionPoint: CRL := none; the first name of
// DistributionPointName whose text begins with "http" gives the URL. Unless
// Update, the copy of that name in Storage's list or the cache is returned
// (the later NextUpdate winning, Storage's on a tie). With AllowDownload the
// list is downloaded and kept only when VerifyWithIssuer against Issuer adds
// no bit; it then replaces the copies in Storage's list and in the cache and
// is returned, owned by the cache when there is one, else by Storage's list.
// Without an Issuer, or with neither a Storage nor a cache to own it,
// nothing is downloaded. Every failure of the download is swallowed.
// Without a list by then, OnObtainCRL (when set) is asked, and a list it
// gives stays the handler's.
template <>
std::string TKqCRLListOf<TKqCRL>::NameFromURL(const std::string& URL);
template <>
void TKqCRLListOf<TKqCRL>::DownloadFromDistributionPoint(TObject* Sender, TKqCRLListOf* Storage, bool AllowDownload,
                                                         const TProxyOptions* ProxyOptions,
                                                         const TKqGeneralNames* DistributionPointName,
                                                         TKqCertificate* Issuer, const TObtainEvent& OnObtainCRL,
                                                         bool Update, TKqCRL*& CRL);

}  // namespace tavrin
