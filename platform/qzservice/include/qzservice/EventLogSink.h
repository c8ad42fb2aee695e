// Where the event log's entries go: the host installs its sinks.
#pragma once

#include <functional>
#include <vector>

#include "mfc/CString.h"
#include "qzservice/Status.h"

namespace qz {

using StatusSink = std::function<void(const CStatus&)>;
using LogMessageSink = std::function<void(DWORD code, const std::vector<CString>& texts)>;

void SetEventLogSinks(StatusSink statusSink, LogMessageSink messageSink);

}  // namespace qz
