#include "shell/page_reply.h"

#include "shell/event_queue.h"

namespace vantrel::shell {

PendingReply::~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
}

void PendingReply::answer(const Result<std::string>& outcome) {
    // The page gets no answer longer than the dev host carries: too long is an error.
    if (outcome) {
        if (const Status fits = check_answer_length(outcome->size()); !fits) {
            webkit_script_message_reply_return_error_message(reply_, fits.message().c_str());
            return;
        }
        JSCValue* v = jsc_value_new_string(context_, outcome->c_str());
        webkit_script_message_reply_return_value(reply_, v);
        g_object_unref(v);
    } else {
        webkit_script_message_reply_return_error_message(reply_, outcome.message().c_str());
    }
}

}  // namespace vantrel::shell
