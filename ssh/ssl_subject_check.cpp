// The expected-subject check: both sides become sorted lists of trimmed
// attribute=value items and must be equal.
#include "ssh/ssl_subject_check.h"

#include <algorithm>
#include <vector>

#include "base/ascii.h"
#include "base/cr_functions.h"
#include "base/rtl_sysutils.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_distinguished_name.h"

namespace tavrin {

namespace {

// The trimmed parts of Text between Delimiter bytes, Adjust applied to
// each, sorted without regard to letter case.
template <class F>
std::vector<std::string> SortedItems(const std::string& Text, char Delimiter, F Adjust) {
  std::vector<std::string> items;
  for (const std::string& item : SplitString(Text, std::string(1, Delimiter))) items.push_back(Adjust(Trim(item)));
  std::stable_sort(items.begin(), items.end(),
                   [](const std::string& A, const std::string& B) { return CompareTextAscii(A, B) < 0; });
  return items;
}

}  // namespace

void CheckServerCertificateSubject(const std::string& Expected, TKqCertificate* RemoteCertificate,
                                   TKqCertificateList* CertificateList, TKqCertificateStatusSet& Errors) {
  if (Expected.empty()) return;
  if (!RemoteCertificate) {
    Errors.Include(csInvalidSubjectName);
    return;
  }
  if (!CertificateList) {
    Errors.Include(csUnknownCriticalExtension);
    return;
  }
  const auto same = [](std::string Item) { return Item; };
  // The subject text writes the state attribute by its short name S.
  const auto shortState = [](std::string Item) { return Item.rfind("ST=", 0) == 0 ? Item.erase(1, 1) : Item; };
  if (SortedItems(RemoteCertificate->GetSubjectName()->ToString(), ';', same) !=
      SortedItems(Expected, ',', shortState))
    Errors.Include(csInvalidSubjectName);
}

}  // namespace tavrin
