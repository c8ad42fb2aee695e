// A registry whose lists or maps cannot grow: the exception leaves the registration,
// the class stays unregistered until a later call, and the registry never keeps a
// pointer to a freed entry.
//
// This test program replaces the global allocation functions so that a test can make
// the n-th allocation from now throw and can see which blocks are freed. Unarmed,
// they are plain malloc and free.
#include <cstdlib>
#include <new>

#include "FoundationHarness.h"
#include "RegistryScope.h"

namespace {

int g_allocationsUntilFailure = -1;  // -1: never fail
bool g_trackFrees = false;
void* g_freed[256];
int g_freedCount = 0;

void* Allocate(std::size_t size)
{
    if (g_allocationsUntilFailure == 0) {
        g_allocationsUntilFailure = -1;
        throw std::bad_alloc();
    }
    if (g_allocationsUntilFailure > 0)
        --g_allocationsUntilFailure;
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void Free(void* p)
{
    if (p && g_trackFrees && g_freedCount < 256)
        g_freed[g_freedCount++] = p;
    std::free(p);
}

bool WasFreed(const void* p)
{
    for (int i = 0; i < g_freedCount; ++i)
        if (g_freed[i] == p)
            return true;
    return false;
}

}  // namespace

void* operator new(std::size_t size)
{
    return Allocate(size);
}
void* operator new[](std::size_t size)
{
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept
{
    Free(p);
}
void operator delete[](void* p) noexcept
{
    Free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    Free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    Free(p);
}

namespace {

using Registry = CFactory<CArchiveFileSystem>;

class RegistryGrowth : public RegistryScope {};

// Every allocation of the registration fails in turn, one per attempt, until an
// attempt gets through. Some attempts fail after the entry list has taken the entry.
TEST_F(RegistryGrowth, AFailedRegistrationLeavesNoDanglingEntry)
{
    Registry::Factory = new Registry();
    const CString& name = fdn::TestFS<fdn::Plugin::Brellin>::TypeName();
    Registry::Instance* entry = nullptr;
    int listedFailures = 0;
    // allocations: how many allocations succeed before one throws.
    for (int allocations = 1; allocations < 40 && !entry; ++allocations) {
        g_freedCount = 0;
        g_trackFrees = true;
        g_allocationsUntilFailure = allocations;
        bool threw = false;
        try {
            RegisterFileSystemClass<fdn::TestFS<fdn::Plugin::Brellin>>(entry, name);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        g_allocationsUntilFailure = -1;
        g_trackFrees = false;
        if (!threw)
            continue;
        EXPECT_EQ(entry, nullptr);
        for (Registry::Instance* listed : Registry::Factory->Entries()) {
            EXPECT_FALSE(WasFreed(listed)) << "after failing allocation " << allocations;
            ++listedFailures;
        }
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_GT(listedFailures, 0);  // the case that matters did happen
    EXPECT_EQ(Registry::Factory->FindByName(u"RawTape"), entry);
    EXPECT_EQ(Registry::Factory->Entries().back(), entry);

    // The kept entries still work.
    CSystem system;
    for (Registry::Instance* listed : Registry::Factory->Entries()) {
        std::unique_ptr<CArchiveFileSystem> made(listed->Create(&system));
        EXPECT_NE(made, nullptr);
    }
}

}  // namespace
