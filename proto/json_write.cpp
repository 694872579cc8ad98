// The record walker behind every protocol JSON writer, with its two sinks: one builds a value
// tree, one streams text through the JSON text writer.
#include "proto/json_write.h"

#include <cmath>
#include <type_traits>
#include <vector>

#include "proto/schema.h"
#include "util/base64.h"

namespace vantrel::proto {

Error invalid_variant(std::int32_t number) {
    return fail("Invalid variant " + std::to_string(number));
}

namespace {

// --- sinks ---

// Builds a value tree: floats widened to 64 bits, non-finite numbers as null.
class TreeSink {
  public:
    void begin_object() { open(Json::object()); }
    void begin_array() { open(Json::array()); }
    void end_object() { stack_.pop_back(); }
    void end_array() { stack_.pop_back(); }
    // Keeps only the pointer, so the name must outlive the next value; the walk passes names from
    // the static field tables. The next slot() call uses it but doesn't clear it, so each member
    // needs its own key() first.
    void key(const char* name) { key_ = name; }
    void boolean(bool v) { slot() = v; }
    void u32(std::uint32_t v) { slot() = v; }
    void i32(std::int32_t v) { slot() = v; }
    void f32(float v) { f64(static_cast<double>(v)); }
    void f64(double v) {
        // Null is stored here, so the finished tree holds no NaN or infinity for a caller to trip
        // over.
        if (std::isfinite(v))
            slot() = v;
        else
            slot() = nullptr;
    }
    void string(std::string_view v) { slot() = std::string(v); }
    // Leaves the sink's root moved from, so it is called once, after the outermost object has
    // ended.
    Json take() { return std::move(root_); }

  private:
    // Finds where the next value goes: the root while nothing is open, a fresh null appended to an
    // open array, or the member named by key_ in an open object. Callers assign through the
    // reference at once, since a later append to the same array may move its elements.
    Json& slot() {
        if (stack_.empty()) return root_;
        Json& top = *stack_.back();
        if (top.is_array()) {
            top.push_back(nullptr);
            return top.back();
        }
        return top[key_];
    }
    // A container's parent gains no members while it is open, so the pointer stays valid.
    void open(Json value) {
        // The container is moved into its place first and the address of that place is pushed, not
        // the parameter's. For {"a":[1]} the stack holds the root, then root["a"], and the 1 is
        // appended to the latter.
        Json& s = slot();
        s = std::move(value);
        stack_.push_back(&s);
    }

    Json root_;
    std::vector<Json*> stack_;
    const char* key_ = "";
};

// Streams text: floats by their own shortest 32-bit digits, or widened as the tree has them.
class TextSink {
  public:
    TextSink(JsonWriter& w, FloatDigits floats) : w_(w), widen_(floats == FloatDigits::widened) {}
    void begin_object() { w_.begin_object(); }
    void begin_array() { w_.begin_array(); }
    void end_object() { w_.end_object(); }
    void end_array() { w_.end_array(); }
    void key(const char* name) { w_.key(name); }
    void boolean(bool v) { w_.boolean(v); }
    void u32(std::uint32_t v) { w_.u32(v); }
    void i32(std::int32_t v) { w_.i32(v); }
    void f32(float v) {
        if (widen_)
            w_.f64(static_cast<double>(v));
        else
            w_.f32(v);
    }
    void f64(double v) { w_.f64(v); }
    void string(std::string_view v) { w_.string(v); }

  private:
    JsonWriter& w_;
    bool widen_;
};

// --- the walk ---

template <class Sink>
Status write_message(const MessageInfo& info, const void* record, Sink& s, UnknownEnums unknown);

// One value (a singular field's value or one element) of a field.
template <class Sink>
Status write_value(const FieldInfo& f, const void* v, Sink& s, UnknownEnums unknown) {
    // The casts must agree with the C++ types that with_value_type gives for the same field types,
    // because `v` carries no type of its own.
    switch (f.type) {
        case FieldType::Double:
            s.f64(*static_cast<const double*>(v));
            break;
        case FieldType::Float:
            s.f32(*static_cast<const float*>(v));
            break;
        case FieldType::Int64:
        case FieldType::Sint64:
        case FieldType::Sfixed64:
            // Text keeps every digit: a reader that holds JSON numbers as doubles would turn
            // 9007199254740993 into 9007199254740992.
            s.string(std::to_string(*static_cast<const std::int64_t*>(v)));
            break;
        case FieldType::Uint64:
        case FieldType::Fixed64:
            s.string(std::to_string(*static_cast<const std::uint64_t*>(v)));
            break;
        case FieldType::Uint32:
        case FieldType::Fixed32:
            s.u32(*static_cast<const std::uint32_t*>(v));
            break;
        case FieldType::Bool:
            s.boolean(*static_cast<const bool*>(v));
            break;
        case FieldType::String:
            s.string(*static_cast<const std::string*>(v));
            break;
        case FieldType::Bytes:
            s.string(base64_encode(*static_cast<const Bytes*>(v)));
            break;
        case FieldType::Message:
            return write_message(*f.message, v, s, unknown);
        case FieldType::Enum: {
            const std::int32_t n = *static_cast<const std::int32_t*>(v);
            if (const auto name = f.enumeration->name_of(n))
                s.string(*name);
            else if (unknown == UnknownEnums::number)
                s.i32(n);
            else
                return invalid_variant(n);
            break;
        }
        // Int32, Sint32 and Sfixed32, all held as std::int32_t.
        default:
            s.i32(*static_cast<const std::int32_t*>(v));
            break;
    }
    return {};
}

// Decides whether an implicit field is left out. Enumerations are held as std::int32_t, so number
// 0 is left out as well, whatever its name.
template <class T>
bool is_default(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>)
        return v.empty();
    else
        return v == T{};  // floats: -0.0 counts as zero, NaN does not
}

// Lists are stored in three ways, each with its own branch: records behind the type-erased vector
// calls, bits in std::vector<bool>, and the rest as std::vector<T>. Each branch tests for an empty
// list before s.key(), since a key already written would need a value.
template <class Sink>
Status write_repeated(const FieldInfo& f, const void* slot, Sink& s, UnknownEnums unknown) {
    // vector_at takes a mutable pointer; the walk only reads through it.
    void* list = const_cast<void*>(slot);
    if (f.type == FieldType::Message) {
        const std::size_t n = f.message->vector_size(slot);
        if (n == 0) return {};
        s.key(f.json_name);
        s.begin_array();
        for (std::size_t i = 0; i < n; ++i)
            VANTREL_TRY(write_message(*f.message, f.message->vector_at(list, i), s, unknown));
        s.end_array();
        return {};
    }
    if (f.type == FieldType::Bool) {
        // std::vector<bool> packs its elements, so there is no bool in it whose address
        // write_value could take.
        const auto& bits = *static_cast<const std::vector<bool>*>(slot);
        if (bits.empty()) return {};
        s.key(f.json_name);
        s.begin_array();
        for (bool b : bits) s.boolean(b);
        s.end_array();
        return {};
    }
    return with_value_type(f.type, [&]<class T>(T*) -> Status {
        const auto& elements = *static_cast<const std::vector<T>*>(slot);
        if (elements.empty()) return {};
        s.key(f.json_name);
        s.begin_array();
        // A refused element returns with the array still open; the callers at the top discard or
        // roll back what was written so far.
        for (const T& e : elements) VANTREL_TRY(write_value(f, &e, s, unknown));
        s.end_array();
        return {};
    });
}

// Must not be given a oneof member: field_member runs before the switch, and the tables offer
// `member` only for fields outside a oneof. write_message filters those out.
template <class Sink>
Status write_field(const FieldInfo& f, const void* record, Sink& s, UnknownEnums unknown) {
    const void* slot = field_member(f, record);
    switch (f.presence) {
        case Presence::Repeated:
            return write_repeated(f, slot, s, unknown);
        case Presence::Message: {
            const void* nested = f.message->optional_get(const_cast<void*>(slot));
            if (nested == nullptr) return {};
            s.key(f.json_name);
            return write_message(*f.message, nested, s, unknown);
        }
        case Presence::Optional:
            return with_value_type(f.type, [&]<class T>(T*) -> Status {
                const auto& held = *static_cast<const std::optional<T>*>(slot);
                // Only presence counts here, so an optional number set to 0 is written as 0, where
                // an implicit one would be left out.
                if (!held) return {};
                s.key(f.json_name);
                return write_value(f, &*held, s, unknown);
            });
        case Presence::Implicit:
            return with_value_type(f.type, [&]<class T>(T*) -> Status {
                if (is_default(*static_cast<const T*>(slot))) return {};
                s.key(f.json_name);
                return write_value(f, slot, s, unknown);
            });
        case Presence::Oneof:
            break;  // written with its oneof
    }
    return {};
}

// Writes plain fields first, then at most one member for each oneof. The order shows in text
// output, and under UnknownEnums::refuse it also settles which bad number is reported.
template <class Sink>
Status write_message(const MessageInfo& info, const void* record, Sink& s, UnknownEnums unknown) {
    s.begin_object();
    for (std::size_t d = 0; d < info.field_count; ++d) {
        // `fields` is sorted by field number, so declaration order is reached through the index
        // table.
        const FieldInfo& f = info.fields[info.declaration_order[d]];
        if (f.presence != Presence::Oneof) VANTREL_TRY(write_field(f, record, s, unknown));
    }
    for (std::size_t k = 0; k < info.oneof_count; ++k) {
        const OneofInfo& o = info.oneofs[k];
        const std::size_t which = o.which(record);
        if (which == 0) continue;
        // `which` is the variant index, where 0 means nothing chosen, while `members` counts from
        // 0: which == 2 is members[1].
        const FieldInfo& f = info.fields[o.members[which - 1]];
        s.key(f.json_name);
        // No default test: a chosen member holding 0 or an empty text is still written, because
        // the choice itself is information.
        VANTREL_TRY(write_value(f, o.get(const_cast<void*>(record)), s, unknown));
    }
    s.end_object();
    return {};
}

}  // namespace

// --- generic forms ---

Result<Json> message_to_json(const MessageInfo& info, const void* record, UnknownEnums unknown) {
    // On a refusal the half-built tree is dropped together with the sink.
    TreeSink sink;
    VANTREL_TRY(write_message(info, record, sink, unknown));
    return sink.take();
}

Status message_to_json_text(const MessageInfo& info, const void* record, JsonWriter& w,
                            UnknownEnums unknown, FloatDigits floats) {
    // Taken before the first byte, so restore() also removes the objects and arrays left open by a
    // failure deep in the record.
    const JsonWriter::Mark mark = w.mark();
    TextSink sink(w, floats);
    Status st = write_message(info, record, sink, unknown);
    if (!st) w.restore(mark);
    return st;
}

Status message_to_json_text(const MessageInfo& info, const void* record, std::string& out,
                            JsonStyle style, UnknownEnums unknown) {
    // Rolling back on failure is left to the overload called below, which marks this new writer
    // before anything is written.
    JsonWriter w(out, style);
    return message_to_json_text(info, record, w, unknown, FloatDigits::own);
}

}  // namespace vantrel::proto
