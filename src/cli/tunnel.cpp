/*
 * Joins a TUN device to the mesh with two loops that run side by side over one Tunnel. run_tunnel
 * checks the address, opens the device, subscribes to the radio's packets and then starts both
 * loops. device_to_mesh picks a node for each packet with tunnel_destination and sends it, while
 * mesh_to_device writes IPv4 payloads from other nodes to the device. Whichever loop returns first
 * ends the tunnel, and its status becomes the command's result.
 */
#include "cli/tunnel.h"

#include <arpa/inet.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/tun_device.h"
#include "proto/ports.h"
#include "radio/requests.h"
#include "radio/session.h"

namespace vantrel::cli {

namespace asio = boost::asio;

namespace {

constexpr std::int32_t kTunnelPort = proto::port_number(proto::PortNum::IP_TUNNEL_APP);
// The longest payload one radio packet carries.
constexpr std::size_t kMaxTunnelPacket = 233;
// Has to agree with tunnel_destination: two bytes name the subnet, the other two carry the low 16
// bits of a node number.
constexpr int kTunnelPrefix = 16;

std::vector<std::uint32_t> node_numbers(const radio::RadioInfo& picture) {
    std::vector<std::uint32_t> out;
    for (const auto& [num, node] : picture.nodes) out.push_back(num);
    return out;
}

// Lives in run_tunnel's frame and is shared by reference, so it must outlast both loops. Only
// device_to_mesh replaces `nodes`.
struct Tunnel {
    const CliContext& context;
    std::array<std::uint8_t, 4> own_address;
    std::uint32_t own_num;
    std::vector<std::uint32_t> nodes;
    asio::posix::stream_descriptor device;
};

// From the device to the mesh, until reading the device fails.
runtime::Task<Status> device_to_mesh(Tunnel& t) {
    std::array<std::uint8_t, 2048> buffer;
    for (;;) {
        auto reading =
            t.device.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(reading);
        // Dropped with the command: ends as every other wait of a dropped task does.
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return fail("The IP tunnel's device closed (" + ec.message() + ")");
        const std::span<const std::uint8_t> packet(buffer.data(), n);
        auto to = tunnel_destination(packet, t.own_address, t.nodes);
        if (!to && n >= 20) {
            // A node heard since the tunnel started.
            auto copying = radio::session_radio_info(t.context.session);
            t.nodes = node_numbers(co_await std::move(copying));
            to = tunnel_destination(packet, t.own_address, t.nodes);
        }
        // Dropped without ending the tunnel: 233 bytes still go out, 234 do not.
        if (!to || n > kMaxTunnelPacket) continue;
        auto hops = radio::session_hop_limit(t.context.session);
        const std::uint32_t hop_limit = co_await std::move(hops);
        // The payload is copied out because `packet` only views `buffer`, which the next read
        // overwrites.
        proto::ZoziPacket out = radio::request_packet(
            *to, 0, hop_limit, kTunnelPort, proto::Bytes(packet.begin(), packet.end()), false);
        out.id = radio::new_request_id();
        auto sending = radio::send_packet(t.context.session, std::move(out));
        VANTREL_CO_TRY(co_await std::move(sending));
    }
}

// From the mesh to the device, until the connection ends.
runtime::Task<Status> mesh_to_device(Tunnel& t,
                                     runtime::Broadcast<proto::FromRadio>::Receiver& receiver) {
    for (;;) {
        auto receiving = receiver.recv();
        auto got = co_await std::move(receiving);
        using Kind = runtime::BroadcastItem<proto::FromRadio>::Kind;
        if (got.kind == Kind::closed) co_return fail("The connection to the radio closed");
        if (got.kind != Kind::item) continue;
        const auto* packet = std::get_if<proto::FromRadio::packet>(&got.item->payload_variant);
        // What this radio sent itself must not come back out of its own device.
        if (!packet || packet->from == t.own_num) continue;
        const auto* data = std::get_if<proto::ZoziPacket::decoded>(&packet->payload_variant);
        // The size test comes first so that byte 0 exists; its high four bits are the IP version,
        // so 0x45 gives 4.
        if (!data || data->portnum != kTunnelPort || data->payload.size() < 20 ||
            (data->payload[0] >> 4) != 4)
            continue;
        // `got` stays in this frame during the wait and keeps the payload alive until it is
        // written.
        auto writing = asio::async_write(t.device, asio::buffer(data->payload),
                                         asio::as_tuple(asio::use_awaitable));
        auto [ec, n] = co_await std::move(writing);
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return fail("The IP tunnel's device closed (" + ec.message() + ")");
    }
}

}  // namespace

std::optional<std::uint32_t> tunnel_destination(std::span<const std::uint8_t> packet,
                                                std::array<std::uint8_t, 4> own_address,
                                                const std::vector<std::uint32_t>& nodes) {
    // 20 bytes is the shortest IPv4 header, which also makes bytes 16 to 19, the destination
    // address, readable below.
    if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
    if (packet[16] != own_address[0] || packet[17] != own_address[1]) return std::nullopt;
    if (packet[18] == 0xFF && packet[19] == 0xFF) return proto::kBroadcastNode;
    const std::uint32_t low = std::uint32_t{packet[18]} << 8 | packet[19];
    for (std::uint32_t node : nodes)
        if ((node & 0xFFFF) == low) return node;
    return std::nullopt;
}

// The inverse of the lookup in tunnel_destination: "10.115" and 0xABCD1234 give 10.115.18.52. The
// subnet text is not checked here; run_tunnel rejects a bad result.
std::string tunnel_address(std::string_view subnet, std::uint32_t own_num) {
    return std::string(subnet) + "." + std::to_string((own_num >> 8) & 0xFF) + "." +
           std::to_string(own_num & 0xFF);
}

runtime::Task<Status> run_tunnel(const CliContext& context, const CliState& state,
                                 std::string address) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        co_return fail(address +
                       " isn't an IPv4 address: --subnet takes its first two numbers, "
                       "like 10.115");
    VANTREL_CO_TRY_ASSIGN(device, platform::open_tun_device({address, kTunnelPrefix, 200}));
    const std::string name = device.name();
    const auto executor = co_await asio::this_coro::executor;
    std::array<std::uint8_t, 4> own{};
    // s_addr is in network byte order, so a plain copy yields the bytes as written, first number
    // first, on any host.
    std::memcpy(own.data(), &parsed.s_addr, 4);
    Tunnel tunnel{context, own, state.own_num, node_numbers(state.picture),
                  asio::posix::stream_descriptor(executor, device.release())};
    auto receiver = context.session->from_radio.subscribe();
    emit_did(context, "IP tunnel up as " + address + "/16 on " + name + " (Ctrl+C to stop)");
    using namespace asio::experimental::awaitable_operators;
    auto out = device_to_mesh(tunnel);
    auto in = mesh_to_device(tunnel, receiver);
    // The loops return errors as a Status rather than throwing, so even a failure counts as
    // finishing and cancels the other loop. Index 0 is device_to_mesh.
    auto ended = co_await (std::move(out) || std::move(in));
    co_return ended.index() == 0 ? std::get<0>(std::move(ended)) : std::get<1>(std::move(ended));
}

}  // namespace vantrel::cli
