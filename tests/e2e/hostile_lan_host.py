#!/usr/bin/python3
"""A hostile host on the LAN: it listens and sends datagrams, counts TCP
connections made to it and writes single frames over TCP, as a device's
pairing acknowledgement does. Run inside its network namespace.

  hostile_lan_host.py sniff-offer TO_ID SECONDS OWN_IP  print the code of the first
                                                     pairing offer to TO_ID heard
  hostile_lan_host.py send HOST PORT COUNT RATE TEXT...  send each TEXT in turn,
                                                     COUNT datagrams at RATE a second
  hostile_lan_host.py beacons HOST N RATE SUBNET     N beacons of made-up devices,
                                                     forwarded from made-up origins
  hostile_lan_host.py listen-tcp PORT SECONDS        print how many connections came
  hostile_lan_host.py forward-tcp PORT HOST TO_PORT SECONDS  pass each connection to PORT
                                                     on to HOST:TO_PORT both ways; print
                                                     a line for each one passed on
  hostile_lan_host.py tcp-frame HOST PORT TYPE TEXT...  one connection per TEXT, each
                                                     writing one frame of TYPE with
                                                     TEXT as its payload, then closed
  hostile_lan_host.py forge-udp SOURCE HOST PORT COUNT RATE TEXT...  send each TEXT in
                                                     turn from a forged SOURCE (its port
                                                     PORT too), COUNT datagrams at RATE
                                                     a second
  hostile_lan_host.py forge-mdns SOURCE SPORT COUNT RATE  DNS-SD queries to the mDNS
                                                     group from a forged SOURCE:SPORT;
                                                     prints the bytes sent (IP lengths)
  hostile_lan_host.py send-forged SOURCE HOST PORT COUNT RATE TEXT...  as send, each
                                                     datagram with SOURCE forged as
                                                     its sender (port 39552)
  hostile_lan_host.py relay-answer RELAY SESSION CREDENTIAL HOLD TEXT...  for each TEXT,
                                                     join the relay session as its
                                                     scanner, read the offer on the pipe
                                                     and answer TEXT as one
                                                     acknowledgement ("-": say nothing),
                                                     then wait up to HOLD seconds for
                                                     the pipe's end; prints a line per
                                                     pass
"""
import hashlib, json, socket, struct, sys, threading, time, uuid


def fp(device_id):
    return hashlib.sha256(device_id.encode()).hexdigest()[:16]


def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    return s


def paced(count, rate):
    start = time.monotonic()
    for i in range(count):
        yield i
        ahead = start + (i + 1) / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)


def listener(port):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("", port))
    srv.listen(64)
    srv.settimeout(0.5)
    return srv


def accepted(srv, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            yield srv.accept()[0]
        except socket.timeout:
            pass


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
        dst.shutdown(socket.SHUT_WR)
    except OSError:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def frame(ftype, payload):
    # Magic, version 1, type, flags 0, the pairing session id, sequence 0,
    # reserved 0, payload length: 31 bytes.
    return b"CRVN" + struct.pack(">BBBQIQI", 1, ftype, 0, 0x43520001, 0, 0, len(payload)) + payload


def read_exact(c, n):
    data = b""
    while len(data) < n:
        chunk = c.recv(n - len(data))
        if not chunk:
            raise EOFError("pipe ended after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def relay_read(c):
    n, = struct.unpack(">I", read_exact(c, 4))
    return json.loads(read_exact(c, n))


def relay_message(c, value):
    text = json.dumps(value).encode()
    c.sendall(struct.pack(">I", len(text)) + text)
    return relay_read(c)


def relay_answer(relay, session, credential, hold, text):
    """One pass as a scanner holding the QR and the credential: join, take
    the pipe, read the offer, answer (or not), then watch the pipe end."""
    host, port = relay.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as c:
        joined = relay_message(c, {"op": "join", "sessionId": session, "proof": credential,
                                   "role": "responder", "candidates": []})
        if not joined.get("ok"):
            return "join refused: %s" % joined
        piped = relay_message(c, {"op": "pipe", "sessionId": session, "proof": credential})
        if piped.get("status") != "pipe":
            return "pipe refused: %s" % piped
        # The relay names the peer's candidates; each end then says in one
        # byte whether it reached the other directly (this one never does).
        peers = relay_read(c)
        if peers.get("op") != "peers":
            return "no peers message: %s" % peers
        c.sendall(b"\x00")
        read_exact(c, 1)
        header = read_exact(c, 31)
        offer = read_exact(c, struct.unpack(">I", header[27:31])[0]).decode(errors="replace")
        if text != "-":
            c.sendall(frame(11, text.encode()))
        c.settimeout(hold)
        started = time.monotonic()
        try:
            while c.recv(4096):
                pass
            ended = "ended"
        except socket.timeout:
            ended = "still open"
        return "offer %s; pipe %s after %.1f s" % (offer.split("|")[0], ended,
                                                    time.monotonic() - started)


def main(argv):
    cmd = argv[0]
    if cmd == "relay-answer":
        relay, session, credential, hold, texts = argv[1], argv[2], argv[3], float(argv[4]), argv[5:]
        for text in texts:
            print(relay_answer(relay, session, credential, hold, text), flush=True)
        return 0
    if cmd == "sniff-offer":
        to_id, seconds = argv[1], float(argv[2])
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("", 39552))
        # The offer goes to the mDNS group and the broadcast address.
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton("224.0.0.251") + socket.inet_aton(argv[3]))
        s.settimeout(0.5)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                data, _ = s.recvfrom(2048)
            except socket.timeout:
                continue
            f = data.decode("utf-8", "replace").split("|")
            if len(f) >= 5 and f[0] == "CRVNP1" and f[3] == to_id:
                print(f[4], flush=True)
                return 0
        return 1
    if cmd == "send":
        host, port, count, rate, texts = argv[1], int(argv[2]), int(argv[3]), float(argv[4]), argv[5:]
        s = udp()
        for i in paced(count, rate):
            s.sendto(texts[i % len(texts)].encode(), (host, port))
        return 0
    if cmd == "beacons":
        host, n, rate, subnet = argv[1], int(argv[2]), float(argv[3]), argv[4]
        s = udp()
        for i in paced(n, rate):
            dev = str(uuid.UUID(int=0x7E57 << 112 | i, version=4))
            origin = "10.%s.%d.%d" % (subnet, 1 + i // 250, 1 + i % 250)
            text = "CRVNB1|%s|Fake %d|39551|%s|linux|R|%s" % (dev, i, fp(dev), origin)
            s.sendto(text.encode(), (host, 39552))
        return 0
    if cmd == "listen-tcp":
        port, seconds = int(argv[1]), float(argv[2])
        n = 0
        for c in accepted(listener(port), seconds):
            n += 1
            c.close()
        print(n, flush=True)
        return 0
    if cmd == "forward-tcp":
        port, host, to_port, seconds = int(argv[1]), argv[2], int(argv[3]), float(argv[4])
        for c in accepted(listener(port), seconds):
            c.settimeout(None)
            try:
                far = socket.create_connection((host, to_port), timeout=5)
            except OSError:
                c.close()
                continue
            far.settimeout(None)
            print("passed on", flush=True)
            for src, dst in ((c, far), (far, c)):
                threading.Thread(target=pipe, args=(src, dst), daemon=True).start()
        return 0
    if cmd == "tcp-frame":
        host, port, ftype, texts = argv[1], int(argv[2]), int(argv[3]), argv[4:]
        for text in texts:
            payload = text.encode()
            # Magic, version 1, type, flags 0, the pairing session id,
            # sequence 0, reserved 0, payload length: 31 bytes.
            header = b"CRVN" + struct.pack(">BBBQIQI", 1, ftype, 0, 0x43520001, 0, 0, len(payload))
            with socket.create_connection((host, port), timeout=5) as c:
                c.sendall(header + payload)
        return 0
    if cmd in ("forge-udp", "send-forged"):
        source, host, port, count, rate, texts = (argv[1], argv[2], int(argv[3]), int(argv[4]),
                                                  float(argv[5]), argv[6:])
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        for i in paced(count, rate):
            payload = texts[i % len(texts)].encode()
            # No UDP checksum (allowed over IPv4): the kernel fills the IP one.
            # "send-forged" always claims the discovery port as its source.
            sport = 39552 if cmd == "send-forged" else port
            datagram = struct.pack(">HHHH", sport, port, 8 + len(payload), 0) + payload
            ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(datagram), 0, 0, 64, 17, 0,
                             socket.inet_aton(source), socket.inet_aton(host))
            s.sendto(ip + datagram, (host, 0))
        return 0
    if cmd == "forge-mdns":
        source, sport, count, rate = argv[1], int(argv[2]), int(argv[3]), float(argv[4])
        s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        sent = 0
        for i in paced(count, rate):
            name = b"".join(bytes([len(p)]) + p for p in (b"_corvane", b"_tcp", b"local")) + b"\0"
            # Browse and "any" questions, the ones a responder answers most to.
            qtype = 12 if i % 2 == 0 else 255
            dns = struct.pack(">HHHHHH", i & 0xFFFF, 0, 1, 0, 0, 0) + name + struct.pack(">HH", qtype, 1)
            datagram = struct.pack(">HHHH", sport, 5353, 8 + len(dns), 0) + dns
            ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(datagram), 0, 0, 255, 17, 0,
                             socket.inet_aton(source), socket.inet_aton("224.0.0.251"))
            s.sendto(ip + datagram, ("224.0.0.251", 0))
            sent += len(ip) + len(datagram)
        print(sent, flush=True)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
