// Fuzz target: an X.509 certificate as a peer or a file hands it over,
// PEM or DER (ImportFromStream picks), then every part a chain check
// reads: names, validity, serial, signature algorithm and value, each
// extension, the public key (RSA, RSASSA-PSS, DSA, EC, Curve25519) and the
// self-signature check, and the DER written back, which must read again.
//
// Input: the certificate file's bytes.
#include <cstddef>
#include <cstdint>

#include "base/rtl_streams.h"
#include "fuzz_pki_common.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_distinguished_name.h"
#include "pki/x509/kq_extensions.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::StartPki();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  static const char* const kName = "x509_certificate";
  TMemoryStream in;
  if (Size > 0) in.WriteBuffer(Data, static_cast<int64_t>(Size));
  in.SetPosition(0);
  TKqCertificate cert;
  if (!Step(kName, [&] { cert.ImportFromStream(in); })) return 0;
  Step(kName, [&] { (void)cert.GetSubjectDisplayName(); });
  Step(kName, [&] { (void)cert.GetIssuerDisplayName(); });
  Step(kName, [&] {
    TKqDistinguishedName* n = cert.GetSubjectName();
    for (int i = 0; n && i < n->GetCount(); ++i) (void)n->GetValue(i);
  });
  Step(kName, [&] { (void)cert.GetNotBefore(); });
  Step(kName, [&] { (void)cert.GetNotAfter(); });
  Step(kName, [&] { (void)cert.GetSerialNumber(); });
  Step(kName, [&] { (void)cert.GetVersion(); });
  Step(kName, [&] { (void)cert.GetSignatureAlgorithm(); });
  Step(kName, [&] { (void)cert.GetSignatureValue(); });
  Step(kName, [&] { (void)cert.GetExtensions(); });
  Step(kName, [&] { (void)cert.GetCRLDistributionPoints(); });
  Step(kName, [&] { (void)cert.GetSubjectKeyIdentifier(); });
  Step(kName, [&] { (void)cert.GetKey(); });
  Step(kName, [&] { (void)cert.GetKeyIsRSASSAPSS(); });
  Step(kName, [&] { (void)cert.GetIsSelfSigned(); });
  Step(kName, [&] {
    TMemoryStream out;
    cert.ExportToStream(out, cfCER);
    out.SetPosition(0);
    TKqCertificate again;
    again.ImportFromStream(out);
    if (again.GetRawData() != cert.GetRawData()) Broken(kName, "the written DER reads back different");
  });
  return 0;
}
