// The three record keys that, with a file's catalogue name, select its catalogue
// records. The service's calls take them one by one; the plug-ins pass them as one.
#pragma once

#include "qzservice/Fragments.h"

struct RecordKeys {
    DWORD a = 0;
    DWORD b = 0;
    DWORD c = 0;

    // The keys a fragment holds until the service enters it.
    static constexpr RecordKeys Unentered() { return {0, 0xFFFFFFFFu, 0xFFFFFFFFu}; }

    static RecordKeys Of(const CArchiveFileFragment& fragment)
    {
        return {fragment.m_keyA, fragment.m_keyB, fragment.m_keyC};
    }
    static RecordKeys Of(const CUserFile& file) { return {file.GetKeyA(), file.GetKeyB(), file.GetKeyC()}; }
    static RecordKeys Of(const CCorvaneFragmentImpl& fragment)
    {
        return {fragment.GetKeyA(), fragment.GetKeyB(), fragment.GetKeyC()};
    }

    bool operator==(const RecordKeys&) const = default;
};
