// Opening a tape image as a tape drive.
#pragma once

#include <memory>
#include <string>

#include "qzservice/Status.h"
#include "qzservice/TapeDrive.h"

enum class TapeImageKind { Auto, Simh, Plain };

inline constexpr DWORD kDefaultPlainBlockSize = 10240;
// The largest block size a plain image may be read in.
inline constexpr DWORD kMaxPlainBlockSize = 0x7FFFFFFF;

// Auto is Simh for a name ending in ".tap" (in any case), else Plain.
TapeImageKind ResolveTapeImageKind(const std::string& path, TapeImageKind kind);

// Opens the image and indexes its records. plainBlockSize: the record size of a plain
// image, 1 to kMaxPlainBlockSize. On failure answers null and an operating-system
// error status (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER
// for a bad block size, else ERROR_GEN_FAILURE).
std::shared_ptr<CTapeDrive> OpenTapeImage(const std::string& path, TapeImageKind kind, DWORD plainBlockSize,
                                          CStatus& status);
