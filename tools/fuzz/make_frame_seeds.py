#!/usr/bin/env python3
"""Writes the seed frames and dictionaries of the fuzz targets that read
frames off the wire: Ack and Complete, Data, KeyExchange, TrustProbe and
TrustStatus. Each seed is either a bare body or a whole frame (the 31-byte
header, then its payload); signed seeds are signed with fixed keys, so that a
target starts from payloads its checks accept and reaches their refusals by
mutation. Run from the repository root with the Debian python3 (it needs
python3-cryptography); the output is checked in."""

import hashlib
import os
import struct

from cryptography.hazmat.primitives.asymmetric import ed25519, x25519
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TYPES = {"Hello": 1, "KeyExchange": 2, "AuthVerify": 3, "TrustProbe": 4, "TrustStatus": 5,
         "PairingOffer": 10, "PairingAck": 11, "PairingReject": 12, "FileOffer": 20,
         "FileAccept": 21, "Data": 30, "Ack": 31, "Complete": 40, "Error": 50}
PROBER_ID = "3b5c8a9e-0f1d-4c2b-9a7e-6d5f4e3c2b1a"  # as in trust_probe_fuzzer.cpp


def frame(type_name, payload, session=0x1122334455667788, sequence=7, length=None):
    header = b"CRVN" + bytes([1, TYPES[type_name], 0])
    header += struct.pack(">QIQI", session, sequence, 0, len(payload) if length is None else length)
    return header + payload


def raw(key):
    return key.public_bytes(Encoding.Raw, PublicFormat.Raw)


def device_id(public_key):
    h = hashlib.sha256(public_key).digest()[:16].hex()
    return f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


def write(folder, seeds, dictionary):
    os.makedirs(os.path.join(ROOT, folder, "corpus", dictionary[0]), exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(ROOT, folder, "corpus", dictionary[0], name), "wb") as f:
            f.write(data)
    with open(os.path.join(ROOT, folder, dictionary[0] + ".dict"), "w") as f:
        f.write("# Frame header pieces and the values the readers branch on.\n")
        for i, word in enumerate(dictionary[1]):
            f.write("w%d=\"%s\"\n" % (i, "".join("\\x%02x" % b for b in word)))


HEADER_WORDS = [b"CRVN", b"CRVN\x01", b"\x00\x00\x00\x00\x00\x10\x00\x00"]

# Ack (file id 16 | index u32 | flag) and Complete (file id 16 | SHA-256).
file_id = bytes(range(16))
ack = file_id + struct.pack(">I", 3) + b"\x01"
complete = file_id + hashlib.sha256(b"the whole file").digest()
write("engine/crvn-proto/fuzz", {
    "frame_ack": frame("Ack", ack),
    "frame_nack": frame("Ack", ack[:-1] + b"\x00"),
    "frame_ack_flag_2": frame("Ack", ack[:-1] + b"\x02"),
    "frame_ack_short": frame("Ack", ack[:-1]),
    "frame_complete": frame("Complete", complete),
    "frame_complete_short": frame("Complete", complete[:47]),
    "frame_length_past_end": frame("Complete", complete, length=49),
    "frame_bad_magic": b"CRVM" + frame("Ack", ack)[4:],
    "frame_unknown_type": frame("Ack", ack)[:5] + b"\x63" + frame("Ack", ack)[6:],
    "header_cut_short": frame("Ack", ack)[:30],
}, ("ack_complete", HEADER_WORDS + [bytes([1, TYPES["Ack"]]), bytes([1, TYPES["Complete"]]),
                                    struct.pack(">I", 21), struct.pack(">I", 48), b"\x00\x00\x00\x00\x01"]))

# Data: file id 16 | index u32 | SHA-256 of the chunk | length u32 | chunk.
chunk = bytes((i * 7) & 0xFF for i in range(1000))
data = file_id + struct.pack(">I", 2) + hashlib.sha256(chunk).digest() + struct.pack(">I", len(chunk)) + chunk
empty = file_id + struct.pack(">I", 0) + hashlib.sha256(b"").digest() + struct.pack(">I", 0)
write("engine/crvn-proto/fuzz", {
    "frame_data": frame("Data", data),
    "frame_data_empty": frame("Data", empty),
    "frame_data_length_past_end": frame("Data", data[:52] + struct.pack(">I", 1001) + chunk),
    "frame_data_trailing": frame("Data", data + b"tail"),
    "body_header_cut_short": data[:55],
    "frame_ack_not_data": frame("Ack", ack),
}, ("data_body", HEADER_WORDS + [bytes([1, TYPES["Data"]]), struct.pack(">I", 65536),
                                 struct.pack(">I", 0xFFFFFFFF), struct.pack(">I", 56)]))

# KeyExchange: mode | ephemeral | identity (65 bytes), or the ephemeral alone.
ephemeral = raw(x25519.X25519PrivateKey.from_private_bytes(bytes([9] * 32)).public_key())
identity = raw(ed25519.Ed25519PrivateKey.from_private_bytes(bytes([7] + [0] * 31)).public_key())
low_order = bytes(32)  # the identity point: every shared secret with it is zero
write("engine/crvn-engine/tcp_transfer/fuzz", {
    "frame_sigma": frame("KeyExchange", b"\x02" + ephemeral + identity),
    "frame_sas": frame("KeyExchange", b"\x01" + ephemeral + identity),
    "frame_legacy": frame("KeyExchange", ephemeral),
    "frame_low_order": frame("KeyExchange", b"\x02" + low_order + identity),
    "frame_unknown_mode": frame("KeyExchange", b"\x03" + ephemeral + identity),
    "frame_64_bytes": frame("KeyExchange", ephemeral + identity),
    "legacy_low_order": low_order,
}, ("key_exchange", HEADER_WORDS + [bytes([1, TYPES["KeyExchange"]]), struct.pack(">I", 65),
                                    struct.pack(">I", 32), b"\x01", b"\x02", low_order[:8], identity]))

# TrustProbe: key | nonce | signature over the probe message; TrustStatus:
# key | nonce | flag | signature over the status message.
prober = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([5] * 32))
responder = ed25519.Ed25519PrivateKey.from_private_bytes(bytes([6] * 32))
nonce = bytes.fromhex("0f1e2d3c4b5a49688796a5b4c3d2e1f0")
probe_message = b"CRVN-TRUST-PROBE-V1|" + device_id(raw(prober.public_key())).encode() + b"|" + nonce
probe = raw(prober.public_key()) + nonce + prober.sign(probe_message)


def status(trusted):
    message = (b"CRVN-TRUST-STATUS-V1|" + device_id(raw(responder.public_key())).encode() + b"|" +
               PROBER_ID.encode() + b"|" + nonce + b"|" + bytes([trusted]))
    return raw(responder.public_key()) + nonce + bytes([trusted]) + responder.sign(message)


write("engine/crvn-engine/transfer_hub/fuzz", {
    "probe_signed": probe,
    "frame_probe_signed": frame("TrustProbe", probe),
    "frame_probe_short": frame("TrustProbe", probe[:111]),
    "frame_status_trusted": frame("TrustStatus", status(1)),
    "frame_status_untrusted": frame("TrustStatus", status(0)),
    "status_flag_2": status(1)[:48] + b"\x02" + status(1)[49:],
    "frame_status_as_probe": frame("TrustProbe", status(1)),
}, ("trust_probe", HEADER_WORDS + [bytes([1, TYPES["TrustProbe"]]), bytes([1, TYPES["TrustStatus"]]),
                                   struct.pack(">I", 112), struct.pack(">I", 113),
                                   b"CRVN-TRUST-PROBE-V1|", b"CRVN-TRUST-STATUS-V1|", b"|\x01", b"|\x00"]))
