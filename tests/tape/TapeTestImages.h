// Image files and reads for the tape image tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "qzservice/TapeDrive.h"
#include "qztape/ForwardingTapeDrive.h"
#include "qztape/ImageTapeDrive.h"
#include "qztape/SimhImageWriter.h"

// A folder of its own under the temporary folder, removed with everything in it.
using CTempFolder = qztest::ScratchFolder;

// The bytes of test record `record`: recognisable by record and offset.
std::vector<BYTE> RecordData(ULONGLONG record, std::size_t length);

void WriteFile(const std::string& path, const std::vector<BYTE>& bytes);
std::vector<BYTE> ReadWholeFile(const std::string& path);
void AppendBytes(const std::string& path, const std::vector<BYTE>& bytes);
std::vector<BYTE> LittleEndian(DWORD word);

// Writes a SIMH image through the writer from a layout of words separated by spaces:
// D<length> a data record holding RecordData of its tape record index, D<length>x<n>
// n of them, B<length> a bad record, M a tape mark, E an erase gap, H a half gap,
// EOM the end-of-medium marker.
void WriteSimh(const std::string& path, const std::string& layout);

std::shared_ptr<CImageTapeDrive> OpenSimh(const std::string& path);
std::shared_ptr<CImageTapeDrive> OpenPlain(const std::string& path, DWORD blockSize);

struct ReadOutcome {
    DWORD code = 0;  // GetInternalErrorCode of the read
    ULONGLONG delivered = 0;
    std::vector<BYTE> data;
};
ReadOutcome ReadTape(CTapeDrive& drive, ULONGLONG position, ULONGLONG count);
DWORD CodeOf(const CStatus& status);
