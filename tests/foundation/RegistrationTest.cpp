// Registration of file-system classes, creation through the registry entry, the
// trace name and the description record.
#include <cstring>
#include <thread>

#include "Allocation.h"
#include "FoundationHarness.h"
#include "RegistryScope.h"

using namespace fdn;

namespace {

using Registry = CFactory<CArchiveFileSystem>;

// Quistor's export: the ISO class under "AXF", then the legacy class under "PRE-AXF",
// each with its own entry pointer; the first failure ends the call.
Registry::Instance* s_axfEntry = nullptr;
// Static, so that a repeated RegisterQuistor call sees which of its two classes is already
// registered.
Registry::Instance* s_preAxfEntry = nullptr;

DWORD RegisterQuistor()
{
    using Axf = TestFS<Plugin::QuistorAXF>;
    using PreAxf = TestFS<Plugin::QuistorPreAXF>;
    // Zero means registered, now or earlier. Any other answer is returned at once, so the legacy
    // class is not reached.
    if (const DWORD answer = RegisterFileSystemClass<Axf>(s_axfEntry, Axf::TypeName()))
        return answer;
    return RegisterFileSystemClass<PreAxf>(s_preAxfEntry, PreAxf::TypeName());
}

// Lists the registered names in registration order, duplicates included. It reads through the
// registry pointer without a check, so a registry must exist.
std::vector<std::u16string> Names()
{
    std::vector<std::u16string> names;
    for (const CString& name : Registry::Factory->Names())
        names.push_back(Str(name));
    return names;
}

// Adds the two static entry pointers to what is reset between tests. The base class deletes the
// registered entries, and a pointer left set would make the next RegisterQuistor call skip that
// class.
class Registration : public RegistryScope {
protected:
    void TearDown() override
    {
        s_axfEntry = nullptr;
        s_preAxfEntry = nullptr;
        RegistryScope::TearDown();
    }
};

// The guard against registering twice is the caller's entry pointer: once it is set, the call
// answers 0 and adds nothing. An entry's key is its own address, which is why FindByKey takes the
// entry pointer.
TEST_F(Registration, ASecondCallAnswersZeroAndLeavesTheRegistryAlone)
{
    Registry::Instance* entry = nullptr;
    ASSERT_EQ(RegisterFileSystemClass<TestFS<Plugin::Pallock>>(entry, TestFS<Plugin::Pallock>::TypeName()), 0u);
    ASSERT_NE(Registry::Factory, nullptr);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->m_key, entry);
    Registry* registry = Registry::Factory;

    EXPECT_EQ(RegisterFileSystemClass<TestFS<Plugin::Pallock>>(entry, TestFS<Plugin::Pallock>::TypeName()), 0u);
    EXPECT_EQ(Registry::Factory, registry);
    ASSERT_EQ(registry->Entries().size(), 1u);
    EXPECT_EQ(registry->Entries()[0], entry);
    EXPECT_EQ(Names(), std::vector<std::u16string>{u"GenericTar"});
    EXPECT_EQ(registry->FindByName(u"GenericTar"), entry);
    EXPECT_EQ(registry->FindByKey(entry), entry);
}

// Names need not be unique. All three classes are listed in order, but a lookup by name returns
// the earliest match, so the second "RawTape" can be reached only by its key.
TEST_F(Registration, TheFirstClassUnderANameKeepsItAndCaseMatters)
{
    // Two plug-ins that register "RawTape", and a third class under "RAWTAPE".
    Registry::Instance* first = nullptr;
    Registry::Instance* second = nullptr;
    Registry::Instance* upper = nullptr;
    ASSERT_EQ(RegisterFileSystemClass<TestFS<Plugin::Brellin>>(first, CString(u"RawTape")), 0u);
    ASSERT_EQ(RegisterFileSystemClass<TestFS<Plugin::Mortel>>(second, CString(u"RawTape")), 0u);
    ASSERT_EQ(RegisterFileSystemClass<TestFS<Plugin::Surrand>>(upper, CString(u"RAWTAPE")), 0u);

    const Registry& registry = *Registry::Factory;
    EXPECT_EQ(registry.Entries(), (std::vector<Registry::Instance*>{first, second, upper}));
    EXPECT_EQ(Names(), (std::vector<std::u16string>{u"RawTape", u"RawTape", u"RAWTAPE"}));
    EXPECT_EQ(registry.FindByName(u"RawTape"), first);
    EXPECT_EQ(registry.FindByName(u"RAWTAPE"), upper);
    EXPECT_EQ(registry.FindByKey(second), second);

    // Each entry creates its own class.
    CSystem system;
    // The class made comes from the entry's template argument and not from the registered name:
    // this entry is listed as "RawTape" but makes the Mortel class, whose format name is "Diva".
    std::unique_ptr<CArchiveFileSystem> made(second->Create(&system));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(Str(made->GetFormatName()), u"Diva");
}

TEST_F(Registration, QuistorStopsAtTheFirstFailedAllocationAndLaterRegistersWhatIsMissing)
{
    {
        // One failure is armed and the AXF registration uses it up. Had the call gone on to
        // "PRE-AXF", that allocation would have succeeded and left a registry behind, which the
        // null check below would catch.
        qzfs::CFailingAllocations fail(1);
        EXPECT_EQ(RegisterQuistor(), 14u);
    }
    EXPECT_EQ(Registry::Factory, nullptr);  // "PRE-AXF" was not tried
    EXPECT_EQ(s_axfEntry, nullptr);

    EXPECT_EQ(RegisterQuistor(), 0u);
    EXPECT_EQ(Names(), (std::vector<std::u16string>{u"AXF", u"PRE-AXF"}));
    EXPECT_EQ(Registry::Factory->Entries(), (std::vector<Registry::Instance*>{s_axfEntry, s_preAxfEntry}));

    // With both entry pointers set, a third call finds nothing to do and the list stays at two.
    EXPECT_EQ(RegisterQuistor(), 0u);
    EXPECT_EQ(Registry::Factory->Entries().size(), 2u);
}

TEST_F(Registration, QuistorRetriesOnlyTheClassWhoseEntryFailed)
{
    using Axf = TestFS<Plugin::QuistorAXF>;
    // Registers through the same static pointer that RegisterQuistor uses, so that its first step
    // has nothing left to allocate and the armed failure below falls on "PRE-AXF".
    ASSERT_EQ(RegisterFileSystemClass<Axf>(s_axfEntry, Axf::TypeName()), 0u);
    Registry::Instance* axf = s_axfEntry;

    {
        qzfs::CFailingAllocations fail(1);
        EXPECT_EQ(RegisterQuistor(), 14u);
    }
    EXPECT_EQ(s_preAxfEntry, nullptr);
    EXPECT_EQ(Names(), std::vector<std::u16string>{u"AXF"});

    EXPECT_EQ(RegisterQuistor(), 0u);
    // The retry must keep the old AXF entry; a new one would change the pointer and list the name
    // twice.
    EXPECT_EQ(s_axfEntry, axf);
    EXPECT_EQ(Names(), (std::vector<std::u16string>{u"AXF", u"PRE-AXF"}));
}

TEST_F(Registration, CreateAnswersNullWhenMemoryRunsOut)
{
    // An entry can create file systems without being registered, so this test needs no registry
    // call.
    CSystem system;
    CInstance<TestFS<Plugin::Mortel>> entry;
    {
        // The failure is this thread's: another thread allocates as usual meanwhile.
        qzfs::CFailingAllocations fail(1);
        std::thread([&] {
            std::unique_ptr<CArchiveFileSystem> other(entry.Create(&system));
            EXPECT_NE(other, nullptr);
        }).join();
        // Still 1: the other thread's creation did not use up the failure armed here, so the next
        // creation on this thread meets it.
        EXPECT_EQ(fail.Remaining(), 1);
        EXPECT_EQ(entry.Create(&system), nullptr);
    }
    std::unique_ptr<CArchiveFileSystem> made(entry.Create(&system));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetServiceSystem(), &system);
    EXPECT_EQ(made->GetMediumType().GetValue(), CTapeMedium::Type().GetValue());
}

// The trace name is registered by the first creation whose allocation succeeds,
// once per process, even when the construction then throws.
TEST(TraceName, TheFirstSuccessfulAllocationRegistersItOnce)
{
    // The flag lasts for the whole process, and an earlier test may already have created this
    // class. Without the reset no name would be registered here.
    TestFS<Plugin::Pallock>::TraceName().m_registered = false;
    CSystem system;
    CInstance<TestFS<Plugin::Pallock>> entry;

    {
        qzfs::CFailingAllocations fail(1);
        EXPECT_EQ(entry.Create(&system), nullptr);
    }
    EXPECT_TRUE(system.GetTraceNames().empty());

    // Nothing in this test clears the flag, yet the creations below must succeed, so it has to
    // apply to a single construction.
    g_throwOnConstruct = true;
    EXPECT_THROW(entry.Create(&system), std::runtime_error);
    // The name is there although no object came out: registration happens between the allocation
    // and the constructor's throw.
    ASSERT_EQ(system.GetTraceNames().size(), 1u);
    EXPECT_EQ(system.GetTraceNames()[0], CStringA("GenericTAR"));

    std::unique_ptr<CArchiveFileSystem> a(entry.Create(&system));
    CSystem other;
    std::unique_ptr<CArchiveFileSystem> b(entry.Create(&other));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(system.GetTraceNames().size(), 1u);
    // The registered flag belongs to the class and not to the system, so a second system in the
    // same process gets no name.
    EXPECT_TRUE(other.GetTraceNames().empty());
}

TEST(TraceName, QuistorSharesOneNameAndTheLegacyPlugInsEachRegisterTheirOwn)
{
    // Six classes share five trace records, because both Quistor classes use the same one. All are
    // cleared, since earlier tests may have set them.
    for (int i = 0; i < 5; ++i)
        Traces()[i].m_registered = false;
    CSystem system;
    std::vector<std::unique_ptr<CArchiveFileSystem>> made;
    made.emplace_back(CInstance<TestFS<Plugin::Pallock>>().Create(&system));
    made.emplace_back(CInstance<TestFS<Plugin::QuistorAXF>>().Create(&system));
    made.emplace_back(CInstance<TestFS<Plugin::QuistorPreAXF>>().Create(&system));
    made.emplace_back(CInstance<TestFS<Plugin::Brellin>>().Create(&system));
    made.emplace_back(CInstance<TestFS<Plugin::Surrand>>().Create(&system));
    made.emplace_back(CInstance<TestFS<Plugin::Mortel>>().Create(&system));
    // Six creations give five names: "AXF" appears once for two classes, while "LegacyFS" appears
    // three times because three records carry the same text.
    EXPECT_EQ(system.GetTraceNames(), (std::vector<CStringA>{"GenericTAR", "AXF", "LegacyFS", "LegacyFS", "LegacyFS"}));
    EXPECT_EQ(TestFS<Plugin::Brellin>::TraceName().GetTraceName(), CStringA("LegacyFS"));
}

TEST(TraceName, AFailedRegistrationIsLoggedAndNeverTriedAgain)
{
    TestFS<Plugin::Surrand>::TraceName().m_registered = false;
    CSystem system;
    // Must be in place before the first creation, which is when the failed registration is logged.
    Capture capture(system);
    int calls = 0;
    // Counts the attempts and refuses each one. Two creations with one call show that the flag is
    // set even when the registration fails.
    system.SetTraceHandler([&calls](const CTraceLoggable&) {
        ++calls;
        return Fail(0xC0001390);
    });
    CInstance<TestFS<Plugin::Surrand>> entry;
    std::unique_ptr<CArchiveFileSystem> a(entry.Create(&system));
    std::unique_ptr<CArchiveFileSystem> b(entry.Create(&system));
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(calls, 1);
    const auto logged = capture.Logged();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].GetInternalErrorCode(), 0xC0001390u);
}

// The description record.

constexpr std::size_t kRecordSize = 512;
// A non-zero filler, so that a field written as 0 can be told from one that was not written.
constexpr BYTE kFill = 0xAA;

// Reads a name field of 64 UTF-16 units, that is 128 bytes, up to its terminator. A field without
// a terminator gives a marker text, so the comparison fails instead of reading on into the next
// field. Copying by memcpy avoids any alignment demand on the byte buffer.
std::u16string FieldText(const BYTE* record, std::size_t offset)
{
    std::u16string text;
    for (std::size_t i = 0; i < 64; ++i) {
        char16_t c;
        std::memcpy(&c, record + offset + 2 * i, 2);
        if (c == 0)
            return text;
        text.push_back(c);
    }
    return u"<unterminated>";
}

DWORD Word(const BYTE* record, std::size_t offset)
{
    DWORD value;
    std::memcpy(&value, record + offset, 4);
    return value;
}

// The key is a pointer at the very start of the record, compared with an entry's address.
void* Key(const BYTE* record)
{
    void* key;
    std::memcpy(&key, record, sizeof key);
    return key;
}

// Checks the half-open range from "from" up to but not including "to", so a field's end offset can
// be passed as the next start.
bool Untouched(const BYTE* record, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        if (record[i] != kFill)
            return false;
    return true;
}

class Description : public RegistryScope, public ::testing::WithParamInterface<Plugin> {};

// The offsets follow from the field sizes: type name at 8, display name at 8 + 128 = 136, three
// 4-byte words from 136 + 128 = 264, a last text at 276, and the end at 276 + 128 = 404. Bytes
// from 404 on must keep the filler.
TEST_P(Description, FillsTheRecordAndFindsItsKey)
{
    CSystem system;
    std::unique_ptr<CArchiveFileSystem> fileSystem = MakeFileSystem(GetParam(), &system);
    const PluginRow& row = Row(GetParam());

    BYTE record[kRecordSize];
    // The unregistered pass has to come first, because a registration made in the loop stays until
    // TearDown.
    for (const bool registered : {false, true}) {
        Registry::Instance* entry = nullptr;
        if (registered) {
            // Another class registered first under a different name does not matter.
            Registry::Instance* other = nullptr;
            ASSERT_EQ(RegisterFileSystemClass<TestFS<Plugin::Pallock>>(other, CString(u"Other")), 0u);
            // Pallock is registered here for every row, under the row's type name: the description
            // finds its key by name, whatever class the entry creates.
            ASSERT_EQ(RegisterFileSystemClass<TestFS<Plugin::Pallock>>(entry, CString(row.typeName)), 0u);
        }
        std::memset(record, kFill, sizeof record);
        const CStatus status = fileSystem->DescribeFileSystem(5, record);
        EXPECT_TRUE(status.IsEmpty());
        EXPECT_EQ(Key(record), registered ? static_cast<void*>(entry) : nullptr);
        EXPECT_EQ(FieldText(record, 8), row.typeName);
        EXPECT_EQ(FieldText(record, 136), row.displayName);
        EXPECT_EQ(Word(record, 264), 2u);  // the tape medium type
        // Some rows report a fixed 1; for the others the word must match what FilesysEnabled
        // answers for the same object.
        EXPECT_EQ(Word(record, 268), row.fs.enabled == FileSystemRow::Enabled::One ? 1u : fileSystem->FilesysEnabled(false));
        EXPECT_EQ(Word(record, 272), 0u);
        EXPECT_EQ(FieldText(record, 276), u"0");
        EXPECT_TRUE(Untouched(record, 404, kRecordSize));
    }
    EXPECT_EQ(Str(fileSystem->GetFormatName()), row.typeName);
}

INSTANTIATE_TEST_SUITE_P(Rows, Description, ::testing::ValuesIn(kPlugins), RowName);

// A name of 64 characters does not fit its field with the terminator: the copy fails
// with an operating-system error and the fields after it keep what was there.
TEST(DescriptionNames, ANameThatDoesNotFitStopsTheRecord)
{
    // 63 characters and the terminator fill the 64 units exactly; 64 characters leave no room for
    // it.
    const CString fits(u'n', 63);
    const CString tooLong(u'n', 64);
    struct Case {
        CString type;
        CString display;
        bool ok;
        std::size_t untouchedFrom;  // the first field left alone
    };
    const Case cases[] = {
        {fits, fits, true, 404},
        {tooLong, CString(u"Display"), false, 136},
        {CString(u"Type"), tooLong, false, 264},
    };
    // This test has no RegistryScope fixture, so it sets the registry aside itself. With no
    // registry the key must come out null.
    const Registry* saved = Registry::Factory;
    Registry::Factory = nullptr;
    for (const Case& c : cases) {
        BYTE record[kRecordSize];
        std::memset(record, kFill, sizeof record);
        const CStatus status = qzfs::DescribeFileSystem(record, c.type, c.display, 2, 1, 0, "Mortel");
        EXPECT_EQ(status.IsSuccess(), c.ok);
        // The buffer was filled with 0xAA, so a null key proves that the key is written before the
        // names, even when a name then fails.
        EXPECT_EQ(Key(record), nullptr);
        if (!c.ok) {
            ASSERT_NE(status.GetError(), nullptr);
            EXPECT_EQ(status.GetError()->kind, CError::Kind::OsError);
            EXPECT_NE(status.GetError()->osError, 0u);
            // The unit name passed as the last argument comes back in the error's site, which
            // tells whose description failed.
            EXPECT_STREQ(status.GetError()->site.unit, "Mortel");
        } else {
            EXPECT_EQ(FieldText(record, 8), Str(fits));
            EXPECT_EQ(FieldText(record, 136), Str(fits));
        }
        EXPECT_TRUE(Untouched(record, c.untouchedFrom, kRecordSize));
    }
    Registry::Factory = const_cast<Registry*>(saved);
}

}  // namespace
