// The DIVA file system in this process over a SIMH image: a system, a volume whose
// drive records every step it is asked for, and the file system itself, with helpers
// that run its operations the way the service does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DivaFileSystem.h"
#include "DivaTapeWriter.h"
#include "ScratchFolder.h"
#include "TapeTestImages.h"
#include "qzservice/Volume.h"

namespace divatest {

// The texts of a failure after the volume ID.
std::vector<std::u16string> TextsOf(const CStatus& status);

// A drive that passes every step on to the image's drive and writes it down:
// "read 2", "mark 3", "space 6x2", "end". With extraReported set, reads report that
// many bytes more than they delivered (a misbehaving drive).
class RecordingDrive : public CForwardingTapeDrive {
public:
    using CForwardingTapeDrive::CForwardingTapeDrive;
    CStatus Read(ULONGLONG position, ULONGLONG count, const Sink& sink, ULONGLONG& delivered) override;
    CStatus ReadMark(ULONGLONG position, bool& atMark) override;
    CStatus SpaceMarks(ULONGLONG position, DWORD marks, ULONGLONG& reached) override;
    CStatus FindLastWrittenBlock(ULONGLONG& endBlock) override;

    std::vector<std::string> Steps();
    void ClearSteps();
    ULONGLONG extraReported = 0;

private:
    void Note(std::string step);

    std::mutex m_mutex;
    std::vector<std::string> m_steps;
};

// One entered object: its archive-file name, metadata block, size and time stamp.
struct Entered {
    std::u16string name;
    ULONGLONG start = 0;
    ULONGLONG size = 0;
    bool operator==(const Entered&) const = default;
};

class Rig {
public:
    // Writes the tape into a scratch folder and mounts it.
    explicit Rig(const divatape::Tape& tape);
    ~Rig();

    CMedium& Medium() { return *volume->GetReplica(0); }
    std::unique_ptr<CDivaFileSystemOperation> NewOperation(DWORD opcode);

    // Recognition; recognised tells whether the volume was recognised.
    CStatus Recognise(bool* recognised = nullptr);
    // The analysis walk into a fresh catalogue until its end or the first failure.
    CStatus Analyse(bool spacingFlag = false);
    // Recognition, then the analysis walk.
    CStatus Catalogue(bool spacingFlag = false);
    // One analyse operation of the walk in progress.
    CStatus AnalyseStep(bool spacingFlag = false);
    // A whole-object read into a file of the scratch folder named like the object.
    // Answers the outcome as the service sees it (the target's verdict included).
    CStatus Restore(const std::u16string& archiveName, ULONGLONG start, ULONGLONG catalogueSize,
                    std::vector<BYTE>* bytes = nullptr);
    // A part read into memory.
    CStatus ReadPart(const std::u16string& archiveName, ULONGLONG start, ULONGLONG catalogueSize, ULONGLONG offset,
                     ULONGLONG length, std::vector<BYTE>& bytes);

    std::string Folder() const { return m_folder.Path(); }
    std::string RestoreFolder() const { return m_folder.Path("restored"); }

    CSystem system;
    std::shared_ptr<RecordingDrive> drive;
    CSet<CVolume, 1>::pointer volume;
    std::unique_ptr<CDivaFileSystem> fileSystem;
    std::unique_ptr<CGetOperationContext> context;
    std::vector<Entered> entered;
    std::vector<DWORD> messages;  // numbers sent to the message sink

private:
    qztest::ScratchFolder m_folder{"mortel"};
};

}  // namespace divatest
