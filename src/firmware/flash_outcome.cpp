/*
 * Writes a flash outcome as one JSON object for the page, its three keys in a fixed order; an
 * empty optional becomes null, not a missing key.
 */
#include "firmware/flash_outcome.h"

#include "json/json_text.h"

namespace vantrel::firmware {

JsonText flash_outcome_json(const FlashOutcome& outcome) {
    JsonText out;
    json::JsonWriter w(out.text);
    w.begin_object();
    json::json_write_opt_str_field(w, "backupPath", outcome.backup_path);
    json::json_write_opt_str_field(w, "verifiedVersion", outcome.verified_version);
    json::json_write_opt_str_field(w, "note", outcome.note);
    w.end_object();
    return out;
}

}  // namespace vantrel::firmware
