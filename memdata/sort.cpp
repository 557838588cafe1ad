// Sorting of the record cache: IndexFieldNames read into sort columns, the
// record comparison over them, the in-place quick sort of the linked item
// list, single-row moves after inserts and updates, and the return to the
// load order (OrigOrder) when the sort is dropped.
// Invariants: sorting only relinks items (no allocation, no copy of
// records); FirstItem and LastItem always name the ends of the list; a
// view never sorts (the list is its source's).
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/rtl_sysutils.h"
#include "memdata/filter.h"
#include "memdata/locale_compare.h"
#include "memdata/mem_data.h"

namespace tavrin {

namespace {

using IH = ItemHeader;

const char* const SInvalidIndexFieldNames = "Invalid IndexFieldNames format!";

[[noreturn]] void InvalidFormat() { throw Exception(SInvalidIndexFieldNames); }

bool IsSeparator(int32_t code, const std::string& lexeme) noexcept {
  return code == lcSymbol && (lexeme == ";" || lexeme == ",");
}

}  // namespace

// ---- sort columns ----

void TMemData::InitSortColumn(TSortColumn& Column) {
  Column.Descending = false;
  Column.SortType = stCaseSensitive;
}

void TMemData::ParseIndexFieldNames() {
  FreeSortBuffers();
  if (sortColumns_) sortColumns_->Clear();
  if (Trim(IndexFieldNames).empty()) return;
  CheckIndexFieldNames();
  TBoolParser parser(IndexFieldNames);
  parser.QuotedString = true;
  std::string lexeme;
  int32_t code = parser.GetNext(lexeme);
  while (code != lcEnd) {
    if (IsSeparator(code, lexeme)) {
      code = parser.GetNext(lexeme);
      continue;
    }
    std::string name;
    if (code == flSqOpen) {
      parser.OmitBlank = false;
      for (code = parser.GetNext(lexeme); code != flSqClose && code != lcEnd; code = parser.GetNext(lexeme))
        name += lexeme;
      parser.OmitBlank = true;
    } else if (code == lcIdent || code == lcNumber || code == lcString) {
      name = lexeme;
    } else {
      InvalidFormat();
    }
    TFieldDesc* fd = FindField(name);
    if (!fd && name.size() > 2 && (name.front() == '\'' || name.front() == '"') && name.back() == name.front())
      fd = FindField(name.substr(1, name.size() - 2));
    if (!fd) throw Exception(Format(SFieldNotFound, name.c_str()));
    auto column = std::make_unique<TSortColumn>();
    column->FieldDesc = fd;
    InitSortColumn(*column);
    TSortColumn* col = column.get();
    sortColumns_->Add(column.release());  // the list owns it
    bool order = false, type = false;
    for (code = parser.GetNext(lexeme); code != lcEnd && !IsSeparator(code, lexeme); code = parser.GetNext(lexeme)) {
      if (code != lcIdent) InvalidFormat();
      const std::string word = UpperCaseAscii(lexeme);
      if (word == "DESC" || word == "ASC") {
        if (order) InvalidFormat();
        order = true;
        col->Descending = word == "DESC";
      } else if (word == "CIS" || word == "CS" || word == "BIN") {
        if (type) InvalidFormat();
        type = true;
        col->SortType = word == "CIS" ? stCaseInsensitive : word == "CS" ? stCaseSensitive : stBinary;
      } else {
        InvalidFormat();
      }
    }
  }
}

void TMemData::SetIndexFieldNames(const std::string& Value) {
  if (Value == IndexFieldNames) return;
  CheckOwnRows();
  IndexFieldNames = Value;
  if (Active || Prepared) ParseIndexFieldNames();
  if (Active) SortItems();
}

// ---- comparison ----

int TMemData::CompareRecords(const void* RecBuf1, const void* RecBuf2) {
  void* rec1 = const_cast<void*>(RecBuf1);
  void* rec2 = const_cast<void*>(RecBuf2);
  bool calcCopied = false;
  void* calc1 = nullptr;
  void* calc2 = nullptr;
  const int count = GetSortColumnCount();
  for (int i = 0; i < count; ++i) {
    const TSortColumn& col = *GetSortColumn(i);
    const TFieldDesc& fd = *col.FieldDesc;
    void* a = rec1;
    void* b = rec2;
    if (fd.FieldDescKind == fdkCalculated) {
      if (!calcCopied) {
        // Once per call: both records with their calculated fields.
        calc1 = SortBuffer(0);
        calc2 = SortBuffer(1);
        std::memcpy(calc1, RecBuf1, static_cast<size_t>(RecordSize));
        std::memcpy(calc2, RecBuf2, static_cast<size_t>(RecordSize));
        if (OnCalcRecord) {
          OnCalcRecord(RecBuf1, calc1);
          OnCalcRecord(RecBuf2, calc2);
        }
        calcCopied = true;
      }
      a = calc1;
      b = calc2;
    }
    int r = CompareFields(a, b, fd, GetSortOptions(col), false);
    if (col.Descending) r = -r;
    if (r != 0) return r < 0 ? -1 : 1;
  }
  return 0;
}

// ---- moving items ----

void TMemData::ExchangeItems(PItemHeader A, PItemHeader B) noexcept {
  if (A == B) return;
  PItemHeader aPrev = IH::Prev(A), aNext = IH::Next(A);
  PItemHeader bPrev = IH::Prev(B), bNext = IH::Next(B);
  if (aNext == B) {  // A directly before B
    IH::SetNext(B, A);
    IH::SetPrev(A, B);
    IH::SetPrev(B, aPrev);
    IH::SetNext(A, bNext);
  } else if (bNext == A) {  // B directly before A
    IH::SetNext(A, B);
    IH::SetPrev(B, A);
    IH::SetPrev(A, bPrev);
    IH::SetNext(B, aNext);
  } else {
    IH::SetPrev(A, bPrev);
    IH::SetNext(A, bNext);
    IH::SetPrev(B, aPrev);
    IH::SetNext(B, aNext);
  }
  // Outside neighbours point at the item that took their neighbour's place.
  for (PItemHeader it : {A, B}) {
    if (PItemHeader p = IH::Prev(it)) IH::SetNext(p, it);
    else FirstItem = it;
    if (PItemHeader n = IH::Next(it)) IH::SetPrev(n, it);
    else LastItem = it;
  }
}

void TMemData::MoveItemToSortedPosition(PItemHeader Item, int c) {
  if (!Item || c == 0) return;
  if (c > 0) {
    while (PItemHeader next = IH::Next(Item)) {
      if (CompareItems(Item, next) < 1) break;
      ExchangeItems(Item, next);
    }
  } else {
    while (PItemHeader prev = IH::Prev(Item)) {
      if (CompareItems(Item, prev) >= 0) break;
      ExchangeItems(Item, prev);
    }
  }
}

void TMemData::MoveToSortedPosition(int c) { MoveItemToSortedPosition(CurrentItem, c); }

// The list sort: two scanners I and J move inwards around the pivot item,
// unequal items on the wrong sides exchange places, and trailing references
// ML and MR (half the scanners' speed) give the pivots of the two parts.
// The scanners, bounds and trailing references name positions: after an
// exchange a reference that named one of the two items names the other.
// The smaller part is sorted recursively and the larger one in the loop, so
// the depth stays logarithmic.
void TMemData::QuickSort(PItemHeader L, PItemHeader R, PItemHeader Pivot, int64_t Count) {
  while (Count > 1) {
    PItemHeader I = L, J = R, lb = L, rb = R, ML = L, MR = R;
    int64_t iPos = 0, jPos = Count - 1;  // positions from L
    int64_t iSteps = 0, jSteps = 0;
    auto stepI = [&] {
      I = IH::Next(I);
      ++iPos;
      if (++iSteps % 2 == 0) ML = IH::Next(ML);
    };
    auto stepJ = [&] {
      J = IH::Prev(J);
      --jPos;
      if (++jSteps % 2 == 0) MR = IH::Prev(MR);
    };
    for (;;) {
      while (I != Pivot && CompareItems(I, Pivot) < 0) stepI();
      while (J != Pivot && CompareItems(J, Pivot) > 0) stepJ();
      if (I == J || I == IH::Next(J)) break;
      if (CompareItems(I, J) != 0) {
        PItemHeader a = I, b = J;
        ExchangeItems(a, b);
        auto rename = [&](PItemHeader& ref) {
          if (ref == a) ref = b;
          else if (ref == b) ref = a;
        };
        for (PItemHeader* ref : {&I, &J, &lb, &rb, &ML, &MR}) rename(*ref);
      }
      if (I != Pivot) stepI();
      if (J != Pivot) stepJ();
    }
    const int64_t leftCount = J != lb ? jPos + 1 : 0;
    if (I == J && I != rb) {
      I = IH::Next(I);
      ++iPos;
    }
    const int64_t rightCount = Count - iPos;
    if (leftCount > 0 && leftCount <= rightCount) {
      QuickSort(lb, J, ML, leftCount);
      L = I;
      R = rb;
      Pivot = MR;
      Count = rightCount;
    } else {
      if (rightCount > 1) QuickSort(I, rb, MR, rightCount);
      if (leftCount == 0) return;
      L = lb;
      R = J;
      Pivot = ML;
      Count = leftCount;
    }
  }
}

void TMemData::SortByOrigOrder() {
  // Positive values ascending, then the rows added after the capture
  // (OrigOrder 0 or below), larger first; a bottom-up merge of the linked
  // list, allocation-free.
  auto before = [](PItemHeader a, PItemHeader b) {
    const int32_t x = IH::OrigOrder(a), y = IH::OrigOrder(b);
    if ((x > 0) != (y > 0)) return x > 0;
    return x > 0 ? x < y : x > y;
  };
  // Merged through Next only; Prev is relinked at the end.
  PItemHeader head = FirstItem;
  int64_t n = 0;
  for (PItemHeader it = head; it; it = IH::Next(it)) ++n;
  for (int64_t width = 1; width < n; width *= 2) {
    PItemHeader result = nullptr, tail = nullptr, rest = head;
    while (rest) {
      PItemHeader left = rest;
      PItemHeader p = left;
      for (int64_t k = 1; k < width && IH::Next(p); ++k) p = IH::Next(p);
      PItemHeader right = IH::Next(p);
      IH::SetNext(p, nullptr);
      PItemHeader q = right;
      for (int64_t k = 1; q && k < width && IH::Next(q); ++k) q = IH::Next(q);
      rest = q ? IH::Next(q) : nullptr;
      if (q) IH::SetNext(q, nullptr);
      while (left || right) {
        PItemHeader take;
        if (!right || (left && !before(right, left))) {
          take = left;
          left = IH::Next(left);
        } else {
          take = right;
          right = IH::Next(right);
        }
        IH::SetNext(take, nullptr);
        if (tail) IH::SetNext(tail, take);
        else result = take;
        tail = take;
      }
    }
    head = result;
  }
  PItemHeader prev = nullptr;
  for (PItemHeader it = head; it; it = IH::Next(it)) {
    IH::SetPrev(it, prev);
    prev = it;
  }
  FirstItem = head;
  LastItem = prev;
}

void TMemData::SortItems() {
  const int columns = GetSortColumnCount();
  if ((columns == 0 && !OrigOrderValid) || !FirstItem) return;
  CheckOwnRows();
  if (columns > 0) {
    int64_t n = 0;
    // The load order is captured before the first sort as list positions,
    // so that rows the filter hides now come back to their place too.
    for (PItemHeader it = FirstItem; it; it = IH::Next(it)) {
      ++n;
      if (!OrigOrderValid) IH::SetOrigOrder(it, static_cast<int32_t>(n));
    }
    OrigOrderValid = true;
    QuickSort(FirstItem, LastItem, FirstItem, n);
    ReorderItems(nullptr, roFull);  // nothing captured: OrigOrderValid is true
    return;
  }
  SortByOrigOrder();
  ReorderItems(nullptr, roFull);  // OrigOrderValid is still true: nothing captured
  OrigOrderValid = false;
}

}  // namespace tavrin
