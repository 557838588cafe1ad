// Certificate chain verification: one certificate against its issuer
// (TKqCertificate::VerifyWithIssuer), its revocation check through the
// caller's lists with their delta lists, and the chain as a whole (see
// kq_certificate_chain.h).
// What a revocation check finds is kept in the check's own object, never on
// the certificate: certificates are shared between connections.
#include "pki/x509/kq_certificate_chain.h"

#include <vector>

#include "base/kq_errors.h"
#include "pki/x509/kq_cert_extensions.h"
#include "pki/x509/kq_clock.h"
#include "pki/x509/kq_crl.h"
#include "pki/x509/kq_crl_extensions.h"
#include "pki/x509/kq_policy_extensions.h"

namespace tavrin {

namespace {

constexpr const char* kAnyPolicy = "2.5.29.32.0";

// Milliseconds, so that one instant compares equal to itself however its
// date-time value was computed.
double Instant(TDateTime Value) { return TimeStampToMSecs(DateTimeToTimeStamp(Value)); }
bool Earlier(TDateTime A, TDateTime B) { return Instant(A) < Instant(B); }

template <class T>
bool IsExactly(const TKqCertificateExtension& Extension) {
  return &Extension.ClassInfo() == &T::Class().ClassInfo();
}

// The first extension of class T or a subclass, or null.
template <class T>
const T* FirstOfKind(const TKqExtensions& Extensions) {
  for (int i = 0; i < Extensions.GetCount(); ++i)
    if (const auto* found = dynamic_cast<const T*>(Extensions.GetExtension(i))) return found;
  return nullptr;
}

// Whether the subject's policies P are allowed by the issuer's Q: both
// present, and Q names any policy or every policy of P.
bool PoliciesAllowed(const TKqCertPoliciesExtension* P, const TKqCertPoliciesExtension* Q) {
  if (!P || !Q) return false;
  const TKqPolicyList& issuer = Q->GetPolicies();
  auto issuerHas = [&issuer](const std::string& Identifier) {
    for (int i = 0; i < issuer.GetCount(); ++i)
      if (issuer.GetPolicy(i)->PolicyIdentifier == Identifier) return true;
    return false;
  };
  if (issuerHas(kAnyPolicy)) return true;
  const TKqPolicyList& subject = P->GetPolicies();
  for (int i = 0; i < subject.GetCount(); ++i)
    if (!issuerHas(subject.GetPolicy(i)->PolicyIdentifier)) return false;
  return true;
}

// The strength of a signature algorithm, whatever the signed key: SHA-1
// signatures can be forged at a price, MD2, MD4 and MD5 ones (and RSA with
// no hash at all) by anyone. Ed25519 names no separate hash.
void JudgeSignatureStrength(const TKqSignatureAlgorithmIdentifier& Algorithm, TKqCertificateStatusSet& Status) {
  const TKqPaddingMode padding = Algorithm.GetPaddingMode();
  const TKqHashAlgorithm hash =
      padding == pmPSS ? Algorithm.GetPSSParams().HashAlgorithm : Algorithm.GetHashAlgorithm();
  switch (hash) {
    case haMD5:
    case haMD4:
    case haMD2:
      Status.Include(csForbiddenSignature);
      break;
    case haNone:
      if (padding != pmNone) Status.Include(csForbiddenSignature);
      break;
    case haSHA1:
      Status.Include(csInsecureSignature);
      break;
    default:
      break;
  }
}

bool IsHandledCritical(const TKqCertificateExtension& Extension) {
  return IsExactly<TKqCertBasicConstraintsExtension>(Extension) || IsExactly<TKqCertKeyUsageExtension>(Extension) ||
         IsExactly<TKqCertExtendedKeyUsageExtension>(Extension) ||
         IsExactly<TKqCertSubjectAlternativeNameExtension>(Extension) ||
         IsExactly<TKqCertPoliciesExtension>(Extension) || IsExactly<TKqCertCRLDistributionPointsExtension>(Extension);
}

// One revocation check of a certificate: its distribution points in turn,
// each list with the delta lists it or the certificate points to. The
// revocation found for the current point is this object's state.
class TRevocationCheck {
 public:
  TRevocationCheck(const TKqObtainCRLEvent& OnObtainCRL, TKqCertificate& Certificate, TKqCertificate* Issuer,
                   TKqCertificateStatusSet& Status, TDateTime Now)
      : event_(OnObtainCRL), certificate_(Certificate), issuer_(Issuer), status_(Status), now_(Now) {}

  void Run() {
    const TKqCertCRLDistributionPointsExtension* points = certificate_.GetCRLDistributionPoints();
    if (!points) return;
    const TKqCertFreshestCRLExtension* freshest = certificate_.GetExtensions()->Find<TKqCertFreshestCRLExtension>();
    const TKqCRLDistributionPointList& list = points->GetDistributionPoints();
    TKqCRL* last = nullptr;
    for (int i = 0; i < list.GetCount(); ++i) {
      reason_ = kNotRevoked;
      holdLifted_ = false;
      const TKqCRLDistributionPoint* point = list.GetDistributionPoint(i);
      const TKqGeneralNames& names = point->GetDistributionPointName();
      if (names.GetCount() == 0) continue;
      TKqCRL* crl = nullptr;
      if (!Ask(names, false, crl) || !crl) continue;
      if (Earlier(crl->GetNextUpdate(), now_)) {
        if (!Ask(names, true, crl) || !crl) continue;
        // A list still out of date says nothing about revocations since.
        if (Earlier(crl->GetNextUpdate(), now_)) status_.Include(csCRLIsNotValid);
      }
      last = crl;
      if (!crl->IsCertificateInScope(&certificate_, point)) status_.Include(csCRLIsNotValid);
      if (freshest && freshest->GetDistributionPoints().GetCount() > i) {
        const TKqGeneralNames& deltaNames =
            freshest->GetDistributionPoints().GetDistributionPoint(i)->GetDistributionPointName();
        if (deltaNames.GetCount() == 0) {
          status_.Include(csCRLIsNotValid);
          continue;
        }
        CheckDelta(deltaNames, *crl);
      }
      if (const auto* own = crl->GetCrlExtensions()->Find<TKqCertFreshestCRLExtension>()) {
        const TKqCRLDistributionPointList& deltas = own->GetDistributionPoints();
        for (int d = 0; d < deltas.GetCount(); ++d) {
          const TKqGeneralNames& deltaNames = deltas.GetDistributionPoint(d)->GetDistributionPointName();
          if (deltaNames.GetCount() == 0)
            status_.Include(csCRLIsNotValid);
          else
            CheckDelta(deltaNames, *crl);
        }
      }
      if (issuer_) crl->VerifyWithIssuer(issuer_, status_);
      NoteBaseEntry(*crl);
      if (reason_ != kNotRevoked) {
        status_.Include(csCertificateIsRevoked);
        return;
      }
    }
    if (!last && list.GetCount() > 0) status_.Include(csCRLNotFound);
  }

 private:
  static constexpr int kNotRevoked = -1;

  // The handler's answer; false when it raised. Its failures are not the
  // certificate's problems: a list that cannot be had is a list not found.
  bool Ask(const TKqGeneralNames& Names, bool Update, TKqCRL*& CRL) {
    try {
      event_(&certificate_, &Names, Update, CRL);
      return true;
    } catch (...) {
      CRL = nullptr;
      return false;
    }
  }

  void CheckDelta(const TKqGeneralNames& Names, TKqCRL& Base) {
    TKqCRL* delta = nullptr;
    if (!Ask(Names, false, delta) || !delta) return;
    if (Earlier(delta->GetNextUpdate(), now_)) {
      if (!Ask(Names, true, delta) || !delta) {
        status_.Include(csCRLNotFound);
        return;
      }
    }
    if (Earlier(delta->GetNextUpdate(), now_)) status_.Include(csCRLIsNotValid);
    if (!Base.IsSameScope(delta)) status_.Include(csCRLIsNotValid);
    if (issuer_) delta->VerifyWithIssuer(issuer_, status_);
    NoteDeltaEntry(*delta);
  }

  // A delta list is newer than its base: its removeFromCRL lifts the base
  // list's hold, and any other reason revokes.
  void NoteDeltaEntry(TKqCRL& Delta) {
    TKqCRLReason listed;
    if (!Delta.IsRevoked(&certificate_, listed)) return;
    if (listed == crRemoveFromCRL)
      holdLifted_ = true;
    else if (reason_ == kNotRevoked)
      reason_ = listed;
  }

  // Only a hold can be lifted: a revocation for any other reason is final.
  // removeFromCRL belongs in delta lists; in a base list it revokes nothing.
  void NoteBaseEntry(TKqCRL& Base) {
    TKqCRLReason listed;
    if (!Base.IsRevoked(&certificate_, listed)) return;
    if (listed == crRemoveFromCRL || (listed == crCertificateHold && holdLifted_)) return;
    if (reason_ == kNotRevoked) reason_ = listed;
  }

  const TKqObtainCRLEvent& event_;
  TKqCertificate& certificate_;
  TKqCertificate* issuer_;
  TKqCertificateStatusSet& status_;
  const TDateTime now_;
  int reason_ = kNotRevoked;
  bool holdLifted_ = false;
};

}  // namespace

void TKqCertificate::VerifyWithIssuer(const TKqObtainCRLEvent& OnObtainCRL, TKqCertificate* Issuer,
                                      TKqCertificateStatusSet& Status) {
  const TDateTime now = KqNowUTC();
  if (Earlier(now, GetNotBefore()) || Earlier(GetNotAfter(), now)) Status.Include(csExpired);
  if (!Issuer) {
    if (GetIsSelfSigned()) return;
  } else {
    if (!GetIssuerName()->Equals(Issuer->GetSubjectName())) Status.Include(csIssuerNotEqualSubject);
    const TKqCertPoliciesExtension* policies = GetExtensions()->Find<TKqCertPoliciesExtension>();
    if (policies && !policies->GetCritical()) policies = nullptr;
    bool constrained = false;
    const TKqExtensions& issuerExtensions = *Issuer->GetExtensions();
    for (int i = 0; i < issuerExtensions.GetCount(); ++i) {
      const TKqCertificateExtension* extension = issuerExtensions.GetExtension(i);
      if (const auto* constraints = dynamic_cast<const TKqCertBasicConstraintsExtension*>(extension)) {
        constrained = true;
        if (!constraints->GetCA()) Status.Include(csInvalidBasicConstraints);
      } else if (const auto* usage = dynamic_cast<const TKqCertKeyUsageExtension*>(extension)) {
        if (!usage->GetKeyUsage().Contains(kfKeyCertSign)) Status.Include(csInvalidKeyUsage);
      } else if (const auto* issuerPolicies = dynamic_cast<const TKqCertPoliciesExtension*>(extension)) {
        // Only the issuer's first policies extension counts.
        if (policies && !PoliciesAllowed(policies, issuerPolicies)) Status.Include(csInvalidPolicies);
        policies = nullptr;
      }
    }
    if (!constrained) Status.Include(csInvalidBasicConstraints);
    if (policies && !Issuer->GetIsSelfSigned() && !Issuer->GetIsSelfIssued()) Status.Include(csInvalidPolicies);
    if (!VerifySignature(Issuer)) Status.Include(csInvalidSignature);
  }
  JudgeSignatureStrength(*GetSignatureAlgorithm(), Status);
  if (OnObtainCRL) TRevocationCheck(OnObtainCRL, *this, Issuer, Status, now).Run();
  const TKqExtensions& extensions = *GetExtensions();
  for (int i = 0; i < extensions.GetCount(); ++i) {
    const TKqCertificateExtension& extension = *extensions.GetExtension(i);
    if (extension.GetCritical() && !IsHandledCritical(extension)) Status.Include(csUnknownCriticalExtension);
  }
}

void TKqCertificateChain::Verify(const TKqObtainCRLEvent& OnObtainCRL, std::span<TKqCertificate* const> CertificateList,
                                 std::span<TKqCertificate* const> TrustedCertificates,
                                 TKqCertificateStatusSet& Status) {
  Status = TKqCertificateStatusSet{csUntrustedRoot};
  if (CertificateList.empty()) return;
  for (auto list : {CertificateList, TrustedCertificates})
    for (TKqCertificate* certificate : list)
      if (!certificate) throw EKqError(seInvalidInputArgs);
  const size_t count = CertificateList.size();
  for (size_t i = 0; i + 1 < count; ++i)
    CertificateList[i]->VerifyWithIssuer(OnObtainCRL, CertificateList[i + 1], Status);
  TKqCertificate* root = CertificateList[count - 1];
  root->VerifyWithIssuer(OnObtainCRL, nullptr, Status);

  // An issuer's path length limit counts the intermediate certificates
  // below it, the end-entity one not, nor those issued to themselves.
  for (size_t j = 1; j < count; ++j) {
    const auto* constraints = FirstOfKind<TKqCertBasicConstraintsExtension>(*CertificateList[j]->GetExtensions());
    if (!constraints || !constraints->GetHasPathLenConstraint()) continue;
    int64_t below = 0;
    for (size_t k = 1; k < j; ++k)
      if (!CertificateList[k]->GetIsSelfIssued()) ++below;
    if (below > constraints->GetPathLenConstraint()) Status.Include(csInvalidBasicConstraints);
  }

  if (!root->GetIsSelfSigned()) return;
  const TBytes der = root->GetRawData();
  for (TKqCertificate* trusted : TrustedCertificates) {
    if (trusted->GetRawData() == der) {
      Status.Exclude(csUntrustedRoot);
      break;
    }
  }
}

void TKqCertificateChain::Verify(const TKqObtainCRLEvent& OnObtainCRL, TKqCertificateList& CertificateList,
                                 TKqCertificateList* TrustedCertificates, TKqCertificateStatusSet& Status) {
  auto gather = [](TKqCertificateList* List) {
    std::vector<TKqCertificate*> certificates;
    if (!List) return certificates;
    for (int i = 0; i < List->GetCount(); ++i) certificates.push_back(List->GetCertificate(i));
    return certificates;
  };
  const std::vector<TKqCertificate*> chain = gather(&CertificateList);
  const std::vector<TKqCertificate*> trusted = gather(TrustedCertificates);
  Verify(OnObtainCRL, chain, trusted, Status);
}

}  // namespace tavrin
