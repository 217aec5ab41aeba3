"""A throw-away certificate authority and one server certificate per host, made with openssl."""

import os
import subprocess
from pathlib import Path


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)


class CertAuthority:
    """The CA certificate (`ca_file`) and, per host, a certificate chain and key."""

    def __init__(self, directory, hosts):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.ca_file = self.dir / "ca.pem"
        self.ca_key = self.dir / "ca.key"
        self.hosts = {}
        self._make_ca()
        for host in hosts:
            self.hosts[host] = self._make_server(host)

    def _make_ca(self):
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", self.ca_key.name, "-out", self.ca_file.name,
                 "-days", "3", "-subj", "/CN=duvuzo end-to-end test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)

    def _make_server(self, host):
        """Returns (certificate file, key file) for `host`, signed by the CA."""
        key = self.dir / f"{host}.key"
        csr = self.dir / f"{host}.csr"
        cert = self.dir / f"{host}.pem"
        ext = self.dir / f"{host}.ext"
        ext.write_text(f"subjectAltName=DNS:{host}\n"
                       "basicConstraints=critical,CA:FALSE\n"
                       "keyUsage=critical,digitalSignature\n"
                       "extendedKeyUsage=serverAuth\n")
        _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", key.name, "-out", csr.name, "-subj", f"/CN={host}",
                 cwd=self.dir)
        _openssl("x509", "-req", "-in", csr.name, "-CA", self.ca_file.name,
                 "-CAkey", self.ca_key.name, "-CAcreateserial", "-days", "3",
                 "-extfile", ext.name, "-out", cert.name, cwd=self.dir)
        os.unlink(csr)
        os.unlink(ext)
        return cert, key
