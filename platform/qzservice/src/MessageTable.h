// The texts of the service's messages and error codes.
//
// %1 to %5 stand for the texts an error or message carries, in order. An error made
// with a volume ID (CErrorGenFileSystem) has the ID as %1 and its own texts after it.
// Where raising sites pass different first texts (a medium's name at one, a volume
// ID at another), the text names it neutrally ("tape %1").
#pragma once

#include "qzservice/Messages.h"

namespace qz {

// The placeholder numbers fix the order in which a raising site passes its texts, not the order in
// the sentence: 0xC0003779 shows %3 before %2. With "a.mxf", "600" and "1000", 0xC0001398 reads
// "a.mxf did not arrive whole: 600 of 1000 bytes were written". Renumbering a text therefore means
// changing its callers. The rows are grouped by subject and not sorted by code, so a search must
// not rely on their order. A text split over two lines is joined as it stands and needs its own
// space at the break.
inline const MessageInfo kMessageTable[] = {
    // Service codes.
    {0xC0001390, "out of memory: %1 bytes could not be allocated"},
    {0xC0001391, "the operation failed with HRESULT %1"},
    {0xC0001392, "operating-system error %1"},
    {0xC0001393, "\"%1\" is not a volume ID (three numbers joined by dots, such as 1.9.1238877600)"},
    {0xC0001394, "medium error: the tape holds a damaged record"},
    {0xC0001395, "the name \"%1\" cannot be restored inside the restore folder: %2"},
    {0xC0001396, "no property named %1"},
    {0xC0001397, "the handler of the operation stopped in state %1 without continuing or completing"},
    {0xC0001398, "%1 did not arrive whole: %2 of %3 bytes were written"},
    {0xC0001399, "%1: not in the catalogue"},
    {0xC000139A, "the analysis stopped at block %1"},
    {0xC000139B, "no file-system plug-in could be loaded from %1"},
    {0xC000139C, "the file system's block size is not known yet, so nothing can be placed on the medium"},
    {0xC000139D, "no file system recognises the tape %1"},
    {0xC000139F, "the configuration value [%1] %2 = \"%3\" is not a number; %4 is used"},
    {0xC00013B0, "an XML structure on tape is not well-formed: %1 (line %2)"},
    {0xC00013B1, "an XML structure on tape declares %1, which is not read"},
    {0xC00013B2, "an XML structure on tape holds a text longer than 1 MiB (%1)"},
    {0xC00013B3, "the XML text \"%1\" is not a %2"},
    {0xC00013B4, "the XML element %1 has no attribute %2"},
    {0xC00013B5, "the XML text \"%1\" stands where only elements are expected"},
    {0xC00013B6, "the XML read's filter answered %1"},

    // Messages to the message sink.
    {0x0008025C, "%1", MessageArgument::Text},
    {0x00080261, "reading file %1", MessageArgument::Text},
    {0x00080268, "reading part of file %1", MessageArgument::Text},
    {0x40080258, "file-system event 0x258 (%1)", MessageArgument::Number},
    {0x40080259, "file-system event 0x259 (%1)", MessageArgument::Number},
    {0x4008025A, "file-system event 0x25A", MessageArgument::Number},
    {0x40080263, "analysing from block %1", MessageArgument::Number},

    // Common codes.
    {0xC00001F8, "error %1 while reading the catalogue of volume %2"},
    {0xC00003ED, "the operation is not supported by this file system"},
    {0xC00007D7, "unexpected state, sub-code or medium type %1"},
    {0xC00007E2, "the read went past the end of the recorded data"},
    {0xC0000813, "no archive-file record for %2 in the catalogue of %1"},
    {0xC0000818, "the catalogue of volume %1 is not open"},
    {0xC0000FA2, "volume %1 has no medium for replica %2"},
    {0xC000138F, "\"%1\" names no volume of this system"},
    {0xC0001798, "the tape's block length does not suit the read"},
    {0xC00017A7, "the read met a tape mark"},
    {0xC0001B73, "the medium is not ready"},

    // The host program.
    {0xC00013A0, "no folder for the catalogues: neither XDG_DATA_HOME nor HOME is set; give one with --catalogues DIR"},
    {0xC00013A1, "no catalogue yet: run 'qzservice catalogue %1' first"},
    {0xC00013A2, "the catalogue folder %1 is in use by another qzservice"},
    {0xC00013A3, "%1 is compressed (%2): decompress it first"},
    {0xC00013A4, "a block size of %1 does not divide the image's %2 bytes (sizes that do: %3)"},
    {0xC00013A5, "%1 is not a folder"},
    {0xC00013A6, "%1 is not set"},
    {0xC00013A7, "the catalogue is incomplete: not every file of the tape was restored"},
    {0xC00013AC, "not a tape image file: it is %1"},
    {0xC00013AD, "not a SIMH tape image: its first record is not framed by two equal length words (read it "
                 "without --image simh)"},
    {0xC00013AE, "%1 is a folder: read reads part of a file (restore restores a folder)"},
    {0xC00013AF, "%2 is volume %3, as %1 is: give each volume once (two tapes of one volume ID share one "
                 "catalogue)"},
    {0xC00013A8, "tape image %1 is damaged at byte %2 (%3): nothing on it can be read from there on"},
    {0xC00013C0, "its catalogue belongs to another tape with the same identity (catalogued from %2): run "
                 "'qzservice catalogue %1' to catalogue this tape in its place"},
    {0xC00013C1, "the catalogue file %1 is damaged"},
    {0xC00013C2, "its catalogue file %1 is damaged: run 'qzservice catalogue %2' to move it aside and catalogue the "
                 "tape anew"},
    {0xC00013C3, "the service database %1 is damaged. To go on, move it aside: the catalogues are kept; lost are "
                 "the list of the volumes catalogued and the values of their file systems, such as each volume's "
                 "NextVolume: catalogue the volumes of a multi-volume set again and set NextVolume again"},
    {0xC00013C4, "its catalogue file %1 is damaged and cannot be moved aside: %2"},
    {0xC00013D0, "this tape holds only the first %1 of its %2 bytes: the file continues on another tape, which "
                 "holds the rest; the read stops at byte %1"},
    {0xC00013D1, "%1 holds only the rest of this file, from block %2 on: it begins on the volume before %1; give "
                 "that volume first, followed by %1"},

    // TAR headers.
    {0xC0002710, "volume %1: a TAR header holds a field that is not an octal number (%2)"},
    {0xC0002711, "volume %1: the value %2 does not fit in an octal field of %3 digits"},
    {0xC0002712, "volume %1: the TAR header at block %2 has a wrong checksum"},
    {0xC0002713, "volume %1: block %2 is not a ustar header (no \"ustar\" magic)"},
    {0xC0002717, "volume %1: the tape holds %2 where the catalogue expects %3"},
    {0xC000271A, "volume %1: a pax size record is not a decimal number (%2)"},
    {0xC000271C, "volume %1: no valid TAR header between blocks %2 and %3"},

    // Generic TAR tapes.
    {0xC0003778, "volume %1: block %2 follows a zero block but is not zero; an archive ends with two zero blocks"},
    {0xC0003779, "volume %1: %3 blocks of file %2 are missing: %4"},
    {0xC000377A, "volume %1: file %2 continues on volume %3, which this system does not have"},
    {0xC000377B, "volume %1: file %2 continues on volume %3, which is not accessible"},
    {0xC000377C, "volume %1: a file larger than %2 GiB cannot be entered"},
    {0xC000377D, "volume %1: \"%2\" is not a TAR standard (Posix, GNU or Ada)"},
    {0xC000377E, "volume %1: no tape mark follows the archive data at block %2"},
    {0xC0003780, "volume %1: file %2 is a sparse member, whose restore is not supported"},
    {0xC000377F, "volume %1: the Ada archive at block %3 does not begin with %2"},
    {0x80003781, "volume %1: file %2 continues past the end of this volume, which holds %3 of its %4 bytes; "
                 "the rest is on the next volume of its set, or the tape is cut short"},
    {0xC0003782, "volume %1: the tape does not hold what its catalogue says for file %2 (%3): the tape was "
                 "rewritten, or it is another tape with the same identity; catalogue it again"},
    {0xC0003783, "volume %1: %2 is not restored: it is %3"},
    {0xC0003784, "volume %1: volume %3 does not continue file %2 (%4); it is not the next volume of this one's "
                 "set"},
    {0xC0003785, "volume %1 cannot continue on itself: its NextVolume must name the next volume of its set"},

    // AXF tapes.
    {0xC0002909, "the XML element %1 is not expected here (handler state %2)"},
    {0xC0002AF8, "medium %1 is not loaded or does not begin with an 80-byte VOL1 label"},
    {0xC00037DC, "medium %1: the VOL1 label, a tape mark or the medium identifier does not fit an AXF tape"},
    {0xC00037DD, "medium %1: the structure at block %2 is \"%3\", not a medium identifier"},
    {0xC00037DE, "medium %1: the structure at block %2 has the unexpected label \"%3\""},
    {0xC00037DF, "medium %1: the object at block %2 has %3 %4; only the first object of a collected set can be read"},
    {0xC00037E0, "medium %1: a file of the object at block %2 has %3 \"%4\"; only ADD is read"},
    {0xC00037E4, "volume %1: the object footer at block %3 does not list the files of the object at block %2; "
                 "searching for the next object after its header"},
    {0xC00037E5, "volume %1: no object footer was found at block %3 for the object at block %2; "
                 "searching for the next object after its header"},
    {0xC00037E6, "medium %1: the structure \"%3\" at block %2 holds more than %4 bytes of XML"},
    {0xC00037E7, "medium %1: the object at block %2 lists more than %3 files"},
    {0xC00037E8, "medium %1: the structure \"%3\" at block %2 gives the block size %4, which this medium cannot "
                 "hold"},
    {0xC00037E9, "volume %1: the object header at block %2 does not give the tape's block size; "
                 "searching for the next object after it"},
    {0x800037EA, "volume %1: the object footer puts file %2 at block %3 with %4 bytes, outside the object's data "
                 "as its header lays it out"},
    {0x800037EB, "volume %1: the tape does not bear out the place and size that the object header at block %3 "
                 "gives file %2; it is not entered"},
    {0xC00037EC, "volume %1: file %2 is not restored: it continues on another tape, and this tape holds only the "
                 "first %3 of its %4 bytes"},
    {0xC00037ED, "volume %1: the tape does not hold what its catalogue says for file %2 (%3): block %4, after its "
                 "data, holds %5; the tape was rewritten, or it is another tape with the same medium UUID; catalogue "
                 "it again"},
    {0xC00037EE, "volume %1: file %2 does not match its %3 checksum: its bytes on tape give %4, %5; the file is "
                 "not restored"},
    {0x800037EF, "volume %1: file %2 carries a checksum %3 (%4) that is not checked: the file is restored "
                 "unverified"},
    {0x800037F0, "volume %1: the footer of file %2 (%3) cannot be checked: %4; %5"},
    {0x800037E1, "volume %1: file %2 continues on another tape; this tape holds its first part from block %3"},
    {0x800037E2, "volume %1: file %2 (%3 bytes) was entered from a damaged object: %5 blocks from block %4"},
    {0x800037E3, "volume %1: file %2 at block %3 has %4 bytes in its object header but %5 in the object "
                 "footer; the footer's size is used"},
    {0xC00075F8, "medium %1: the compressed structure \"%3\" at block %2 needs a preset dictionary"},
    {0xC00075F9, "medium %1: the compressed structure \"%3\" at block %2 could not be inflated (stream error)"},
    {0xC00075FA, "medium %1: the compressed structure \"%3\" at block %2 is damaged"},
    {0xC00075FB, "medium %1: out of memory while inflating the structure \"%3\" at block %2"},
    {0xC00075FC, "medium %1: the compressed structure \"%3\" at block %2 ends too early"},
    {0xC00075FD, "medium %1: the compressed structure \"%3\" at block %2 could not be inflated"},

    // Raw tapes.
    {0xC0003714, "medium %1 is not a raw tape: it is not loaded, a tape mark is missing or its first tape file "
                 "is not MXF"},
    {0xC0003715, "the tape header is not a raw-tape header: \"%1\""},
    {0xC0003716, "volume %1: naming the tape file at block %2 did not give exactly one %3"},
    {0xC0003717, "volume %1: the modification date \"%3\" of the tape file at block %2 cannot be read"},
    {0x80003718, "volume %1: the tape file at block %2 is entered as %3: %4"},
    {0xC0003719, "the MXF dictionary (%1) cannot be loaded: %2"},
    {0xC000371A, "the MXF naming transform (%1) cannot be loaded: %2"},
    {0xC000371B, "volume %1: the naming transform failed on the tape file at block %2: %3"},
    {0xC000371C, "volume %1: spacing over the tape file at block %2 did not move past it"},
    {0xC000371D, "volume %1: the tape file at block %2 (%3 bytes) ends at block %4, not where the catalogue's "
                 "next tape file begins (block %5): the tape does not hold what its catalogue says (was it "
                 "written again?); catalogue it again"},

    // Active Circle tapes.
    {0xC00036B0, "tape %1 is not loaded or has no filemark after its Active Circle label"},
    {0xC00036B1, "the tape label is not an Active Circle label: \"%1\""},
    {0xC00036B2, "volume %1: a zero block is not followed by a second one (block %2)"},
    {0x800036B3, "volume %1: data was skipped after file %2 (%3, fragment %4); its recorded size may be wrong"},
    {0xC00036B4, "volume %1: file %2 at block %3 claims %4 bytes, which run past the end of the tape (block %5); "
                 "what follows it is not catalogued"},
    {0xC00036B5, "volume %1: a part of %2 is asked from byte %3, beyond its %4 bytes"},
    {0xC00036B6, "volume %1: the %4 bytes of file %2 at block %3 end inside member %5, found after it: the "
                 "size in its header is wrong, so the file is not read"},
    {0xC00036B7, "volume %1: %2 is not restored: it is %3"},
    {0x800036B8, "volume %1: the %4 bytes of file %2 at block %3 hold the header of member %5, found after it; "
                 "no member found there runs on past their end, so the file is read with the size its header "
                 "gives"},

    // DIVA tapes.
    {0xC0003840, "tape %1 is not a DIVA tape as expected: its label, the filemark after it or its first "
                 "object is not where it should be"},
    {0xC0003841, "volume %1: no filemark follows the metadata block of the object"},
    {0xC0003842, "volume %1: the object after %3 (%2 bytes, metadata at block %4) does not start at block %5"},
    {0xC0003843, "volume %1: the metadata record with tag 0x%2 is cut short"},
    {0xC0003844, "volume %1: the metadata record with tag 0x%2 claims %3 bytes, but only %4 remain"},
    {0xC0003845, "volume %1: the metadata tag 0x%2 appears twice"},
    {0xC0003846, "volume %1: the metadata block has no marker record"},
    {0xC0003847, "volume %1: the metadata record with tag 0x%2 is missing"},
    {0xC0003848, "volume %1: the metadata value of tag 0x%2 is %4 bytes long, not %3"},
    {0xC0003849, "volume %1: the object at block %2 is %3, where the catalogue lists %4: the tape was rewritten, "
                 "or it is another tape with the same label; catalogue it again"},
};

}  // namespace qz
