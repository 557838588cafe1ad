"""Command line: python3 -m testserver --port N [options] (see README.md)."""
import argparse
import os
import signal
import sys
import threading

from .login import PRELOGIN_VARIANTS
from .wire import FAULTS


def read_accounts(path):
    out = {}
    with open(path, encoding="utf-8") as fh:
        for line in fh:
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            name, sep, pw = line.partition(":")
            if not sep:
                raise SystemExit("accounts file %s: expected name:password" % path)
            out[name.strip()] = pw
    return out


def fault_name(text):
    if text is None:
        return None
    if text in FAULTS or (text.startswith("delay=") and text[6:].isdigit()):
        return text
    raise argparse.ArgumentTypeError("unknown fault %r (one of %s, delay=MS)" % (text, ", ".join(FAULTS)))


def parse_route(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise SystemExit("--route wants HOST:PORT, got %r" % text)
    return host, int(port)


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m testserver", description="TDS test server over SQLite")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=1433)
    p.add_argument("--password", default=None)
    p.add_argument("--user", action="append", default=[], metavar="NAME:PW")
    p.add_argument("--accounts", default=None)
    p.add_argument("--tds-version", default="7.4")
    p.add_argument("--packet-size-max", type=int, default=32767)
    p.add_argument("--encryption", type=int, choices=(0, 1, 2, 3), default=2)
    p.add_argument("--prelogin-variant", choices=PRELOGIN_VARIANTS, default="normal")
    p.add_argument("--mars", choices=("echo", "on", "off"), default="echo")
    p.add_argument("--fault", type=fault_name, default=None)
    p.add_argument("--log", default=None)
    p.add_argument("--data-dir", default=None)
    p.add_argument("--database", action="append", default=[])
    p.add_argument("--blast", type=int, default=0, metavar="ROWS")
    p.add_argument("--sink", action="store_true",
                   help="answer INSERT, UPDATE, DELETE and MERGE with their DONE counts without running them")
    p.add_argument("--server-version", default="16.0.1000")
    p.add_argument("--no-nbcrow", action="store_true")
    p.add_argument("--cert", default=None, help="PEM certificate (chain) for TLS")
    p.add_argument("--key", default=None, help="PEM private key for TLS")
    p.add_argument("--tls-min", choices=("1.0", "1.1", "1.2", "1.3"), default=None)
    p.add_argument("--tls-max", choices=("1.0", "1.1", "1.2", "1.3"), default=None)
    p.add_argument("--keylog", default=None, metavar="FILE",
                   help="append the TLS secrets of every connection to FILE (NSS key log format)")
    p.add_argument("--route", default=None, metavar="HOST:PORT",
                   help="answer every login with a routing ENVCHANGE to HOST:PORT")
    p.add_argument("--browser", default=None, metavar="[HOST:]PORT",
                   help="also answer SQL Browser requests on UDP (normally 127.0.0.1:1434)")
    p.add_argument("--browser-mode", choices=("normal", "silent", "wrong-source"), default="normal")
    p.add_argument("--instance-name", default="SQLEXPRESS")
    p.add_argument("--edition", default="Developer Edition (64-bit)")
    p.add_argument("--engine-edition", type=int, default=3)
    p.add_argument("--dump", nargs=2, metavar=("SCENARIO", "FILE"))
    p.add_argument("--dump-packet-size", type=int, default=4096)
    p.add_argument("--list-scenarios", action="store_true")
    p.add_argument("--fixture-json", action="store_true")
    a = p.parse_args(argv)

    if a.fixture_json:
        from .fixture import expected_json
        print(expected_json())
        return 0
    if a.list_scenarios:
        from .scenarios import SCENARIOS
        print("\n".join(sorted(SCENARIOS)))
        return 0

    fault = a.fault or fault_name(os.environ.get("TESTSERVER_FAULT") or None)
    accounts = {}
    if a.accounts:
        accounts.update(read_accounts(a.accounts))
    for u in a.user:
        name, sep, pw = u.partition(":")
        if not sep:
            p.error("--user wants NAME:PASSWORD")
        accounts[name] = pw
    sa_pw = a.password if a.password is not None else os.environ.get("TESTSERVER_PASSWORD")
    if sa_pw is not None:
        accounts["sa"] = sa_pw

    if a.encryption != 2 and not a.cert and not a.dump:
        p.error("--encryption %d needs --cert and --key (TLS inside PRELOGIN)" % a.encryption)

    from .server import Server
    if a.dump:
        from .scenarios import dump
        dump(a.dump[0], a.dump[1], tds_version=a.tds_version, packet_size=a.dump_packet_size)
        return 0
    if not accounts:
        p.error("no login configured: give --password, TESTSERVER_PASSWORD, --user or --accounts")

    srv = Server(host=a.host, port=a.port, accounts=accounts, tds_version=a.tds_version,
                 packet_size_max=a.packet_size_max, encryption=a.encryption,
                 prelogin_variant=a.prelogin_variant, mars_mode=a.mars, fault=fault,
                 log_path=a.log or os.environ.get("TESTSERVER_LOG") or None, data_dir=a.data_dir,
                 databases=a.database, blast_rows=a.blast, server_version=a.server_version,
                 nbcrow=not a.no_nbcrow, cert=a.cert, key=a.key, tls_min=a.tls_min,
                 tls_max=a.tls_max, route=parse_route(a.route) if a.route else None,
                 instance_name=a.instance_name, edition=a.edition, engine_edition=a.engine_edition,
                 sink=a.sink)
    if a.keylog and srv.tls_context is not None:
        srv.tls_context.keylog_filename = a.keylog
    port = srv.bind()
    browser = None
    if a.browser:
        from .browser import Browser
        bhost, _, bport = a.browser.rpartition(":")
        try:
            browser = Browser(srv, bhost or "127.0.0.1", int(bport), a.browser_mode)
        except OSError as e:
            srv.shutdown()
            print("cannot bind the Browser responder to UDP %s: %s" % (a.browser, e), file=sys.stderr)
            return 2
        browser.start()
    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    t = threading.Thread(target=srv.serve_forever, name="tds-accept", daemon=True)
    t.start()
    print("port %d" % port, flush=True)
    while not stop.wait(0.5):
        if not t.is_alive():
            break
    if browser is not None:
        browser.stop()
    srv.shutdown()
    t.join(5)
    return 0


if __name__ == "__main__":
    sys.exit(main())
