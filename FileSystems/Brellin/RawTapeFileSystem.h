// The raw-tape file system: a six-line text header in block 0, a tape mark, then one
// tape file per archived file, each ended by a tape mark. In variable-block addressing
// the header is block 0, its tape mark block 1, and the first tape file starts at
// block 2; files of a, b and c blocks start at 2, a + 3 and a + b + 4. MXF files are
// named from their header metadata (MXFNaming.h); any other file is named from its
// start block.
#pragma once

#include <memory>
#include <new>
#include <string>

#include "FileSystemBase.h"
#include "HandlerFrames.h"
#include "MXFOnTapeFile.h"
#include "OperationBase.h"
#include "Registration.h"
#include "VolumeIdentity.h"
#include "mfc/Exceptions.h"
#include "qzxslt/Transform.h"

class CRawTapeFileSystem;

namespace rawtape {

// Codes of the raw-tape file system.
inline constexpr DWORD kCodeNotRawTape = 0xC0003714;        // medium name
inline constexpr DWORD kCodeBadHeader = 0xC0003715;         // the trimmed header text
inline constexpr DWORD kCodeNamingCount = 0xC0003716;       // volume, start block, what was looked up
inline constexpr DWORD kCodeBadDate = 0xC0003717;           // volume, start block, the date text
inline constexpr DWORD kCodeNamedOtherwise = 0x80003718;    // volume, start block, name entered, why
inline constexpr DWORD kCodeNoDictionary = 0xC0003719;      // source, why
inline constexpr DWORD kCodeNoTransform = 0xC000371A;       // source, why
inline constexpr DWORD kCodeTransformFailed = 0xC000371B;   // volume, start block, why
inline constexpr DWORD kCodeWalkStalled = 0xC000371C;       // volume, block
inline constexpr DWORD kCodeFileChanged = 0xC000371D;       // volume, start block, size, end, next start

// The configuration of the plug-in: section BRELLIN.
inline constexpr const char16_t* kSection = u"BRELLIN";
inline constexpr const char16_t* kScanFileSizes = u"Scan File Sizes";
inline constexpr const char16_t* kDictionaryKey = u"MXF Dictionary";
inline constexpr const char16_t* kTransformKey = u"MXF Transform";

// The most characters of a rejected header that its error repeats.
inline constexpr int kMaxHeaderInError = 256;

// What a raw-tape header gives.
struct Header {
    std::string trimmed;   // the text up to its first NUL, without white space around it
    std::string identity;  // line 4 + ";" + line 6
    LONGLONG time = -1;    // line 6 as local time, seconds since 1970 (-1: not convertible)
};

// Parses a header block: the text up to the first NUL, trimmed, split at LF into
// exactly six non-empty lines, line 1 "554362111000", line 6 "%d / %m / %Y %H : %M".
// False when it is not a raw-tape header (trimmed is set in both cases).
bool ParseHeader(const BYTE* data, std::size_t size, Header& header);

// Runs a state of a handler: what it throws (a Tallyset error number, lack of memory,
// an OLE failure) becomes its failure here and never leaves the handler, so that the
// recogniser's ending judges it and a restore target hears of it.
template <typename Body>
Next Guarded(const char* unit, Body&& body)
{
    try {
        return body();
    } catch (DWORD error) {
        return Return(CErrorNumber::OsError(CSourceSite{unit, __LINE__}, error ? error : ERROR_GEN_FAILURE));
    } catch (const CMemoryException&) {
        return Return(CErrorGenMemory(CSourceSite{unit, __LINE__}, 0));
    } catch (const std::bad_alloc&) {
        return Return(CErrorGenMemory(CSourceSite{unit, __LINE__}, 0));
    } catch (const COleException& e) {
        return Return(CErrorHRESULT(CSourceSite{unit, __LINE__}, e.m_sc));
    }
}

}  // namespace rawtape

class CRawTapeFileSystemOperation : public CFileSystemOperationBase {
public:
    using CFileSystemOperationBase::CFileSystemOperationBase;
    ~CRawTapeFileSystemOperation() override;

    // Parses the header in the block buffer's memory into the header time and the
    // tape identity; 0xC0003715 with the trimmed header (at most 256 characters)
    // when it is not a raw-tape header.
    CStatus ParseVolumeLabel();

    // Recognition and analysis: the tape-backed file of the tape file being read,
    // owned until the partition check or the naming takes it over.
    std::unique_ptr<CMXFOnTapeFile> m_mxfFile;
    ULONGLONG m_blockPosition = 0;  // the recogniser's next read
    LONGLONG m_headerTime = 0;
    identity::TapeIdentity m_tapeIdentity;
    // The analyser keeps the status of the read of a tape file's first block (a tape
    // mark there is an empty tape file) and of its last block.
    bool m_keepReadStatus = false;
    // The bytes of a tape file's first and last blocks: a last block shorter than the
    // block size ends the file's bytes early.
    ULONGLONG m_firstBlockBytes = 0;
    ULONGLONG m_lastBlockBytes = 0;
    bool m_lastBlockRead = false;

    // The whole-file reader.
    ULONGLONG m_readBlock = 0;
    ULONGLONG m_fileSize = 0;
    ULONGLONG m_fileTime = 0;  // handed to the restore target; never set, so 0
    ULONGLONG m_fileEnd = 0;   // the block after the tape mark that ends the file
};

class CRawTapeGetOperationContext : public CWalkContextBase {
public:
    CRawTapeGetOperationContext(CRawTapeFileSystem* fileSystem, CSet<CVolume, 1>::pointer volume,
                                CSet<CMedium, 1>::pointer medium)
        : CWalkContextBase(std::move(volume), std::move(medium)), m_fileSystem(fileSystem)
    {
    }

    ULONGLONG GetBytesDone() const override;
    ULONGLONG GetBytesTotal() const override;

    // The naming transform, loaded by the first analyse step of the walk.
    std::unique_ptr<qzxslt::CStylesheet> m_transform;
    CRawTapeFileSystem* m_fileSystem;
    // m_position: the next block of the walk; m_progress: the first block of the tape
    // file being entered.
};

class CRawTapeReplicationContext : public CReplicationContextBase {};

class CRawTapeFileSystem : public CFileSystemBase<CRawTapeFileSystem> {
public:
    using Operation = CRawTapeFileSystemOperation;
    using Context = CRawTapeGetOperationContext;
    using Replication = CRawTapeReplicationContext;

    static const FileSystemRow& Row();
    static const RecogniserRow& Recogniser();
    static CTraceName<CRawTapeFileSystem>::Name& TraceName();
    static const CString& TypeName();
    static const CString& DisplayName();

    explicit CRawTapeFileSystem(CSystem* system);
    ~CRawTapeFileSystem() override;

    CStatus GetOperationSpace(CMedium* medium, CArchiveFileSystemOperation* operation, ULONGLONG& blocks,
                              ULONGLONG& bytes, bool& flag) override;
    bool OperationCompleted(COperation* operation, CStatus status) override;

    CStatus RecogniseVolume(CArchiveFileSystemOperation* op) override;
    CStatus AnalyseVolume(CArchiveFileSystemOperation* op) override;
    CStatus ReadFileData(CArchiveFileSystemOperation* op) override;
    CStatus ReadFileDataPart(CArchiveFileSystemOperation* op) override;

    // "Scan File Sizes": non-zero takes an MXF file's size from its footer.
    DWORD m_scanFileSizes = 0;

private:
    friend class CRawTapeRecogniser;
    friend class CRawTapeWalk;
    friend class CRawTapeReader;

    // The operation's block buffer for its opcode, and a tape-backed file whose block
    // 0 is the memory the buffer's reads fill.
    CStatus PrepareTapeFile(CRawTapeFileSystemOperation& op, DWORD opcode, DWORD blockSize);
};
