#!/usr/bin/env python3
"""Prints, for every code page the TDS client decodes, what Python's strict codecs
make of each byte sequence: one line per sequence, "codec bytes utf8 encoded", with
"!" where decoding (or encoding the text back) fails. Single bytes for every page,
then every two-byte sequence of the double-byte pages, and a grid of gb18030's
four-byte sequences. Usage: codepages.py OUT"""
import sys

SINGLE = ["cp1250", "cp1251", "cp1252", "cp1253", "cp1254", "cp1255", "cp1256", "cp1257", "cp1258", "cp874"]
DOUBLE = ["cp932", "gb18030", "cp949", "cp950"]


def line(codec, raw):
    try:
        text = raw.decode(codec, "strict")
    except UnicodeDecodeError:
        return f"{codec} {raw.hex()} ! !"
    try:
        back = text.encode(codec, "strict").hex()
    except UnicodeEncodeError:
        back = "!"
    return f"{codec} {raw.hex()} {text.encode('utf-8').hex() or '-'} {back or '-'}"


def sequences(codec):
    for b in range(256):
        yield bytes([b])
    if codec in DOUBLE:
        for lead in range(0x80, 0x100):
            for trail in range(256):
                yield bytes([lead, trail])
    if codec == "gb18030":
        for b1 in range(0x81, 0xFF):
            for b2 in range(0x30, 0x3A):
                for b3 in (0x81, 0x82, 0x99, 0xD2, 0xFE):
                    for b4 in (0x30, 0x35, 0x39):
                        yield bytes([b1, b2, b3, b4])


with open(sys.argv[1], "w") as out:
    for codec in SINGLE + DOUBLE:
        for raw in sequences(codec):
            out.write(line(codec, raw) + "\n")
