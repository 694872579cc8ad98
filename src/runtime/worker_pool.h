// A fixed set of threads taking jobs from a queue that may be bounded: the runtime's blocking
// pool, and the shell's lanes that must not wait behind it (commands off the window's thread, in
// arrival order on one thread; the commands that read files, long surveys or large histories;
// tile requests).
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>

namespace vantrel::runtime {

class WorkerPool {
  public:
    static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

    // One thread at least. With one thread, jobs run in the order they were posted.
    explicit WorkerPool(std::size_t threads, std::size_t max_queued = kUnbounded);
    ~WorkerPool();  // join(), unless abandon() came first
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // False (the job is dropped) when `max_queued` jobs already wait or the pool has ended. A
    // job that throws is logged and the pool goes on.
    bool post(std::function<void()> job);
    // Runs the queued jobs (and those they post), then ends the threads; later posts are dropped.
    // Called from one of the pool's own threads (a job held its last owner), that thread is not
    // waited for: it ends once its job returns.
    void join();
    // Ends the pool without waiting: the queued jobs are dropped unrun (destroyed here), later
    // posts are refused, and a job still running finishes on its own thread, which then ends.
    // Answers how many jobs were still running. For a quit that no job may hold.
    std::size_t abandon();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::runtime
