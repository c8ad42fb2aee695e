// The count of allocations still to fail on the calling thread, which tests set (through
// qzfs::CFailingAllocations) to see what a failed allocation does. It lives in the
// service library, which the program loads at its start, so that no plug-in holds
// thread-local storage of its own: a library loaded later keeps its thread-local
// variables in dynamic TLS, which the leak checker of the sanitizer build cannot walk
// once two such plug-ins are loaded.
#pragma once

namespace qz {

int& FailingAllocationCount();

}  // namespace qz
