"""The demo deployment shared by the replica and make-deployment: the service
description (service.json), its certificates, the signed list and releases."""
import hashlib
import io
import json
import os
import ssl
import subprocess
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CERTS = os.path.join(HERE, "certs")
RELEASES = os.path.join(HERE, "release")
DEPLOY = os.path.join(REPO, "deploy", "demo")
SIGNING_KEY = os.path.join(HERE, "keys", "list-signing-key.pem")
METHODS = [("ss", 8388), ("vmess", 10086), ("trojan", 2087), ("vless", 2096)]
ENTRY_HTTP_PORT = 47199


def load():
    with open(os.path.join(HERE, "service.json"), encoding="utf-8") as f:
        return json.load(f)


def cert_path(name):
    return os.path.join(CERTS, name + ".pem")


def key_path(name):
    return os.path.join(CERTS, name + "-key.pem")


def cert_digest(name):
    """SHA-256 of the leaf's DER encoding, lower-case hex: what the list pins."""
    with open(cert_path(name), encoding="ascii") as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return hashlib.sha256(der).hexdigest()


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def relay_port(relay_index, method_position):
    return 47100 + 10 * relay_index + method_position


def list_text(doc):
    """Pretty-printed with CRLF line ends, the way the service publishes it."""
    text = json.dumps(doc, indent=2, ensure_ascii=False)
    return (text.replace("\n", "\r\n") + "\r\n").encode("utf-8")


def build_list(svc, version, release_digests):
    """The server list document for `version`; release_digests maps each
    platform to (build, file, sha256)."""
    doc = {
        "version": version,
        "api": svc["api"],
        "api_pin_sha256": cert_digest("api"),
        "entries": [{"name": e["name"], "ip": e["ip"]} for e in svc["entries"]],
        "exits": [],
        "app": {},
    }
    for i, x in enumerate(svc["exits"]):
        doc["exits"].append({
            "name": x["name"],
            "server": x["server"],
            "sni": svc["sni"],
            "pin_sha256": cert_digest(x["cert"]),
            "ws_path": svc["ws_path"],
            "relay_index": i,
            "country": x["country"],
        })
    for platform, (build, path, digest) in release_digests.items():
        doc["app"][platform] = {"version": build, "file": path, "sha256": digest}
    return doc


def sign(data):
    """Detached RSASSA-PKCS1-v1_5 / SHA-256 signature with the demo key."""
    out = subprocess.run(["openssl", "dgst", "-sha256", "-sign", SIGNING_KEY],
                         input=data, stdout=subprocess.PIPE, check=True)
    return out.stdout


def mac_release(build):
    """A small but well-formed update archive for Mac build `build`."""
    stamp = (2026, 1, 1, 0, 0, 0)
    members = [
        ("Quorrel.app/", b""),
        ("Quorrel.app/Contents/", b""),
        ("Quorrel.app/Contents/Info.plist",
         ('<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>'
          '<key>CFBundleExecutable</key><string>Quorrel</string>'
          '<key>CFBundleVersion</key><string>%d</string></dict></plist>\n' % build).encode()),
        ("Quorrel.app/Contents/MacOS/Quorrel",
         b'#!/bin/sh\nexec "$(dirname "$0")/../Resources/quorrel-x86_64" "$@"\n'),
        ("Quorrel.app/Contents/Resources/build.txt", b"%d\n" % build),
    ]
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in members:
            info = zipfile.ZipInfo(name, stamp)
            info.compress_type = zipfile.ZIP_STORED
            info.external_attr = (0o40755 << 16) | 0x10 if name.endswith("/") else (0o100755 << 16)
            z.writestr(info, data)
    return buf.getvalue()


def account_config(svc, account):
    """The "config" object the API hands to `account`: its keys per exit."""
    by_name = {x["name"]: x for x in svc["exits"]}
    exits = []
    for name in account["exits"]:
        exits.append({
            "name": name,
            "uuid": account["uuid"],
            "trojan_password": account["trojan_password"],
            "ss_password": by_name[name]["ss_password"],
        })
    return {"exits": exits}
