/*
 * Supplies do-nothing defaults: saving and loading touch no node and return a default status.
 */
#include "qzservice/Persistence.h"

CString CPersistable::GetTypeName() const
{
    return u"Persistable";
}

CStatus CPersistable::Save(CSystem*, CPersistanceEngine::CNode&)
{
    return CStatus();
}

CStatus CPersistable::Load(CSystem*, CPersistanceEngine::CNode&)
{
    return CStatus();
}
