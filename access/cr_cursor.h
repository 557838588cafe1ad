// TCRCursor, the base of shared server-cursor objects: reference-counted
// like every shared object of the data model (one reference after
// construction, the last Free destroys it). A provider that shares server
// cursors derives from it and supplies the one operation below.
#pragma once

#include "memdata/shared_object.h"

namespace tavrin {

class TCRCursor : public TSharedObject {
 public:
  TAVRIN_CLASS(TCRCursor, TSharedObject)

  TCRCursor() = default;

  // The object itself.
  void* GetInstance() override { return this; }
  // Releases the server side of the cursor.
  virtual void Disconnect() = 0;

 protected:
  ~TCRCursor() override = default;
};

}  // namespace tavrin
