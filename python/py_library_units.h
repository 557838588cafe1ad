// Start and stop of the secure library under the module: the units that own
// global state (the random generator, the ASN.1 templates and object
// identifiers, the TLS groups, the trust store), then the database
// connection's TLS engine. StartLibraries runs before the first module
// object is built, StopLibraries after the last one is freed, in reverse
// order. Both are idempotent.
#pragma once

namespace tavrin {

void StartLibraries();
void StopLibraries();

}  // namespace tavrin
