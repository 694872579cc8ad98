/*
 * Serves both directions of channel sharing. One command takes settings through
 * share_channels_link to a URL and then to a QR code; the other decodes a pasted link into JSON
 * and needs no radio. Both write their members straight to text, which fixes the key order.
 */
#include "backup/commands/share_channels.h"

#include "app/qr_svg.h"
#include "backup/channel_share.h"
#include "backup/device_profile.h"
#include "changes/destination.h"
#include "json/json_text.h"
#include "proto/json_write_records.h"

namespace vantrel::backup {

runtime::Task<Result<JsonText>> share_channels(std::shared_ptr<radio::Radio> radio,
                                               std::optional<std::uint32_t> dest,
                                               std::optional<std::int32_t> index) {
    VANTREL_CO_TRY_ASSIGN(settings, co_await changes::radio_settings_for(std::move(radio), dest));
    const std::string url = backup::share_channels_link(settings.config, settings.channels, index);
    // The code is drawn from the very string returned as "url", so the two can't differ. If it
    // can't be drawn, the command fails without returning the link alone.
    VANTREL_CO_TRY_ASSIGN(svg, app::qr_svg(url));
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    json::json_write_str_field(w, "url", url);
    json::json_write_str_field(w, "svg", svg);
    w.end_object();
    co_return JsonText{std::move(out)};
}

Result<JsonText> parse_channel_url(std::string_view url) {
    auto link = VANTREL_TRY_VALUE(backup::decode_channel_link(url));
    std::optional<Json> lora;
    // A link may come without a LoRa section, which ends up as null below. One that can't be
    // converted, such as for an unknown enumeration number, fails the whole reading.
    if (link.lora)
        lora =
            VANTREL_TRY_VALUE(proto::lora_config_to_json(*link.lora, proto::UnknownEnums::refuse));
    std::string out;
    json::JsonWriter w(out);
    w.begin_object();
    json::json_write_bool_field(w, "add", link.add);
    w.key("channels");
    w.begin_array();
    for (const auto& settings : link.settings) proto::channel_settings_to_json_text(settings, w);
    w.end_array();
    w.key("lora");
    if (lora)
        json::write_json_value(w, *lora);
    else
        w.null();
    w.end_object();
    return JsonText{std::move(out)};
}

void register_channel_sharing_commands(app::CommandTable& table) {
    table.async("share_channels", share_channels, app::State<radio::Radio>{"radio"},
                app::OptArg<std::uint32_t>{"dest"}, app::OptArg<std::int32_t>{"index"});
    table.sync("parse_channel_url", parse_channel_url, app::Arg<std::string>{"url"});
}

}  // namespace vantrel::backup
