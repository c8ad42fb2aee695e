#!/usr/bin/env bash
# Makes the fuzz targets' seed inputs (fuzz/corpus/<target>) with the real tools: TAR
# archives from GNU tar, bsdtar and pax, SIMH images from qztape, catalogue pages from
# catalogues that qzservice writes. The seeds are committed; run this again only to
# renew them. Needs a normal build (for qztape, qzservice and the tape generators
# make_axf_tape and make_rawtape of tools/tapegen), sqlite3 and python3.
#
#   scripts/fuzz-seeds.sh [BUILD_DIR]     # default: build
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
for tool in tar bsdtar pax sqlite3 iconv python3 "$bin/qztape" "$bin/qzservice" "$bin/make_axf_tape" "$bin/make_rawtape"; do
  command -v "$tool" >/dev/null || { echo "fuzz-seeds: $tool is missing" >&2; exit 1; }
done
export LC_ALL=C.UTF-8 TZ=UTC

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpus=$root/fuzz/corpus
for target in tar_header pallock_walk surrand_walk mortel_walk quistor_walk brellin_walk simh_image plain_image \
              catalogue_page path_collation code_page quistor_structure mortel_metadata surrand_label brellin_header \
              mxf_file; do
  rm -rf "${corpus:?}/$target"
  mkdir -p "$corpus/$target"
done

# The files the archives hold: a text, an empty file, a folder with a binary file, a
# name longer than 100 bytes, a symbolic and a hard link, a name in UTF-8, a sparse file.
src=$work/src
mkdir -p "$src/dir"
cd "$src"
printf 'hello, tape\n' > a.txt
: > empty
head -c 1500 /dev/zero | tr '\0' 'b' > dir/b.bin
head -c 3000 /dev/zero | tr '\0' 'c' > big.bin
long=dir/$(printf 'n%.0s' $(seq 1 120)).txt
printf 'a long name\n' > "$long"
ln -s a.txt link
ln a.txt hard
printf 'unicode\n' > "$(printf 'caf\xc3\xa9.txt')"
truncate -s 1M sparse && printf 'data' | dd of=sparse bs=1 seek=500000 conv=notrunc 2>/dev/null
printf '36 ARCHIVE_DATE=2009/04/04-20:40:00\n' > GlobalHead.1
find . -exec touch -h -d '2009-04-04 20:40:00' {} +
unicode=$(printf 'caf\xc3\xa9.txt')

gnutar() { tar --owner=0 --group=0 --numeric-owner --mtime='2009-04-04 20:40:00' "$@"; }
bsd() { bsdtar --uid 0 --gid 0 --uname root --gname root "$@"; }

# Archives in 512-byte records (-b 1) and in tar's 10240-byte records.
a=$work/archives
mkdir -p "$a"
gnutar --format=gnu -b 1 -cf "$a/gnu.tar" a.txt empty dir link hard "$unicode"
gnutar --format=gnu -cf "$a/gnu-10k.tar" a.txt dir
gnutar --format=oldgnu -b 1 -cf "$a/oldgnu.tar" a.txt "$long"
gnutar --format=ustar -b 1 -cf "$a/ustar.tar" a.txt dir/b.bin link
gnutar --format=v7 -b 1 -cf "$a/v7.tar" a.txt empty
gnutar --format=posix -b 1 -cf "$a/posix.tar" "$unicode" "$long" a.txt
gnutar --format=posix -b 1 --pax-option='comment=global' -cf "$a/posix-global.tar" a.txt
gnutar --format=posix -b 1 --pax-option='comment:=per file' -cf "$a/posix-comment.tar" a.txt
gnutar --format=gnu -b 1 -S -cf "$a/gnu-sparse.tar" sparse
for v in 0.0 0.1 1.0; do
  gnutar --format=posix -b 1 -S --sparse-version=$v -cf "$a/posix-sparse-$v.tar" sparse
done
gnutar --format=gnu -b 1 -cf "$a/gnu-longlink.tar" --transform "s|^link\$|$long.link|" "$long" link
gnutar --format=ustar -b 1 -cf "$a/ada.tar" GlobalHead.1 a.txt
# An incremental dump: its folders are GNU dumpdir ("D") members.
gnutar --format=gnu -b 1 --listed-incremental="$work/snapshot" -cf "$a/gnu-incremental.tar" dir
# A set of two volumes: the second begins with a continuation ("M") header.
gnutar --format=gnu -b 1 -M -L 3 -cf "$a/multi-1.tar" -f "$a/multi-2.tar" big.bin a.txt </dev/null
bsd --format ustar -b 1 -cf "$a/bsd-ustar.tar" a.txt dir/b.bin
bsd --format pax -b 1 -cf "$a/bsd-pax.tar" "$unicode" "$long"
bsd --format gnutar -b 1 -cf "$a/bsd-gnutar.tar" "$long" a.txt
pax -w -x ustar -b 512 -f "$a/pax-ustar.tar" a.txt dir/b.bin
pax -w -x tar -b 512 -f "$a/pax-tar.tar" a.txt

# The header reader: each archive as it is (its first member's headers count).
cp "$a"/*.tar "$corpus/tar_header/"

# The walk: a block-size byte and a flags byte before the tape's bytes; "QZTM" puts a
# tape mark between tape files, "QZVOL" begins a second volume.
walk() {  # NAME SIZE-BYTE FLAGS-BYTE FILE...
  local name=$1 size=$2 flags=$3
  shift 3
  {
    printf "\\x$size\\x$flags"
    local first=1
    for f in "$@"; do
      [ $first -eq 1 ] || printf 'QZTM'
      first=0
      cat "$f"
    done
  } > "$corpus/pallock_walk/$name"
}
for t in gnu oldgnu ustar v7 posix posix-global posix-comment gnu-sparse posix-sparse-1.0 gnu-longlink ada \
         gnu-incremental bsd-ustar bsd-pax bsd-gnutar pax-ustar; do
  walk "$t" 00 00 "$a/$t.tar"
done
walk gnu-10k 13 00 "$a/gnu-10k.tar"
walk gnu-10k-padded 13 02 "$a/gnu-10k.tar"
walk gnu-plain 13 01 "$a/gnu-10k.tar"
walk posix-1k 01 00 "$a/posix.tar"
walk two-archives 00 00 "$a/gnu.tar" "$a/ustar.tar"
walk multi-2 00 00 "$a/multi-2.tar"
# The two volumes of the set, the second as the first's next volume ("QZVOL" between).
{ printf '\x00\x00'; cat "$a/multi-1.tar"; printf 'QZVOL'; cat "$a/multi-2.tar"; } > "$corpus/pallock_walk/multi-volume"
walk no-closing-mark 00 04 "$a/gnu.tar"

# Active Circle tapes: the label block, then each archive in a tape file of its own
# (the last records padded, no closing mark: flags 0x06).
label='ActiveCircle Backup Mar 07, 2023 04:15:30 PM\r\nPool A\r\nVOL0001'
surrand() {  # NAME SIZE-BYTE ARCHIVE...
  local name=$1 size=$2
  shift 2
  { printf "\\x$size\\x06$label"; for f in "$@"; do printf 'QZTM'; cat "$f"; done; } > "$corpus/surrand_walk/$name"
}
surrand posix 00 "$a/posix.tar"
surrand two-archives 00 "$a/bsd-pax.tar" "$a/gnu.tar"
surrand posix-10k 13 "$a/posix-global.tar"

# DIVA tapes: the label record, then per object its metadata block, its data and an
# empty tape file (two marks after the data; the empty file is what lies between the
# object's last "QZTM" and the next one, or the end). Records of up to 16 KiB (size
# byte 1F), each tape file one record, no closing mark (flags 0x04).
le() {  # VALUE BYTES: little-endian
  local i
  for ((i = 0; i < $2; ++i)); do printf '\\x%02x' $((($1 >> (8 * i)) & 255)); done
}
diva_meta() {  # NAME SIZE [SECOND NAME]
  printf "\\x00$(le 14 4)DIVA_METADATA\\x00@$(le ${#1} 4)"
  printf '%s' "$1"
  if [ -n "${3:-}" ]; then printf "Q$(le ${#3} 4)"; printf '%s' "$3"; fi
  printf "S$(le 8 4)$(le "$2" 8)P$(le 8 4)$(le 1700000000 8)\\x60"
}
diva() {  # NAME LABEL FILE...: each file an object named after it
  local name=$1 label=$2 f
  shift 2
  {
    printf '\x1f\x04%s' "$label"
    for f in "$@"; do
      printf 'QZTM'; diva_meta "$(basename "$f")" "$(wc -c < "$f")"
      printf 'QZTM'; cat "$f"; printf 'QZTM'
    done
  } > "$corpus/mortel_walk/$name"
}
diva three-objects TAPE0001 "$src/a.txt" "$src/empty" "$src/dir/b.bin"
diva one-object VOL00042 "$a/v7.tar"
{ printf '\x1f\x04TAPE0002QZTM'; diva_meta "dir/named" 12 "second name"; printf 'QZTMhello, tape\nQZTM'; } \
  > "$corpus/mortel_walk/second-name"

# A DIVA metadata block alone, as the walk seeds have them.
diva_meta "a.txt" 12 > "$corpus/mortel_metadata/name-size-time"
diva_meta "dir/named" 12 "second name" > "$corpus/mortel_metadata/second-name"
printf "\\x00$(le 14 4)DIVA_METADATA\\x00@$(le 3 4)abcS$(le 8 4)$(le 1 8)C$(le 4 4)$(le 1700000000 4)\\x60" \
  > "$corpus/mortel_metadata/time32"

# Active Circle labels: the walk's, and the forms of the date the reader takes.
s=$corpus/surrand_label
printf "$label" > "$s/backup-pm"
printf 'ActiveCircle Archive December 31, 1999 12:00:00 AM\r\nPool B\r\nVOL0002\0\0\0' > "$s/full-month-am"
printf '  ActiveCircle  Jan  1, 2038 11:59:59 pm\r\n\r\nV3 \n' > "$s/blanks"

# SIMH images as the walk's input and as single records: a block-size byte and a
# flags byte (no closing mark: the image ends with its own), then each tape file's
# records, "QZTM" between tape files.
simh() {  # MODE IMAGE [ARGS]: walk SIZE-BYTE | record N | structures OUT-PREFIX PRE-STANDARD
  python3 - "$@" <<'PY'
import struct, sys
mode, image = sys.argv[1], sys.argv[2]
data = open(image, "rb").read()
records, at = [], 0  # None stands for a tape mark
while at + 4 <= len(data):
    (n,) = struct.unpack_from("<I", data, at)
    if n == 0xFFFFFFFF:
        break
    if n == 0:
        records.append(None)
        at += 4
        continue
    size = n & 0x7FFFFFFF
    records.append(data[at + 4:at + 4 + size])
    at += 8 + size + (size & 1)
out = sys.stdout.buffer
if mode == "walk":
    files, current = [], b""
    for r in records:
        if r is None:
            files.append(current)
            current = b""
        else:
            current += r
    if current:
        files.append(current)
    out.write(bytes([int(sys.argv[3], 16), 0x04]) + b"QZTM".join(files))
elif mode == "record":
    out.write(records[int(sys.argv[3])])
else:
    # AXF structures: each from a record that begins one (the bare XML of a
    # pre-standard medium identifier at block 2) to the next such record or mark.
    prefix, pre = sys.argv[3], sys.argv[4] == "1"
    labels = (b"AXF_", b"MediumIdentifier", b"ObjectHeader", b"ObjectFilePayloadStart", b"FileFooter",
              b"ObjectFooter", b"ObjectFragmentFooter")
    starts = [i for i, r in enumerate(records)
              if r is not None and (r.startswith(labels) or (pre and i == 2 and r.lstrip().startswith(b"<")))]
    for k, i in enumerate(starts):
        body = b""
        for r in records[i:]:
            if r is None or (body and r.startswith(labels)):
                break
            body += r
        block = i if i <= 2 else 3  # the target's blocks 0, 1, 2 and 7
        flags = (1 if pre else 0) | (block << 1)
        with open("%s-%d" % (prefix, k), "wb") as f:
            f.write(bytes([flags, len(records[i]) // 512 - 1]) + body[:65000])
PY
}

# AXF tapes from the tape generator: standard and pre-standard, plain and compressed
# object headers, several objects, an object that goes on on another tape. The medium
# identifier fills its one block (a standard one needs 2 KiB).
axf=$work/axf
mkdir -p "$axf"
"$bin/make_axf_tape" "$axf/standard.tap" --block-size 2048 "$src/a.txt" "$src/empty" "$src/dir/b.bin"
"$bin/make_axf_tape" "$axf/gzip.tap" --block-size 2048 --gzip "$src/a.txt" --object "$src/big.bin"
"$bin/make_axf_tape" "$axf/pre-standard.tap" --block-size 1024 --pre-standard --zlib "$src/a.txt" "$src/dir/b.bin"
"$bin/make_axf_tape" "$axf/spanned.tap" --block-size 2048 "$src/a.txt" "$src/big.bin" --span 1000
"$bin/make_axf_tape" "$axf/pre-standard-plain.tap" --block-size 4096 --pre-standard "$src/a.txt"
for t in standard gzip pre-standard spanned pre-standard-plain; do
  size=03
  case $t in pre-standard) size=01 ;; pre-standard-plain) size=07 ;; esac
  simh walk "$axf/$t.tap" $size > "$corpus/quistor_walk/$t"
  pre=0
  case $t in pre-standard*) pre=1 ;; esac
  simh structures "$axf/$t.tap" "$corpus/quistor_structure/$t" $pre
done

# Raw tapes from the tape generator: MXF files that ffmpeg wrote, and a file that is no
# MXF; the header block alone for the header reader.
fixtures=$root/tests/brellin/fixtures
raw=$work/raw
mkdir -p "$raw"
"$bin/make_rawtape" "$raw/op1a.tap" --block-size 512 "$fixtures/op1a.mxf" "$src/a.txt"
"$bin/make_rawtape" "$raw/opatom.tap" --block-size 2048 --line4 TAPE08 "$fixtures/opatom.mxf"
"$bin/make_rawtape" "$raw/undated-pipe.tap" --block-size 1024 "$fixtures/op1a-undated.mxf" "" "$fixtures/op1a-pipe.mxf"
simh walk "$raw/op1a.tap" 00 > "$corpus/brellin_walk/op1a"
simh walk "$raw/opatom.tap" 03 > "$corpus/brellin_walk/opatom"
simh walk "$raw/undated-pipe.tap" 01 > "$corpus/brellin_walk/undated-pipe"
# The same with MXF files sized by their footers (flag 0x08).
{ printf '\x00\x0c'; tail -c +3 "$corpus/brellin_walk/op1a"; } > "$corpus/brellin_walk/op1a-scan-sizes"
simh record "$raw/op1a.tap" 0 > "$corpus/brellin_header/standard"
simh record "$raw/opatom.tap" 0 > "$corpus/brellin_header/tape08"

# MXF files as ffmpeg wrote them (the D-10 one cut to the target's largest input: its
# header partition and the start of its essence).
for f in op1a opatom op1a-pipe op1a-undated; do
  cp "$fixtures/$f.mxf" "$corpus/mxf_file/$f"
done
head -c 65536 "$fixtures/d10.mxf" > "$corpus/mxf_file/d10-start"

# SIMH images from qztape: records of several sizes (odd ones padded), tape files,
# the end-of-medium marker; and by hand gaps, a bad record and a truncated record.
q=$corpus/simh_image
"$bin/qztape" build "$q/gnu-512.tap" --block-size 512 "$a/gnu.tar" >/dev/null
"$bin/qztape" build "$q/two-files.tap" --block-size 1024 "$a/ustar.tar" "$a/v7.tar" >/dev/null
"$bin/qztape" build "$q/odd-records.tap" --block-size 333 "$a/v7.tar" >/dev/null
"$bin/qztape" build "$q/padded.tap" --block-size 2048 --pad "$a/oldgnu.tar" >/dev/null
record() { printf "\\x$1\\x00\\x00\\x00"; head -c "$2" /dev/zero | tr '\0' 'r'; printf "\\x$1\\x00\\x00\\x00"; }
{ record 08 8; printf '\xfe\xff\xff\xff'; record 08 8; printf '\xff\xff\xfe\xff'; printf '\xfe\xff\xff\xff'; record 05 6
  printf '\x00\x00\x00\x00'; } > "$q/gaps.tap"
{ record 08 8; printf '\x04\x00\x00\x80bad!\x04\x00\x00\x80'; printf '\x00\x00\x00\x00\x00\x00\x00\x00'; } > "$q/bad.tap"
{ record 08 8; printf '\x10\x00\x00\x00short'; } > "$q/truncated.tap"
{ record 08 8; printf '\x08\x00\x00\x00eightbyt\x09\x00\x00\x00'; } > "$q/mismatch.tap"

# Plain images: a byte that picks the block size (0: 512, 5: 10240, others read two
# more bytes), then the image.
p=$corpus/plain_image
{ printf '\x00'; cat "$a/gnu.tar"; } > "$p/gnu-512"
{ printf '\x05'; cat "$a/gnu-10k.tar"; } > "$p/gnu-10k"
{ printf '\x0c'; cat "$a/ustar.tar"; } > "$p/ustar-511"
{ printf '\x20\xff\x01'; cat "$a/v7.tar"; } > "$p/v7-512-from-bytes"

# Catalogue pages: page 0 of the catalogues that qzservice writes for a few tapes.
cat_dir=$work/catalogues
for t in gnu posix gnu-longlink multi-1; do
  "$bin/qztape" build "$work/$t.tap" --block-size 512 "$a/$t.tar" >/dev/null
  "$bin/qzservice" -q --plugins "$bin" --catalogues "$cat_dir/$t" catalogue "$work/$t.tap" || true
  for db in "$cat_dir/$t"/*.qzc; do
    sqlite3 "$db" "SELECT hex(body) FROM list_pages WHERE number = 0" | xxd -r -p > "$corpus/catalogue_page/$t"
  done
done

# Path collation: a limit byte, then three names, each a length in units and UTF-16LE.
name16() { local n; n=$(printf '%s' "$1" | iconv -t UTF-16LE | wc -c); printf "\\x$(printf %02x $((n / 2)))"; printf '%s' "$1" | iconv -t UTF-16LE; }
{ printf '\xff'; name16 '0/dir/a.txt'; name16 '0/dir/B.txt'; name16 '0/dir/_x'; } > "$corpus/path_collation/case"
{ printf '\xff'; name16 '0/a/b'; name16 '0/a!'; name16 '0/a'; } > "$corpus/path_collation/slash"
{ printf '\x06'; name16 '0/dir001/file1'; name16 '0/dir001/file2'; name16 "0/caf$(printf '\xc3\xa9')"; } > "$corpus/path_collation/limit"

# Code pages: names as tapes hold them.
c=$corpus/code_page
printf 'dir/a.txt' > "$c/ascii"
printf 'caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xbc' > "$c/utf8"
printf 'caf\xe9 \xa4' > "$c/latin1"
printf '\xed\xa0\x80\xed\xb0\x80 \xc0\xaf \xf4\x90\x80\x80' > "$c/invalid-utf8"

echo "seeds written to fuzz/corpus"
