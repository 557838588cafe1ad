// Whole-file replacement through a flushed new file and a rename.
#include "base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/rtl_exception.h"

namespace tavrin {

namespace {

[[noreturn]] void RaiseCreateError(const std::string& FileName, int Error) {
  throw EStreamError(Format("Cannot create file \"%s\". %s", FileName.c_str(), std::strerror(Error)));
}

}  // namespace

std::string WriteFileBeside(const std::string& FileName, const uint8_t* Data, size_t Count, mode_t Mode) {
  // mkostemp writes the chosen name over the X characters, so it needs a writable, null-terminated
  // buffer.
  std::vector<char> temp(FileName.begin(), FileName.end());
  for (const char c : std::string_view(".XXXXXX")) temp.push_back(c);
  temp.push_back('\0');
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) RaiseCreateError(FileName, errno);
  int error = 0;
  // mkostemp creates the file for its owner only; fchmod then sets the exact mode, which the umask
  // does not affect.
  if (::fchmod(fd, Mode) != 0) error = errno;
  // A write may take only part of the data, so the loop resumes at done; an interrupted call is
  // simply repeated.
  for (size_t done = 0; error == 0 && done < Count;) {
    const ssize_t n = ::write(fd, Data + done, Count - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n < 0 && errno != EINTR)
      error = errno;
  }
  // The flush comes before any rename, so the target name is not given to content still waiting to
  // be written.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // The descriptor is closed on failure too, but the first error is the one kept.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temp.data());
    RaiseCreateError(FileName, error);
  }
  return std::string(temp.data());
}

void ReplaceFile(const std::string& FileName, const uint8_t* Data, size_t Count, mode_t Mode) {
  const std::string temp = WriteFileBeside(FileName, Data, Count, Mode);
  if (::rename(temp.c_str(), FileName.c_str()) != 0) {
    // errno is saved first because unlink may overwrite it.
    const int error = errno;
    ::unlink(temp.c_str());
    RaiseCreateError(FileName, error);
  }
}

void RenameFileOver(const std::string& From, const std::string& To) {
  if (::rename(From.c_str(), To.c_str()) != 0)
    throw EStreamError(
        Format("Cannot rename file \"%s\" to \"%s\". %s", From.c_str(), To.c_str(), std::strerror(errno)));
}

}  // namespace tavrin
