// Fuzz target: a PKCS#12 file as a user hands it over: the PFX, its MAC
// (the passphrase "fuzz", then the empty passphrase in both forms), the
// safes plain, password-encrypted, signed or enveloped, every bag
// (certificates, CRLs, keys plain and shrouded, nested safe contents) and
// the pairing of keys with certificates.
//
// Input: the file's bytes. Encrypted seeds use the passphrase "fuzz".
#include <cstddef>
#include <cstdint>

#include "base/rtl_streams.h"
#include "fuzz_pki_common.h"
#include "pki/pkcs12/kq_pkcs12.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::StartPki();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  static const char* const kName = "pkcs12";
  for (const char* password : {"fuzz", ""}) {
    TMemoryStream in;
    if (Size > 0) in.WriteBuffer(Data, static_cast<int64_t>(Size));
    in.SetPosition(0);
    TKqPKCS12Processor p12;
    if (Step(kName, [&] { p12.ImportFromStream(in, password); })) break;
  }
  return 0;
}
