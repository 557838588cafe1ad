// Fuzz target: CMS messages as a file or a peer hands them over: signed
// data (its certificates, every signer info, then each signature verified
// with the certificate the message carries for it, and written back) and
// enveloped data (its recipient infos and encrypted content), from DER or,
// through the transfer decoding, from PEM and S/MIME text.
//
// Input: byte 0 picks the kind (bit 0: signed or enveloped; bit 1: the
// text forms decoded first); the rest is the message.
#include <cstddef>
#include <cstdint>

#include "fuzz_pki_common.h"
#include "pki/cms/kq_cms_enveloped_data.h"
#include "pki/cms/kq_cms_processor.h"
#include "pki/cms/kq_cms_recipient_info.h"
#include "pki/cms/kq_cms_signed_data.h"
#include "pki/cms/kq_cms_signer_info.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::StartPki();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  static const char* const kName = "cms";
  TInput in(Data, Size);
  const uint8_t mode = in.Byte();
  TBytes message = in.TakeRest();
  if ((mode & 2) != 0 && !Step(kName, [&] { message = TKqCMSProcessor::DecodeBytes(message); })) return 0;
  if ((mode & 1) == 0) {
    TKqCMSSignedData signedData;
    if (!Step(kName, [&] { signedData.Decode(message); })) return 0;
    TKqCMSSignatures& signatures = signedData.GetSignatures();
    for (int i = 0; i < signatures.GetCount(); ++i) {
      TKqCMSSignature* s = signatures.GetItem(i);
      Step(kName, [&] { s->Verify(); });
      Step(kName, [&] { (void)s->Encode(); });
    }
  } else {
    TKqCMSEnvelopedData enveloped;
    if (!Step(kName, [&] { enveloped.Decode(message); })) return 0;
    Step(kName, [&] { (void)enveloped.GetEncryptedSize(); });
    TKqCMSRecipientInfos& infos = enveloped.GetRecipientInfos();
    for (int i = 0; i < infos.GetCount(); ++i) (void)infos.GetItem(i);
  }
  return 0;
}
