#!/usr/bin/env python3
"""Writes a zip or tgz archive from a JSON list of entries.

usage: make_archive.py <zip|tgz> <out> <entries-json>
Each entry: {"name": ..., "data": text} for a file ({"name": ..., "file": path}
for one with another file's bytes), {"name": ..., "dir": true} for a
folder, {"name": ..., "symlink": target} for a symbolic link. Names go in as given,
unsafe ones included: the archive is what a hostile server could send.
"""
import io
import json
import sys
import tarfile
import zipfile

kind, out, spec = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
if kind == "zip":
    with zipfile.ZipFile(out, "w") as z:
        for e in spec:
            if e.get("symlink"):
                info = zipfile.ZipInfo(e["name"])
                info.create_system = 3
                info.external_attr = (0o120777 << 16)
                z.writestr(info, e["symlink"])
            elif e.get("dir"):
                z.writestr(zipfile.ZipInfo(e["name"].rstrip("/") + "/"), "")
            else:
                info = zipfile.ZipInfo(e["name"])
                info.external_attr = (0o100644 << 16)
                z.writestr(info, open(e["file"], "rb").read() if "file" in e else e["data"])
else:
    with tarfile.open(out, "w:gz") as t:
        for e in spec:
            info = tarfile.TarInfo(e["name"])
            if e.get("symlink"):
                info.type = tarfile.SYMTYPE
                info.linkname = e["symlink"]
                t.addfile(info)
            elif e.get("dir"):
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)
            else:
                data = open(e["file"], "rb").read() if "file" in e else e["data"].encode()
                info.size = len(data)
                info.mode = 0o644
                t.addfile(info, io.BytesIO(data))
