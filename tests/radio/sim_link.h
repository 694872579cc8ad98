// Links to a SimRadio without a transport: the program's writes reach the simulated radio
// through a task on the test's io_context, and its answers come back framed and unframed, so
// the session runs against the simulated radio on the manual clock.
#pragma once

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/framing.h"
#include "link/link_item.h"
#include "runtime/clock.h"
#include "runtime/notifier.h"
#include "runtime/runtime.h"
#include "sim/sim_radio.h"
#include "util/result.h"

namespace vantrel::radio::testing {

struct SimConn {
    link::ItemQueue::Sender items;
    link::StopFlag stop;
    link::FramerState framer;
};

class SimLinks {
  public:
    SimLinks(sim::SimRadio& sim, boost::asio::io_context& io) : sim_(sim), io_(io) {}

    // Whether the next opens succeed; a refused one fails with "The radio is not there".
    bool available = true;
    // When set, each open waits for it to be notified first.
    std::shared_ptr<runtime::Notifier> gate;
    std::size_t opens = 0;
    // When set, each write reaches the simulated radio only `write_delay` after the link took
    // it, as from a busy writer; a stop meanwhile drops it, as the real writers do.
    std::shared_ptr<runtime::Clock> clock;
    runtime::Duration write_delay{};

    runtime::Task<Result<link::LinkHandle>> open() {
        ++opens;
        if (gate) co_await gate->wait();
        if (!available) co_return fail("The radio is not there");
        sim_.connection_started();
        auto [wtx, wrx] = link::WriterQueue::create();
        auto [itx, irx] = link::ItemQueue::create();
        auto conn = std::make_shared<SimConn>(SimConn{std::move(itx), link::make_stop_flag(), {}});
        conns_.push_back(conn);
        runtime::spawn(io_.get_executor(), carry(conn, std::move(wrx)), "sim link");
        co_return link::LinkHandle{std::move(wtx), std::move(irx), conn->stop};
    }

    // Hands what the simulated radio has queued to the current link.
    void flush() {
        if (!conns_.empty()) flush(*conns_.back());
    }
    // The radio hangs up the current link.
    void drop() {
        if (!conns_.empty()) hang_up(*conns_.back());
    }

  private:
    static void hang_up(SimConn& c) {
        if (!c.items) return;
        c.items.send(link::LinkItem::closed("The radio closed the network connection"));
        c.items.reset();
    }
    // Also hangs up once the simulated radio wants its transport closed, as the TCP front end
    // does.
    void flush(SimConn& c) {
        if (!c.items) return;
        for (auto& chunk : sim_.take_output(sim::SimClock::now() + std::chrono::hours(1)))
            for (auto& item : link::stream_framer(c.framer, chunk)) c.items.send(std::move(item));
        if (c.items && c.stop->load()) c.items.reset();
        if (sim_.wants_close()) hang_up(c);
    }
    runtime::Task<void> carry(std::shared_ptr<SimConn> c, link::WriterQueue::Receiver written) {
        while (auto bytes = co_await written.recv()) {
            if (clock && write_delay > runtime::Duration::zero())
                co_await runtime::sleep_for(*clock, write_delay);
            if (c->stop->load() || !c->items) break;
            sim_.receive(link::encode_frame(*bytes));
            flush(*c);
        }
        c->items.reset();
    }

    sim::SimRadio& sim_;
    boost::asio::io_context& io_;
    std::vector<std::shared_ptr<SimConn>> conns_;
};

}  // namespace vantrel::radio::testing
