// The JSON library's start and stop: the ordered list of its units that own
// global state (no static initialisers). Start runs the units' starts in list
// order, Stop their stops in reverse order; both are idempotent and may be
// called from any thread. The host calls them once each, at load and unload.
#pragma once

namespace tavrin::json {

void JsonLibraryStart();
void JsonLibraryStop();
bool JsonLibraryStarted();

}  // namespace tavrin::json
