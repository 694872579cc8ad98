// An io_context run by its own thread, for tests whose tasks outlive one call: the test
// thread starts a task there and blocks until its result arrives.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <memory>
#include <thread>

#include "runtime/clock.h"
#include "runtime/task.h"

namespace vantrel::sim {

class IoThread {
  public:
    IoThread() : work_(io_.get_executor()), clock_(runtime::make_system_clock(io_.get_executor())) {
        thread_ = std::thread([this] {
            io_.run();
            idle_.set_value();
        });
    }
    // Lets the tasks still running end by themselves (a link ends once it is stopped and its
    // handle dropped), so that no suspended task is abandoned; gives up after a while.
    ~IoThread() {
        work_.reset();
        if (idle_.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            io_.stop();
        thread_.join();
    }
    runtime::Executor executor() { return io_.get_executor(); }
    runtime::Clock& clock() { return *clock_; }

    // Runs `task` on the io thread and waits for its value.
    template <class T>
    T run(runtime::Task<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        boost::asio::co_spawn(io_, std::move(task), [promise](std::exception_ptr e, auto... v) {
            // One call for both forms (the value, or none for a void task): clang checks a
            // branch that doesn't name `v` before it knows which form this is.
            if (e) {
                promise->set_exception(e);
            } else {
                promise->set_value(std::move(v)...);
            }
        });
        return future.get();
    }

  private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::shared_ptr<runtime::Clock> clock_;
    std::promise<void> idle_;
    std::thread thread_;
};

}  // namespace vantrel::sim
