"""An https server on 127.0.0.1 that answers every GET with a fixed body.

usage: https_server.py PORT CHAIN_FILE KEY_FILE BODY
CHAIN_FILE holds the server certificate followed by its intermediates.
Each handshake's server_name is logged to stderr as "server_name=NAME"
("server_name=None" when the client sent none)."""
import http.server
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = sys.argv[4].encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        sys.stderr.write("%s\n" % (args[0] % args[1:]))


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])

    def note_server_name(sock, name, ctx):
        sys.stderr.write("server_name=%s\n" % name)
        sys.stderr.flush()

    context.sni_callback = note_server_name
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
