// Real SSH servers for the SSH tests: OpenSSH's sshd (started by its
// absolute path, as the unprivileged test user, on a free loopback port)
// and dropbear. Each runs in the foreground of its own process, logs to a
// file in its scratch folder and is stopped by its process id.
//
// sshd running as the test user can log in only that user, so there is one
// sshd per user; password, keyboard-interactive (through PAM), public-key
// authentication and port forwarding all work so. The user is created
// (with its password) when the tests run as root and it does not exist.
#pragma once

#include <sys/types.h>

#include <string>

#include "scratch_dir.h"

namespace tavrin::testing {

struct TSshTestUser {
  static constexpr const char* Name = "tavrinssh";
  static constexpr const char* Password = "tavrin-Test-pw1";
};

class TSshServerProcess {
 public:
  enum class TKind { OpenSSH, Dropbear };

  // Starts the server and waits until it listens; on failure Ok() is false
  // and Error() says why (the log included).
  explicit TSshServerProcess(TKind Kind, const std::string& ExtraConfig = std::string());
  ~TSshServerProcess();
  TSshServerProcess(const TSshServerProcess&) = delete;
  TSshServerProcess& operator=(const TSshServerProcess&) = delete;

  bool Ok() const { return pid_ > 0 && port_ > 0; }
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  // The private key whose public half the test user authorises.
  std::string ClientKey() const { return dir_.File("client_ed25519"); }
  std::string Log() const;
  // Ends the server (SIGTERM to its pid, then waits for it).
  void Stop();

 private:
  bool Prepare();
  bool Launch(const std::string& Command);

  TKind kind_;
  std::string as_;  // the command prefix that runs a program as the test user
  ScratchDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace tavrin::testing
