// bench_catalogue [--count N] [--folder DIR] [--keep]
//
// Appends N catalogue extents named 0/dirNNN/subNN/fileNNNNNN.dat, in tape order, to
// a fresh list (their parent directories are made by the extents' insertion),
// commits, and prints the items per second, the directory count and the database
// size. The names are made before the clock starts; building each item, appending
// it and the final commit are timed, on the clock and in processor time (the
// latter is steadier on a busy machine); closing the list afterwards is timed on its
// own.
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CatExtent.h"
#include "CatalogueOrder.h"
#include "qzservice/Catalogue.h"
#include "tallyset/FileList.h"

namespace {

CString ExtentName(unsigned long i)
{
    char text[64];
    std::snprintf(text, sizeof text, "0/dir%03lu/sub%02lu/file%06lu.dat", i / 10000, (i / 100) % 100, i);
    return CString(text);
}

// Processor time of this process (user and system), in seconds.
double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

unsigned long long FileBytes(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0;
}

int Usage()
{
    std::fprintf(stderr, "usage: bench_catalogue [--count N] [--folder DIR] [--keep]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long count = 1000000;
    std::string folder;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--count") && i + 1 < argc) {
            char* end = nullptr;
            count = std::strtoul(argv[++i], &end, 10);
            if (!end || *end || count == 0)
                return Usage();
        } else if (!std::strcmp(argv[i], "--folder") && i + 1 < argc) {
            folder = argv[++i];
        } else if (!std::strcmp(argv[i], "--keep")) {
            keep = true;
        } else {
            return Usage();
        }
    }
    bool made = false;
    if (folder.empty()) {
        char pattern[] = "/tmp/bench-catalogue-XXXXXX";
        if (!mkdtemp(pattern)) {
            std::perror("mkdtemp");
            return 1;
        }
        folder = pattern;
        made = true;
    }
    const std::string path = folder + "/catalogue.db";
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");

    std::vector<CString> names;
    names.reserve(count);
    for (unsigned long i = 0; i < count; ++i)
        names.push_back(ExtentName(i));

    CFileListInternal list;
    DWORD error = list.Open(path, qz::AllocateCatalogueItem, true, &catalogue::kOrder);
    if (error) {
        std::fprintf(stderr, "open %s: error %u\n", path.c_str(), error);
        return 1;
    }
    const double cpuStart = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (unsigned long i = 0; i < count && !error; ++i) {
        CCatExtent extent(8ULL * i, names[i], 8, 0, 0, 1);
        error = list.Append(extent);
    }
    if (!error)
        error = list.Commit();
    const auto stop = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds() - cpuStart;
    if (error) {
        std::fprintf(stderr, "append: error %u\n", error);
        return 1;
    }
    const ULONGLONG items = list.GetCount();
    // Closing moves what the log still holds into the database; shown on its own.
    const auto closeStart = std::chrono::steady_clock::now();
    error = list.Close();
    const double closeSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - closeStart).count();
    if (error) {
        std::fprintf(stderr, "close: error %u\n", error);
        return 1;
    }

    const double seconds = std::chrono::duration<double>(stop - start).count();
    const unsigned long long bytes = FileBytes(path) + FileBytes(path + "-wal");
    std::printf("extents      %lu\n", count);
    std::printf("directories  %llu\n", static_cast<unsigned long long>(items - count));
    std::printf("items        %llu\n", static_cast<unsigned long long>(items));
    std::printf("seconds      %.3f\n", seconds);
    std::printf("items/s      %.0f\n", static_cast<double>(items) / seconds);
    std::printf("cpu seconds  %.3f (%.0f items per processor second)\n", cpu, static_cast<double>(items) / cpu);
    std::printf("close        %.3f seconds\n", closeSeconds);
    std::printf("database     %.1f MiB (%s)\n", static_cast<double>(bytes) / (1024.0 * 1024.0), path.c_str());
    if (!keep) {
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-wal");
        std::filesystem::remove(path + "-shm");
        if (made)
            std::filesystem::remove(folder);
    }
    return 0;
}
