#!/bin/sh
# Records the seeds of the protocol targets from real peers on loopback:
#   tls_client  against openssl s_server -www (TLS 1.3, a HelloRetryRequest,
#               TLS 1.2 with ECDHE, DHE and RSA key exchange, an EC
#               certificate, a certificate request, TLS 1.0 and 1.1)
#   tls_server  for openssl s_client (TLS 1.3, TLS 1.2 suites, the EC
#               certificate, a client certificate)
#   ssh_client  against dropbear and sshd (the login is refused: the user
#               does not exist, so the recording covers the version lines,
#               the key exchange, the service request and the failed
#               authentication)
# Each target runs in its recording mode (see fuzz_replay.h) with its
# randomness and clock fixed, so the recorded bytes replay to the end.
# Needs the fuzz build (tools/fuzz.sh builds it). Usage:
#   tests/fuzz/record_seeds.sh [OUTDIR]      (default tests/fuzz/corpus)
set -eu

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BIN="$ROOT/build/fuzz/tests/fuzz"
OUT=${1:-"$HERE/corpus"}
DATA="$HERE/data"
TMP=$(mktemp -d)
chmod 700 "$TMP"
trap 'rm -rf "$TMP"' EXIT
mkdir -p "$OUT/tls_client" "$OUT/tls_server" "$OUT/ssh_client"

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {
  i=0
  until /usr/bin/python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),1)" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || return 1; sleep 0.1
  done
}

# tls_client NAME OPTIONS CERT KEY S_SERVER_ARGS...
tls_client() {
  name=$1 options=$2 cert=$3 key=$4
  shift 4
  port=$(free_port)
  openssl s_server -quiet -www -naccept 1 -accept "127.0.0.1:$port" -cert "$cert" -key "$key" "$@" \
    >"$TMP/s_server.log" 2>&1 &
  pid=$!
  sleep 0.5
  TAVRIN_FUZZ_RECORD="$port:$OUT/tls_client/$name" "$BIN/fuzz_tls_client" "$options" 2>>"$TMP/record.log" ||
    echo "tls_client $name: recording failed" >&2
  wait $pid 2>/dev/null || true
}

RSA_CRT="$DATA/tls_server_rsa.crt" RSA_KEY="$DATA/tls_server_rsa.key"
EC_CRT="$DATA/tls_server_ec.crt" EC_KEY="$DATA/tls_server_ec.key"
tls_client recorded-tls13 0 "$RSA_CRT" "$RSA_KEY"
tls_client recorded-tls13-retry 0 "$RSA_CRT" "$RSA_KEY" -groups P-256
tls_client recorded-tls13-chacha 2 "$RSA_CRT" "$RSA_KEY" -ciphersuites TLS_CHACHA20_POLY1305_SHA256
tls_client recorded-tls13-ec 2 "$EC_CRT" "$EC_KEY"
tls_client recorded-tls13-certreq 2 "$RSA_CRT" "$RSA_KEY" -verify 1
tls_client recorded-tls13-tickets 6 "$RSA_CRT" "$RSA_KEY" -num_tickets 2
tls_client recorded-tls12-ecdhe-rsa 1 "$RSA_CRT" "$RSA_KEY" -tls1_2
tls_client recorded-tls12-ecdhe-rsa-cbc 1 "$RSA_CRT" "$RSA_KEY" -tls1_2 -cipher ECDHE-RSA-AES128-SHA256
tls_client recorded-tls12-ecdhe-ecdsa 1 "$EC_CRT" "$EC_KEY" -tls1_2
tls_client recorded-tls12-dhe 1 "$RSA_CRT" "$RSA_KEY" -tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256
tls_client recorded-tls12-rsa 1 "$RSA_CRT" "$RSA_KEY" -tls1_2 -cipher AES256-GCM-SHA384
tls_client recorded-tls12-ticket 5 "$RSA_CRT" "$RSA_KEY" -tls1_2
tls_client recorded-tls11 3 "$RSA_CRT" "$RSA_KEY" -tls1_1 -cipher 'DEFAULT@SECLEVEL=0'
tls_client recorded-tls10 3 "$RSA_CRT" "$RSA_KEY" -tls1 -cipher 'DEFAULT@SECLEVEL=0'

# tls_server NAME OPTIONS S_CLIENT_ARGS...
tls_server() {
  name=$1 options=$2
  shift 2
  port=$(free_port)
  : >"$TMP/server.log"
  TAVRIN_FUZZ_RECORD="$port:$OUT/tls_server/$name" "$BIN/fuzz_tls_server" "$options" 2>"$TMP/server.log" &
  pid=$!
  # Not a probe connection: the recorder takes the first client it gets.
  i=0
  until grep -q listening "$TMP/server.log"; do
    i=$((i + 1)); [ $i -lt 100 ] || break; sleep 0.1
  done
  printf 'hello through the fuzz server\n' |
    openssl s_client -quiet -no_ign_eof -connect "127.0.0.1:$port" -servername localhost "$@" >"$TMP/s_client.log" 2>&1 || true
  wait $pid 2>/dev/null || echo "tls_server $name: recording failed" >&2
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$TMP/client.key" \
  -out "$TMP/client.crt" -days 2 -subj "/CN=fuzz client" 2>/dev/null
tls_server recorded-tls13 0
tls_server recorded-tls13-ec 8
tls_server recorded-tls13-chacha 2 -ciphersuites TLS_CHACHA20_POLY1305_SHA256
tls_server recorded-tls13-retry 0 -groups P-256:X25519
tls_server recorded-tls13-client-cert 16 -cert "$TMP/client.crt" -key "$TMP/client.key"
tls_server recorded-tls12 1 -tls1_2
tls_server recorded-tls12-ec 9 -tls1_2
tls_server recorded-tls12-cbc 1 -tls1_2 -cipher ECDHE-RSA-AES256-SHA384
tls_server recorded-tls12-client-cert 17 -tls1_2 -cert "$TMP/client.crt" -key "$TMP/client.key"

# ssh_client NAME OPTIONS SERVER_COMMAND...  (the command listens on $port)
ssh_client() {
  name=$1 options=$2
  shift 2
  "$@" >"$TMP/sshd.log" 2>&1 &
  pid=$!
  wait_port "$port" || true
  TAVRIN_FUZZ_RECORD="$port:$OUT/ssh_client/$name" "$BIN/fuzz_ssh_client" "$options" 2>>"$TMP/record.log" ||
    echo "ssh_client $name: recording failed" >&2
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

dropbearkey -t ed25519 -f "$TMP/db_ed25519" >/dev/null 2>&1
dropbearkey -t ecdsa -s 256 -f "$TMP/db_ecdsa" >/dev/null 2>&1
dropbearkey -t rsa -s 2048 -f "$TMP/db_rsa" >/dev/null 2>&1
port=$(free_port)
ssh_client recorded-dropbear-password 0 dropbear -F -E -P "$TMP/db.pid" -r "$TMP/db_ed25519" -p "127.0.0.1:$port"
port=$(free_port)
ssh_client recorded-dropbear-ecdsa 0 dropbear -F -E -P "$TMP/db.pid" -r "$TMP/db_ecdsa" -p "127.0.0.1:$port"
port=$(free_port)
ssh_client recorded-dropbear-rsa 1 dropbear -F -E -P "$TMP/db.pid" -r "$TMP/db_rsa" -p "127.0.0.1:$port"

if [ -x /usr/sbin/sshd ]; then
  made_run_sshd=
  if [ ! -d /run/sshd ]; then mkdir -p -m 0755 /run/sshd && made_run_sshd=1; fi
  ssh-keygen -q -t ed25519 -N '' -f "$TMP/host_ed25519"
  for kind in password keyboard; do
    port=$(free_port)
    cat >"$TMP/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $TMP/host_ed25519
PidFile $TMP/sshd.pid
PasswordAuthentication yes
KbdInteractiveAuthentication yes
UsePAM no
EOF
    opt=0
    [ $kind = keyboard ] && opt=1
    ssh_client "recorded-sshd-$kind" $opt /usr/sbin/sshd -D -e -f "$TMP/sshd_config"
  done
  [ -n "$made_run_sshd" ] && rmdir /run/sshd
fi
echo "recorded: $(ls "$OUT/tls_client" | grep -c recorded) tls_client, $(ls "$OUT/tls_server" | grep -c recorded) tls_server, $(ls "$OUT/ssh_client" | grep -c recorded) ssh_client"
