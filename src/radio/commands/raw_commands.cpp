/*
 * Turns JSON from the interface into radio traffic at three levels: an admin message, a whole
 * ToRadio and a RawPacket. The first two are parsed inside their coroutines, where a reading
 * failure is reworded with the field it names before the Radio is used. A RawPacket is decoded
 * earlier, by the ArgReader specialisation for its argument type, so send_raw_packet starts with
 * typed fields.
 */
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
    // Both forms are first brought into one array of pointers in kKeys order, so the typed reads
    // below don't depend on which was sent. Unknown keys of an object are ignored, and a missing
    // field is reported before any wrong type.
    static Result<radio::RawPacket> read(const Json& v) {
        constexpr std::size_t kCount = std::size(kKeys);
        std::array<const Json*, kCount> values{};
        if (v.is_object()) {
            for (std::size_t i = 0; i < kCount; ++i) {
                const auto it = v.find(kKeys[i]);
                // Only the last key, hopLimit, may be missing; its pointer then stays null. An
                // object with "to" and "channel" but no "port" stops at i = 2.
                if (it != v.end())
                    values[i] = &*it;
                else if (i + 1 < kCount)
                    return fail(std::string("missing field `") + kKeys[i] + "`");
            }
        } else if (v.is_array()) {
            // The array form has no optional place: hopLimit must be there, as null if unset, so
            // seven values are refused.
            if (v.size() != kCount)
                return fail("invalid length " + std::to_string(v.size()) +
                            ", expected struct RawPacket with 8 elements");
            for (std::size_t i = 0; i < kCount; ++i) values[i] = &v[i];
        } else {
            return json::argument_type_error(v, "struct RawPacket");
        }
        radio::RawPacket p;
        p.to = VANTREL_TRY_VALUE(read_member_as<std::uint32_t>(*values[0], kKeys[0]));
        p.channel = VANTREL_TRY_VALUE(read_member_as<std::uint32_t>(*values[1], kKeys[1]));
        p.port = VANTREL_TRY_VALUE(read_member_as<std::int32_t>(*values[2], kKeys[2]));
        p.encoding = VANTREL_TRY_VALUE(read_member_as<std::string>(*values[3], kKeys[3]));
        p.payload = VANTREL_TRY_VALUE(read_member_as<std::string>(*values[4], kKeys[4]));
        p.want_ack = VANTREL_TRY_VALUE(read_member_as<bool>(*values[5], kKeys[5]));
        p.want_response = VANTREL_TRY_VALUE(read_member_as<bool>(*values[6], kKeys[6]));
        // A null pointer is an absent key and a JSON null an unset one; both leave hop_limit as
        // RawPacket initialises it.
        if (values[7] && !values[7]->is_null())
            p.hop_limit = VANTREL_TRY_VALUE(read_member_as<std::uint32_t>(*values[7], kKeys[7]));
        return p;
    }

  private:
    // This is the order of the array form and of the fixed indexes in read, so a key can't be
    // moved alone, and the optional key has to stay last.
    static constexpr const char* kKeys[] = {"to",      "channel", "port",         "encoding",
                                            "payload", "wantAck", "wantResponse", "hopLimit"};
};

}  // namespace vantrel::app

namespace vantrel::radio {

namespace {

// The reader's text, behind the field it refused when it names one.
std::string read_failure_text(const std::string& failed_field, const std::string& text) {
    return failed_field.empty() ? text : "`" + failed_field + "`: " + text;
}

}  // namespace

runtime::Task<Status> send_admin(std::shared_ptr<Radio> radio, Json msg) {
    std::string field;
    auto read = proto::read_json_as<proto::AdminMessage>(msg, proto::ReadTexts::Messages, &field);
    if (!read)
        co_return reworded(read, "Bad admin message: " + read_failure_text(field, read.message()));
    // Alternative 0 is the empty state of the variant: the JSON was readable but chose no admin
    // message.
    if (read->payload_variant.index() == 0) co_return fail("Empty admin message");
    // Success means only that the message was queued for the link, since nothing is waited for.
    co_return co_await radio_admin_request(std::move(radio), std::move(read).value(),
                                           AdminWait::nothing);
}

runtime::Task<Status> send_to_radio(std::shared_ptr<Radio> radio, Json msg) {
    std::string field;
    auto read = to_radio_from_json(msg, &field);
    if (!read) co_return reworded(read, "Bad message: " + read_failure_text(field, read.message()));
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
