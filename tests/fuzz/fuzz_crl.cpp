// Fuzz target: a certificate revocation list as a distribution point or a
// file hands it over, PEM or DER, then what the revocation check reads:
// version, issuer, update times, signature, the list's extensions and every
// entry with its own extensions, and the DER written back, which must read
// again.
//
// Input: the list's bytes.
#include <cstddef>
#include <cstdint>

#include "base/rtl_streams.h"
#include "fuzz_pki_common.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_crl.h"
#include "pki/x509/kq_revoked_certificate.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::StartPki();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  static const char* const kName = "crl";
  TMemoryStream in;
  if (Size > 0) in.WriteBuffer(Data, static_cast<int64_t>(Size));
  in.SetPosition(0);
  TKqCRL crl;
  if (!Step(kName, [&] { crl.ImportFromStream(in); })) return 0;
  Step(kName, [&] { (void)crl.GetVersion(); });
  Step(kName, [&] { (void)crl.GetIssuer(); });
  Step(kName, [&] { (void)crl.GetThisUpdate(); });
  Step(kName, [&] { (void)crl.GetNextUpdate(); });
  Step(kName, [&] { (void)crl.GetSignatureAlgorithm(); });
  Step(kName, [&] { (void)crl.GetSignatureValue(); });
  Step(kName, [&] { (void)crl.GetCrlExtensions(); });
  Step(kName, [&] {
    TKqRevokedCertificates* list = crl.GetRevokedCertificates();
    for (int i = 0; list && i < list->GetCount(); ++i) (void)list->GetRevokedCertificate(i)->GetCrlEntryExtensions();
  });
  Step(kName, [&] {
    TMemoryStream out;
    crl.ExportToStream(out, cfCER);
    out.SetPosition(0);
    TKqCRL again;
    again.ImportFromStream(out);
    if (again.GetRawData() != crl.GetRawData()) Broken(kName, "the written DER reads back different");
  });
  return 0;
}
