// PuTTY private key files against puttygen and python3-cryptography: keys
// made by ssh-keygen are written by puttygen as version 2 and version 3
// files, plain and under a passphrase (version 3 with each Argon2 variant),
// and each imports as the key puttygen's own OpenSSH export of that file
// holds, as the oracle reads its numbers. Then the header rules (letter
// case, "none" files, a non-ASCII comment, the public blob deciding the key
// type), files whose halves belong to different keys (MAC recomputed by the
// oracle, so only the key check can refuse them), the errors, and Argon2
// work above the limits refused before any is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/clr_exceptions.h"
#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "crypto/ec/ec_cryptography.h"
#include "crypto/ec/ec_x25519.h"
#include "param_names.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/keys/argon2.h"
#include "pki/keys/key_derivation.h"
#include "pki/keys/kq_key.h"
#include "pki/keys/kq_key_support.h"
#include "source_dir.h"

namespace tavrin {
namespace {

using asn1test::SplitLines;
using keytest::HexOf;
using testing::RunCommand;
using testing::ScratchDir;

using Fields = std::map<std::string, std::string>;

const std::string kPassphrase = "p\xc3\xa4ss phrase";  // UTF-8, a blank

struct KeyKind {
  const char* Name;
  const char* KeygenArgs;
  TKqAsymmetricAlgorithm Algorithm;
};

const KeyKind kKinds[] = {
    {"rsa", "-t rsa -b 2048", aaRSA},      {"dsa", "-t dsa", aaDSA},
    {"nistp256", "-t ecdsa -b 256", aaEC}, {"nistp384", "-t ecdsa -b 384", aaEC},
    {"nistp521", "-t ecdsa -b 521", aaEC}, {"ed25519", "-t ed25519", aaEC},
};

struct FileForm {
  const char* Name;
  bool Encrypted;
  const char* Params;  // puttygen --ppk-param, empty for its defaults
};

const FileForm kForms[] = {
    {"v2_plain", false, "version=2"},
    {"v2_passphrase", true, "version=2"},
    {"v3_plain", false, ""},
    {"v3_argon2id_default", true, ""},
    {"v3_argon2i", true, "kdf=argon2i,memory=8192,passes=21,parallelism=1"},
    {"v3_argon2d", true, "kdf=argon2d,memory=8192,passes=21,parallelism=1"},
};

void PrintTo(const KeyKind& k, std::ostream* os) { *os << k.Name; }
void PrintTo(const FileForm& f, std::ostream* os) { *os << f.Name; }

std::string Quoted(const std::string& Text) { return "'" + Text + "'"; }

std::string ReadText(const std::string& Path) {
  std::ifstream f(Path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// "name=value" lines of an oracle command.
Fields Oracle(const std::string& Args) {
  Fields fields;
  const std::string out =
      RunCommand("/usr/bin/python3 " + testing::SourceDir() + "/tests/pki/keyfiles/putty_key_oracle.py " + Args);
  for (const std::string& line : SplitLines(out))
    if (const size_t eq = line.find('='); eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
  return fields;
}

// Our key's numbers under the oracle's names.
Fields KeyNumbers(const TKqKey& Key) {
  Fields n;
  const auto put = [&n](const char* Name, const TBigInteger* Value) {
    if (Value) n[Name] = HexOf(*Value);
  };
  switch (Key.GetAlgorithm()) {
    case aaRSA: {
      const TKqRSAData& r = Key.RSAData();
      put("n", r.N.get()), put("e", r.E.get()), put("d", r.D.get());
      put("p", r.P.get()), put("q", r.Q.get()), put("u", r.U.get());
      break;
    }
    case aaDSA: {
      const TKqDSAData& d = Key.DSAData();
      put("p", d.P.get()), put("q", d.Q.get()), put("g", d.G.get()), put("y", d.Y.get()), put("x", d.X.get());
      break;
    }
    case aaEC: {
      const TKqECData& ec = Key.ECData();
      if (const auto* point = dynamic_cast<const TKqECPointX25519*>(ec.PublicPoint.get())) {
        n["public"] = BytesToHex(TBytes(point->Value.begin(), point->Value.end()));
        if (const auto* seed = dynamic_cast<const T32BytesField*>(ec.PrivateKey.get()))
          n["private"] = BytesToHex(seed->GetBytes());
      } else if (const auto* point = dynamic_cast<const TKqECPointBI*>(ec.PublicPoint.get())) {
        put("x", point->X.get()), put("y", point->Y.get());
        put("d", dynamic_cast<const TBigInteger*>(ec.PrivateKey.get()));
      }
      break;
    }
  }
  return n;
}

// Every "Name: value" line through Edit (name, value, and the line, which
// Edit may replace whole); blob lines are passed over.
template <class Edit>
std::string EditHeaders(const std::string& Text, Edit&& Change) {
  std::string out;
  for (const std::string& line : SplitLines(Text)) {
    std::string result = line;
    if (const size_t colon = line.find(": "); colon != std::string::npos)
      Change(line.substr(0, colon), line.substr(colon + 2), result);
    if (!result.empty()) out += result + "\n";
  }
  return out;
}

std::string SetHeader(const std::string& Text, const std::string& Name, const std::string& Value) {
  return EditHeaders(Text, [&](const std::string& N, const std::string&, std::string& Line) {
    if (N == Name) Line = N + ": " + Value;
  });
}

// One set of keys for every test of the file, made on first use: ssh-keygen
// and puttygen run once per key and form; "other_" keys are a second key of
// each kind.
class PuTTYKeyFiles : public asn1test::PkiTest {
 protected:
  static const ScratchDir& Dir() {
    static const std::unique_ptr<ScratchDir> dir = [] {
      auto d = std::make_unique<ScratchDir>();
      d->Write("pw", kPassphrase + "\n");
      for (const KeyKind& kind : kKinds) {
        const std::string k = kind.Name;
        for (const std::string& name : {k, "other_" + k}) {
          RunCommand("ssh-keygen -q " + std::string(kind.KeygenArgs) + " -N '' -C " + k + "-key -f " + d->File(name) +
                     " < /dev/null");
          RunCommand("puttygen " + d->File(name) + " -O private -o " + d->File(name + ".v3_plain.ppk") +
                     " --new-passphrase /dev/null");
        }
        for (const FileForm& form : kForms) MakeFile(*d, k, form, "");
      }
      return d;
    }();
    return *dir;
  }

  static std::string F(const std::string& Name) { return Dir().File(Name); }
  static std::string PPK(const std::string& Kind, const FileForm& Form) { return F(Kind + "." + Form.Name + ".ppk"); }
  // puttygen's file of the key Kind in Form, with Comment when one is given.
  static std::string MakeFile(const ScratchDir& D, const std::string& Kind, const FileForm& Form,
                              const std::string& Comment) {
    const std::string base = D.File(Kind + "." + Form.Name);
    const std::string out = Comment.empty() ? base + ".ppk" : base + ".commented.ppk";
    std::string cmd = "puttygen " + D.File(Kind) + " -O private -o " + out + " --new-passphrase " +
                      (Form.Encrypted ? D.File("pw") : "/dev/null");
    if (*Form.Params) cmd += " --ppk-param " + std::string(Form.Params);
    if (!Comment.empty()) cmd += " -C " + Quoted(Comment);
    RunCommand(cmd);
    return out;
  }
  // The key of File as puttygen's unencrypted OpenSSH export of it holds it.
  static Fields ExportedNumbers(const std::string& File, bool Encrypted) {
    const std::string out = File + ".openssh";
    RunCommand("puttygen " + File + (Encrypted ? " --old-passphrase " + F("pw") : "") +
               " -O private-openssh --new-passphrase /dev/null -o " + out);
    return Oracle("numbers " + out);
  }
  // Text written to a file of the scratch directory.
  static std::string WriteFile(const std::string& Name, const std::string& Text) { return Dir().Write(Name, Text); }

  static void ExpectImportError(TKqErrorCode Code, const std::string& File, const std::string& Passphrase,
                                const std::string& What) {
    TKqKey key;
    std::string comment = "stale";
    asn1test::ExpectKqError(
        Code, [&] { key.ImportFromFile(File, Passphrase, comment); }, What);
    EXPECT_FALSE(key.Ready()) << What;
    EXPECT_EQ(comment, "") << What;
  }
};

const FileForm& Form(const char* Name) {
  return *std::find_if(std::begin(kForms), std::end(kForms),
                       [&](const FileForm& f) { return std::string(f.Name) == Name; });
}

class PuTTYPuttygenFile : public PuTTYKeyFiles, public ::testing::WithParamInterface<std::tuple<KeyKind, FileForm>> {};

TEST_P(PuTTYPuttygenFile, ImportsAsPuttygensExportWithItsComment) {
  const auto& [kind, form] = GetParam();
  const std::string file = PPK(kind.Name, form);
  const Fields expected = ExportedNumbers(file, form.Encrypted);
  ASSERT_FALSE(expected.empty());
  TKqKey key;
  std::string comment;
  key.ImportFromFile(file, form.Encrypted ? kPassphrase : "", comment);
  ASSERT_TRUE(key.Ready());
  EXPECT_TRUE(key.GetIsPrivate());
  EXPECT_EQ(key.GetAlgorithm(), kind.Algorithm);
  EXPECT_EQ(comment, std::string(kind.Name) + "-key");
  EXPECT_EQ(KeyNumbers(key), expected);
}

INSTANTIATE_TEST_SUITE_P(Files, PuTTYPuttygenFile,
                         ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::ValuesIn(kForms)),
                         [](const ::testing::TestParamInfo<std::tuple<KeyKind, FileForm>>& Info) {
                           return std::string(std::get<0>(Info.param).Name) + "_" + std::get<1>(Info.param).Name;
                         });

// The public blob of another key of the same kind, under a MAC the oracle
// computed for it: the MAC holds, so only the check of the private half
// against the public one can refuse the file.
class PuTTYMismatchedHalves : public PuTTYKeyFiles, public ::testing::WithParamInterface<KeyKind> {};

TEST_P(PuTTYMismatchedHalves, PublicBlobOfAnotherKeyIsRefused) {
  const std::string k = GetParam().Name;
  const std::string source = F(k + ".v3_plain.ppk");
  const std::string same = F(k + ".same.ppk");
  Oracle("remac " + source + " " + same);
  TKqKey key;
  key.ImportFromFile(same, "");
  EXPECT_TRUE(key.Ready()) << "the oracle's MAC is the file's own";

  const std::string mixed = F(k + ".mixed.ppk");
  Oracle("remac " + source + " " + mixed + " public-from=" + F("other_" + k + ".v3_plain.ppk"));
  ExpectImportError(seBrokenKey, mixed, "", k);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PuTTYMismatchedHalves, ::testing::ValuesIn(kKinds),
                         tavrin::testing::NameFromLabel<&KeyKind::Name>());

TEST_F(PuTTYKeyFiles, PassphraseErrors) {
  for (const char* form : {"v2_passphrase", "v3_argon2i"}) {
    const std::string file = PPK("nistp256", Form(form));
    ExpectImportError(seBrokenKey, file, "wrong", std::string(form) + " wrong passphrase");
    ExpectImportError(sePasswordNotSpecified, file, "", std::string(form) + " empty passphrase");
  }
}

struct TextVariant {
  const char* Name;
  std::string (*Change)(const std::string& Text);
};

const TextVariant kAcceptedVariants[] = {
    {"header_names_in_lower_case",
     [](const std::string& T) {
       return EditHeaders(T, [](std::string Name, const std::string& Value, std::string& Line) {
         for (char& c : Name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         Line = Name + ": " + Value;
       });
     }},
    {"cr_lf_line_ends",
     [](const std::string& T) {
       std::string out;
       for (const std::string& line : SplitLines(T)) out += line + "\r\n";
       return out;
     }},
    {"blanks_around_names_and_values",
     [](const std::string& T) {
       return EditHeaders(T, [](const std::string& Name, const std::string& Value, std::string& Line) {
         // The first line stays as it is: it alone tells the import the format.
         if (Name.rfind("PuTTY-", 0) != 0) Line = " \t" + Name + " :  " + Value + " \t";
       });
     }},
};

TEST_F(PuTTYKeyFiles, HeaderLayoutVariantsImportTheSameKey) {
  const std::string source = PPK("nistp256", Form("v3_argon2i"));
  TKqKey original;
  original.ImportFromFile(source, kPassphrase);
  ASSERT_TRUE(original.Ready());
  for (const TextVariant& v : kAcceptedVariants) {
    const std::string text = v.Change(ReadText(source));
    ASSERT_NE(text, ReadText(source)) << v.Name;
    TKqKey key;
    std::string comment;
    key.ImportFromFile(WriteFile(std::string(v.Name) + ".ppk", text), kPassphrase, comment);
    ASSERT_TRUE(key.Ready()) << v.Name;
    EXPECT_EQ(KeyNumbers(key), KeyNumbers(original)) << v.Name;
    EXPECT_EQ(comment, "nistp256-key") << v.Name;
  }
}

// Unencrypted files take any passphrase; version 3 ones carry no Argon2
// headers at all.
TEST_F(PuTTYKeyFiles, UnencryptedFilesIgnoreThePassphrase) {
  const std::string v3 = ReadText(PPK("rsa", Form("v3_plain")));
  EXPECT_EQ(v3.find("Argon2"), std::string::npos) << v3;
  EXPECT_EQ(v3.find("Key-Derivation"), std::string::npos) << v3;
  for (const char* form : {"v2_plain", "v3_plain"})
    for (const std::string& passphrase : {std::string(), std::string("anything"), kPassphrase}) {
      TKqKey key;
      key.ImportFromFile(PPK("rsa", Form(form)), passphrase);
      EXPECT_TRUE(key.Ready() && key.GetIsPrivate()) << form << " with '" << passphrase << "'";
    }
}

// The MAC covers the comment by its byte count: a comment of non-ASCII
// characters only verifies when counted in UTF-8 bytes.
TEST_F(PuTTYKeyFiles, NonAsciiCommentIsReturnedAndVerified) {
  const std::string commentText = "k\xc3\xb6mment \xe2\x82\xac \xf0\x9f\x94\x91";
  for (const char* form : {"v2_plain", "v2_passphrase", "v3_plain", "v3_argon2i"}) {
    const FileForm& f = Form(form);
    const std::string file = MakeFile(Dir(), "ed25519", f, commentText);
    TKqKey key;
    std::string comment;
    key.ImportFromFile(file, f.Encrypted ? kPassphrase : "", comment);
    EXPECT_TRUE(key.Ready()) << form;
    EXPECT_EQ(comment, commentText) << form;
  }
}

TEST_F(PuTTYKeyFiles, PublicBlobDecidesTheKeyType) {
  const std::string file = F("ed25519.as_rsa.ppk");
  Oracle("remac " + PPK("ed25519", Form("v3_plain")) + " " + file + " type=ssh-rsa");
  ASSERT_EQ(ReadText(file).rfind("PuTTY-User-Key-File-3: ssh-rsa\n", 0), 0u);
  TKqKey key;
  key.ImportFromFile(file, "");
  ASSERT_TRUE(key.Ready());
  EXPECT_EQ(key.GetAlgorithm(), aaEC);
  EXPECT_EQ(KeyNumbers(key), ExportedNumbers(PPK("ed25519", Form("v3_plain")), false));
}

struct FileError {
  const char* Name;
  const char* FormName;
  TKqErrorCode Code;
  // The file's text changed into the faulty one.
  std::string (*Break)(const std::string& Text);
};

const FileError kFileErrors[] = {
    {"public_lines_0", "v3_plain", seBrokenKey, [](const std::string& T) { return SetHeader(T, "Public-Lines", "0"); }},
    {"public_lines_not_a_number", "v3_plain", seBrokenKey,
     [](const std::string& T) { return SetHeader(T, "Public-Lines", "three"); }},
    {"public_lines_beyond_the_file", "v2_plain", seBrokenKey,
     [](const std::string& T) { return SetHeader(T, "Public-Lines", "999"); }},
    {"private_lines_removed", "v3_plain", seBrokenKey,
     [](const std::string& T) {
       // The header, its lines and the MAC: what a file cut short leaves.
       return T.substr(0, T.find("Private-Lines:"));
     }},
    {"private_lines_removed_mac_kept", "v2_plain", seBrokenKey,
     [](const std::string& T) {
       const size_t from = T.find("Private-Lines:");
       return T.substr(0, from) + T.substr(T.find("Private-MAC:"));
     }},
    {"mac_changed", "v3_plain", seBrokenKey,
     [](const std::string& T) {
       std::string t = T;
       char& digit = t[t.find("Private-MAC: ") + 13];
       digit = digit == '0' ? '1' : '0';
       return t;
     }},
    {"key_derivation_argon2x", "v3_argon2i", seUnsupportedKeyEncryption,
     [](const std::string& T) { return SetHeader(T, "Key-Derivation", "Argon2x"); }},
    {"unknown_cipher", "v2_passphrase", seInvalidCipherAlgorithm,
     [](const std::string& T) { return SetHeader(T, "Encryption", "aes999-cbc"); }},
    {"encryption_header_missing", "v2_passphrase", seInvalidCipherAlgorithm,
     [](const std::string& T) {
       return EditHeaders(T, [](const std::string& N, const std::string&, std::string& Line) {
         if (N == "Encryption") Line.clear();
       });
     }},
};

TEST_F(PuTTYKeyFiles, DamagedFilesGiveTheirErrors) {
  for (const FileError& e : kFileErrors) {
    const FileForm& form = Form(e.FormName);
    const std::string text = e.Break(ReadText(PPK("nistp256", form)));
    const std::string file = WriteFile(std::string(e.Name) + ".ppk", text);
    ExpectImportError(e.Code, file, form.Encrypted ? kPassphrase : "", e.Name);
  }
}

TEST_F(PuTTYKeyFiles, UnknownKeyTypeIsNamed) {
  const std::string text = ReadText(PPK("rsa", Form("v3_plain")));
  const std::string file =
      WriteFile("ssh_foo.ppk", "PuTTY-User-Key-File-3: ssh-foo\n" + text.substr(text.find('\n') + 1));
  TKqKey key;
  try {
    key.ImportFromFile(file, "");
    ADD_FAILURE() << "no error";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, seUnknownAlgorithm);
    EXPECT_STREQ(e.what(), "Unknown algorithm ssh-foo");
  }
  EXPECT_FALSE(key.Ready());
}

// A private blob shorter than its fields, under a MAC that holds.
TEST_F(PuTTYKeyFiles, ShortPrivateBlobIsUnexpectedEnd) {
  for (const char* kind : {"rsa", "ed25519"}) {
    const std::string file = F(std::string(kind) + ".cut.ppk");
    Oracle("remac " + PPK(kind, Form("v2_plain")) + " " + file + " private-cut=3");
    ExpectImportError(seUnexpectedEOP, file, "", kind);
  }
}

// Argon2's own parameter checks apply to the file's values.
TEST_F(PuTTYKeyFiles, Argon2ParametersOutOfRangeAreRefusedByArgon2) {
  const std::string file =
      WriteFile("memory0.ppk", SetHeader(ReadText(PPK("nistp256", Form("v3_argon2i"))), "Argon2-Memory", "lots"));
  TKqKey key;
  EXPECT_THROW(key.ImportFromFile(file, kPassphrase), InvalidOperationException);
  EXPECT_FALSE(key.Ready());
}

// The work a file asks of Argon2 is held to the limits before any is done:
// a file whose Argon2-Memory says 4 GiB, or whose passes run to billions,
// is refused at once with a message naming the parameter and no lane
// memory taken. The limits are a setting; puttygen's default file fits the
// default ones.
std::atomic<size_t> gLaneBytes{0};

TEST_F(PuTTYKeyFiles, Argon2WorkAboveTheLimitIsRefusedAtOnce) {
  const std::string original = PPK("nistp256", Form("v3_argon2id_default"));
  const std::string text = ReadText(original);
  {
    TKqKey key;
    key.ImportFromFile(original, kPassphrase);
    EXPECT_TRUE(key.Ready());
  }
  struct Row {
    const char* Header;
    const char* Value;
    const char* Named;
  };
  const Row rows[] = {
      {"Argon2-Memory", "4194304", "Argon2-Memory (KiB) 4194304 is above the limit of 262144"},
      {"Argon2-Memory", "4294967296", "Argon2-Memory (KiB) 4294967296 is above the limit"},
      {"Argon2-Passes", "2147483647", "Argon2-Passes 2147483647 is above the limit of 1000"},
  };
  gLaneBytes = 0;
  argon2_testing::SetLaneAllocationHook([](size_t Count) { gLaneBytes += Count; });
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Header) + ": " + row.Value);
    const std::string file = WriteFile("work.ppk", SetHeader(text, row.Header, row.Value));
    TKqKey key;
    const auto start = std::chrono::steady_clock::now();
    try {
      key.ImportFromFile(file, kPassphrase);
      ADD_FAILURE() << "imported";
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ErrorCode, seUnsupportedKeyEncryption);
      EXPECT_NE(std::string(e.what()).find(row.Named), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_FALSE(key.Ready());
  }
  argon2_testing::SetLaneAllocationHook(nullptr);
  EXPECT_EQ(gLaneBytes.load(), 0u);

  // A smaller limit refuses puttygen's own file; put back, it imports.
  const TKqKeyFileWorkLimits saved = KeyFileWorkLimits();
  TKqKeyFileWorkLimits tight = saved;
  tight.MaxArgon2MemoryKiB = 4096;
  SetKeyFileWorkLimits(tight);
  ExpectImportError(seUnsupportedKeyEncryption, original, kPassphrase, "under a 4 MiB limit");
  SetKeyFileWorkLimits(saved);
  TKqKey key;
  key.ImportFromFile(original, kPassphrase);
  EXPECT_TRUE(key.Ready());
}

}  // namespace
}  // namespace tavrin
