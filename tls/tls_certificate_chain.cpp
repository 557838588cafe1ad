// The TLS trust decision over a received certificate list: issuer order,
// completion from the trust stores, the chain check, and the host name and
// key usage checks of a TLS peer.
#include "tls/tls_certificate_chain.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <vector>

#include "base/ascii.h"
#include "base/cr_functions.h"
#include "pki/storage/kq_storage.h"
#include "pki/x509/kq_cert_extensions.h"
#include "pki/x509/kq_certificate_chain.h"
#include "pki/x509/kq_general_name.h"
#include "tls/system_trust_store.h"
#include "tls/tls_handshake_protocol.h"

namespace tavrin {

namespace {

constexpr const char* kCommonName = "2.5.4.3";
constexpr const char* kServerAuth = "1.3.6.1.5.5.7.3.1";
constexpr const char* kClientAuth = "1.3.6.1.5.5.7.3.2";
constexpr const char* kAnyExtendedKeyUsage = "2.5.29.37.0";

using TChain = std::vector<TKqCertificate*>;

// By status ordinal; csValid is never reported.
constexpr std::array<TKqErrorCode, 16> kStatusErrors{
    seCertificateNotValid,      // csValid
    seCertificateNotValid,      // csOtherError
    seCertNotValidityPeriod,    // csExpired
    seInsecureSignature,        // csInsecureSignature
    seForbiddenSignature,       // csForbiddenSignature
    seInvalidPolicies,          // csInvalidPolicies
    seUnknownCriticalExtension, // csUnknownCriticalExtension
    seCRLNotFound,              // csCRLNotFound
    seCRLIsNotValid,            // csCRLIsNotValid
    seCertificateIsRevoked,     // csCertificateIsRevoked
    seCertCANotValid,           // csInvalidBasicConstraints
    seCertKeyUsageNotValid,     // csInvalidKeyUsage
    seIssuerNotEqualSubject,    // csIssuerNotEqualSubject
    seInvalidSubjectName,       // csInvalidSubjectName
    seCertNotTrusted,           // csUntrustedRoot
    seCertSignatureNotValid,    // csInvalidSignature
};

// The 4 or 16 bytes of an IP address literal; empty for anything else.
TBytes IpAddressBytes(const std::string& Host) {
  TBytes bytes(16);
  if (inet_pton(AF_INET, Host.c_str(), bytes.data()) == 1) {
    bytes.resize(4);
    return bytes;
  }
  if (inet_pton(AF_INET6, Host.c_str(), bytes.data()) == 1) return bytes;
  return {};
}

const TKqGeneralNames* SubjectAltNames(TKqCertificate& Certificate) {
  const auto* names = Certificate.GetExtensions()->Find<TKqCertSubjectAlternativeNameExtension>();
  return names ? &names->GetGeneralNames() : nullptr;
}

// Whether Candidate can be the issuer that Name and AuthorityKeyId (empty:
// none) describe: its subject is Name and, when both sides carry a key
// identifier, they agree. A certificate of the right name whose key
// identifier differs holds another key, so it is no issuer at all: trying
// it would turn "issuer not found" into a bad signature.
bool MayHaveIssued(TKqCertificate& Candidate, TKqDistinguishedName& Name, const std::string& AuthorityKeyId) {
  if (!Candidate.GetSubjectName()->Equals(&Name)) return false;
  if (AuthorityKeyId.empty()) return true;
  const std::string keyId = Candidate.GetSubjectKeyIdentifier();
  return keyId.empty() || SameTextAscii(keyId, AuthorityKeyId);
}

// The certificates of Store that may have issued what Name and
// AuthorityKeyId describe, the one whose key identifier AuthorityKeyId names
// first: a renewed root keeps the name of the one it replaces.
TChain CertificatesBySubject(TKqStorage& Store, TKqDistinguishedName& Name, const std::string& AuthorityKeyId) {
  TChain found;
  TKqCertificateList* list = Store.GetCertificates();
  std::lock_guard guard(list->ListLock());
  for (int i = 0; i < list->GetCount(); ++i) {
    TKqCertificate* candidate = list->GetCertificate(i);
    if (MayHaveIssued(*candidate, Name, AuthorityKeyId)) found.push_back(candidate);
  }
  if (!AuthorityKeyId.empty())
    std::stable_partition(found.begin(), found.end(), [&AuthorityKeyId](TKqCertificate* Candidate) {
      return SameTextAscii(Candidate->GetSubjectKeyIdentifier(), AuthorityKeyId);
    });
  return found;
}

std::string AuthorityKeyIdOf(TKqCertificate& Certificate) {
  const auto* id = Certificate.GetExtensions()->Find<TKqCertAuthorityKeyIdExtension>();
  return id ? id->GetKeyIdentifier() : std::string();
}

// The candidate issuers of the chain's last certificate: from the system
// store; else from TrustStorage, each followed by its own issuer from the
// system store when it is not a root itself. Each entry is what would be
// appended.
std::vector<TChain> IssuerPaths(TKqCertificate& Last, TKqSecurityOptions& Options, TKqStorage* System) {
  std::vector<TChain> paths;
  const std::string keyId = AuthorityKeyIdOf(Last);
  if (System)
    for (TKqCertificate* root : CertificatesBySubject(*System, *Last.GetIssuerName(), keyId)) paths.push_back({root});
  if (!paths.empty() || !Options.TrustStorage) return paths;
  for (TKqCertificate* anchor : CertificatesBySubject(*Options.TrustStorage, *Last.GetIssuerName(), keyId)) {
    if (!anchor->GetIsSelfSigned() && System) {
      TChain above = CertificatesBySubject(*System, *anchor->GetIssuerName(), AuthorityKeyIdOf(*anchor));
      for (TKqCertificate* root : above) paths.push_back({anchor, root});
      if (!above.empty()) continue;
    }
    paths.push_back({anchor});
  }
  return paths;
}

// Verifies Chain completed by each path in turn and keeps the first clean
// result; failing that the first path whose issuer signed the chain, and
// failing that the first path checked. The appended certificates are the
// trusted ones: only they can end the chain in a trusted root. A path
// whose check raises (a candidate with a key of an algorithm this library
// lacks) is passed over; only when no path could be checked does the first
// such error leave.
TKqCertificateStatusSet VerifyCompleted(const TChain& Chain, const std::vector<TChain>& Paths,
                                        const TKqObtainCRLEvent& OnObtainCRL) {
  TKqCertificateStatusSet result;
  if (Paths.empty()) {
    TKqCertificateChain::Verify(OnObtainCRL, Chain, {}, result);
    return result;
  }
  bool haveResult = false, haveSigned = false;
  std::exception_ptr firstError;
  for (const TChain& path : Paths) {
    TChain full = Chain;
    full.insert(full.end(), path.begin(), path.end());
    TKqCertificateStatusSet status;
    try {
      TKqCertificateChain::Verify(OnObtainCRL, full, path, status);
    } catch (const EKqError&) {
      if (!firstError) firstError = std::current_exception();
      continue;
    }
    if (status.Empty()) return status;
    const bool issuerSigned = !status.Contains(csInvalidSignature);
    if (!haveResult || (issuerSigned && !haveSigned)) result = status;
    haveResult = true;
    haveSigned = haveSigned || issuerSigned;
  }
  if (!haveResult && firstError) std::rethrow_exception(firstError);
  return result;
}

// A lone self-signed certificate the caller put into a trust store (or
// configured as its CA) is trusted like any root there.
bool IsConfiguredAnchor(TKqCertificate& Certificate, TKqSecurityOptions& Options, TKqStorage* System) {
  const TBytes der = Certificate.GetRawData();
  if (Options.CACertificate) return Options.CACertificate->GetRawData() == der;
  for (TKqStorage* store : {System, Options.TrustStorage}) {
    if (!store) continue;
    for (TKqCertificate* candidate : CertificatesBySubject(*store, *Certificate.GetSubjectName(), std::string()))
      if (candidate->GetRawData() == der) return true;
  }
  return false;
}

// Issuer order: from the leaf, each next certificate is the first of the
// rest whose subject is the last one's issuer. A root the peer sent ends
// the ordering and stays out: trust comes from the stores alone.
TChain IssuerOrder(std::span<TKqCertificate* const> List) {
  TChain chain{List[0]};
  if (List[0]->GetIsSelfIssued()) return chain;
  TChain rest(List.begin() + 1, List.end());
  for (size_t i = 0; i < rest.size(); ++i) {
    TKqDistinguishedName* wanted = chain.back()->GetIssuerName();
    auto next = std::find_if(rest.begin() + static_cast<std::ptrdiff_t>(i), rest.end(),
                             [wanted](TKqCertificate* Candidate) { return Candidate->GetSubjectName()->Equals(wanted); });
    if (next == rest.end()) break;
    std::rotate(rest.begin() + static_cast<std::ptrdiff_t>(i), next, next + 1);
    if (rest[i]->GetIsSelfIssued()) break;
    chain.push_back(rest[i]);
  }
  // The cross-signed ISRG root: its self-signed form is in the stores,
  // while the expired DST root that signed this copy is not.
  if (chain.size() > 1 && SameTextAscii(chain.back()->GetIssuerDisplayName(), "DST Root CA X3") &&
      SameTextAscii(chain.back()->GetSubjectDisplayName(), "ISRG Root X1"))
    chain.pop_back();
  return chain;
}

void CheckKeyUsage(TKqCertificate& Leaf, TKqSSLConnectionEnd Entity, TKqLeafKeyUse Use,
                   TKqCertificateStatusSet& Status) {
  const TKqExtensions& extensions = *Leaf.GetExtensions();
  const TKqKeyUsageFlag needed = Use == TKqLeafKeyUse::EnciphersKeys ? kfKeyEncipherment : kfDigitalSignature;
  if (const auto* usage = extensions.Find<TKqCertKeyUsageExtension>())
    if (!usage->GetKeyUsage().Contains(needed)) Status.Include(csInvalidKeyUsage);
  // Critical or not, an extended key usage limits the key to its purposes
  // (RFC 5280 4.2.1.12): a client certificate is no server certificate.
  if (const auto* purposes = extensions.Find<TKqCertExtendedKeyUsageExtension>()) {
    const char* wanted = Entity == ceServer ? kClientAuth : kServerAuth;
    const TKqOIds& list = purposes->GetKeyPurposes();
    bool allowed = false;
    for (int i = 0; i < list.GetCount() && !allowed; ++i) {
      const std::string& purpose = list.GetOId(i)->GetValue();
      allowed = purpose == wanted || purpose == kAnyExtendedKeyUsage;
    }
    if (!allowed) Status.Include(csInvalidKeyUsage);
  }
}

// A copy of the working chain for the validation handler, which takes a
// certificate list; the list owns its copies.
TKqCertificateListPtr ChainForHandler(const TChain& Chain) {
  TKqCertificateListPtr list = NewCertificateList();
  for (TKqCertificate* certificate : Chain) {
    auto copy = std::make_unique<TKqCertificate>();
    copy->AssignItem(certificate);
    list->Add(std::move(copy), false);
  }
  return list;
}

}  // namespace

TKqErrorCode CertificateStatusErrorCode(TKqCertificateStatus Status) noexcept {
  const size_t i = static_cast<size_t>(Status);
  return i < kStatusErrors.size() ? kStatusErrors[i] : seCertificateNotValid;
}

TKqCertificateStatusSet IgnoredCertificateStatus(const TKqSecurityOptions& Options) noexcept {
  TKqCertificateStatusSet ignored;
  if (Options.IgnoreServerCertificateValidity) {
    ignored.Include(csOtherError);
    ignored.Include(csExpired);
  }
  if (Options.IgnoreServerCertificateConstraints) {
    ignored.Include(csInvalidBasicConstraints);
    ignored.Include(csInvalidKeyUsage);
  }
  if (Options.IgnoreServerCertificateInsecurity) ignored.Include(csInsecureSignature);
  return ignored;
}

bool TLSCertificateStatusToReport(TKqCertificateStatusSet Status, const TKqSecurityOptions& Options,
                                  TKqCertificateStatus& Reported) noexcept {
  const TKqCertificateStatusSet ignored = IgnoredCertificateStatus(Options);
  for (int bit = csInvalidSignature; bit > csValid; --bit) {
    const auto status = static_cast<TKqCertificateStatus>(bit);
    if (Status.Contains(status) && !ignored.Contains(status)) {
      Reported = status;
      return true;
    }
  }
  return false;
}

bool TKqTLSCertificateChain::MatchHostName(const std::string& Host, const std::string& Pattern) {
  std::string host = Host;
  // An absolute name ("example.test.") is the same name.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty() || Pattern.empty() || !IpAddressBytes(host).empty()) return false;
  if (Pattern.find('*') == std::string::npos) return SameTextAscii(host, Pattern);
  // The only wildcard: "*." and a rest of two labels or more, holding no
  // other "*".
  if (Pattern.size() < 2 || Pattern.compare(0, 2, "*.") != 0) return false;
  const std::string rest = Pattern.substr(2);
  if (rest.find('*') != std::string::npos || rest.find('.') == std::string::npos) return false;
  const size_t dot = host.find('.');
  if (dot == 0 || dot == std::string::npos) return false;
  return SameTextAscii(host.substr(dot + 1), rest);
}

bool TKqTLSCertificateChain::CertificateMatchesHost(TKqCertificate& Leaf, const std::string& Host) {
  if (Host.empty()) return false;
  const TKqGeneralNames* names = SubjectAltNames(Leaf);
  const TBytes address = IpAddressBytes(Host);
  if (!address.empty()) {
    if (!names) return false;
    const std::string wanted = BytesToHexSep(address, " ");
    for (int i = 0; i < names->GetCount(); ++i) {
      const TKqGeneralName* name = names->GetName(i);
      if (SameTextAscii(name->NameType, "IPAddress") && SameTextAscii(name->Value, wanted)) return true;
    }
    return false;
  }
  bool anyDnsName = false;
  for (int i = 0; names && i < names->GetCount(); ++i) {
    const TKqGeneralName* name = names->GetName(i);
    if (!SameTextAscii(name->NameType, "DNSName")) continue;
    anyDnsName = true;
    if (MatchHostName(Host, name->Value)) return true;
  }
  if (anyDnsName) return false;
  const TKqDistinguishedName& subject = *Leaf.GetSubjectName();
  // No common name means nothing to match, not a broken certificate.
  if (subject.IndexOf(kCommonName) < 0) return false;
  return MatchHostName(Host, subject.GetValueByOId(kCommonName));
}

TKqCertificateStatusSet TKqTLSCertificateChain::VerifyChain(std::span<TKqCertificate* const> List,
                                                            TKqSecurityOptions& Options, TKqLeafKeyUse Use) {
  if (List.empty()) throw EKqError(seCertificateNotExists);
  for (TKqCertificate* certificate : List)
    if (!certificate) throw EKqError(seInvalidInputArgs);
  TKqCertificate& leaf = *List[0];
  const std::shared_ptr<TKqMemoryStorage> systemStore = SystemTrustStore();
  TKqStorage* system = systemStore.get();

  TChain chain = IssuerOrder(List);
  TKqCertificateStatusSet status;
  if (chain.size() == 1 && leaf.GetIsSelfSigned() && !IsConfiguredAnchor(leaf, Options, system)) {
    leaf.VerifyWithIssuer(Options.OnObtainCRL, nullptr, status);
    if (!Options.TrustSelfSignedCertificate) {
      status.Include(csOtherError);
      status.Include(csUntrustedRoot);
    }
  } else if (chain.size() == 1 && leaf.GetIsSelfSigned()) {
    TKqCertificateChain::Verify(Options.OnObtainCRL, chain, chain, status);
  } else if (Options.CACertificate) {
    // The configured CA completes the chain only where it is the missing
    // issuer; otherwise (an intermediate the peer left out, say) the issuer
    // is not found, and the chain is untrusted rather than badly signed.
    std::vector<TChain> paths;
    TKqCertificate& last = *chain.back();
    if (MayHaveIssued(*Options.CACertificate, *last.GetIssuerName(), AuthorityKeyIdOf(last)))
      paths.push_back({Options.CACertificate});
    status = VerifyCompleted(chain, paths, Options.OnObtainCRL);
  } else {
    status = VerifyCompleted(chain, IssuerPaths(*chain.back(), Options, system), Options.OnObtainCRL);
  }

  if (Options.Entity == ceClient && !CertificateMatchesHost(leaf, Options.ServerHostName))
    status.Include(csInvalidSubjectName);
  CheckKeyUsage(leaf, Options.Entity, Use, status);

  if (Options.OnServerCertificateValidation) {
    TKqCertificateListPtr handed = ChainForHandler(chain);
    Options.OnServerCertificateValidation(nullptr, &leaf, handed.get(), status);
  }
  return status;
}

TKqCertificateStatusSet TKqTLSCertificateChain::VerifyChain(TKqCertificateList& List, TKqSecurityOptions& Options,
                                                            TKqLeafKeyUse Use) {
  TChain certificates;
  for (int i = 0; i < List.GetCount(); ++i) certificates.push_back(List.GetCertificate(i));
  return VerifyChain(certificates, Options, Use);
}

}  // namespace tavrin
