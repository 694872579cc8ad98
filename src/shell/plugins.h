// The desktop's facilities the page reaches as "plugin:<concept>|<name>" commands: one small
// handler each, in the file of its concept (dialogs, opener, notifications, clipboard, window).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "json/json_parse.h"
#include "json/json_text.h"
#include "shell/page_reply.h"

namespace vantrel::shell {

class Desktop;

// One call of the page: the arguments object and the reply it waits for. Runs on the main thread.
struct PluginCall {
    Desktop& desktop;
    const Json& args;
    std::shared_ptr<PendingReply> reply;

    // The string member `key` of the arguments; empty when absent or of another type.
    std::string text(const char* key) const;
    // The boolean member `key`; false when absent or of another type.
    bool flag(const char* key) const;
};

using PluginHandler = void (*)(const PluginCall& call);
using PluginTable = std::map<std::string, PluginHandler, std::less<>>;

void add_dialog_plugins(PluginTable& table);
void add_opener_plugins(PluginTable& table);
void add_notification_plugins(PluginTable& table);
void add_clipboard_plugins(PluginTable& table);
void add_window_plugins(PluginTable& table);

// Every facility by its full command name.
const PluginTable& plugin_table();

// The string member `key` of an object; empty when absent or of another type.
std::string json_string_member(const Json& object, const char* key);

}  // namespace vantrel::shell
