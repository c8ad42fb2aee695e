// Making sure a directory item exists for each directory above an inserted item.
#pragma once

#include "mfc/CString.h"
#include "mfc/WinTypes.h"
#include "tallyset/FileList.h"

// Called after an item was inserted into the path index, with an iterator at it.
// The path to cover is the name itself (asDirectory) or the name up to its last "/".
// Directories missing between the previous item's path and this one are appended
// (flags 0, the given FILETIME); when the path equals the previous path, an existing
// directory of that path has its flags 0x20 and 0x40 cleared. Failures are thrown as
// Windows error numbers (DWORD).
void InsertParentDirectories(CFileListInternal& list, const CString& name, ULONGLONG fileTime,
                             CFileListInternal::iterator at, bool asDirectory);

// The directory item of exactly this name, through a pointer (null when the list
// holds none). Failures are thrown as Windows error numbers.
CFileListPointer FindDirectory(CFileListInternal& list, const CString& name);

// Makes sure a directory item exists for each directory above a name (up to its last
// "/"), for a name whose own item is not inserted: those missing are appended,
// outermost first, with the given FILETIME and flags 0; those there are left as they
// are. Failures are thrown as Windows error numbers.
void InsertDirectoriesAbove(CFileListInternal& list, const CString& name, ULONGLONG fileTime);
