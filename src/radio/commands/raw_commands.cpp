#include "radio/commands/raw_commands.h"

#include <array>
#include <iterator>

#include "json/json_arguments.h"
#include "proto/json_read.h"
#include "proto/names.h"
#include "radio/admin_request.h"
#include "radio/raw_packet.h"

namespace vantrel::app {

// The packet as an object with the eight keys ("hopLimit" may be absent or null), or as an
// array of the eight values in the same order.
template <>
struct ArgReader<radio::RawPacket> {
    static Result<radio::RawPacket> read(const Json& v) {
        constexpr const char* kKeys[] = {"to",      "channel", "port",         "encoding",
                                         "payload", "wantAck", "wantResponse", "hopLimit"};
        constexpr std::size_t kCount = std::size(kKeys);
        std::array<const Json*, kCount> values{};
        if (v.is_object()) {
            for (std::size_t i = 0; i < kCount; ++i) {
                const auto it = v.find(kKeys[i]);
                if (it != v.end()) values[i] = &*it;
                else if (i + 1 < kCount) return fail(std::string("missing field `") + kKeys[i] + "`");
            }
        } else if (v.is_array()) {
            if (v.size() != kCount)
                return fail("invalid length " + std::to_string(v.size()) +
                            ", expected struct RawPacket with 8 elements");
            for (std::size_t i = 0; i < kCount; ++i) values[i] = &v[i];
        } else {
            return json::argument_type_error(v, "struct RawPacket");
        }
        radio::RawPacket p;
        p.to = VANTREL_TRY_VALUE(ArgReader<std::uint32_t>::read(*values[0]));
        p.channel = VANTREL_TRY_VALUE(ArgReader<std::uint32_t>::read(*values[1]));
        p.port = VANTREL_TRY_VALUE(ArgReader<std::int32_t>::read(*values[2]));
        p.encoding = VANTREL_TRY_VALUE(ArgReader<std::string>::read(*values[3]));
        p.payload = VANTREL_TRY_VALUE(ArgReader<std::string>::read(*values[4]));
        p.want_ack = VANTREL_TRY_VALUE(ArgReader<bool>::read(*values[5]));
        p.want_response = VANTREL_TRY_VALUE(ArgReader<bool>::read(*values[6]));
        if (values[7] && !values[7]->is_null())
            p.hop_limit = VANTREL_TRY_VALUE(ArgReader<std::uint32_t>::read(*values[7]));
        return p;
    }
};

}  // namespace vantrel::app

namespace vantrel::radio {

runtime::Task<Status> send_admin(std::shared_ptr<Radio> radio, Json msg) {
    auto read = proto::admin_message_from_json(msg);
    if (!read) co_return fail("Bad admin message: " + read.message());
    if (read->payload_variant.index() == 0) co_return fail("Empty admin message");
    co_return co_await radio_admin_request(std::move(radio), std::move(read).value());
}

runtime::Task<Status> send_to_radio(std::shared_ptr<Radio> radio, Json msg) {
    auto read = to_radio_from_json(msg);
    if (!read) co_return fail("Bad message: " + read.message());
    auto sending = send_to_radio_frame(std::move(radio), std::move(read).value());
    co_return co_await std::move(sending);
}

void register_raw_commands(app::CommandTable& table) {
    table.async(
        "send_admin",
        [](std::shared_ptr<Radio> radio, Json msg) {
            return send_admin(std::move(radio), std::move(msg));
        },
        app::State<Radio>{"radio"}, app::Arg<Json>{"msg"});
    table.async(
        "send_to_radio",
        [](std::shared_ptr<Radio> radio, Json msg) {
            return send_to_radio(std::move(radio), std::move(msg));
        },
        app::State<Radio>{"radio"}, app::Arg<Json>{"msg"});
    table.async(
        "send_raw_packet",
        [](std::shared_ptr<Radio> radio, RawPacket packet) {
            return send_raw_packet(std::move(radio), std::move(packet));
        },
        app::State<Radio>{"radio"}, app::Arg<RawPacket>{"packet"});
}

}  // namespace vantrel::radio
