#include "Allocation.h"

namespace qzfs {

int& CFailingAllocations::Count()
{
    // Every plug-in holds this count. In the static TLS block it is reached without
    // __tls_get_addr, whose blocks LeakSanitizer (GCC 12 with glibc 2.36) misreads, and
    // crashes on at exit, once two loaded plug-ins have one each.
    __attribute__((tls_model("initial-exec"))) thread_local int count = 0;
    return count;
}

}  // namespace qzfs
