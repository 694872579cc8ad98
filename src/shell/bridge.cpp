// The page bridge: the script message handler the page invokes commands through, and the events
// delivered back to it.
#include <cstring>

#include "log/log.h"
#include "shell/bridge_script.h"
#include "shell/desktop_impl.h"
#include "shell/plugins.h"

namespace vantrel::shell {

namespace {

const log::Target bridge_log{"vantrel_zozi_lib::app"};

}  // namespace

// Only queues the event, its payload already turned into text; drain_events hands it to the page
// on the main thread. When push answers false nothing is scheduled here, so a drain already due or
// under way has to pick the event up.
void Desktop::emit(std::string_view event, JsonPayload payload) {
    if (events_.push(std::string(event), json::payload_text(std::move(payload))))
        on_main([self = shared_from_this()] { self->drain_events(); });
}

// The events waiting reach the page in one call: each call is a round trip to the web process,
// which a radio's node table (thousands of events) would otherwise pay per event. One call at a
// time is with the page; what comes meanwhile goes in the next, once the page has run it.
void Desktop::drain_events() {
    std::vector<PageEvent> batch = events_.take_batch();
    if (batch.empty()) return;
    if (!view_) {
        // Without a view the batch just taken is let go. taken() is still called, as after a
        // delivery, because its answer decides whether another drain is needed.
        if (events_.taken()) on_main([self = shared_from_this()] { self->drain_events(); });
        return;
    }
    // The payloads travel as arguments, never as script text: dictionaries keyed "0", "1", ...
    GVariantDict events;
    GVariantDict payloads;
    g_variant_dict_init(&events, nullptr);
    g_variant_dict_init(&payloads, nullptr);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::string key = std::to_string(i);
        g_variant_dict_insert(&events, key.c_str(), "s", batch[i].first.c_str());
        g_variant_dict_insert(&payloads, key.c_str(), "s", batch[i].second.c_str());
    }
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    // A double arrives in the page as a JavaScript number, the loop bound of the deliver function.
    // For three events count is 3 and the page reads keys "0", "1" and "2" from both dictionaries.
    g_variant_dict_insert(&args, "count", "d", static_cast<double>(batch.size()));
    g_variant_dict_insert_value(&args, "events", g_variant_dict_end(&events));
    g_variant_dict_insert_value(&args, "payloads", g_variant_dict_end(&payloads));
    // The call completes (or fails, when the page went away) on the main thread.
    auto* weak = new std::weak_ptr<Desktop>(weak_from_this());
    // The && guard makes the call do nothing, rather than throw, on a page where the deliver
    // function isn't defined.
    webkit_web_view_call_async_javascript_function(
        view_, "window.__VANTREL_DELIVER__ && window.__VANTREL_DELIVER__(count, events, payloads)",
        -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            // The callback owns the heap-allocated weak pointer and frees it on every path. A
            // strong pointer would keep the Desktop alive for as long as the call is pending.
            std::unique_ptr<std::weak_ptr<Desktop>> weak(
                static_cast<std::weak_ptr<Desktop>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &error);
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            auto self = weak->lock();
            // Reached after a failed call too; otherwise one error would leave the queue waiting
            // with no drain scheduled. The batch that failed is not sent again.
            if (self && self->events_.taken()) self->drain_events();
        },
        weak);
}

WebKitUserContentManager* Desktop::build_bridge() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string script = bridge_script(key_);
    // Injected at document start, so the bridge exists before the page's own scripts run, and in
    // the top frame only, so embedded frames get neither the bridge nor the key.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // Connected before the handler is registered, so that no message arrives without a receiver.
    // TRUE tells WebKit that the reply is taken care of, even if the answer comes after the signal
    // returns.
    g_signal_connect(content, "script-message-with-reply-received::vantrel",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         static_cast<Desktop*>(self)->on_message(value, reply);
                         return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "vantrel",
                                                                           nullptr);
    return content;
}

void Desktop::build_view(WebKitUserContentManager* content) {
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                         webkit_web_context_get_default(), "user-content-manager",
                                         content, nullptr));
    // The view holds its own reference by now; this releases the one that build_bridge returned.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, g_getenv("VANTREL_DEVTOOLS") != nullptr);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    // The page stays on our origin: other addresses open only through the opener, on request.
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                         // Responses are left to WebKit's default. The types that remain,
                         // navigation and new window, both carry a navigation decision, which the
                         // cast below relies on.
                         if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                         auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
                         WebKitURIRequest* req = webkit_navigation_action_get_request(
                             webkit_navigation_policy_decision_get_navigation_action(nav));
                         const std::string uri = webkit_uri_request_get_uri(req);
                         // The slash belongs to the prefix so that a longer host starting with the
                         // same text doesn't match: for an origin ending in "main", "main/x"
                         // passes and "mainland/x" does not. The bare origin needs its own test.
                         const bool ours =
                             uri.rfind(std::string(kOrigin) + "/", 0) == 0 || uri == kOrigin;
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !ours) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     nullptr);
}

void Desktop::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Takes references to the reply and its context, because the answer may come long after this
    // signal handler has returned.
    auto pending =
        std::make_shared<PendingReply>(webkit_script_message_reply_ref(reply),
                                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
    // Only our own page, in the main frame (the bridge exists only there), may invoke.
    const char* uri = webkit_web_view_get_uri(view_);
    const std::string origin = std::string(kOrigin) + "/";
    if (!uri || std::string_view(uri).substr(0, origin.size()) != origin ||
        !jsc_value_is_string(value)) {
        pending->answer(fail("The request was refused."));
        return;
    }
    // The string is allocated for the caller, hence the g_free once the frame is read; a null
    // result is read as an empty frame.
    char* raw = jsc_value_to_string(value);
    auto call = app::read_page_frame(std::span<char>(raw, raw ? std::strlen(raw) : 0), key_);
    g_free(raw);
    if (!call) {
        pending->answer(call.error());
        return;
    }
    std::string cmd = std::move(call->cmd);
    auto args = std::optional<Json>(std::move(call->args));
    // Plugin commands are called straight from this message handler and don't pass through the
    // commands_ queue.
    if (cmd.rfind("plugin:", 0) == 0) {
        const auto& plugins = plugin_table();
        if (auto it = plugins.find(cmd); it != plugins.end())
            it->second(PluginCall{*this, *args, pending});
        else
            pending->answer(fail(app::not_found_text(cmd)));
        return;
    }
    // The outcome may be ready on another thread, so it is carried back to the main one before the
    // page is answered.
    app::CommandRequest request{
        std::move(cmd), std::move(*args), app::Reply([pending](Result<std::string> outcome) {
            on_main([pending, outcome = std::move(outcome)] { pending->answer(outcome); });
        })};
    auto shared = std::make_shared<app::CommandRequest>(std::move(request));
    // self keeps the Desktop and its application alive until the task has run. If post refuses the
    // task, the page is told busy at once instead of waiting on a promise that nothing would
    // settle.
    if (!commands_.post([self = shared_from_this(), shared] {
            app::handle_request(*self->application_.commands, self->application_.app,
                                std::move(*shared));
        })) {
        pending->answer(fail(app::kBusyText));
    }
}

}  // namespace vantrel::shell
