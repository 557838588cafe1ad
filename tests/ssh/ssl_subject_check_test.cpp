// The expected-subject check against certificates that openssl req -subj
// makes: which subjects match the configured text, and which status bits
// a mismatch, a missing certificate or a missing list adds.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "crypto/crypto_library.h"
#include "pki/pki_library.h"
#include "pki/storage/kq_storage_lists.h"
#include "pki/x509/kq_certificate.h"
#include "ssh/ssl_subject_check.h"
#include "ssl_test_files.h"

namespace tavrin {
namespace {

using ssltest::TSslTestFiles;

// Issues certificates with chosen subjects through openssl, passes them to
// CheckServerCertificateSubject and inspects the status set it leaves behind. The crypto and PKI
// libraries are started once, before the first certificate is imported. Each test supplies its own
// status set, so the bits found afterwards are the ones it seeded plus those the check added.
class SslSubjectCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CryptoLibraryStart();
    PkiLibraryStart();
  }
  // Name becomes the base name of the .key, .csr and .pem files in a directory shared by the whole
  // executable, so a repeated Name overwrites the earlier files.
  static std::unique_ptr<TKqCertificate> Certificate(const std::string& Name, const std::string& Subject) {
    auto certificate = std::make_unique<TKqCertificate>();
    certificate->ImportFromFile(TSslTestFiles::Get().IssueCertificate(Name, Subject));
    return certificate;
  }
  // Stays empty in every test; what counts is whether the check receives a list or nullptr.
  TKqCertificateList List{nullptr};
};

// Items match in any order, and S stands for ST. An extra L=Town, a missing ST or a different
// letter case fails, and so does ST=Bayside, although it begins with the expected Bay.
TEST_F(SslSubjectCheckTest, SubjectMustHoldExactlyTheExpectedItems) {
  struct Case {
    const char* Name;
    const char* Subject;
    const char* Expected;
    bool Match;
  } cases[] = {
      {"same", "/CN=db/O=Org/ST=Bay", "CN=db, O=Org, ST=Bay", true},
      {"reordered", "/ST=Bay/CN=db/O=Org", "CN=db, O=Org, ST=Bay", true},
      {"short_state", "/CN=db/O=Org/ST=Bay", "O=Org,S=Bay,CN=db", true},
      {"case_differs", "/CN=DB/O=Org/ST=Bay", "CN=db, O=Org, ST=Bay", false},
      {"fourth_item", "/CN=db/O=Org/ST=Bay/L=Town", "CN=db, O=Org, ST=Bay", false},
      {"item_missing", "/CN=db/O=Org", "CN=db, O=Org, ST=Bay", false},
      {"value_differs", "/CN=db/O=Org/ST=Bayside", "CN=db, O=Org, ST=Bay", false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TKqCertificate> certificate = Certificate(std::string("subject_") + c.Name, c.Subject);
    TKqCertificateStatusSet errors;
    CheckServerCertificateSubject(c.Expected, certificate.get(), &List, errors);
    EXPECT_EQ(errors.Contains(csInvalidSubjectName), !c.Match) << c.Name;
    // Nothing else is ever added.
    errors.Exclude(csInvalidSubjectName);
    EXPECT_TRUE(errors.Empty()) << c.Name;
  }
}

TEST_F(SslSubjectCheckTest, OnlyAddsToTheStatus) {
  std::unique_ptr<TKqCertificate> certificate = Certificate("subject_other", "/CN=other");
  // Seeded with an unrelated bit, so a check that reset the set would be noticed.
  TKqCertificateStatusSet errors{csExpired};
  CheckServerCertificateSubject("", certificate.get(), &List, errors);
  // An empty expected text adds nothing, even with neither a certificate nor a list.
  CheckServerCertificateSubject("", nullptr, nullptr, errors);
  EXPECT_EQ(errors, TKqCertificateStatusSet{csExpired});

  CheckServerCertificateSubject("CN=db", nullptr, &List, errors);
  EXPECT_EQ(errors, (TKqCertificateStatusSet{csExpired, csInvalidSubjectName}));

  TKqCertificateStatusSet noList;
  // The subject matches here, so the one bit that appears comes from the missing list alone.
  CheckServerCertificateSubject("CN=other", certificate.get(), nullptr, noList);
  EXPECT_EQ(noList, TKqCertificateStatusSet{csUnknownCriticalExtension});

  TKqCertificateStatusSet matched{csExpired};
  CheckServerCertificateSubject("CN=other", certificate.get(), &List, matched);
  EXPECT_EQ(matched, TKqCertificateStatusSet{csExpired});
}

}  // namespace
}  // namespace tavrin
