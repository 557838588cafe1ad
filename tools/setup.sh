#!/bin/bash
# Installs what the build and the tests need on Debian 12 (run as root).
# Idempotent: does nothing when every package is already present.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  # build
  cmake ninja-build g++ libgtest-dev python3-dev python3-pytest ccache
  # packaging: pip install from the source tree into a virtual environment
  python3-pip python3-setuptools python3-wheel python3-venv
  # independent TDS clients for the test server
  python3-pymssql freetds-bin tdsodbc unixodbc python3-pyodbc python3-tds
  # independent reading of the TDS and SMP (MARS) bytes on the wire
  tshark
  # proxies for the transport tests
  dante-server microsocks tinyproxy squid curl nginx
  # TLS peers: gnutls-serv and gnutls-cli (legacy suites, a second server)
  gnutls-bin
  # fuzzing (libFuzzer runtime)
  clang libclang-rt-14-dev
  # OpenSSL as the crypto benchmarks' baseline (benchmarks only, never linked into the module)
  libssl-dev
  # crypto oracles
  openssl python3-cryptography python3-pycryptodome python3-nacl libdigest-md2-perl python3-bcrypt
  # ASN.1 oracle: builds DER structures the decoder reads back
  python3-asn1crypto ca-certificates
  # key-file oracle: ssh-keygen makes keys and prints their fingerprints
  openssh-client
  putty-tools  # key-file oracle: puttygen writes and reads ssh.com (IETF SSH2) private keys
  # JSON/BSON oracles; locales feeds localedef de_DE
  python3-bson python3-pymongo libbson-dev locales
  # SSH peers: tests start their own sshd and dropbear on loopback
  openssh-server dropbear-bin sshpass
  # a third SSH server, scripted in Python, for the legacy key exchanges and ciphers
  python3-asyncssh
  # an SSH server fixture scripted at message level (window sizes, open refusals)
  python3-paramiko
  # SOCKS clients for the SSH dynamic forwarding tests
  python3-socks connect-proxy
  # a SignalR hub fixture on WebSockets, checked against the npm SignalR client
  python3-websockets
)

missing=()
# node and npm may come with the machine rather than from Debian's archive.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" != 0 ]; then
    echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The packaged sshd must not stay up on port 22: tests start their own.
if command -v systemctl >/dev/null 2>&1 && systemctl is-enabled ssh.service >/dev/null 2>&1; then
  systemctl disable --now ssh.service ssh.socket >/dev/null 2>&1 || true
fi
# Decimal-comma locale for the locale-independence tests.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  [ "$(id -u)" = 0 ] && localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi

# npm peers live in a folder the tests own.
NODE_DIR=tests/node
# ws must be 8 at the top level (the SignalR client brings an older one of
# its own, nested).
if [ ! -d "$NODE_DIR/node_modules/tedious" ] || [ ! -d "$NODE_DIR/node_modules/@microsoft/signalr" ] ||
   ! grep -q '"version": "8\.' "$NODE_DIR/node_modules/ws/package.json" 2>/dev/null; then
  (cd "$NODE_DIR" && npm install --no-audit --no-fund --silent >/dev/null)
fi
