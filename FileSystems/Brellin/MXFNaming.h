// Naming a tape file from its MXF header metadata: the dictionary the MXF readers
// name things with, the naming transform, and the naming of one tape file.
//
// The header partition becomes an XML document: the root "Partition", the partition
// pack's element, then one element per top-level set of the header metadata. An
// element is named after its object; an object whose name contains "Unknown" is an
// element "Unknown" with attributes ID (the name) and value. A strong reference is an
// element with attribute ID (the referenced InstanceUID) whose child is the referenced
// set, expanded once per document and at most 32 references deep (a repeated or too
// deep reference keeps its ID and has no child); any other reference has neither. Any
// other object has attribute value (when it has a value) and its children. The
// transform's result gives Attributes/FileName and Attributes/LastModifiedDate.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "MXFOnTapeFile.h"
#include "mfc/CString.h"
#include "mxflib/MDObject.h"
#include "qzservice/Status.h"
#include "qzservice/System.h"
#include "qzxslt/Transform.h"

namespace rawtape {
// The embedded resources.
inline constexpr int kDictionaryResource = 101;
inline constexpr int kTransformResource = 102;
// References followed in one branch of the document.
inline constexpr int kMaxReferenceDepth = 32;
// The longest file name the transform may give, in bytes.
inline constexpr std::size_t kMaxFileName = 255;
}  // namespace rawtape

// The text of an embedded resource (101 the dictionary, 102 the transform); empty for
// any other number.
std::string LoadResourceText(int resource);

// Loads the MXF dictionary once per process: the file that "MXF Dictionary" names, or
// the embedded one. A failed load is tried again by the next call.
CStatus LoadMXFDictionary(CSystem* system);
// Compiles the naming transform: the file that "MXF Transform" names, or the embedded
// one.
CStatus LoadMXFTransform(CSystem* system, std::unique_ptr<qzxslt::CStylesheet>& transform);

// What the naming gives a file: its archive-file name ("0/" + name), its size in
// bytes and its modification time (FILETIME, 0 for none).
struct MXFFileName {
    CFileName name;
    ULONGLONG size = 0;
    ULONGLONG fileTime = 0;
};

// The naming of a file whose bytes the MXF file serves (a tape file, or a buffer in a
// mxflib::MemoryFile), found at start on the volume. Without a partition pack at its
// start the file keeps the default name ("0/%8.8I64d.dat" of the start), time 0 and
// its size. With scanFileSizes the size is the end of the footer's KLV run, the footer
// found by its offset or within the last two blocks. A failure (0xC0003716, 0xC0003717,
// 0xC000371B, memory) leaves what was found before it; a fall-back that is no failure
// (an MXF file whose metadata or transform gives no name, a name that cannot name a
// file) says why in `fallback`.
CStatus NameMXFFile(mxflib::MXFFile& file, const CVolumeID& volume, ULONGLONG start, DWORD blockSize,
                    const qzxslt::CStylesheet* transform, bool scanFileSizes, MXFFileName& result,
                    std::string& fallback);

// Names one tape file of `blocks` blocks holding `bytes` from `start` on, whose block 0
// is in the file's cache (NameMXFFile over the tape-backed file): sets the file's
// extent, name, size (its bytes unless the footer says otherwise) and modification
// time.
CStatus AnalyseMXFFile(CMXFOnTapeFile& file, ULONGLONG start, ULONGLONG blocks, ULONGLONG bytes,
                       const qzxslt::CStylesheet* transform, bool scanFileSizes, std::string& fallback);

// Appends the element of a metadata object (see the top of this file). expanded holds
// the sets expanded in this document so far; depth counts the references followed.
CStatus AppendObjectElement(const mxflib::MDObjectPtr& object, qzxslt::CDocument& document,
                            qzxslt::CDocument::Element parent, std::set<const mxflib::MDObject*>& expanded, int depth);

// True when a name from the transform can name a file: not empty, at most 255 bytes,
// no NUL, control character or backslash, no leading "/", and no empty, "." or ".."
// part between slashes.
bool IsAcceptableFileName(const std::string& name);

// Reads an MXF time stamp text ("%Y - %m - %d %H : %M : %S", blanks matching any white
// space, text after the seconds ignored) as UTC into a FILETIME. An empty text and an
// all-zero stamp are no time (0); a time before 1601 is 0. False when the text does
// not match or a field is out of range.
bool ReadMXFTime(const std::string& text, ULONGLONG& fileTime);
