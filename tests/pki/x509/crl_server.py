# The distribution point of the download tests: serves the files of a
# directory, and three failures: /missing.crl (404), /big.crl (an 11 MiB
# body) and /stall.crl (a head, then one byte a second). Every path asked
# for is appended to requests.log in the directory.
import http.server, os, sys, time
ROOT = sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        with open(os.path.join(ROOT, "requests.log"), "a") as log: log.write(self.path + "\n")
        name = self.path.lstrip("/")
        if name == "big.crl":
            body = b"0" * (11 * 1024 * 1024)
        elif name == "stall.crl":
            self.send_response(200); self.send_header("Content-Length", "1000"); self.end_headers()
            try:
                for _ in range(1000): self.wfile.write(b"0"); self.wfile.flush(); time.sleep(1)
            except OSError: pass
            return
        else:
            path = os.path.join(ROOT, name)
            if "/" in name or not os.path.isfile(path):
                self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
            body = open(path, "rb").read()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        try: self.wfile.write(body)
        except OSError: pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
