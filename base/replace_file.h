// Whole-file replacement: a file's new content goes to a new file with an
// unpredictable name beside it, created with the mode asked for (not the
// umask's), flushed to disk and only then renamed over the target, so a
// reader sees the old content or the new one, never a mixture, and a
// failure at any step keeps the old file.
// Invariant: no failed call leaves its new file behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrin {

// Writes Count bytes to a new file in FileName's directory, named FileName
// followed by "." and six random characters, with Mode, and flushes it;
// returns its name. A failure removes the new file and raises EStreamError
// "Cannot create file "<FileName>". <reason>".
std::string WriteFileBeside(const std::string& FileName, const uint8_t* Data, size_t Count, mode_t Mode);

// WriteFileBeside, then the new file renamed over FileName. A failed rename
// (a directory in the way, ...) removes the new file and raises EStreamError.
void ReplaceFile(const std::string& FileName, const uint8_t* Data, size_t Count, mode_t Mode);

// Renames From over To; a failure raises EStreamError "Cannot rename file
// "<From>" to "<To>". <reason>".
void RenameFileOver(const std::string& From, const std::string& To);

}  // namespace tavrin
