/*
 * Gathers what the connected radio and the history store know about one other node into a File,
 * then saves it as JSON. diag_export checks the path, takes the session and the open store, and
 * lets build_diag_file do the gathering; the text is made before a blocking job writes it.
 * build_diag_file takes one picture of the radio, reads the facts and the rows of the time window,
 * and shapes them with the small part functions, which touch neither session nor store. Texts and
 * lists are cut here to the bounds the reader in diag_file.cpp enforces, so that both ends must
 * use the same constants.
 */
#include "diagnostics/diag_export.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "diagnostics/radio_checks.h"
#include "diagnostics/value_names.h"
#include "proto/names.h"
#include "store/records.h"
#include "util/base64.h"
#include "vault/files.h"

namespace vantrel::diagnostics {

namespace {

// Upper limits handed to enum_name_up_to for the device role, the rebroadcast mode and the channel
// role. A limit has to grow together with its enum.
constexpr std::int32_t kLastRole = 12;
constexpr std::int32_t kLastRebroadcast = 5;
constexpr std::int32_t kLastChannelRole = 2;

// Absent optional texts become null instead of being dropped, so each check in the file has the
// same eight keys.
nlohmann::json finding_tree(const Finding& f) {
    auto opt = [](const std::optional<std::string>& v) {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    return nlohmann::json{{"id", f.id},
                          {"level", std::string(finding_level_name(f.level))},
                          {"title", f.title},
                          {"detail", f.detail},
                          {"fix", opt(f.fix)},
                          {"fixLabel", opt(f.fixLabel)},
                          {"commands", f.commands},
                          {"link", opt(f.link)}};
}

// A clock before 1970 counts as 0, which keeps the creation time from being negative.
std::int64_t clock_ms(const runtime::Clock& clock) {
    const std::int64_t now = clock.unix_ms();
    return now < 0 ? 0 : now;
}

// Looks up tree[object][key] without throwing or inserting: a missing key, or a value that is not
// an object on the way, gives null. The result points into the tree and holds only while that tree
// lives unchanged.
const nlohmann::json* pointer(const nlohmann::json& tree, const char* object, const char* key) {
    if (!tree.is_object()) return nullptr;
    const auto outer = tree.find(object);
    if (outer == tree.end() || !outer->is_object()) return nullptr;
    const auto inner = outer->find(key);
    return inner == outer->end() ? nullptr : &*inner;
}

// A missing value or one of another type gives an empty text, so about_part needs no checks of its
// own for the name and the key.
std::string nonempty_text(const nlohmann::json* value) {
    if (value == nullptr || !value->is_string()) return "";
    return value->get<std::string>();
}

// The lock on the store is held until the function returns. As a plain function and not a
// coroutine, it cannot be suspended with the lock held. The first failing row ends the read and
// its error is passed on; rows read before it are dropped.
Result<std::vector<Received>> received_rows(store::Store& store, std::uint32_t node,
                                            std::int64_t since) {
    auto conn = store.lock();
    auto stmt = VANTREL_TRY_VALUE(conn->prepare(store::kReceiptRowsSql));
    VANTREL_TRY(stmt.bind_all(node, since));
    std::vector<Received> out;
    for (;;) {
        auto row = VANTREL_TRY_VALUE(store::next_receipt_row(stmt));
        if (!row) return out;
        out.push_back(Received{row->packet_id, row->time, row->pki, row->snr, row->hops});
    }
}

// Follows the same pattern as received_rows, but the query is bound to both ends of the window,
// since and now.
Result<std::vector<ListeningPair>> listening_rows(store::Store& store, std::int64_t since,
                                                  std::int64_t now) {
    auto conn = store.lock();
    auto stmt = VANTREL_TRY_VALUE(conn->prepare(store::kListeningSpansSql));
    VANTREL_TRY(stmt.bind_all(since, now));
    std::vector<ListeningPair> out;
    for (;;) {
        auto span = VANTREL_TRY_VALUE(store::next_listening_span(stmt));
        if (!span) return out;
        out.push_back(ListeningPair{span->start, span->end});
    }
}

}  // namespace

std::uint32_t window_days(std::uint32_t days) {
    if (days == 0) return 1;
    return days > 30 ? 30 : days;
}

SentOutcome sent_outcome(const delivery::DeliveryRecord& record) {
    using Kind = delivery::DeliveryKind;
    // Tells whether an event of this kind occurs anywhere in the record, whatever its position.
    const auto has = [&](Kind kind) {
        for (const auto& e : record.events)
            if (e.kind == kind) return true;
        return false;
    };
    // The events are walked from the back, so the last failure in the list supplies the code. For
    // confirmed followed by error, the result is "confirmed" with the code of the error; without
    // the confirmed event it would be "failed" with the same code.
    for (auto it = record.events.rbegin(); it != record.events.rend(); ++it) {
        if (it->kind == Kind::send_failed || it->kind == Kind::refused || it->kind == Kind::error)
            return SentOutcome{has(Kind::confirmed) ? "confirmed" : "failed", it->code};
    }
    // From here on the record has no failure event, so the order of the tests is the ranking: a
    // packet both repeated and confirmed is "confirmed", and "waiting" is left for a record with
    // none of these events.
    if (has(Kind::confirmed)) return {"confirmed", std::nullopt};
    if (has(Kind::no_confirmation)) return {"unconfirmed", std::nullopt};
    if (has(Kind::repeated)) return {"repeated", std::nullopt};
    return {"waiting", std::nullopt};
}

std::string channel_key_id(std::span<const std::uint8_t> key) {
    if (key.empty()) return "none";
    // A one-byte key is shown by its value, so a key holding the byte 1 gives "default 1".
    if (key.size() == 1) return "default " + std::to_string(key[0]);
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, key.data(), key.size());
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Four digest bytes give eight hex digits, high half first: a byte 0xAF becomes "af". Equal
    // keys give equal ids, so two files can be compared without a longer key being written into
    // them.
    for (int i = 0; i < 4; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

RadioPart radio_part(const radio::RadioInfo& picture) {
    using proto::Config;
    RadioPart r;
    // Without my_info the own node cannot be found, and the number, name, hardware model and
    // licence flag stay at their defaults. The config sections below are read all the same.
    if (picture.my_info) {
        r.num = picture.my_info->my_node_num;
        const auto own = picture.nodes.find(r.num);
        if (own != picture.nodes.end() && own->second.user) {
            const proto::User& user = *own->second.user;
            r.name = fit_diag_text(user.long_name, kDiagMaxNameBytes);
            if (proto::hw_model_known(user.hw_model))
                r.hwModel = std::string(proto::hw_model_name(user.hw_model).value_or(""));
            r.licensed = user.is_licensed;
            // The key in the own node entry is taken first; the security section further down only
            // fills in when this one is empty.
            if (!user.public_key.empty())
                r.publicKey = fit_diag_text(base64_encode(user.public_key), kDiagMaxWordBytes);
        }
    }
    if (picture.metadata)
        r.firmware = fit_diag_text(picture.metadata->firmware_version, kDiagMaxWordBytes);
    // Each section holds one variant, and kinds not named here are passed over. Should a device or
    // lora section occur twice, the later one wins.
    for (const Config& section : picture.config) {
        if (const auto* device = std::get_if<Config::device>(&section.payload_variant)) {
            r.role = enum_name_up_to<Config::DeviceConfig::Role>(device->role, kLastRole);
            r.rebroadcast = enum_name_up_to<Config::DeviceConfig::RebroadcastMode>(
                device->rebroadcast_mode, kLastRebroadcast);
        } else if (const auto* lora = std::get_if<Config::lora>(&section.payload_variant)) {
            r.region = enum_name_up_to<Config::LoRaConfig::RegionCode>(lora->region, kLastRegion);
            // With use_preset off the modem is described by its numbers: bandwidth 250, spread
            // factor 11 and coding rate 5 give "custom bw250 sf11 cr5".
            r.preset = lora->use_preset ? enum_name_up_to<Config::LoRaConfig::ModemPreset>(
                                              lora->modem_preset, kLastPreset)
                                        : "custom bw" + std::to_string(lora->bandwidth) + " sf" +
                                              std::to_string(lora->spread_factor) + " cr" +
                                              std::to_string(lora->coding_rate);
            r.channelNum = lora->channel_num;
            r.frequencyOffset = lora->frequency_offset;
            r.hopLimit = lora->hop_limit;
            r.txEnabled = lora->tx_enabled;
        } else if (const auto* security = std::get_if<Config::security>(&section.payload_variant)) {
            if (r.publicKey.empty() && !security->public_key.empty())
                r.publicKey = fit_diag_text(base64_encode(security->public_key), kDiagMaxWordBytes);
        }
    }
    r.nodeCount = picture.nodes.size();
    return r;
}

std::vector<ChannelPart> channel_parts(const radio::RadioInfo& picture) {
    std::vector<ChannelPart> out;
    for (const proto::Channel& channel : picture.channels) {
        // Role 0 is a disabled channel slot. The slots left keep their own index, so the indexes
        // in the file may have gaps.
        if (channel.role == 0) continue;
        ChannelPart c;
        c.index = static_cast<std::uint32_t>(channel.index);
        c.role = enum_name_up_to<proto::Channel::Role>(channel.role, kLastChannelRole);
        if (channel.settings) {
            c.name = fit_diag_text(channel.settings->name, kDiagMaxChannelNameBytes);
            c.keyId = channel_key_id(channel.settings->psk);
        } else {
            // A channel without settings has no key to look at; the empty span gives the id
            // "none".
            c.keyId = channel_key_id({});
        }
        out.push_back(std::move(c));
    }
    return out;
}

AboutPart about_part(const NodeFacts& facts, std::uint32_t node) {
    AboutPart a;
    a.num = node;
    a.name =
        fit_diag_text(nonempty_text(pointer(facts.node, "user", "longName")), kDiagMaxNameBytes);
    a.keyIHave =
        fit_diag_text(nonempty_text(pointer(facts.node, "user", "publicKey")), kDiagMaxWordBytes);
    a.lastHeard = facts.last_heard;
    a.keyChanged = facts.key_changed;
    if (facts.node.is_object()) {
        const auto hops = facts.node.find("hopsAway");
        // The sign is tested before the value is read as unsigned, because -1 would otherwise turn
        // into a huge number. A negative count or one above 4294967295 leaves hopsAway absent.
        if (hops != facts.node.end() && hops->is_number_integer() &&
            (hops->is_number_unsigned() || hops->get<std::int64_t>() >= 0) &&
            hops->get<std::uint64_t>() <= 0xFFFFFFFFu)
            a.hopsAway = static_cast<std::uint32_t>(hops->get<std::uint64_t>());
        const auto snr = facts.node.find("snr");
        if (snr != facts.node.end() && snr->is_number()) a.snr = snr->get<double>();
        const auto favorite = facts.node.find("isFavorite");
        a.favorite =
            favorite != facts.node.end() && favorite->is_boolean() && favorite->get<bool>();
    }
    return a;
}

runtime::Task<Result<File>> build_diag_file(std::shared_ptr<radio::Session> session,
                                            std::shared_ptr<store::Store> store, std::uint32_t node,
                                            std::uint32_t days,
                                            std::shared_ptr<runtime::Clock> clock) {
    // The radio and channel parts below are both made from this one picture, so they describe the
    // same moment.
    const radio::RadioInfo picture = co_await radio::session_radio_info(session);
    File file;
    file.format = std::string(kDiagFormat);
    file.version = kDiagVersion;
    file.created = clock_ms(*clock);
    // The window is counted back from the creation time: days 0 goes back one day, days 45 goes
    // back thirty. The sent, received and listening queries share this start.
    file.since = file.created - std::int64_t{window_days(days)} * kDayMs;

    // Both collections are given file.created as their time instead of reading the clock again, so
    // ages worked out from it agree with the file.
    auto node_gathering = collect_node_facts(session, store, node, file.created);
    VANTREL_CO_TRY_ASSIGN(node_facts, co_await std::move(node_gathering));
    auto radio_gathering = collect_radio_facts(session, store, file.created);
    VANTREL_CO_TRY_ASSIGN(radio_facts, co_await std::move(radio_gathering));

    file.radio = radio_part(picture);
    file.channels = channel_parts(picture);
    file.about = about_part(node_facts, node);

    VANTREL_CO_TRY_ASSIGN(deliveries,
                          delivery::load_deliveries(*store, file.since, node, kSentLimit));
    for (const auto& record : deliveries) {
        // 0xFFFFFFFF is the broadcast address; only messages to a single node are listed. The
        // limit of the query is applied before this step, so the list can end up shorter than the
        // limit.
        if (record.to_node == 0xFFFFFFFFu) continue;
        SentOutcome outcome = sent_outcome(record);
        // The reader refuses a code longer than kDiagMaxWordBytes, so it is shortened here first.
        if (outcome.code) outcome.code = fit_diag_text(*outcome.code, kDiagMaxWordBytes);
        file.sent.push_back(Sent{record.packet_id, record.time, record.pki,
                                 std::move(outcome.outcome), std::move(outcome.code)});
    }
    VANTREL_CO_TRY_ASSIGN(received, received_rows(*store, node, file.since));
    file.received = std::move(received);
    // Oldest first: a node heard more often than the reader takes keeps its newest packets.
    if (file.received.size() > kDiagMaxReceived)
        file.received.erase(file.received.begin(),
                            file.received.end() - static_cast<std::ptrdiff_t>(kDiagMaxReceived));
    // The clock is read anew, so the window for the spans reaches past file.created by the time
    // the gathering took.
    VANTREL_CO_TRY_ASSIGN(listening, listening_rows(*store, file.since, clock_ms(*clock)));
    file.listening = std::move(listening);
    // The same cut from the front as for the received packets: with three spans over the bound,
    // the first three are erased.
    if (file.listening.size() > kDiagMaxListening)
        file.listening.erase(file.listening.begin(),
                             file.listening.end() - static_cast<std::ptrdiff_t>(kDiagMaxListening));

    for (const Finding& f : radio_config_checks(radio_facts))
        file.checks.push_back(finding_tree(f));
    co_return file;
}

runtime::Task<Status> diag_export(std::shared_ptr<zozi::Zozi> zozi,
                                  std::shared_ptr<radio::Radio> radio, std::uint32_t node,
                                  std::uint32_t days, std::string path) {
    // The path is checked before anything is awaited, so a refused path costs no work on the radio
    // or the store.
    VANTREL_CO_TRY(vault::check_chosen_path(path));
    VANTREL_CO_TRY_ASSIGN(session, co_await radio::connected_session(std::move(radio)));
    auto store = zozi::current_store(*zozi->history);
    // The store can be absent while a radio is connected. Its shared pointer is then handed to the
    // build, which keeps the store alive for as long as it runs.
    if (!store) co_return zozi::history_not_open(*zozi->history);
    auto building = build_diag_file(session, std::move(store), node, days, zozi->clock);
    VANTREL_CO_TRY_ASSIGN(file, co_await std::move(building));
    std::string text = diag_file_to_json(file);
    // A person's file, replaced whole: a failed write leaves the earlier file as it was.
    auto write = [path = std::filesystem::path(std::move(path)), text = std::move(text)] {
        // The bytes are a view into the text owned by the closure, so they stay valid for the
        // whole write on the blocking thread.
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        return vault::replace_file(path, vault::with_extension(path, "tmp"),
                                   std::span<const std::uint8_t>(bytes, text.size()),
                                   vault::Links::follow);
    };
    auto job = runtime::run_blocking(std::move(write));
    co_return co_await std::move(job);
}

}  // namespace vantrel::diagnostics
