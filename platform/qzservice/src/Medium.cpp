/*
 * Presents a shared tape drive as a medium. Questions about block sizes and boundaries go straight
 * to the drive, so they need a medium that was made with one. The name, the last written block and
 * the alert status belong to the medium itself and are read and changed under its mutex. That
 * mutex does not cover the calls to the drive.
 */
#include "qzservice/Medium.h"

// An attribute type of 0 means "not given": the drive's type is used, or 1 without a drive. The
// parameter has been moved from by then, so the initializer reads m_drive, which must therefore
// stay declared before m_attribute.
CMedium::CMedium(std::shared_ptr<CTapeDrive> drive, DWORD attributeType)
    : m_drive(std::move(drive)), m_attribute(attributeType ? attributeType : (m_drive ? m_drive->GetMediumType() : 1))
{
    // The drive's name is the starting name, taken once; SetName can replace it later.
    if (m_drive)
        m_name = m_drive->GetName();
}

CMedium::~CMedium() = default;

CStatus CMedium::GetMaximumBlockSize(DWORD& bytes) const
{
    bytes = m_drive->GetMaximumBlockSize();
    return CStatus();
}

CStatus CMedium::SetPhysicalBlockSize(DWORD bytes)
{
    m_drive->SetPhysicalBlockSize(bytes);
    return CStatus();
}

ULONGLONG CMedium::AdjustToPhysicalBlockBoundary(ULONGLONG position, bool up) const
{
    return m_drive->AdjustToPhysicalBlockBoundary(position, up);
}

DWORD CMedium::GetLogicalBlockSize() const
{
    return m_drive->GetLogicalBlockSize();
}

// The first argument is ignored and the block is stored as given, even when it is lower than the
// one before.
CStatus CMedium::SetLastWrittenBlock(DWORD, ULONGLONG block)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastWritten = block;
    return CStatus();
}

void CMedium::SetAlertStatus(const CStatus& status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_alertStatus = status;
}

CStatus CMedium::GetAlertStatus() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returned as a copy made under the lock, so the caller can use it while another thread sets a
    // new status.
    return m_alertStatus;
}

CString CMedium::GetName() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_name;
}

void CMedium::SetName(const CString& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_name = name;
    // Marks the name as given from outside, in contrast to the one that the constructor takes from
    // the drive.
    m_userNamed = true;
}
