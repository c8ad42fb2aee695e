// The handlers every plug-in shares and the frames of the others: the refusing
// handlers, MarkRecognised, HandleOpcode20, the ending of a recogniser and the first
// steps of analysers and readers.
#include <algorithm>

#include "FoundationHarness.h"
#include "qzservice/OperationRunner.h"

using namespace fdn;

namespace {

std::u16string TextOf(const CStatus& status, std::size_t i = 0)
{
    const CError* error = status.GetError();
    return error && error->texts.size() > i ? Str(error->texts[i]) : u"<none>";
}

class Handlers : public ::testing::TestWithParam<Plugin> {
protected:
    const PluginRow& row() const { return Row(GetParam()); }
};

// In state 0 the refusal is 0xC00003ED without a text. In another state it is 0xC00007D7 with the
// state as upper-case hex, so 0x1A gives "0x1A".
TEST_P(Handlers, RefusingHandlersNeverComplete)
{
    Rig rig(GetParam());
    for (const DWORD opcode : {3u, 4u, 5u, 10u, 12u, 13u, 15u, 16u, 17u, 18u, 19u}) {
        for (const DWORD state : {0u, 5u, 0x1Au}) {
            SCOPED_TRACE(testing::Message() << "opcode " << opcode << " state " << state);
            auto op = rig.NewOperation(opcode);
            op->SetState(state);
            // The handler is looked up by opcode and called directly, not through RunOperation, so
            // completion and disposition show what the handler alone has done.
            const CStatus answer = (rig.fileSystem.get()->*CArchiveFileSystem::HandlerOf(opcode))(op.get());
            EXPECT_FALSE(op->IsCompleted());
            EXPECT_EQ(op->TakeDisposition(), COperation::Disposition::None);
            // An assertion, as the lines below dereference the error; it ends the whole test, not
            // just this opcode and state.
            ASSERT_NE(answer.GetError(), nullptr);
            EXPECT_STREQ(answer.GetError()->site.unit, row().fs.mainUnit);
            if (state == 0) {
                EXPECT_EQ(answer.GetInternalErrorCode(), 0xC00003EDu);
                EXPECT_TRUE(answer.GetError()->texts.empty());
            } else {
                EXPECT_EQ(answer.GetInternalErrorCode(), 0xC00007D7u);
                EXPECT_EQ(TextOf(answer), state == 5 ? u"0x5" : u"0x1A");
            }
        }
    }
}

// Only state 0 is accepted. The refused call comes first because a successful one marks the file
// system and volume of this rig as recognised, and the check that a refusal leaves the mark clear
// would then fail.
TEST_P(Handlers, MarkRecognised)
{
    Rig rig(GetParam());
    auto op = rig.NewOperation(1);
    op->SetState(1);
    CStatus answer = rig.fileSystem->MarkRecognised(op.get());
    EXPECT_EQ(answer.GetInternalErrorCode(), 0xC00007D7u);
    EXPECT_EQ(TextOf(answer), u"0x1");
    EXPECT_FALSE(op->IsCompleted());
    EXPECT_FALSE(rig.fileSystem->IsRecognised());

    // A new operation, left in its initial state, since the first was moved to state 1.
    op = rig.NewOperation(1);
    answer = rig.fileSystem->MarkRecognised(op.get());
    EXPECT_TRUE(answer.IsEmpty());
    EXPECT_TRUE(op->IsCompleted());
    EXPECT_TRUE(op->CompletionStatus().IsEmpty());
    EXPECT_TRUE(rig.fileSystem->IsRecognised());
    EXPECT_TRUE(rig.volume->IsRecognised());
}

TEST_P(Handlers, HandleOpcode20CompletesSubCodesSevenAndEight)
{
    Rig rig(GetParam());
    struct Case {
        DWORD state;
        DWORD subCode;
        bool completes;
        const char16_t* text;
    };
    // The error names the value that was refused. In state 0 that is the sub-code, such as 0x9; in
    // state 2 it is the state, even though sub-code 7 would be accepted in state 0.
    const Case cases[] = {
        {0, 7, true, nullptr}, {0, 8, true, nullptr}, {0, 9, false, u"0x9"},
        {0, 0, false, u"0x0"}, {2, 7, false, u"0x2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " sub-code " << c.subCode);
        auto op = rig.NewOperation(20);
        op->SetState(c.state);
        op->SubCode = c.subCode;
        const CStatus answer = rig.fileSystem->HandleOpcode20(op.get());
        EXPECT_EQ(op->IsCompleted(), c.completes);
        if (c.completes) {
            EXPECT_TRUE(answer.IsEmpty());
            EXPECT_TRUE(op->CompletionStatus().IsEmpty());
        } else {
            EXPECT_EQ(answer.GetInternalErrorCode(), 0xC00007D7u);
            EXPECT_EQ(TextOf(answer), c.text);
        }
    }
}

// The ending of a recogniser, for every source and code of a failure, with the alert
// and committed flags in each state.
TEST_P(Handlers, RecogniserEndingOfAFailure)
{
    Rig rig(GetParam());
    const RecogniserRow& recogniser = row().recogniser;
    const bool axf = recogniser.everyFailureAlertsVolume;
    const std::u16string found = u"found file system " + Str(rig.volume->GetIDAsString());

    // The neighbour code catches a match by range where only the listed codes count. Each code
    // runs 8 times (step or handler, alert, committed), so these six make 48 runs before the row's
    // own codes are added.
    std::vector<DWORD> codes = {0xC00007E2, 0xC0001798, 0xC0001394, 0xC0003778, 0xC00037DE, row().neighbourCode};
    codes.insert(codes.end(), recogniser.ownCodes.begin(), recogniser.ownCodes.end());
    const auto ownCode = [&](DWORD code) {
        return std::find(recogniser.ownCodes.begin(), recogniser.ownCodes.end(), code) != recogniser.ownCodes.end();
    };

    for (const bool stepFailed : {true, false}) {
        for (const DWORD code : codes) {
            for (const bool alert : {false, true}) {
                for (const bool committed : {false, true}) {
                    SCOPED_TRACE(testing::Message() << (stepFailed ? "drive step" : "handler") << " code " << std::hex
                                                    << code << " alert " << alert << " committed " << committed);
                    // One rig serves all combinations, so messages and alerts left by the previous
                    // one must be cleared first.
                    rig.capture.Clear();
                    rig.volume->SetAlert(false);
                    rig.Medium().SetAlertStatus(CStatus());
                    auto op = rig.NewOperation(2);
                    op->SetState(3);
                    op->m_alert = alert;
                    op->m_committed = committed;
                    // Kept for the checks below: the copies of this status share one error object,
                    // so the ignored mark and the error pointers can be compared through it.
                    const CStatus failure = Fail(code);
                    if (stepFailed)
                        op->m_stepStatus = failure;
                    // The failure arrives by one way only: as the status of the finished step, or
                    // as the handler's own answer.
                    const CStatus answer = stepFailed ? CStatus() : failure;

                    const CStatus result =
                        EndRecognition(*rig.fileSystem, *op, answer, RecogniserOutcome::Continue, recogniser);

                    // What counts: the failed step's code, or 0 for the handler's own failure.
                    const DWORD counted = stepFailed ? code : 0;
                    // A failure of the handler itself counts as 0 and so belongs here whatever its
                    // code. The row's own codes belong here too, except in the AXF form.
                    const bool notThisFormat = counted == 0 || counted == 0xC00007E2 || counted == 0xC0001798 ||
                                               (!axf && ownCode(counted));
                    // 0xC00007E2 from a step is ignored while the alert flag is clear, but
                    // reported once it is set.
                    bool ignored = notThisFormat && !alert;
                    // This one code is ignored in the AXF form even with the alert flag set.
                    if (axf && counted == recogniser.alwaysIgnored)
                        ignored = true;
                    EXPECT_EQ(failure.IsIgnored(), ignored);
                    EXPECT_EQ(rig.Medium().GetAlertStatus().GetError(), ignored ? nullptr : failure.GetError());
                    // In the AXF form the volume follows the medium: each failure not ignored
                    // alerts both. Elsewhere it follows the alert flag alone, so a step failing
                    // with 0xC0001394 while the flag is clear alerts the medium but not the
                    // volume.
                    EXPECT_EQ(rig.volume->IsAlert(), axf ? !ignored : alert);

                    // A failed step is used up here and the operation completes without an error.
                    // The handler's own failure goes back to the caller, and the operation stays
                    // open.
                    if (stepFailed) {
                        EXPECT_TRUE(result.IsEmpty());
                        EXPECT_TRUE(op->IsCompleted());
                        EXPECT_TRUE(op->CompletionStatus().IsEmpty());
                    } else {
                        EXPECT_EQ(result.GetError(), failure.GetError());
                        EXPECT_FALSE(op->IsCompleted());
                    }
                    const auto messages = rig.capture.Messages();
                    // The message depends on the commit alone; the alert suffix appears even when
                    // the failure was ignored.
                    if (committed) {
                        ASSERT_EQ(messages.size(), 1u);
                        EXPECT_EQ(messages[0].number, 0x0008025Cu);
                        EXPECT_EQ(messages[0].text, found + u" (in alert state)");
                    } else {
                        EXPECT_TRUE(messages.empty());
                    }
                }
            }
        }
    }
}

TEST_P(Handlers, RecogniserEndingWithoutAFailure)
{
    Rig rig(GetParam());
    const std::u16string found = u"found file system " + Str(rig.volume->GetIDAsString());
    struct Case {
        RecogniserOutcome outcome;
        bool committed;
        bool completes;
        const char16_t* message;  // null: none
    };
    // Only Recognised reports the volume, and the empty text means the message has no suffix.
    // NotRecognised completes silently even after a commit, and Continue leaves the operation open
    // for its next step.
    const Case cases[] = {
        {RecogniserOutcome::Recognised, true, true, u""},
        {RecogniserOutcome::NotRecognised, false, true, nullptr},
        {RecogniserOutcome::NotRecognised, true, true, nullptr},
        {RecogniserOutcome::Continue, true, false, nullptr},
        {RecogniserOutcome::Continue, false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "outcome " << static_cast<int>(c.outcome) << " committed " << c.committed);
        rig.capture.Clear();
        auto op = rig.NewOperation(2);
        op->m_committed = c.committed;
        // Set to show that the flag alone raises no alert: without a failure, volume and medium
        // stay clear.
        op->m_alert = true;
        const CStatus result = EndRecognition(*rig.fileSystem, *op, CStatus(), c.outcome, row().recogniser);
        EXPECT_TRUE(result.IsEmpty());
        EXPECT_EQ(op->IsCompleted(), c.completes);
        EXPECT_FALSE(rig.volume->IsAlert());
        EXPECT_TRUE(rig.Medium().GetAlertStatus().IsEmpty());
        const auto messages = rig.capture.Messages();
        if (c.message) {
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].number, 0x0008025Cu);
            EXPECT_EQ(messages[0].text, found + c.message);
        } else {
            EXPECT_TRUE(messages.empty());
        }
    }
}

// A recogniser run by the service from its first state to its end.
class RecogniserRun : public Handlers {
protected:
    // Keeps the operation alive after the run, so that tests can still read its completion and the
    // status of its last step.
    struct Result {
        CStatus answer;
        std::unique_ptr<TestOperation> op;
        std::vector<Capture::Message> messages;
        std::vector<CStatus> logged;  // the failures logged (a step that ended well while
                                      // the alert flag was set logs its empty status)
    };
    // The rig's drive must be scripted before this call, as the operation runs through its states
    // here.
    Result Run(Rig& rig, DWORD replica = 0)
    {
        Result result;
        result.op = rig.NewOperation(2, replica);
        result.answer = qz::RunOperation(*rig.fileSystem, *result.op);
        result.messages = rig.capture.Messages();
        for (const CStatus& status : rig.capture.Logged())
            if (status.IsFailure())
                result.logged.push_back(status);
        return result;
    }
};

// The full path: state 0 asks for the block size, state 1 reads block 0, state 2 commits and asks
// for the last written block, and state 3 updates the volume.
TEST_P(RecogniserRun, RecognisesAndReportsTheVolume)
{
    Rig rig(GetParam());
    const Result r = Run(rig);
    EXPECT_TRUE(r.answer.IsSuccess());
    EXPECT_TRUE(r.op->IsCompleted());
    EXPECT_TRUE(rig.fileSystem->IsRecognised());
    EXPECT_EQ(rig.volume->GetState(), CVolume::CState::Recognised);
    EXPECT_FALSE(rig.volume->IsAlert());
    // The result still owns the operation at this point, so the lock must already be gone before
    // the operation is destroyed.
    EXPECT_FALSE(rig.Medium().IsBusy());  // the deallocation lock ends with the operation
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].text, u"found file system " + Str(rig.volume->GetIDAsString()));
}

TEST_P(RecogniserRun, AnEndOfDataReadIsNotThisFormat)
{
    auto drive = std::make_shared<FakeDrive>();
    // Fails the read that state 1 starts. State 1 clears the alert flag before that, so the
    // failure seen in state 2 is ignored, and with nothing committed no message is sent.
    drive->readFailure = 0xC00007E2;
    Rig rig(GetParam(), drive);
    const Result r = Run(rig);
    EXPECT_TRUE(r.answer.IsSuccess());
    EXPECT_TRUE(r.op->IsCompleted());
    EXPECT_TRUE(r.op->m_stepStatus.IsIgnored());
    EXPECT_FALSE(rig.fileSystem->IsRecognised());
    EXPECT_FALSE(rig.volume->IsAlert());
    EXPECT_TRUE(rig.Medium().GetAlertStatus().IsEmpty());
    EXPECT_TRUE(r.messages.empty());
    EXPECT_TRUE(r.logged.empty());  // the alert flag was clear when the step ended
}

TEST_P(RecogniserRun, AFailureAfterTheCommitIsRecognisedInAlertState)
{
    auto drive = std::make_shared<FakeDrive>();
    // Fails the step that state 2 starts after it has committed and set the alert flag, so the
    // failure cannot pass as a foreign format.
    drive->lastBlockFailure = 0xC0001394;
    Rig rig(GetParam(), drive);
    const Result r = Run(rig);
    EXPECT_TRUE(r.answer.IsSuccess());
    EXPECT_TRUE(r.op->IsCompleted());
    EXPECT_TRUE(rig.volume->IsAlert());
    EXPECT_EQ(rig.Medium().GetAlertStatus().GetInternalErrorCode(), 0xC0001394u);
    // State 3 returns early on the failed step and never reaches the update of the volume's state.
    EXPECT_NE(rig.volume->GetState(), CVolume::CState::Recognised);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].text, u"found file system " + Str(rig.volume->GetIDAsString()) + u" (in alert state)");
    // The step ended while the alert flag was set: its status was logged.
    ASSERT_EQ(r.logged.size(), 1u);
    EXPECT_EQ(r.logged[0].GetInternalErrorCode(), 0xC0001394u);
}

TEST_P(RecogniserRun, AFailedFirstStepAlertsAsTheRowSays)
{
    auto drive = std::make_shared<FakeDrive>();
    // Fails the step started in state 0. State 1 then returns before it clears the alert flag,
    // which still has the value from the row.
    drive->probeFailure = 0xC0001394;
    Rig rig(GetParam(), drive);
    const Result r = Run(rig);
    EXPECT_TRUE(r.answer.IsSuccess());
    EXPECT_TRUE(r.op->IsCompleted());
    // The medium is alerted in each row, because this code does not mean a foreign format; only
    // the volume's alert differs between rows.
    EXPECT_EQ(rig.Medium().GetAlertStatus().GetInternalErrorCode(), 0xC0001394u);
    // The volume is put in alert when the alert flag was set in state 0 (the AXF
    // form: with every alerted medium).
    EXPECT_EQ(rig.volume->IsAlert(), row().alertInState0 || row().recogniser.everyFailureAlertsVolume);
    EXPECT_TRUE(r.messages.empty());
}

TEST_P(RecogniserRun, NoMediumIsIgnoredAndAnsweredWithoutCompleting)
{
    Rig rig(GetParam());
    // The rig has a medium for replica 0 only. State 0 returns its error before it sets the alert
    // flag, so the ending treats it as an ignored failure of the handler.
    const Result r = Run(rig, 1);
    EXPECT_EQ(r.answer.GetInternalErrorCode(), 0xC0000FA2u);
    EXPECT_TRUE(r.answer.IsIgnored());
    EXPECT_EQ(r.answer.GetError()->kind, CError::Kind::FileSystem);
    EXPECT_EQ(r.answer.GetError()->volumeID, rig.volume->GetID());
    // The replica is the first text here, as the volume's ID has a field of its own in this error.
    EXPECT_EQ(TextOf(r.answer), u"1");
    EXPECT_FALSE(r.op->IsCompleted());
    EXPECT_FALSE(rig.volume->IsAlert());
    EXPECT_TRUE(rig.Medium().GetAlertStatus().IsEmpty());
    EXPECT_TRUE(r.messages.empty());
}

// The first steps of analysers and readers.
TEST_P(Handlers, AnalyserAndReaderFrames)
{
    Rig rig(GetParam());
    const char* unit = row().fs.mainUnit;
    {
        auto op = rig.NewOperation(11);
        // Starts as a failure to show that a successful call clears the status it is given.
        CStatus status = Fail(0xC0001394);
        EXPECT_EQ(BeginAnalysisStep(*rig.fileSystem, *op, 4711, status, unit), &rig.Medium());
        EXPECT_TRUE(status.IsEmpty());
        EXPECT_TRUE(rig.Medium().IsBusy());
        const auto messages = rig.capture.Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].number, 0x40080263u);
        // This message carries a plain number, so it is checked by value; those of the readers
        // carry a text, which the capture copies as it arrives.
        EXPECT_EQ(messages[0].value, 4711u);
    }
    // The operation went out of scope with the block above, and its lock on the medium went with
    // it.
    EXPECT_FALSE(rig.Medium().IsBusy());
    for (const DWORD opcode : {7u, 8u}) {
        for (const bool lock : {false, true}) {
            rig.capture.Clear();
            // Created inside the loop, so the lock of one round is released before the next.
            // Otherwise opcode 8 without a lock would find the medium still busy from opcode 7.
            auto op = rig.NewOperation(opcode);
            CStatus status;
            // Both opcodes use the same frame: the opcode picks the message number, and the lock
            // argument alone decides whether the medium becomes busy.
            EXPECT_EQ(BeginRead(*rig.fileSystem, *op, CString(u"0/dir/file"), lock, status, unit), &rig.Medium());
            EXPECT_TRUE(status.IsEmpty());
            EXPECT_EQ(rig.Medium().IsBusy(), lock);
            const auto messages = rig.capture.Messages();
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_EQ(messages[0].number, opcode == 7 ? 0x00080261u : 0x00080268u);
            EXPECT_EQ(messages[0].text, u"0/dir/file");
        }
    }
    // No medium for the replica: 0xC0000FA2 with the volume's ID text and the replica.
    for (const bool analyser : {true, false}) {
        // Replica 3 has no medium. The reader is also asked to lock, which shows that a failed
        // start leaves the medium of replica 0 free.
        auto op = rig.NewOperation(analyser ? 11 : 7, 3);
        CStatus status;
        CMedium* medium = analyser ? BeginAnalysisStep(*rig.fileSystem, *op, 0, status, unit)
                                   : BeginRead(*rig.fileSystem, *op, CString(u"0/x"), true, status, unit);
        EXPECT_EQ(medium, nullptr);
        EXPECT_EQ(status.GetInternalErrorCode(), 0xC0000FA2u);
        // Unlike the recogniser's error, this one puts the volume's ID first among the texts and
        // the replica second.
        EXPECT_EQ(TextOf(status, 0), Str(rig.volume->GetIDAsString()));
        EXPECT_EQ(TextOf(status, 1), u"3");
        EXPECT_STREQ(status.GetError()->site.unit, unit);
        EXPECT_FALSE(rig.Medium().IsBusy());
    }
}

// The label of the row ends each test name, as in Rows/Handlers.MarkRecognised/Pallock.
INSTANTIATE_TEST_SUITE_P(Rows, Handlers, ::testing::ValuesIn(kPlugins), RowName);
// The derived fixture is a suite of its own and needs its own instantiation; it does not repeat
// the tests of Handlers.
INSTANTIATE_TEST_SUITE_P(Rows, RecogniserRun, ::testing::ValuesIn(kPlugins), RowName);

}  // namespace
