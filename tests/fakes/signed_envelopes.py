"""Makes the signed envelopes of the deployment-specification tests with the openssl tool, then
serves nothing until its standard input closes, like every stand-in.

    python3 tests/fakes/signed_envelopes.py DIR

DIR holds doc.json and latin1.json, written by the test. Afterwards it also holds, for the
throw-away CAs "trusted" and "untrusted", {ca}-ca.pem and envelopes {ca}.pem / {ca}.der signed
by {ca}-signer; envelopes "codesign", "tlsserver" and "keyagree" by signers under the trusted CA
whose usage fields say what they are for; "latin1" over latin1.json; and "tampered", the trusted
envelope with one byte of its content changed. A stand-in rather than test code, so that the
Windows test programs, which cannot run the Linux openssl themselves, get the same envelopes.
"""

import http.server
import os
import subprocess
import sys

import fakeserver

KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make(d):
    p = lambda name: os.path.join(d, name)  # noqa: E731
    for ca in ("trusted", "untrusted"):
        openssl("req", "-x509", *KEY, "-keyout", p(ca + "-ca.key"), "-out", p(ca + "-ca.pem"),
                "-days", "2", "-subj", "/CN=%s-ca" % ca)
        openssl("req", *KEY, "-keyout", p(ca + "-signer.key"), "-out", p(ca + "-signer.csr"),
                "-subj", "/CN=%s-signer" % ca)
        openssl("x509", "-req", "-in", p(ca + "-signer.csr"), "-CA", p(ca + "-ca.pem"),
                "-CAkey", p(ca + "-ca.key"), "-CAcreateserial", "-days", "2",
                "-out", p(ca + "-signer.pem"))
        openssl("smime", "-sign", "-binary", "-nodetach", "-in", p("doc.json"),
                "-signer", p(ca + "-signer.pem"), "-inkey", p(ca + "-signer.key"),
                "-outform", "DER", "-out", p(ca + ".der"))
        openssl("pkcs7", "-inform", "DER", "-in", p(ca + ".der"), "-outform", "PEM",
                "-out", p(ca + ".pem"))

    def sign_pem(content, signer, out):
        openssl("smime", "-sign", "-binary", "-nodetach", "-in", p(content), "-signer", p(signer),
                "-inkey", p("trusted-signer.key"), "-outform", "PEM", "-out", p(out + ".pem"))

    usages = {
        "codesign": "keyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n",
        "tlsserver": "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n",
        "keyagree": "keyUsage=keyAgreement\n",
    }
    for kind, extensions in usages.items():
        with open(p(kind + ".ext"), "w") as f:
            f.write(extensions)
        openssl("x509", "-req", "-in", p("trusted-signer.csr"), "-CA", p("trusted-ca.pem"),
                "-CAkey", p("trusted-ca.key"), "-CAcreateserial", "-days", "2",
                "-extfile", p(kind + ".ext"), "-out", p(kind + "-signer.pem"))
        sign_pem("doc.json", kind + "-signer.pem", kind)
    sign_pem("latin1.json", "trusted-signer.pem", "latin1")

    with open(p("trusted.der"), "rb") as f:
        der = bytearray(f.read())
    at = der.find(b"d-SIGNED")
    if at < 0:
        sys.exit("the signed content is not in the envelope")
    der[at + 2] = ord("Z")
    with open(p("tampered.der"), "wb") as f:
        f.write(der)
    openssl("pkcs7", "-inform", "DER", "-in", p("tampered.der"), "-outform", "PEM",
            "-out", p("tampered.pem"))


class Nothing(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_error(404)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    make(sys.argv[1])
    fakeserver.serve(Nothing)
