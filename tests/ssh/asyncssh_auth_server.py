# An SSH server on python3-asyncssh for one public-key login: it prints its
# port, announces exactly the given names in "server-sig-algs" (and accepts
# only those), lets user "u" in with the key of the given public key file,
# and exits when that connection ends (or after 60 s). The names are set on
# the connection itself, so that they are sent as given.
# argv: authorized_public_key_file sig_alg[,sig_alg...]
import asyncio, sys, warnings
warnings.simplefilter("ignore")
import asyncssh
from asyncssh_server import serve_one

authorized, algs = sys.argv[1], sys.argv[2].split(",")

class KeyServer(asyncssh.SSHServer):
    def connection_made(self, conn):
        conn._sig_algs = [a.encode() for a in algs]
    def begin_auth(self, username):
        return True

asyncio.run(serve_one(KeyServer, authorized_client_keys=authorized))
