/*
 * Forks a child that exits at once, and reaps it before returning its ID.
 */
#include "EndedProcess.h"

#include <sys/wait.h>
#include <unistd.h>

namespace qztest {

pid_t EndedProcess()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

}  // namespace qztest
