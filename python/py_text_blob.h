// TPythonTextBlob: a wide blob whose content is the text of a Python str,
// read as UTF-16LE straight from the str's own characters, so a long text
// parameter costs no copy of its own before it is written into a request.
//
// Invariants: while the blob holds its str (an owned reference to a str
// without lone surrogates), GetSize and Read answer from the str and the
// blob's own pieces stay empty (but not null); every change first turns the
// blob into an ordinary one (the text copied into its pieces, or dropped by
// Clear) and releases the str. The str is released with the interpreter
// lock taken, whichever thread frees the blob.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "memdata/blob.h"

namespace tavrin {

class TPythonTextBlob : public TBlob {
 public:
  TAVRIN_CLASS(TPythonTextBlob, TBlob)
  // Takes a new reference to `text`; its UTF-16 size must fit 31 bits.
  TPythonTextBlob(PyObject* text, int32_t utf16Bytes);

  int32_t GetSize() const override;
  int32_t Read(int32_t Position, int32_t Count, void* Dest) const override;
  void SetSize(int32_t NewSize) override;
  void SetIsUnicode(bool Value) override;
  void Write(int32_t Position, int32_t Count, const void* Source) override;
  void Clear() override;
  void Truncate(int32_t NewSize) override;
  void LoadFromStream(TStream& Stream) override;

 protected:
  ~TPythonTextBlob() override;

 private:
  // Copies the text into the blob's pieces and releases the str.
  void Materialize();
  // Before a change of size: size 0 clears the blob (true), any other
  // materialises it (false).
  bool ClearedFor(int32_t NewSize);
  void ReleaseText() noexcept;

  PyObject* text_;  // owned; null once the blob is an ordinary one
  int32_t size_;    // UTF-16 bytes of the text
};

}  // namespace tavrin
