// The radio snapshot the page asks for after connecting, for a radio that has heard 1000 nodes:
// the whole picture written as one text.
#include <benchmark/benchmark.h>

#include <string>

#include "radio/radio_event.h"

namespace {

using namespace vantrel;

// Fills a picture with count nodes, eight channels and a few configurations. The values depend
// only on the index, so every run writes the same text.
radio::RadioInfo picture(std::uint32_t count) {
    radio::RadioInfo info;
    auto& my = info.my_info.emplace();
    my.my_node_num = 0x0BADCAFE;
    my.pio_env = "rak4631";
    info.metadata.emplace().firmware_version = "2.8.0";
    for (std::uint32_t i = 0; i < count; ++i) {
        proto::NodeInfo n;
        // Nodes are stored by number, and each index gives a different one, so none is dropped as
        // a duplicate.
        n.num = 0x10000000 + i;
        n.snr = 6.25f - static_cast<float>(i % 13);
        n.last_heard = 1700000000 + i;
        n.hops_away = i % 4;
        auto& u = n.user.emplace();
        u.id = "!" + std::to_string(n.num);
        u.long_name = "Node " + std::to_string(i);
        // Keeps the short name to four digits at most.
        u.short_name = std::to_string(i % 10000);
        u.hw_model = 9;
        // The fill byte wraps at 256, so node 257 has the same key as node 1.
        u.public_key = proto::Bytes(32, static_cast<std::uint8_t>(i));
        auto& pos = n.position.emplace();
        // Each node moves 100 units up in latitude and down in longitude; for 1000 nodes both stay
        // well inside 32 bits.
        pos.latitude_i = 525200000 + static_cast<std::int32_t>(i) * 100;
        pos.longitude_i = 134050000 - static_cast<std::int32_t>(i) * 100;
        pos.altitude = 35;
        auto& dm = n.device_metrics.emplace();
        dm.battery_level = 87;
        dm.voltage = 3.95f;
        dm.channel_utilization = 12.5f;
        dm.air_util_tx = 1.25f;
        // The node is moved into the map here, so u, pos and dm must not be used after this line.
        info.nodes.emplace(n.num, std::move(n));
    }
    for (std::int32_t index = 0; index < 8; ++index) {
        auto& c = info.channels.emplace_back();
        c.index = index;
        // Only the first channel gets role 1; the other seven have role 0 but still carry settings
        // to write.
        c.role = index == 0 ? 1 : 0;
        c.settings.emplace().psk = {0x01};
    }
    info.config.emplace_back().payload_variant.emplace<proto::Config::lora>().hop_limit = 3;
    info.config.emplace_back().payload_variant.emplace<proto::Config::device>().role = 0;
    info.module_config.emplace_back().payload_variant.emplace<proto::ModuleConfig::mqtt>().address =
        "mqtt.example";
    info.complete = true;
    return info;
}

void BM_SnapshotText1000Nodes(benchmark::State& state) {
    // Built once, outside the timing, so the loop measures only the writing.
    const auto info = picture(1000);
    const std::optional<link::ConnectTarget> target = link::TcpTarget{"127.0.0.1", 4403};
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = radio::radio_snapshot_text(info, target);
        if (!text) {
            state.SkipWithError(text.message().c_str());
            break;
        }
        // The input never changes, so the last length stands for every pass in the byte rate.
        bytes = text->text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotText1000Nodes)->Unit(benchmark::kMillisecond);

}  // namespace
