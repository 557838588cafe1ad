// The lexem tree: the typed nodes a compiled ASN.1 template is made of, and
// the table that ties every data type to its template keyword and DER tag.
// A tree is owned from its root down: every complex node owns its children
// (and an array node its items); Parent is a plain back pointer that stays
// valid because a child never outlives the node that owns it. Nodes are not
// thread-safe; a tree belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/kq_small_set.h"
#include "base/rtl_classes.h"
#include "base/rtl_datetime.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"

namespace tavrin {

enum TKqASN1DataType : uint8_t {
  dtAny,
  dtImplicitArray,
  dtChoice,
  dtSimpleChoice,
  dtBoolean,
  dtInteger,
  dtBit,
  dtOctetString,
  dtNull,
  dtObjectIdentifier,
  dtEnumerated,
  dtUTF8String,
  dtNumericString,
  dtPrintableString,
  dtTeletexString,
  dtVideotexString,
  dtIA5String,
  dtGraphicString,
  dtVisibleString,
  dtGeneralString,
  dtUniversalString,
  dtBMPString,
  dtUTCTime,
  dtGeneralizedTime,
  dtSequence,
  dtSet,
};

inline constexpr int KqASN1DataTypeCount = dtSet + 1;

// The tag byte of the types that have no tag of their own (ANY, ARRAY and
// the CHOICEs): 3F, the multi-byte tag marker, which no one-byte tag equals.
inline constexpr uint8_t KqASN1NoTag = 0x3F;
// The tag of an ANY element: any tag matches.
inline constexpr uint8_t KqASN1AnyTag = 0xFF;

struct TKqASN1DataTypeInfo {
  uint8_t Tag;
  const char* Keyword;
};

// Indexed by TKqASN1DataType.
extern const TKqASN1DataTypeInfo KqASN1DataTypes[KqASN1DataTypeCount];

// The first type whose tag byte is Tag; dtSet for a tag of no row.
TKqASN1DataType DataTypeByTag(uint8_t Tag) noexcept;

enum TKqLexemStatusFlag : uint8_t {
  lsIsEncodedData,
  lsIsNull,
  lsIsImplicit,
  lsIsOptional,
  lsIsPreDefined,
};

using TKqLexemStatus = TKqSmallSet<TKqLexemStatusFlag, uint8_t>;
using TKqASN1DataTypes = TKqSmallSet<TKqASN1DataType, uint32_t>;

class TKqLexemInfo;
using TKqLexemInfoClass = TClassRef<TKqLexemInfo>;

class TKqLexemInfo : public TObject {
 public:
  TAVRIN_CLASS(TKqLexemInfo, TObject)

  // Create: Status [lsIsNull], type dtAny.
  TKqLexemInfo() = default;
  TKqLexemInfo(const TKqLexemInfo&) = delete;
  TKqLexemInfo& operator=(const TKqLexemInfo&) = delete;
  ~TKqLexemInfo() override = default;

  static const TKqLexemInfoClass& Class() { return TKqLexemInfoClass::Of<TKqLexemInfo>(); }
  virtual const TKqLexemInfoClass& GetClass() const { return Class(); }

  // The item Index of an array; EKqError 2 on any other node.
  virtual TKqLexemInfo* GetItem(int Index);
  virtual int GetItemCount() const { return 0; }
  // EKqError 238 on anything but an array of SEQ, SET or implicit type.
  virtual void SetItemCount(int Count);
  // Copies the description fields (not Value, Parent or IsIndefinite).
  virtual void AssignTo(TKqLexemInfo& Dest) const;
  // A node of Class (null: this node's class) with this node's fields, its
  // Parent set to this node; complex nodes clone their children too (never
  // array items).
  virtual std::unique_ptr<TKqLexemInfo> Clone(const TKqLexemInfoClass* Class = nullptr) const;
  // The element named Name below this node (ASCII case ignored);
  // EKqError 241 when there is none.
  virtual TKqLexemInfo* FindLexem(const std::string& Name);
  // FindLexem, with a CHOICE found replaced by its selected alternative.
  TKqLexemInfo* GetLexem(const std::string& Name);
  // The selected alternative of a CHOICE; any other node itself.
  virtual TKqLexemInfo* GetActualLexem() { return this; }
  // Selects the CHOICE alternative named Name; EKqError 2 when this is not a
  // CHOICE or has no such alternative.
  virtual void SelectChoice(const std::string& Name);

  bool GetIsNull() const noexcept { return Status.Contains(lsIsNull); }
  TKqASN1DataType GetDataType() const noexcept { return DataType; }
  // Gives an ANY node its concrete type; EKqError 240 once a type is set.
  void SetDataType(TKqASN1DataType Value);
  int64_t GetOffset() const noexcept { return Offset; }
  // Clears lsIsNull on every ancestor (not on the node itself).
  void MarkParentsNotNull() noexcept;

  // Typed values. Getters read the content from the tree's source stream
  // (a node given a Value, or a tree without a source, reads Value);
  // setters store Value and clear lsIsNull on the node and its ancestors.
  // A type an accessor does not handle raises EKqError 238.
  TBytes GetAsBytes() const;
  void SetAsBytes(const TBytes& Bytes);
  std::string GetAsString() const;
  void SetAsString(const std::string& Text);
  WideString GetAsWideString() const;
  void SetAsWideString(const WideString& Text);
  bool GetAsBoolean() const;
  void SetAsBoolean(bool Flag);
  int64_t GetAsInteger() const;
  void SetAsInteger(int64_t Number);
  TBytes GetAsBigInteger() const;
  void SetAsBigInteger(const TBytes& Number);
  std::string GetAsOID() const;
  void SetAsOID(const std::string& OID);
  TDateTime GetAsDateTime() const;
  void SetAsDateTime(TDateTime Time);

  // The node's complete source encoding (header and content).
  TBytes GetEncodedData() const;
  // A complete encoding that the encoder copies verbatim.
  void SetEncodedData(const TBytes& Bytes);
  struct TValuePosition {
    TStream* Stream = nullptr;
    int64_t Offset = 0;  // absolute offset of the content
    int64_t Length = 0;
  };
  // Where the content lies in the source; EKqError 1 for a present node of
  // a tree without a source. A constructed string's content lies in pieces
  // (read its Value through GetAsBytes).
  TValuePosition GetValuePosition() const;
  // The source stream of the tree this node belongs to (null when built).
  TStream* SourceStream() const noexcept;
  // The content is Count bytes the caller supplies outside the built
  // buffer (streamed bodies): Build writes the header only, and GetOffset
  // gives the place of the content afterwards. EKqError 2 for Count < 0.
  void SetPreDefinedLength(int64_t Count);

  TBytes Value;
  int64_t Offset = 0;
  int64_t Length = 0;
  int32_t HeaderLength = 0;
  TKqASN1DataType DataType = dtAny;
  bool IsIndefinite = false;
  // Decoded from a constructed OCTET STRING: Value holds the joined
  // segments, and the content is no single range of the source.
  bool IsConstructedString = false;
  TKqLexemInfo* Parent = nullptr;
  std::string Name;
  TKqLexemStatus Status{lsIsNull};
  TKqASN1DataTypes SimpleChoiceTypes;
  uint8_t Tag = 0;
};

class TKqOidLexemInfo : public TKqLexemInfo {
 public:
  TAVRIN_CLASS(TKqOidLexemInfo, TKqLexemInfo)

  static const TKqLexemInfoClass& Class() { return TKqLexemInfoClass::Of<TKqOidLexemInfo>(); }
  const TKqLexemInfoClass& GetClass() const override { return Class(); }
  void AssignTo(TKqLexemInfo& Dest) const override;

  std::string FixedOID;
};

class TKqComplexLexemInfo : public TKqLexemInfo {
 public:
  TAVRIN_CLASS(TKqComplexLexemInfo, TKqLexemInfo)

  static const TKqLexemInfoClass& Class() { return TKqLexemInfoClass::Of<TKqComplexLexemInfo>(); }
  const TKqLexemInfoClass& GetClass() const override { return Class(); }
  void AssignTo(TKqLexemInfo& Dest) const override;
  std::unique_ptr<TKqLexemInfo> Clone(const TKqLexemInfoClass* Class = nullptr) const override;
  TKqLexemInfo* FindLexem(const std::string& Name) override;
  TKqLexemInfo* GetActualLexem() override;
  void SelectChoice(const std::string& Name) override;

  // Appends Child, which becomes owned and gets this node as Parent.
  TKqLexemInfo* AddLexem(std::unique_ptr<TKqLexemInfo> Child);
  int LexemCount() const noexcept { return static_cast<int>(Lexems.size()); }
  TKqLexemInfo* Lexem(int Index) const { return Lexems.at(static_cast<size_t>(Index)).get(); }

  std::vector<std::unique_ptr<TKqLexemInfo>> Lexems;
  int32_t SelectedIndex = -1;
  bool IsOpen = false;

 protected:
  // The search of FindLexem, returning null instead of raising.
  virtual TKqLexemInfo* SearchLexem(const std::string& Name);
  friend class TKqArrayLexemInfo;
};

class TKqArrayLexemInfo : public TKqComplexLexemInfo {
 public:
  TAVRIN_CLASS(TKqArrayLexemInfo, TKqComplexLexemInfo)

  static const TKqLexemInfoClass& Class() { return TKqLexemInfoClass::Of<TKqArrayLexemInfo>(); }
  const TKqLexemInfoClass& GetClass() const override { return Class(); }
  TKqLexemInfo* GetItem(int Index) override;
  int GetItemCount() const override { return static_cast<int>(Items.size()); }
  // Count <= 0 frees the items; otherwise trims from the end or appends
  // clones of this node (of the complex class) with the item template.
  void SetItemCount(int Count) override;

  // Appends a clone of this node, of the complex class, as the next item.
  TKqComplexLexemInfo* AddItem();

  std::vector<std::unique_ptr<TKqComplexLexemInfo>> Items;

 protected:
  TKqLexemInfo* SearchLexem(const std::string& Name) override;
};

class TKqRootLexemInfo : public TKqArrayLexemInfo {
 public:
  TAVRIN_CLASS(TKqRootLexemInfo, TKqArrayLexemInfo)

  static const TKqLexemInfoClass& Class() { return TKqLexemInfoClass::Of<TKqRootLexemInfo>(); }
  const TKqLexemInfoClass& GetClass() const override { return Class(); }

  // A deep copy as a free-standing tree (Parent null).
  std::unique_ptr<TKqRootLexemInfo> CloneTree() const;

  // The source of a decoded tree (not owned); null for a tree being built.
  TStream* Stream = nullptr;
};

}  // namespace tavrin
