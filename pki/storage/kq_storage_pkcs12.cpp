// The storage's import of PKCS#12 files: the processor reads the file, and
// the storage adopts its keys, certificates and CRLs, skipping items it
// already holds and naming the others so that no adopted item takes a name
// that is in use or that the storage cannot keep.
#include <memory>
#include <string>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "base/rtl_streams.h"
#include "base/rtl_sysutils.h"
#include "pki/keys/kq_key.h"
#include "pki/pkcs12/kq_pkcs12.h"
#include "pki/storage/kq_storage.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_crl.h"

namespace tavrin {

namespace {

// Prefix followed by the next counter value whose name the list does not
// hold, counting on from Counter.
std::string NextFreeName(TKqStorageList& List, const std::string& Prefix, int& Counter) {
  std::string name;
  do {
    name = Prefix + std::to_string(++Counter);
  } while (List.FindItem(name));
  return name;
}

void AdoptBags(TKqStorageList& List, TKqPKCS12BagList& Bags) {
  const std::string prefix = List.GetItemNamePrefix();
  for (const auto& bag : Bags) {
    if (!bag->Item) continue;
    if (!(bag->Item->ItemClass() == List.GetItemClassType())) throw Exception("Internal Error");
    if (List.ContainsEqual(bag->Item.get())) continue;
    const std::string friendly = Trim(bag->FriendlyName);
    std::string name = friendly.empty() ? prefix + "0" : friendly;
    int counter = 0;
    if (List.FindItem(name)) name = NextFreeName(List, prefix, counter);
    bag->Item->SetItemName(name);
    try {
      List.Add(std::move(bag->Item), true);
    } catch (const EKqError& e) {
      // The name comes from the file: one the storage refuses as an item
      // name (a path, for a file storage) falls back to a prefix name. A
      // failure of anything else fails again below and propagates.
      if (e.ErrorCode != seInvalidInputArgs || name != friendly || !bag->Item) throw;
      bag->Item->SetItemName(NextFreeName(List, prefix, counter));
      List.Add(std::move(bag->Item), true);
    }
  }
}

}  // namespace

void TKqStorage::ImportFromPKCS12File(const std::string& FileName, const std::string& Password) {
  TFileStream file(FileName, fmOpenRead);
  ImportFromPKCS12Stream(file, Password);
}

void TKqStorage::ImportFromPKCS12Stream(TStream& Stream, const std::string& Password) {
  TKqPKCS12Processor processor;
  processor.ImportFromStream(Stream, Password);
  ImportFromPKCS12(processor);
}

void TKqStorage::ImportFromPKCS12(TKqPKCS12Processor& Processor) {
  AdoptBags(*GetKeys(), Processor.KeyBags);
  AdoptBags(*GetCertificates(), Processor.CertificateBags);
  AdoptBags(*GetCRLs(), Processor.CRLBags);
}

}  // namespace tavrin
