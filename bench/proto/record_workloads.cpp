// Records the codec benchmark's workloads from the simulated radio into a folder:
// config_250.frames (the configuration download of a mesh of 250 other nodes) and
// texts.frames (received text packets). Run: bench_proto_record bench/proto/fixtures
#include <cstdio>
#include <string>

#include "proto/ports.h"
#include "sim/sim_radio.h"
#include "workloads.h"

namespace {

using vantrel::bench::Frames;
using namespace vantrel;

// The payloads of every FromRadio the radio sent, in order.
Frames sent_frames(const sim::SimRadio& radio) {
    Frames frames;
    // Incoming records, and outgoing ones without a FromRadio, are left out. The rest are encoded
    // again from the message, without the link framing that main puts around its request.
    for (const auto& r : radio.records())
        if (r.dir == sim::SimRecord::Dir::out && r.from_radio)
            frames.push_back(proto::encode_from_radio(*r.from_radio));
    return frames;
}

constexpr std::size_t kTextCount = 1000;  // the benchmark repeats them

const char* const kTexts[] = {
    "ok",
    "On my way, see you at the trailhead in 20",
    "Anyone copy? Testing the new antenna from the ridge",
    "Battery at 40%, heading back down now",
    "Weather turning, thunder to the west. Take care out there!",
    "ack",
    "Meet at the usual spot at 18:00 \xF0\x9F\x91\x8D",
    "Relay check: node 12 hears node 40 at -118 dBm, SNR -7.25, three hops",
};

}  // namespace

// Exits with 2 for a wrong argument count, 1 when a file can't be written and 0 when both are.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_proto_record <folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];

    sim::SimConfig config;
    config.nodes = sim::make_nodes(250, 7);
    {
        // Each workload gets a radio of its own, because sent_frames takes everything a radio has
        // sent: with a shared one, the download would end up in texts.frames too.
        sim::SimRadio radio(config);
        radio.connection_started();
        proto::ToRadio want;
        want.payload_variant.emplace<proto::ToRadio::want_config_id>(0x5EED);
        // The frames are collected right after this call, with no wait in between, so the whole
        // answer has to be recorded by the time it returns.
        radio.receive(link::encode_frame(proto::encode_to_radio(want)));
        if (!bench::write_frames(folder / "config_250.frames", sent_frames(radio))) return 1;
    }
    {
        sim::SimRadio radio(config);
        radio.connection_started();
        for (std::size_t i = 0; i < kTextCount; ++i) {
            // 37 and 250 share no factor, so each run of 250 packets visits every node once: 0,
            // 37, 74 and so on, with packet 7 wrapping to node 9.
            const sim::SimNode& from = config.nodes[(i * 37) % config.nodes.size()];
            proto::ZoziPacket p;
            p.from = from.num;
            p.to = i % 5 == 0 ? config.own.num : proto::kBroadcastNode;
            p.channel = static_cast<std::uint32_t>(i % 3 == 0 ? 1 : 0);
            p.id = 0x2A000000u + static_cast<std::uint32_t>(i * 7919);
            p.rx_time = 1'760'000'000u + static_cast<std::uint32_t>(i * 13);
            // Runs from -12.5 to 7.0 in half steps, all exact as floats.
            p.rx_snr = -12.5f + static_cast<float>(i % 40) * 0.5f;
            p.rx_rssi = -120 + static_cast<std::int32_t>(i % 70);
            p.hop_start = 3;
            // Stays within 0 to 3, never above hop_start.
            p.hop_limit = static_cast<std::uint32_t>(i % 4);
            // Only the packets addressed to the own node, every fifth one, ask for an
            // acknowledgement.
            p.want_ack = p.to == config.own.num;
            p.relay_node = from.num & 0xFF;
            auto& d = p.payload_variant.emplace<proto::ZoziPacket::decoded>();
            d.portnum = 1;
            const std::string text = kTexts[i % std::size(kTexts)];
            d.payload.assign(text.begin(), text.end());
            radio.send_packet(std::move(p));
        }
        if (!bench::write_frames(folder / "texts.frames", sent_frames(radio))) return 1;
    }
    return 0;
}
