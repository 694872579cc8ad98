#include "shell/page_reply.h"

namespace vantrel::shell {

PendingReply::~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
}

void PendingReply::answer(const Result<std::string>& outcome) {
    if (outcome) {
        JSCValue* v = jsc_value_new_string(context_, outcome->c_str());
        webkit_script_message_reply_return_value(reply_, v);
        g_object_unref(v);
    } else {
        webkit_script_message_reply_return_error_message(reply_, outcome.message().c_str());
    }
}

}  // namespace vantrel::shell
