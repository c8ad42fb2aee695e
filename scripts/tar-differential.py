#!/usr/bin/env python3
"""Differential run of Pallock against GNU tar.

Archives that GNU tar, bsdtar and pax write are damaged in the ways tapes get damaged
(header fields, checksums, sizes, pax records and their lengths, GNU long names, type
flags, truncation, tape marks inside an archive), written to a SIMH tape with qztape,
catalogued and restored with qzservice, and extracted with GNU tar, each tape file as
tar reads it from a tape (up to its tape mark), in tape order into one folder.

Every file that qzservice restored (a failed restore leaves no file) must be, byte for
byte, the regular file that tar extracted at the same path. A file that differs is a
case: either a deliberate difference, recognised here by the member's kind and listed
in docs/RELIABILITY.md, or an unexplained one, which fails the run.

    scripts/tar-differential.py [--build DIR] [--cases N | --seconds S] [--seed N]
                                [--keep DIR] [--verbose]

--keep saves each unexplained case's tape and a note of what was done to it.
"""

import argparse
import os
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import time

BLOCK = 512

# Kinds of member whose restore differs from tar's extract on purpose (see
# docs/RELIABILITY.md): the catalogue keeps them as files.
DELIBERATE = {
    b"g": "pax global header kept as a file",
    b"V": "volume label kept as a file",
    b"1": "hard link (its restore fails)",
    b"2": "symbolic link (its restore fails)",
    b"3": "character device (its restore fails)",
    b"4": "block device (its restore fails)",
    b"6": "FIFO (its restore fails)",
    b"M+x": "continuation header after pax data kept as a file",
}


NOT_EXTRACTED = "tar extracted no file there"


def run(argv, cwd=None, stdin=subprocess.DEVNULL):
    return subprocess.run(argv, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC"))


# --- Reading archives (enough to find headers and name members) ---------------------

def octal(field):
    """A numeric field as tar reads it: base-256 when the first byte has its high bit."""
    if field and field[0] & 0x80:
        value = field[0] & 0x3F if field[0] == 0x80 else -1
        if value < 0:
            return None
        for b in field[1:]:
            value = value << 8 | b
        return value
    # Leading spaces, then octal digits up to the first byte that is not one.
    text = field.lstrip(b" ")
    digits = len(text) - len(text.lstrip(b"01234567"))
    if digits == 0:
        return 0 if not text.strip(b" \0") else None
    return int(text[:digits], 8)


def pax_records(data):
    records = {}
    pos = 0
    while pos < len(data):
        space = data.find(b" ", pos)
        if space < 0:
            break
        try:
            length = int(data[pos:space])
        except ValueError:
            break
        if length <= 0 or pos + length > len(data):
            break
        record = data[space + 1:pos + length - 1]
        key, _, value = record.partition(b"=")
        records[key] = value
        pos += length
    return records


def members(archive):
    """The headers of an archive, extended ones too, as dicts: offset, kind (the
    typeflag; "S" for a sparse member, "M+x" for a continuation after pax data), name
    and the member's circumstances: "global" when a pax global header before it holds
    records that tar applies to it, "after sparse" when a sparse member came before,
    "empty path" when its pax data end with an empty "path" record."""
    out = []
    pos = 0
    long_name = None
    pax = {}
    applied_globals = False
    sparse_before = False
    while pos + BLOCK <= len(archive):
        block = archive[pos:pos + BLOCK]
        if block == bytes(BLOCK):
            break
        size = octal(block[124:136])
        if size is None:
            break
        typeflag = block[156:157]
        name = block[0:100].split(b"\0", 1)[0]
        if block[257:263] == b"ustar\0" and block[345] != 0:
            name = block[345:500].split(b"\0", 1)[0] + b"/" + name
        data = archive[pos + BLOCK:pos + BLOCK + size]
        member = {"offset": pos, "kind": typeflag, "name": name, "global": applied_globals,
                  "after sparse": sparse_before, "empty path": False}
        if typeflag in (b"x", b"X", b"L", b"K") or (typeflag == b"g" and (pax or long_name is not None)):
            if typeflag in (b"x", b"X"):
                pax = pax_records(data)
            elif typeflag == b"L":
                long_name = data.split(b"\0", 1)[0]
        else:
            if typeflag == b"g":
                applied_globals = applied_globals or any(
                    k in (b"path", b"size", b"linkpath") or k.startswith(b"GNU.sparse.") for k in pax_records(data))
            if typeflag == b"M" and pax:
                member["kind"] = b"M+x"
            elif typeflag == b"S" or any(k.startswith(b"GNU.sparse.") for k in pax):
                member["kind"] = b"S"
                sparse_before = True
            member["name"] = pax.get(b"GNU.sparse.name") or pax.get(b"path") or long_name or name
            member["empty path"] = pax.get(b"path") == b""
            long_name = None
            pax = {}
        out.append(member)
        # A GNU sparse header's map goes on in extension blocks before the data while
        # its flag (byte 482, then byte 504 of each extension block) is set.
        if typeflag == b"S" and block[482] != 0:
            while pos + 2 * BLOCK <= len(archive):
                pos += BLOCK
                if archive[pos + 504] == 0:
                    break
        # tar steps over the data of every member but a folder.
        if typeflag != b"5":
            pos += (size + BLOCK - 1) // BLOCK * BLOCK
        pos += BLOCK
    return out


def reseal(archive, offset):
    block = bytearray(archive[offset:offset + BLOCK])
    block[148:156] = b" " * 8
    archive[offset + 148:offset + 156] = b"%06o\0 " % sum(block)


# --- Damage ------------------------------------------------------------------------

FIELDS = {"name": (0, 100), "mode": (100, 8), "uid": (108, 8), "size": (124, 12), "mtime": (136, 12),
          "chksum": (148, 8), "typeflag": (156, 1), "linkname": (157, 100), "magic": (257, 6),
          "version": (263, 2), "devmajor": (329, 8), "prefix": (345, 155)}


def damage(rng, archive, notes):
    """One change to the archive (a bytearray); appends what it did to notes."""
    if not archive:
        return
    heads = members(bytes(archive))
    if not heads:
        archive[rng.randrange(len(archive))] ^= 1 << rng.randrange(8)
        notes.append("flip a bit")
        return
    offset, typeflag = (lambda m: (m["offset"], m["kind"]))(rng.choice(heads))
    kind = rng.choice(["field", "field", "size", "typeflag", "checksum", "pax", "pax", "longname", "truncate"])
    if kind == "field":
        field = rng.choice(list(FIELDS))
        start, length = FIELDS[field]
        at = offset + start + rng.randrange(length)
        archive[at] = rng.choice([0, 0x20, 0x30 + rng.randrange(10), 0x80, 0xFF, rng.randrange(256)])
        if rng.random() < 0.8:
            reseal(archive, offset)
        notes.append("header at %d: %s byte %d set to 0x%02x" % (offset, field, at - offset - start, archive[at]))
    elif kind == "size":
        old = octal(bytes(archive[offset + 124:offset + 136])) or 0
        new = rng.choice([0, 1, old - 1, old + 1, old + 511, old + 512, old * 2, 1 << 33, rng.randrange(1 << 20)])
        new = max(new, 0)
        if new >= 8 ** 11 or rng.random() < 0.2:
            archive[offset + 124:offset + 136] = b"\x80" + bytes(3) + new.to_bytes(8, "big")
        else:
            archive[offset + 124:offset + 136] = b"%011o\0" % new
        reseal(archive, offset)
        notes.append("header at %d: size %d -> %d" % (offset, old, new))
    elif kind == "typeflag":
        flag = rng.choice(b"0123456789ACDEGIKLMNSVXgx\0")
        archive[offset + 156] = flag
        reseal(archive, offset)
        notes.append("header at %d: typeflag %r -> %r" % (offset, typeflag, bytes([flag])))
    elif kind == "checksum":
        archive[offset + 148 + rng.randrange(6)] = 0x30 + rng.randrange(8)
        notes.append("header at %d: checksum changed" % offset)
    elif kind == "pax":
        damage_pax(rng, archive, heads, notes)
    elif kind == "longname":
        damage_long_name(rng, archive, heads, notes)
    else:
        cut = rng.choice([rng.randrange(len(archive)), rng.randrange(len(archive) // BLOCK + 1) * BLOCK])
        del archive[cut:]
        notes.append("truncated at %d" % cut)


def extended(archive, heads, flag):
    found = [h for h in heads if h["kind"] == flag]
    if not found:
        return None
    offset = found[0]["offset"]
    size = octal(bytes(archive[offset + 124:offset + 136])) or 0
    return offset, size


def set_extended_data(archive, offset, old_size, data, fix_size):
    """Replaces an extended header's data, padded to whole blocks."""
    old_span = (old_size + BLOCK - 1) // BLOCK * BLOCK
    padded = data + bytes((-len(data)) % BLOCK)
    archive[offset + BLOCK:offset + BLOCK + old_span] = padded
    if fix_size:
        archive[offset + 124:offset + 136] = b"%011o\0" % len(data)
        reseal(archive, offset)


def record(key, value):
    body = len(key) + len(value) + 3
    length = body + 1
    while len(str(length)) + body != length:
        length = len(str(length)) + body
    return b"%d %s=%s\n" % (length, key, value)


def damage_pax(rng, archive, heads, notes):
    found = extended(archive, heads, b"x")
    if not found:
        # A pax header where there was none: before the first member.
        offset = heads[0]["offset"]
        data = record(b"path", rng.choice([b"pax-name", b"../escape", b"/abs", b"dir/" + b"p" * 150]))
        header = bytearray(archive[offset:offset + BLOCK])
        header[0:100] = b"PaxHeaders/x".ljust(100, b"\0")
        header[156] = ord("x")
        header[124:136] = b"%011o\0" % len(data)
        archive[offset:offset] = header + data + bytes((-len(data)) % BLOCK)
        reseal(archive, offset)
        notes.append("pax header added: %r" % data)
        return
    offset, size = found
    data = bytes(archive[offset + BLOCK:offset + BLOCK + size])
    how = rng.choice(["length+", "length-", "length-huge", "size", "size-bad", "path", "path-dup", "cut",
                      "garbage", "sparse"])
    if how.startswith("length") and data[:1].isdigit():
        space = data.find(b" ")
        n = int(data[:space]) if space > 0 and data[:space].isdigit() else 0
        n = {"length+": n + 1, "length-": max(n - 1, 0), "length-huge": 10 ** 12}[how]
        data = b"%d" % n + data[space:]
    elif how == "size":
        data += record(b"size", b"%d" % rng.choice([0, 1, 100, 511, 513, 4096, 10 ** 10]))
    elif how == "size-bad":
        data += record(b"size", rng.choice([b"-1", b"12abc", b"", b" 7", b"99999999999999999999999"]))
    elif how == "path":
        data += record(b"path", rng.choice([b"renamed", b"", b"a/../../b", b"/etc/x", b"dir/sub/f", b"x" * 300]))
    elif how == "path-dup":
        data = record(b"path", b"first") + data + record(b"path", b"last")
    elif how == "cut":
        data = data[:rng.randrange(len(data) + 1)]
    elif how == "garbage":
        data += rng.choice([b"junk\n", b"5 a=b\n", b"3 x\n", b"0 \n", b"\0\0\0"])
    else:
        data += record(b"GNU.sparse.size", b"1000")
    set_extended_data(archive, offset, size, data, rng.random() < 0.8)
    notes.append("pax data at %d: %s" % (offset, how))


def damage_long_name(rng, archive, heads, notes):
    found = extended(archive, heads, b"L")
    if not found:
        notes.append("no long name to damage")
        return
    offset, size = found
    how = rng.choice(["no-nul", "longer", "shorter", "dots", "size-only"])
    data = bytes(archive[offset + BLOCK:offset + BLOCK + size])
    if how == "no-nul":
        data = data.rstrip(b"\0")
    elif how == "longer":
        data = data.rstrip(b"\0") + b"/more" * 50 + b"\0"
    elif how == "shorter":
        data = data[:max(1, len(data) // 2)]
    elif how == "dots":
        data = b"../../outside\0"
    else:
        archive[offset + 124:offset + 136] = b"%011o\0" % rng.choice([0, 1, size + 512, 2 ** 21])
        reseal(archive, offset)
        notes.append("long name at %d: size changed" % offset)
        return
    set_extended_data(archive, offset, size, data, rng.random() < 0.8)
    notes.append("long name at %d: %s" % (offset, how))


# --- The run -------------------------------------------------------------------------

def make_archives(folder):
    """Archives the three writers make of a small tree."""
    src = os.path.join(folder, "src")
    os.makedirs(os.path.join(src, "dir", "sub"))

    def put(name, data):
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    put("a.txt", b"hello, tape\n")
    put("empty", b"")
    put("dir/b.bin", bytes(range(256)) * 7)
    put("dir/sub/c.txt", b"c" * 1000)
    put("dir/" + "n" * 120 + ".txt", b"a long name\n")
    put("caf\u00e9.txt", b"unicode\n")
    os.symlink("a.txt", os.path.join(src, "link"))
    os.link(os.path.join(src, "a.txt"), os.path.join(src, "hard"))
    for root, dirs, files in os.walk(src):
        for n in dirs + files:
            os.utime(os.path.join(root, n), (1238877600, 1238877600), follow_symlinks=False)
    long_name = "dir/" + "n" * 120 + ".txt"
    gnu = ["tar", "--owner=0", "--group=0", "--numeric-owner", "-b", "1"]
    bsd = ["bsdtar", "--uid", "0", "--gid", "0", "-b", "1"]
    commands = {
        "gnu": gnu + ["--format=gnu", "-cf", "%s", "a.txt", "empty", "dir", "link", "hard", "caf\u00e9.txt"],
        "posix": gnu + ["--format=posix", "-cf", "%s", "a.txt", "dir", "caf\u00e9.txt", "link"],
        "posix-global": gnu + ["--format=posix", "--pax-option=comment=g", "-cf", "%s", "a.txt", "dir/b.bin"],
        "ustar": gnu + ["--format=ustar", "-cf", "%s", "a.txt", "dir/b.bin", "dir/sub"],
        "oldgnu": gnu + ["--format=oldgnu", "-cf", "%s", "a.txt", long_name, "dir/sub/c.txt"],
        "v7": gnu + ["--format=v7", "-cf", "%s", "a.txt", "dir/b.bin"],
        "bsd-pax": bsd + ["--format", "pax", "-cf", "%s", "a.txt", "dir", "caf\u00e9.txt"],
        "bsd-ustar": bsd + ["--format", "ustar", "-cf", "%s", "a.txt", "dir/b.bin", "dir/sub"],
        "bsd-gnutar": bsd + ["--format", "gnutar", "-cf", "%s", long_name, "a.txt"],
        "pax": ["pax", "-w", "-x", "ustar", "-b", "512", "-f", "%s", "a.txt", "dir/b.bin", "dir/sub"],
    }
    archives = {}
    for name, argv in commands.items():
        path = os.path.join(folder, name + ".tar")
        result = run([path if a == "%s" else a for a in argv], cwd=src)
        if result.returncode != 0:
            sys.exit("cannot make %s: %s" % (name, result.stderr.decode(errors="replace")))
        with open(path, "rb") as f:
            archives[name] = f.read()
    return archives


def tar_extract(archive, folder, name=None):
    argv = ["tar", "-x", "--no-same-owner", "--no-same-permissions", "-f", archive, "-C", folder]
    return run(argv + (["--", name] if name else []))


def files_under(folder):
    found = {}
    for root, dirs, files in os.walk(folder):
        for n in files + dirs:
            path = os.path.join(root, n)
            found[os.path.relpath(path, folder)] = os.lstat(path)
    return found


def read(path):
    with open(path, "rb") as f:
        return f.read()


def explain(path, tapes, why):
    """The deliberate difference a restored path shows, or None: what made the last
    member of that path (the one a restore leaves) differ."""
    reason = None
    for piece in tapes:
        for m in members(piece):
            name = m["name"]
            clean = os.path.normpath(name.decode("utf-8", "surrogateescape").lstrip("/")) if name else ""
            if clean != path:
                continue
            reason = DELIBERATE.get(m["kind"], "sparse member" if m["kind"] == b"S" else None)
            if reason is None and m["empty path"]:
                reason = "an empty pax path leaves the header's name in force"
            if reason is None and m["global"]:
                reason = "the records of a pax global header before it are not applied"
            if reason is None and m["after sparse"] and why == NOT_EXTRACTED:
                reason = "tar loses its place after a damaged sparse member"
    return reason


def one_case(args, rng, archives, work, number):
    base = rng.choice(sorted(archives))
    archive = bytearray(archives[base])
    notes = ["%s archive" % base]
    for _ in range(rng.choice([1, 1, 1, 2, 3])):
        damage(rng, archive, notes)
    # Tape marks inside the archive: tar reads up to the first, each tape file apart.
    cuts = []
    if rng.random() < 0.15 and len(archive) > BLOCK:
        cuts = sorted(rng.sample(range(1, len(archive) // BLOCK + 1), 1))
        notes.append("tape mark after block %d" % cuts[0])
    pieces, start = [], 0
    for cut in cuts:
        pieces.append(bytes(archive[start:cut * BLOCK]))
        start = cut * BLOCK
    pieces.append(bytes(archive[start:]))
    pieces = [p for p in pieces if p] or [b""]

    case = os.path.join(work, "case")
    shutil.rmtree(case, ignore_errors=True)
    os.makedirs(case)
    names = []
    for i, piece in enumerate(pieces):
        names.append(os.path.join(case, "part%d.tar" % i))
        with open(names[-1], "wb") as f:
            f.write(piece)
    block_size = rng.choice([512, 512, 10240])
    tape = os.path.join(case, "tape.tap")
    build = [os.path.join(args.bin, "qztape"), "build", tape, "--block-size", str(block_size)]
    pad = rng.random() < 0.5
    if pad:
        build.append("--pad")
        notes.append("records of %d bytes, the last padded" % block_size)
    built = run(build + [n for n in names if os.path.getsize(n) > 0])
    if built.returncode != 0:
        return None
    # tar reads what the tape holds: the padding too.
    if pad:
        for n, piece in zip(names, pieces):
            with open(n, "ab") as f:
                f.write(bytes((-len(piece)) % block_size))

    tar_out = os.path.join(case, "tar")
    os.makedirs(tar_out)
    tar_err = b""
    for n in names:
        tar_err += tar_extract(n, tar_out).stderr

    qz = [os.path.join(args.bin, "qzservice"), "-q", "--plugins", args.bin, "--catalogues",
          os.path.join(case, "catalogues")]
    qz_out = os.path.join(case, "qz")
    os.makedirs(qz_out)
    catalogued = run(qz + ["catalogue", tape])
    restored = run(qz + ["restore", tape, "--to", qz_out]) if catalogued.returncode == 0 or \
        b"analysis stopped" in catalogued.stderr else None
    for r in (catalogued, restored):
        if r is not None and (b"Sanitizer" in r.stderr or b"runtime error" in r.stderr):
            return {"class": "sanitizer report", "notes": notes, "detail": r.stderr.decode(errors="replace"),
                    "pieces": pieces}

    mine = files_under(qz_out)
    theirs = files_under(tar_out)
    results = []
    for path, st in sorted(mine.items()):
        if not stat.S_ISREG(st.st_mode):
            continue
        other = theirs.get(path)
        if other is not None and stat.S_ISREG(other.st_mode) and \
                read(os.path.join(qz_out, path)) == read(os.path.join(tar_out, path)):
            results.append(("same", path))
            continue
        if other is None or not stat.S_ISREG(other.st_mode):
            # Another member may stand in tar's way there (a file where a folder
            # belongs): extract this name alone.
            alone = os.path.join(case, "alone")
            shutil.rmtree(alone, ignore_errors=True)
            os.makedirs(alone)
            for n in names:
                tar_extract(n, alone, path)
            target = os.path.join(alone, path)
            if os.path.isfile(target) and not os.path.islink(target) and \
                    read(os.path.join(qz_out, path)) == read(target):
                results.append(("same", path))
                continue
        why = NOT_EXTRACTED if other is None else \
            "tar extracted a link or special file there" if not stat.S_ISREG(other.st_mode) else "bytes differ"
        reason = explain(path, pieces, why)
        results.append(("deliberate: " + reason if reason else "UNEXPLAINED: " + why, path))
    return {"results": results, "notes": notes, "pieces": pieces, "tar_err": tar_err,
            "qz_err": catalogued.stderr + (restored.stderr if restored else b"")}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--cases", type=int, default=0)
    parser.add_argument("--seconds", type=float, default=0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--keep")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    if not args.cases and not args.seconds:
        args.cases = 200
    args.bin = os.path.abspath(os.path.join(args.build, "bin"))
    for tool in ("tar", "bsdtar", "pax"):
        if not shutil.which(tool):
            sys.exit("tar-differential: %s is missing" % tool)

    rng = random.Random(args.seed)
    counts = {}
    unexplained = 0
    cases = 0
    start = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="qz-tardiff-") as work:
        archives = make_archives(work)
        while (args.cases and cases < args.cases) or (args.seconds and time.monotonic() - start < args.seconds):
            cases += 1
            outcome = one_case(args, rng, archives, work, cases)
            if outcome is None:
                continue
            if "class" in outcome:
                outcome["results"] = [(outcome["class"], "-")]
            for kind, path in outcome["results"]:
                label = kind.split(":")[0] if kind.startswith("UNEXPLAINED") else kind
                counts[label] = counts.get(label, 0) + 1
                if kind.startswith(("UNEXPLAINED", "sanitizer")):
                    unexplained += 1
                    print("case %d: %s: %s (%s)" % (cases, path, kind, "; ".join(outcome["notes"])))
                    if args.keep:
                        keep = os.path.join(args.keep, "case%d" % cases)
                        os.makedirs(keep, exist_ok=True)
                        for i, piece in enumerate(outcome["pieces"]):
                            with open(os.path.join(keep, "part%d.tar" % i), "wb") as f:
                                f.write(piece)
                        with open(os.path.join(keep, "notes.txt"), "w") as f:
                            f.write("%s: %s\n%s\n" % (path, kind, "\n".join(outcome["notes"])))
                            f.write("tar:\n%s\nqzservice:\n%s\n" % (
                                outcome.get("tar_err", b"").decode(errors="replace"),
                                outcome.get("qz_err", b"").decode(errors="replace") or outcome.get("detail", "")))
                elif args.verbose and kind != "same":
                    print("case %d: %s: %s" % (cases, path, kind))
    print("%d cases in %.0f s; restored files: %s" % (
        cases, time.monotonic() - start, ", ".join("%s %d" % kv for kv in sorted(counts.items())) or "none"))
    return 1 if unexplained else 0


if __name__ == "__main__":
    sys.exit(main())
