/*
 * Passes events from producing threads to the page in batches, with one mutex guarding all the
 * state. `push` queues an event and says whether the caller must schedule a drain, the drain calls
 * `take_batch`, and `taken` closes the batch and says whether another drain is due. A true result
 * must be acted on: `drain_scheduled_` stays set until the next `take_batch`, and no other drain
 * is asked for meanwhile.
 */
#include "shell/event_queue.h"

#include "json/json_parse.h"
#include "log/log.h"

namespace vantrel::shell {

namespace {

const log::Target events_log{"vantrel_zozi_lib::app"};

std::size_t size_of(const PageEvent& e) {
    return e.first.size() + e.second.size();
}

}  // namespace

Status check_answer_length(std::size_t bytes) {
    if (bytes <= kMaxAnswerBytes) return {};
    return fail(json::json_too_long_text(bytes, kMaxAnswerBytes));
}

bool EventQueue::push(std::string event, std::string payload) {
    PageEvent e{std::move(event), std::move(payload)};
    const std::size_t size = size_of(e);
    bool warn = false;
    bool schedule = false;
    {
        std::lock_guard lock(mutex_);
        if (cut_off_) return false;
        // The batch with the page counts too: 30 MiB waiting, 1 MiB handed over and a 2 MiB event
        // make 33 MiB, which cuts the page off. Exactly 32 MiB still fits.
        if (waiting_bytes_ + handed_bytes_ + size > kMaxEventBacklogBytes) {
            cut_off_ = true;
            waiting_.clear();
            waiting_bytes_ = 0;
            warn = true;
        } else {
            waiting_bytes_ += size;
            waiting_.push_back(std::move(e));
            // While a batch is with the page no drain is needed, as `taken` asks for the next one.
            schedule = !drain_scheduled_ && !handed_;
            if (schedule) drain_scheduled_ = true;
        }
    }
    if (warn)
        events_log.warn(
            "the page took no events while {} MiB waited for it; they are dropped "
            "until it takes what it holds",
            kMaxEventBacklogBytes >> 20);
    return schedule;
}

std::vector<PageEvent> EventQueue::take_batch() {
    std::lock_guard lock(mutex_);
    // Cleared even when a batch is still out and this call returns nothing; otherwise `taken`
    // would think a drain was coming and the waiting events would stall.
    drain_scheduled_ = false;
    std::vector<PageEvent> batch;
    if (handed_) return batch;
    // The main loop came back with nothing at the page: it may take events again.
    cut_off_ = false;
    std::size_t bytes = 0;
    // An empty batch accepts any size, or an event above 1 MiB would block the queue for good. Two
    // events of 600 KiB go in two batches.
    while (!waiting_.empty() &&
           (batch.empty() || bytes + size_of(waiting_.front()) <= kMaxEventBatchBytes)) {
        bytes += size_of(waiting_.front());
        batch.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
    }
    waiting_bytes_ -= bytes;
    handed_bytes_ = bytes;
    handed_ = !batch.empty();
    return batch;
}

bool EventQueue::taken() {
    std::lock_guard lock(mutex_);
    handed_ = false;
    handed_bytes_ = 0;
    cut_off_ = false;
    const bool more = !waiting_.empty() && !drain_scheduled_;
    if (more) drain_scheduled_ = true;
    return more;
}

std::size_t EventQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

bool EventQueue::cut_off() const {
    std::lock_guard lock(mutex_);
    return cut_off_;
}

}  // namespace vantrel::shell
