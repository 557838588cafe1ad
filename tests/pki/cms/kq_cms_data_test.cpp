// The message base: the three transfer forms against openssl's own PEM,
// S/MIME and DER output, the codec's edges, the streamed encoder and the
// streamed message output against their array forms (seeded random
// pieces), and which certificates ClearCertificates frees.
#include "pki/cms/kq_cms_data.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/base64.h"
#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/x509/kq_certificate.h"

namespace tavrin {
namespace {

using asn1test::ExpectKqError;
using CMSDataTest = asn1test::PkiTest;

TBytes Text(const std::string& S) { return TBytes(S.begin(), S.end()); }
std::string Str(const TBytes& B) { return std::string(B.begin(), B.end()); }

// Keeps the low eight bits of each generator draw. The callers use fixed seeds, so a failing size
// or content comes back the same on the next run.
TBytes Random(std::mt19937& Rng, size_t N) {
  TBytes out(N);
  for (auto& b : out) b = static_cast<uint8_t>(Rng());
  return out;
}

// Openssl's messages for one signer, in every output form.
class CMSDataFiles {
 public:
  // The function-local static runs the openssl commands once, on the first call. Later calls read
  // the same files, so the messages keep the same signatures and content keys for the whole run.
  static const CMSDataFiles& Get() {
    static const CMSDataFiles files;
    return files;
  }
  std::string Path(const std::string& Name) const { return dir_.File(Name); }
  TBytes Bytes(const std::string& Name) const { return asn1test::ReadFileBytes(Path(Name)); }

 private:
  // Runs every command inside dir_, so the relative names in the commands and the names given to
  // Path mean the same files. The key and certificate must exist before the loop, which signs with
  // them and encrypts to them.
  CMSDataFiles() {
    const std::string d = "cd " + dir_.Path() + " && ";
    auto run = [&](const std::string& c) { asn1test::RunCommand(d + c + " 2>&1"); };
    dir_.Write("msg", std::string(3000, 'm') + "\n");
    run("openssl req -x509 -new -newkey rsa:2048 -nodes -keyout k.pem -days 30 -subj '/CN=CMS Data' -out c.pem");
    for (const char* form : {"PEM", "SMIME", "DER"}) {
      const std::string f = form;
      // With -nodetach the signed message carries the content itself, so the DER compared later
      // includes it and not just a signature.
      run("openssl cms -sign -nodetach -in msg -signer c.pem -inkey k.pem -outform " + f + " -out sign." + f);
      run("openssl cms -encrypt -aes256 -in msg -recip c.pem -outform " + f + " -out env." + f);
      // Each run signs at its own second and encrypts under its own key:
      // the DER of each file is what openssl itself reads from it.
      for (const char* kind : {"sign", "env"})
        run(std::string("openssl cms -cmsout -inform ") + form + " -in " + kind + "." + f + " -outform DER -out " + kind +
            "." + f + ".der");
    }
  }
  asn1test::ScratchDir dir_;
};

// Runs DecodeStream on Input and returns only what it wrote. TargetStart puts that many bytes in
// the target first: with 7, decoding must begin at position 7, and those seven bytes are cut off
// the result. DER input is the special case: nothing is written, the source stays at its start,
// and the input itself is the answer.
TBytes DecodeThroughStream(const TBytes& Input, TKqCMSEncoding& Encoding, int64_t TargetStart = 0) {
  TMemoryStream source, target;
  source.WriteBuffer(Input.data(), static_cast<int64_t>(Input.size()));
  source.SetPosition(0);
  // The size is set before the position, so the target already holds the bytes in front of the
  // place where decoding starts.
  target.SetSize(TargetStart);
  target.SetPosition(TargetStart);
  Encoding = TKqCMSData::DecodeStream(&source, &target);
  if (Encoding == ceDER) {
    EXPECT_EQ(source.GetPosition(), 0);
    EXPECT_EQ(target.Size(), TargetStart);
    return Input;
  }
  TBytes out = target.ToBytes();
  return TBytes(out.begin() + TargetStart, out.end());
}

// Each file is decoded once as an array and once through streams, and both results must equal the
// DER that openssl read from that same file. The sign.PEM and sign.DER files come from separate
// runs, so they are not compared with each other.
TEST_F(CMSDataTest, OpensslFormsDecodeToTheSameDER) {
  const auto& files = CMSDataFiles::Get();
  for (const char* kind : {"sign", "env"}) {
    const struct {
      const char* Form;
      TKqCMSEncoding Expected;
    } forms[] = {{"PEM", cePEM}, {"SMIME", ceSMIME}, {"DER", ceDER}};
    for (const auto& form : forms) {
      SCOPED_TRACE(std::string(kind) + "." + form.Form);
      const TBytes input = files.Bytes(std::string(kind) + "." + form.Form);
      const TBytes der = files.Bytes(std::string(kind) + "." + form.Form + ".der");
      // Guards the comparison: a missing or cut-off reference stops the test here instead of being
      // matched against an equally short result.
      ASSERT_GT(der.size(), 1000u);
      // Starting from ceDER means that, for the PEM and S/MIME files, the later check passes only
      // if the decoder really stored the form it found.
      TKqCMSEncoding found = ceDER;
      EXPECT_EQ(TKqCMSData::DecodeBytes(input, found), der);
      EXPECT_EQ(found, form.Expected);
      EXPECT_EQ(DecodeThroughStream(input, found, 7), der);
      EXPECT_EQ(found, form.Expected);
    }
  }
}

// Joins header, encoded body and footer into one text, which must match openssl's PEM character
// for character. Openssl then reads that text back, and its DER must equal the bytes encoded here.
TEST_F(CMSDataTest, OurPEMIsOpensslsAndReadsBack) {
  const auto& files = CMSDataFiles::Get();
  asn1test::ScratchDir dir;
  for (const char* kind : {"sign", "env"}) {
    const TBytes der = files.Bytes(std::string(kind) + ".DER");
    const std::string theirs = asn1test::RunCommand("openssl cms -cmsout -inform DER -outform PEM -in " +
                                                    files.Path(std::string(kind) + ".DER"));
    TKqCMSData data;
    data.TransferEncoding = cePEM;
    TBytes ours = data.GetHeader();
    const TBytes body = data.EncodeBytes(der, 0, der.size());
    ours.insert(ours.end(), body.begin(), body.end());
    const TBytes footer = data.GetFooter();
    ours.insert(ours.end(), footer.begin(), footer.end());
    EXPECT_EQ(Str(ours), theirs) << kind;
    const std::string pem = dir.Write(std::string(kind) + ".pem", ours);
    const std::string back = asn1test::RunCommand("openssl cms -cmsout -inform PEM -outform DER -in " + pem +
                                                  " | od -An -v -tx1");
    // Builds the text that od prints for the same bytes: a space and two hex digits for each, so
    // 0x30 becomes " 30". Line breaks are removed from od's output below, which leaves both sides
    // as one long line.
    std::string hex;
    for (uint8_t b : der) {
      static const char* digits = "0123456789abcdef";
      hex += ' ';
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    std::string flat;
    for (char c : back)
      if (c != '\n') flat += c;
    EXPECT_EQ(flat, hex) << kind;
  }
}

// Pins down the line layout: 48 bytes fill one line of 64 characters, and each line, a short last
// one too, ends in a line feed. In DER form the header is empty and the range arguments are
// ignored, so asking for 10 of 48 bytes still returns all 48.
TEST_F(CMSDataTest, LinesHeaderAndFooter) {
  TKqCMSData data;
  EXPECT_TRUE(data.GetHeader().empty());
  const TBytes forty8(48, 0xAB), forty9(49, 0xAB);
  EXPECT_EQ(data.EncodeBytes(forty8, 0, 10), forty8) << "DER gives the whole array";
  data.TransferEncoding = cePEM;
  EXPECT_EQ(Str(data.GetHeader()), "-----BEGIN CMS-----\n");
  EXPECT_EQ(Str(data.GetFooter()), "-----END CMS-----\n");
  const std::string line = TBase64::EncodeText(forty8);
  ASSERT_EQ(line.size(), 64u);
  EXPECT_EQ(Str(data.EncodeBytes(forty8, 0, 48)), line + "\n");
  // The 49th byte, 0xAB, stands alone on the second line. Its bits 101010 11 give the values 42
  // and 48, which are the letters q and w, and two padding signs complete the group.
  EXPECT_EQ(Str(data.EncodeBytes(forty9, 0, 49)), line + "\nqw==\n");
  // An empty range that starts exactly at the end is valid, since 49 + 0 does not pass 49. The
  // range 40 + 10 on the next line does, by one byte, and is refused.
  EXPECT_TRUE(data.EncodeBytes(forty9, 49, 0).empty());
  ExpectKqError(seInvalidInputArgs, [&] { data.EncodeBytes(forty9, 40, 10); }, "range past the end");
  // S/MIME: the headers of an application/pkcs7-mime entity and the empty
  // line that ends them, which the reader needs; no footer.
  data.TransferEncoding = ceSMIME;
  EXPECT_EQ(Str(data.GetHeader()),
            "MIME-Version: 1.0\nContent-Disposition: attachment; filename=\"smime.p7m\"\n"
            "Content-Type: application/pkcs7-mime; name=\"smime.p7m\"\nContent-Transfer-Encoding: base64\n\n");
  EXPECT_TRUE(data.GetFooter().empty());
  EXPECT_EQ(Str(data.EncodeBytes(forty9, 0, 49)), line + "\nqw==\n");
}

// PEM and S/MIME texts of DER made here, with either line break.
std::string PEMText(const TBytes& Der, const std::string& Break) {
  // The encoder ends its lines with a line feed alone, so each of those is replaced by Break here.
  // The header and footer lines are written out by hand because GetHeader and GetFooter use the
  // line feed too.
  TKqCMSData data;
  data.TransferEncoding = cePEM;
  std::string body = Str(data.EncodeBytes(Der, 0, Der.size()));
  std::string out = "-----BEGIN CMS-----" + Break;
  for (char c : body) out += c == '\n' ? Break : std::string(1, c);
  return out + "-----END CMS-----" + Break;
}

// Goes from well-formed texts of many lengths, to lines of a width the decoder does not handle, to
// the shortest input it accepts, and then to the inputs it must refuse. Nearly every case runs
// through both the array and the stream decoder, which must agree on the result or on the error
// code.
TEST_F(CMSDataTest, DecodingEdges) {
  std::mt19937 rng(4242);
  // Every length class: a last line of 4 to 64 characters, the exact
  // multiples of 48 (no short line before the footer), and more than one
  // stream block.
  for (size_t n : {41u, 47u, 48u, 49u, 96u, 100u, 1024u * 48u, 1024u * 48u + 5u, 1100u * 48u, 70001u}) {
    // The bytes are random rather than real DER, because the decoder only undoes the transfer
    // form. For 41 bytes the single line has 56 characters; 70001 bytes give 1458 full lines and a
    // last one of 24.
    const TBytes der = Random(rng, n);
    for (const char* brk : {"\n", "\r\n", "\r"}) {
      // Names the line break in the trace: a carriage return followed by the terminating zero is
      // CR alone, and one followed by another character is CRLF.
      SCOPED_TRACE(std::to_string(n) + (brk[0] == '\r' ? (brk[1] ? " CRLF" : " CR") : " LF"));
      const TBytes pem = Text(PEMText(der, brk));
      TKqCMSEncoding found = ceDER;
      EXPECT_EQ(TKqCMSData::DecodeBytes(pem, found), der);
      EXPECT_EQ(found, cePEM);
      EXPECT_EQ(DecodeThroughStream(pem, found), der);
    }
    TKqCMSData data;
    data.TransferEncoding = ceSMIME;
    // The lower-case header name must still be recognised as S/MIME, and a transfer encoding
    // header is not needed for the body to be read as Base64.
    const TBytes smime = Text("mime-version: 1.0\nContent-Type: application/pkcs7-mime\n\n" +
                              Str(data.EncodeBytes(der, 0, der.size())));
    TKqCMSEncoding found = ceDER;
    EXPECT_EQ(TKqCMSData::DecodeBytes(smime, found), der) << n;
    EXPECT_EQ(found, ceSMIME);
    EXPECT_EQ(DecodeThroughStream(smime, found), der) << n;
  }

  // 76-character lines shift the fixed stride: the DER comes out wrong.
  const TBytes der = Random(rng, 300);
  std::string wide = TBase64::EncodeText(der), pem76 = "-----BEGIN CMS-----\n";
  for (size_t i = 0; i < wide.size(); i += 76) pem76 += wide.substr(i, 76) + "\n";
  pem76 += "-----END CMS-----\n";
  // Both outcomes are accepted: other bytes than the original, or a refusal with
  // seWrongDataFormat. What must not happen is that the original comes back, or that another error
  // code is raised. The 300 bytes make 400 characters here, five lines of 76 and one of 20.
  try {
    EXPECT_NE(TKqCMSData::DecodeBytes(Text(pem76)), der);
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, seWrongDataFormat);
  }

  // One byte more than the 40 that the table below refuses, so this is the shortest input taken as
  // DER. Input that matches neither text form is returned unchanged, without a check that it
  // parses.
  const TBytes forty1 = Random(rng, 41);
  TKqCMSEncoding found = cePEM;
  EXPECT_EQ(TKqCMSData::DecodeBytes(forty1, found), forty1);
  EXPECT_EQ(found, ceDER);
  EXPECT_EQ(DecodeThroughStream(forty1, found), forty1);

  const std::string good = PEMText(Random(rng, 60), "\n");
  const struct {
    const char* What;
    TBytes Input;
    TKqErrorCode Code;
  } bad[] = {
      {"empty", {}, seInvalidInputArgs},
      {"40 DER bytes", TBytes(40, 0x30), seWrongDataFormat},
      {"40 bytes of PEM", Text(good.substr(0, 40)), seWrongDataFormat},
      {"40 bytes of S/MIME", Text(std::string("MIME-Version: 1.0\n\n") + std::string(21, 'A')), seWrongDataFormat},
      {"header without a line break", Text("-----BEGIN CMS-----X" + good.substr(20)), seWrongDataFormat},
      {"wrong footer", Text(good.substr(0, good.size() - 18) + "-----END PKCS7-----\n"), seWrongDataFormat},
      {"no footer", Text(good.substr(0, good.size() - 18)), seWrongDataFormat},
      {"S/MIME without an empty line", Text("MIME-Version: 1.0\r\n\r\n" + std::string(60, 'A')), seWrongDataFormat},
      {"S/MIME with nothing after the empty line", Text("MIME-Version: 1.0\nX-Padding: " + std::string(30, 'x') + "\n\n"),
       seWrongDataFormat},
  };
  for (const auto& c : bad) {
    ExpectKqError(c.Code, [&] { TKqCMSData::DecodeBytes(c.Input); }, c.What);
    if (c.Input.empty()) continue;
    ExpectKqError(c.Code, [&] { DecodeThroughStream(c.Input, found); }, std::string(c.What) + " (stream)");
  }
  TMemoryStream s;
  ExpectKqError(seInvalidInputArgs, [&] { TKqCMSData::DecodeStream(nullptr, &s); }, "no source");
  ExpectKqError(seInvalidInputArgs, [&] { TKqCMSData::DecodeStream(&s, nullptr); }, "no target");
  ExpectKqError(seInvalidInputArgs, [&] { TKqCMSData::DecodeStream(&s, &s); }, "same stream");
}

// Feeds the same input to EncodeStreamBlock in pieces of random size and compares the result with
// one EncodeBytes call. The first four rounds use the fixed sizes 0, 1, 48 and 200000, and the
// others draw a size below 300000.
TEST_F(CMSDataTest, StreamedEncodingEqualsTheArrayForm) {
  std::mt19937 rng(20261227);
  for (TKqCMSEncoding form : {cePEM, ceSMIME, ceDER}) {
    for (int round = 0; round < 12; ++round) {
      const size_t n = round < 4 ? std::vector<size_t>{0, 1, 48, 200000}[round] : rng() % 300000;
      const TBytes input = Random(rng, n);
      TKqCMSData data;
      data.TransferEncoding = form;
      TMemoryStream out;
      // Random pieces, each carrying the previous leftover in front.
      TBytes piece;
      size_t at = 0;
      while (at < n) {
        // A draw of 0 is allowed, so a call can bring no new input and carry only the leftover of
        // the call before.
        const size_t take = std::min<size_t>(n - at, rng() % 100000);
        piece.insert(piece.end(), input.begin() + at, input.begin() + at + take);
        at += take;
        const bool last = at == n;
        // Returns how many bytes at the end of the piece were not encoded because they do not fill
        // a line. The caller must put them in front of the next piece, and the last call must
        // leave none.
        const size_t left = data.EncodeStreamBlock(piece.data(), 0, piece.size(), &out, last);
        ASSERT_LT(left, 48u);
        if (last) {
          ASSERT_EQ(left, 0u);
        }
        // Keeps just the unencoded tail. With a piece of 100 bytes and 4 left, two lines of 48
        // have been written and the last 4 bytes stay for the next round.
        piece.erase(piece.begin(), piece.end() - static_cast<std::ptrdiff_t>(left));
      }
      // With no input the loop never runs, so the closing call is made here, with a null pointer
      // and a length of zero.
      if (n == 0) data.EncodeStreamBlock(nullptr, 0, 0, &out, true);
      const TBytes whole = data.EncodeBytes(input, 0, n);
      EXPECT_EQ(out.ToBytes(), whole) << n;
      if (form != ceDER) {
        // Four characters for each started group of 3 bytes, plus one line feed for each started
        // 48. For 49 bytes that is 4 * 17 + 2 = 70, the same as lines of 64 and 4 characters with
        // their breaks.
        EXPECT_EQ(whole.size(), 4 * ((n + 2) / 3) + (n + 47) / 48) << n;
      }
    }
  }
}

// Builds one message twice: with the body inside, and with only its length declared. The writer
// gets the second DER and the body in random pieces, and its output must equal the first DER in
// its transfer form, header and footer included.
TEST_F(CMSDataTest, StreamedMessageEqualsTheInlineMessage) {
  std::mt19937 rng(77);
  TKqASN1TemplateSlot slot("SEQ {\"Head\" OCTSTR, \"Body\" OCTSTR, \"Tail\" OCTSTR}");
  for (TKqCMSEncoding form : {cePEM, ceSMIME, ceDER}) {
    for (size_t n : {0u, 47u, 48u, 49u, 64512u, 200000u}) {
      SCOPED_TRACE(std::to_string(form) + " " + std::to_string(n));
      const TBytes head = Random(rng, 50 + rng() % 60), body = Random(rng, n), tail = Random(rng, rng() % 90);
      TKqASN1Compiler inline_;
      inline_.Compile(slot);
      inline_.GetItem("Head")->SetAsBytes(head);
      inline_.GetItem("Body")->SetAsBytes(body);
      inline_.GetItem("Tail")->SetAsBytes(tail);
      const TBytes full = inline_.Build();

      TKqASN1Compiler gapped;
      gapped.Compile(slot);
      gapped.GetItem("Head")->SetAsBytes(head);
      // Only the length is set, so Build writes lengths that count the body but leaves its bytes
      // out. The offset read after Build tells the writer where they belong.
      gapped.GetItem("Body")->SetPreDefinedLength(static_cast<int64_t>(n));
      gapped.GetItem("Tail")->SetAsBytes(tail);
      TBytes der = gapped.Build();
      const size_t offset = static_cast<size_t>(gapped.GetItem("Body")->GetOffset());

      TKqCMSData data;
      data.TransferEncoding = form;
      TMemoryStream out;
      // For an empty body the place is worked out from the end: the tail's bytes, less one tag and
      // one length byte. The tail has at most 89 bytes, so its length always fits in that single
      // byte.
      TKqCMSStreamedOutput writer(data, &out, der, n ? offset : static_cast<size_t>(der.size() - tail.size() - 2));
      for (size_t at = 0; at < n;) {
        // At least one byte is taken each time, so the loop comes to an end.
        const size_t take = std::min<size_t>(n - at, 1 + rng() % 70000);
        writer.Write(body.data() + at, take);
        at += take;
      }
      writer.Finish();
      TBytes expected = data.GetHeader();
      const TBytes encoded = data.EncodeBytes(full, 0, full.size());
      expected.insert(expected.end(), encoded.begin(), encoded.end());
      const TBytes footer = data.GetFooter();
      expected.insert(expected.end(), footer.begin(), footer.end());
      EXPECT_EQ(out.ToBytes(), expected);
      // What is written reads back, headers and all.
      if (expected.size() >= TKqCMSData::MinimumInput) {
        EXPECT_EQ(TKqCMSData::DecodeBytes(expected), full);
      }
    }
  }

  // The last partial line of the content must fit in front of it.
  TKqCMSData data;
  data.TransferEncoding = cePEM;
  // Ten bytes in front and twenty of content make 30, short of a 48-byte line, so no full line is
  // complete when Finish is called. The leftover is then longer than the ten bytes ahead of it.
  TBytes der(30, 0x04);
  TMemoryStream out;
  TKqCMSStreamedOutput writer(data, &out, der, 10);
  writer.Write(TBytes(20, 0x11));
  ExpectKqError(seInternalError, [&] { writer.Finish(); }, "leftover beyond the offset");
  ExpectKqError(seInvalidInputArgs, [&] { TKqCMSStreamedOutput(data, &out, der, 31); }, "offset past the end");
}

// Follows ownership through AddCertificate, AddReaderCertificate, ClearCertificates and the
// destructor. A certificate that belongs to no list is taken as it is and must outlive the
// message; one that sits in another list is copied. After clearing, the callers' objects must be
// alive and without an owner list.
TEST_F(CMSDataTest, ClearCertificatesFreesOnlyWhatTheReaderMade) {
  const auto& files = CMSDataFiles::Get();
  auto load = [&] {
    auto c = std::make_unique<TKqCertificate>();
    c->ImportFromFile(files.Path("c.pem"));
    return c;
  };
  auto callers = load();
  auto marked = load();  // a caller's, named like a reader's
  // The name alone must not decide what is freed: this certificate looks like one the reader made
  // but belongs to the test.
  marked->SetItemName(std::string(TKqCMSData::ReaderCertificatePrefix) + "9");
  TKqCertificateList other(nullptr);
  other.Add(std::unique_ptr<TKqStorageItem>(load()), false);
  {
    TKqCMSData data;
    TKqCertificate* first = data.AddReaderCertificate(load());
    EXPECT_EQ(first->ItemName(), std::string(TKqCMSData::ReaderCertificatePrefix) + "1");
    EXPECT_EQ(data.AddCertificate(callers.get()), callers.get());
    EXPECT_EQ(data.AddCertificate(marked.get()), marked.get());
    TKqCertificate* copy = data.AddCertificate(other.GetCertificate(0));
    EXPECT_NE(copy, other.GetCertificate(0));
    // The number in the name is the certificate's place in the list: the first got 1, three more
    // were added through AddCertificate, so this one gets 5.
    TKqCertificate* second = data.AddReaderCertificate(load());
    EXPECT_EQ(second->ItemName(), std::string(TKqCMSData::ReaderCertificatePrefix) + "5");
    EXPECT_EQ(data.GetCertificates()->GetCount(), 5);
    data.ClearCertificates();
    EXPECT_EQ(data.GetCertificates()->GetCount(), 0);
    EXPECT_EQ(callers->OwnerList(), nullptr);
    EXPECT_EQ(marked->OwnerList(), nullptr);
    EXPECT_EQ(other.GetCount(), 1);
    // Added again, they are left alive by the destructor too.
    data.AddCertificate(callers.get());
    data.AddReaderCertificate(load());
  }
  // The message is gone by now. Reading the raw data and the name shows that its destructor left
  // both of the callers' certificates whole.
  EXPECT_EQ(callers->OwnerList(), nullptr);
  EXPECT_EQ(callers->GetRawData(), load()->GetRawData());
  EXPECT_EQ(marked->ItemName(), std::string(TKqCMSData::ReaderCertificatePrefix) + "9");
  TKqCMSData data;
  ExpectKqError(seInvalidInputArgs, [&] { data.AddCertificate(nullptr); }, "no certificate");
}

}  // namespace
}  // namespace tavrin
