/*
 * Reads pending setting changes from JSON, writes them back, and judges owner names. One table
 * gives each kind its name, field names and field types; a reader looks the kind up, collects the
 * values into slots typed by that table, and builds the struct once every field is there. Objects
 * and arrays fill the slots in their own ways and share the rest. A kind's position in the table
 * is also its index in the variant and its case in the builder, so the three must change together.
 */
#include "changes/change.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

#include <fmt/format.h>

#include "changes/reader_texts.h"
#include "json/json_arguments.h"
#include "json/json_text.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::changes {

namespace {

// The type decides which alternative of Slot a field is read into; `any` keeps the JSON value as
// it came, with no check.
enum class FieldType { text, f64, i32, any };

struct FieldSpec {
    std::string_view name;
    FieldType type;
};

// Only the first `count` entries of `fields` count; the others are empty fillers that the readers
// never reach.
struct KindSpec {
    std::string_view name;
    std::string_view length_text;  // the expectation of a too-short array form
    std::size_t count;
    std::array<FieldSpec, 3> fields;
};

// Indexed like the alternatives of Change.
constexpr std::array<KindSpec, 10> kKinds = {{
    {"config",
     "struct variant Change::Config with 3 elements",
     3,
     {{{"section", FieldType::text}, {"field", FieldType::text}, {"value", FieldType::any}}}},
    {"module",
     "struct variant Change::Module with 3 elements",
     3,
     {{{"section", FieldType::text}, {"field", FieldType::text}, {"value", FieldType::any}}}},
    {"configSection",
     "struct variant Change::ConfigSection with 2 elements",
     2,
     {{{"section", FieldType::text}, {"value", FieldType::any}}}},
    {"moduleSection",
     "struct variant Change::ModuleSection with 2 elements",
     2,
     {{{"section", FieldType::text}, {"value", FieldType::any}}}},
    {"owner",
     "struct variant Change::Owner with 2 elements",
     2,
     {{{"field", FieldType::text}, {"value", FieldType::any}}}},
    {"channel",
     "struct variant Change::Channel with 1 element",
     1,
     {{{"channel", FieldType::any}}}},
    {"cannedMessages",
     "struct variant Change::CannedMessages with 1 element",
     1,
     {{{"value", FieldType::text}}}},
    {"ringtone",
     "struct variant Change::Ringtone with 1 element",
     1,
     {{{"value", FieldType::text}}}},
    {"fixedPosition",
     "struct variant Change::FixedPosition with 3 elements",
     3,
     {{{"lat", FieldType::f64}, {"lon", FieldType::f64}, {"alt", FieldType::i32}}}},
    {"removeFixedPosition", "", 0, {}},
}};
// Only the number of kinds is checked here. Two kinds swapped in the table would still compile,
// and then be read and named as each other.
static_assert(kKinds.size() == std::variant_size_v<Change>);

// Taken from the table, so the unknown-kind error lists the same names in the same order as the
// lookup.
constexpr std::array<std::string_view, kKinds.size()> kKindNames = [] {
    std::array<std::string_view, kKinds.size()> names{};
    for (std::size_t i = 0; i < kKinds.size(); ++i) names[i] = kKinds[i].name;
    return names;
}();

// Gives the kind's position in kKinds. The comparison is exact, so "Config" is not "config".
Result<std::size_t> read_kind(const Json& tag) {
    if (!tag.is_string()) return argument_type_error(tag, "variant identifier");
    const auto& text = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kKinds.size(); ++i)
        if (kKinds[i].name == text) return i;
    return unknown_variant(text, kKindNames);
}

using Slot = std::variant<std::string, double, std::int32_t, Json>;

// An f64 field takes any JSON number, so 5 is read as 5.0. An `any` field takes null too: a member
// given as null counts as present.
Result<Slot> read_field(FieldType type, const Json& v) {
    switch (type) {
        case FieldType::text:
            if (!v.is_string()) return argument_type_error(v, "a string");
            return Slot(v.get<std::string>());
        case FieldType::f64:
            if (!v.is_number()) return argument_type_error(v, "f64");
            return Slot(v.get<double>());
        case FieldType::i32:
            return Slot(VANTREL_TRY_VALUE(json::read_integer_argument<std::int32_t>(v, "i32")));
        case FieldType::any:
            break;
    }
    return Slot(v);
}

using Slots = std::array<std::optional<Slot>, 3>;

// The slot must be filled and hold text. The value is moved out, so a slot can be taken only once.
std::string take_text(Slots& s, std::size_t i) {
    return std::get<std::string>(std::move(*s[i]));
}
Json take_any(Slots& s, std::size_t i) {
    return std::get<Json>(std::move(*s[i]));
}

// Expects the first `count` slots of the kind to be filled with the types the table gives, which
// both readers make sure of before calling. The case numbers are positions in kKinds.
Change build(std::size_t kind, Slots& s) {
    switch (kind) {
        case 0:
            return ConfigChange{take_text(s, 0), take_text(s, 1), take_any(s, 2)};
        case 1:
            return ModuleChange{take_text(s, 0), take_text(s, 1), take_any(s, 2)};
        case 2:
            return ConfigSectionChange{take_text(s, 0), take_any(s, 1)};
        case 3:
            return ModuleSectionChange{take_text(s, 0), take_any(s, 1)};
        case 4:
            return OwnerChange{take_text(s, 0), take_any(s, 1)};
        case 5:
            return ChannelChange{take_any(s, 0)};
        case 6:
            return CannedMessagesChange{take_text(s, 0)};
        case 7:
            return RingtoneChange{take_text(s, 0)};
        case 8:
            return FixedPositionChange{std::get<double>(*s[0]), std::get<double>(*s[1]),
                                       std::get<std::int32_t>(*s[2])};
        default:
            return RemoveFixedPositionChange{};
    }
}

// A field's value, its key named when it can't be read (in the array form too).
Result<Slot> keyed_field(const FieldSpec& field, const Json& value) {
    auto read = read_field(field.type, value);
    if (!read) return reworded(read, json::keyed_argument_text(field.name, read.message()));
    return read;
}

// The kind is settled first, because it says which members to look for. Members the kind doesn't
// have are ignored, "kind" itself among them.
Result<Change> from_object(const Json& object) {
    const auto tag = object.find("kind");
    if (tag == object.end()) return fail("missing field `kind`");
    const std::size_t kind = VANTREL_TRY_VALUE(read_kind(*tag));
    const KindSpec& spec = kKinds[kind];
    Slots slots;
    // The tree keeps members in byte order of their names, which is the reading order.
    for (const auto& [name, value] : object.items()) {
        // A bad value is reported before an absent field, since absence is checked only after this
        // loop. For a fixedPosition with both "alt" and "lat" wrong, the error names "alt", which
        // comes first in byte order.
        for (std::size_t i = 0; i < spec.count; ++i) {
            if (spec.fields[i].name != name) continue;
            slots[i] = VANTREL_TRY_VALUE(keyed_field(spec.fields[i], value));
        }
    }
    // Absent fields are looked for in table order, so a config change with only "value" is told
    // about `section`.
    for (std::size_t i = 0; i < spec.count; ++i)
        if (!slots[i]) return fail(fmt::format("missing field `{}`", spec.fields[i].name));
    return build(kind, slots);
}

// Element 0 is the kind and field i sits at element i + 1, so `given` counts the fields without
// the kind.
Result<Change> from_array(const Json& array) {
    if (array.empty()) return fail("missing field `kind`");
    const std::size_t kind = VANTREL_TRY_VALUE(read_kind(array[0]));
    const KindSpec& spec = kKinds[kind];
    const std::size_t given = array.size() - 1;
    Slots slots;
    // Fields are read up to the gap, so a bad value early on is reported before the short length.
    // With ["config", "lora"], `given` is 1: the section is read, then i = 1 fails with "invalid
    // length 1, expected struct variant Change::Config with 3 elements".
    for (std::size_t i = 0; i < spec.count; ++i) {
        if (i >= given)
            return fail(fmt::format("invalid length {}, expected {}", i, spec.length_text));
        slots[i] = VANTREL_TRY_VALUE(keyed_field(spec.fields[i], array[i + 1]));
    }
    // Extra elements are an error here, unlike extra members of an object. ["ringtone", "a", "b"]
    // gives "invalid length 2, expected 1 element in sequence".
    if (given > spec.count)
        return fail(fmt::format("invalid length {}, expected {} element{} in sequence", given,
                                spec.count, spec.count == 1 ? "" : "s"));
    return build(kind, slots);
}

// JSON has no NaN or infinity. The null written instead is refused on reading, as an f64 field
// takes only numbers.
Json coordinate(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

}  // namespace

// The view points into the constant table, so it stays valid after the change is gone.
std::string_view change_kind(const Change& change) {
    return kKinds[change.index()].name;
}

Result<Change> change_from_json(const Json& value) {
    if (value.is_object()) return from_object(value);
    if (value.is_array()) return from_array(value);
    return argument_type_error(value, "internally tagged enum Change");
}

Result<ChangeSet> change_set_from_json(const Json& value) {
    if (!value.is_array()) return argument_type_error(value, "a sequence");
    ChangeSet set;
    set.reserve(value.size());
    for (const auto& element : value) set.push_back(VANTREL_TRY_VALUE(change_from_json(element)));
    return set;
}

namespace {

// The members after "kind", in the order of the kind's fields.
template <typename Member>
void for_each_change_member(const Change& change, Member&& member) {
    // The names given here must match those in kKinds, or the written object can't be read back.
    // RemoveFixedPositionChange matches no branch and gets no members; a new kind without a branch
    // would likewise be written with its "kind" alone.
    std::visit(
        [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ConfigChange> || std::is_same_v<C, ModuleChange>) {
                member("section", Json(c.section));
                member("field", Json(c.field));
                member("value", c.value);
            } else if constexpr (std::is_same_v<C, ConfigSectionChange> ||
                                 std::is_same_v<C, ModuleSectionChange>) {
                member("section", Json(c.section));
                member("value", c.value);
            } else if constexpr (std::is_same_v<C, OwnerChange>) {
                member("field", Json(c.field));
                member("value", c.value);
            } else if constexpr (std::is_same_v<C, ChannelChange>) {
                member("channel", c.channel);
            } else if constexpr (std::is_same_v<C, CannedMessagesChange> ||
                                 std::is_same_v<C, RingtoneChange>) {
                member("value", Json(c.value));
            } else if constexpr (std::is_same_v<C, FixedPositionChange>) {
                member("lat", coordinate(c.lat));
                member("lon", coordinate(c.lon));
                member("alt", Json(c.alt));
            }
        },
        change);
}

}  // namespace

// Written member by member rather than through a Json object, which would put the names in byte
// order and "kind" after "field".
void write_change_json(json::JsonWriter& w, const Change& change) {
    w.begin_object();
    w.key("kind");
    w.string(change_kind(change));
    for_each_change_member(change, [&w](std::string_view name, const Json& value) {
        w.key(name);
        json::write_json_value(w, value);
    });
    w.end_object();
}

// The checks run from empty to invisible to too long, and the first that fits gives the text.
// Length is counted in UTF-8 bytes, not letters: "ABCD" passes as a short name, while "Älex" has 5
// bytes and is refused.
std::optional<std::string> owner_name_fault(bool short_name, std::string_view name) {
    const std::string which = short_name ? "The owner's short name" : "The owner's long name";
    if (name.empty()) return which + " can't be empty";
    if (!shows_a_character(name)) return which + " has no character to see";
    const std::size_t most = short_name ? kMaxShortNameBytes : kMaxLongNameBytes;
    if (name.size() > most)
        return which + " is " + std::to_string(name.size()) +
               " bytes long; a radio keeps at most " + std::to_string(most) +
               (short_name ? " (4 letters, or one emoji)" : "");
    return std::nullopt;
}

}  // namespace vantrel::changes
