"""What the Linux-side fixtures of the Windows tests share: certificates made
at run time for `localhost` (Wine 8's name check fails on an IP address),
and a server of the fixture's own script started in the background, which
writes DIR/port when it listens and is stopped through DIR/pid."""

import os
import ssl
import signal
import subprocess
import sys
import time


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _der_item(der, i):
    """The tag, the start of the content and its end, of the DER item at i."""
    tag, n = der[i], der[i + 1]
    i += 2
    if n & 0x80:
        count = n & 0x7F
        n = int.from_bytes(der[i:i + count], "big")
        i += count
    return tag, i, i + n


def signature_integer_lengths(pem_path):
    """The lengths in bytes of r and s of a certificate's ECDSA signature,
    without the zero byte DER puts before a high bit."""
    der = ssl.PEM_cert_to_DER_cert(open(pem_path).read())
    _, start, _ = _der_item(der, 0)  # Certificate
    _, _, end = _der_item(der, start)  # tbsCertificate
    _, _, end = _der_item(der, end)  # signatureAlgorithm
    tag, start, _ = _der_item(der, end)  # signatureValue: a BIT STRING of one SEQUENCE { r, s }
    assert tag == 0x03, "no signature in %s" % pem_path
    _, start, _ = _der_item(der, start + 1)
    lengths = []
    for _ in range(2):
        _, begin, start = _der_item(der, start)
        lengths.append(len(der[begin:start].lstrip(b"\0")))
    return tuple(lengths)


def wine_checks_signature(pem_path):
    """Whether Wine 8's chain engine can check this certificate's signature. It
    joins r and s without padding them to the curve's 32 bytes, so a signature
    with a shorter r or s (one in 128) fails as CERT_TRUST_IS_NOT_SIGNATURE_VALID
    (0x8): a fixture whose certificates came out so once failed every test of
    its server. Windows itself checks them."""
    return all(n == 32 for n in signature_integer_lengths(pem_path))


def make_certs(d, cas=("ca",), ip=True):
    """Makes each CA of `cas` (DIR/NAME.pem and its key) and a server
    certificate signed by the first (DIR/server.pem, DIR/server-key.pem) for
    localhost, and for 127.0.0.1 too when `ip`. Each is made again until Wine
    can check its signature."""
    def until_wine_checks(path, make):
        for _ in range(20):
            make()
            if wine_checks_signature(path):
                return
        sys.exit("fixture: 20 signatures in a row that Wine cannot check in %s" % path)

    for name in cas:
        until_wine_checks(os.path.join(d, name + ".pem"), lambda name=name: run(
            "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", os.path.join(d, name + "-key.pem"), "-out", os.path.join(d, name + ".pem"),
            "-days", "2", "-subj", "/CN=Ostrevan test " + name,
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"))
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", os.path.join(d, "server-key.pem"), "-out", os.path.join(d, "server.csr"), "-subj", "/CN=localhost")
    ext = os.path.join(d, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n"
                % (",IP:127.0.0.1" if ip else ""))
    until_wine_checks(os.path.join(d, "server.pem"), lambda: run(
        "openssl", "x509", "-req", "-in", os.path.join(d, "server.csr"), "-CA", os.path.join(d, cas[0] + ".pem"),
        "-CAkey", os.path.join(d, cas[0] + "-key.pem"), "-CAcreateserial", "-days", "2", "-extfile", ext,
        "-out", os.path.join(d, "server.pem")))


def start_background(script, d, args=(), cas=("ca",), ip=True):
    """Makes DIR afresh with its certificates, starts `script serve DIR ARGS...`
    in a session of its own and waits for it to write DIR/port."""
    os.makedirs(d, exist_ok=True)
    for name in ("port", "pid"):
        if os.path.exists(os.path.join(d, name)):
            os.remove(os.path.join(d, name))
    make_certs(d, cas, ip)
    proc = subprocess.Popen([sys.executable, os.path.abspath(script), "serve", d, *args], start_new_session=True,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(d, "pid"), "w") as f:
        f.write(str(proc.pid))
    end = time.monotonic() + 20
    while not os.path.exists(os.path.join(d, "port")):
        if proc.poll() is not None or time.monotonic() > end:
            sys.exit("%s: the server did not start" % os.path.basename(script))
        time.sleep(0.05)
    return int(open(os.path.join(d, "port")).read())


def stop_background(d, wait=0):
    """Stops the server of DIR/pid, waiting up to `wait` seconds for it to end."""
    pid_file = os.path.join(d, "pid")
    if not os.path.exists(pid_file):
        return
    try:
        pid = int(open(pid_file).read())
        os.kill(pid, signal.SIGTERM)
        end = time.monotonic() + wait
        while time.monotonic() < end and running(pid):
            time.sleep(0.05)
    except (ProcessLookupError, ValueError):
        pass
    os.remove(pid_file)


def running(pid):
    """Whether the process is there and no zombie (nobody may reap the orphan)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False
