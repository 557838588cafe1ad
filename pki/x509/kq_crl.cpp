// Revocation lists: loading, import and export, the lazy members, the
// answers of the revocation check, signatures, and obtaining the list of a
// distribution point (see kq_crl.h).
#include "pki/x509/kq_crl.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/ascii.h"
#include "base/cr_functions.h"
#include "base/guarded_value.h"
#include "base/kq_errors.h"
#include "base/net_exceptions.h"
#include "base/rtl_exception.h"
#include "base/rtl_streams.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/keys/kq_key_hashing.h"
#include "pki/x509/kq_asn_utils.h"
#include "pki/x509/kq_cert_extensions.h"
#include "pki/x509/kq_crl_extensions.h"
#include "vio/http_request.h"
#include "vio/vio_options.h"

namespace tavrin {

namespace {

// These texts go through Format, so each placeholder has to match its argument: %d takes the
// status or the seconds, and %lld needs the long long cast that ReadBody makes.
constexpr const char* kDownloadStatus = "The revocation list download ended with HTTP status %d";
constexpr const char* kDownloadTooLarge = "The revocation list is larger than %lld bytes";
constexpr const char* kDownloadTimedOut = "The revocation list download did not finish within %d seconds";

// Parses Data with Template into a new tree; anything that does not fit a
// revocation list raises 211.
std::unique_ptr<TKqASN1Compiler> ParseList(TKqASN1Description Template, const TBytes& Data) {
  // A bad input can show itself as a false return from Parse or as an EKqError thrown by it; both
  // reach the caller as the one error below, and so do empty bytes, which skip the parser.
  // Exceptions of other types pass through unchanged.
  auto tree = std::make_unique<TKqASN1Compiler>();
  bool fits = false;
  if (!Data.empty()) {
    try {
      fits = tree->Parse(Template, Data);
    } catch (const EKqError&) {
      fits = false;  // not DER at all
    }
  }
  // Callers assign the returned tree only after this test, so a failure leaves the tree they
  // already hold in place.
  if (!fits) throw EKqError(seWrongCRLContext);
  return tree;
}

// Aborts a request once its time is up. The request's Abort shuts the
// socket down, which wakes a blocked connect, read or write at once.
class TDownloadWatch {
 public:
  // The thread starts inside the constructor and refers to the request by reference, so the
  // request has to outlive the watch. DownloadFromURL keeps this order by declaring the request
  // first.
  TDownloadWatch(TKqHttpWebRequest& Request, int32_t Seconds)
      : thread_([this, &Request, Seconds] {
          std::unique_lock lock(mutex_);
          // With a predicate, wait_for returns the final value of done_: true when the destructor
          // ended the wait, false when the time ran out. The predicate also covers spurious
          // wake-ups and a done_ that was set before the thread began to wait.
          if (cond_.wait_for(lock, std::chrono::seconds(Seconds), [this] { return done_; })) return;
          // The flag is set before Abort, so a download that fails because of the abort already
          // finds Expired true. The lock is dropped first so that Expired need not wait while
          // Abort runs.
          expired_ = true;
          lock.unlock();
          Request.Abort();
        }) {}
  // The running thread refers to this object's address, so the watch can be neither copied nor
  // moved.
  TDownloadWatch(const TDownloadWatch&) = delete;
  TDownloadWatch& operator=(const TDownloadWatch&) = delete;
  ~TDownloadWatch() {
    {
      // Changing done_ under the mutex keeps the thread from missing it between testing the
      // predicate and going to sleep.
      std::lock_guard guard(mutex_);
      done_ = true;
    }
    cond_.notify_all();
    // Destroying a std::thread that is still joinable ends the program. After the join the thread
    // can no longer touch the request or the members, so both may be destroyed.
    thread_.join();
  }

  bool Expired() {
    // The watch thread writes the flag, hence the lock. Once true, it stays true.
    std::lock_guard guard(mutex_);
    return expired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;  // last: it uses the members above
};

// The body of a 200 answer, at most MaxBytes long.
void ReadBody(TKqHttpWebResponse& Response, const TKqCRLDownloadLimits& Limits, TMemoryStream& Body) {
  // The status is tested before a byte of the body is read, so the error page of a 404 answer is
  // not handed to the list parser.
  const int32_t status = Response.GetStatusCodeValue();
  if (status != 200) throw HttpException(Format(kDownloadStatus, status), status);
  auto tooLarge = [&Limits] { return HttpException(Format(kDownloadTooLarge, static_cast<long long>(Limits.MaxBytes))); };
  // The announced length only allows an early refusal. A chunked answer skips this test, and the
  // running count in the loop enforces the bound in either case.
  if (Response.GetContentLength() > Limits.MaxBytes && !Response.GetChunked()) throw tooLarge();
  TBytes buffer(32768);
  for (;;) {
    const int32_t n = Response.ReadBuffer(buffer.data(), 0, static_cast<int32_t>(buffer.size()));
    if (n <= 0) break;
    // The test comes before the write, so Body never holds more than MaxBytes. With the default of
    // 10485760 and full reads of 32768 bytes, 320 reads fill the limit exactly and pass; one more
    // byte raises.
    if (Body.GetSize() + n > Limits.MaxBytes) throw tooLarge();
    Body.WriteBuffer(buffer.data(), n);
  }
  // Writing leaves the position at the end, while the import reads from the current position.
  Body.SetPosition(0);
}

TGuardedValue<TKqCRLCacheSource>& CacheSourceSlot() {
  // A local static is built on the first call, so the slot is ready even when another unit sets a
  // source during static initialisation.
  static TGuardedValue<TKqCRLCacheSource> source;
  return source;
}

}  // namespace

void SetCRLCacheSource(TKqCRLCacheSource Source) {
  CacheSourceSlot().Set(std::move(Source));
}

TKqCRLList* CRLCache() {
  // The source is called through a local copy, so a SetCRLCacheSource running at the same time
  // cannot destroy the function while it is being called.
  const TKqCRLCacheSource source = CacheSourceSlot().Get();
  return source ? source() : nullptr;
}

TKqCRL::TKqCRL(TKqStorageList* List) : TKqStorageItem(List) {}

TKqCRL::~TKqCRL() { FreeData(); }

// ---------------------------------------------------------------------------
// Storage item

void TKqCRL::AssignItem(const TKqStorageItem* Source) {
  // A dynamic_cast of null gives null, so a null Source ends in the same error as a foreign class,
  // with "nil" as its class name.
  const auto* source = dynamic_cast<const TKqCRL*>(Source);
  if (!source)
    throw EKqError::CreateFmt(KqErrorMessage(seInvalidObjectClass), {"TKqCRL", Source ? Source->ClassName() : "nil"},
                              seInvalidObjectClass);
  if (source == this) return;
  TBytes data;
  bool ready;
  {
    // Bytes and flag are taken under one lock, so they belong together. That lock is released
    // before this item's own is taken; two lists assigned to each other from two threads therefore
    // cannot block one another.
    std::lock_guard guard(source->ItemLock());
    data = source->rawData_;
    ready = source->Ready();
  }
  // The bytes of a source that is not Ready may be ones its parser refused, so they are copied
  // without decoding and this list ends up not Ready too. FreeData takes the item lock a second
  // time here, so that lock has to be re-entrant.
  if (!ready) {
    std::lock_guard guard(ItemLock());
    SetReady(false);
    FreeData();
    rawData_ = std::move(data);
    return;
  }
  // Decoding the bytes again gives this list its own tree, names and entries, with nothing shared
  // with the source.
  SetRawData(data);
}

void TKqCRL::FreeParsed() {
  // rawData_ is left out on purpose. The serial index holds plain pointers into revoked_, so it
  // goes before the entries do, and partial_ returns to true because the next tree comes from the
  // quick decode.
  parsed_.reset();
  signatureAlgorithm_.reset();
  issuer_.reset();
  extensions_.reset();
  serialIndex_.reset();
  revoked_.reset();
  partial_ = true;
}

void TKqCRL::FreeData() {
  std::lock_guard guard(ItemLock());
  FreeParsed();
}

bool TKqCRL::Equals(TKqStorageItem* Item) {
  auto* other = dynamic_cast<TKqCRL*>(Item);
  if (!other) return false;
  // Each list locks only itself while it is loaded or its bytes are copied, so the two locks are
  // not held together.
  CheckReady();
  other->CheckReady();
  return other == this || GetRawData() == other->GetRawData();
}

TKqCRLList* TKqCRL::GetCRLList() const { return dynamic_cast<TKqCRLList*>(OwnerList()); }

// ---------------------------------------------------------------------------
// Loading and saving

void TKqCRL::SetRawData(const TBytes& Data) {
  std::lock_guard guard(ItemLock());
  // The flag goes down and the old members go before the new bytes are stored. If decoding then
  // raises, the list keeps the refused bytes, has no parsed members and stays not Ready.
  SetReady(false);
  FreeParsed();
  rawData_ = Data;
  auto tree = ParseList(asn1_PARTIAL_CERTIFICATE_LIST_DESC, Data);
  // Both parts are read into locals and moved into the members only after the last step that can
  // raise, so a failure cannot leave one member filled and the other null.
  auto algorithm = std::make_unique<TKqSignatureAlgorithmIdentifier>();
  auto issuer = std::make_unique<TKqDistinguishedName>();
  TKqASNUtils::ReadAlgorithmIdentifier(*algorithm, *tree->GetItem("SignatureAlgorithm"));
  TKqASNUtils::ReadDistinguishedName(*issuer, tree->GetItem("Issuer"));
  parsed_ = std::move(tree);
  signatureAlgorithm_ = std::move(algorithm);
  issuer_ = std::move(issuer);
  partial_ = true;
  // This has to come last: a Ready list promises that parsed_, signatureAlgorithm_ and issuer_ are
  // set, and ReadTree dereferences the tree without testing it.
  SetReadyFlag(true);
}

TBytes TKqCRL::GetRawData() const {
  std::lock_guard guard(ItemLock());
  return rawData_;
}

void TKqCRL::ImportFromStream(TStream& Stream) {
  std::string label;
  SetRawData(ReadPEMOrDER(Stream, {"X509 CRL", "CRL"}, label));
  // Refused bytes raise in SetRawData, so they do not get as far as being saved.
  SaveIfChanged();
}

void TKqCRL::ImportFromFile(const std::string& FileName) {
  TFileStream file(FileName, fmOpenRead);
  ImportFromStream(file);
}

void TKqCRL::ExportToStream(TStream& Stream, TKqCertificateEncoding Encoding) {
  // The lock is held for the whole write because rawData_ itself is passed on, not a copy.
  std::lock_guard guard(ItemLock());
  if (!Ready()) throw EKqError(seCRLNotReady);
  WritePEMOrDER(*this, Stream, rawData_, Encoding, "X509 CRL");
}

void TKqCRL::ExportToFile(const std::string& FileName, TKqCertificateEncoding Encoding) {
  TFileStream file(FileName, fmCreate);
  ExportToStream(file, Encoding);
}

// ---------------------------------------------------------------------------
// Content

template <class Reader>
auto TKqCRL::ReadTree(Reader&& Read) {
  // CheckReady has to precede the dereference, since parsed_ is null while the list is not Ready.
  // The plain auto return type copies the result out before the lock is released.
  std::lock_guard guard(ItemLock());
  CheckReady();
  return Read(*parsed_);
}

int TKqCRL::GetVersion() {
  return ReadTree([](TKqASN1Compiler& tree) {
    const TKqLexemInfo* version = tree.GetItem("Version");
    // The encoded number is one less than the version: a version 2 list stores 1, which reads as 1
    // + 1 = 2.
    return version->GetIsNull() ? 1 : static_cast<int>(version->GetAsInteger()) + 1;
  });
}

TBytes TKqCRL::GetSignatureValue() {
  return ReadTree([](TKqASN1Compiler& tree) { return tree.GetItem("SignatureValue")->GetAsBytes(); });
}

TKqSignatureAlgorithmIdentifier* TKqCRL::GetSignatureAlgorithm() {
  // The tree is not needed here; ReadTree is used for its lock and its readiness check.
  return ReadTree([this](TKqASN1Compiler&) { return signatureAlgorithm_.get(); });
}

TKqDistinguishedName* TKqCRL::GetIssuerName() {
  return ReadTree([this](TKqASN1Compiler&) { return issuer_.get(); });
}

std::string TKqCRL::GetIssuer() { return TKqCertificate::DisplayNameOf(*GetIssuerName()); }

TDateTime TKqCRL::GetThisUpdate() {
  return ReadTree([](TKqASN1Compiler& tree) { return tree.GetItem("ThisUpdate")->GetAsDateTime(); });
}

TDateTime TKqCRL::GetNextUpdate() {
  return ReadTree([](TKqASN1Compiler& tree) {
    TKqLexemInfo* next = tree.GetItem("NextUpdate");
    return next->GetIsNull() ? TDateTime(0) : next->GetAsDateTime();
  });
}

TKqExtensions* TKqCRL::GetCrlExtensions() {
  return ReadTree([this](TKqASN1Compiler&) {
    if (!extensions_) {
      // The quick decode leaves the entries as one ANY element, which takes
      // the tagged extensions when a list has no entries. Only the full
      // decode tells the two apart, so it is made whenever the quick one
      // shows entries and no extensions.
      if (partial_ && !parsed_->GetItem("RevokedCertificates")->GetIsNull() &&
          parsed_->GetItem("CrlExtensions")->GetIsNull())
        DecodeFully();
      // The local is filled first, so if reading raises, extensions_ stays null and the next call
      // tries again. The element is looked up only here because DecodeFully may have replaced the
      // tree.
      auto extensions = std::make_unique<TKqExtensions>();
      TKqLexemInfo* element = parsed_->GetItem("CrlExtensions");
      TKqASNUtils::ReadExtensions(*extensions, element->GetIsNull() ? nullptr : element);
      extensions_ = std::move(extensions);
    }
    return extensions_.get();
  });
}

void TKqCRL::DecodeFully() {
  if (!partial_) return;
  // ParseList raises before the assignment, so a list whose entries do not decode keeps its quick
  // tree and partial_ stays true. On success the old tree is destroyed, and element pointers taken
  // from it must not be used after this call.
  parsed_ = ParseList(asn1_CERTIFICATE_LIST_DESC, rawData_);
  partial_ = false;
}

void TKqCRL::DecodeEntries() {
  // The quick tree holds the entries as a single element, so they can be walked one by one only in
  // the full tree.
  DecodeFully();
  if (revoked_) return;
  auto entries = std::make_unique<TKqRevokedCertificates>();
  TKqLexemInfo* list = parsed_->GetItem("RevokedCertificates");
  const int count = list->GetIsNull() ? 0 : list->GetItemCount();
  for (int i = 0; i < count; ++i) {
    TKqLexemInfo* item = list->GetItem(i);
    TKqLexemInfo* extensions = item->GetLexem("CrlEntryExtensions");
    entries->Add(std::make_unique<TKqRevokedCertificate>(item->GetLexem("UserCertificate")->GetAsString(),
                                                         item->GetLexem("RevocationDate")->GetAsDateTime(),
                                                         extensions->GetIsNull() ? TBytes()
                                                                                 : extensions->GetEncodedData()));
  }
  // The member is set only when every entry was read. An entry that raises leaves it null, not a
  // shortened list in which revoked certificates would be missing.
  revoked_ = std::move(entries);
}

TKqRevokedCertificates* TKqCRL::GetRevokedCertificates() {
  return ReadTree([this](TKqASN1Compiler&) {
    DecodeEntries();
    return revoked_.get();
  });
}

// ---------------------------------------------------------------------------
// Questions of the revocation check

bool TKqCRL::IsCertificateInScope(TKqCertificate* Certificate, const TKqCRLDistributionPoint* DistributionPoint) {
  if (!Certificate || !DistributionPoint) throw EKqError(seInvalidInputArgs);
  // No lock of this list is held while the certificate is read: the two
  // items' locks are never nested.
  const auto* idp = GetCrlExtensions()->Find<TKqCRLIssuingDistributionPointExtension>();
  TKqDistinguishedName* issuer = GetIssuerName();
  // Without an issuing distribution point the list sets no limits of its own, and matching issuers
  // are enough.
  if (!idp) return Certificate->GetIssuerName()->Equals(issuer);

  // An indirect list is issued by someone other than the certificate's issuer, so its issuer is
  // compared with the name the distribution point gives for it. Without such a name, or for a
  // direct list, the certificate's issuer has to match.
  const TKqGeneralNames& crlIssuer = DistributionPoint->GetCRLIssuer();
  const TKqDistinguishedName* name = idp->GetIndirectCRL() && crlIssuer.GetCount() > 0
                                         ? &crlIssuer.GetName(0)->GetDirectoryName()
                                         : Certificate->GetIssuerName();
  if (!name->Equals(issuer)) return false;

  const auto* constraints = Certificate->GetExtensions()->Find<TKqCertBasicConstraintsExtension>();
  // A certificate without basic constraints counts as a user certificate: a list for user
  // certificates accepts it, a list for CA certificates does not.
  const bool isCA = constraints && constraints->GetCA();
  if (idp->GetOnlyContainsUserCerts() && isCA) return false;
  if (idp->GetOnlyContainsCACerts() && !isCA) return false;
  if (idp->GetOnlyContainsAttributeCerts()) return false;

  const TKqGeneralNames& idpNames = idp->GetDistributionPointName();
  // A list that names no point is not tied to one, so the tests above have decided. Once it does
  // name points, a certificate without any cannot match.
  if (idpNames.GetCount() == 0) return true;
  const auto* points = Certificate->GetCRLDistributionPoints();
  if (!points) return false;
  const TKqCRLDistributionPointList& list = points->GetDistributionPoints();
  // One common name is enough. If the list names A and B and the certificate's only point is B,
  // the second round of this loop finds it. A point without a name of its own is compared by its
  // CRL issuer names.
  for (int i = 0; i < idpNames.GetCount(); ++i) {
    const std::string& wanted = idpNames.GetName(i)->Value;
    for (int p = 0; p < list.GetCount(); ++p) {
      const TKqCRLDistributionPoint* point = list.GetDistributionPoint(p);
      const TKqGeneralNames& names = point->GetDistributionPointName().GetCount() > 0
                                         ? point->GetDistributionPointName()
                                         : point->GetCRLIssuer();
      for (int n = 0; n < names.GetCount(); ++n)
        if (SameTextAscii(names.GetName(n)->Value, wanted)) return true;
    }
  }
  return false;
}

bool TKqCRL::IsSameScope(TKqCRL* Other) {
  if (!Other) throw EKqError(seInvalidInputArgs);
  if (Other == this) return true;
  TKqExtensions* mine = GetCrlExtensions();
  TKqExtensions* theirs = Other->GetCrlExtensions();
  if (!GetIssuerName()->Equals(Other->GetIssuerName())) return false;

  const auto* idpA = mine->Find<TKqCRLIssuingDistributionPointExtension>();
  const auto* idpB = theirs->Find<TKqCRLIssuingDistributionPointExtension>();
  // Both lacking the extension counts as equal, only one having it as different. The key
  // identifier below follows the same rule, which keeps apart lists of one issuer name that
  // identify different keys.
  if (idpA || idpB) {
    if (!idpA || !idpB) return false;
    if (!idpA->GetDistributionPointName().Equals(&idpB->GetDistributionPointName()) ||
        !(idpA->GetOnlySomeReasons() == idpB->GetOnlySomeReasons()) ||
        idpA->GetOnlyContainsUserCerts() != idpB->GetOnlyContainsUserCerts() ||
        idpA->GetOnlyContainsCACerts() != idpB->GetOnlyContainsCACerts() ||
        idpA->GetIndirectCRL() != idpB->GetIndirectCRL() ||
        idpA->GetOnlyContainsAttributeCerts() != idpB->GetOnlyContainsAttributeCerts())
      return false;
  }
  const auto* akiA = mine->Find<TKqCertAuthorityKeyIdExtension>();
  const auto* akiB = theirs->Find<TKqCertAuthorityKeyIdExtension>();
  if (akiA || akiB) {
    if (!akiA || !akiB) return false;
    if (!SameTextAscii(akiA->GetKeyIdentifier(), akiB->GetKeyIdentifier()) ||
        !SameTextAscii(akiA->GetSerialNumber(), akiB->GetSerialNumber()) ||
        !akiA->GetCertIssuer().Equals(&akiB->GetCertIssuer()))
      return false;
  }
  return true;
}

bool TKqCRL::IsRevoked(TKqCertificate* Certificate, TKqCRLReason& Reason) {
  if (!Certificate) throw EKqError(seInvalidInputArgs);
  // Reason is set before the lookup, so the caller does not see a value left from an earlier call
  // when nothing is found.
  Reason = crUnspecified;
  // The certificate is read before this item's lock is taken, which keeps the two locks from
  // nesting.
  const std::string serial = UpperCaseAscii(Certificate->GetSerialNumber());
  TKqDistinguishedName* certificateIssuer = Certificate->GetIssuerName();
  std::lock_guard guard(ItemLock());
  CheckReady();
  if (!serialIndex_) {
    DecodeEntries();
    auto index = std::make_unique<std::multimap<std::string, TIndexEntry>>();
    // The named issuer carries over from entry to entry. If entry 01 names A, 02 names none and 03
    // names B, the index holds 01 with A, 02 with A and 03 with B; a certificate with serial 02
    // issued by B is then not listed.
    const TKqGeneralNames* current = nullptr;
    for (int i = 0; i < revoked_->GetCount(); ++i) {
      TKqRevokedCertificate* entry = revoked_->GetRevokedCertificate(i);
      if (const auto* named = entry->GetCrlEntryExtensions()->Find<TKqCRLCertificateIssuerExtension>())
        current = &named->GetCertificateIssuer();
      // The index points into revoked_ and into the entries' extensions, so it is valid only as
      // long as they are. Upper-casing here and in the lookup makes 0a and 0A one key.
      index->emplace(UpperCaseAscii(entry->SerialNumber), TIndexEntry{entry, current});
    }
    serialIndex_ = std::move(index);
  }
  // Equal keys keep their insertion order, so the first listed entry wins.
  auto [first, last] = serialIndex_->equal_range(serial);
  for (auto it = first; it != last; ++it) {
    const TIndexEntry& found = it->second;
    // Different issuers may use the same serial, so a mismatch moves on to the next entry. A null
    // issuer means that the serial alone decides.
    if (found.CertificateIssuer && !found.CertificateIssuer->ContainsDirectoryName(certificateIssuer)) continue;
    if (const auto* code = found.Entry->GetCrlEntryExtensions()->Find<TKqCRLReasonCodeExtension>())
      Reason = code->GetReason();
    return true;
  }
  return false;
}

bool TKqCRL::VerifySignature(TKqCertificate* Issuer) {
  return TKqCertificate::VerifySignedBy(Issuer, *this, parsed_, "TBSCertList", *GetSignatureAlgorithm());
}

void TKqCRL::VerifyWithIssuer(TKqCertificate* Issuer, TKqCertificateStatusSet& Status) {
  if (!Issuer) throw EKqError(seInvalidInputArgs);
  // No test ends the function early, so Status can gain all three bits in one call. An issuer
  // without a key usage extension is not restricted and adds none for it.
  if (!GetIssuerName()->Equals(Issuer->GetSubjectName())) Status.Include(csIssuerNotEqualSubject);
  const auto* usage = Issuer->GetExtensions()->Find<TKqCertKeyUsageExtension>();
  if (usage && !usage->GetKeyUsage().Contains(kfCRLSign)) Status.Include(csInvalidKeyUsage);
  if (!VerifySignature(Issuer)) Status.Include(csInvalidSignature);
}

// ---------------------------------------------------------------------------
// Obtaining the list of a distribution point

std::unique_ptr<TKqCRL> TKqCRL::DownloadFromURL(const std::string& URL, const TProxyOptions* ProxyOptions,
                                                const TKqCRLDownloadLimits& Limits) {
  TKqHttpWebRequest request(URL);
  request.SetReadWriteTimeout(Limits.TimeoutSeconds);
  if (ProxyOptions) {
    TKqWebProxy& proxy = request.Proxy();
    proxy.Address = ProxyOptions->Hostname;
    proxy.Port = ProxyOptions->Port;
    proxy.Credentials.UserName = ProxyOptions->Username;
    proxy.Credentials.Password = ProxyOptions->Password;
    proxy.SocksVersion = ProxyOptions->SocksVersion;
    proxy.UseSystemSettings = ProxyOptions->UseSystemSettings;
  }
  TMemoryStream body;
  {
    // The watch spans GetResponse and ReadBody together, so a body that trickles in slowly is cut
    // off too. The inner block ends the watch before the import, so decoding does not count
    // against the time.
    TDownloadWatch watch(request, Limits.TimeoutSeconds);
    try {
      std::unique_ptr<TKqHttpWebResponse> response = request.GetResponse();
      ReadBody(*response, Limits, body);
    } catch (...) {
      // An abort surfaces as whatever error the interrupted call raises, so it is reported as a
      // time-out here; other errors go on unchanged.
      if (watch.Expired()) throw HttpException(Format(kDownloadTimedOut, Limits.TimeoutSeconds));
      throw;
    }
    // A body cut short by the abort may still end where a message could.
    if (watch.Expired()) throw HttpException(Format(kDownloadTimedOut, Limits.TimeoutSeconds));
  }
  auto crl = std::make_unique<TKqCRL>();
  // This is the name DownloadFromDistributionPoint later looks for, so the kept list can be found
  // by its URL.
  crl->SetItemName(TKqCRLList::NameFromURL(URL));
  crl->ImportFromStream(body);
  return crl;
}

template <>
std::string TKqCRLListOf<TKqCRL>::NameFromURL(const std::string& URL) {
  // SHA-1 gives 20 bytes, so the name has 40 characters however long the URL is. Two spellings of
  // one address give two names.
  return BytesToHex(key_hashing::HashOf(haSHA1, TBytes(URL.begin(), URL.end())));
}

namespace {

// The list named Name in List, read; none when there is no list, no such
// list or it cannot be read.
TKqCRL* StoredCopy(TKqCRLList* List, const std::string& Name) {
  if (!List) return nullptr;
  try {
    TKqCRL* found = List->FindCRL(Name);
    // Loading is forced inside the try, so a damaged copy is noticed here and not later in the
    // caller. The returned pointer stays owned by List.
    if (found) found->CheckReady();
    return found;
  } catch (const Exception&) {
    return nullptr;  // an unreadable copy counts as none
  }
}

// Whether Stored is to be preferred to Cached: its NextUpdate is not
// earlier, or the two cannot be compared.
bool PreferStored(TKqCRL* Stored, TKqCRL* Cached) {
  try {
    // An absent NextUpdate reads as 0, so a stored list without one loses to a cached list with a
    // present-day date, while two lists without one tie and the stored copy wins.
    return Stored->GetNextUpdate() >= Cached->GetNextUpdate();
  } catch (const Exception&) {
    return true;
  }
}

}  // namespace

template <>
void TKqCRLListOf<TKqCRL>::DownloadFromDistributionPoint(TObject* Sender, TKqCRLListOf* Storage, bool AllowDownload,
                                                         const TProxyOptions* ProxyOptions,
                                                         const TKqGeneralNames* DistributionPointName,
                                                         TKqCertificate* Issuer, const TObtainEvent& OnObtainCRL,
                                                         bool Update, TKqCRL*& CRL) {
  CRL = nullptr;
  std::string url;
  if (DistributionPointName) {
    for (int i = 0; i < DistributionPointName->GetCount() && url.empty(); ++i) {
      const std::string& text = DistributionPointName->GetName(i)->Value;
      // Only the first four characters are compared, so https addresses match as well, while ldap
      // ones are passed over.
      if (text.compare(0, 4, "http") == 0) url = text;
    }
  }
  if (!url.empty()) {
    const std::string name = NameFromURL(url);
    TKqCRLList* cache = CRLCache();
    // Were both kept, stored and cached would be the same item, and the second removal below would
    // use a pointer to a destroyed list.
    if (cache == Storage) cache = nullptr;  // one list is one copy
    TKqCRL* cached = StoredCopy(cache, name);
    TKqCRL* stored = StoredCopy(Storage, name);
    // With Update the copies are still looked up, because a successful download has to remove
    // them.
    if (!Update) {
      if (stored && cached)
        CRL = PreferStored(stored, cached) ? stored : cached;
      else
        CRL = stored ? stored : cached;
      if (CRL) return;
    }
    // Without an issuer the signature could not be checked, and without a list to own it the
    // download would be destroyed while CRL still pointed to it.
    if (AllowDownload && Issuer && (Storage || cache)) {
      try {
        std::unique_ptr<TKqCRL> downloaded = TKqCRL::DownloadFromURL(url, ProxyOptions);
        TKqCertificateStatusSet status;
        downloaded->VerifyWithIssuer(Issuer, status);
        if (status.Empty()) {
          // Moving the unique_ptr changes the owner, not the object, so this pointer stays usable
          // after the Add calls.
          TKqCRL* kept = downloaded.get();
          if (Storage) {
            // The old copy goes only after the new one passed its checks, so a failed or refused
            // download leaves it in place. Pointers to the old copy are invalid from here on.
            if (stored) Storage->Remove(stored).reset();
            Storage->Add(std::move(downloaded), false);
          }
          if (cache) {
            if (cached) cache->Remove(cached).reset();
            // Moving the item out of Storage's list leaves an equal copy
            // there, so both hold the new list.
            if (downloaded)
              cache->Add(std::move(downloaded), false);
            else
              cache->Add(kept, false);
          }
          CRL = kept;
        }
      } catch (const std::exception&) {
        CRL = nullptr;  // a failed download leaves the question to the handler
      }
      if (CRL) return;
    }
  }
  // CRL is still null here: there was no usable address, no copy was returned, and a download was
  // not allowed, failed or was refused.
  if (OnObtainCRL) OnObtainCRL(Sender, DistributionPointName, Update, CRL);
}

}  // namespace tavrin
