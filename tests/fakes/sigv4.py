"""Independent check of the Ulvax version-4 request signature (standard library only).

Stand-ins import this module to verify every request they receive, so that the agent's C++ signer
is tested against a second implementation rather than against itself. The scheme:

  algorithm        ULVAX4-HMAC-SHA256
  signing key      kDate = HMAC("ULVAX4" + secret, YYYYMMDD); kRegion = HMAC(kDate, region);
                   kService = HMAC(kRegion, service); kSigning = HMAC(kService, "ulvax4_request")
  scope            YYYYMMDD/{region}/{service}/ulvax4_request
  headers          x-qzt-date (YYYYMMDDTHHMMSSZ), x-qzt-content-sha256 (hex SHA-256 of the body),
                   x-qzt-security-token (with a session token)
  canonical request
                   METHOD \\n canonical URI \\n canonical query \\n
                   name:value\\n for each signed header \\n signed header list \\n body hash
  string to sign   ULVAX4-HMAC-SHA256 \\n x-qzt-date \\n scope \\n hex SHA-256(canonical request)
  authorization    ULVAX4-HMAC-SHA256 Credential={akid}/{scope}, SignedHeaders={h1;h2},
                   Signature={hex}

Usage from a request handler:

    keys = sigv4.KeyStore()
    keys.add("AKIDUSER", "secret")                        # user keys, no token
    keys.add("ASIASESSION", "secret2", token="tok")       # session keys: token must be sent
    result = sigv4.verify(self.command, self.path, self.headers, body, keys,
                          service="velmora-commands", region="us-east-1")
    if not result.ok: reply 403 with result.reason

`sign()` is also here, for tests that need a correctly signed request from Python.
"""

import datetime
import hashlib
import hmac
import re
import threading
import urllib.parse

ALGORITHM = "ULVAX4-HMAC-SHA256"
UNRESERVED = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~"
# How far the request's date may be from this machine's clock.
MAX_SKEW = datetime.timedelta(minutes=15)


def uri_encode(raw: bytes) -> str:
    return "".join(chr(b) if chr(b) in UNRESERVED else "%%%02X" % b for b in raw)


def canonical_uri(path: str) -> str:
    if path == "":
        return "/"
    segments = path.split("/")
    return "/".join(uri_encode(urllib.parse.unquote_to_bytes(s)) for s in segments)


def canonical_query(query: str) -> str:
    pairs = []
    for part in query.split("&"):
        if part == "":
            continue
        name, _, value = part.partition("=")
        pairs.append((uri_encode(urllib.parse.unquote_to_bytes(name)),
                      uri_encode(urllib.parse.unquote_to_bytes(value))))
    pairs.sort()
    return "&".join("%s=%s" % p for p in pairs)


def fold_value(value: str) -> str:
    return re.sub(r"[ \t]+", " ", value.strip())


def _hmac(key: bytes, msg: str) -> bytes:
    return hmac.new(key, msg.encode("utf-8"), hashlib.sha256).digest()


def signing_key(secret: str, date: str, region: str, service: str) -> bytes:
    k = _hmac(("ULVAX4" + secret).encode("utf-8"), date)
    k = _hmac(k, region)
    k = _hmac(k, service)
    return _hmac(k, "ulvax4_request")


def canonical_request(method, path, query, headers, signed_names, body_hash):
    lines = [method, canonical_uri(path), canonical_query(query)]
    for name in signed_names:
        lines.append("%s:%s" % (name, fold_value(headers.get(name, ""))))
    return "\n".join(lines[:3]) + "\n" + "".join(l + "\n" for l in lines[3:]) + "\n" + \
        ";".join(signed_names) + "\n" + body_hash


def string_to_sign(amz_date, scope, creq):
    return "\n".join([ALGORITHM, amz_date, scope,
                      hashlib.sha256(creq.encode("utf-8")).hexdigest()])


class KeyStore:
    """Known access keys: id -> (secret, expected session token or None). Thread-safe."""

    def __init__(self):
        self._lock = threading.Lock()
        self._keys = {}

    def add(self, akid, secret, token=None):
        with self._lock:
            self._keys[akid] = (secret, token)

    def get(self, akid):
        with self._lock:
            return self._keys.get(akid)


class Result:
    def __init__(self, ok, reason="", access_key_id=None, signed_headers=()):
        self.ok = ok
        self.reason = reason
        self.access_key_id = access_key_id
        self.signed_headers = list(signed_headers)

    def __bool__(self):
        return self.ok


_AUTH_RE = re.compile(
    r"^ULVAX4-HMAC-SHA256 Credential=([^/,\s]+)/(\d{8})/([^/,\s]+)/([^/,\s]+)/ulvax4_request, "
    r"SignedHeaders=([a-z0-9;\-]+), Signature=([0-9a-f]{64})$")


def verify(method, target, headers, body, keys, service=None, region=None, now=None,
           check_skew=True):
    """Checks one request. `target` is the request line's path with its query, `headers` any
    mapping (case-insensitive lookups are done here), `body` bytes. Returns a Result."""
    lower = {}
    for name, value in headers.items():
        lower.setdefault(name.lower(), value)
    auth = lower.get("authorization")
    if not auth:
        return Result(False, "missing authorization header")
    m = _AUTH_RE.match(auth)
    if not m:
        return Result(False, "malformed authorization header")
    akid, date, req_region, req_service, signed, signature = m.groups()
    signed_names = signed.split(";")
    if signed_names != sorted(signed_names) or len(set(signed_names)) != len(signed_names):
        return Result(False, "signed headers not sorted", akid)
    for required in ("host", "x-qzt-date", "x-qzt-content-sha256"):
        if required not in signed_names:
            return Result(False, "header %s not signed" % required, akid)
    for name in signed_names:
        if name not in lower:
            return Result(False, "signed header %s missing" % name, akid)
    known = keys.get(akid)
    if known is None:
        return Result(False, "unknown access key", akid)
    secret, token = known
    if token is not None:
        if lower.get("x-qzt-security-token") != token:
            return Result(False, "session token missing or wrong", akid)
        if "x-qzt-security-token" not in signed_names:
            return Result(False, "session token not signed", akid)
    elif "x-qzt-security-token" in lower:
        return Result(False, "unexpected session token", akid)
    if service is not None and req_service != service:
        return Result(False, "wrong service %s" % req_service, akid)
    if region is not None and req_region != region:
        return Result(False, "wrong region %s" % req_region, akid)
    amz_date = lower["x-qzt-date"]
    try:
        when = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(
            tzinfo=datetime.timezone.utc)
    except ValueError:
        return Result(False, "malformed x-qzt-date", akid)
    if amz_date[:8] != date:
        return Result(False, "scope date differs from x-qzt-date", akid)
    if check_skew:
        now = now or datetime.datetime.now(datetime.timezone.utc)
        if abs(now - when) > MAX_SKEW:
            return Result(False, "request time too skewed", akid)
    body_hash = hashlib.sha256(body).hexdigest()
    if lower["x-qzt-content-sha256"] != body_hash:
        return Result(False, "body does not match x-qzt-content-sha256", akid)
    path, _, query = target.partition("?")
    creq = canonical_request(method, path, query, lower, signed_names, body_hash)
    scope = "%s/%s/%s/ulvax4_request" % (date, req_region, req_service)
    sts = string_to_sign(amz_date, scope, creq)
    expected = hmac.new(signing_key(secret, date, req_region, req_service),
                        sts.encode("utf-8"), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(expected, signature):
        return Result(False, "signature does not match", akid)
    return Result(True, "", akid, signed_names)


def sign(method, url, headers, body, akid, secret, region, service, token=None, when=None):
    """Returns the headers to add to a request so that `verify` accepts it."""
    parts = urllib.parse.urlsplit(url)
    when = when or datetime.datetime.now(datetime.timezone.utc)
    amz_date = when.strftime("%Y%m%dT%H%M%SZ")
    body_hash = hashlib.sha256(body).hexdigest()
    added = {"x-qzt-date": amz_date, "x-qzt-content-sha256": body_hash}
    if token is not None:
        added["x-qzt-security-token"] = token
    lower = {k.lower(): v for k, v in headers.items()}
    lower.setdefault("host", parts.netloc)
    lower.update(added)
    signed_names = sorted(lower)
    creq = canonical_request(method, parts.path, parts.query, lower, signed_names, body_hash)
    scope = "%s/%s/%s/ulvax4_request" % (amz_date[:8], region, service)
    sts = string_to_sign(amz_date, scope, creq)
    signature = hmac.new(signing_key(secret, amz_date[:8], region, service),
                         sts.encode("utf-8"), hashlib.sha256).hexdigest()
    added["authorization"] = "%s Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        ALGORITHM, akid, scope, ";".join(signed_names), signature)
    return added
