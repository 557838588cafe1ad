// A filled lexem tree to DER, in three passes: lengths bottom-up, offsets
// top-down, then one write of every byte into a buffer sized once.
// Invariants: a null node (other than NULL) is absent from the output; every
// length is definite and minimal; an explicitly tagged node is its context
// tag around the complete inner encoding; a pre-defined content counts in
// every enclosing length but is not in the buffer, and after the build the
// node's Offset is where the caller inserts it.
#include <cstring>
#include <unordered_map>

#include "base/kq_errors.h"
#include "pki/asn1/asn1_compiler.h"

namespace tavrin {

namespace {

// Turns a filled node tree into bytes, with Build driving one Encoder over every top-level node.
// CalcLengths stores content lengths in Length, and EncodedSize adds the headers and, as a side
// effect, stores HeaderLength, which CalcOffsets reads; so the sizes must be known before any
// offset is worked out. Write then moves each Offset from the start of the node's header to the
// start of its content. The sizes and PutHeader both rest on HeaderSize, which keeps the bytes
// written equal to the bytes reserved. The outside_ map carries the pre-defined totals from the
// first pass to the second.
int64_t HeaderSize(int64_t n) noexcept {
  // Below 128 the length fits in the single byte after the tag, so the header is two bytes.
  if (n < 128) return 2;
  int64_t bytes = 0;
  // Counts the significant bytes of n: 128 to 255 take one, giving a header of 3; 300 (0x012C)
  // takes two, giving 4. The cast makes the shift an unsigned one.
  for (uint64_t v = static_cast<uint64_t>(n); v; v >>= 8) ++bytes;
  return 2 + bytes;
}

// True when the node's own header has to be wrapped in a second one. The two top bits of Tag hold
// the tag class, so a Tag of 0 (none given) or another universal tag fails the test. KqASN1AnyTag
// has to be ruled out first, because 0xFF has those bits set as well.
bool IsExplicit(const TKqLexemInfo& n) noexcept {
  return n.Tag != KqASN1AnyTag && (n.Tag & 0xC0) != 0 && !n.Status.Contains(lsIsImplicit);
}

// A NULL element has no value that could be missing, so its null flag does not remove it from the
// output. All three passes ask this same question; if one of them decided differently, sizes and
// positions would no longer match.
bool Absent(const TKqLexemInfo& n) noexcept { return n.GetIsNull() && n.DataType != dtNull; }

// Types whose content is Value alone, even when it is empty. The range test relies on the enum
// order: the string and time types must stay contiguous from dtUTF8String to dtGeneralizedTime.
bool IsTextOrTime(TKqASN1DataType t) noexcept {
  return t == dtBoolean || (t >= dtUTF8String && t <= dtGeneralizedTime);
}

TKqComplexLexemInfo* AsComplex(TKqLexemInfo& n) noexcept { return dynamic_cast<TKqComplexLexemInfo*>(&n); }

// Null both for a node that is no array and for an array without items. Each pass then treats an
// empty array as a plain complex node and walks its template children instead.
TKqArrayLexemInfo* WithItems(TKqLexemInfo& n) noexcept {
  auto* a = dynamic_cast<TKqArrayLexemInfo*>(&n);
  return a && !a->Items.empty() ? a : nullptr;
}

// Raises when the node is not complex or SelectedIndex is outside its children, which includes the
// initial -1. A CHOICE that is present but was never given an alternative therefore stops the
// build. Callers test the null flag first, so an absent CHOICE needs no selection.
TKqLexemInfo& Selected(TKqLexemInfo& choice) {
  auto* c = AsComplex(choice);
  if (!c || c->SelectedIndex < 0 || c->SelectedIndex >= c->LexemCount()) throw EKqError(seChoiceLexemNotDefined);
  return *c->Lexem(c->SelectedIndex);
}

// Holds the state of one Build. The passes must run in order on the same tree, and the tree must
// not change between them, since outside_ is keyed by node address and the later passes trust the
// stored lengths.
class Encoder {
 public:
  // Pass 1. Returns nothing; records each subtree's pre-defined total.
  void CalcLengths(TKqLexemInfo& n) {
    // Starts every visited node at zero, so the early returns below need to set an entry only when
    // they have something to report.
    outside_[&n] = 0;
    // A CHOICE has no type tag, so it takes over the length of the selected alternative. That
    // Length is content only; EncodedSize asks the alternative for its headers.
    if (n.DataType == dtChoice) {
      if (n.GetIsNull()) {
        n.Length = 0;
      } else if (n.Status.Contains(lsIsEncodedData)) {
        n.Length = static_cast<int64_t>(n.Value.size());
      } else {
        TKqLexemInfo& alt = Selected(n);
        CalcLengths(alt);
        n.Length = alt.Length;
        // Passed on so that the parent, which looks only at the CHOICE, still learns of
        // pre-defined content below it.
        outside_[&n] = outside_[&alt];
        // The CHOICE is what its alternative is: present or not, verbatim or not.
        if (alt.Status.Contains(lsIsEncodedData)) n.Status.Include(lsIsEncodedData);
        if (alt.GetIsNull()) n.Status.Include(lsIsNull);
      }
      return;
    }
    // Must come before the tests on content: an absent node counts as zero bytes whatever Value or
    // children it holds, and its children are not visited.
    if (Absent(n)) {
      n.Length = 0;
      return;
    }
    // Length was set by SetPreDefinedLength and is kept as it is. Recording it in outside_ too
    // lets enclosing lengths count the content while buffer positions leave it out.
    if (n.Status.Contains(lsIsPreDefined)) {
      outside_[&n] = n.Length;
      return;
    }
    // Value already holds a complete encoding, header included, so Length here is the size of the
    // whole element and EncodedSize adds nothing to it.
    if (n.Status.Contains(lsIsEncodedData)) {
      n.Length = static_cast<int64_t>(n.Value.size());
      return;
    }
    switch (n.DataType) {
      case dtNull:
        n.Length = 0;
        return;
      case dtInteger:
      case dtEnumerated:
        // DER needs at least one content byte for INTEGER and ENUMERATED, so a present node
        // without a value is encoded as 0: one content byte, three bytes with its header.
        if (n.Value.empty()) n.Value = {0};
        n.Length = static_cast<int64_t>(n.Value.size());
        return;
      case dtObjectIdentifier:
        // The identifier fixed by the template is only a fallback, and an OID that already has a
        // Value keeps it. It is turned into content bytes here, before the length is taken from
        // Value.
        if (auto* oid = dynamic_cast<TKqOidLexemInfo*>(&n); oid && n.Value.empty() && !oid->FixedOID.empty())
          n.SetAsOID(oid->FixedOID);
        n.Length = static_cast<int64_t>(n.Value.size());
        return;
      default:
        break;
    }
    // A Value takes precedence over children: an OCTET STRING given its bytes directly is not
    // built from the elements its template nests in it. Write tests Value before children too, and
    // the two must agree.
    if (IsTextOrTime(n.DataType) || !n.Value.empty()) {
      n.Length = static_cast<int64_t>(n.Value.size());
      return;
    }
    // From here the content is made of other nodes. sum counts every byte of it, and out counts
    // the part of sum that the caller supplies.
    int64_t sum = 0, out = 0;
    if (TKqArrayLexemInfo* array = WithItems(n)) {
      for (auto& item : array->Items) {
        CalcLengths(*item);
        // An item is a clone of the array node and so carries the array's type, but it only groups
        // its children. Adding a header for it would put a second SEQUENCE or SET around each
        // entry.
        sum += item->Length;  // items have no header of their own
        out += outside_[item.get()];
      }
    } else if (TKqComplexLexemInfo* c = AsComplex(n)) {
      for (auto& child : c->Lexems) {
        // The child's length has to be final before EncodedSize is asked for it, because the size
        // of a header depends on the length it announces.
        CalcLengths(*child);
        sum += EncodedSize(*child);
        out += outside_[child.get()];
      }
      // A BIT STRING that wraps other elements starts with a byte giving the number of unused
      // bits. CalcOffsets skips the same byte and Write fills it.
      if (n.DataType == dtBit && !c->Lexems.empty()) ++sum;  // the unused-bits byte
    }
    n.Length = sum;
    outside_[&n] = out;
  }

  // The bytes n takes in the final output (pre-defined contents included).
  int64_t EncodedSize(TKqLexemInfo& n) {
    if (n.DataType == dtChoice) {
      if (n.GetIsNull()) return 0;
      // A CHOICE copied verbatim is measured by its own Length; otherwise the selected alternative
      // is asked for its size with all its headers.
      int64_t inner = n.Status.Contains(lsIsEncodedData) ? n.Length : EncodedSize(Selected(n));
      // The explicit tag of a CHOICE encloses the alternative's whole encoding: an alternative of
      // 22 bytes becomes 24.
      return IsExplicit(n) ? inner + HeaderSize(inner) : inner;
    }
    if (Absent(n)) return 0;
    // Neither kind gets a header: verbatim data brings its own, and an implicit array is just its
    // entries one after another.
    if (n.Status.Contains(lsIsEncodedData) || n.DataType == dtImplicitArray) return n.Length;
    const int64_t inner = n.Length + HeaderSize(n.Length);
    // An implicit tag replaces the type's tag byte and adds none, so it is sized like an untagged
    // node.
    if (!IsExplicit(n)) {
      n.HeaderLength = static_cast<int32_t>(HeaderSize(n.Length));
      return inner;
    }
    // Two headers, where the outer one must announce content plus inner header. With Length 126
    // the inner element is 128 bytes, which pushes the outer header to 3: HeaderLength is 5 and
    // the result is 131.
    n.HeaderLength = static_cast<int32_t>(HeaderSize(n.Length) + HeaderSize(inner));
    return inner + HeaderSize(inner);
  }

  // A node that the first pass did not reach, such as an alternative that is not selected, counts
  // as having nothing outside the buffer.
  int64_t Outside(const TKqLexemInfo& n) const {
    auto it = outside_.find(&n);
    return it == outside_.end() ? 0 : it->second;
  }

  // Pass 2: buffer positions; n.Offset is set by the caller.
  void CalcOffsets(TKqLexemInfo& n, bool isItem) {
    if (n.DataType == dtChoice) {
      // Nothing below a CHOICE that is absent or copied whole gets written, so no positions are
      // needed there.
      if (n.GetIsNull() || n.Status.Contains(lsIsEncodedData)) return;
      TKqLexemInfo& alt = Selected(n);
      const int64_t inner = EncodedSize(alt);
      // The alternative starts behind the explicit tag of the CHOICE, if there is one. Write
      // advances only the Offset of the CHOICE itself, so this gap must already be included here.
      alt.Offset = n.Offset + (IsExplicit(n) ? HeaderSize(inner) : 0);
      CalcOffsets(alt, false);
      return;
    }
    // These nodes have no children to place. A pre-defined node keeps the start of its header for
    // now, and Write moves it on to the insertion point.
    if (Absent(n) || n.Status.Contains(lsIsEncodedData) || n.Status.Contains(lsIsPreDefined)) return;
    int64_t pos = n.Offset;
    // Children start behind the node's header or, with an explicit tag, behind both headers.
    // Items, implicit arrays and a node without a parent get no header from Write, so nothing is
    // skipped for them.
    if (!isItem && n.DataType != dtImplicitArray && n.Parent) pos += n.HeaderLength;
    if (n.DataType == dtBit && !n.Value.empty()) return;
    if (TKqArrayLexemInfo* array = WithItems(n)) {
      for (auto& item : array->Items) {
        item->Offset = pos;
        CalcOffsets(*item, true);
        // Advances by what the buffer really holds: an item of 1010 bytes with 1000 of them
        // pre-defined moves pos by 10.
        pos += item->Length - Outside(*item);
      }
    } else if (TKqComplexLexemInfo* c = AsComplex(n); c && n.Value.empty()) {
      // Leaves room for the unused-bits byte counted in CalcLengths.
      if (n.DataType == dtBit && !c->Lexems.empty()) ++pos;
      for (auto& child : c->Lexems) {
        child->Offset = pos;
        CalcOffsets(*child, false);
        // Takes the size with headers, less the content kept outside. A child OCTET STRING with
        // 1000 pre-defined bytes has an encoded size of 1004 but moves pos by 4, so the next
        // sibling directly follows its header in the buffer.
        pos += EncodedSize(*child) - Outside(*child);
      }
    }
  }

  // Pass 3.
  void Write(TKqLexemInfo& n, uint8_t* out, bool isItem) {
    if (n.DataType == dtChoice) {
      if (n.GetIsNull()) return;
      if (IsExplicit(n)) {
        const int64_t inner = n.Status.Contains(lsIsEncodedData) ? n.Length : EncodedSize(Selected(n));
        // Only the CHOICE moves on here. Its alternative was already placed behind this header by
        // CalcOffsets.
        n.Offset += PutHeader(out + n.Offset, n.Tag, inner);
      }
      if (n.Status.Contains(lsIsEncodedData)) {
        if (!n.Value.empty()) std::memcpy(out + n.Offset, n.Value.data(), n.Value.size());
      } else {
        Write(Selected(n), out, false);
      }
      return;
    }
    if (Absent(n)) return;
    // Copied before any header logic runs, so Offset stays at the first byte of the supplied
    // encoding, its tag.
    if (n.Status.Contains(lsIsEncodedData)) {
      if (!n.Value.empty()) std::memcpy(out + n.Offset, n.Value.data(), n.Value.size());
      return;
    }
    // The same condition as in CalcOffsets: a node for which no header space was reserved must not
    // write one, or it would overwrite its first child.
    if (!isItem && n.DataType != dtImplicitArray && n.Parent) {
      const uint8_t own = KqASN1DataTypes[n.DataType].Tag;
      // A type with no tag of its own (an ANY never given a type) cannot be
      // written; its value would be read back as something else.
      if (own == KqASN1NoTag && !(n.Status.Contains(lsIsImplicit))) throw EKqError(seCannotConvert);
      if (n.Status.Contains(lsIsImplicit)) {
        // The context tag stands in place of the type's own. An OCTET STRING of 20 bytes takes 22
        // bytes this way, against 24 with an explicit tag.
        n.Offset += PutHeader(out + n.Offset, n.Tag, n.Length);
      } else if (IsExplicit(n)) {
        // The outer length covers the inner header too: for 5 content bytes the outer header
        // announces 7 and the inner one 5. The second PutHeader starts where the first one ended.
        n.Offset += PutHeader(out + n.Offset, n.Tag, n.Length + HeaderSize(n.Length));
        n.Offset += PutHeader(out + n.Offset, own, n.Length);
      } else {
        n.Offset += PutHeader(out + n.Offset, own, n.Length);
      }
    }
    // Tested after the header, which does belong in the buffer, and before Value, which was not
    // counted for such a node. Offset now points to where the caller's bytes go in.
    if (n.Status.Contains(lsIsPreDefined)) return;
    if (!n.Value.empty()) {
      std::memcpy(out + n.Offset, n.Value.data(), n.Value.size());
      return;
    }
    if (TKqArrayLexemInfo* array = WithItems(n)) {
      for (auto& item : array->Items) Write(*item, out, true);
    } else if (TKqComplexLexemInfo* c = AsComplex(n)) {
      // The wrapped elements end on a byte boundary, so no bits are unused. The children were
      // placed one byte further on and leave this byte alone.
      if (n.DataType == dtBit && !c->Lexems.empty()) out[n.Offset] = 0;
      for (auto& child : c->Lexems) Write(*child, out, false);
    }
  }

 private:
  // Writes the tag and the length in its shortest form and returns the number of bytes used, which
  // equals HeaderSize(length) in both branches. The positions from the second pass depend on that
  // equality.
  static int64_t PutHeader(uint8_t* at, uint8_t tag, int64_t length) {
    at[0] = tag;
    if (length < 128) {
      at[1] = static_cast<uint8_t>(length);
      return 2;
    }
    // HeaderSize counts the tag and the first length byte as well; without those two, k is the
    // number of bytes that hold the length value.
    const int64_t k = HeaderSize(length) - 2;
    at[1] = static_cast<uint8_t>(0x80 | k);
    // Most significant byte first. For length 300, k is 2: the shift by 8 gives 01 and the shift
    // by 0 gives 2C, so the length field reads 82 01 2C.
    for (int64_t i = 0; i < k; ++i) at[2 + i] = static_cast<uint8_t>(static_cast<uint64_t>(length) >> (8 * (k - 1 - i)));
    return 2 + k;
  }

  // Bytes of pre-defined content in the subtree of each node visited by CalcLengths. The keys are
  // plain addresses and own nothing.
  std::unordered_map<const TKqLexemInfo*, int64_t> outside_;
};

}  // namespace

// Switches the node to content supplied from outside. The count is kept in Length, which
// CalcLengths leaves alone while the flag is set, so it has to be the exact number of bytes the
// caller will insert.
void TKqLexemInfo::SetPreDefinedLength(int64_t Count) {
  if (Count < 0) throw EKqError(seInvalidInputArgs);
  Length = Count;
  if (Count > 0) {
    Status.Include(lsIsPreDefined);
  } else {
    // With a count of 0 there is nothing to insert, so the node goes back to being encoded from
    // its Value or children, and a flag left by an earlier call is removed.
    Status.Exclude(lsIsPreDefined);
  }
  // The node and all its ancestors must count as present: an absent ancestor would drop the whole
  // subtree from the output, this header included.
  Status.Exclude(lsIsNull);
  MarkParentsNotNull();
}

// Encodes every top-level node of the tree one after the other, since a template may name several
// elements with no SEQUENCE around them. The nodes are changed in the process: Length,
// HeaderLength and Offset are updated, and an empty INTEGER or fixed OID gets a Value.
TBytes TKqASN1Compiler::Build() {
  if (!Tree || Tree->Lexems.empty()) throw EKqError(seInternalError);
  Encoder enc;
  int64_t total = 0, outside = 0;
  for (auto& top : Tree->Lexems) {
    enc.CalcLengths(*top);
    // This call also sets HeaderLength of the top node, which CalcOffsets needs in the next loop.
    total += enc.EncodedSize(*top);
    outside += enc.Outside(*top);
  }
  Tree->Offset = 0;
  int64_t pos = 0;
  for (auto& top : Tree->Lexems) {
    top->Offset = pos;
    enc.CalcOffsets(*top, false);
    // Top-level nodes follow each other in the buffer without the pre-defined bytes, so every
    // Offset counts from the start of the returned buffer and not of the completed encoding.
    pos += enc.EncodedSize(*top) - enc.Outside(*top);
  }
  // A lone OCTET STRING with 1000000 pre-defined bytes has a total of 1000005 and 1000000 outside,
  // so the buffer is just its 5-byte header.
  TBytes out(static_cast<size_t>(total - outside));
  for (auto& top : Tree->Lexems) enc.Write(*top, out.data(), false);
  return out;
}

}  // namespace tavrin
