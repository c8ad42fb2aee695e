/*
 * Checks the service's message table at three levels: the form of its entries, the lookup of
 * single codes, and the finished text of a status. The first walks the whole table, while the
 * second looks up fixed lists of codes, so a code added to the service is covered there only once
 * it is listed. The last builds a real error and compares the complete sentence, which ties the
 * order of the arguments to the wording.
 */
#include "qzservice/Messages.h"

#include <gtest/gtest.h>

#include <string>

#include "qzservice/Fragments.h"
#include "qzservice/Status.h"

namespace {

TEST(MessageTable, EveryEntryIsUniqueAndItsPlaceholdersFit)
{
    const auto& table = qz::AllMessages();
    // With an empty table the loop below would check nothing and still pass.
    ASSERT_FALSE(table.empty());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const qz::MessageInfo& entry = table[i];
        SCOPED_TRACE(entry.code);
        if (i > 0) {
            EXPECT_NE(table[i - 1].code, entry.code);
        }
        const std::string text = entry.text;
        EXPECT_FALSE(text.empty());
        for (std::size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
            // Stops the test on a text that ends in '%', before the next line reads the character
            // after it.
            ASSERT_LT(at + 1, text.size()) << text;
            // A percent sign must introduce an argument from %1 to %5, so a literal one fails,
            // even doubled as "%%".
            EXPECT_TRUE(text[at + 1] >= '1' && text[at + 1] <= '5') << text;
        }
    }
}

TEST(MessageTable, CodesTheServiceRaisesHaveTexts)
{
    const DWORD codes[] = {qz::kCodeOutOfMemory,  qz::kCodeHResult,        qz::kCodeOsError,
                           qz::kCodeBadVolumeID,  qz::kCodeMediumError,    qz::kCodeUnsafeName,
                           qz::kCodeNoProperty,   qz::kCodeHandlerStalled, qz::kCodeIncompleteFile,
                           qz::kCodeNotImplemented, qz::kCodeUnexpectedState, qz::kCodeEndOfData,
                           qz::kCodeNoMedium,     qz::kCodeBadBlockLength, qz::kCodeTapeMark,
                           qz::kCodeCatalogueDamaged};
    for (DWORD code : codes)
        EXPECT_NE(qz::FindMessage(code), nullptr) << std::hex << code;

    // Messages to the sink say what their one argument is.
    const struct {
        DWORD code;
        qz::MessageArgument argument;
    } sink[] = {
        {0x0008025C, qz::MessageArgument::Text},   {0x00080261, qz::MessageArgument::Text},
        {0x00080268, qz::MessageArgument::Text},   {0x40080258, qz::MessageArgument::Number},
        {0x40080259, qz::MessageArgument::Number}, {0x4008025A, qz::MessageArgument::Number},
        {0x40080263, qz::MessageArgument::Number},
    };
    for (const auto& m : sink) {
        const qz::MessageInfo* info = qz::FindMessage(m.code);
        // Has to be an ASSERT, since the pointer is dereferenced next.
        ASSERT_NE(info, nullptr) << std::hex << m.code;
        EXPECT_EQ(info->argument, m.argument) << std::hex << m.code;
    }
}

TEST(MessageTable, FileSystemErrorReadsWithTheVolumeFirst)
{
    static const char kSourceUnit[] = "MessageTableTest";
    // System 1, set 9 and volume 5 appear in the text as 1.9.5.
    const CVolumeID volume(CVolumeSetID(CSystemID(1), 9), 5);
    const CStatus status = CErrorGenFileSystem(QZ_SITE, 0xC0003783, volume, CString(u"0/x"), CString(u"a FIFO"));
    EXPECT_EQ(status.GetText(), CString(u"volume 1.9.5: 0/x is not restored: it is a FIFO"));
}

}  // namespace
