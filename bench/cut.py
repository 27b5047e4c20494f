# Keep lines holding b"ms", cut each before its first space (no space: empty
# line), write back with CR LF through a temporary file and a rename.
# bytes.splitlines() splits on CR LF, LF and lone CR, as mscut does.
import os
import sys

path = sys.argv[1]
with open(path, "rb") as f:
    data = f.read()
kept = [line.partition(b" ") for line in data.splitlines() if b"ms" in line]
tmp = path + ".tmp"
with open(tmp, "wb") as f:
    f.write(b"".join((head if sep else b"") + b"\r\n" for head, sep, _ in kept))
os.replace(tmp, path)
