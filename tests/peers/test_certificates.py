"""A throwaway CA and a server certificate it signed, made with openssl for the loopback HTTPS
stand-ins (brand_http_server.py, model_host.py); the tests trust the CA file alone."""

import os
import subprocess


def make_certificates(work, ca_name, server_name, alt_names):
    """Writes ca.pem and server.pem/server.key (P-256, two days) into `work`, the server
    certificate for `server_name` with the subjectAltName entries `alt_names`
    ("DNS:localhost", "IP:127.0.0.1"...). Returns (ca_pem, server_pem, server_key)."""

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    ca_key, ca_pem = os.path.join(work, "ca.key"), os.path.join(work, "ca.pem")
    key, csr, pem = os.path.join(work, "server.key"), os.path.join(work, "server.csr"), os.path.join(work, "server.pem")
    ext = os.path.join(work, "server.ext")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
        "-out", ca_pem, "-days", "2", "-subj", "/CN=" + ca_name)
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=" + server_name)
    with open(ext, "w") as f:
        f.write("subjectAltName=" + ",".join(alt_names) + "\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial", "-out", pem, "-days", "2",
        "-extfile", ext)
    return ca_pem, pem, key
