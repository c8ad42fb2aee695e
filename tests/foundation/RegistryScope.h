// Tests that need "no registry yet": the process-wide registry pointer is saved and
// cleared before the test and restored after it, and what the test registered is
// freed (nothing else ever frees registry entries).
#pragma once

#include <gtest/gtest.h>

#include <set>

#include "qzservice/ArchiveFileSystem.h"
#include "qzservice/Factory.h"

class RegistryScope : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_saved = CFactory<CArchiveFileSystem>::Factory;
        CFactory<CArchiveFileSystem>::Factory = nullptr;
    }
    void TearDown() override
    {
        if (auto* registry = CFactory<CArchiveFileSystem>::Factory) {
            const std::set<CFactory<CArchiveFileSystem>::Instance*> entries(registry->Entries().begin(),
                                                                         registry->Entries().end());
            for (auto* entry : entries)
                delete entry;
            delete registry;
        }
        CFactory<CArchiveFileSystem>::Factory = m_saved;
    }

private:
    CFactory<CArchiveFileSystem>* m_saved = nullptr;
};
