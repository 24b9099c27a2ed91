#!/usr/bin/env python3
"""A static HTTPS server on 127.0.0.1 for the update tests: serves one folder, answers 404
for anything missing, writes its port to a file once it listens, and stops on SIGTERM.
Every answer carries "Access-Control-Allow-Origin: *", as an update channel must for the
desktop page's own manifest probe. Each path asked for is appended to the folder's
".requests" file."""
import http.server
import os
import ssl
import sys
from functools import partial


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def end_headers(self):
        self.send_header("Access-Control-Allow-Origin", "*")
        super().end_headers()

    def send_head(self):
        with open(os.path.join(self.directory, ".requests"), "a") as f:
            f.write(self.path + "\n")
        return super().send_head()


def main():
    folder, cert, key, port_file = sys.argv[1:5]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), partial(Quiet, directory=folder))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".part", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".part", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
