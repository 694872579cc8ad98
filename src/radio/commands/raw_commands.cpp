#include "radio/commands/raw_commands.h"

#include "proto/json_read.h"
#include "proto/names.h"
#include "radio/admin_request.h"

namespace vantrel::radio {

Result<proto::ToRadio> to_radio_from_json(const Json& value) {
    // The field tables already answer to exactly the recognised keys (the JSON names, plus the
    // schema name "want_config_id"), skip unknown keys and refuse a second oneof member.
    return proto::read_json_as<proto::ToRadio>(value, proto::ReadTexts::Messages);
}

runtime::Task<Status> send_admin(std::shared_ptr<Radio> radio, Json msg) {
    auto read = proto::admin_message_from_json(msg);
    if (!read) co_return fail("Bad admin message: " + read.message());
    if (read->payload_variant.index() == 0) co_return fail("Empty admin message");
    co_return co_await radio_admin_request(std::move(radio), std::move(read).value());
}

runtime::Task<Status> send_to_radio(std::shared_ptr<Radio> radio, Json msg) {
    auto read = to_radio_from_json(msg);
    if (!read) co_return fail("Bad message: " + read.message());
    proto::Bytes bytes = proto::to_radio_encode(*read);
    auto connected = connected_session(std::move(radio));
    VANTREL_CO_TRY_ASSIGN(session, co_await std::move(connected));
    co_return session_queue_to_radio(*session, std::move(bytes));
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
}

}  // namespace vantrel::radio
