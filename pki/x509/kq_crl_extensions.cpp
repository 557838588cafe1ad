// Revocation extensions (see kq_crl_extensions.h).
#include "pki/x509/kq_crl_extensions.h"

#include <vector>

#include "base/ascii.h"
#include "base/rtl_sysutils.h"
#include "pki/x509/kq_distinguished_name.h"

namespace tavrin {

namespace {

// Appends to Names what an optional DistributionPointName CHOICE names:
// the general names of a full name, or one "Relative Name" for a name
// relative to the CRL issuer. An absent element adds nothing (an absent
// CHOICE has no alternative selected; a present one keeps its own null
// flag, so only the selection tells).
void ReadDistributionPointName(TKqLexemInfo* Element, TKqGeneralNames& Names) {
  // When no alternative is selected, GetActualLexem gives back Element itself, which the next test
  // relies on. Names is appended to and not cleared, so both callers pass a set that is still
  // empty.
  TKqLexemInfo* chosen = Element->GetActualLexem();
  if (chosen == Element) return;
  // The alternatives are told apart by their names in the template. A full name can bring several
  // general names, a relative one brings exactly one.
  if (SameTextAscii(chosen->Name, "FullName")) {
    Names.ReadFromLexem(chosen);
  } else if (SameTextAscii(chosen->Name, "NameRelativeToCRLIssuer")) {
    // The relative name is not joined to the issuer's name; only its own text is kept, and scope
    // tests compare that text.
    TKqRelativeDistinguishedName rdn;
    rdn.ReadFromLexem(chosen);
    auto name = std::make_unique<TKqGeneralName>();
    name->NameType = "Relative Name";
    name->Value = rdn.ToString();
    Names.Add(std::move(name));
  }
}

// An optional ReasonFlags element; absent: the empty set.
TKqCRLReasons ReadReasons(const TKqLexemInfo* Element) {
  return Element->GetIsNull() ? TKqCRLReasons{} : CRLReasonsFromFlags(Element->GetAsBytes());
}

// An optional BOOLEAN with DEFAULT FALSE.
bool ReadFlag(const TKqLexemInfo* Element) { return !Element->GetIsNull() && Element->GetAsBoolean(); }

const char* BooleanText(bool Flag) { return Flag ? "True" : "False"; }

// The reader of the one form the CRL number and the delta CRL indicator's
// base number share: an INTEGER, kept as upper-case hexadecimal.
auto NumberReader(std::string& Number) {
  // The returned reader writes through a reference, so the string passed in has to live until
  // DecodeWith has run it. Both callers decode with the CRL number template, which is why the base
  // number is also found under "CRLNumber".
  return [&Number](TKqASN1Compiler& c) { Number = c.GetItem("CRLNumber")->GetAsString(); };
}

}  // namespace

// ---------------------------------------------------------------------------
// TKqCRLDistributionPoint

std::unique_ptr<TKqPersistent> TKqCRLDistributionPoint::Clone() const {
  // Assign copies the contents into the new object's own name sets, so the clone shares nothing
  // with this point.
  auto copy = std::make_unique<TKqCRLDistributionPoint>();
  copy->Assign(this);
  return copy;
}

void TKqCRLDistributionPoint::Assign(const TKqPersistent* Source) {
  // The class test also accepts descendants, and it is what makes the static_cast below valid. A
  // null Source raises as well.
  if (!Source || !Source->InheritsFrom(TKqCRLDistributionPoint::StaticClassInfo())) RaiseAssignError(this, Source);
  if (Source == this) return;
  const auto* src = static_cast<const TKqCRLDistributionPoint*>(Source);
  // The name sets are filled in place and not exchanged, so references obtained earlier from the
  // getters stay valid.
  DistributionPointName->Assign(src->DistributionPointName.get());
  CRLIssuer->Assign(src->CRLIssuer.get());
  Reasons = src->Reasons;
}

// ---------------------------------------------------------------------------
// TKqCRLDistributionPointList

void TKqCRLDistributionPointList::ReadFromLexem(TKqLexemInfo& Element) {
  // The points are gathered in a local vector first. If a later element raises, the list still
  // holds its earlier points; Clear runs only once all of them have been read.
  std::vector<std::unique_ptr<TKqCRLDistributionPoint>> read;
  for (int i = 0; i < Element.GetItemCount(); ++i) {
    TKqLexemInfo* item = Element.GetItem(i);
    auto point = std::make_unique<TKqCRLDistributionPoint>();
    ReadDistributionPointName(item->FindLexem("DistributionPoint"), point->GetDistributionPointName());
    point->Reasons = ReadReasons(item->FindLexem("Reasons"));
    TKqLexemInfo* issuer = item->FindLexem("CRLIssuer");
    // Unlike the point's name, the CRL issuer is no CHOICE, so its null flag tells whether it is
    // present.
    if (!issuer->GetIsNull()) point->GetCRLIssuer().ReadFromLexem(issuer);
    read.push_back(std::move(point));
  }
  Clear();
  for (auto& point : read) Add(std::move(point));
}

std::string TKqCRLDistributionPointList::ToString() const {
  // The separator goes between points and before the reasons and the issuer, so the text does not
  // end with one.
  const std::string separator = std::string("; ") + KqExtensionLineBreak;
  std::string out;
  for (int i = 0; i < GetCount(); ++i) {
    const TKqCRLDistributionPoint& p = *GetDistributionPoint(i);
    if (i) out += separator;
    // Points are numbered from one: index 0 prints as [1]. The name, reasons and issuer parts
    // appear only when their text is not empty.
    out += "[" + std::to_string(i + 1) + "]CRL Distribution Point " + KqExtensionLineBreak;
    const std::string names = p.GetDistributionPointName().ToString();
    if (!names.empty()) out += std::string("Distribution Point Name: ") + KqExtensionLineBreak + names;
    const std::string reasons = CRLReasonsText(p.Reasons);
    if (!reasons.empty()) out += separator + "CRL Reasons=" + reasons;
    const std::string issuer = p.GetCRLIssuer().ToString();
    if (!issuer.empty()) out += separator + "CRL Issuer: " + KqExtensionLineBreak + issuer;
  }
  return out;
}

// ---------------------------------------------------------------------------
// CRL distribution points and freshest CRL

TKqCertCRLDistributionPointsExtension::TKqCertCRLDistributionPointsExtension(const std::string& OIdText,
                                                                             bool Critical, const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  // The base is built first, so GetValue already answers here. If Decode raises, no extension
  // object comes into being.
  Decode(GetValue());
}

void TKqCertCRLDistributionPointsExtension::Decode(const TBytes& Value) {
  // The points go straight into the member without a local copy, because ReadFromLexem itself
  // replaces the list only after reading every point.
  DecodeWith(asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC, Value,
             [&](TKqASN1Compiler& c) { DistributionPoints->ReadFromLexem(*c.GetItem("CRLDistributionPoints")); });
}

// ---------------------------------------------------------------------------
// CRL number and delta CRL indicator

TKqCRLNumberExtension::TKqCRLNumberExtension(const std::string& OIdText, bool Critical, const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  Decode(GetValue());
}

void TKqCRLNumberExtension::Decode(const TBytes& Value) {
  std::string number;
  // The number is read into a local, so CRLNumber keeps its earlier value if decoding raises.
  DecodeWith(asn1_CRL_NUMBER_EXTENSION_DESC, Value, NumberReader(number));
  CRLNumber = std::move(number);
}

TKqCRLDeltaIndicatorExtension::TKqCRLDeltaIndicatorExtension(const std::string& OIdText, bool Critical,
                                                             const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  Decode(GetValue());
}

void TKqCRLDeltaIndicatorExtension::Decode(const TBytes& Value) {
  std::string number;
  // The delta indicator has the same form as the CRL number, so template and reader are shared and
  // only the receiving member differs.
  DecodeWith(asn1_CRL_NUMBER_EXTENSION_DESC, Value, NumberReader(number));
  BaseCRLNumber = std::move(number);
}

// ---------------------------------------------------------------------------
// Issuing distribution point

TKqCRLIssuingDistributionPointExtension::TKqCRLIssuingDistributionPointExtension(const std::string& OIdText,
                                                                                 bool Critical,
                                                                                 const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  Decode(GetValue());
}

void TKqCRLIssuingDistributionPointExtension::Decode(const TBytes& Value) {
  // All six values are collected in locals and assigned together at the end, so an error halfway
  // cannot mix old and new limits. The starting values are those of a list that restricts nothing.
  TKqGeneralNames names;
  TKqCRLReasons reasons;
  bool indirect = false, user = false, ca = false, attribute = false;
  DecodeWith(asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC, Value, [&](TKqASN1Compiler& c) {
    // The point's name is looked up from the root and passed on even when absent; the helper then
    // adds nothing and names stays empty, which the scope test takes as not tied to a point.
    ReadDistributionPointName(c.GetRoot()->FindLexem("DistributionPoint"), names);
    reasons = ReadReasons(c.GetItem("OnlySomeReasons"));
    indirect = ReadFlag(c.GetItem("IndirectCRL"));
    user = ReadFlag(c.GetItem("OnlyContainsUserCerts"));
    ca = ReadFlag(c.GetItem("OnlyContainsCACerts"));
    attribute = ReadFlag(c.GetItem("OnlyContainsAttributeCerts"));
  });
  // The member's own set is filled from the local one, which ends with this function.
  DistributionPointName->Assign(&names);
  OnlySomeReasons = reasons;
  IndirectCRL = indirect;
  OnlyContainsUserCerts = user;
  OnlyContainsCACerts = ca;
  OnlyContainsAttributeCerts = attribute;
}

std::string TKqCRLIssuingDistributionPointExtension::ToString() const {
  // The four flags are always printed, names and reasons only when present. For a list limited to
  // user certificates with neither, the lines read: Only Contains User Certs=True, Only Contains
  // CA Certs=False, Indirect CRL=False, Only Contains Attribute Certs=False.
  const std::string separator = std::string("; ") + KqExtensionLineBreak;
  std::string out = std::string("Issuing CRL Distribution Point ") + KqExtensionLineBreak;
  const std::string names = DistributionPointName->ToString();
  if (!names.empty())
    out += std::string("Distribution Point Name: ") + KqExtensionLineBreak + names + KqExtensionLineBreak;
  out += std::string("Only Contains User Certs=") + BooleanText(OnlyContainsUserCerts) + separator;
  out += std::string("Only Contains CA Certs=") + BooleanText(OnlyContainsCACerts) + separator;
  const std::string reasons = CRLReasonsText(OnlySomeReasons);
  if (!reasons.empty()) out += "Only Some Reasons=" + reasons + separator;
  out += std::string("Indirect CRL=") + BooleanText(IndirectCRL) + separator;
  // The attribute line is always printed and comes last, so it alone has no separator after it.
  out += std::string("Only Contains Attribute Certs=") + BooleanText(OnlyContainsAttributeCerts);
  return out;
}

// ---------------------------------------------------------------------------
// Reason code

TKqCRLReasonCodeExtension::TKqCRLReasonCodeExtension(const std::string& OIdText, bool Critical,
                                                     const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  Decode(GetValue());
}

void TKqCRLReasonCodeExtension::Decode(const TBytes& Value) {
  // The code is converted in a local and stored afterwards, so a value that raises during decoding
  // does not change Reason. TKqCRL::IsRevoked hands this member to its caller when the matching
  // entry carries the extension.
  TKqCRLReason reason = crUnspecified;
  DecodeWith(asn1_CRL_REASON_EXTENSION_DESC, Value,
             [&](TKqASN1Compiler& c) { reason = CRLReasonFromOctets(c.GetItem("CRLReason")->GetAsBytes()); });
  Reason = reason;
}

// ---------------------------------------------------------------------------
// Invalidity date

TKqCRLInvalidityDateExtension::TKqCRLInvalidityDateExtension(const std::string& OIdText, bool Critical,
                                                             const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  Decode(GetValue());
}

void TKqCRLInvalidityDateExtension::Decode(const TBytes& Value) {
  // The local takes the date first, so InvalidityDate changes only when decoding went through.
  TDateTime date = 0;
  DecodeWith(asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC, Value,
             [&](TKqASN1Compiler& c) { date = c.GetItem("InvalidityDate")->GetAsDateTime(); });
  InvalidityDate = date;
}

std::string TKqCRLInvalidityDateExtension::ToString() const {
  return "Invalidity Date: " + DateTimeToStr(InvalidityDate);
}

// ---------------------------------------------------------------------------
// Certificate issuer

TKqCRLCertificateIssuerExtension::TKqCRLCertificateIssuerExtension(const std::string& OIdText, bool Critical,
                                                                   const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  Decode(GetValue());
}

void TKqCRLCertificateIssuerExtension::Decode(const TBytes& Value) {
  // The names are read into a fresh set, so decoding again replaces the earlier issuers and does
  // not add to them.
  TKqGeneralNames names;
  DecodeWith(asn1_CRL_CERTIFICATE_ISSUER_EXTENSION_DESC, Value,
             [&](TKqASN1Compiler& c) { names.ReadFromLexem(c.GetItem("CertificateIssuer")); });
  // The member's set object stays the same and only its contents change. The serial index of a
  // revocation list keeps a pointer to this set for the entry and those after it, so the extension
  // has to live as long as that index.
  CertificateIssuer->Assign(&names);
}

std::string TKqCRLCertificateIssuerExtension::ToString() const {
  return std::string("Certificate Issuer: ") + KqExtensionLineBreak + CertificateIssuer->ToString();
}

}  // namespace tavrin
