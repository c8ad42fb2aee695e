// The ANSI VOL1 volume label: the 80 bytes of a tape's first block, and the checks
// that tell whether a label announces a given implementation.
#pragma once

#include <cstddef>

#include "mfc/WinTypes.h"

class CANSIHeader {
public:
    static constexpr std::size_t kSize = 80;

    CANSIHeader() = default;
    virtual ~CANSIHeader() = default;

    // "VOL1" in bytes 0 to 3.
    bool IsVolumeLabel() const;
    // The volume accessibility (byte 10) is a space: the volume is not restricted.
    bool IsAccessible() const;
    // The label standard version (byte 79) is "4".
    bool IsVersion4() const;
    // The implementation identifier (bytes 24 to 36) up to its first zero byte,
    // without white space around it, is exactly `identifier`.
    bool IsImplementation(const char* identifier) const;

    BYTE m_label[kSize] = {};
};
