// Random records written as JSON trees and read back give equal records: every settings and
// module section through the selectors, the owner and channel records, and every message of
// the schema through the engine, under both key spellings.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "proto/engine.h"
#include "proto/json_read.h"
#include "proto/json_write.h"

namespace vantrel::proto {
namespace {

using nlohmann::json;

// --- random valid records ---

class RandomRecords {
  public:
    // The seed fixes the whole sequence of draws, so a failing round can be repeated by running
    // the test again. Adding or removing a draw anywhere changes all records after it.
    explicit RandomRecords(std::uint64_t seed) : rng_(seed) {}

    // Fills a default-made record in place by walking its field table; whatever is skipped keeps
    // its default. The record must be of the type info describes, because slots are reached
    // through untyped pointers. Depth starts at 0 and messages are filled down to depth 4, which
    // ends the recursion for message types that contain themselves.
    void fill(const MessageInfo& info, void* record, int depth = 0) {
        for (const FieldInfo& f : info.field_span()) {
            // Oneof members are left to the loop further down, which picks at most one per oneof;
            // filling them here one after another could not respect that.
            if (f.presence == Presence::Oneof) continue;
            void* slot = f.member(record);
            switch (f.presence) {
                case Presence::Implicit:
                    if (coin()) scalar(f, slot);
                    break;
                case Presence::Optional:
                    // The drawn value may itself be the default, such as 0 or an empty string. The
                    // field is then present all the same, and that presence must survive the trip.
                    if (coin()) optional(f, slot);
                    break;
                case Presence::Message:
                    if (depth < 4 && coin())
                        fill(*f.message, f.message->optional_emplace(slot), depth + 1);
                    break;
                case Presence::Repeated: {
                    // Gives 0 to 3 elements, and none at depth 4, so repeated messages stop
                    // nesting too.
                    const int n = depth < 4 ? static_cast<int>(below(4)) : 0;
                    for (int i = 0; i < n; ++i) {
                        if (f.type == FieldType::Message)
                            fill(*f.message, f.message->vector_push(slot), depth + 1);
                        else
                            push(f, slot);
                    }
                    break;
                }
                case Presence::Oneof:
                    break;
            }
        }
        for (std::size_t o = 0; o < info.oneof_count; ++o) {
            const OneofInfo& oneof = info.oneofs[o];
            if (!coin()) continue;
            // Oneof indexes count from 1, since 0 stands for nothing selected. With three members,
            // 1 + below(3) gives 1 to 3, and index - 1 then addresses members[0] to members[2].
            const std::size_t index = 1 + below(oneof.member_count);
            const FieldInfo& member = info.fields[oneof.members[index - 1]];
            // This selects the member and returns its storage, so it has to come before the value
            // is written.
            void* value = oneof.emplace(record, index);
            if (member.type == FieldType::Message) {
                // At depth 4 the message stays selected but empty, a case the writer must still
                // show by its key.
                if (depth < 4) fill(*member.message, value, depth + 1);
            } else {
                scalar(member, value);
            }
        }
    }

  private:
    std::mt19937_64 rng_;

    bool coin() { return rng_() & 1; }
    // A plain remainder is used because the engine's output is fixed by the C++ standard, while
    // results of the standard distributions may differ between libraries. n must not be 0.
    std::uint64_t below(std::uint64_t n) { return rng_() % n; }

    // Takes the type's largest value, its smallest, a number from 0 to 999 or arbitrary bits, each
    // a quarter of the time, so the limits come up often. For unsigned types the smallest value is
    // 0.
    template <class T>
    T integer() {
        switch (below(4)) {
            case 0:
                return std::numeric_limits<T>::max();
            case 1:
                return std::numeric_limits<T>::min();
            case 2:
                return static_cast<T>(below(1000));
            default:
                return static_cast<T>(rng_());
        }
    }

    template <class T>
    T floating() {
        // Gives multiples of one eighth from -100 to 149.875, which are exact in binary: a draw of
        // 1234 becomes 154.25 - 100 = 54.25.
        if (coin()) return static_cast<T>(below(2000)) / 8 - 100;
        for (;;) {
            T value;
            if constexpr (sizeof(T) == 4) {
                const auto bits = static_cast<std::uint32_t>(rng_());
                // Copying the bits is the defined way to view an integer as a float; a pointer
                // cast would break the aliasing rules.
                std::memcpy(&value, &bits, 4);
            } else {
                const std::uint64_t bits = rng_();
                std::memcpy(&value, &bits, 8);
            }
            // JSON has no number for NaN or infinity, so those patterns are drawn again. The zero
            // test also drops -0.0, which equals 0.0 and would be left out as a default by
            // each_written, losing its sign.
            if (std::isfinite(value) && value != 0) return value;
        }
    }

    std::string text() {
        // Each piece is a complete UTF-8 character, including one of two bytes and one of four, so
        // any sequence of them stays valid text. Quote, backslash, newline and the control
        // character need escaping in JSON.
        static const char* const pieces[] = {
            "a", "Z", " ", "\"", "\\", "/", "\n", "\x01", "\xC3\xA9", "\xF0\x9F\x98\x80", "9", "{"};
        std::string out;
        for (auto n = below(6); n > 0; --n) out += pieces[below(std::size(pieces))];
        return out;
    }

    Bytes bytes() {
        // Lengths of 0 to 7 cover the empty string and all three ways a base64 group can end.
        Bytes out(below(8));
        for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
        return out;
    }

    // Maps the field type to its C++ storage type and passes fn a random value of exactly that
    // type. scalar, optional and push take their pointer cast from that type, so a wrong pairing
    // here would write through a wrong pointer. For a message field fn is not called; fill handles
    // those itself.
    template <class Fn>
    void with_value(const FieldInfo& f, Fn&& fn) {
        switch (f.type) {
            case FieldType::Double:
                return fn(floating<double>());
            case FieldType::Float:
                return fn(floating<float>());
            case FieldType::Int64:
            case FieldType::Sint64:
            case FieldType::Sfixed64:
                return fn(integer<std::int64_t>());
            case FieldType::Uint64:
            case FieldType::Fixed64:
                return fn(integer<std::uint64_t>());
            case FieldType::Uint32:
            case FieldType::Fixed32:
                return fn(integer<std::uint32_t>());
            case FieldType::Int32:
            case FieldType::Sint32:
            case FieldType::Sfixed32:
                return fn(integer<std::int32_t>());
            case FieldType::Enum:
                // Only listed numbers are drawn, because write_value turns the number into a name
                // and dereferences the lookup without a check.
                return fn(f.enumeration->values[below(f.enumeration->value_count)].number);
            case FieldType::Bool:
                return fn(coin());
            case FieldType::String:
                return fn(text());
            case FieldType::Bytes:
                return fn(bytes());
            case FieldType::Message:
                break;
        }
    }

    void scalar(const FieldInfo& f, void* slot) {
        // The parameter is taken by value, so decltype(v) is the plain storage type with no
        // reference or const.
        with_value(f, [&](auto v) { *static_cast<decltype(v)*>(slot) = std::move(v); });
    }
    void optional(const FieldInfo& f, void* slot) {
        with_value(f,
                   [&](auto v) { *static_cast<std::optional<decltype(v)>*>(slot) = std::move(v); });
    }
    void push(const FieldInfo& f, void* slot) {
        with_value(f, [&](auto v) {
            static_cast<std::vector<decltype(v)>*>(slot)->push_back(std::move(v));
        });
    }
};

// --- a plain tree writer over the tables (defaults left out, enumerations by name, 64-bit
// integers as decimal text, bytes as base64) ---

struct WriteStyle {
    bool schema_names = false;  // the snake-case keys instead of the JSON names
    bool url_safe = false;      // URL-safe base64 without padding
};

// Packs up to three bytes into 24 bits and writes them as six-bit digits. The bytes 1 and 2 make
// 0x010200, whose first three digits are 0, 16 and 8: "AQI=" in the standard form and "AQI" in the
// URL-safe one.
std::string base64(const Bytes& b, bool url_safe) {
    const char* alphabet = url_safe
                               ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < b.size(); i += 3) {
        // Bytes beyond the end count as zero bits; the length checks below decide whether a digit
        // or padding is written in their place.
        const std::uint32_t n = (std::uint32_t{b[i]} << 16) |
                                (i + 1 < b.size() ? std::uint32_t{b[i + 1]} << 8 : 0) |
                                (i + 2 < b.size() ? b[i + 2] : 0);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (i + 1 < b.size())
            out += alphabet[(n >> 6) & 63];
        else if (!url_safe)
            out += '=';
        if (i + 2 < b.size())
            out += alphabet[n & 63];
        else if (!url_safe)
            out += '=';
    }
    return out;
}

json write_message(const MessageInfo& info, const void* record, const WriteStyle& style);
// Declared ahead because write_value and write_fields call each other for nested messages.
json write_fields(const MessageInfo& info, const void* record, const WriteStyle& style);

// v must point at the storage type belonging to f.type, the same pairing that with_value uses when
// filling.
json write_value(const FieldInfo& f, const void* v, const WriteStyle& style) {
    switch (f.type) {
        case FieldType::Double:
            return *static_cast<const double*>(v);
        case FieldType::Float:
            // Every float is exact as a double, so narrowing the value again on reading gives the
            // same float.
            return static_cast<double>(*static_cast<const float*>(v));
        case FieldType::Int64:
        case FieldType::Sint64:
        case FieldType::Sfixed64:
            return std::to_string(*static_cast<const std::int64_t*>(v));
        case FieldType::Uint64:
        case FieldType::Fixed64:
            return std::to_string(*static_cast<const std::uint64_t*>(v));
        case FieldType::Uint32:
        case FieldType::Fixed32:
            return *static_cast<const std::uint32_t*>(v);
        case FieldType::Int32:
        case FieldType::Sint32:
        case FieldType::Sfixed32:
            return *static_cast<const std::int32_t*>(v);
        case FieldType::Enum:
            return std::string(*f.enumeration->name_of(*static_cast<const std::int32_t*>(v)));
        case FieldType::Bool:
            return *static_cast<const bool*>(v);
        case FieldType::String:
            return *static_cast<const std::string*>(v);
        case FieldType::Bytes:
            return base64(*static_cast<const Bytes*>(v), style.url_safe);
        case FieldType::Message:
            return write_fields(*f.message, v, style);
    }
    return nullptr;
}

// Calls fn(value pointer) for every written value of a non-oneof field.
template <class Fn>
void each_written(const FieldInfo& f, const void* slot, Fn&& fn) {
    // The table's accessors take a non-const pointer; the record is only read here.
    void* s = const_cast<void*>(slot);
    // The pointer argument serves only to deduce T, which is why the calls below can pass null; it
    // is never dereferenced.
    auto typed = [&]<class T>(T*) {
        if (f.presence == Presence::Repeated) {
            if constexpr (std::is_same_v<T, bool>) {
                // std::vector<bool> has no addressable elements, so each is copied into a real
                // bool. Its address is good only during the call to fn.
                for (bool b : *static_cast<const std::vector<bool>*>(slot)) fn(&b);
            } else {
                for (const T& e : *static_cast<const std::vector<T>*>(slot)) fn(&e);
            }
        } else if (f.presence == Presence::Optional) {
            const auto& o = *static_cast<const std::optional<T>*>(slot);
            // A present optional is written even when it holds the default, since leaving it out
            // would read back as absent.
            if (o) fn(&*o);
        } else {
            const T& v = *static_cast<const T*>(slot);
            // A field without presence tracking is written only when it differs from the default,
            // so an absent key and a default value mean the same.
            if (!(v == T{})) fn(&v);
        }
    };
    switch (f.type) {
        case FieldType::Message:
            if (f.presence == Presence::Repeated) {
                // Empty messages are passed on too, otherwise the list would come back shorter.
                for (std::size_t i = 0; i < f.message->vector_size(slot); ++i)
                    fn(f.message->vector_at(s, i));
            } else if (const void* m = f.message->optional_get(s)) {
                fn(m);
            }
            return;
        case FieldType::Double:
            return typed(static_cast<double*>(nullptr));
        case FieldType::Float:
            return typed(static_cast<float*>(nullptr));
        case FieldType::Int64:
        case FieldType::Sint64:
        case FieldType::Sfixed64:
            return typed(static_cast<std::int64_t*>(nullptr));
        case FieldType::Uint64:
        case FieldType::Fixed64:
            return typed(static_cast<std::uint64_t*>(nullptr));
        case FieldType::Uint32:
        case FieldType::Fixed32:
            return typed(static_cast<std::uint32_t*>(nullptr));
        case FieldType::Bool:
            return typed(static_cast<bool*>(nullptr));
        case FieldType::String:
            return typed(static_cast<std::string*>(nullptr));
        case FieldType::Bytes:
            return typed(static_cast<Bytes*>(nullptr));
        // What remains is the signed 32-bit types and enumerations, both stored as std::int32_t.
        default:
            return typed(static_cast<std::int32_t*>(nullptr));
    }
}

// The default style is the program's own protobuf JSON writer; the other spells every key and
// byte string the other accepted way, which the writer never does.
json write_message(const MessageInfo& info, const void* record, const WriteStyle& style) {
    // Setting either flag is enough to leave the program's writer and use the plain one.
    if (!style.schema_names && !style.url_safe) {
        auto tree = proto::message_to_json(info, record);
        EXPECT_TRUE(tree.ok()) << tree.message();
        // The failure is already recorded above, so a null tree lets the caller carry on without
        // dereferencing a failed result.
        return tree.ok() ? *tree : json();
    }
    return write_fields(info, record, style);
}

json write_fields(const MessageInfo& info, const void* record, const WriteStyle& style) {
    json out = json::object();
    for (const FieldInfo& f : info.field_span()) {
        const char* key = style.schema_names ? f.name : f.json_name;
        if (f.presence == Presence::Oneof) continue;
        // Collects the elements of a repeated field; for other fields it stays empty and the value
        // goes straight under its key.
        json list = json::array();
        each_written(f, f.member(const_cast<void*>(record)), [&](const void* v) {
            if (f.presence == Presence::Repeated)
                list.push_back(write_value(f, v, style));
            else
                out[key] = write_value(f, v, style);
        });
        // An empty list is left out, as an absent key reads back as an empty list.
        if (!list.empty()) out[key] = std::move(list);
    }
    for (std::size_t o = 0; o < info.oneof_count; ++o) {
        const OneofInfo& oneof = info.oneofs[o];
        const std::size_t which = oneof.which(record);
        if (which == 0) continue;
        const FieldInfo& f = info.fields[oneof.members[which - 1]];
        // The selected member is written even with a default value, because its key is the only
        // sign of which member was chosen.
        out[style.schema_names ? f.name : f.json_name] =
            write_value(f, oneof.get(const_cast<void*>(record)), style);
    }
    return out;
}

// --- the round trips ---

// Writes `record`, reads it back with `read` and compares by the exact wire bytes.
template <class Read>
void expect_round_trip(const MessageInfo& info, const void* record, const WriteStyle& style,
                       Read&& read) {
    const json tree = write_message(info, record, style);
    SCOPED_TRACE(tree.dump());
    // A fresh record, so a field the reader fails to set shows up as a difference.
    AnyRecord back = make_record(info);
    Status status = read(tree, back.get());
    // A failed assertion leaves only this helper; the calling test goes on with its next round.
    ASSERT_TRUE(status.ok()) << status.message();
    // The types are erased here, so operator== is not available, and encoding both records
    // compares presence and exact values alike.
    EXPECT_EQ(encode_message(info, back.get()), encode_message(info, record));
}

// The first style goes through the program's writer, the second through write_fields with
// snake-case keys and unpadded base64.
constexpr WriteStyle kStyles[] = {{false, false}, {true, true}};

// Selects each section in turn instead of leaving the choice to fill, so each one gets 100 records
// in two styles, 200 trips in all.
TEST(JsonReadRoundTrip, EverySettingsSectionThroughItsSelector) {
    RandomRecords random(20240611);
    for (const MessageInfo* selector : {&info_of<Config>(), &info_of<ModuleConfig>()}) {
        const OneofInfo& oneof = selector->oneofs[0];
        for (std::size_t index = 1; index <= oneof.member_count; ++index) {
            const FieldInfo& member = selector->fields[oneof.members[index - 1]];
            SCOPED_TRACE(member.json_name);
            for (int round = 0; round < 100; ++round) {
                AnyRecord record = make_record(*selector);
                // Emplacing selects the section and the fill then works on its storage. This
                // relies on each member of the selector being a message.
                random.fill(*member.message, oneof.emplace(record.get(), index));
                for (const WriteStyle& style : kStyles) {
                    expect_round_trip(
                        *selector, record.get(), style, [&](const json& tree, void* out) -> Status {
                            // The public reader is only checked for success and its record is
                            // dropped; the record compared later comes from the engine call below.
                            auto read = selector == &info_of<Config>()
                                            ? config_from_json(tree).ok()
                                            : module_config_from_json(tree).ok();
                            EXPECT_TRUE(read);
                            return read_message_json(*selector, tree, out, ReadTexts::Settings);
                        });
                }
            }
        }
    }
}

// The types are known here, so records are compared with operator== rather than by wire bytes.
// Both styles must read back to the same record.
TEST(JsonReadRoundTrip, OwnerAndChannelReaders) {
    RandomRecords random(7);
    for (int round = 0; round < 200; ++round) {
        User user;
        random.fill(info_of<User>(), &user);
        Channel channel;
        random.fill(info_of<Channel>(), &channel);
        for (const WriteStyle& style : kStyles) {
            auto back_user = user_from_json(write_message(info_of<User>(), &user, style));
            // Stops the test on failure, because the next line dereferences the result.
            ASSERT_TRUE(back_user.ok()) << back_user.message();
            EXPECT_TRUE(*back_user == user);
            auto back_channel =
                channel_from_json(write_message(info_of<Channel>(), &channel, style));
            ASSERT_TRUE(back_channel.ok()) << back_channel.message();
            EXPECT_TRUE(*back_channel == channel);
        }
    }
}

TEST(JsonReadRoundTrip, EveryMessageThroughTheEngine) {
    RandomRecords random(99);
    for (const MessageInfo* info : all_messages()) {
        SCOPED_TRACE(info->name);
        for (int round = 0; round < 20; ++round) {
            AnyRecord record = make_record(*info);
            random.fill(*info, record.get());
            for (const WriteStyle& style : kStyles)
                expect_round_trip(*info, record.get(), style, [&](const json& tree, void* out) {
                    // Each message is read with the error texts that default_read_texts picks for
                    // it, so the selectors and the other messages can share this one loop.
                    return read_message_json(*info, tree, out, default_read_texts(*info));
                });
        }
    }
}

}  // namespace
}  // namespace vantrel::proto
