// Building the record index of an image when it is mounted.
#pragma once

#include "mfc/WinTypes.h"
#include "qztape/ImageFile.h"
#include "qztape/TapeRecordIndex.h"

// SIMH layout: each record is framed by its little-endian 32-bit length before and
// after the data, odd lengths padded with one byte. Length words with a meaning of
// their own: 0 a tape mark, 0xFFFFFFFF end of medium, 0xFFFFFFFE an erase gap (4
// bytes), 0xFFFEFFFF a half gap (2 bytes); any other word with the high bit set
// frames a bad record of the low 31 bits' length.
namespace simh {
inline constexpr DWORD kTapeMark = 0x00000000;
inline constexpr DWORD kEndOfMedium = 0xFFFFFFFF;
inline constexpr DWORD kEraseGap = 0xFFFFFFFE;
inline constexpr DWORD kHalfGap = 0xFFFEFFFF;
inline constexpr DWORD kBadFlag = 0x80000000;
inline constexpr DWORD kLengthMask = 0x7FFFFFFF;
}  // namespace simh

// Walks the length words of a SIMH image once, seeking over the data. The recorded
// data ends at an end-of-medium marker, at the end of the file, or where the framing
// stops making sense (a record past the end, a trailing length that differs): the
// image counts as truncated there. Answers 0 or the errno of a failed read.
int IndexSimhImage(CImageFile& file, CTapeRecordIndex& index);

// A plain image: the bytes in records of blockSize (> 0), the last one short when the
// size is not a multiple, and the tape mark implied at the end.
void IndexPlainImage(ULONGLONG size, DWORD blockSize, CTapeRecordIndex& index);
