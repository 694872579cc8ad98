// The events on their way to the page, with the dev host's back-pressure: one batch at a time is
// with the page, the next gathers meanwhile, and a page that takes nothing while 32 MiB wait for
// it (a hung page) is cut off: what waits is dropped, and so is every event until the page has
// taken the batch it holds. Answers and the bound of one answer are here as well.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vantrel::shell {

// An answer longer than this is an error, as the dev host's page connection can't carry it (the
// dev host takes these bounds from here).
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{16} << 20;
// An answer of `bytes` goes to the page; a longer one is this error instead, in the dev host's
// words.
Status check_answer_length(std::size_t bytes);

// The most event bytes handed to the page at once (one event longer than this still goes), and
// the most that wait for a page before it is cut off.
inline constexpr std::size_t kMaxEventBatchBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxEventBacklogBytes = std::size_t{32} << 20;

using PageEvent = std::pair<std::string, std::string>;  // (event, payload text)

class EventQueue {
  public:
    // Queues one event; true when a drain is to be scheduled (none is, and no batch is with the
    // page). False also for an event dropped at the bound.
    bool push(std::string event, std::string payload);
    // The next batch for the page: the events waiting, in order, up to kMaxEventBatchBytes (at
    // least one); none while a batch is with the page. The batch counts as with the page until
    // `taken`.
    std::vector<PageEvent> take_batch();
    // The page has run the batch it was given; true when more wait (drain again).
    bool taken();

    std::size_t waiting() const;
    bool cut_off() const;

  private:
    mutable std::mutex mutex_;
    std::deque<PageEvent> waiting_;
    std::size_t waiting_bytes_ = 0;
    std::size_t handed_bytes_ = 0;  // of the batch with the page
    bool handed_ = false;
    bool drain_scheduled_ = false;
    bool cut_off_ = false;
};

}  // namespace vantrel::shell
