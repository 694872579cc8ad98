/*
 * Maps full command names to handlers and reads their arguments leniently: a missing or wrongly
 * typed member becomes an empty string or false, so handlers need no checks of their own.
 */
#include "shell/plugins.h"

namespace vantrel::shell {

std::string json_string_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::string PluginCall::text(const char* key) const {
    return json_string_member(args, key);
}

bool PluginCall::flag(const char* key) const {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
}

const PluginTable& plugin_table() {
    // Built by the first call and constant afterwards, so references to it stay valid.
    static const PluginTable table = [] {
        PluginTable t;
        add_dialog_plugins(t);
        add_opener_plugins(t);
        add_notification_plugins(t);
        add_clipboard_plugins(t);
        add_window_plugins(t);
        return t;
    }();
    return table;
}

}  // namespace vantrel::shell
