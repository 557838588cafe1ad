// Plugging the TLS transport handler into the handler registry as "ssl".
// Apart from the handler's own header, so that code above the handler
// (the module's start) need not see the TLS library's settings.
#pragma once

namespace tavrin {

void RegisterSSLIOHandler();
void UnregisterSSLIOHandler();

}  // namespace tavrin
