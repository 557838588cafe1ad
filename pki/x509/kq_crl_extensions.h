// The extensions that concern revocation: where a certificate's revocation
// lists are published (CRL distribution points, freshest CRL), the list's
// own numbering and scope (CRL number, delta CRL indicator, issuing
// distribution point), and the reason, date and issuer of one revoked entry.
// Each decodes its value in its constructor with one template of the
// catalogue and renders a text.
// Invariants (from the base): the typed fields describe Value, and a value
// that does not decode raises EKqError 122 without changing them. A
// distribution point name given relative to the CRL issuer is kept as one
// general name of kind "Relative Name" whose text is the RDN's text.
#pragma once

#include <memory>
#include <string>

#include "base/rtl_datetime.h"
#include "pki/asn1/asn1_lexems.h"
#include "pki/x509/kq_certificate_extension.h"
#include "pki/x509/kq_general_name.h"
#include "pki/x509/kq_persistent_list.h"

namespace tavrin {

class TKqCRLDistributionPoint : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqCRLDistributionPoint, TKqPersistent)

  TKqCRLDistributionPoint() = default;
  TKqCRLDistributionPoint(const TKqCRLDistributionPoint&) = delete;
  TKqCRLDistributionPoint& operator=(const TKqCRLDistributionPoint&) = delete;

  std::unique_ptr<TKqPersistent> Clone() const override;
  // Names, reasons and CRL issuer of another point; a null Source or
  // another class raises EKqError 6.
  void Assign(const TKqPersistent* Source) override;

  TKqGeneralNames& GetDistributionPointName() noexcept { return *DistributionPointName; }
  const TKqGeneralNames& GetDistributionPointName() const noexcept { return *DistributionPointName; }
  TKqGeneralNames& GetCRLIssuer() noexcept { return *CRLIssuer; }
  const TKqGeneralNames& GetCRLIssuer() const noexcept { return *CRLIssuer; }

  TKqCRLReasons Reasons;

 private:
  std::unique_ptr<TKqGeneralNames> DistributionPointName = std::make_unique<TKqGeneralNames>();
  std::unique_ptr<TKqGeneralNames> CRLIssuer = std::make_unique<TKqGeneralNames>();
};

class TKqCRLDistributionPointList : public TKqTypedPersistentList<TKqCRLDistributionPoint> {
 public:
  TAVRIN_CLASS(TKqCRLDistributionPointList, TKqPersistentObjectList)

  TKqCRLDistributionPoint* GetDistributionPoint(int Index) const { return Item(Index); }
  // A null Point raises EKqError 2 and changes nothing.
  void SetDistributionPoint(int Index, std::unique_ptr<TKqCRLDistributionPoint>&& Point) {
    SetTypedItem(Index, std::move(Point));
  }

  // Replaces the list by the items of a "CRLDistributionPoints" array.
  void ReadFromLexem(TKqLexemInfo& Element);
  // "[i]CRL Distribution Point " CR LF, then the names, "CRL Reasons=" and
  // "CRL Issuer: " parts that are not empty; points separated by "; " CR LF.
  std::string ToString() const;
};

// 2.5.29.31; the freshest CRL (2.5.29.46) has the same form.
class TKqCertCRLDistributionPointsExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCertCRLDistributionPointsExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertCRLDistributionPointsExtension)

  TKqCertCRLDistributionPointsExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  std::string ToString() const override { return DistributionPoints->ToString(); }

  const TKqCRLDistributionPointList& GetDistributionPoints() const noexcept { return *DistributionPoints; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  std::unique_ptr<TKqCRLDistributionPointList> DistributionPoints = std::make_unique<TKqCRLDistributionPointList>();
};

class TKqCertFreshestCRLExtension : public TKqCertCRLDistributionPointsExtension {
 public:
  TAVRIN_CLASS(TKqCertFreshestCRLExtension, TKqCertCRLDistributionPointsExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertFreshestCRLExtension)
  using TKqCertCRLDistributionPointsExtension::TKqCertCRLDistributionPointsExtension;
};

class TKqCRLNumberExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCRLNumberExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCRLNumberExtension)

  TKqCRLNumberExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  std::string ToString() const override { return "CRL Number: " + CRLNumber; }

  // Upper-case hexadecimal of the INTEGER's content octets.
  const std::string& GetCRLNumber() const noexcept { return CRLNumber; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  std::string CRLNumber;
};

// The delta CRL indicator: the number of the base CRL a delta CRL updates.
class TKqCRLDeltaIndicatorExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCRLDeltaIndicatorExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCRLDeltaIndicatorExtension)

  TKqCRLDeltaIndicatorExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  std::string ToString() const override { return "Base CRL Number: " + BaseCRLNumber; }

  // Upper-case hexadecimal of the INTEGER's content octets.
  const std::string& GetBaseCRLNumber() const noexcept { return BaseCRLNumber; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  std::string BaseCRLNumber;
};

class TKqCRLIssuingDistributionPointExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCRLIssuingDistributionPointExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCRLIssuingDistributionPointExtension)

  TKqCRLIssuingDistributionPointExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  // "Issuing CRL Distribution Point " CR LF, the names when there are any,
  // every flag as "True" or "False", "Only Some Reasons=" when there are
  // reasons; parts separated by "; " CR LF.
  std::string ToString() const override;

  const TKqGeneralNames& GetDistributionPointName() const noexcept { return *DistributionPointName; }
  TKqCRLReasons GetOnlySomeReasons() const noexcept { return OnlySomeReasons; }
  // False when absent.
  bool GetIndirectCRL() const noexcept { return IndirectCRL; }
  bool GetOnlyContainsUserCerts() const noexcept { return OnlyContainsUserCerts; }
  bool GetOnlyContainsCACerts() const noexcept { return OnlyContainsCACerts; }
  bool GetOnlyContainsAttributeCerts() const noexcept { return OnlyContainsAttributeCerts; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  std::unique_ptr<TKqGeneralNames> DistributionPointName = std::make_unique<TKqGeneralNames>();
  TKqCRLReasons OnlySomeReasons;
  bool IndirectCRL = false;
  bool OnlyContainsUserCerts = false;
  bool OnlyContainsCACerts = false;
  bool OnlyContainsAttributeCerts = false;
};

class TKqCRLReasonCodeExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCRLReasonCodeExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCRLReasonCodeExtension)

  TKqCRLReasonCodeExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  std::string ToString() const override { return std::string("CRL Reason: ") + CRLReasonName(Reason); }

  // An unknown value reads as crUnspecified.
  TKqCRLReason GetReason() const noexcept { return Reason; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  TKqCRLReason Reason = crUnspecified;
};

class TKqCRLInvalidityDateExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCRLInvalidityDateExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCRLInvalidityDateExtension)

  TKqCRLInvalidityDateExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  // "Invalidity Date: " and the date in the process's default text form.
  std::string ToString() const override;

  // UTC as written, no zone conversion.
  TDateTime GetInvalidityDate() const noexcept { return InvalidityDate; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  TDateTime InvalidityDate = 0;
};

// The certificate issuer of an entry of an indirect CRL.
class TKqCRLCertificateIssuerExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCRLCertificateIssuerExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCRLCertificateIssuerExtension)

  TKqCRLCertificateIssuerExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  // "Certificate Issuer: " CR LF and the names' texts joined by "; ".
  std::string ToString() const override;

  const TKqGeneralNames& GetCertificateIssuer() const noexcept { return *CertificateIssuer; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  std::unique_ptr<TKqGeneralNames> CertificateIssuer = std::make_unique<TKqGeneralNames>();
};

}  // namespace tavrin
