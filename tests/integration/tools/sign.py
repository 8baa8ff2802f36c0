#!/usr/bin/env python3
"""Signs a file with a fresh Ed25519 test key.

usage: sign.py <file> <signature-out> <public-key-hex-out>
The signature is the raw 64 bytes; the public key is written as 64 hex digits.
"""
import sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

data_file, sig_file, key_file = sys.argv[1:4]
key = Ed25519PrivateKey.generate()
with open(data_file, "rb") as f:
    data = f.read()
with open(sig_file, "wb") as f:
    f.write(key.sign(data))
with open(key_file, "w") as f:
    f.write(key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex())
