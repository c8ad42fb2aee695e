// The opcodes that GetOperationSpace answers for besides those of the items
// (qz::kOpcodeNoItem, kOpcodeFileItem, kOpcodeDirectoryItem, kOpcodeRegionItem).
#pragma once

#include "qzservice/Operation.h"

namespace qzfs {

// The space of what the volume catalogue's first record names.
inline constexpr DWORD kOpcodeFirstRecordSpace = 3;
// Operations that take no space on tape.
inline constexpr DWORD kOpcodeWithoutSpace12 = 12;
inline constexpr DWORD kOpcodeWithoutSpace13 = 13;
inline constexpr DWORD kOpcodeWithoutSpace17 = 17;
inline constexpr DWORD kOpcodeWithoutSpace18 = 18;
// The sub-codes that HandleOpcode20 completes at once.
inline constexpr DWORD kSubCodeCompleted7 = 7;
inline constexpr DWORD kSubCodeCompleted8 = 8;

}  // namespace qzfs
