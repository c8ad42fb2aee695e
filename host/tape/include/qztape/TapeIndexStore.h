// Record indexes of SIMH images kept in a folder (the catalogue folder), so that an
// image is indexed once: each file holds the index of one image file, named by the
// image's device and inode, and is taken only for the image it was made from (the same
// device, inode, size and modification time), whole (its checksum right) and sound
// (CTapeRecordIndex::Assign). Anything else is no stored index: the image is indexed
// again and the file replaced.
#pragma once

#include <string>

#include "qztape/ImageFile.h"
#include "qztape/TapeRecordIndex.h"

// Where the index of the image file is kept in the folder.
std::string StoredIndexPath(const std::string& folder, const ImageFileKey& key);

// The index kept at path for the image file; false when there is none to take.
bool LoadStoredIndex(const std::string& path, const ImageFileKey& key, CTapeRecordIndex& index);

// Keeps the index at path (written aside, then renamed into place); false when it
// could not be written, which leaves no partial file.
bool StoreIndex(const std::string& path, const ImageFileKey& key, const CTapeRecordIndex& index);
