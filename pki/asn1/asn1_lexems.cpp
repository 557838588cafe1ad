// The lexem tree's node operations: cloning, item lists, CHOICE selection and
// the by-name search that every structure uses to address its elements.
#include "pki/asn1/asn1_lexems.h"

#include "base/cr_functions.h"
#include "base/kq_errors.h"

namespace tavrin {

// Supplies the type table and the behaviour shared by all nodes of a tree. A name lookup goes from
// GetLexem through the virtual FindLexem to SearchLexem, which descends level by level and follows
// selected CHOICE alternatives. Copying runs through Clone, which creates a node, lets the virtual
// AssignTo fill it and, for complex nodes, repeats this for the children; AddItem uses it to stamp
// out array entries from the array's own children. The base class raises for operations that only
// complex or array nodes support. The table's rows must stay in the order of TKqASN1DataType,
// because code indexes it by type.
const TKqASN1DataTypeInfo KqASN1DataTypes[KqASN1DataTypeCount] = {
    {KqASN1NoTag, "ANY"},
    {KqASN1NoTag, "ARRAY"},
    {KqASN1NoTag, "CHOICE"},
    {KqASN1NoTag, "CHOICE"},
    {0x01, "BOOL"},
    {0x02, "INT"},
    {0x03, "BIT"},
    {0x04, "OCTSTR"},
    {0x05, "NULL"},
    {0x06, "OID"},
    {0x0A, "ENUM"},
    {0x0C, "UTF8STR"},
    {0x12, "NUMERICSTR"},
    {0x13, "PRINTABLESTR"},
    {0x14, "TELETEXSTR"},
    {0x15, "VIDEOTEXSTR"},
    {0x16, "IA5STR"},
    {0x19, "GRAPHICSTR"},
    {0x1A, "VISIBLESTR"},
    {0x1B, "GENERALSTR"},
    {0x1C, "UNIVERSALSTR"},
    {0x1E, "BMPSTR"},
    {0x17, "UTCTIME"},
    {0x18, "GENTIME"},
    {0x30, "SEQ"},
    {0x31, "SET"},
};

// Scans from row 0, so KqASN1NoTag gives dtAny, the first of the four rows that share that value.
// The bytes are compared whole: 0x30 is found as dtSequence, while 0x10 matches no row.
TKqASN1DataType DataTypeByTag(uint8_t Tag) noexcept {
  for (int i = 0; i < KqASN1DataTypeCount; ++i)
    if (KqASN1DataTypes[i].Tag == Tag) return static_cast<TKqASN1DataType>(i);
  // An unknown tag gives the same answer as 0x31, so a caller that must tell them apart has to
  // compare the tag itself.
  return dtSet;
}

namespace {

// Declared noreturn so that the FindLexem functions can end with this call and need no return
// value after it.
[[noreturn]] void RaiseLexemNotFound(const std::string& Name) {
  throw EKqError::CreateFmt(KqErrorMessage(seLexemNotFound), {Name}, seLexemNotFound);
}

}  // namespace

// ---------------------------------------------------------------------------
// TKqLexemInfo

TKqLexemInfo* TKqLexemInfo::GetItem(int /*Index*/) { throw EKqError(seInvalidInputArgs); }

// The default for nodes that hold no items; TKqArrayLexemInfo overrides it.
void TKqLexemInfo::SetItemCount(int /*Count*/) { throw EKqError(seCannotConvert); }

// The field copy behind Clone. A new descriptive field has to be added here or clones will
// silently lose it. Dest may be of another node class than this one, so each override first calls
// its base version and then copies its own fields only if Dest has them.
void TKqLexemInfo::AssignTo(TKqLexemInfo& Dest) const {
  Dest.Offset = Offset;
  Dest.HeaderLength = HeaderLength;
  Dest.Length = Length;
  Dest.DataType = DataType;
  Dest.Name = Name;
  Dest.Tag = Tag;
  Dest.Status = Status;
  Dest.SimpleChoiceTypes = SimpleChoiceTypes;
}

// Creates the node through its class reference and fills it with the virtual AssignTo, so the
// fields of derived classes come along when the target class has them. Value is not copied,
// although the status flags are.
std::unique_ptr<TKqLexemInfo> TKqLexemInfo::Clone(const TKqLexemInfoClass* Class) const {
  std::unique_ptr<TKqLexemInfo> node = (Class ? *Class : GetClass()).Create();
  AssignTo(*node);
  // Correct as it stands for an array item, whose parent is the array it was cloned from. The
  // other users replace it: AddLexem with the new parent, CloneTree with null.
  node->Parent = const_cast<TKqLexemInfo*>(this);
  return node;
}

// A simple node has nothing below it, so every search ends in the error.
TKqLexemInfo* TKqLexemInfo::FindLexem(const std::string& Name) { RaiseLexemNotFound(Name); }

// FindLexem raises instead of returning null, so found can be used directly. Only one step of
// selection is followed: if the chosen alternative is itself a CHOICE, that inner CHOICE is
// returned.
TKqLexemInfo* TKqLexemInfo::GetLexem(const std::string& Name) {
  TKqLexemInfo* found = FindLexem(Name);
  return found->GetActualLexem();
}

void TKqLexemInfo::SelectChoice(const std::string& /*Name*/) { throw EKqError(seInvalidInputArgs); }

// The type can be fixed only while it is still dtAny, so a second call raises even when it names
// the same type.
void TKqLexemInfo::SetDataType(TKqASN1DataType Value) {
  if (DataType != dtAny) throw EKqError(seDataTypeIsSet);
  DataType = Value;
}

// Climbs to the root, since the encoder skips an absent node together with everything below it.
// The parent of an array item is the array, so a value set inside an item also makes the array
// present.
void TKqLexemInfo::MarkParentsNotNull() noexcept {
  for (TKqLexemInfo* p = Parent; p; p = p->Parent) p->Status.Exclude(lsIsNull);
}

// ---------------------------------------------------------------------------
// TKqOidLexemInfo

void TKqOidLexemInfo::AssignTo(TKqLexemInfo& Dest) const {
  TKqLexemInfo::AssignTo(Dest);
  // Clone can be asked for a class without FixedOID; the fixed identifier is then left out and no
  // error is raised.
  if (auto* oid = dynamic_cast<TKqOidLexemInfo*>(&Dest)) oid->FixedOID = FixedOID;
}

// ---------------------------------------------------------------------------
// TKqComplexLexemInfo

void TKqComplexLexemInfo::AssignTo(TKqLexemInfo& Dest) const {
  TKqLexemInfo::AssignTo(Dest);
  // The index stays meaningful in the copy because Clone adds the children in their original
  // order.
  if (auto* complex = dynamic_cast<TKqComplexLexemInfo*>(&Dest)) complex->SelectedIndex = SelectedIndex;
}

// Extends the base copy with deep copies of the children. Items are left out on purpose of the
// array design: cloning an array gives its entry template with no entries.
std::unique_ptr<TKqLexemInfo> TKqComplexLexemInfo::Clone(const TKqLexemInfoClass* Class) const {
  std::unique_ptr<TKqLexemInfo> node = TKqLexemInfo::Clone(Class);
  // If the class asked for cannot hold children, only the node's own fields are copied.
  if (auto* complex = dynamic_cast<TKqComplexLexemInfo*>(node.get())) {
    complex->Lexems.reserve(Lexems.size());
    // Each child is cloned with its own class, so an array nested in an item remains an array.
    // AddLexem then corrects the Parent that Clone had pointed at the source child.
    for (const auto& child : Lexems) complex->AddLexem(child->Clone());
  }
  return node;
}

// Parent is set before ownership moves into the vector. The returned pointer stays valid when more
// children are added, because the vector moves its owning pointers and not the nodes.
TKqLexemInfo* TKqComplexLexemInfo::AddLexem(std::unique_ptr<TKqLexemInfo> Child) {
  Child->Parent = this;
  Lexems.push_back(std::move(Child));
  return Lexems.back().get();
}

// Looks through all direct children before going deeper, so the shallowest match on a path wins
// over an earlier but nested one. In SEQ {"Algorithm" SEQ {"Algorithm" OID}, ...} a search for
// Algorithm from the outer SEQ gives the inner SEQ; a second search from there gives the OID.
// Returns null if nothing matches.
TKqLexemInfo* TKqComplexLexemInfo::SearchLexem(const std::string& Name) {
  for (const auto& child : Lexems)
    if (SameTextAscii(child->Name, Name)) return child.get();
  // Second round: descends into each complex child in order and stops at the first hit, finishing
  // one child's subtree before starting on the next.
  for (const auto& child : Lexems) {
    auto* complex = dynamic_cast<TKqComplexLexemInfo*>(child.get());
    if (!complex) continue;
    TKqLexemInfo* actual = complex->GetActualLexem();
    // A CHOICE with a selection stands for that alternative: its name is tested here, and the
    // search goes on inside it alone. Without a selection actual equals complex, and all the
    // alternatives are searched.
    if (actual != complex) {
      if (SameTextAscii(actual->Name, Name)) return actual;
      complex = dynamic_cast<TKqComplexLexemInfo*>(actual);
      // The selected alternative is a simple node whose name did not match, so there is nothing
      // more to look at under this CHOICE.
      if (!complex) continue;
    }
    if (complex->Lexems.empty() && complex->GetItemCount() == 0) continue;
    // A virtual call, so an array answers from its items when it has some.
    if (TKqLexemInfo* found = complex->SearchLexem(Name)) return found;
  }
  return nullptr;
}

// The raising form of SearchLexem, which itself returns null so that the recursion can go on with
// the next child.
TKqLexemInfo* TKqComplexLexemInfo::FindLexem(const std::string& Name) {
  if (TKqLexemInfo* found = SearchLexem(Name)) return found;
  RaiseLexemNotFound(Name);
}

// A CHOICE with no valid selection gives itself, without an error. The encoder is stricter and
// raises in that case.
TKqLexemInfo* TKqComplexLexemInfo::GetActualLexem() {
  if (DataType == dtChoice && SelectedIndex >= 0 && SelectedIndex < LexemCount()) return Lexem(SelectedIndex);
  return this;
}

// Records the index of the first alternative with that name and does nothing else: the null flags
// stay as they are until a value is set. When no name matches, the previous selection is kept and
// the error is raised.
void TKqComplexLexemInfo::SelectChoice(const std::string& Name) {
  if (DataType != dtChoice) throw EKqError(seInvalidInputArgs);
  for (size_t i = 0; i < Lexems.size(); ++i) {
    if (SameTextAscii(Lexems[i]->Name, Name)) {
      SelectedIndex = static_cast<int32_t>(i);
      return;
    }
  }
  throw EKqError(seInvalidInputArgs);
}

// ---------------------------------------------------------------------------
// TKqArrayLexemInfo

TKqLexemInfo* TKqArrayLexemInfo::GetItem(int Index) {
  // Negative indexes are refused before the cast to size_t, which would turn them into huge
  // values.
  if (Index < 0 || Index >= GetItemCount()) throw EKqError(seInvalidInputArgs);
  return Items[static_cast<size_t>(Index)].get();
}

// The item is a complex node and not an array, with copies of the array's children as its own. It
// also takes over the array's type, tag and status, which is why the encoder has to be told when
// it is handling an item.
TKqComplexLexemInfo* TKqArrayLexemInfo::AddItem() {
  std::unique_ptr<TKqLexemInfo> item = Clone(&TKqComplexLexemInfo::Class());
  // Clone makes a node of the class asked for, so this cast cannot fail.
  Items.emplace_back(static_cast<TKqComplexLexemInfo*>(item.release()));
  return Items.back().get();
}

// Brings the list to exactly Count entries and leaves the entries that remain untouched, so their
// values and addresses survive a change of size. The type is checked first, so even a count of 0
// raises on an array of another type.
void TKqArrayLexemInfo::SetItemCount(int Count) {
  if (DataType != dtImplicitArray && DataType != dtSequence && DataType != dtSet)
    throw EKqError(seCannotConvert);
  // Clears the list and asks for its memory back. Afterwards searches and the encoder see the
  // template children again.
  if (Count <= 0) {
    Items.clear();
    Items.shrink_to_fit();
    return;
  }
  // Count is positive here, so the cast keeps its value. Of the two loops below at most one does
  // any work: 5 items with a count of 3 lose the last two, and 3 with a count of 5 gain two fresh
  // ones.
  const auto want = static_cast<size_t>(Count);
  while (Items.size() > want) Items.pop_back();
  Items.reserve(want);
  while (Items.size() < want) AddItem();
}

// Without items the template children are searched, so element descriptions can be reached before
// any entry exists. Once there are items, the template is no longer looked at.
TKqLexemInfo* TKqArrayLexemInfo::SearchLexem(const std::string& Name) {
  if (Items.empty()) return TKqComplexLexemInfo::SearchLexem(Name);
  // Gives the match in the earliest item that has one. To reach the same element in a later entry,
  // take that entry with GetItem and search from there.
  for (const auto& item : Items)
    if (TKqLexemInfo* found = item->SearchLexem(Name)) return found;
  return nullptr;
}

// ---------------------------------------------------------------------------
// TKqRootLexemInfo

std::unique_ptr<TKqRootLexemInfo> TKqRootLexemInfo::CloneTree() const {
  // Copies the whole description but neither values nor array items, so the result is an unfilled
  // tree whose nodes are all its own.
  std::unique_ptr<TKqLexemInfo> copy = Clone();
  // Clone pointed Parent at the source root. Left so, MarkParentsNotNull would climb out of the
  // copy and clear flags in the source tree, or follow a dangling pointer once that tree is gone.
  copy->Parent = nullptr;
  // Clone with no class keeps the root's own class.
  auto* root = static_cast<TKqRootLexemInfo*>(copy.release());
  // The copy has no source to read from, so its getters work on the Value of each node.
  root->Stream = nullptr;
  return std::unique_ptr<TKqRootLexemInfo>(root);
}

}  // namespace tavrin
