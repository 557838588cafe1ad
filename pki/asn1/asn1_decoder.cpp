// DER (read leniently as BER) matched against a compiled lexem tree.
//
// The decoder records positions only: every matched node gets its Offset,
// HeaderLength and Length in the source stream, and values are read later
// from that stream. The input is untrusted (server chains, revocation lists,
// key files), so:
//  - every length is compared, unsigned, with what remains of the enclosing
//    content before anything is positioned by it, and a length of 2^63 or
//    more is refused outright;
//  - nesting deeper than KMaxDepth decoding levels ends the parse (false);
//  - an array item that consumes nothing ends the parse, so no input loops;
//  - multi-byte tag numbers are not supported and never misread as lengths;
//  - an OCTET STRING in the constructed form (its segments nested to any
//    depth up to KMaxDepth) gets the joined segments as its Value, which
//    every getter reads in place of the source;
//  - an explicit tag of indefinite length ends with its own end-of-contents
//    marker after its element's, and both are checked and consumed.
// "False" means the data does not fit the template; EKqError 167 means the
// bytes are not a valid encoding at all (headers cut off, bad length forms).
#include <limits>

#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "pki/asn1/asn1_compiler.h"

namespace tavrin {

namespace {

constexpr int KMaxDepth = 64;
constexpr uint64_t kIndefinite = std::numeric_limits<uint64_t>::max();
constexpr uint8_t kOctetStringTag = 0x04;
constexpr uint8_t kConstructed = 0x20;

[[noreturn]] void RaiseWrongFormat() { throw EKqError(seWrongDataFormat); }

bool IsUniversal(uint8_t tag) noexcept { return (tag & 0xC0) == 0; }
bool IsChoice(const TKqLexemInfo& n) noexcept { return n.DataType == dtChoice || n.DataType == dtSimpleChoice; }
bool IsOptional(const TKqLexemInfo& n) noexcept { return n.Status.Contains(lsIsOptional); }

struct Header {
  uint8_t Tag = 0;
  uint64_t Length = 0;  // kIndefinite for the indefinite form
  uint64_t Size = 0;    // tag and length octets
  // The explicit tags of indefinite length around the element: each ends
  // with an end-of-contents marker after the element.
  uint32_t OuterEnds = 0;
  bool Indefinite() const noexcept { return Length == kIndefinite; }
};

// Whether a header of Tag can be the element n describes: its own tag, or
// for an OCTET STRING (universal or implicitly tagged) the same tag in the
// constructed form.
bool TagFits(const TKqLexemInfo& n, uint8_t Tag) noexcept {
  if (n.Tag == Tag) return true;
  return n.DataType == dtOctetString && (n.Tag & kConstructed) == 0 && Tag == (n.Tag | kConstructed);
}

// The universal type of Tag, the constructed OCTET STRING included.
TKqASN1DataType TypeOfTag(uint8_t Tag) noexcept {
  return Tag == (kOctetStringTag | kConstructed) ? dtOctetString : DataTypeByTag(Tag);
}

class Decoder {
 public:
  explicit Decoder(TStream& stream) : in_(stream) {}

  // Decodes the content of node from position (relative to the content).
  bool ParseLexems(TKqComplexLexemInfo& node, uint64_t& position) {
    if (++depth_ > KMaxDepth) return false;
    bool ok = ParseContent(node, position);
    --depth_;
    return ok;
  }

 private:
  // The header at absolute offset at, with avail bytes left in the
  // enclosing content. Raises 167 when the header does not fit in them or
  // uses more than 8 length octets; multi-byte tags come back with
  // Tag 0x1F in their low bits for the caller to refuse.
  Header ReadHeader(uint64_t at, uint64_t avail) {
    if (avail < 2) RaiseWrongFormat();
    uint8_t b[9];
    ReadAt(at, b, 2);
    Header h;
    h.Tag = b[0];
    if (b[1] < 0x80) {
      h.Length = b[1];
      h.Size = 2;
    } else if (b[1] == 0x80) {
      h.Length = kIndefinite;
      h.Size = 2;
    } else {
      const unsigned k = b[1] & 0x7F;
      if (k > 8 || avail - 2 < k) RaiseWrongFormat();
      ReadAt(at + 2, b, k);
      uint64_t len = 0;
      for (unsigned i = 0; i < k; ++i) len = (len << 8) | b[i];
      if (len >= (uint64_t{1} << 63)) RaiseWrongFormat();
      h.Length = len;
      h.Size = 2 + k;
    }
    return h;
  }

  static bool MultiByteTag(uint8_t tag) noexcept { return (tag & 0x1F) == 0x1F; }

  void ReadAt(uint64_t at, uint8_t* buf, uint64_t n) {
    in_.Seek(static_cast<int64_t>(at), soBeginning);
    if (in_.Read(buf, static_cast<int64_t>(n)) != static_cast<int64_t>(n)) RaiseWrongFormat();
  }

  bool AtEndOfContents(uint64_t at, uint64_t avail) {
    if (avail < 2) return false;
    uint8_t b[2];
    ReadAt(at, b, 2);
    return b[0] == 0 && b[1] == 0;
  }

  static bool RestOptional(const TKqComplexLexemInfo& node, size_t i) {
    for (; i < node.Lexems.size(); ++i)
      if (!IsOptional(*node.Lexems[i])) return false;
    return true;
  }

  // The header of an explicitly tagged element's inner encoding, which must
  // fit in the outer content; the sizes of both headers add up.
  bool ReadInner(uint64_t at, Header& h, uint64_t avail) {
    const uint64_t outerAvail = h.Indefinite() ? avail - h.Size : h.Length;
    Header inner = ReadHeader(at + h.Size, outerAvail);
    if (MultiByteTag(inner.Tag)) return false;
    if (!inner.Indefinite() && inner.Length > outerAvail - inner.Size) return false;
    inner.Size += h.Size;
    inner.OuterEnds = h.OuterEnds + (h.Indefinite() ? 1 : 0);
    h = inner;
    return true;
  }

  bool ParseContent(TKqComplexLexemInfo& node, uint64_t& position) {
    const uint64_t start = static_cast<uint64_t>(node.Offset) + static_cast<uint64_t>(node.HeaderLength);
    const uint64_t size = static_cast<uint64_t>(node.Length);
    size_t i = 0;
    while (node.IsOpen || i < node.Lexems.size()) {
      if (position > size) return false;
      const uint64_t remaining = size - position;
      if (remaining < 2) return RestOptional(node, i);
      const uint64_t at = start + position;

      if (node.IsOpen && i >= node.Lexems.size()) {
        Header h = ReadHeader(at, remaining);
        if (MultiByteTag(h.Tag)) return false;
        if (!h.Indefinite() && h.Length > remaining - h.Size) return false;
        if (h.Tag == 0 && h.Length == 0) return true;
        auto fresh = std::make_unique<TKqComplexLexemInfo>();
        fresh->Tag = KqASN1AnyTag;
        fresh->Status.Include(lsIsOptional);
        TKqLexemInfo* child = node.AddLexem(std::move(fresh));
        ++i;
        if (!DecodeAny(*child, h, at, remaining)) return false;
        if (!Place(node, *child, h, position, remaining)) return false;
        continue;
      }

      TKqLexemInfo* c = node.Lexems[i].get();
      if (c->DataType == dtImplicitArray) {
        // No header of its own: the list fills the rest of the content.
        Header h;
        h.Length = remaining;
        h.Size = 0;
        if (!Place(node, *c, h, position, remaining)) return false;
        ++i;
        continue;
      }

      Header h = ReadHeader(at, remaining);
      if (MultiByteTag(h.Tag)) return false;
      if (!h.Indefinite() && h.Length > remaining - h.Size) return false;
      if (node.IsIndefinite && h.Tag == 0 && h.Length == 0) return RestOptional(node, i);

      // Match the header with the template, skipping optional elements.
      TKqLexemInfo* target = nullptr;
      for (;;) {
        while (!TagFits(*c, h.Tag) && !IsUniversal(c->Tag) && c->DataType != dtAny) {
          if (!IsOptional(*c)) return false;
          if (++i == node.Lexems.size()) return true;
          c = node.Lexems[i].get();
        }
        if (IsChoice(*c)) {
          Header inner = h;
          target = ResolveChoice(*c, inner, at, remaining);
          if (target) {
            h = inner;
            break;
          }
          if (!IsOptional(*c)) return false;
          if (++i == node.Lexems.size()) return true;
          c = node.Lexems[i].get();
          continue;
        }
        while (!TagFits(*c, h.Tag) && c->DataType != dtAny && !IsChoice(*c)) {
          if (!IsOptional(*c)) return false;
          if (++i == node.Lexems.size()) return true;
          c = node.Lexems[i].get();
        }
        if (IsChoice(*c)) continue;
        target = c;
        break;
      }

      if (target->DataType == dtAny) {
        if (!DecodeAny(*target, h, at, remaining)) return false;
      } else if (!target->Status.Contains(lsIsImplicit)) {
        if (!IsUniversal(h.Tag) && !ReadInner(at, h, remaining)) return false;
        if (TypeOfTag(h.Tag) != target->DataType) return false;
      }
      if (!Place(node, *target, h, position, remaining)) return false;
      ++i;
    }
    return true;
  }

  // The alternative a CHOICE takes for header h (the CHOICE itself for a
  // simple one), h moved past the CHOICE's own explicit tag; null for none.
  TKqLexemInfo* ResolveChoice(TKqLexemInfo& choice, Header& h, uint64_t at, uint64_t avail) {
    if (!IsUniversal(choice.Tag)) {
      if (choice.Tag != h.Tag) return nullptr;
      if (!ReadInner(at, h, avail)) return nullptr;
    }
    if (choice.DataType == dtSimpleChoice) {
      TKqASN1DataType d = TypeOfTag(h.Tag);
      if (!choice.SimpleChoiceTypes.Contains(d)) return nullptr;
      choice.DataType = d;
      return &choice;
    }
    auto& complex = static_cast<TKqComplexLexemInfo&>(choice);
    // An alternative of the header's own tag first; then one whose
    // constructed form it is (an OCTET STRING in segments).
    for (bool exact : {true, false}) {
      for (size_t k = 0; k < complex.Lexems.size(); ++k) {
        TKqLexemInfo& alt = *complex.Lexems[k];
        // An ANY alternative takes whatever tag the others leave.
        const bool fits = exact ? alt.Tag == h.Tag : TagFits(alt, h.Tag);
        if (fits || (!exact && alt.DataType == dtAny && alt.Tag == KqASN1AnyTag)) {
          if (IsChoice(alt)) continue;  // nested untagged CHOICEs are not matched
          complex.SelectedIndex = static_cast<int32_t>(k);
          return &alt;
        }
      }
    }
    return nullptr;
  }

  // The concrete type of an ANY element from its header.
  bool DecodeAny(TKqLexemInfo& c, Header& h, uint64_t at, uint64_t avail) {
    TKqASN1DataType d;
    if (!IsUniversal(h.Tag) && h.Indefinite()) {
      Header inner = ReadHeader(at + h.Size, avail - h.Size);
      if (MultiByteTag(inner.Tag)) return false;
      d = DataTypeByTag(inner.Tag);
      if (!inner.Indefinite()) {
        // The wrapped element and the outer end-of-contents marker.
        if (inner.Length > avail - h.Size - inner.Size || avail - h.Size - inner.Size - inner.Length < 2)
          return false;
        h.Length = inner.Size + inner.Length + 2;
      }
    } else if (IsUniversal(h.Tag)) {
      d = DataTypeByTag(h.Tag);
    } else {
      d = dtPrintableString;  // the wrapped bytes as they stand
    }
    if (h.Indefinite() && (d == dtSequence || d == dtSet)) {
      if (auto* complex = dynamic_cast<TKqComplexLexemInfo*>(&c)) complex->IsOpen = true;
    }
    c.DataType = d;
    return true;
  }

  // Places c (PlaceElement), then checks and consumes the end-of-contents
  // markers of its indefinite explicit tags; a constructed element's Length
  // takes them in, so that its encoding is whole.
  bool Place(TKqComplexLexemInfo& node, TKqLexemInfo& c, const Header& h, uint64_t& position,
             uint64_t remaining) {
    const uint64_t before = position;
    if (!PlaceElement(node, c, h, position, remaining)) return false;
    if (h.OuterEnds == 0) return true;
    const uint64_t contentStart = static_cast<uint64_t>(node.Offset) + static_cast<uint64_t>(node.HeaderLength);
    for (uint32_t k = 0; k < h.OuterEnds; ++k) {
      const uint64_t used = position - before;
      if (used > remaining || !AtEndOfContents(contentStart + position, remaining - used)) return false;
      position += 2;
    }
    if (dynamic_cast<TKqComplexLexemInfo*>(&c) || c.IsConstructedString) c.Length += 2 * int64_t{h.OuterEnds};
    return true;
  }

  // The segments of a constructed OCTET STRING whose content starts at
  // absolute offset at, with avail bytes left for it: definite (Length
  // bytes of segments) or indefinite (segments up to an end-of-contents
  // marker). Out gets their joined bytes, Used the content bytes read
  // (the marker included).
  bool JoinSegments(uint64_t at, uint64_t avail, const Header& h, TBytes& Out, uint64_t& Used) {
    if (++depth_ > KMaxDepth) {
      --depth_;
      return false;
    }
    const bool ok = JoinSegmentsAtDepth(at, avail, h, Out, Used);
    --depth_;
    return ok;
  }

  bool JoinSegmentsAtDepth(uint64_t at, uint64_t avail, const Header& h, TBytes& Out, uint64_t& Used) {
    const bool indefinite = h.Indefinite();
    const uint64_t size = indefinite ? avail : h.Length;
    uint64_t q = 0;
    for (;;) {
      if (!indefinite && q == size) break;
      if (indefinite && AtEndOfContents(at + q, size - q)) {
        q += 2;
        break;
      }
      const Header s = ReadHeader(at + q, size - q);
      if (s.Tag == kOctetStringTag) {
        if (s.Length > size - q - s.Size) return false;
        const size_t from = Out.size();
        Out.resize(from + static_cast<size_t>(s.Length));
        if (s.Length > 0) ReadAt(at + q + s.Size, Out.data() + from, s.Length);
        q += s.Size + s.Length;
      } else if (s.Tag == (kOctetStringTag | kConstructed)) {
        if (!s.Indefinite() && s.Length > size - q - s.Size) return false;
        uint64_t inner = 0;
        if (!JoinSegments(at + q + s.Size, size - q - s.Size, s, Out, inner)) return false;
        q += s.Size + inner;
      } else {
        return false;
      }
    }
    Used = q;
    return true;
  }

  // Positions c at position, checks and decodes its content, and advances.
  bool PlaceElement(TKqComplexLexemInfo& node, TKqLexemInfo& c, const Header& h, uint64_t& position,
                    uint64_t remaining) {
    const uint64_t contentStart = static_cast<uint64_t>(node.Offset) + static_cast<uint64_t>(node.HeaderLength);
    c.Offset = static_cast<int64_t>(contentStart + position);
    c.HeaderLength = static_cast<int32_t>(h.Size);
    c.Status.Exclude(lsIsNull);
    const bool indefinite = h.Indefinite();
    const uint64_t left = remaining - h.Size;  // content bytes left after the header
    c.Length = static_cast<int64_t>(indefinite ? left : h.Length);
    c.IsIndefinite = indefinite;

    const uint64_t len = indefinite ? 0 : h.Length;
    auto* complex = dynamic_cast<TKqComplexLexemInfo*>(&c);
    if (c.DataType == dtOctetString && (h.Tag & kConstructed)) {
      // Its content is nothing to parse a template over in place.
      if (complex && !complex->Lexems.empty()) return false;
      TBytes joined;
      uint64_t used = 0;
      if (!JoinSegments(contentStart + position + h.Size, left, h, joined, used)) return false;
      c.Value = std::move(joined);
      c.IsConstructedString = true;
      c.Length = static_cast<int64_t>(used);
      c.IsIndefinite = false;
      position += h.Size + used;
      return true;
    }
    switch (c.DataType) {
      case dtBoolean:
        if (indefinite || len != 1) return false;
        break;
      case dtNull:
        if (indefinite || len != 0) return false;
        break;
      case dtInteger:
      case dtEnumerated:
      case dtUTCTime:
      case dtGeneralizedTime:
        if (indefinite || len == 0) return false;
        break;
      case dtObjectIdentifier:
        if (indefinite || len == 0) return false;
        if (auto* oid = dynamic_cast<TKqOidLexemInfo*>(&c); oid && !oid->FixedOID.empty()) {
          if (c.GetAsOID() != oid->FixedOID) return false;
        }
        break;
      case dtBit:
        if (indefinite) return false;
        if (complex && !complex->Lexems.empty()) {
          if (len == 0) RaiseWrongFormat();
          uint64_t p = 1;  // past the unused-bits byte
          if (!ParseLexems(*complex, p)) return false;
        } else if (len == 0) {
          return false;
        }
        break;
      case dtImplicitArray:
      case dtOctetString:
      case dtSequence:
      case dtSet:
        if (complex && (!complex->Lexems.empty() || complex->IsOpen)) {
          if (auto* array = dynamic_cast<TKqArrayLexemInfo*>(complex); array && !complex->IsOpen) {
            uint64_t used = 0;
            if (!ParseItems(*array, left, used)) return false;
            if (indefinite) {
              // As an indefinite SEQUENCE: content and marker, then the
              // siblings.
              c.Length = static_cast<int64_t>(used);
              c.IsIndefinite = false;
            }
            position += h.Size + used;
            return true;
          }
          uint64_t p = 0;
          if (!ParseLexems(*complex, p)) return false;
          if (indefinite) {
            if (!AtEndOfContents(static_cast<uint64_t>(c.Offset) + h.Size + p, left - p)) return false;
            c.Length = static_cast<int64_t>(p + 2);
            c.IsIndefinite = false;
            position += h.Size + p + 2;
            return true;
          }
        } else if (indefinite) {
          return false;  // nothing to find the end of its content by
        }
        break;
      default:
        // Strings and the types resolved from ANY need a definite length;
        // without one there is nothing to find the end of the content by.
        if (indefinite) return false;
        break;
    }
    position += h.Size + len;
    return true;
  }

  // The items of an array; left is what remains of the enclosing content
  // after the array's header. An indefinite array's items run up to its
  // end-of-contents marker, which Used counts (the content bytes read).
  bool ParseItems(TKqArrayLexemInfo& array, uint64_t left, uint64_t& Used) {
    const bool indefinite = array.IsIndefinite;
    const uint64_t s = indefinite ? left : static_cast<uint64_t>(array.Length);
    const uint64_t base = static_cast<uint64_t>(array.Offset) + static_cast<uint64_t>(array.HeaderLength);
    uint64_t q = 0;
    for (;;) {
      if (indefinite) {
        if (s - q < 2) return false;
        if (AtEndOfContents(base + q, s - q)) {
          Used = q + 2;
          return true;
        }
      } else if (q >= s) {
        Used = q;
        return true;
      }
      TKqComplexLexemInfo* item = array.AddItem();
      item->Offset = static_cast<int64_t>(base + q);
      item->HeaderLength = 0;
      item->Length = static_cast<int64_t>(s - q);
      item->Status.Exclude(lsIsNull);
      uint64_t p = 0;
      if (!ParseLexems(*item, p)) return false;
      if (p == 0) return false;  // an item that consumes nothing would repeat forever
      item->Length = static_cast<int64_t>(p);
      q += p;
    }
  }

  TStream& in_;
  int depth_ = 0;
};

}  // namespace

bool TKqASN1Compiler::CompileAndParse(TKqASN1TemplateSlot& Template, TStream* Stream) {
  FreeTree(Stream);
  Tree = Template.Compiled().CloneTree();
  if (!Stream) return true;
  Data = Stream;
  const int64_t pos = Stream->GetPosition();
  const int64_t size = Stream->GetSize();
  Tree->Offset = pos;
  Tree->HeaderLength = 0;
  Tree->Length = size > pos ? size - pos : 0;
  Tree->Stream = Stream;
  Decoder decoder(*Stream);
  uint64_t position = 0;
  return decoder.ParseLexems(*Tree, position);
}

bool TKqASN1Compiler::Parse(TKqASN1TemplateSlot& Template, const TBytes& Bytes) {
  return ParseRange(Template, Bytes, 0, static_cast<int64_t>(Bytes.size()));
}

bool TKqASN1Compiler::ParseRange(TKqASN1TemplateSlot& Template, const TBytes& Bytes, int64_t Offset,
                                 int64_t Count) {
  if (Offset < 0 || Count < 0 || static_cast<uint64_t>(Offset) > Bytes.size() ||
      static_cast<uint64_t>(Count) > Bytes.size() - static_cast<uint64_t>(Offset))
    throw EKqError(seInvalidInputArgs);
  auto stream = std::make_unique<TMemoryStream>();
  if (Count > 0) stream->Write(Bytes.data() + Offset, Count);
  stream->SetPosition(0);
  FreeTree();
  OwnedData = std::move(stream);
  return CompileAndParse(Template, OwnedData.get());
}

}  // namespace tavrin
