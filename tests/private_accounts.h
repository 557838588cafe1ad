// A private copy of the system's accounts for the tests that make some (the
// SSH servers' test user, the SOCKS proxy's account): the calling process
// moves into a mount namespace of its own in which /etc and /home are
// overlays whose writable layer is a memory file system. useradd, chpasswd,
// usermod, passwd and writes into home folders then change only that layer;
// the real files never change, parallel test processes never see each
// other's accounts (so they need no lock), and the kernel drops the layer
// when the last process of the namespace (the test and the servers it
// started) ends. Header-only, so every test executable can use it.
//
// The namespace belongs to the calling thread and to what it starts
// afterwards (threads, child processes): call it from the thread that runs
// the test, before starting the servers.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::testing {

namespace private_accounts_detail {

inline std::string Failed(const std::string& What) { return What + ": " + std::strerror(errno); }

// The mount points strictly below Dir (a container's /etc/hosts, say): an
// overlay on Dir hides them, so they are mounted again on top of it.
inline std::vector<std::string> MountsBelow(const std::string& Dir) {
  std::vector<std::string> found;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devs, root, point;
    fields >> id >> parent >> devs >> root >> point;
    if (point.size() > Dir.size() + 1 && point.compare(0, Dir.size() + 1, Dir + "/") == 0) found.push_back(point);
  }
  return found;
}

// Overlays Dir with an empty writable layer in the folder Layers.
inline std::string Overlay(const std::string& Dir, const std::string& Layers) {
  const std::string upper = Layers + Dir + "-upper", work = Layers + Dir + "-work";
  if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0700) != 0) return Failed("mkdir in " + Layers);
  std::vector<std::pair<std::string, int>> kept;
  for (const std::string& point : MountsBelow(Dir)) {
    const int fd = ::open(point.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) kept.emplace_back(point, fd);
  }
  const std::string options = "lowerdir=" + Dir + ",upperdir=" + upper + ",workdir=" + work;
  std::string why;
  if (::mount("overlay", Dir.c_str(), "overlay", 0, options.c_str()) != 0) why = Failed("overlay on " + Dir);
  for (const auto& [point, fd] : kept) {
    const std::string from = "/proc/self/fd/" + std::to_string(fd);
    if (why.empty() && ::mount(from.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0)
      why = Failed("bind " + point + " again");
    ::close(fd);
  }
  return why;
}

inline std::string Enter() {
  if (::geteuid() != 0) return "needs root to give the test private copies of the system's accounts";
  if (::unshare(CLONE_NEWNS) != 0) return Failed("unshare(CLONE_NEWNS)");
  // Nothing mounted here may reach the machine's own namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return Failed("making / private");
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrin-accounts-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return Failed("mkdtemp");
  const std::string layers = templ;
  std::string why;
  if (::mount("tavrin-accounts", layers.c_str(), "tmpfs", 0, "mode=0700") != 0) {
    why = Failed("tmpfs on " + layers);
  } else {
    why = Overlay("/etc", layers);
    if (why.empty()) why = Overlay("/home", layers);
    // The overlays hold their layers; the folder itself goes, so nothing
    // is left in the temporary directory.
    ::umount2(layers.c_str(), MNT_DETACH);
  }
  ::rmdir(layers.c_str());
  return why;
}

}  // namespace private_accounts_detail

// Enters the private copies once per process; "" when in them, else why
// not (every later call gives the first answer).
inline std::string EnterPrivateAccounts() {
  static const std::string why = private_accounts_detail::Enter();
  return why;
}

}  // namespace tavrin::testing
