"""Writer of IMX containers (version 2): magic 'I','M','X',0, version, member count, then a table
of {name length, name, payload offset, payload size} entries, all little-endian, then the
payloads back to back."""

import os
import struct

CHUNK = 1 << 20


def members_of(directory):
    """Every regular file under directory as (member name with '/' separators, path), sorted."""
    out = []
    for root, dirs, files in os.walk(directory):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(root, f)
            name = os.path.relpath(path, directory).replace(os.sep, "/")
            out.append((name, path))
    out.sort()
    return out


def write_imx(directory, container):
    members = members_of(directory)
    if len(members) > 0xFFFF:
        raise ValueError("too many members for an IMX container")
    names = [n.encode("utf-8") for n, _ in members]
    sizes = [os.path.getsize(p) for _, p in members]
    toc = 8 + sum(2 + len(n) + 16 for n in names)
    offsets = []
    off = toc
    for s in sizes:
        offsets.append(off)
        off += s
    tmp = container + ".part"
    with open(tmp, "wb") as out:
        out.write(b"IMX\0" + struct.pack("<HH", 2, len(members)))
        for n, o, s in zip(names, offsets, sizes):
            out.write(struct.pack("<H", len(n)) + n + struct.pack("<QQ", o, s))
        for (_, path), s in zip(members, sizes):
            with open(path, "rb") as f:
                left = s
                while left:
                    buf = f.read(min(CHUNK, left))
                    if not buf:
                        raise IOError("short read on " + path)
                    out.write(buf)
                    left -= len(buf)
    os.replace(tmp, container)
    return len(members)
