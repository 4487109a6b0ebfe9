#!/usr/bin/python3
"""An independent mDNS stack (python3-zeroconf) for discovery scenarios.

  zeroconf_probe.py browse ID SECONDS   print "found name=.. keys=k1,k2,.." for
                                        each _corvane._tcp instance; exit 0 as
                                        soon as one with TXT id=ID is seen
  zeroconf_probe.py register ID NAME    register an instance with the identity
                                        TXT keys; print "registered", run until
                                        standard input closes
"""
import hashlib
import socket
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceListener, Zeroconf

TYPE = "_corvane._tcp.local."


def short_fingerprint(text):
    return hashlib.sha256(text.encode()).digest()[:8].hex()


def browse(want_id, seconds):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    found = threading.Event()

    class Listener(ServiceListener):
        def add_service(self, zc, type_, name):
            info = zc.get_service_info(type_, name, timeout=3000)
            if info is None:
                return
            props = {k.decode(): (v or b"").decode(errors="replace") for k, v in info.properties.items()}
            print("found name=%s keys=%s id=%s" % (name, ",".join(sorted(props)), props.get("id", "")),
                  flush=True)
            if props.get("id") == want_id:
                found.set()

        def update_service(self, zc, type_, name):
            self.add_service(zc, type_, name)

        def remove_service(self, zc, type_, name):
            pass

    ServiceBrowser(zc, TYPE, Listener())
    ok = found.wait(seconds)
    zc.close()
    return 0 if ok else 1


def register(peer_id, name):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    address = socket.inet_aton(sys.argv[4]) if len(sys.argv) > 4 else None
    info = ServiceInfo(
        TYPE,
        "zc-%s.%s" % (peer_id[:8], TYPE),
        addresses=[address] if address else None,
        port=39551,
        properties={"id": peer_id, "ver": "1", "fp": short_fingerprint(peer_id), "name": name,
                    "os": "linux"},
        server="zc-%s.local." % peer_id[:8],
    )
    zc.register_service(info)
    print("registered", flush=True)
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "browse":
        sys.exit(browse(sys.argv[2], float(sys.argv[3])))
    sys.exit(register(sys.argv[2], sys.argv[3]))
