// One page request waiting for its answer; answered exactly once, on the main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "util/result.h"

namespace vantrel::shell {

class PendingReply {
  public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(reply), context_(context) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply();

    // The JSON text of the answer, or the error text the page's promise rejects with.
    void answer(const Result<std::string>& outcome);

  private:
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

}  // namespace vantrel::shell
