// Runs an operation of a file system to its end.
//
// The handler of the operation's opcode is entered in the operation's state until
// the operation completes or the handler answers a failure without completing. A
// drive step that a handler starts runs on its volume's drive thread after the
// handler has returned; the file system's OperationCompleted sees the step's status
// there. When it answers false and the step failed, the operation ends with that
// failure and the handler is not entered again. A handler that answers a failure
// after starting a step ends the operation once the step is over, so no operation is
// ever dropped while a step is pending. Exceptions that leave a handler end the
// operation as failures.
#pragma once

#include "qzservice/ArchiveFileSystem.h"

namespace qz {

CStatus RunOperation(CArchiveFileSystem& fileSystem, CArchiveFileSystemOperation& operation);

}  // namespace qz
