// Real SSH servers for the SSH tests: OpenSSH's sshd (started by its
// absolute path, as the unprivileged test user, on a free loopback port)
// and dropbear. Each runs in the foreground of its own process, logs to a
// file in its scratch folder and is stopped by its process id.
//
// sshd running as the test user can log in only that user, so there is one
// sshd per user; password, keyboard-interactive (through PAM), public-key
// authentication and port forwarding all work so. As root the test process
// first moves into private copies of /etc and /home (private_accounts.h),
// and the user is created there (with its password) when it does not
// exist: the machine's accounts and home folders never change, and each
// test process has its own user.
//
// Each server authorises its own client keys for the test user: their
// lines in authorized_keys carry the server's scratch folder as comment,
// are removed when the server stops, and lines of folders that no longer
// exist are dropped on the next start (several servers of one process share
// the user; a user that exists on the machine is so kept tidy when the
// tests do not run as root).
#pragma once

#include <sys/types.h>

#include <string>

#include "private_accounts.h"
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
  // and Error() says why (the log included). ExtraConfig (sshd only) is
  // appended to the configuration with "%D" standing for the scratch folder.
  // User is the one account the server logs in (an existing account other
  // than the shared test user is used as it is).
  explicit TSshServerProcess(TKind Kind, const std::string& ExtraConfig = std::string(),
                             const std::string& User = TSshTestUser::Name);
  ~TSshServerProcess();
  TSshServerProcess(const TSshServerProcess&) = delete;
  TSshServerProcess& operator=(const TSshServerProcess&) = delete;

  bool Ok() const { return pid_ > 0 && port_ > 0; }
  const std::string& Error() const { return error_; }
  int Port() const { return port_; }
  // The private keys whose public halves the test user authorises (OpenSSH
  // format): Type is "ed25519", "ecdsa" or "rsa".
  std::string ClientKey(const std::string& Type = "ed25519") const { return dir_.File("client_" + Type); }
  // The same key as a PKCS#8 PEM file.
  std::string ClientKeyPem(const std::string& Type) const { return dir_.File("client_" + Type + ".pem"); }
  // A file in the server's scratch folder (for a Banner, say).
  std::string File(const std::string& Name) const { return dir_.File(Name); }
  std::string Log() const;
  // Ends the server (SIGTERM to its pid, then waits for it).
  void Stop();

 private:
  bool Prepare();
  bool Launch(const std::string& Command);
  // Rewrites authorized_keys without stale fixture lines (and without this
  // server's own when Drop is set), then appends Add.
  bool RewriteAuthorizedKeys(bool Drop, const std::string& Add);

  TKind kind_;
  std::string user_;
  std::string as_;  // the command prefix that runs a program as the test user
  std::string authorizedKeys_;
  ScratchDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

}  // namespace tavrin::testing
