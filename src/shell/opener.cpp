// Opening addresses and showing files for the page, through the platform's opener.
#include "shell/desktop_impl.h"
#include "shell/plugins.h"

namespace vantrel::shell {

namespace {

// Builds the opener's completion callback. It shares ownership of the reply, which keeps the
// page's request open until the opener reports. Success answers null; a failure rejects the page's
// promise with the error's message.
platform::Opener::Done answer_with(std::shared_ptr<PendingReply> reply) {
    return [reply = std::move(reply)](Status outcome) {
        if (outcome)
            reply->answer(std::string("null"));
        else
            reply->answer(std::move(outcome).error());
    };
}

}  // namespace

// Neither handler answers by itself: the page's promise settles when the opener calls its
// callback.
void add_opener_plugins(PluginTable& table) {
    table.emplace(
        "plugin:opener|open_url", +[](const PluginCall& call) {
            call.desktop.opener().open_url(call.text("url"), answer_with(call.reply));
        });
    table.emplace(
        "plugin:opener|reveal_item_in_dir", +[](const PluginCall& call) {
            call.desktop.opener().reveal_item(call.text("path"), answer_with(call.reply));
        });
}

}  // namespace vantrel::shell
