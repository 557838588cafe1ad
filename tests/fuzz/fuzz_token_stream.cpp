// Fuzz target: a whole reply token stream (COLMETADATA, ROW, NBCROW,
// RETURNVALUE, RETURNSTATUS, ERROR/INFO, ENVCHANGE, DONE kinds, every value
// type including PLP and sql_variant), cut into packets of input-chosen
// sizes, read the way a record set reads it, with every value of every row
// handed to the converters the record set uses.
//
// Input: byte 0 options (bits 0-2 TDS version, 3 auto-translate, 4 the rest
// is raw wire bytes with their own packet headers, 5 rows are skipped, 6 a
// statement handle is expected, 7 output parameters are bound), byte 1 the
// seed of the packet and read sizes (a seed with bits 1 and 2 set also
// cancels the request once the first row or the end is reached), then the
// reply body.
#include <cstddef>
#include <cstdint>

#include "base/rtl_exception.h"
#include "fuzz_support.h"
#include "memdata/blob.h"
#include "memdata/shared_object.h"
#include "memdata/string_heap.h"
#include "tds/tds_login.h"
#include "tds/tds_values.h"

namespace tavrin::fuzz {
namespace {

// Output parameters: a result, one input, two outputs by name and one by
// position. The callbacks keep what they are given until the input ends.
struct TOutputs {
  std::vector<Variant> Values;
  TSharedRef<TBlob> Blob = TSharedRef<TBlob>::Create(false);
  bool GiveBlob = false;
  void SetNull(int32_t, int32_t, bool) {}
  void SetValue(int32_t, int32_t, const Variant& V) {
    if (Values.size() < 64) Values.push_back(V);
  }
  TSharedObject* GetObject(int32_t, int32_t) { return GiveBlob ? Blob.get() : nullptr; }
  bool IsObject(int32_t Idx, int32_t) { return Idx == 3; }
};

void BindOutputs(TTDS7CommandContext& C, TOutputs& O) {
  const TParamDirection dirs[] = {pdResult, pdInput, pdOutput, pdInputOutput, pdOutput};
  const char* names[] = {"RETURN_VALUE", "in", "p1", "p2", ""};
  for (int i = 0; i < 5; ++i) {
    TTDSParamRef r;
    r.Name = names[i];
    r.Idx = i;
    r.Direction = dirs[i];
    r.UserType = i == 4 ? 8 : 0;
    C.ParamRefs.push_back(r);
  }
  C.OnParamSetNull = TTDSOnParamSetNull::Bind<&TOutputs::SetNull>(&O);
  C.OnParamSetValue = TTDSOnParamSetValue::Bind<&TOutputs::SetValue>(&O);
  C.OnParamGetObject = TTDSOnParamGetObject::Bind<&TOutputs::GetObject>(&O);
  C.OnParamIsObject = TTDSOnParamIsObject::Bind<&TOutputs::IsObject>(&O);
}

// One decoded cell through the conversions a record set applies to its type.
void DecodeCell(TTDS7CommandContext& C, const TTDSFieldInfo& F, const TTDSCellValue& Cell, TStringHeap& Heap) {
  if (Cell.IsNull) return;
  const auto bytes = Cell.Bytes();
  const uint8_t* data = bytes.empty() ? nullptr : bytes.data();
  const int32_t len = static_cast<int32_t>(bytes.size());
  const TTdsTypeDatails& d = *F.TypeDetails;
  try {
    switch (F.TdsFieldType) {
      case DATENTYPE:
      case TIMENTYPE:
      case DATETIME2NTYPE:
      case DATETIMEOFFSETNTYPE:
      case DATETIM4TYPE:
      case DATETIMETYPE:
      case DATETIMNTYPE: {
        (void)ReadDateTimeValue(F.TdsFieldType, F.Scale, data, len);
        TSQLTimeStamp ts;
        ReadDateTimeNValue(F.TdsFieldType, F.Scale, data, len, ts);
        if (F.TdsFieldType == DATETIMEOFFSETNTYPE) {
          TSQLTimeStampOffset tso;
          ReadDateTimeOffsetValue(F.Scale, data, len, tso);
        }
        break;
      }
      case MONEYTYPE:
      case MONEY4TYPE:
      case MONEYNTYPE:
        (void)MoneyToDouble(data, len);
        break;
      case DECIMALNTYPE:
      case NUMERICNTYPE: {
        TBcd bcd;
        NumericValueToBcd(F.Precision, F.Scale, data, len, bcd);
        (void)NumericValueToDouble(F.Precision, F.Scale, data, len);
        break;
      }
      case GUIDTYPE:
        if (len == 16) (void)TDSGuidToStr(data, true);
        break;
      case SSVARIANTTYPE: {
        Variant v;
        C.ReadVariantValue(v, Cell);
        break;
      }
      default:
        break;
    }
    if (d.IsAnsiText || d.IsWideText) {
      Variant v;
      C.ValueToVariant(v, F, data, len);
      int32_t l = len;
      char* s = C.ConvertAnsiText(F, data, l, 8000, true, false, Heap);
      Heap.DisposeBuf(s);
      l = len;
      WideChar* w = C.ConvertWideText(F, data, l, 8000, false, false, Heap);
      Heap.DisposeBuf(w);
    }
    if (d.HasTextPointer || Cell.IsPLP) {
      TSharedRef<TBlob> blob = TSharedRef<TBlob>::Create(d.IsWideText);
      const TStoreBlobType kind = d.IsWideText ? sbWide : d.IsAnsiText ? sbAnsi : sbImage;
      C.WriteTextToBlob(*blob, data, len, F.Collation, kind);
    }
  } catch (const Exception&) {
    // The specified refusal of a malformed value.
  }
}

void ReadReply(TTDS7CommandContext& C, bool Skip, bool Cancel) {
  TStringHeap heap;
  C.ReadResponseStart();
  // A cancel while the reply is still arriving: rows are dropped until the
  // acknowledgement (a DONE with the attention bit).
  if (Cancel) C.SendAttention();
  for (;;) {
    if (C.RowCurrent && C.TokenPending) {
      TTDSCellValues cells(C.FieldInfos.size());
      const TTDSFieldInfos fields = C.FieldInfos;
      if (!C.ReadRow(cells, Skip)) break;
      if (!Skip)
        for (size_t i = 0; i < cells.size(); ++i) DecodeCell(C, fields[i], cells[i], heap);
      continue;
    }
    if (!C.TokenPending && C.GetResponseComplete() && !C.GetReadStream().HasMoreData()) break;
    C.ProcessNextToken();
  }
}

}  // namespace
}  // namespace tavrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  InstallTDSLoginTokenReaders();
  TInput in(Data, Size);
  const uint8_t options = in.Byte();
  const uint8_t seed = in.Byte();
  TMemoryProtocol protocol(seed);
  protocol.SetTDSVersion(PickVersion(options));
  protocol.LoginAcknowledged = true;
  TSplitter split(seed);
  Bytes body = in.TakeRest();
  protocol.Load((options & 0x10) ? std::move(body) : FrameReply(body, split, 4088));

  TOutputs outputs;
  outputs.GiveBlob = seed & 1;
  auto ctx = std::make_unique<TTDS7CommandContext>(&protocol);
  ctx->NoReadAhead = true;
  ctx->AutoTranslate = options & 0x08;
  ctx->ExpectHandle = options & 0x40;
  if (options & 0x80) BindOutputs(*ctx, outputs);
  try {
    SendRequest(*ctx, (options & 0x80) ? TDS_PKT_RPC : TDS_PKT_SQLBATCH);
    ReadReply(*ctx, options & 0x20, (seed & 0x06) == 0x06);
  } catch (const Exception& e) {
    // Hostile input ends in the specified error.
    NoteRefusal("token_stream", e.Message());
  }
  return 0;
}
