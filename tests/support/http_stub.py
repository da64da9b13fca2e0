#!/usr/bin/env python3
"""A scripted HTTP(S) server for tests: routes from a JSON file (re-read on every request), a journal
of the requests it received. Prints nothing; writes its port to --port-file once listening.

Route file: {"<path with query>" or "<path>": {"status": 200, "headers": {...}, "body": "text",
"body_file": "/abs/path", "no_length": false, "chunk": 1048576, "delay": 0.5, "until_file": "/abs/path",
"trickle_until": "/abs/gate", "endless": false, "trickle": 0.5, "trickle_for": 60, "pace": 0.1,
"package_list": {...}}} (package_list: the body is a package server's page, made for the request's offset and limit, see
package_page; delay: seconds before the
answer; pace: the body goes in pieces of `chunk` bytes with so many seconds between them; until_file: the
answer waits until a test made that file, two minutes at most; trickle_until: the headers at once, without a length,
then 64 spaces every 0.2 s (more than a client's stall rule asks for) until that file exists, then the body; endless: blocks of `chunk` bytes without end; trickle:
one byte every so many seconds without end, or for trickle_for seconds when set (then the server closes the
connection); these two send no length of their own and end when the client goes away, which --hangups then records). A route is looked up by the full
request target first, then by its path alone; no route answers 404."""
import argparse, errno, json, os, socket, ssl, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = None
journal_lock = threading.Lock()


def package_page(spec, target):
    """A page of a package server's list of `count` packages (default `total_count`) while it counts
    `total_count`: `per_page` at most (default the limit asked for) from the offset asked for, each
    `package` with the id `id_prefix` + its index, or the entry of `overrides` under its index; with
    `repeat` every page brings the packages from index 0 again."""
    query = dict(p.split("=", 1) for p in target.partition("?")[2].split("&") if "=" in p)
    offset = int(query.get("offset", 0))
    limit = int(query.get("limit", 50))
    total = spec["total_count"]
    count = spec.get("count", total)
    first = 0 if spec.get("repeat") else offset
    last = min(first + min(spec.get("per_page", limit), limit), count)
    packages = []
    for i in range(first, last):
        p = dict(spec.get("package", {}))
        p["id"] = spec.get("id_prefix", "p") + str(i)
        packages.append(spec.get("overrides", {}).get(str(i), p))
    return json.dumps({"total_count": total, "offset": offset, "limit": limit, "packages": packages})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def setup(self):
        super().setup()
        # The head and the body go in separate writes: without this, each answer on a kept connection
        # waits for the client's delayed acknowledgement (some 40 ms) as a real server's does not.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def _route(self):
        try:
            with open(args.routes) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        if self.path in routes:
            return routes[self.path]
        return routes.get(self.path.split("?", 1)[0])

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if args.journal:
            entry = {"method": self.command, "path": self.path,
                     "headers": {k.lower(): v for k, v in self.headers.items()},
                     "body": body.decode("utf-8", "replace")}
            with journal_lock, open(args.journal, "a") as j:
                j.write(json.dumps(entry) + "\n")
        route = self._route()
        if route is None:
            route = {"status": 404, "body": "not found"}
        if route.get("delay"):
            time.sleep(route["delay"])
        if route.get("until_file"):
            give_up = time.monotonic() + 120
            while not os.path.exists(route["until_file"]) and time.monotonic() < give_up:
                time.sleep(0.01)
        status = route.get("status", 200)
        if route.get("endless") or route.get("trickle"):
            self._stream_forever(route, status)
            return
        self.send_response(status)
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        if "body_file" in route:
            size = os.path.getsize(route["body_file"])
            src = open(route["body_file"], "rb")
        elif "package_list" in route:
            data = package_page(route["package_list"], self.path).encode("utf-8")
            size = len(data)
            src = None
        else:
            data = route.get("body", "").encode("utf-8")
            size = len(data)
            src = None
        if route.get("no_length") or route.get("trickle_until"):
            self.send_header("Connection", "close")
            self.close_connection = True
        elif status not in (204, 304):
            self.send_header("Content-Length", str(size))
        self.end_headers()
        if self.command == "HEAD" or status in (204, 304):
            return
        while route.get("trickle_until") and not os.path.exists(route["trickle_until"]):
            self.wfile.write(b" " * 64)
            self.wfile.flush()
            time.sleep(0.2)
        chunk = route.get("chunk", 1 << 20)
        pace = route.get("pace", 0)
        try:
            if src is None:
                for i in range(0, size, chunk):
                    self._piece(data[i:i + chunk], pace if i > 0 else 0)
            else:
                with src:
                    first = True
                    while True:
                        piece = src.read(chunk)
                        if not piece:
                            break
                        self._piece(piece, 0 if first else pace)
                        first = False
            self.wfile.flush()
        except OSError:
            # A paced answer whose client went away is recorded like a trickling one.
            if not pace:
                raise
            self.close_connection = True
            if args.hangups:
                with journal_lock, open(args.hangups, "a") as h:
                    h.write(json.dumps({"method": self.command, "path": self.path, "kind": "paced"}) + "\n")

    def _piece(self, piece, wait):
        if wait:
            self.wfile.flush()
            time.sleep(wait)
        self.wfile.write(piece)

    def _stream_forever(self, route, status):
        self.send_response(status)
        for k, v in route.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        try:
            if route.get("endless"):
                block = b"x" * route.get("chunk", 1 << 20)
                while True:
                    self.wfile.write(block)
            stop = time.monotonic() + route["trickle_for"] if route.get("trickle_for") else None
            while stop is None or time.monotonic() < stop:
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(route["trickle"])
        except OSError:
            if args.hangups:
                kind = "endless" if route.get("endless") else "trickle"
                with journal_lock, open(args.hangups, "a") as h:
                    h.write(json.dumps({"method": self.command, "path": self.path, "kind": kind}) + "\n")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _serve


def main():
    global args
    p = argparse.ArgumentParser()
    p.add_argument("--routes", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--journal")
    p.add_argument("--hangups")
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()
    # An IPv6 address is given in brackets, as an address writes it.
    server_class = ThreadingHTTPServer
    if args.bind.startswith("["):
        class ServerV6(ThreadingHTTPServer):
            address_family = socket.AF_INET6
        server_class = ServerV6
    # A port the system hands out can be taken by another socket before the listen (many test
    # programs at once): another one is asked for.
    for attempt in range(50):
        try:
            server = server_class((args.bind.strip("[]"), 0), Handler)
            break
        except OSError as e:
            if e.errno != errno.EADDRINUSE or attempt == 49:
                raise
    server.daemon_threads = True
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
