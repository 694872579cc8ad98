/*
 * Runs a serial link on two detached threads, which the returned handle reaches through two queues
 * and a stop flag. The reader turns raw bytes into link items; the writer sends the wake-up bytes,
 * pauses, then frames and writes each queued message. The port is opened and its handle duplicated
 * first, so each thread owns a handle of its own. Both threads can report the end of the link, so
 * the consumer may meet more than one closed item.
 */
#include "link/serial_link.h"

#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "link/framing.h"
#include "log/log.h"
#include "runtime/runtime.h"

namespace vantrel::link {

namespace asio = boost::asio;
using platform::ReadStatus;
using platform::SerialPort;

namespace {

const log::Target serial_link_log{"vantrel_zozi_lib::link::serial"};

// The call refuses a longer name instead of cutting it, so the cut is made here: "serial-write
// /dev/ttyUSB0" becomes "serial-write /d".
void name_thread(const std::string& name) {
    // Linux keeps at most 15 characters of a thread name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void link_reader_loop(std::unique_ptr<SerialPort> port, ItemQueue::Sender items, StopFlag stop) {
    // Kept across reads, because a frame may be split between two chunks; a fresh state for each
    // read would lose its first part.
    FramerState framer;
    std::uint8_t buffer[kReadChunk];
    while (!stop->load()) {
        const auto r = port->read(buffer);
        // A timeout is no error: it brings the loop back to the stop flag, so a stop is noticed
        // even on a silent port.
        if (r.status == ReadStatus::timed_out) continue;
        if (r.status == ReadStatus::failed) {
            items.send(LinkItem::closed("USB connection lost (" + r.error + ")"));
            return;
        }
        for (auto& item : stream_framer(framer, std::span(buffer, r.count))) {
            if (!items.send(std::move(item))) return;  // the consumer is gone
        }
    }
    // Reached only through the stop flag, hence no reason text; a lost connection has already
    // returned above with one.
    items.send(LinkItem::closed());
}

// The wake-up bytes, the pause after them, then every queued message as one frame.
runtime::Task<void> write_link(SerialPort& port, ItemQueue::Sender& items,
                               WriterQueue::Receiver& queue, const StopFlag& stop,
                               runtime::Clock& clock, std::chrono::milliseconds wake_gap) {
    const Bytes wake(kWakeBytes, 0xC3);
    if (auto s = port.write_all(wake); !s) {
        items.send(LinkItem::closed(s.message()));
        co_return;
    }
    co_await runtime::sleep_for(clock, wake_gap);
    proto::EncodeBuffer frame;  // kept: a message is framed without an allocation of its own
    // An empty result from the queue ends the loop. Like the stop below, it sends no closed item;
    // only a failed write or flush does that.
    while (auto message = co_await queue.recv()) {
        if (stop->load()) co_return;  // taken after the stop: never written
        // The frame is appended to what the buffer holds, so without this each write would repeat
        // the earlier messages.
        frame.clear();
        append_frame(*message, frame);
        auto written = port.write_all(frame.bytes());
        if (written) written = port.flush();
        if (!written) {
            items.send(LinkItem::closed(written.message()));
            co_return;
        }
    }
}

void serial_writer_loop(std::unique_ptr<SerialPort> port, ItemQueue::Sender items,
                        WriterQueue::Receiver queue, StopFlag stop, runtime::Clock& clock,
                        std::chrono::milliseconds wake_gap) {
    // The pause and the writer queue are waited on by a coroutine; this thread runs it on its
    // own context and may block in writes without holding up the runtime.
    asio::io_context io;
    // The coroutine holds references to this function's port, queue, sender and stop flag. They
    // stay valid because the run below returns only after the coroutine has ended.
    auto body = write_link(*port, items, queue, stop, clock, wake_gap);
    asio::co_spawn(io, std::move(body), [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            serial_link_log.error("serial writer ended with an exception: {}", ex.what());
        }
    });
    io.run();
}

// Nothing joins the thread, so `body` must own what it uses or refer to things that live longer. A
// refused start is rethrown with `what` in front, as in "spawn serial writer: ...".
template <class F>
void start_thread(const char* what, F body) {
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string(what) + ": " + e.what());
    }
}

}  // namespace

LinkHandle start_serial_link(const std::string& port, std::unique_ptr<SerialPort> reader,
                             std::unique_ptr<SerialPort> writer, const LinkTiming& timing,
                             runtime::Clock* clock) {
    runtime::Clock& pause_clock = clock ? *clock : runtime::shared_runtime().clock();
    auto [writer_tx, writer_rx] = WriterQueue::create();
    auto [items_tx, items_rx] = ItemQueue::create();
    StopFlag stop = make_stop_flag();
    // The writer takes a copy of the item sender and the reader the original, so after both starts
    // the two threads alone hold the sending side.
    start_thread("spawn serial writer",
                 [name = "serial-write " + port, w = std::move(writer), items = items_tx,
                  rx = std::move(writer_rx), stop, &pause_clock, gap = timing.wake_gap]() mutable {
                     name_thread(name);
                     serial_writer_loop(std::move(w), std::move(items), std::move(rx),
                                        std::move(stop), pause_clock, gap);
                 });
    start_thread("spawn serial reader", [name = "serial-read " + port, r = std::move(reader),
                                         items = std::move(items_tx), stop]() mutable {
        name_thread(name);
        link_reader_loop(std::move(r), std::move(items), std::move(stop));
    });
    return LinkHandle{std::move(writer_tx), std::move(items_rx), std::move(stop)};
}

SerialOpen open_serial_link(const std::string& port, const LinkTiming& timing,
                            runtime::Clock* clock) {
    auto opened = platform::open_serial_port(port, kRadioBaud, timing.port_timeout);
    if (auto* e = std::get_if<platform::PortError>(&opened)) return std::move(*e);
    auto reader = std::move(std::get<std::unique_ptr<SerialPort>>(opened));
    // With a second handle on the same port, one thread can wait in a read while the other writes.
    // If this fails, the first handle is destroyed on return.
    auto dup = reader->duplicate();
    if (auto* e = std::get_if<platform::PortError>(&dup)) return std::move(*e);
    auto writer = std::move(std::get<std::unique_ptr<SerialPort>>(dup));
    return start_serial_link(port, std::move(reader), std::move(writer), timing, clock);
}

}  // namespace vantrel::link
