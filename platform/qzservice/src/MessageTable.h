// The texts of the service's messages and error codes.
#pragma once

#include "qzservice/Messages.h"

namespace qz {

inline const MessageInfo kMessageTable[] = {
    // Service codes.
    {0xC0001390, "out of memory: %1 bytes could not be allocated"},
    {0xC0001391, "the operation failed with HRESULT %1"},
    {0xC0001392, "operating-system error %1"},
    {0xC0001393, "\"%1\" is not a volume ID (three numbers joined by dots, such as 1.9.1238877600)"},
    {0xC0001394, "medium error: the tape holds a damaged record"},
    {0xC0001395, "the name \"%1\" cannot be restored inside the restore folder: %2"},
    // Messages to the message sink.
    {0x0008025C, "%1", MessageArgument::Text},
    {0x00080261, "reading file %1", MessageArgument::Text},
    {0x00080268, "reading part of file %1", MessageArgument::Text},
    {0x40080258, "file-system event 0x258 (%1)", MessageArgument::Number},
    {0x40080259, "file-system event 0x259 (%1)", MessageArgument::Number},
    {0x4008025A, "file-system event 0x25A", MessageArgument::Number},
    {0x40080263, "analysing from block %1", MessageArgument::Number},
    // Common codes.
    {0xC00003ED, "the operation is not supported by this file system"},
    {0xC00007D7, "unexpected state, sub-code or medium type %1"},
    {0xC00007E2, "the read went past the end of the recorded data"},
    {0xC0000FA2, "volume %1 has no medium for replica %2"},
    {0xC0001798, "the tape's block length does not suit the read"},
    {0xC00017A7, "the read met a tape mark"},
    {0xC0001B73, "the medium is not ready"},
};

}  // namespace qz
