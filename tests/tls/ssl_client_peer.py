"""Peers of the TLS client component tests, on 127.0.0.1.

  ssl_client_peer.py https PORT CHAIN KEY
      An HTTPS server (http.server under Python's ssl, TLS 1.2 and 1.3).
      GET answers "sni=<name>" with the server_name of the connection's
      ClientHello, "sni=None" when it carried none, then closes.
"""
import http.server
import ssl
import sys


def https(port, chain, key):
    seen = {}
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(chain, key)

    def sni(sock, name, _ctx):
        seen[id(sock)] = name

    ctx.sni_callback = sni

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            body = ("sni=%s\n" % seen.pop(id(self.request), None)).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(port)), Handler)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "https":
        https(*sys.argv[2:5])
    else:
        sys.exit("unknown mode " + sys.argv[1])
