// The service in this process, over a catalogue folder that the programs also use:
// for what the programs do not show (identity slots, part reads of several extents,
// a next volume the system no longer has).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PallockTestSupport.h"
#include "ServiceHost.h"
#include "qzservice/OperationRunner.h"

namespace pallocktest {

inline DWORD CodeOf(const CStatus& status)
{
    return status.GetError() ? status.GetError()->code : 0;
}

// The service in this process, over the same catalogue folder as the program.
class InProcess {
public:
    explicit InProcess(const std::string& catalogues)
    {
        UseFixedLocale();
        qzhost::HostOptions options;
        options.pluginFolder = BinFolder();
        options.catalogueFolder = catalogues;
        const CStatus status = m_host.Start(options);
        EXPECT_TRUE(status.IsSuccess()) << qzhost::Output::Describe(status);
    }
    qzhost::ServiceHost& operator*() { return m_host; }
    qzhost::ServiceHost* operator->() { return &m_host; }

    qzhost::MountedTape* MountKnown(const std::string& image)
    {
        CStatus status;
        qzhost::MountedTape* tape = m_host.MountKnown(image, status);
        EXPECT_TRUE(tape && status.IsSuccess()) << image << ": " << qzhost::Output::Describe(status);
        return status.IsSuccess() ? tape : nullptr;
    }

    // A part read into memory.
    std::vector<BYTE> ReadPart(qzhost::MountedTape& tape, const std::string& name, ULONGLONG offset,
                               ULONGLONG length, CStatus& status)
    {
        std::FILE* out = std::tmpfile();
        status = m_host.ReadPart(tape, name, offset, length, out);
        std::vector<BYTE> bytes;
        std::rewind(out);
        for (int c; (c = std::fgetc(out)) != EOF;)
            bytes.push_back(static_cast<BYTE>(c));
        std::fclose(out);
        return bytes;
    }

    // Runs one operation of the tape's file system, set up by the caller.
    CStatus RunOperation(qzhost::MountedTape& tape, DWORD opcode,
                         const std::function<void(CArchiveFileSystemOperation&)>& setUp)
    {
        std::unique_ptr<CArchiveFileSystemOperation> op(
            tape.fileSystem->CreateOperation(CPriority(), CResourceAffinity(), tape.volume, nullptr));
        op->Opcode = opcode;
        op->SetReplicaIndex(0);
        setUp(*op);
        return qz::RunOperation(*tape.fileSystem, *op);
    }

    // The identity that the analysis wrote into the catalogue for replica 0.
    std::string Identity(qzhost::MountedTape& tape)
    {
        BYTE header[2096] = {};
        EXPECT_EQ(tape.volume->GetCatalogue().GetUserHeader(header, sizeof header), 0u);
        const char* slot = reinterpret_cast<const char*>(header + 88);
        const std::string text(slot, strnlen(slot, 48));
        for (std::size_t i = text.size(); i < 48; ++i)
            EXPECT_EQ(slot[i], 0) << "the identity is not zero padded";
        return text;
    }

private:
    qzhost::Output m_output{qzhost::Output::Quiet};
    qzhost::ServiceHost m_host{m_output};
};

}  // namespace pallocktest
