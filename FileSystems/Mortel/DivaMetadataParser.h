// The metadata block at the head of every DIVA object: tagged records, each a tag
// byte, a 32-bit little-endian length and that many bytes of value, one after the
// other. A 0x60 byte in the place of a tag ends the records. Every block holds one
// marker record (tag 0, the 14 bytes "DIVA_METADATA" and a zero byte).
//
// The parser reads one block into a map from tag to value and answers typed values
// from it. It reads nothing but the bytes it is given, which come from tape and are
// taken as hostile: every length is checked against what is left.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include "mfc/CString.h"
#include "qzservice/Identifiers.h"
#include "qzservice/Status.h"

namespace diva {

// Tags the file system reads.
inline constexpr BYTE kTagMarker = 0x00;
inline constexpr BYTE kTagName = 0x40;        // "@": the object's name (text)
inline constexpr BYTE kTagSecondName = 0x51;  // "Q": a second name (text)
inline constexpr BYTE kTagSize = 0x53;        // "S": the data size in bytes (u64)
inline constexpr BYTE kTagTime64 = 0x50;      // "P": seconds since 1970 (u64)
inline constexpr BYTE kTagTime32 = 0x43;      // "C": seconds since 1970 (u32), when "P" is absent
// The byte that ends the records.
inline constexpr BYTE kEndOfRecords = 0x60;

// The file system's own codes.
inline constexpr DWORD kCodeNotDiva = 0xC0003840;           // label, its filemark or the first object misplaced
inline constexpr DWORD kCodeNoMarkAfterMetadata = 0xC0003841;
inline constexpr DWORD kCodeObjectMisplaced = 0xC0003842;   // a later object not where the previous one ends
inline constexpr DWORD kCodeRecordCutShort = 0xC0003843;    // fewer than four length bytes after a tag
inline constexpr DWORD kCodeValueTooLong = 0xC0003844;      // a value longer than the bytes left
inline constexpr DWORD kCodeTagTwice = 0xC0003845;
inline constexpr DWORD kCodeNoMarker = 0xC0003846;
inline constexpr DWORD kCodeTagMissing = 0xC0003847;
inline constexpr DWORD kCodeValueLength = 0xC0003848;       // a number of the wrong length
inline constexpr DWORD kCodeNotTheCatalogued = 0xC0003849;  // the tape holds another object than the catalogue says

}  // namespace diva

class CDivaMetadataParser {
public:
    CDivaMetadataParser() = default;
    virtual ~CDivaMetadataParser();

    // Reads the records of a block of `length` bytes. The first failure ends the
    // parse; the map then holds the records read before it.
    CStatus Parse(const CVolumeID& volumeID, const BYTE* data, std::size_t length);

    // The value of a tag as an unsigned integer of 8 (or 4) bytes.
    CStatus GetValue64(const CVolumeID& volumeID, BYTE tag, ULONGLONG& value) const;
    CStatus GetValue32(const CVolumeID& volumeID, BYTE tag, DWORD& value) const;
    // The value of a tag as text: its bytes up to the first zero byte, converted with
    // the ANSI code page (losslessly: bytes that are not UTF-8 come back as they were).
    // False when the tag is absent.
    bool GetText(BYTE tag, CString& text) const;

    // The object's name: the "@" text, followed by "/" and the "Q" text when "Q" is
    // present, not empty and not equal to it. Without "@": 0xC0003847.
    CStatus GetObjectName(const CVolumeID& volumeID, CString& name) const;
    // The object's time as FILETIME: the "P" value when "P" is present (a wrong one
    // fails), else the "C" value, else 0.
    CStatus GetFileTime(const CVolumeID& volumeID, ULONGLONG& fileTime) const;

    const std::map<BYTE, std::vector<BYTE>>& Values() const { return m_values; }

private:
    std::map<BYTE, std::vector<BYTE>> m_values;
};

// The metadata of one object as the catalogue and the readers use it.
struct DivaObjectMetadata {
    CString name;
    ULONGLONG size = 0;
    ULONGLONG fileTime = 0;
};

// Parses a metadata block and reads the object's name, size and time from it, in
// that order; name and size are filled as far as they were read.
CStatus ReadDivaObjectMetadata(const CVolumeID& volumeID, const BYTE* data, std::size_t length,
                               DivaObjectMetadata& object);
