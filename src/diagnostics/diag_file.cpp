/*
 * Turns a File into indented JSON and reads such text back under fixed bounds. Writing goes
 * through one function per part, in the order of the keys. Reading is driven by tables: each
 * Record names a part's keys and a function for each value, and the Reader walks objects, arrays
 * and values with a single cursor. Each reading method returns false on failure and leaves the
 * error in that cursor, where run picks it up, so a caller has only to stop and pass false on. A
 * new field needs a change in both the writer and the table.
 */
#include "diagnostics/diag_file.h"

#include "util/utf8.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "json/json_cursor.h"
#include "json/json_text.h"
#include "util/text.h"

namespace vantrel::diagnostics {

// Shortens a text to at most max bytes and ends it with the mark. Decoding comes first, as it can
// change the length. The cut then moves back over UTF-8 continuation bytes so that no character is
// split: with a mark of 3 bytes and max 10 it starts at 7, and if bytes 7 and 6 are continuation
// bytes it ends at 5, dropping the whole character.
std::string fit_diag_text(std::string_view text, std::size_t max) {
    std::string out = utf8::decode_lossy(text);
    if (out.size() <= max) return out;
    // Room for the mark is set aside before cutting. If max is smaller than the mark, the cut is
    // at 0 and the result is empty, without a mark.
    std::size_t end = max >= kDiagShortenedMark.size() ? max - kDiagShortenedMark.size() : 0;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
    if (out.size() + kDiagShortenedMark.size() <= max) out += kDiagShortenedMark;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

using json::JsonWriter;

// The keys are written in the order of Record<RadioPart>::fields. The reader finds keys by name,
// so the order matters only for the array form of a record, but keeping the two alike makes a
// missing field easy to spot.
void write_radio(JsonWriter& w, const RadioPart& r) {
    w.begin_object();
    json::json_write_u32_field(w, "num", r.num);
    json::json_write_str_field(w, "name", r.name);
    json::json_write_str_field(w, "firmware", r.firmware);
    json::json_write_str_field(w, "hwModel", r.hwModel);
    json::json_write_str_field(w, "role", r.role);
    json::json_write_str_field(w, "region", r.region);
    json::json_write_str_field(w, "preset", r.preset);
    json::json_write_u32_field(w, "channelNum", r.channelNum);
    json::json_write_f32_field(w, "frequencyOffset", r.frequencyOffset);
    json::json_write_u32_field(w, "hopLimit", r.hopLimit);
    json::json_write_bool_field(w, "txEnabled", r.txEnabled);
    json::json_write_str_field(w, "rebroadcast", r.rebroadcast);
    json::json_write_bool_field(w, "licensed", r.licensed);
    json::json_write_str_field(w, "publicKey", r.publicKey);
    w.key("nodeCount");
    w.u64(r.nodeCount);
    w.end_object();
}

// hopsAway and snr are optional and are read back with opt_integer and opt_floating, which take
// null as absent.
void write_about(JsonWriter& w, const AboutPart& a) {
    w.begin_object();
    json::json_write_u32_field(w, "num", a.num);
    json::json_write_str_field(w, "name", a.name);
    json::json_write_str_field(w, "keyIHave", a.keyIHave);
    json::json_write_i64_field(w, "lastHeard", a.lastHeard);
    json::json_write_opt_u32_field(w, "hopsAway", a.hopsAway);
    json::json_write_opt_f64_field(w, "snr", a.snr);
    json::json_write_bool_field(w, "favorite", a.favorite);
    json::json_write_bool_field(w, "keyChanged", a.keyChanged);
    w.end_object();
}

void write_channel(JsonWriter& w, const ChannelPart& c) {
    w.begin_object();
    json::json_write_u32_field(w, "index", c.index);
    json::json_write_str_field(w, "name", c.name);
    json::json_write_str_field(w, "role", c.role);
    json::json_write_str_field(w, "keyId", c.keyId);
    w.end_object();
}

void write_sent(JsonWriter& w, const Sent& s) {
    w.begin_object();
    json::json_write_u32_field(w, "packetId", s.packetId);
    json::json_write_i64_field(w, "time", s.time);
    json::json_write_bool_field(w, "pki", s.pki);
    json::json_write_str_field(w, "outcome", s.outcome);
    json::json_write_opt_str_field(w, "code", s.code);
    w.end_object();
}

void write_received(JsonWriter& w, const Received& r) {
    w.begin_object();
    json::json_write_u32_field(w, "packetId", r.packetId);
    json::json_write_i64_field(w, "time", r.time);
    json::json_write_bool_field(w, "pki", r.pki);
    json::json_write_opt_f32_field(w, "snr", r.snr);
    json::json_write_opt_u32_field(w, "hops", r.hops);
    w.end_object();
}

// A listening span as the pair [start, end].
void write_listening(JsonWriter& w, const ListeningPair& p) {
    w.begin_array();
    w.i64(p.start);
    w.i64(p.end);
    w.end_array();
}

// A check is a free JSON tree and is written as it stands; no table describes its keys.
void write_check(JsonWriter& w, const nlohmann::json& check) {
    json::write_json_value(w, check);
}

// `key`: an array of `items`, each written by `write`.
template <class Items, class Write>
void write_list(JsonWriter& w, std::string_view key, const Items& items, Write write) {
    w.key(key);
    w.begin_array();
    for (const auto& item : items) write(w, item);
    w.end_array();
}

}  // namespace

// Members that File itself always has are written unconditionally; only the about part can be
// null. The format and version are taken from the file as given, so the caller has to set them
// before.
std::string diag_file_to_json(const File& file) {
    std::string out;
    out.reserve(128);
    JsonWriter w(out, json::JsonStyle::Indented);
    w.begin_object();
    json::json_write_str_field(w, "format", file.format);
    json::json_write_u32_field(w, "version", file.version);
    json::json_write_i64_field(w, "created", file.created);
    json::json_write_i64_field(w, "since", file.since);
    w.key("radio");
    write_radio(w, file.radio);
    write_list(w, "channels", file.channels, write_channel);
    w.key("about");
    if (file.about)
        write_about(w, *file.about);
    else
        w.null();
    write_list(w, "sent", file.sent, write_sent);
    write_list(w, "received", file.received, write_received);
    write_list(w, "listening", file.listening, write_listening);
    write_list(w, "checks", file.checks, write_check);
    w.end_object();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

// The document is level 1; an array or object on this level is refused.
constexpr std::size_t kDepthLimit = 128;
// The value of a key no record has is passed over at any depth: the skipper keeps one bit per
// open bracket, so its memory is bounded by the text's length (and the file's size bound).
constexpr std::size_t kNoDepthLimit = SIZE_MAX;

// Declared ahead because the function pointers in Field take a Reader, while the Reader in turn
// uses the tables made of Field.
class Reader;

// For each record: its name, its fields and, for one that comes in a list, the list's key and
// its bound.
template <class T>
struct Record;

// One key and the function that reads its value into the record. The function is a plain pointer,
// so the lambdas in the tables cannot capture anything; whatever they need comes through their
// arguments.
template <class T>
struct Field {
    std::string_view key;
    bool (*read)(Reader&, T&, std::size_t level);
};

class Reader {
  public:
    explicit Reader(std::string_view text) : c_(text) {}

    // Reads the document as one record on level 1 and allows only white space after it. No key is
    // required: "{}" gives a File with its defaults, so a check for a needed value has to come
    // after reading.
    Result<File> run() {
        File file;
        if (!record(file, 1)) return c_.error();
        c_.skip_space();
        if (!c_.at_end()) {
            c_.fail_here("trailing characters");
            return c_.error();
        }
        return file;
    }

    template <class T>
    bool record(T& out, std::size_t level);

    // Values; `level` is the one a container in their place would stand on.
    // A text of at most `max` bytes; a longer one is refused, naming `field` (and its record).
    bool text(std::string& out, std::size_t max, std::string_view field) {
        if (!value_start()) return false;
        if (c_.peek() != '"') return wrong_type("a string");
        if (!c_.string(out)) return false;
        if (out.size() <= max) return true;
        return c_.fail_read("the field " + std::string(field) + " is longer than " +
                            std::to_string(max) + " bytes");
    }
    bool opt_text(std::optional<std::string>& out, std::size_t max, std::string_view field) {
        if (!value_start()) return false;
        // Null clears the value, anything else has to be a text within the bound. The optional is
        // filled before reading, so after a failure it may hold a partial text; run then returns
        // the error and not the file.
        if (null_here()) return take_null(out);
        out.emplace();
        return text(*out, max, field);
    }
    bool boolean(bool& out) {
        if (!value_start()) return false;
        // The first letter only picks the word to expect; ident has to match the rest.
        if (c_.peek() == 't') {
            out = true;
            return c_.ident("true");
        }
        if (c_.peek() == 'f') {
            out = false;
            return c_.ident("false");
        }
        return wrong_type("a boolean");
    }
    // Reads a whole number that fits T; expected is the type name used in the message. For a u32
    // field, 4294967295 is taken, while 4294967296 and -1 are refused as "invalid value" and a
    // floating point number as "invalid type".
    template <class T>
    bool integer(T& out, std::string_view expected) {
        if (!value_start()) return false;
        if (!number_here()) return wrong_type(expected);
        json::JsonCursor::Number n;
        if (!c_.number(n)) return false;
        using K = json::JsonCursor::Number::Kind;
        if (n.kind == K::floating) return found_number(n, "invalid type", expected);
        if (n.kind == K::unsigned_int) {
            // The limit is compared as unsigned 64-bit, so one test serves signed and unsigned T:
            // for an i64 it is 9223372036854775807, and anything above is refused before the cast.
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return found_number(n, "invalid value", expected);
            out = static_cast<T>(n.u);
            return true;
        }
        // Only a negative number gets this far. The branch is chosen at compile time, so an
        // unsigned T goes straight on to the refusal below.
        if constexpr (std::is_signed_v<T>) {
            out = static_cast<T>(n.i);
            return true;
        }
        return found_number(n, "invalid value", expected);
    }
    template <class T>
    bool opt_integer(std::optional<T>& out, std::string_view expected) {
        if (!value_start()) return false;
        if (null_here()) return take_null(out);
        out.emplace();
        return integer(*out, expected);
    }
    template <class F>
    bool floating(F& out, std::string_view expected, bool null_is_nan = false) {
        if (!value_start()) return false;
        // JSON has no way to write NaN, so a field that asks for it reads null as NaN. The
        // optional variant leaves this off, because there null means absent.
        if (null_is_nan && null_here()) {
            out = std::numeric_limits<F>::quiet_NaN();
            return c_.ident("null");
        }
        if (!number_here()) return wrong_type(expected);
        json::JsonCursor::Number n;
        if (!c_.number(n)) return false;
        using K = json::JsonCursor::Number::Kind;
        // Whole numbers are accepted where a floating value is expected and are widened to double
        // first, so the range test below handles all three kinds alike. For a float field, 1e39
        // becomes infinity and -1e39 minus infinity.
        const double wide = n.kind == K::unsigned_int   ? static_cast<double>(n.u)
                            : n.kind == K::negative_int ? static_cast<double>(n.i)
                                                        : n.d;
        // Beyond the width's range the value is infinite (a plain cast would be undefined).
        out = std::fabs(wide) > static_cast<double>(std::numeric_limits<F>::max())
                  ? std::copysign(std::numeric_limits<F>::infinity(),
                                  static_cast<F>(wide > 0 ? 1 : -1))
                  : static_cast<F>(wide);
        return true;
    }
    template <class F>
    bool opt_floating(std::optional<F>& out, std::string_view expected) {
        if (!value_start()) return false;
        if (null_here()) return take_null(out);
        out.emplace();
        return floating(*out, expected);
    }
    // The level is passed on unchanged, since an optional record stands on the same level as a
    // plain one in its place.
    template <class T>
    bool opt_record(std::optional<T>& out, std::size_t level) {
        if (!value_start()) return false;
        if (null_here()) return take_null(out);
        out.emplace();
        return record(*out, level);
    }
    template <class T>
    bool records(std::vector<T>& out, std::size_t level) {
        // The bound is tested before an entry is added, so the vector never grows past
        // max_entries. The entries stand one level deeper than their list: with the file on level
        // 1, the channels list is on 2 and each channel on 3.
        return list(level, [&](std::size_t i) {
            if (i >= Record<T>::max_entries) return too_long(Record<T>::list, i);
            return record(out.emplace_back(), level + 1);
        });
    }
    // A check is measured by skipping it before its tree is built, so that the trees never
    // take more than their bounded text makes.
    bool trees(std::vector<nlohmann::json>& out, std::size_t level) {
        json::ParseOptions options;
        options.depth_limit = kDepthLimit;
        // In a check the last of several equal keys wins, unlike in the records, where a repeated
        // known key is refused.
        options.repeated_keys = json::RepeatedKeys::KeepLast;
        std::size_t bytes = 0;
        return list(level, [&](std::size_t i) {
            if (i >= kDiagMaxChecks) return too_long("checks", i);
            // The probe is a copy, so skipping with it leaves the real cursor at the start of the
            // check. If the skip fails, nothing is reported from the probe; the tree call below
            // meets the same text and gives the error.
            json::JsonCursor probe = c_;
            if (probe.skip(level, kDepthLimit)) {
                // The sum runs over the whole list, and the check at hand is included before the
                // comparison, so the one that crosses the bound is never built. Commas and spaces
                // between checks are not counted.
                bytes += probe.pos() - c_.pos();
                if (bytes > kDiagMaxChecksBytes)
                    return c_.fail_here("the list `checks` holds more than " +
                                        std::to_string(kDiagMaxChecksBytes) + " bytes of text");
            }
            // The cursor is given the level of the list itself, not level + 1 as for a record; the
            // skip above and the skip of unknown keys in fields do the same.
            return c_.tree(out.emplace_back(), level, options);
        });
    }
    bool pairs(std::vector<ListeningPair>& out, std::size_t level) {
        return list(level, [&](std::size_t i) {
            if (i >= kDiagMaxListening) return too_long("listening", i);
            return pair(out.emplace_back(), level + 1);
        });
    }

  private:
    json::JsonCursor c_;

    // Moves to the next value, so that peek afterwards looks at a real character. Calling it twice
    // in a row, as the optional readers do, changes nothing.
    bool value_start() {
        c_.skip_space();
        if (c_.at_end()) return c_.fail_eof("EOF while parsing a value");
        return true;
    }
    // One letter is enough to choose the branch: no other JSON value starts with n, and take_null
    // then checks the whole word.
    bool null_here() const { return c_.peek() == 'n'; }
    template <class T>
    bool take_null(std::optional<T>& out) {
        out.reset();
        return c_.ident("null");
    }
    bool number_here() const {
        const char ch = c_.peek();
        return ch == '-' || (ch >= '0' && ch <= '9');
    }

    // Builds the message for a number already read, for example "invalid value: integer `-1`,
    // expected u32". The closing backquote is added after the number in the last step, which is
    // why the pieces above it leave it open.
    bool found_number(const json::JsonCursor::Number& n, std::string_view what,
                      std::string_view expected) {
        using K = json::JsonCursor::Number::Kind;
        std::string found = n.kind == K::floating       ? "floating point `" + json::f64_text(n.d)
                            : n.kind == K::unsigned_int ? "integer `" + std::to_string(n.u)
                                                        : "integer `" + std::to_string(n.i);
        return c_.fail_read(std::string(what) + ": " + found + "`, expected " +
                            std::string(expected));
    }

    // The value at the cursor is of the wrong kind: read it (its own syntax errors win) and
    // say what it was.
    bool wrong_type(std::string_view expected) {
        const std::string tail = ", expected " + std::string(expected);
        // Arrays and objects are refused at their opening bracket without being read. The other
        // kinds are read first and reported with fail_read, the call used throughout for a value
        // already consumed, while fail_here is used at the cursor.
        switch (c_.peek()) {
            case '[':
                return c_.fail_here("invalid type: sequence" + tail);
            case '{':
                return c_.fail_here("invalid type: map" + tail);
            case '"': {
                std::string s;
                if (!c_.string(s)) return false;
                std::string quoted;
                json::append_string(quoted, s);
                return c_.fail_read("invalid type: string " + quoted + tail);
            }
            case 't':
                if (!c_.ident("true")) return false;
                return c_.fail_read("invalid type: boolean `true`" + tail);
            case 'f':
                if (!c_.ident("false")) return false;
                return c_.fail_read("invalid type: boolean `false`" + tail);
            case 'n':
                if (!c_.ident("null")) return false;
                return c_.fail_read("invalid type: null" + tail);
            default:
                break;
        }
        // A character that starts no JSON value at all is a syntax error and not a wrong type, so
        // the message does not mention what was expected.
        if (!number_here()) return c_.fail_here("expected value");
        json::JsonCursor::Number n;
        if (!c_.number(n)) return false;
        return found_number(n, "invalid type", expected);
    }

    // The elements of an array at the cursor (on `level`); `element(i)` reads the i-th, and
    // `at_end(count)` may refuse the count before the closing bracket is taken.
    template <class Element, class End>
    bool list(std::size_t level, Element&& element, End&& at_end, std::string_view expected) {
        if (!value_start()) return false;
        if (c_.peek() != '[') return wrong_type(expected);
        // The test comes before the bracket is taken, so nested arrays cannot drive the recursion
        // deeper than the limit.
        if (level >= kDepthLimit) return c_.fail_here("recursion limit exceeded");
        c_.advance();
        c_.skip_space();
        if (c_.at_end()) return c_.fail_eof("EOF while parsing a list");
        std::size_t count = 0;
        // An empty array skips the loop and goes to at_end with a count of 0, so a list with a
        // fixed size can still refuse it.
        if (c_.peek() != ']') {
            for (;;) {
                if (!element(count)) return false;
                ++count;
                c_.skip_space();
                if (c_.at_end()) return c_.fail_eof("EOF while parsing a list");
                if (c_.peek() == ']') break;
                if (c_.peek() != ',') return c_.fail_here("expected `,` or `]`");
                c_.advance();
                c_.skip_space();
                // A text such as "[1,]" is refused here. If the text ends after the comma instead,
                // the element reader is called and reports the end.
                if (!c_.at_end() && c_.peek() == ']') return c_.fail_here("trailing comma");
            }
        }
        if (!at_end(count)) return false;
        c_.advance();
        return true;
    }
    template <class Element>
    bool list(std::size_t level, Element&& element) {
        // The form for lists of free length: any count passes, and upper bounds are left to the
        // element reader.
        return list(
            level, element, [](std::size_t) { return true; }, "a sequence");
    }

    // An entry past a list's bound.
    bool too_long(std::string_view list, std::size_t bound) {
        // Callers pass the index of the refused entry. Since entries are read in order, the first
        // one refused has an index equal to the bound, so the message shows the bound itself.
        return c_.fail_here("the list `" + std::string(list) + "` holds more than " +
                            std::to_string(bound) + " entries");
    }

    // A value where the array has no room left.
    bool too_many() {
        // A text that breaks off after the comma, such as "[1,2,", is reported as ended, and not
        // as having one value too many.
        if (c_.at_end()) return c_.fail_eof("EOF while parsing a value");
        return c_.fail_here("trailing characters");
    }

    bool pair(ListeningPair& out, std::size_t level) {
        constexpr std::string_view kTuple = "a tuple of size 2";
        // Both lengths are guarded: "[5]" fails in the second function with "invalid length 1,
        // expected a tuple of size 2", and the third value of "[1,2,3]" is refused in the first
        // one before it is read.
        return list(
            level,
            [&](std::size_t i) {
                if (i == 0) return integer(out.start, "i64");
                if (i == 1) return integer(out.end, "i64");
                return too_many();
            },
            [&](std::size_t count) {
                if (count >= 2) return true;
                return c_.fail_here("invalid length " + std::to_string(count) + ", expected " +
                                    std::string(kTuple));
            },
            kTuple);
    }

    template <class T, std::size_t N>
    bool fields(T& out, std::string_view name, const std::array<Field<T>, N>& table,
                std::size_t level);
};

// Comes only as a single record, so it has no list name and no bound on entries; using it with
// records would not compile.
template <>
struct Record<RadioPart> {
    static constexpr std::string_view name = "RadioPart";
    // The size has to match the number of entries. A larger one would compile, but would leave an
    // entry with an empty key and a null function, which an empty key in the text would then call.
    static constexpr std::array<Field<RadioPart>, 15> fields{{
        {"num", [](Reader& r, RadioPart& o, std::size_t) { return r.integer(o.num, "u32"); }},
        {"name",
         [](Reader& r, RadioPart& o, std::size_t) {
             // The exporter shortens the name with the same constant, so its own files pass. The
             // last argument only completes the message: "the field `name` of RadioPart is longer
             // than" and so on.
             return r.text(o.name, kDiagMaxNameBytes, "`name` of RadioPart");
         }},
        {"firmware",
         [](Reader& r, RadioPart& o, std::size_t) {
             return r.text(o.firmware, kDiagMaxWordBytes, "`firmware` of RadioPart");
         }},
        {"hwModel",
         [](Reader& r, RadioPart& o, std::size_t) {
             return r.text(o.hwModel, kDiagMaxWordBytes, "`hwModel` of RadioPart");
         }},
        {"role",
         [](Reader& r, RadioPart& o, std::size_t) {
             return r.text(o.role, kDiagMaxWordBytes, "`role` of RadioPart");
         }},
        {"region",
         [](Reader& r, RadioPart& o, std::size_t) {
             return r.text(o.region, kDiagMaxWordBytes, "`region` of RadioPart");
         }},
        {"preset",
         [](Reader& r, RadioPart& o, std::size_t) {
             return r.text(o.preset, kDiagMaxWordBytes, "`preset` of RadioPart");
         }},
        {"channelNum",
         [](Reader& r, RadioPart& o, std::size_t) { return r.integer(o.channelNum, "u32"); }},
        {"frequencyOffset", [](Reader& r, RadioPart& o,
                               std::size_t) { return r.floating(o.frequencyOffset, "f32", true); }},
        {"hopLimit",
         [](Reader& r, RadioPart& o, std::size_t) { return r.integer(o.hopLimit, "u32"); }},
        {"txEnabled", [](Reader& r, RadioPart& o, std::size_t) { return r.boolean(o.txEnabled); }},
        {"rebroadcast",
         [](Reader& r, RadioPart& o, std::size_t) {
             return r.text(o.rebroadcast, kDiagMaxWordBytes, "`rebroadcast` of RadioPart");
         }},
        {"licensed", [](Reader& r, RadioPart& o, std::size_t) { return r.boolean(o.licensed); }},
        {"publicKey",
         [](Reader& r, RadioPart& o, std::size_t) {
             return r.text(o.publicKey, kDiagMaxWordBytes, "`publicKey` of RadioPart");
         }},
        {"nodeCount",
         [](Reader& r, RadioPart& o, std::size_t) { return r.integer(o.nodeCount, "usize"); }},
    }};
};

// The list name is the key under which File holds these records and appears in the message for too
// many entries.
template <>
struct Record<ChannelPart> {
    static constexpr std::string_view name = "ChannelPart";
    static constexpr std::string_view list = "channels";
    static constexpr std::size_t max_entries = kDiagMaxChannels;
    static constexpr std::array<Field<ChannelPart>, 4> fields{{
        {"index", [](Reader& r, ChannelPart& o, std::size_t) { return r.integer(o.index, "u32"); }},
        {"name",
         [](Reader& r, ChannelPart& o, std::size_t) {
             return r.text(o.name, kDiagMaxChannelNameBytes, "`name` of ChannelPart");
         }},
        {"role",
         [](Reader& r, ChannelPart& o, std::size_t) {
             return r.text(o.role, kDiagMaxWordBytes, "`role` of ChannelPart");
         }},
        {"keyId",
         [](Reader& r, ChannelPart& o, std::size_t) {
             return r.text(o.keyId, kDiagMaxWordBytes, "`keyId` of ChannelPart");
         }},
    }};
};

// hopsAway and snr may be null here; for the other keys null is refused as a wrong type. The whole
// part may be null too, which is handled by opt_record in the table of File.
template <>
struct Record<AboutPart> {
    static constexpr std::string_view name = "AboutPart";
    static constexpr std::array<Field<AboutPart>, 8> fields{{
        {"num", [](Reader& r, AboutPart& o, std::size_t) { return r.integer(o.num, "u32"); }},
        {"name",
         [](Reader& r, AboutPart& o, std::size_t) {
             return r.text(o.name, kDiagMaxNameBytes, "`name` of AboutPart");
         }},
        {"keyIHave",
         [](Reader& r, AboutPart& o, std::size_t) {
             return r.text(o.keyIHave, kDiagMaxWordBytes, "`keyIHave` of AboutPart");
         }},
        {"lastHeard",
         [](Reader& r, AboutPart& o, std::size_t) { return r.integer(o.lastHeard, "i64"); }},
        {"hopsAway",
         [](Reader& r, AboutPart& o, std::size_t) { return r.opt_integer(o.hopsAway, "u32"); }},
        {"snr", [](Reader& r, AboutPart& o, std::size_t) { return r.opt_floating(o.snr, "f64"); }},
        {"favorite", [](Reader& r, AboutPart& o, std::size_t) { return r.boolean(o.favorite); }},
        {"keyChanged",
         [](Reader& r, AboutPart& o, std::size_t) { return r.boolean(o.keyChanged); }},
    }};
};

// The code is the only value that may be null. The outcome is taken as any text within the bound
// and is not compared with the words the exporter writes.
template <>
struct Record<Sent> {
    static constexpr std::string_view name = "Sent";
    static constexpr std::string_view list = "sent";
    static constexpr std::size_t max_entries = kDiagMaxSent;
    static constexpr std::array<Field<Sent>, 5> fields{{
        {"packetId", [](Reader& r, Sent& o, std::size_t) { return r.integer(o.packetId, "u32"); }},
        {"time", [](Reader& r, Sent& o, std::size_t) { return r.integer(o.time, "i64"); }},
        {"pki", [](Reader& r, Sent& o, std::size_t) { return r.boolean(o.pki); }},
        {"outcome",
         [](Reader& r, Sent& o, std::size_t) {
             return r.text(o.outcome, kDiagMaxWordBytes, "`outcome` of Sent");
         }},
        {"code",
         [](Reader& r, Sent& o, std::size_t) {
             return r.opt_text(o.code, kDiagMaxWordBytes, "`code` of Sent");
         }},
    }};
};

// The exporter cuts its list to the same kDiagMaxReceived, so changing the bound affects which
// files can be written and which can be read.
template <>
struct Record<Received> {
    static constexpr std::string_view name = "Received";
    static constexpr std::string_view list = "received";
    static constexpr std::size_t max_entries = kDiagMaxReceived;
    static constexpr std::array<Field<Received>, 5> fields{{
        {"packetId",
         [](Reader& r, Received& o, std::size_t) { return r.integer(o.packetId, "u32"); }},
        {"time", [](Reader& r, Received& o, std::size_t) { return r.integer(o.time, "i64"); }},
        {"pki", [](Reader& r, Received& o, std::size_t) { return r.boolean(o.pki); }},
        {"snr", [](Reader& r, Received& o, std::size_t) { return r.opt_floating(o.snr, "f32"); }},
        {"hops", [](Reader& r, Received& o, std::size_t) { return r.opt_integer(o.hops, "u32"); }},
    }};
};

// Placed after the records it contains: its functions use their tables and bounds, and a
// specialization has to be declared before its first use. The level argument, unused in the simple
// fields, is passed on here to the nested records and lists, which stand on level 2.
template <>
struct Record<File> {
    static constexpr std::string_view name = "File";
    static constexpr std::array<Field<File>, 11> fields{{
        {"format",
         [](Reader& r, File& o, std::size_t) {
             return r.text(o.format, kDiagMaxWordBytes, "`format` of File");
         }},
        {"version", [](Reader& r, File& o, std::size_t) { return r.integer(o.version, "u32"); }},
        {"created", [](Reader& r, File& o, std::size_t) { return r.integer(o.created, "i64"); }},
        {"since", [](Reader& r, File& o, std::size_t) { return r.integer(o.since, "i64"); }},
        {"radio", [](Reader& r, File& o, std::size_t l) { return r.record(o.radio, l); }},
        {"channels", [](Reader& r, File& o, std::size_t l) { return r.records(o.channels, l); }},
        {"about", [](Reader& r, File& o, std::size_t l) { return r.opt_record(o.about, l); }},
        {"sent", [](Reader& r, File& o, std::size_t l) { return r.records(o.sent, l); }},
        {"received", [](Reader& r, File& o, std::size_t l) { return r.records(o.received, l); }},
        {"listening", [](Reader& r, File& o, std::size_t l) { return r.pairs(o.listening, l); }},
        {"checks", [](Reader& r, File& o, std::size_t l) { return r.trees(o.checks, l); }},
    }};
};

// Joins a type with its table, so that the walking code in fields needs to know only the name, the
// entries and the level.
template <class T>
bool Reader::record(T& out, std::size_t level) {
    return fields(out, Record<T>::name, Record<T>::fields, level);
}

// Reads one record, written either as an object or as an array. Keys may come in any order, a
// missing key leaves its field as it was, and an unknown key is checked for syntax and passed
// over.
template <class T, std::size_t N>
bool Reader::fields(T& out, std::string_view name, const std::array<Field<T>, N>& table,
                    std::size_t level) {
    // The variable seen below has 32 bits, one per field; a larger table would need a wider type.
    static_assert(N <= 32);
    if (!value_start()) return false;
    const char open = c_.peek();
    if (open == '[') {
        // The values in key order; a short array leaves the rest at their defaults.
        return list(level, [&](std::size_t i) {
            // The position chooses the field, so reordering a table changes what an array means.
            // For Sent, "[7,1000]" sets packetId to 7 and time to 1000 and leaves the other three
            // alone.
            if (i >= N) return too_many();
            return table[i].read(*this, out, level + 1);
        });
    }
    if (open != '{') return wrong_type("struct " + std::string(name));
    if (level >= kDepthLimit) return c_.fail_here("recursion limit exceeded");
    c_.advance();
    c_.skip_space();
    if (c_.at_end()) return c_.fail_eof("EOF while parsing an object");
    if (c_.peek() == '}') {
        c_.advance();
        return true;
    }
    std::uint32_t seen = 0;
    std::string key;
    for (;;) {
        c_.skip_space();
        if (c_.at_end()) return c_.fail_eof("EOF while parsing a value");
        if (c_.peek() != '"') return c_.fail_here("key must be a string");
        key.clear();
        if (!c_.string(key)) return false;
        // N stands for a key that the table does not have; both the repeat check and the choice of
        // reader below depend on it.
        std::size_t index = N;
        for (std::size_t i = 0; i < N; ++i)
            if (table[i].key == key) index = i;
        if (index < N) {
            // The bit of a field is set the first time its key appears. For File, "version" has
            // index 1 and sets the mask 2, so a second "version" is refused. Unknown keys have no
            // bit and may repeat.
            if ((seen >> index) & 1u)
                return c_.fail_read("duplicate field `" + one_line(key) + "`");
            seen |= 1u << index;
        }
        c_.skip_space();
        if (c_.at_end()) return c_.fail_eof("EOF while parsing an object");
        if (c_.peek() != ':') return c_.fail_here("expected `:`");
        c_.advance();
        // A known value stands one level deeper than this object. An unknown one is only skipped,
        // which lets a file with additional keys still be read.
        const bool ok =
            index < N ? table[index].read(*this, out, level + 1) : c_.skip(level, kNoDepthLimit);
        if (!ok) return false;
        c_.skip_space();
        if (c_.at_end()) return c_.fail_eof("EOF while parsing an object");
        if (c_.peek() == '}') {
            c_.advance();
            return true;
        }
        if (c_.peek() != ',') return c_.fail_here("expected `,` or `}`");
        c_.advance();
        c_.skip_space();
        // Refuses "{"num":1,}". When the text ends after the comma, the top of the loop reports
        // it.
        if (!c_.at_end() && c_.peek() == '}') return c_.fail_here("trailing comma");
    }
}

}  // namespace

// Checks form, types and bounds only. The format tag and the version are returned as read, and the
// caller has to compare them.
Result<File> diag_file_from_json(std::string_view text) {
    return Reader(text).run();
}

}  // namespace vantrel::diagnostics
