// A few threads that do the file-system work of a restore (making the files, writing
// their bytes, setting their times, closing them or removing them) while the thread
// that reads the tape goes on reading.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qz {

class CRestoreWriters {
public:
    // The workers of a restore, when nothing else is chosen.
    static constexpr unsigned kDefaultThreads = 4;
    // The bytes that jobs may hold, waiting or running, before a hand-over waits.
    static constexpr std::size_t kDefaultQueuedBytes = 64u << 20;

    // threads: the workers; with 0 or 1 every job runs at once on the thread that
    // hands it over.
    explicit CRestoreWriters(unsigned threads = kDefaultThreads, std::size_t queuedBytes = kDefaultQueuedBytes);
    // Runs every job handed over, then ends the workers.
    ~CRestoreWriters();
    CRestoreWriters(const CRestoreWriters&) = delete;
    CRestoreWriters& operator=(const CRestoreWriters&) = delete;

    // True when jobs run on the thread that hands them over.
    bool IsInline() const { return m_workers.empty(); }

    // Hands a job to the worker that key chooses: the jobs of one key run one after
    // another in the order handed over. bytes: the memory the job holds, counted
    // against the bound until it has run; the caller waits while the bound is
    // reached (a job larger than the bound waits for an empty queue).
    void Submit(std::size_t key, std::size_t bytes, std::function<void()> job);
    // Waits until every job handed over has run.
    void Drain();

    // Buffers of bytes for jobs, used again rather than allocated for each: a buffer
    // given back after its job (a few are kept), or an empty one.
    std::vector<unsigned char> TakeBuffer();
    void GiveBack(std::vector<unsigned char>&& buffer);

private:
    struct Job {
        std::function<void()> run;
        std::size_t cost;
    };
    struct Worker {
        std::deque<Job> jobs;
        std::condition_variable wake;
        std::thread thread;
    };

    void Work(Worker& worker);

    std::mutex m_lock;
    std::condition_variable m_room;  // a job ended: room for more, or none left
    std::vector<std::unique_ptr<Worker>> m_workers;
    const std::size_t m_limit;
    std::size_t m_queued = 0;  // the cost of the jobs not yet run to their end
    std::size_t m_jobs = 0;    // and how many they are
    std::vector<std::vector<unsigned char>> m_spare;  // buffers given back
    bool m_ending = false;
};

}  // namespace qz
