// Runs an operation of a file system to its end.
//
// The handler of the operation's opcode is entered in the operation's state until
// the operation completes or the handler answers a failure without completing. A
// drive step that a handler starts is performed on the runner's own thread once the
// handler has returned (the runner would wait for it anyway, so no other thread is
// woken for it); it writes its out values and the file system's OperationCompleted
// sees the step's status as it ends. When that answers false and the step failed,
// the operation ends with that failure and the handler is not entered again. A
// handler that answers a failure after starting a step ends the operation once the
// step is over, so no operation is ever dropped while a step is pending. Exceptions
// that leave a handler end the operation as failures.
//
// Operations on other threads run at the same time; the volume lets one step at a
// time use its drive.
//
// A stop request (a user's interrupt) ends every operation at its next drive step:
// the step is not performed, the file system's OperationCompleted sees it fail with
// ERROR_OPERATION_ABORTED, and the operation ends with that status.
#pragma once

#include "qzservice/ArchiveFileSystem.h"

namespace qz {

CStatus RunOperation(CArchiveFileSystem& fileSystem, CArchiveFileSystemOperation& operation);

// The process's stop request; RequestStop may be called from a signal handler.
void RequestStop();
bool StopRequested();
void ClearStopRequest();

}  // namespace qz
