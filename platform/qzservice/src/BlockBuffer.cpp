// Stub: replaced by the real implementation.
#include "qzservice/BlockBuffer.h"

CBlockBuffer::CBlockBuffer(CSystem*, DWORD recordLength, DWORD mediumBlockLength, DWORD transferLength, void*)
    : m_recordLength(recordLength), m_mediumBlockLength(mediumBlockLength), m_transferLength(transferLength) {}
CBlockBuffer::~CBlockBuffer() { Clear(); }
CStatus CBlockBuffer::Append(void*, DWORD, CMedium*) { return CStatus(); }
CStatus CBlockBuffer::AppendMemory(DWORD, CMedium*) { return CStatus(); }
CStatus CBlockBuffer::Append(CFragmentFile*, CMedium*, bool) { return CStatus(); }
CStatus CBlockBuffer::Append(CStream*) { return CStatus(); }
CStatus CBlockBuffer::GetData(BYTE*& data, DWORD& length) { data = m_data; length = m_dataLength; return CStatus(); }
void CBlockBuffer::ReleaseData() {}
void CBlockBuffer::Clear() {}
CStatus CBlockBuffer::GetByteCount(ULONGLONG& bytes) const { bytes = 0; return CStatus(); }
CFragmentFile* CBlockBuffer::GetFragmentFile() const { return m_target; }
CStream* CBlockBuffer::GetStream() const { return m_stream; }
bool CBlockBuffer::HasDestination() const { return false; }
ULONGLONG CBlockBuffer::DestinationWants(ULONGLONG) const { return 0; }
void CBlockBuffer::BeginRead(ULONGLONG) {}
CStatus CBlockBuffer::Deliver(const BYTE*, std::size_t) { return CStatus(); }
