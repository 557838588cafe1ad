// Large values of the data model. A TCRBlobData holds a value (bytes, 8-bit
// UTF-8 text or UTF-16LE text) as a chain of pieces, each a TPieceHeader
// followed by Size bytes of which the first Used belong to the value; the
// value is the concatenation of the used parts in chain order. A TBlob shows
// one TCRBlobData (shared by reference between blobs) and, in cached mode,
// keeps a second one with the value as it was before the first change since
// the last Commit (the rollback copy).
// Invariants: every piece in a chain is tagged with its holder; a Write never
// leaves a gap inside a piece and never writes into the free capacity of a
// piece that has value bytes after it; text measured or positioned in the
// other form is converted as one text, so a character split by a piece
// boundary counts once.
#pragma once

#include <cstdint>
#include <string>

#include "base/rtl_stream.h"
#include "base/rtl_types.h"
#include "memdata/shared_object.h"

namespace tavrin {

class TCRBlobData;

// Opens every piece; the data bytes follow it (GetPieceData).
struct TPieceHeader {
  TCRBlobData* Blob;  // holder whose chain has the piece, or null
  int32_t Size;       // capacity of the data area
  int32_t Used;       // bytes of the value, from the start of the area
  TPieceHeader* Prev;
  TPieceHeader* Next;
};
using PPieceHeader = TPieceHeader*;

inline constexpr int32_t DefaultPieceSize = 65502;
inline constexpr int32_t DefaultLargePieceSize = 1114078;

class TCRBlobData : public TSharedObject {
 public:
  TAVRIN_CLASS(TCRBlobData, TSharedObject)
  TCRBlobData() = default;

  PPieceHeader FirstPiece = nullptr;
  int32_t PieceSize = DefaultPieceSize;
  int32_t LargePieceSize = DefaultLargePieceSize;
  bool IsNull = true;

  // A piece of Size (>= 1) data bytes, Used 0, in no chain.
  static PPieceHeader AllocPiece(int32_t Size);
  static uint8_t* PieceData(PPieceHeader Piece) noexcept {
    return Piece ? reinterpret_cast<uint8_t*>(Piece) + sizeof(TPieceHeader) : nullptr;
  }
  // 0 frees the piece (Piece becomes null); otherwise resizes it keeping its
  // bytes, cutting Used, and repoints its neighbours.
  void ReallocPiece(PPieceHeader& Piece, int32_t NewSize);
  void FreePiece(PPieceHeader Piece);
  void AppendPiece(PPieceHeader Piece);
  void DeletePiece(PPieceHeader Piece);
  void CompressPiece(PPieceHeader& Piece);
  void Compress();

  virtual int32_t GetSize() const;
  virtual void SetSize(int32_t NewSize);
  virtual void Clear();
  virtual void Truncate(int32_t NewSize);
  // Bytes copied to Dest from Position (Count 0: to the end).
  virtual int32_t Read(int32_t Position, int32_t Count, void* Dest) const;
  // Overwrites and appends; a Position past the end appends at the end.
  virtual void Write(int32_t Position, int32_t Count, const void* Source);

  bool IsEmpty() const noexcept { return !FirstPiece || FirstPiece->Used == 0; }
  bool IsNullValue() const noexcept { return IsNull && IsEmpty(); }

  // Rebuilds the chain into pieces of NewPieceSize (0: one piece).
  void Defrag(int32_t NewPieceSize);
  // Target takes this chain's pieces and IsNull; this holder keeps one piece
  // with a copy of the value.
  void SaveToRollback(TCRBlobData& Target);

  // Line feeds widened to CR LF, and CR LF narrowed to LF.
  void AddCRAnsi();
  void AddCRUnicode();
  void RemoveCRAnsi();
  void RemoveCRUnicode();

  // Size of the value in the other text form: UTF-16 content measured as
  // UTF-8 bytes, UTF-8 content measured as UTF-16 bytes.
  int32_t GetSizeAnsi() const;
  int32_t GetSizeUnicode() const;
  // Byte offset in this content of a byte offset in the other form; raises
  // Exception "Invalid BLOB position" when no character boundary matches.
  int32_t AnsiToUnicodePos(int32_t Position) const;
  int32_t UnicodeToAnsiPos(int32_t Position) const;

 protected:
  ~TCRBlobData() override;

 private:
  void ConvertLineBreaks(bool Unicode, bool Add);
};

class TBlob : public TSharedObject {
 public:
  TAVRIN_CLASS(TBlob, TSharedObject)
  explicit TBlob(bool IsUnicode = false);

  // Raises Exception "Invalid BLOB" once destruction has begun.
  void CheckValid() const;

  virtual TSharedRef<TBlob> CreateNew() const;
  virtual TSharedRef<TCRBlobData> CreateBlobData() const;
  virtual void CheckValue() const {}
  virtual void EnableRollback();
  virtual int32_t GetSize() const;
  virtual void SetSize(int32_t NewSize);
  virtual void SetIsUnicode(bool Value);
  virtual int32_t GetSizeAnsi() const;
  virtual int32_t GetSizeUnicode() const;
  virtual int32_t Read(int32_t Position, int32_t Count, void* Dest) const;
  virtual void Write(int32_t Position, int32_t Count, const void* Source);
  virtual void Clear();
  virtual void Truncate(int32_t NewSize);
  virtual void Defrag(int32_t NewPieceSize = 0);
  virtual void LoadFromStream(TStream& Stream);
  virtual void SaveToStream(TStream& Stream) const;
  virtual void Commit();
  virtual void Cancel();

  // A new blob of class TBlob sharing the rollback data (FromRollback; the
  // current data when there is no rollback copy), the current data
  // (CloneData) or nothing.
  TSharedRef<TBlob> Clone(bool FromRollback = false, bool CloneData = true);

  TCRBlobData* GetData() const noexcept { return data_; }
  // Shares NewData (a reference is added); not while UseRollback is on.
  void SetData(TCRBlobData* NewData);

  bool IsUnicode() const noexcept { return isUnicode_; }
  PPieceHeader GetFirstPiece() const noexcept { return data_->FirstPiece; }
  static PPieceHeader AllocPiece(int32_t Size) { return TCRBlobData::AllocPiece(Size); }
  void ReallocPiece(PPieceHeader& Piece, int32_t NewSize) { data_->ReallocPiece(Piece, NewSize); }
  void FreePiece(PPieceHeader Piece) { data_->FreePiece(Piece); }
  void AppendPiece(PPieceHeader Piece) { data_->AppendPiece(Piece); }
  void DeletePiece(PPieceHeader Piece) { data_->DeletePiece(Piece); }
  void CompressPiece(PPieceHeader& Piece) { data_->CompressPiece(Piece); }
  void Compress() { data_->Compress(); }
  static uint8_t* GetPieceData(PPieceHeader Piece) noexcept { return TCRBlobData::PieceData(Piece); }

  int32_t GetPieceSize() const noexcept { return data_->PieceSize; }
  void SetPieceSize(int32_t Value) noexcept { data_->PieceSize = Value; }
  int32_t GetLargePieceSize() const noexcept {
    return data_->PieceSize > data_->LargePieceSize ? data_->PieceSize : data_->LargePieceSize;
  }
  void SetLargePieceSize(int32_t Value) noexcept { data_->LargePieceSize = Value; }

  bool IsEmpty() const;
  bool IsNull() const;

  void SetRollbackEnabled() noexcept { rollbackEnabled_ = true; }
  bool RollbackEnabled() const noexcept { return rollbackEnabled_; }
  // Raises Exception "Blob must be in cached mode" outside cached mode.
  void CheckCached() const;
  bool CanRollback() const noexcept { return rollback_ != nullptr; }
  TCRBlobData* GetRollback() const noexcept { return rollback_; }
  bool GetUseRollback() const noexcept { return savedData_ != nullptr; }
  void SetUseRollback(bool Value);

  int32_t AnsiToUnicodePos(int32_t Position) const;
  int32_t UnicodeToAnsiPos(int32_t Position) const;

  std::string GetAsString() const { return GetAsAnsiString(); }
  void SetAsString(const std::string& Value) { SetAsAnsiString(Value); }
  std::string GetAsAnsiString() const;
  void SetAsAnsiString(const std::string& Value);
  WideString GetAsWideString() const;
  void SetAsWideString(const WideString& Value);
  TBytes GetAsBytes() const;
  void SetAsBytes(const TBytes& Value);

  void LoadFromFile(const std::string& FileName);
  void SaveToFile(const std::string& FileName) const;
  void Assign(const TBlob& Source);

  void AddCR();
  void RemoveCR();

 protected:
  ~TBlob() override;
  // The rollback copy is taken before the first change in cached mode.
  void PrepareChange() {
    if (rollbackEnabled_ && !rollback_) EnableRollback();
  }

 private:
  static constexpr uint8_t kValidMarker = 0xDD;

  TCRBlobData* data_ = nullptr;       // one reference
  TCRBlobData* rollback_ = nullptr;   // one reference, or null
  TCRBlobData* savedData_ = nullptr;  // parked data_ while UseRollback is on
  bool isUnicode_;
  bool rollbackEnabled_ = false;
  uint8_t marker_ = 0;
};

// The blob class of dtBlob, dtMemo and dtWideMemo fields.
class TCompressedBlob : public TBlob {
 public:
  TAVRIN_CLASS(TCompressedBlob, TBlob)
  using TBlob::TBlob;

 protected:
  ~TCompressedBlob() override = default;
};

}  // namespace tavrin
