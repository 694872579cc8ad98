/*
 * Fetches the firmware service's JSON documents, turns them into typed lists and writes such lists
 * back out as JSON. The three fetching calls all go through fetch_cached_json, which takes a body
 * only if the matching reader can parse it, and falls back to the cache file under the same test.
 * It returns text, so each caller parses the accepted body once more to get its values. The
 * hardware list has one further fallback, a file in the resources folder, and turns failure into
 * an empty list, while the other two pass the error on.
 */
#include "firmware/catalogue.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "firmware/downloads.h"
#include "firmware/records.h"
#include "json/json_integer.h"
#include "json/json_text.h"
#include "log/log.h"
#include "vault/files.h"

namespace vantrel::firmware {

namespace fs = std::filesystem;

namespace {

const log::Target catalogue_log{"vantrel_zozi_lib::firmware"};

// The first field whose reader fails ends the whole read with that error, so a partly filled
// Release is never returned.
Result<Release> read_release(const Json& v) {
    VANTREL_TRY(expect_object(v, "struct Release"));
    Release r;
    r.id = VANTREL_TRY_VALUE(required_string(v, "id"));
    r.title = VANTREL_TRY_VALUE(required_string(v, "title"));
    r.page_url = VANTREL_TRY_VALUE(optional_string(v, "pageUrl"));
    r.release_notes = VANTREL_TRY_VALUE(optional_string(v, "releaseNotes"));
    return r;
}

Result<ReleaseTarget> read_target(const Json& v) {
    VANTREL_TRY(expect_object(v, "struct ReleaseTarget"));
    ReleaseTarget t;
    t.board = VANTREL_TRY_VALUE(required_string(v, "board"));
    t.platform = VANTREL_TRY_VALUE(required_string(v, "platform"));
    return t;
}

// Two fields use defaulting readers, bool_or_false and string_list_or_empty, and are therefore
// plain members of Hardware; the optional ones keep "not given" apart from false or zero.
Result<Hardware> read_hardware(const Json& v) {
    VANTREL_TRY(expect_object(v, "struct Hardware"));
    Hardware h;
    h.hw_model = VANTREL_TRY_VALUE(required_i32(v, "hwModel"));
    h.hw_model_slug = VANTREL_TRY_VALUE(required_string(v, "hwModelSlug"));
    h.platformio_target = VANTREL_TRY_VALUE(required_string(v, "platformioTarget"));
    h.architecture = VANTREL_TRY_VALUE(required_string(v, "architecture"));
    h.display_name = VANTREL_TRY_VALUE(required_string(v, "displayName"));
    h.actively_supported = VANTREL_TRY_VALUE(bool_or_false(v, "activelySupported"));
    h.support_level = VANTREL_TRY_VALUE(optional_i32(v, "supportLevel"));
    h.requires_dfu = VANTREL_TRY_VALUE(optional_bool(v, "requiresDfu"));
    h.partition_scheme = VANTREL_TRY_VALUE(optional_string(v, "partitionScheme"));
    h.has_mui = VANTREL_TRY_VALUE(optional_bool(v, "hasMui"));
    h.has_ink_hud = VANTREL_TRY_VALUE(optional_bool(v, "hasInkHud"));
    h.tags = VANTREL_TRY_VALUE(string_list_or_empty(v, "tags"));
    return h;
}

// Writes only the array, as the value of the key the caller has just written.
void releases(json::JsonWriter& w, const std::vector<Release>& list) {
    w.begin_array();
    for (const Release& r : list) {
        w.begin_object();
        w.key("id");
        w.string(r.id);
        w.key("title");
        w.string(r.title);
        json::json_write_opt_str_field(w, "pageUrl", r.page_url);
        json::json_write_opt_str_field(w, "releaseNotes", r.release_notes);
        w.end_object();
    }
    w.end_array();
}

// A view without a copy: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The reverse view, equally without a copy: the bytes must outlive the text, so a caller that
// keeps the text has to copy it.
std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The lists sit one level down, as in {"releases":{"stable":[],"alpha":[]}}. release_list_json
// writes them without that wrapper, so its output can't be read back here.
Result<ReleaseList> read_release_list(std::string_view text) {
    const Json doc =
        VANTREL_TRY_VALUE(parse_document(text, kMaxCatalogueBytes, "The release list"));
    VANTREL_TRY(expect_object(doc, "struct Resp"));
    const Json* releases = json::json_member(doc, "releases");
    if (!releases) return fail("missing field `releases`");
    VANTREL_TRY(expect_object(*releases, "struct ReleaseList"));
    ReleaseList out;
    // Both arrays are looked up before either is read, so a document lacking "alpha" fails without
    // any "stable" entry being parsed.
    const Json* stable = VANTREL_TRY_VALUE(required_array(*releases, "stable"));
    const Json* alpha = VANTREL_TRY_VALUE(required_array(*releases, "alpha"));
    out.stable = VANTREL_TRY_VALUE(read_list<Release>(*stable, read_release));
    out.alpha = VANTREL_TRY_VALUE(read_list<Release>(*alpha, read_release));
    return out;
}

// The "version" text must be present but its value is dropped; it serves only as a check of the
// document's shape.
Result<std::vector<ReleaseTarget>> read_release_targets(std::string_view text) {
    const Json doc =
        VANTREL_TRY_VALUE(parse_document(text, kMaxCatalogueBytes, "The release manifest"));
    VANTREL_TRY(expect_object(doc, "struct ReleaseManifest"));
    (void)VANTREL_TRY_VALUE(required_string(doc, "version"));
    const Json* targets = VANTREL_TRY_VALUE(required_array(doc, "targets"));
    return read_list<ReleaseTarget>(*targets, read_target);
}

// Unlike the other two documents, this one is a bare array at the top level.
Result<std::vector<Hardware>> read_hardware_list(std::string_view text) {
    const Json doc =
        VANTREL_TRY_VALUE(parse_document(text, kMaxCatalogueBytes, "The hardware list"));
    VANTREL_TRY(expect_array(doc, "a sequence"));
    return read_list<Hardware>(doc, read_hardware);
}

JsonText release_list_json(const ReleaseList& list) {
    JsonText out;
    json::JsonWriter w(out.text);
    w.begin_object();
    w.key("stable");
    releases(w, list.stable);
    w.key("alpha");
    releases(w, list.alpha);
    w.end_object();
    return out;
}

JsonText release_targets_json(const std::vector<ReleaseTarget>& targets) {
    JsonText out;
    json::JsonWriter w(out.text);
    w.begin_array();
    for (const ReleaseTarget& t : targets) {
        w.begin_object();
        w.key("board");
        w.string(t.board);
        w.key("platform");
        w.string(t.platform);
        w.end_object();
    }
    w.end_array();
    return out;
}

// The keys are the ones read_hardware looks up, so renaming one means changing both places.
JsonText hardware_list_json(const std::vector<Hardware>& list) {
    JsonText out;
    json::JsonWriter w(out.text);
    w.begin_array();
    for (const Hardware& h : list) {
        w.begin_object();
        w.key("hwModel");
        w.i32(h.hw_model);
        w.key("hwModelSlug");
        w.string(h.hw_model_slug);
        w.key("platformioTarget");
        w.string(h.platformio_target);
        w.key("architecture");
        w.string(h.architecture);
        w.key("displayName");
        w.string(h.display_name);
        w.key("activelySupported");
        w.boolean(h.actively_supported);
        w.key("supportLevel");
        // An absent level is written as an explicit null, so the key appears in each object.
        if (h.support_level)
            w.i32(*h.support_level);
        else
            w.null();
        json::json_write_opt_bool_field(w, "requiresDfu", h.requires_dfu);
        json::json_write_opt_str_field(w, "partitionScheme", h.partition_scheme);
        json::json_write_opt_bool_field(w, "hasMui", h.has_mui);
        json::json_write_opt_bool_field(w, "hasInkHud", h.has_ink_hud);
        w.key("tags");
        json::json_write_string_array(w, h.tags);
        w.end_object();
    }
    w.end_array();
    return out;
}

runtime::Task<Result<std::string>> fetch_cached_json(const Firmware& fw, std::string url,
                                                     std::string cache_name,
                                                     std::uint64_t max_bytes, AcceptBody accept) {
    // The name is joined to the cache folder below, so it is checked before any request or file
    // access; otherwise a name with path parts could reach outside the folder.
    VANTREL_CO_TRY(check_path_component(cache_name, "cache file name"));
    // Without a firmware folder the service is still asked; only the cache is missing.
    const auto folder = firmware_cache_dir(fw);
    // An empty path stands for "no cache" and is tested before both the write and the read.
    const fs::path cache = folder ? *folder / cache_name : fs::path();
    auto fetched = co_await fetch_body(fw, url, max_bytes, "The document");
    // Keeps the failure of the request or of accept. That is what the caller gets when the cache
    // can't help either, rather than an error about the cache file.
    Error first;
    if (fetched) {
        // accept runs before the cache is written, so a body that arrives but can't be parsed,
        // such as an HTML error page, never replaces a good copy.
        auto accepted = accept(*fetched);
        if (accepted) {
            if (cache.empty()) co_return std::move(*fetched);
            // A cache that can't be written keeps its old content; the fresh body still counts.
            (void)vault::replace_file(cache, vault::with_extension(cache, ".part"),
                                      as_bytes(*fetched));
            co_return std::move(*fetched);
        }
        first = std::move(accepted).error();
    } else {
        first = std::move(fetched).error();
    }
    if (cache.empty()) co_return first;
    // The result has two layers: the read may fail, or succeed with nothing inside. Both cases
    // fall through to the first failure, and the size limit is the same as for the request.
    auto stored = vault::read_whole_file(cache, max_bytes);
    if (stored && *stored) {
        std::string body(as_text(**stored));
        // The stored copy has to pass accept as well, since the file may be damaged or hold a form
        // the reader doesn't take.
        if (accept(body)) {
            catalogue_log.warn("{} unavailable ({}); using cached copy", url, first.message);
            co_return body;
        }
    }
    co_return first;
}

// read_by discards what the reader produced and keeps only its status, hence the second parse of
// the text here.
runtime::Task<Result<ReleaseList>> firmware_releases(const Firmware& fw) {
    auto body =
        co_await fetch_cached_json(fw, fw.endpoints.firmware_api_base + "/github/firmware/list",
                                   "releases.json", kMaxCatalogueBytes, read_by(read_release_list));
    VANTREL_CO_TRY_ASSIGN(text, std::move(body));
    co_return read_release_list(text);
}

runtime::Task<Result<std::vector<ReleaseTarget>>> release_targets(const Firmware& fw,
                                                                  std::string version) {
    // For "v2.5.1", v is "2.5.1": the address ends in "/2.5.1/firmware-2.5.1.json" and the cache
    // file is "release-2.5.1.json". Each version thus has its own cache file, and spellings with
    // and without the "v" share it.
    const std::string v(trim_version(version));
    // The version names a cache file and goes into an address: a version and nothing else.
    VANTREL_CO_TRY(check_version_text(v));
    // Only the address gets the percent-encoded form; the cache name uses v as it is and is
    // checked again in fetch_cached_json.
    const std::string url = fmt::format("{}/{}/firmware-{}.json", fw.endpoints.release_server_base,
                                        percent_encode(v), percent_encode(v));
    auto body = co_await fetch_cached_json(fw, url, fmt::format("release-{}.json", v),
                                           kMaxCatalogueBytes, read_by(read_release_targets));
    VANTREL_CO_TRY_ASSIGN(text, std::move(body));
    co_return read_release_targets(text);
}

// Errors at each stage are dropped without being passed on, so a caller can't tell an empty list
// from a failed one.
runtime::Task<std::vector<Hardware>> hardware_list(const Firmware& fw) {
    auto body = co_await fetch_cached_json(
        fw, fw.endpoints.firmware_api_base + "/resource/deviceHardware", "hardware.json",
        kMaxCatalogueBytes, read_by(read_hardware_list));
    if (body) {
        auto list = read_hardware_list(*body);
        if (list) co_return std::move(*list);
    }
    // An empty resources path means there is no shipped list to try; without this test the file
    // name alone would be looked up relative to the working directory.
    if (fw.resources.empty()) co_return std::vector<Hardware>{};
    // The shipped file is read with Links::follow, so it may be a symbolic link; the same size
    // limit applies as for a fetched body.
    auto shipped = vault::read_whole_file(fw.resources / "device-hardware.json", kMaxCatalogueBytes,
                                          vault::Links::follow);
    if (!shipped || !*shipped) co_return std::vector<Hardware>{};
    // The list is parsed into its own strings while shipped still holds the bytes that as_text
    // only views.
    auto list = read_hardware_list(as_text(**shipped));
    if (!list) co_return std::vector<Hardware>{};
    co_return std::move(*list);
}

}  // namespace vantrel::firmware
