// The ID of a process that has ended: for what tells a running process from a gone one
// by its ID (no process has it until the system gives it out again).
#pragma once

#include <sys/types.h>

namespace qztest {

pid_t EndedProcess();

}  // namespace qztest
