// Fuzz target: the DER reader and writer under every template of the
// catalogue (certificates, keys, extensions, CMS, PKCS#12 structures).
// What parses is copied, element by element through the typed accessors,
// into a fresh tree of the same template (the way the certificate and CRL
// writers fill theirs) and written with Build; that DER must parse again
// and write to the same bytes (BER the reader takes comes out as its one
// DER form, which then stays fixed).
//
// Input: byte 0 picks the template (modulo the catalogue's size); the rest
// is the DER.
#include <cstddef>
#include <cstdint>

#include "base/cr_functions.h"
#include "fuzz_pki_common.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_lexems.h"
#include "pki/asn1/asn1_templates.h"

namespace tavrin::fuzz {
namespace {

// Fills Dst from the decoded Src (both of one template).
void CopyDecoded(TKqLexemInfo& Src, TKqLexemInfo& Dst) {
  if (Src.GetIsNull() && Src.DataType != dtChoice) return;
  if (Src.DataType == dtChoice) {
    auto& s = static_cast<TKqComplexLexemInfo&>(Src);
    if (s.SelectedIndex < 0) return;
    auto& t = static_cast<TKqComplexLexemInfo&>(Dst);
    t.SelectedIndex = s.SelectedIndex;
    CopyDecoded(*s.Lexem(s.SelectedIndex), *t.Lexem(s.SelectedIndex));
    return;
  }
  Dst.Status.Exclude(lsIsNull);
  Dst.MarkParentsNotNull();
  if (Src.GetItemCount() > 0) {
    Dst.SetItemCount(Src.GetItemCount());
    for (int i = 0; i < Src.GetItemCount(); ++i) {
      auto* s = static_cast<TKqComplexLexemInfo*>(Src.GetItem(i));
      auto* t = static_cast<TKqComplexLexemInfo*>(Dst.GetItem(i));
      t->Status.Exclude(lsIsNull);
      for (int k = 0; k < s->LexemCount(); ++k) CopyDecoded(*s->Lexem(k), *t->Lexem(k));
    }
    return;
  }
  auto* sc = dynamic_cast<TKqComplexLexemInfo*>(&Src);
  if (sc && sc->LexemCount() > 0 && Dst.DataType != dtAny) {
    auto& t = static_cast<TKqComplexLexemInfo&>(Dst);
    for (int k = 0; k < sc->LexemCount(); ++k) CopyDecoded(*sc->Lexem(k), *t.Lexem(k));
    return;
  }
  if (Src.DataType == dtAny || Dst.DataType == dtAny) {
    // An ANY goes over as its encoding, tag included.
    Dst.SetEncodedData(Src.GetEncodedData());
    return;
  }
  switch (Src.DataType) {
    case dtInteger:
      Dst.SetAsBigInteger(Src.GetAsBigInteger());
      break;
    case dtObjectIdentifier:
      Dst.SetAsOID(Src.GetAsOID());
      break;
    case dtBoolean:
      Dst.SetAsBoolean(Src.GetAsBoolean());
      break;
    case dtUTCTime:
    case dtGeneralizedTime:
      Dst.SetAsDateTime(Src.GetAsDateTime());
      break;
    case dtNull:
      break;
    case dtUTF8String:
    case dtPrintableString:
    case dtIA5String:
    case dtBMPString:
      Dst.SetAsString(Src.GetAsString());
      break;
    default:
      Dst.SetAsBytes(Src.GetAsBytes());
      break;
  }
}

// The DER of the parsed values written through a fresh tree of Description.
TBytes Rewritten(TKqASN1Description Description, TKqASN1Compiler& Parsed) {
  TKqASN1Compiler fresh;
  fresh.Compile(Description);
  CopyDecoded(*Parsed.GetRoot(), *fresh.GetRoot());
  return fresh.Build();
}

}  // namespace
}  // namespace tavrin::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::StartPki();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  static const char* const kName = "der_roundtrip";
  TInput in(Data, Size);
  const auto description = static_cast<TKqASN1Description>(in.Byte() % KqASN1DescriptionCount);
  const TBytes der = in.TakeRest();
  TKqASN1Compiler first;
  bool parsed = false;
  if (!Step(kName, [&] { parsed = first.Parse(description, der); }) || !parsed) return 0;
  TBytes built;
  if (!Step(kName, [&] { built = Rewritten(description, first); })) return 0;
  TKqASN1Compiler second;
  bool again = false;
  if (!Step(kName, [&] { again = second.Parse(description, built); }) || !again)
    Broken(kName, "the written DER does not parse under its own template");
  TBytes rebuilt;
  if (!Step(kName, [&] { rebuilt = Rewritten(description, second); }))
    Broken(kName, "the written DER does not write again");
  if (rebuilt != built) {
    NoteRefusal(kName, "first " + BytesToHex(built) + "\nsecond " + BytesToHex(rebuilt));
    Broken(kName, "the written DER writes again to other bytes");
  }
  return 0;
}
