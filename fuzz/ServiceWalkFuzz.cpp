// A plug-in's whole walk through the service: its tape recognised, catalogued, every
// catalogued file restored and read in parts, on a tape image made from the fuzzer's
// bytes (see ServiceWalk.h for the input and the properties checked). Every walk
// target is this file with one plug-in compiled in; each plug-in's only export is its
// registration.

#include <cstdint>

#include "ServiceWalk.h"

extern "C" DWORD RegisterFactory0728();

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qzfuzz::StartServiceWalk(RegisterFactory0728);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qzfuzz::RunServiceWalk(data, size);
    return 0;
}
