// One-line public keys against ssh-keygen: keys of every kind made at test
// time with a comment holding single and double spaces import from their
// .pub line with that comment, and the line we write for each is the .pub
// file byte for byte. Then lines without a comment, the empty comment on
// writing (read back by ssh-keygen), and what the writer refuses.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/base64.h"
#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "param_names.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_support.h"
#include "scratch_dir.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using testing::RunCommand;
using testing::ScratchDir;

const std::string kComment = "a b  c";

std::string LineOf(const TKqKey& Key, const TBytes& Blob, const std::string& Comment) {
  TMemoryStream stream;
  Key.WriteOpenSSHPublicKeyLine(stream, Blob, Comment);
  const TBytes bytes = stream.ToBytes();
  return std::string(bytes.begin(), bytes.end());
}

struct KeyKind {
  const char* Name;
  const char* KeygenArgs;
};

void PrintTo(const KeyKind& c, std::ostream* os) { *os << c.Name; }

const KeyKind kKinds[] = {
    {"rsa", "-t rsa"},
    {"dsa", "-t dsa"},
    {"ecdsa256", "-t ecdsa -b 256"},
    {"ecdsa384", "-t ecdsa -b 384"},
    {"ecdsa521", "-t ecdsa -b 521"},
    {"ed25519", "-t ed25519"},
};

// One directory of keys for the whole suite: ssh-keygen runs once per kind.
class OpenSSHPublicLine : public asn1test::PkiTest, public ::testing::WithParamInterface<KeyKind> {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<ScratchDir>();
    for (const KeyKind& kind : kKinds)
      RunCommand("ssh-keygen -q " + std::string(kind.KeygenArgs) + " -N '' -C '" + kComment + "' -f " +
                 dir_->File(kind.Name) + " < /dev/null");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static std::string PubFile(const KeyKind& Kind) { return dir_->File(std::string(Kind.Name) + ".pub"); }

  static std::unique_ptr<ScratchDir> dir_;
};

std::unique_ptr<ScratchDir> OpenSSHPublicLine::dir_;

TEST_P(OpenSSHPublicLine, ImportsWithItsCommentAndWritesThePubFileBack) {
  const std::string file = RunCommand("cat " + PubFile(GetParam()));
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(file.back(), '\n');
  TBytes blob;
  std::string comment;
  TKqKey::ParseOpenSSHPublicKeyLine(blob, file.substr(0, file.size() - 1), comment);
  EXPECT_EQ(comment, kComment);

  TKqKey key;
  key.ImportSSHPublicKey(blob);
  ASSERT_TRUE(key.Ready());
  TBytes ours;
  key.ExportSSHPublicKey(ours);
  EXPECT_EQ(LineOf(key, ours, comment), file);

  // No comment: the line ends with the blob, or with one space.
  const std::string bare = file.substr(0, file.find(' ', file.find(' ') + 1));
  for (const std::string& line : {bare, bare + " "}) {
    TBytes again;
    std::string none = "left over";
    TKqKey::ParseOpenSSHPublicKeyLine(again, line, none);
    EXPECT_EQ(again, blob) << line;
    EXPECT_EQ(none, "") << line;
  }
  // Written with an empty comment: a space before the LF, and ssh-keygen
  // still reads the key from it.
  const std::string empty = LineOf(key, ours, "");
  EXPECT_EQ(empty, bare + " \n");
  const std::string written = dir_->Write(std::string(GetParam().Name) + ".ours", empty);
  EXPECT_EQ(RunCommand("ssh-keygen -l -E sha256 -f " + written + " | cut -d' ' -f2"),
            RunCommand("ssh-keygen -l -E sha256 -f " + PubFile(GetParam()) + " | cut -d' ' -f2"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, OpenSSHPublicLine, ::testing::ValuesIn(kKinds),
                         tavrin::testing::NameFromLabel<&KeyKind::Name>());

TEST(OpenSSHPublicLineParse, SplitsAtTheFirstTwoSpacesOnly) {
  const TBytes kBytes = {0x00, 0x01, 0x02};  // "AAEC"
  const struct {
    const char* Line;
    TBytes Blob;
    const char* Comment;
  } kLines[] = {
      {"ssh-rsa AAEC  two leading spaces ", kBytes, " two leading spaces "},
      {"any-name AAEC x", kBytes, "x"},  // the name is not compared
      {"ssh-rsa", {}, ""},
      {"", {}, ""},
  };
  for (const auto& c : kLines) {
    TBytes blob = {0xFF};
    std::string comment = "left over";
    TKqKey::ParseOpenSSHPublicKeyLine(blob, c.Line, comment);
    EXPECT_EQ(blob, c.Blob) << c.Line;
    EXPECT_EQ(comment, c.Comment) << c.Line;
  }
}

TEST(OpenSSHPublicLineWrite, RefusesAnEmptyBlobAndLineBreaksInTheComment) {
  TKqKey key;
  keytest::FillRSA(key, false);
  TBytes blob;
  key.ExportSSHPublicKey(blob);
  for (const char* comment : {"two\nlines", "cr\r", "\n"}) {
    TMemoryStream stream;
    ExpectKqError(seInvalidInputArgs, [&] { key.WriteOpenSSHPublicKeyLine(stream, blob, comment); }, comment);
    EXPECT_EQ(stream.Size(), 0);
  }
  TMemoryStream stream;
  ExpectKqError(seInvalidInputArgs, [&] { key.WriteOpenSSHPublicKeyLine(stream, TBytes(), "c"); }, "empty blob");
}

}  // namespace
}  // namespace tavrin
