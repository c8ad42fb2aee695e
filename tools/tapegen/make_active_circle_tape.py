#!/usr/bin/env python3
"""Writes Active Circle tapes as SIMH images, and TAR archives with Python's tarfile.

The names of archives and members come before the options.

An Active Circle tape: one record holding the label text, NUL padded to the block
size P, a tape mark, then each archive in records of P bytes (the last one padded
with zeros, or short with --short-last-record, as dd writes a file) followed by a
tape mark. No further mark follows the last archive's.

  make_active_circle_tape.py tape OUT.tap ARCHIVE... [--block-size P] [--short-last-record]
      [label options]
      label options: --word W --date "Mon dd, yyyy hh:mm:ss PM" --line2 T --line3 T
      (the label "ActiveCircle W DATE\\r\\nLINE2\\r\\nLINE3"), or --label-file F
      (the label block's bytes, as they are).

  make_active_circle_tape.py pytar OUT.tar SOURCE_DIR [NAME...] [--format pax|ustar|gnu]
      [--comment N] [--blocking-factor K]
      An archive made by tarfile of the named files and folders of SOURCE_DIR (all of
      its contents when none is named), folders with what they hold, in sorted order,
      names relative to SOURCE_DIR; --comment adds a pax "comment" record of N bytes to
      every member.
"""

import argparse
import os
import struct
import sys
import tarfile


def label_bytes(args):
    if args.label_file:
        with open(args.label_file, "rb") as f:
            return f.read()
    text = "ActiveCircle %s %s\r\n%s\r\n%s" % (args.word, args.date, args.line2, args.line3)
    return text.encode("latin-1")


def write_record(out, data):
    length = struct.pack("<I", len(data))
    out.write(length)
    out.write(data)
    if len(data) % 2:
        out.write(b"\0")
    out.write(length)


def records(data, size, pad):
    """The data in records of `size` bytes, the last one padded with zeros or short."""
    for start in range(0, len(data), size):
        piece = data[start:start + size]
        yield piece + b"\0" * (size - len(piece)) if pad else piece


def make_tape(args):
    size = args.block_size
    label = label_bytes(args)
    if len(label) > size:
        sys.exit("the label is longer than the block size")
    with open(args.output, "wb") as out:
        write_record(out, label + b"\0" * (size - len(label)))
        out.write(struct.pack("<I", 0))
        for archive in args.archives:
            with open(archive, "rb") as f:
                data = f.read()
            for record in records(data, size, not args.short_last_record):
                write_record(out, record)
            out.write(struct.pack("<I", 0))
        out.write(struct.pack("<I", 0xFFFFFFFF))


def make_archive(args):
    formats = {"pax": tarfile.PAX_FORMAT, "ustar": tarfile.USTAR_FORMAT, "gnu": tarfile.GNU_FORMAT}
    source = args.source
    names = []
    for top in args.names or sorted(os.listdir(source)):
        names.append(top)
        path = os.path.join(source, top)
        if not os.path.isdir(path) or os.path.islink(path):
            continue
        for folder, dirs, files in os.walk(path):
            dirs.sort()
            for name in sorted(dirs) + sorted(files):
                names.append(os.path.relpath(os.path.join(folder, name), source))
    # The archive ends padded to whole records of this size.
    tarfile.RECORDSIZE = args.blocking_factor * 512
    with tarfile.open(args.output, "w", format=formats[args.format],
                      encoding="utf-8", errors="surrogateescape") as tar:
        for name in names:
            info = tar.gettarinfo(os.path.join(source, name), arcname=name)
            if args.comment:
                info.pax_headers = {"comment": "c" * args.comment}
            if info.isfile():
                with open(os.path.join(source, name), "rb") as f:
                    tar.addfile(info, f)
            else:
                tar.addfile(info)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)

    tape = commands.add_parser("tape", help="an Active Circle tape image")
    tape.add_argument("output")
    tape.add_argument("archives", nargs="*")
    tape.add_argument("--block-size", type=int, default=512)
    tape.add_argument("--short-last-record", action="store_true")
    tape.add_argument("--word", default="Backup")
    tape.add_argument("--date", default="Mar 07, 2023 04:15:30 PM")
    tape.add_argument("--line2", default="Pool A")
    tape.add_argument("--line3", default="VOL0001")
    tape.add_argument("--label-file")

    archive = commands.add_parser("pytar", help="an archive made by tarfile")
    archive.add_argument("output")
    archive.add_argument("source")
    archive.add_argument("names", nargs="*")
    archive.add_argument("--format", choices=["pax", "ustar", "gnu"], default="pax")
    archive.add_argument("--comment", type=int, default=0)
    archive.add_argument("--blocking-factor", type=int, default=20)

    args = parser.parse_args()
    # A path that begins with '-' reaches here only after "--" or as a negative
    # number; it is taken for a mistyped option, as every other word that begins so.
    paths = [args.output] + (args.archives if args.command == "tape" else [args.source] + args.names)
    for path in paths:
        if path.startswith("-"):
            (tape if args.command == "tape" else archive).error(
                "%s: a path may not begin with '-' (write ./%s)" % (path, path))
    if args.command == "tape":
        if args.block_size <= 0 or args.block_size % 512:
            sys.exit("the block size must be a multiple of 512")
        make_tape(args)
    else:
        make_archive(args)


if __name__ == "__main__":
    main()
