// Writing protocol records as JSON: a received text packet and a whole configuration.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "proto/json_write.h"
#include "proto/json_write_records.h"

namespace {

using namespace vantrel::proto;

FromRadio text_packet() {
    FromRadio item;
    item.id = 123456;
    // emplace makes the packet the active variant and returns a reference into item, so the fields
    // below are set in place.
    ZoziPacket& p = item.payload_variant.emplace<FromRadio::packet>();
    p.from = 0x1234abcd;
    p.to = 4294967295u;
    p.id = 987654321;
    p.rx_time = 1700000000;
    p.rx_snr = 6.25f;
    p.rx_rssi = -87;
    p.hop_limit = 3;
    p.hop_start = 3;
    p.priority = 64;
    p.transport_mechanism = 1;
    Data& d = p.payload_variant.emplace<ZoziPacket::decoded>();
    d.portnum = 1;
    // The text ends in a three-byte UTF-8 sequence, so the writer also meets bytes outside ASCII.
    const std::string text = "Meet at the trailhead at nine, bring water \xE2\x9B\xB0";
    d.payload.assign(text.begin(), text.end());
    return item;
}

std::vector<Config> full_config() {
    // All eight entries exist before any reference is taken. Growing the vector later could move
    // its elements and leave device, position and the others dangling.
    std::vector<Config> c(8);
    auto& device = c[0].payload_variant.emplace<Config::device>();
    device.role = 2;
    device.node_info_broadcast_secs = 10800;
    device.tzdef = "CET-1CEST,M3.5.0,M10.5.0/3";
    auto& position = c[1].payload_variant.emplace<Config::position>();
    position.position_broadcast_secs = 900;
    position.gps_mode = 1;
    position.position_flags = 811;
    auto& power = c[2].payload_variant.emplace<Config::power>();
    power.adc_multiplier_override = 3.2f;
    power.powermon_enables = 5;
    auto& network = c[3].payload_variant.emplace<Config::network>();
    // The quotes inside the name have to be escaped in JSON.
    network.wifi_ssid = "mesh \"home\"";
    network.ntp_server = "pool.ntp.org";
    network.ipv4_config.emplace().ip = 0x0100a8c0;
    auto& display = c[4].payload_variant.emplace<Config::display>();
    display.screen_on_secs = 60;
    display.units = 1;
    auto& lora = c[5].payload_variant.emplace<Config::lora>();
    lora.use_preset = true;
    lora.region = 3;
    lora.hop_limit = 3;
    lora.tx_enabled = true;
    lora.tx_power = 27;
    lora.override_frequency = 869.525f;
    lora.ignore_incoming = {1, 2, 3};
    auto& bluetooth = c[6].payload_variant.emplace<Config::bluetooth>();
    bluetooth.enabled = true;
    bluetooth.fixed_pin = 123456;
    auto& security = c[7].payload_variant.emplace<Config::security>();
    security.public_key.assign(32, 0xAB);
    security.private_key.assign(32, 0xCD);
    security.admin_key = {std::vector<std::uint8_t>(32, 0x01)};
    return c;
}

// One output string serves all iterations. clear() drops the text but in practice keeps the
// memory, so later passes measure the writing and not the string's growth.
void BM_FromRadioPacketText(benchmark::State& state) {
    const FromRadio item = text_packet();
    std::string out;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(message_to_json_text(info_of<FromRadio>(), &item, out));
    }
    // out still holds the last pass's text. The record never changes, so that one length times the
    // iterations gives the total.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_FromRadioPacketText);

// Each tree is a temporary that dies within its iteration, so the time covers freeing it as well
// as building it.
void BM_FromRadioPacketTree(benchmark::State& state) {
    const FromRadio item = text_packet();
    for (auto _ : state) benchmark::DoNotOptimize(from_radio_to_json(item));
}
BENCHMARK(BM_FromRadioPacketTree);

void BM_FromRadioPacketTreeAsText(benchmark::State& state) {
    // The tree is built once before the loop, which leaves only the step from tree to text in the
    // timing. Together with the benchmark above, this splits the cost of going through a tree, to
    // compare with writing the text directly.
    const vantrel::Json tree = *from_radio_to_json(text_packet());
    for (auto _ : state) benchmark::DoNotOptimize(vantrel::json::json_to_text(tree));
}
BENCHMARK(BM_FromRadioPacketTreeAsText);

// One iteration writes all eight configurations, so the byte rate is for the whole set and not for
// one entry.
void BM_FullConfigText(benchmark::State& state) {
    const std::vector<Config> configs = full_config();
    std::string out;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(configs_to_json_text(configs, out));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_FullConfigText);

}  // namespace
