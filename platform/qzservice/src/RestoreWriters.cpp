#include "qzservice/RestoreWriters.h"

#include "RestoredFile.h"

#include <pthread.h>
#include <signal.h>

namespace qz {

namespace {

// What a job costs beyond its bytes (the target and file it keeps waiting, and the
// kernel's work on a file): many small files are bounded too.
constexpr std::size_t kJobCost = 4096;

// Buffers kept to be used again.
constexpr std::size_t kSpareBuffers = 4;

}  // namespace

CRestoreWriters::CRestoreWriters(unsigned threads, std::size_t queuedBytes) : m_limit(queuedBytes)
{
    CreationMask();  // read before the workers make files
    if (threads <= 1)
        return;
    // The workers take no signals: a stop request reaches the thread that reads the
    // tape, and a file write is never cut short by a handler.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    for (unsigned i = 0; i < threads; ++i) {
        m_workers.push_back(std::make_unique<Worker>());
        Worker& worker = *m_workers.back();
        worker.thread = std::thread([this, &worker] { Work(worker); });
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

CRestoreWriters::~CRestoreWriters()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_ending = true;
    }
    for (auto& worker : m_workers) {
        worker->wake.notify_one();
        worker->thread.join();
    }
}

void CRestoreWriters::Submit(std::size_t key, std::size_t bytes, std::function<void()> job)
{
    if (m_workers.empty()) {
        job();
        return;
    }
    const std::size_t cost = bytes + kJobCost;
    Worker& worker = *m_workers[key % m_workers.size()];
    bool wasIdle = false;
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_room.wait(guard, [&] { return m_queued == 0 || m_queued + cost <= m_limit; });
        m_queued += cost;
        ++m_jobs;
        wasIdle = worker.jobs.empty();
        worker.jobs.push_back(Job{std::move(job), cost});
    }
    // A worker with jobs in its queue is awake or about to look at it again.
    if (wasIdle)
        worker.wake.notify_one();
}

void CRestoreWriters::Drain()
{
    std::unique_lock<std::mutex> guard(m_lock);
    m_room.wait(guard, [&] { return m_jobs == 0; });
}

std::vector<unsigned char> CRestoreWriters::TakeBuffer()
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_spare.empty())
        return {};
    std::vector<unsigned char> buffer = std::move(m_spare.back());
    m_spare.pop_back();
    return buffer;
}

void CRestoreWriters::GiveBack(std::vector<unsigned char>&& buffer)
{
    buffer.clear();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_spare.size() < kSpareBuffers)
        m_spare.push_back(std::move(buffer));
}

void CRestoreWriters::Work(Worker& worker)
{
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        worker.wake.wait(guard, [&] { return !worker.jobs.empty() || m_ending; });
        if (worker.jobs.empty())
            return;  // ending, and nothing left to do
        Job job = std::move(worker.jobs.front());
        worker.jobs.pop_front();
        guard.unlock();
        job.run();
        job.run = nullptr;  // what the job held goes before its bytes count as free
        guard.lock();
        m_queued -= job.cost;
        --m_jobs;
        m_room.notify_all();
    }
}

}  // namespace qz
