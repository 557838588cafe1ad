// Raisers of the primitives' common failures (see crypto_errors.h): EKqError
// with the message-table code, so callers can test ErrorCode and the text is
// the table's.
#include "crypto/crypto_errors.h"

#include "base/kq_errors.h"

namespace tavrin {

void RaiseInvalidInputArgs() { throw EKqError(seInvalidInputArgs); }
void RaiseInternalError() { throw EKqError(seInternalError); }

}  // namespace tavrin
