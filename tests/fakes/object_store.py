"""Object-store stand-in: path-style GetObject, signed for "bluvo".

    python3 object_store.py --key AKID:SECRET[:TOKEN] --region us-east-1
        --object BUCKET KEY FILE [VERSION]      serve FILE's bytes (repeatable)
        --zeros BUCKET KEY SIZE                 serve SIZE zero bytes generated on the fly
        --no-etag                               send no ETag header
        --fail-first N                          answer the first N requests 503 SlowDown
        --end-early N                           announce the full length, close after N bytes
        --log FILE                              append "METHOD PATH SIGNED|REJECTED" per request
        --allow-unsigned                        also serve requests without any signature (for
                                                the benchmark's curl peer)

Every request is checked with sigv4.py; a bad signature gets 403 SignatureDoesNotMatch. The ETag
is the quoted MD5 of the content. Unknown objects get 404 NoSuchKey (NoSuchVersion when a version
was asked for a known key).
"""

import argparse
import hashlib
import os
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakeserver  # noqa: E402
import sigv4  # noqa: E402

CHUNK = 1 << 20


def xml_error(code, message):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code>"
            "<Message>%s</Message><RequestId>fake</RequestId></Error>" % (code, message)).encode()


class Handler(fakeserver.http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply_error(self, status, code, message):
        body = xml_error(code, message)
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def record(self, verdict):
        st = self.server.state
        if st.log:
            with st.lock, open(st.log, "a") as f:
                f.write("%s %s %s\n" % (self.command, self.path, verdict))

    def do_GET(self):
        st = self.server.state
        result = sigv4.verify(self.command, self.path, self.headers, b"", st.keys,
                              service="bluvo", region=st.region)
        unsigned = st.allow_unsigned and "Authorization" not in self.headers
        self.record("SIGNED" if result.ok else "UNSIGNED" if unsigned else "REJECTED")
        if not result.ok and not unsigned:
            self.reply_error(403, "SignatureDoesNotMatch", result.reason)
            return
        with st.lock:
            failing = st.fail_first > 0
            st.fail_first -= 1 if failing else 0
        if failing:
            self.reply_error(503, "SlowDown", "Please reduce your request rate.")
            return
        parsed = urllib.parse.urlsplit(self.path)
        parts = parsed.path.lstrip("/").split("/", 1)
        bucket = urllib.parse.unquote(parts[0])
        key = urllib.parse.unquote(parts[1]) if len(parts) > 1 else ""
        version = urllib.parse.parse_qs(parsed.query).get("versionId", [None])[0]
        obj = st.objects.get((bucket, key, version))
        if obj is None:
            if version is not None and any(b == bucket and k == key for b, k, _ in st.objects):
                self.reply_error(404, "NoSuchVersion",
                                 "The specified version does not exist.")
            else:
                self.reply_error(404, "NoSuchKey", "The specified key does not exist.")
            return
        size, etag, reader = obj
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        if etag and not st.no_etag:
            self.send_header("ETag", '"%s"' % etag)
        if version:
            self.send_header("x-qzt-version-id", version)
        self.end_headers()
        limit = size if st.end_early is None else min(size, st.end_early)
        sent = 0
        for chunk in reader():
            chunk = chunk[:limit - sent]
            self.wfile.write(chunk)
            sent += len(chunk)
            if sent >= limit:
                break
        if sent < size:
            self.close_connection = True


def file_object(path):
    with open(path, "rb") as f:
        data = f.read()

    def reader():
        for i in range(0, len(data), CHUNK):
            yield data[i:i + CHUNK]
    return len(data), hashlib.md5(data).hexdigest(), reader


def zero_object(size):
    def reader():
        block = bytes(CHUNK)
        left = size
        while left > 0:
            yield block[:min(left, CHUNK)]
            left -= CHUNK
    return size, "zeros-%d" % size, reader


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--key", action="append", default=[])
    p.add_argument("--region", default="us-east-1")
    p.add_argument("--object", nargs="+", action="append", default=[])
    p.add_argument("--zeros", nargs=3, action="append", default=[])
    p.add_argument("--no-etag", action="store_true")
    p.add_argument("--fail-first", type=int, default=0)
    p.add_argument("--end-early", type=int)
    p.add_argument("--log")
    p.add_argument("--allow-unsigned", action="store_true")
    args = p.parse_args()

    class State:
        pass
    st = State()
    st.lock = threading.Lock()
    st.keys = sigv4.KeyStore()
    for spec in args.key:
        fields = spec.split(":")
        st.keys.add(fields[0], fields[1], token=fields[2] if len(fields) > 2 else None)
    st.region = args.region
    st.objects = {}
    for spec in args.object:
        bucket, key, path = spec[:3]
        st.objects[(bucket, key, spec[3] if len(spec) > 3 else None)] = file_object(path)
    for bucket, key, size in args.zeros:
        st.objects[(bucket, key, None)] = zero_object(int(size))
    st.no_etag = args.no_etag
    st.fail_first = args.fail_first
    st.end_early = args.end_early
    st.log = args.log
    st.allow_unsigned = args.allow_unsigned
    fakeserver.serve(Handler, setup=lambda server: setattr(server, "state", st))


if __name__ == "__main__":
    main()
