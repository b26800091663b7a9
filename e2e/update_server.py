"""An update server of the test's own on 127.0.0.1 over HTTPS: a test authority and a server
certificate made with openssl, a release key made with minisign and a trust key with mvrelease,
all in the test's folder. It serves one manifest at /manifest and one artifact at /artifact and
records when each request arrived."""

import base64
import http.server
import json
import os
import ssl
import subprocess
import threading
import time


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def make_certificates(folder):
    """A test authority and a certificate for 127.0.0.1 signed by it: (ca, cert, key) paths."""
    os.makedirs(folder, exist_ok=True)
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
         "-subj", "/CN=morvast-e2e-ca", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign"], cwd=folder)
    run(["openssl", "req", "-new", *key, "-keyout", "server.key", "-out", "server.csr",
         "-subj", "/CN=localhost"], cwd=folder)
    run(["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
         "-CAcreateserial", "-days", "2", "-out", "server.pem", "-extfile", "server.ext"],
        cwd=folder)
    return tuple(os.path.join(folder, n) for n in ("ca.pem", "server.pem", "server.key"))


class UpdateServer:
    """Start it with `with UpdateServer(folder, mvrelease) as server:`. `config` is the file for
    MV_TEST_UPDATER_CONFIG, `ca_file` the one for MV_TEST_UPDATER_CAFILE."""

    def __init__(self, folder, mvrelease):
        self.folder = os.path.join(folder, "update-server")
        os.makedirs(self.folder)
        self.mvrelease = mvrelease
        self.ca_file, cert, key = make_certificates(os.path.join(self.folder, "tls"))
        self.release_key = os.path.join(self.folder, "release.key")
        self.release_pub = os.path.join(self.folder, "release.pub")
        run(["minisign", "-G", "-W", "-p", self.release_pub, "-s", self.release_key])
        self.trust_key = os.path.join(self.folder, "trust.key")
        self.trust_public = run([mvrelease, "keygen", self.trust_key]).strip().splitlines()[-1]

        self.lock = threading.Lock()
        self.requests = []  # (wall-clock time, path)
        self.manifest = None  # None: 204, no update
        self.artifact = b""
        self.chunk_delay = 0.0

        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                with server.lock:
                    server.requests.append((time.time(), path))
                    manifest, artifact, delay = server.manifest, server.artifact, server.chunk_delay
                if path == "/manifest" and manifest is None:
                    self.send_response(204)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                elif path == "/manifest":
                    self.send(manifest.encode(), "application/json", 0.0)
                elif path == "/artifact":
                    self.send(artifact, "application/octet-stream", delay)
                else:
                    self.send_error(404)

            def send(self, body, kind, delay):
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                step = 64 * 1024
                try:
                    for at in range(0, len(body), step):
                        self.wfile.write(body[at:at + step])
                        self.wfile.flush()
                        if delay:
                            time.sleep(delay)
                except OSError:
                    pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.httpd.socket = context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.url = f"https://127.0.0.1:{self.port}"

        with open(self.release_pub, "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        self.config = os.path.join(self.folder, "updater.json")
        with open(self.config, "w") as f:
            json.dump({"endpoints": [self.url + "/manifest"], "pubkey": pubkey,
                       "requireSidecar": True,
                       "trustList": {"keys": [{"keyId": "e2e", "publicKey": self.trust_public}]}},
                      f)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()

    def env(self):
        """The variables that point the program at this server."""
        return {"MV_TEST_UPDATER_CONFIG": self.config, "MV_TEST_UPDATER_CAFILE": self.ca_file}

    def publish(self, artifact, version="1.2.0", notes=None, platform="linux-x86_64",
                served=None, chunk_delay=0.0):
        """Offers `artifact` as `version`, signed as the maintainers sign a release. `served` is
        what /artifact then sends in its place (the same bytes unless given)."""
        name = f"morvast-{version[:64]}.AppImage"  # a version may be longer than a file name
        path = os.path.join(self.folder, name)
        with open(path, "wb") as f:
            f.write(artifact)
        comment = f"timestamp:{int(time.time())}\tfile:{name}\tversion:{version}"
        run(["minisign", "-S", "-s", self.release_key, "-m", path, "-t", comment],
            input="")
        args = [self.mvrelease, "manifest", "--secret-file", self.trust_key, "--key-id", "e2e",
                "--platform", platform, "--artifact", path, "--signature-file", path + ".minisig",
                "--url", self.url + "/artifact", "--pubkey-file", self.release_pub,
                "--version", version, "--sequence", "1", "--date", "2026-12-01T10:00:00Z"]
        if notes is not None:
            args += ["--notes", notes]
        manifest = run(args)
        with self.lock:
            self.manifest = manifest
            self.artifact = artifact if served is None else served
            self.chunk_delay = chunk_delay

    def replace_notes(self, notes):
        """Puts `notes` into the manifest offered, as a server without the keys can: the notes
        are not signed."""
        with self.lock:
            manifest = json.loads(self.manifest)
            manifest["notes"] = notes
            self.manifest = json.dumps(manifest)

    def no_update(self):
        with self.lock:
            self.manifest = None

    def manifest_requests(self):
        with self.lock:
            return [t for t, path in self.requests if path == "/manifest"]
