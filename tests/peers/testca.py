"""Certificate authority for one test run: a CA and a server certificate for 127.0.0.1 made with openssl.

Every peer of a test uses the same folder, so the client trusts exactly one CA that exists only for that run.
"""
import fcntl
import os
import subprocess


def _run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ensure(cert_dir):
    """Creates ca.pem, server.pem and server.key in cert_dir unless they exist; returns their paths."""
    os.makedirs(cert_dir, exist_ok=True)
    ca = os.path.join(cert_dir, "ca.pem")
    ca_key = os.path.join(cert_dir, "ca.key")
    cert = os.path.join(cert_dir, "server.pem")
    key = os.path.join(cert_dir, "server.key")
    with open(os.path.join(cert_dir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (os.path.exists(ca) and os.path.exists(cert) and os.path.exists(key)):
            _run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Glimtide Test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
            csr = os.path.join(cert_dir, "server.csr")
            _run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
            ext = os.path.join(cert_dir, "server.ext")
            with open(ext, "w") as f:
                f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
            _run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                 "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def self_signed(cert_dir):
    """A certificate no test CA signed, for tests that a client refuses an untrusted server."""
    os.makedirs(cert_dir, exist_ok=True)
    cert = os.path.join(cert_dir, "untrusted.pem")
    key = os.path.join(cert_dir, "untrusted.key")
    if not os.path.exists(cert):
        _run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
             "-addext", "subjectAltName=IP:127.0.0.1")
    return cert, key
