// The TAR header of an Active Circle tape: CTarFile's ustar and pax header with this
// format's rule for splitting a long name over the name and prefix fields, and the
// scan that looks for a header among blocks of unknown content.
#pragma once

#include <cstddef>

#include "TarFile.h"

class CActiveCircleTarFile : public CTarFile {
public:
    CActiveCircleTarFile() = default;
    ~CActiveCircleTarFile() override = default;

    // Fills the name field (and the prefix field for a long name); true when the name
    // also needs a pax "path" record.
    bool StoreName(CStringA name) override;

};

namespace ac {

// Walks data in 512-byte units, at most `most` of them, up to the first unit that is a
// valid TAR header block. Answers how many units lie before it; found tells whether
// one was met. A part of a unit at the end is not looked at.
std::size_t ScanForHeader(const BYTE* data, std::size_t length, ULONGLONG most, bool& found);

}  // namespace ac
