// Stub: replaced by the real implementation.
#include "qzservice/Fragments.h"

CStatus CUserGeneration::GetFileSize(ULONGLONG& bytes) const { bytes = m_fileSize; return CStatus(); }
CUserFragment::CUserFragment(const std::string& folder, const CFileName& name) : m_folder(folder) { m_catalogueName = name; }
CUserFragment::~CUserFragment() = default;
CStatus CUserFragment::ConstructFromCatalogue(const CFileName&, const CCatalogueItem*) { return CStatus(); }
CStatus CUserFragment::ComputeFragmentFileSize(ULONGLONG& bytes) const { bytes = m_fileSize; return CStatus(); }
CFileName CUserFragment::GetArchiveFileName(bool) const { return m_catalogueName; }
void CUserFragment::Open(CStatus&, bool, DWORD, DWORD) {}
void CUserFragment::SetSize(CStatus&, ULONGLONG) {}
void CUserFragment::SetModificationTime(CStatus&, ULONGLONG) {}
void CUserFragment::ReportStatus(CStatus&, DWORD, DWORD, void*, void*, bool) {}
CStatus CUserFragment::WriteAt(ULONGLONG, const BYTE*, std::size_t) { return CStatus(); }
CStatus CUserFragment::Finish(const CStatus& outcome) { return outcome; }
CStatus CUserFragment::ConfinePath(const std::string&, const CFileName&, std::string&) { return CStatus(); }
CCorvaneFragmentImpl::CCorvaneFragmentImpl(const CFileName& name, DWORD a, DWORD b, DWORD c, ULONGLONG offset,
                                           ULONGLONG length, std::FILE* output)
    : m_name(name), m_keyA(a), m_keyB(b), m_keyC(c), m_offset(offset), m_length(length), m_next(offset), m_output(output) {}
void CCorvaneFragmentImpl::SetSize(ULONGLONG bytes) { m_size = bytes; }
CStatus CCorvaneFragmentImpl::WriteAt(ULONGLONG, const BYTE*, std::size_t) { return CStatus(); }
ULONGLONG CCorvaneFragmentImpl::GetWantedEnd() const { return m_offset + m_length; }
