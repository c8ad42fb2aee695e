// qztape list: the records and tape marks of an image, as a drive reads them.
#pragma once

#include <string>

#include "mfc/WinTypes.h"
#include "qztape/TapeImage.h"

struct ListOptions {
    std::string image;
    TapeImageKind kind = TapeImageKind::Auto;
    DWORD blockSize = kDefaultPlainBlockSize;
};

// Prints the listing to standard output; on failure prints why to standard error and
// answers false.
bool ListImage(const ListOptions& options);
