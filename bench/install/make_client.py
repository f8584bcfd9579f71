#!/usr/bin/env python3
"""Writes a synthetic client "classic" for the install benchmark: files under
<root>/classic/files/ (compressed ones only as their raw-DEFLATE ".gz" form) and
<root>/classic/manifest.json. Also writes <root>/curl.cfg, a curl config that fetches the
same transfer forms into <out>."""
import hashlib
import json
import os
import random
import sys
import zlib

CHUNK = 4 * 1024 * 1024


def content_chunks(size, compressible, rng):
    left = size
    while left > 0:
        n = min(CHUNK, left)
        if compressible:
            # hex text of random bytes: deflate halves it, and it does not shrink to nothing
            yield os.urandom((n + 1) // 2).hex()[:n].encode()
        else:
            yield os.urandom(n)
        left -= n


def write_file(root, rel, size, compressed, rng):
    sha = hashlib.sha256()
    if compressed:
        path = os.path.join(root, "classic", "files", rel + ".gz")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        comp = zlib.compressobj(1, zlib.DEFLATED, -15)
        csha = hashlib.sha256()
        csize = 0
        with open(path, "wb") as out:
            for chunk in content_chunks(size, True, rng):
                sha.update(chunk)
                data = comp.compress(chunk)
                csha.update(data)
                csize += len(data)
                out.write(data)
            data = comp.flush()
            csha.update(data)
            csize += len(data)
            out.write(data)
        return {"path": rel, "size": size, "sha256": sha.hexdigest(), "compressed_size": csize,
                "compressed_sha256": csha.hexdigest()}
    path = os.path.join(root, "classic", "files", rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        for chunk in content_chunks(size, False, rng):
            sha.update(chunk)
            out.write(chunk)
    return {"path": rel, "size": size, "sha256": sha.hexdigest()}


def main():
    root, out, count, total_mib, largest_mib, base = sys.argv[1:7]
    count, total, largest = int(count), int(total_mib) << 20, int(largest_mib) << 20
    rng = random.Random(7)
    rest = total - largest
    weights = [rng.lognormvariate(0, 1.5) for _ in range(count - 1)]
    scale = rest / sum(weights)
    sizes = [max(1, int(w * scale)) for w in weights]
    entries = [write_file(root, "data/largest.pak", largest, True, rng)]
    for i, size in enumerate(sizes):
        rel = "data/%02d/file%04d.bin" % (i % 40, i)
        entries.append(write_file(root, rel, size, i % 5 == 0, rng))
    manifest = {"manifest_version": "bench1", "run_path": "game.exe", "files": entries}
    with open(os.path.join(root, "classic", "manifest.json"), "w") as f:
        json.dump(manifest, f)
    with open(os.path.join(root, "curl.cfg"), "w") as f:
        for e in entries:
            rel = e["path"] + (".gz" if "compressed_sha256" in e else "")
            f.write('url = "%s/classic/files/%s?v=bench1"\n' % (base, rel))
            f.write('output = "%s/%s"\n' % (out, rel))
    transfer = sum(e.get("compressed_size", e["size"]) for e in entries)
    print("client: files=%d size=%d transfer=%d largest=%d" % (len(entries), sum(e["size"] for e in entries),
                                                               transfer, largest))


if __name__ == "__main__":
    main()
