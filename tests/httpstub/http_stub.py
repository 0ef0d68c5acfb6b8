#!/usr/bin/python3
"""A loopback HTTP peer for the black-box tests of the platform's calls.

Serves a local HTTP target (echo, status, redirects, a request that is never
answered, large and binary bodies) and a stand-in of the transfer service
(POST/GET /internal/file-transfers), and tells the test what it saw.

  http_stub.py --dir DIR --token TOKEN

prints "listening PORT" once ready. Uploads are stored in DIR under their
transfer id; a download serves DIR/<id>.
"""
import argparse
import hashlib
import json
import os
import select
import sys
import threading
import time
import urllib.parse
import http.client
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

http.client._MAXHEADERS = 1000  # the tests send 100 headers of their own

CHUNK = 1 << 20
lock = threading.Lock()
uploads = []   # what reached POST /internal/file-transfers
events = []    # notable things: a hung request whose client went away
requests = []  # method, raw target and headers of every request


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body_chunks(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return
                yield self.rfile.read(size)
                self.rfile.readline()
        left = int(self.headers.get("Content-Length") or 0)
        while left > 0:
            data = self.rfile.read(min(CHUNK, left))
            if not data:
                return
            left -= len(data)
            yield data

    def _answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _stream_file(self, path):
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as f:
            while True:
                data = f.read(CHUNK)
                if not data:
                    break
                self.wfile.write(data)

    def _authorized(self):
        return self.headers.get("Authorization") == "Bearer " + self.server.token

    def _handle(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        with lock:
            requests.append({"method": self.command, "target": self.path,
                             "headers": [[k, v] for k, v in self.headers.items()]})
        if path == "/internal/file-transfers" and self.command == "POST":
            return self._upload()
        if path.startswith("/internal/file-transfers/") and self.command == "GET":
            return self._download(path[len("/internal/file-transfers/"):])
        if path.startswith("/echo"):
            body = b"".join(self._body_chunks())
            headers = {}
            for k, v in self.headers.items():
                headers.setdefault(k, []).append(v)
            doc = {"method": self.command, "path": path, "query": url.query,
                   "headers": headers, "body": body.decode("utf-8", "replace")}
            return self._answer(200, json.dumps(doc, sort_keys=True).encode(),
                                [("Content-Type", "application/json"), ("x-multi", "one"), ("X-Multi", "two"),
                                 ("Set-Cookie", "a=1"), ("Set-Cookie", "b=2")])
        for _ in self._body_chunks():
            pass
        if path.startswith("/status/"):
            code = int(path[len("/status/"):])
            return self._answer(code, ("status %d" % code).encode())
        if path.startswith("/redirect/"):
            left = int(path[len("/redirect/"):])
            if left > 0:
                return self._answer(302, b"", [("Location", "/redirect/%d" % (left - 1))])
            return self._answer(200, b"landed")
        if path.startswith("/bytes/"):
            n = int(path[len("/bytes/"):])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            while n > 0:
                part = min(CHUNK, n)
                self.wfile.write(b"a" * part)
                n -= part
            return
        if path == "/binary":
            return self._answer(200, b"\xff\xfe\x00")
        if path == "/hang":
            # Never answers; notes when the client gives up.
            while True:
                ready, _, _ = select.select([self.connection], [], [], 0.05)
                if ready and not self.connection.recv(1, 2):  # MSG_PEEK: b"" once closed
                    with lock:
                        events.append("hang client closed")
                    self.close_connection = True
                    return
        if path == "/_uploads":
            with lock:
                return self._answer(200, json.dumps(uploads).encode())
        if path == "/_events":
            with lock:
                return self._answer(200, json.dumps(events).encode())
        if path == "/_requests":
            with lock:
                return self._answer(200, json.dumps(requests).encode())
        return self._answer(404, b"no such route")

    def _upload(self):
        record = {"filename": self.headers.get("X-Filename"), "content_type": self.headers.get("Content-Type"),
                  "authorization": self.headers.get("Authorization"),
                  "content_length": self.headers.get("Content-Length")}
        if not self._authorized():
            for _ in self._body_chunks():
                pass
            return self._answer(403, b"bad token")
        with lock:
            self.server.next_id += 1
            tid = "t-%d" % self.server.next_id
        digest = hashlib.sha256()
        size = 0
        with open(os.path.join(self.server.dir, tid), "wb") as f:
            for data in self._body_chunks():
                digest.update(data)
                size += len(data)
                f.write(data)
        record.update({"id": tid, "size": size, "sha256": digest.hexdigest()})
        with lock:
            uploads.append(record)
        if record["filename"] == "answer-not-json.bin":
            return self._answer(201, b"{not json")
        return self._answer(201, json.dumps({"transferId": tid}).encode(), [("Content-Type", "application/json")])

    def _download(self, raw_id):
        if not self._authorized():
            return self._answer(403, b"bad token")
        tid = urllib.parse.unquote(raw_id)
        path = os.path.join(self.server.dir, tid)
        if "/" in tid or tid.startswith(".") or not os.path.isfile(path):
            return self._answer(404, b"no such transfer")
        return self._stream_file(path)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--token", default="secret-token")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.dir = args.dir
    server.token = args.token
    server.next_id = 0
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
