#include "zozi/zozi.h"

#include "delivery/delivery.h"

#include "log/log.h"
#include "proto/names.h"
#include "runtime/runtime.h"
#include "store/records.h"
#include "store/save_task.h"
#include "store/store.h"
#include "vault/settings.h"

namespace vantrel::zozi {

namespace {

const log::Target zozi_log{"vantrel_zozi_lib::zozi"};

// The error and its cause, as one text.
std::string full_text(const Error& error) {
    if (error.cause.empty()) return error.message;
    return error.message + ": " + error.cause;
}

void record_error(History& history, std::string text) {
    std::lock_guard lock(history.error_mutex);
    history.last_error = std::move(text);
}

}  // namespace

History::History(std::filesystem::path folder_, HistoryEnv env_)
    : folder(std::move(folder_)), env(std::move(env_)) {}

void storage_open(History& history, vault::NewStorage made) {
    auto opened =
        vault::storage_open(history.folder, history.env.credentials, history.env.service, made);
    if (!opened) {
        record_error(history, full_text(opened.error()));
        return;
    }
    std::shared_ptr<vault::Storage> previous;
    {
        std::lock_guard lock(history.storage_mutex);
        previous = std::exchange(history.storage, std::move(*opened));
    }
    std::lock_guard lock(history.error_mutex);
    history.last_error.reset();
    // A storage made anew holds none of the history that failed.
    if (made == vault::NewStorage::after_wipe) history.store_error.reset();
}

Result<std::shared_ptr<vault::Storage>> storage_handle(History& history) {
    bool held = false;
    {
        std::lock_guard lock(history.storage_mutex);
        held = history.storage != nullptr;
    }
    if (!held && history.auto_open.load()) storage_open(history);
    std::lock_guard lock(history.storage_mutex);
    if (history.storage) return history.storage;
    std::lock_guard error_lock(history.error_mutex);
    return fail(history.last_error.value_or("Storage isn't available"));
}

std::shared_ptr<store::Store> current_store(History& history) {
    std::lock_guard lock(history.store_mutex);
    return history.store ? history.store->second : nullptr;
}

std::optional<std::uint32_t> current_store_radio(History& history) {
    std::lock_guard lock(history.store_mutex);
    if (!history.store) return std::nullopt;
    return history.store->first;
}

namespace {

// Makes `opened` the open store of radio `node`; the store it replaces is returned, so that
// its last release (a save) happens after the lock.
std::shared_ptr<store::Store> install_store(History& history, std::uint32_t node,
                                            std::shared_ptr<store::Store> opened) {
    std::shared_ptr<store::Store> released;
    if (history.store) released = std::move(history.store->second);
    std::erase_if(history.open_stores, [](const auto& entry) { return entry.second.expired(); });
    history.open_stores[node] = opened;
    history.store.emplace(node, std::move(opened));
    return released;
}

// The open store of `node`, or the one still alive elsewhere (made current again); null when
// neither exists. Under store_mutex.
std::shared_ptr<store::Store> find_alive_store(History& history, std::uint32_t node,
                                               std::shared_ptr<store::Store>& released) {
    if (history.store && history.store->first == node) return history.store->second;
    auto alive = history.open_stores.find(node);
    if (alive == history.open_stores.end()) return nullptr;
    auto store = alive->second.lock();
    if (store) released = install_store(history, node, store);
    return store;
}

}  // namespace

std::shared_ptr<store::Store> open_radio_store(History& history, std::uint32_t node) {
    std::shared_ptr<store::Store> released;  // dropped after the locks
    {
        std::lock_guard lock(history.store_mutex);
        if (auto store = find_alive_store(history, node, released)) return store;
    }
    std::shared_ptr<store::Store> opened;
    {
        // One opening at a time, so that no radio's file is read into two copies.
        std::lock_guard opening(history.open_mutex);
        {
            std::lock_guard lock(history.store_mutex);
            if (auto store = find_alive_store(history, node, released)) return store;
        }
        auto storage = storage_handle(history);
        if (!storage) return nullptr;
        if (!vault::read_storage_status(**storage).unlocked) return nullptr;
        auto made = store::store_open(*storage, node, history.env.clock);
        if (!made) {
            std::string text = "Couldn't open this radio's history: " + full_text(made.error());
            std::lock_guard lock(history.error_mutex);
            // Told once: the pump asks again with every packet.
            if (history.store_error != text) zozi_log.error("{}", text);
            history.store_error = text;
            history.store_error_node = node;
            history.last_error = std::move(text);
            return nullptr;
        }
        opened = std::move(*made);
        {
            std::lock_guard lock(history.error_mutex);
            history.store_error.reset();
        }
        std::lock_guard lock(history.store_mutex);
        released = install_store(history, node, opened);
    }
    runtime::spawn(history.env.executor,
                   store::store_save_task(opened, history.env.clock, history.env.timing.store_save),
                   "store save");
    return opened;
}

Error history_not_open(History& history) {
    return fail(history_open_error(history).value_or(std::string(kHistoryNotOpenText)));
}

std::optional<std::string> history_open_error(History& history) {
    std::lock_guard lock(history.error_mutex);
    return history.store_error;
}

void close_listening(History& history, std::int64_t now, const EventSink& sink) {
    {
        // What kept the radio's history closed was this connection's radio's.
        std::lock_guard lock(history.error_mutex);
        history.store_error.reset();
    }
    std::shared_ptr<store::Store> taken;
    std::uint32_t own = 0;
    {
        std::lock_guard lock(history.store_mutex);
        if (!history.store) return;
        own = history.store->first;
        taken = std::move(history.store->second);
        history.store.reset();
    }
    // Outside the lock: a radio that reconnects meanwhile finds this store still alive and
    // takes it up again rather than reading a second copy.
    if (auto ended = store::listening_end(*taken, now); !ended)
        zozi_log.warn("closing the listening row: {}", ended.message());
    if (taken->discarded()) return;
    // Nothing more comes back on this connection: a text still waiting for a report would stay
    // "sending" (its follow-up finds the store closed).
    if (auto closed = delivery::close_open_deliveries(sink, *taken, own, now); !closed)
        zozi_log.warn("ending the texts still sending: {}", closed.message());
    // Saved here, not at the last release: the program may end while others still hold it.
    if (auto saved = store::store_persist(*taken); !saved)
        zozi_log.warn("saving the history: {}", saved.message());
}

void count_packet(PacketStats& stats, const proto::ZoziPacket& packet, std::uint64_t now,
                  const ZoziTiming& timing) {
    ++stats.total;
    if (packet.via_mqtt) ++stats.via_mqtt;
    if (const auto* data = std::get_if<proto::Data>(&packet.payload_variant)) {
        std::string key;
        if (auto port = proto::port_num_from_i32(data->portnum))
            key = std::string(proto::port_num_name(*port));
        else
            key = "PORT_" + std::to_string(data->portnum);
        ++stats.by_port[key];
    } else {
        ++stats.encrypted;
    }
    const auto width = static_cast<std::uint64_t>(timing.stats_minute.count());
    const std::uint64_t minute = now / width * width;
    if (!stats.per_minute.empty() && stats.per_minute.back().first == minute)
        ++stats.per_minute.back().second;
    else
        stats.per_minute.emplace_back(minute, 1);
    const auto window = static_cast<std::uint64_t>(timing.stats_window.count());
    while (!stats.per_minute.empty() && minute >= window &&
           stats.per_minute.front().first < minute - window)
        stats.per_minute.pop_front();
}

Zozi::Zozi(std::shared_ptr<History> history_, EventSink sink_,
           std::shared_ptr<runtime::Clock> clock_, ZoziTiming timing_)
    : history(std::move(history_)),
      sink(std::move(sink_)),
      clock(std::move(clock_)),
      timing(timing_) {
    stats.since = now_ms();
}

std::uint64_t Zozi::now_ms() const {
    const std::int64_t now = clock->unix_ms();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

}  // namespace vantrel::zozi
