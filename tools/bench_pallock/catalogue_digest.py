#!/usr/bin/env python3
"""Prints a digest of each catalogue's tables (list_header, list_pages, list_order and
list_values without the values that name the image): two catalogues of the same tape
made by two builds have the same digests when their contents are the same.

Usage: catalogue_digest.py CATALOGUE_FOLDER_OR_FILE...
"""
import hashlib
import os
import sqlite3
import sys

QUERIES = [
    ("list_header", "SELECT id, bytes FROM list_header ORDER BY id"),
    ("list_pages", "SELECT number, body FROM list_pages ORDER BY number"),
    ("list_order", "SELECT id, body FROM list_order ORDER BY id"),
    ("list_values", "SELECT name, value FROM list_values "
                    "WHERE name NOT IN ('tape.image', 'tape.fingerprint') ORDER BY name"),
]


def digest(path):
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    parts = []
    for table, query in QUERIES:
        h = hashlib.sha256()
        rows = 0
        for row in db.execute(query):
            rows += 1
            for value in row:
                data = value if isinstance(value, bytes) else str(value).encode()
                h.update(b"%d:" % len(data) + data)
        parts.append("%s %d %s" % (table, rows, h.hexdigest()[:16]))
    db.close()
    return "  ".join(parts)


def main():
    for arg in sys.argv[1:]:
        paths = [arg]
        if os.path.isdir(arg):
            paths = sorted(os.path.join(arg, n) for n in os.listdir(arg) if n.endswith(".qzc"))
        for path in paths:
            print("%s  %s" % (os.path.basename(path), digest(path)))


if __name__ == "__main__":
    main()
