// Recognising a DIVA tape: the label, the filemark after it and the first object's
// metadata block; the volume ID from the label; what a tape that is not a DIVA tape
// leaves behind.

#include <gtest/gtest.h>

#include <algorithm>

#include "DivaRig.h"
#include "VolumeIdentity.h"
#include "qzservice/OperationRunner.h"

namespace {

using divatape::Bytes;
using divatape::Metadata;
using divatape::Tape;
using divatest::Rig;

// Each test lays out a tape in memory, puts it under a rig with a recording drive, runs the
// recognise operation and compares what it leaves on the volume, the medium, the file system and
// the message list. The flag passed to Recognise starts out opposite to the answer expected, so a
// handler that never sets it fails the test. Tables hold the variations, and a fresh rig for each
// case keeps one recognition from colouring the next.
TEST(DivaRecognition, TheFixtureTape)
{
    Rig rig(divatape::FixtureTape());
    bool recognised = false;
    ASSERT_TRUE(rig.Recognise(&recognised).IsSuccess());
    EXPECT_TRUE(recognised);
    // Positions count filemarks as well as records: the label is block 0, its filemark 1, the
    // first metadata block 2. The whole list is compared, so an extra, missing or reordered drive
    // step fails here.
    EXPECT_EQ(rig.drive->Steps(), (std::vector<std::string>{"read 0", "mark 1", "read 2", "end"}));
    // The label's hash is the volume number, in volume set 12.
    EXPECT_EQ(identity::Hash(reinterpret_cast<const BYTE*>("TAPE0001"), 8), 0x25212551u);
    EXPECT_EQ(rig.volume->GetID(), CVolumeID(CVolumeSetID(CSystemID(), 12), 0x25212551));
    EXPECT_EQ(rig.fileSystem->m_blockSize, diva::kDataBlockSize);
    EXPECT_EQ(rig.volume->GetPhysicalBlockSize(), 0u) << "positions count records and marks";
    // The last object's metadata is at 12, its filemark at 13 and its data at 14, so the first
    // filemark after the last record is 15 and the end block 16.
    EXPECT_EQ(rig.Medium().GetEndBlock(), 16u) << "just past the first filemark after the last record";
    EXPECT_EQ(rig.Medium().m_recognitionIndicator[1], 1);
    EXPECT_TRUE(std::count(rig.messages.begin(), rig.messages.end(), qz::kMessageFoundFileSystem) == 1);
    EXPECT_TRUE(rig.Medium().GetAlertStatus().IsEmpty());
}

TEST(DivaRecognition, TapesThatAreNotDivaTapes)
{
    // A well-formed metadata block, so that the case using it can fail only for the missing
    // filemark.
    const Bytes good = Metadata::Of("clip", 10).Block();
    struct Case {
        const char* what;
        Tape tape;
        DWORD code;   // of the failure the handler answers, 0 when it completes
        DWORD alert;  // code of the medium's alert status, 0 for none
    };
    // Two cases complete with code 0 and are still not recognised, which is why status and flag
    // are checked separately. A label of 49 bytes is one more than the 48 that
    // LabelsAndMediumNames accepts.
    Case cases[] = {
        {"a label of 49 bytes", Tape().Label(std::string(49, 'L')).Object(Metadata::Of("clip", 0), {}),
         diva::kCodeNotDiva, 0},
        {"no filemark after the label", Tape().Record(divatape::Text("TAPE0001")).Record(good).Mark(),
         diva::kCodeNotDiva, 0},
        {"the first metadata block without its marker", Tape().Label("TAPE0001").Object(
             Metadata().Name("clip").Size(0).End(), {}), diva::kCodeNoMarker, 0},
        {"zero padding without the end byte", Tape().Label("TAPE0001").Object(
             Metadata().Marker().Name("clip").Size(0).Raw(Bytes(100, 0)), {}), diva::kCodeTagTwice, 0},
        {"a label and no object", Tape().Label("TAPE0001"), 0, 0},  // the read runs off the recorded data
        {"two filemarks after the label", Tape().Label("TAPE0001").Mark().Object(Metadata::Of("clip", 0), {}), 0,
         qz::kCodeTapeMark},
        {"a TAR-like first block", Tape().Record(Bytes(10240, 'x')).Mark(), diva::kCodeNotDiva, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.tape);
        bool recognised = true;
        const CStatus status = rig.Recognise(&recognised);
        EXPECT_FALSE(recognised);
        EXPECT_EQ(CodeOf(status), c.code);
        // Only a failure can carry the ignored mark; the cases that complete have none to check.
        if (c.code != 0) {
            EXPECT_TRUE(status.IsIgnored()) << "the tape is simply not a DIVA tape";
        }
        // Just the case with two filemarks expects an alert, and it belongs on the medium: the
        // volume must stay without one in every case.
        EXPECT_EQ(CodeOf(rig.Medium().GetAlertStatus()), c.alert);
        EXPECT_FALSE(rig.volume->IsAlert());
        EXPECT_EQ(std::count(rig.messages.begin(), rig.messages.end(), qz::kMessageFoundFileSystem), 0);
    }
}

TEST(DivaRecognition, MediumStates)
{
    {
        SCOPED_TRACE("a medium of attribute type 3 is declined without a read");
        Rig rig(divatape::FixtureTape());
        // Declining is a success with the flag cleared, not a failure, and the empty step list
        // shows that it happens before the drive is used.
        rig.Medium().SetAttributeType(3);
        bool recognised = true;
        EXPECT_TRUE(rig.Recognise(&recognised).IsSuccess());
        EXPECT_FALSE(recognised);
        EXPECT_TRUE(rig.drive->Steps().empty());
    }
    {
        SCOPED_TRACE("an unloaded medium");
        Rig rig(divatape::FixtureTape());
        rig.Medium().SetLoaded(0);
        const CStatus status = rig.Recognise();
        EXPECT_EQ(CodeOf(status), diva::kCodeNotDiva);
        EXPECT_TRUE(status.IsIgnored());
    }
    {
        SCOPED_TRACE("no medium for the replica");
        Rig rig(divatape::FixtureTape());
        // The operation is built by hand here because the replica index has to be set before it
        // runs.
        auto op = rig.NewOperation(qz::kOpcodeRecognise);
        op->SetReplicaIndex(1);
        const CStatus status = qz::RunOperation(*rig.fileSystem, *op);
        EXPECT_EQ(CodeOf(status), qz::kCodeNoMedium);
        EXPECT_TRUE(status.IsIgnored());
    }
    {
        SCOPED_TRACE("another attribute type");
        Rig rig(divatape::FixtureTape());
        rig.Medium().SetAttributeType(5);
        EXPECT_EQ(CodeOf(rig.Recognise()), qz::kCodeUnexpectedState);
    }
}

TEST(DivaRecognition, LabelsAndMediumNames)
{
    struct Case {
        const char* what;
        std::string label;
        DWORD typeValue;
        const char16_t* ownName;  // a name the user gave the medium, or null
        std::u16string name;      // the medium's name afterwards; empty: the drive's name
    };
    // The 48-byte label ends in a Z after 47 A's, so a name cut one byte short, or a hash over
    // fewer bytes, would show.
    const Case cases[] = {
        {"type 4 is named after the label", "TAPE0001", 4, nullptr, u"TAPE0001"},
        {"a label of 48 bytes is taken whole", std::string(47, 'A') + "Z", 4, nullptr,
         std::u16string(47, u'A') + u"Z"},
        {"a name the user gave stays", "TAPE0001", 4, u"mine", u"mine"},
        {"another type keeps its name", "TAPE0001", 0, nullptr, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(Tape().Label(c.label).Object(Metadata::Of("clip", 0), {}));
        rig.Medium().SetTypeValue(c.typeValue);
        if (c.ownName)
            rig.Medium().SetName(c.ownName);
        // Taken before recognition, which may replace the name, and used as the expected name
        // where the case leaves it empty.
        const std::u16string driveName = rig.Medium().GetName().str();
        bool recognised = false;
        ASSERT_TRUE(rig.Recognise(&recognised).IsSuccess());
        ASSERT_TRUE(recognised);
        EXPECT_EQ(rig.Medium().GetName().str(), c.name.empty() ? driveName : c.name);
        // The volume number comes from the label's full length in each case, whether or not the
        // medium took the label as its name.
        EXPECT_EQ(rig.volume->GetID().GetNumber(),
                  identity::Hash(reinterpret_cast<const BYTE*>(c.label.data()), c.label.size()));
    }
}

}  // namespace
