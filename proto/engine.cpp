/*
 * Turns records in memory into protobuf wire bytes and back, guided by the MessageInfo of each
 * message. Writers run once over a growable sink and carry the write pointer through each call,
 * because growth moves the buffer. Readers share a Cursor whose end is given as a count of bytes
 * that must remain; merge_loop hands a message to its generated reader or walks its field table,
 * and fields the generated reader leaves come back through merge_other. Internal failures travel
 * as owned Fail pointers that gather a field path on the way out, and status_of turns them into a
 * DecodeStatus.
 */
#include "proto/engine.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "proto/codec_fast.h"
#include "util/utf8.h"

namespace vantrel::proto {

namespace {

using namespace fast;

// The offset counts bytes, hence the char pointer. The const is cast away, so a caller that writes
// through the result must have a mutable record.
inline void* member_of(const FieldInfo& f, const void* record) {
    return const_cast<char*>(static_cast<const char*>(record)) + f.offset;
}

// --- writing: one pass into the thread's sink, whose buffer is kept for the next encode ---

// A buffer that has grown past this is let go after the encode rather than kept.
constexpr std::size_t kKeptSinkBytes = std::size_t{1} << 20;

// Being per thread, the sink needs no lock, but all of a thread's write_with_sink calls share it:
// one started from inside another would overwrite its bytes.
WriteSink& thread_sink() {
    thread_local WriteSink sink;
    return sink;
}

// Writes the body (or with number > 0 the nested field) into the thread's sink and hands the
// bytes to `take`.
template <class Take>
void write_with_sink(const MessageInfo& info, const void* record, std::uint32_t number,
                     Take&& take) {
    WriteSink& s = thread_sink();
    std::uint8_t* p = s.begin;
    // Zero is not a valid field number, so it can stand for a bare body. The 2 is the
    // length-delimited wire type: field 3 gives the tag 3 << 3 | 2 = 26.
    if (number == 0)
        p = info.write(record, s, p);
    else
        p = put_nested(info.write, record, (std::uint64_t{number} << 3) | 2, s, p);
    // The callback must copy what it needs: the bytes may be freed on the next line, and the next
    // encode overwrites them.
    take(s.begin, static_cast<std::size_t>(p - s.begin));
    if (static_cast<std::size_t>(s.end - s.begin) > kKeptSinkBytes) s = WriteSink{};
}

// --- reading (the inline readers are in codec_fast.h) ---

using fast::Fail;

}  // namespace

namespace fast {

Fail fail(DecodeErrorKind kind) {
    return new DecodeError(kind);
}
// The status must hold an error, which key_slow and skip_unknown check before they call.
Fail fail_status(DecodeStatus status) {
    return new DecodeError(std::move(status).take_error());
}
Fail fail_wire(WireType actual, WireType expected) {
    return new DecodeError(DecodeError::wire_type_mismatch(actual, expected));
}
Fail fail_wire_type_value(std::uint32_t wire_type) {
    Fail e = fail(DecodeErrorKind::InvalidWireTypeValue);
    e->value = wire_type;
    return e;
}
Fail with_context(Fail e, const char* message, const char* field) {
    e->push(message, field);
    return e;
}

// A body of 300 bytes needs a two-byte length, so extra is 1: the body moves from at + 1 to at +
// 2, and AC 02 fills the two bytes before it.
std::uint8_t* widen_length(WriteSink& s, std::size_t at, std::size_t body, std::uint8_t* p) {
    const std::size_t extra = vlen(body) - 1;
    // This may move the buffer, so the body's address is worked out from s.begin afterwards; that
    // is also why the position comes in as an offset.
    p = s.room(p, extra);
    std::uint8_t* start = s.begin + at + 1;
    // The two ranges overlap, which memmove allows. The move has to come before the length is
    // written, or the length would overwrite the body's first bytes.
    std::memmove(start + extra, start, body);
    put_varint(body, s.begin + at);
    return p + extra;
}

Fail varint_slow(Cursor& in, std::uint64_t& value) {
    if (!take_varint(in, value)) [[unlikely]]
        return fail(DecodeErrorKind::InvalidVarint);
    return nullptr;
}

Fail key_slow(Cursor& in, std::uint32_t& number, WireType& type) {
    Key key;
    if (DecodeStatus st = read_key(in, key); !st.ok()) return fail_status(std::move(st));
    number = key.number;
    type = key.wire_type;
    return nullptr;
}

// Joins the parts again in the layout get_raw_key gives for short keys, so a generated switch sees
// one form: number 3000 with type 2 becomes 24002.
Fail raw_key_slow(Cursor& in, std::uint32_t& key) {
    std::uint32_t number = 0;
    WireType type = WireType::Varint;
    if (Fail e = get_key(in, number, type)) return e;
    key = (number << 3) | static_cast<std::uint32_t>(type);
    return nullptr;
}

namespace {

// ASCII is passed eight bytes at a time; from the first other byte on, the full UTF-8 check.
bool valid_text(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p + i, 8);
        // A set top bit means a byte that is not ASCII. The index stays at the start of this word,
        // and the byte loop below finds the exact place.
        if ((word & 0x8080808080808080ull) != 0) break;
    }
    while (i < n && p[i] < 0x80) ++i;
    // Each byte before i is a complete character, so starting the full check here cannot split
    // one, and its verdict holds for the whole text.
    return i == n || utf8::valid(std::string_view(reinterpret_cast<const char*>(p) + i, n - i));
}

}  // namespace

Fail get_string(Cursor& in, std::string& target) {
    std::size_t len = 0;
    if (Fail e = get_length(in, len)) return e;
    // get_length has already refused a length beyond the remaining input, so the text can be
    // checked and copied where it lies.
    if (!valid_text(in.data, len)) {
        target.clear();
        return fail(DecodeErrorKind::InvalidString);
    }
    target.assign(reinterpret_cast<const char*>(in.data), len);
    in.advance(len);
    return nullptr;
}

// The old content is replaced, not extended, so when a single field occurs several times in the
// input the last one wins.
Fail get_bytes(Cursor& in, Bytes& target) {
    std::size_t len = 0;
    if (Fail e = get_length(in, len)) return e;
    target.assign(in.data, in.data + len);
    in.advance(len);
    return nullptr;
}

}  // namespace fast

namespace {

// Takes ownership: the error's content is moved into the status and its heap object freed, so the
// pointer must not be used afterwards. Null becomes a default status, which means success.
DecodeStatus status_of(Fail e) {
    if (e == nullptr) return {};
    const std::unique_ptr<DecodeError> owned(e);
    return DecodeStatus(std::move(*owned));
}

Fail merge_loop(const MessageInfo& info, void* record, Cursor& in, std::size_t limit,
                std::uint32_t budget);

// One length-delimited record whose wire type was checked; its fields get budget - 1.
Fail read_record(const MessageInfo& m, void* record, Cursor& in, std::uint32_t budget) {
    // This bounds the depth of recursion: with a budget of 2 a child and a grandchild are read,
    // and a record inside the grandchild fails here.
    if (budget == 0) return fail(DecodeErrorKind::RecursionLimitReached);
    std::size_t len = 0;
    if (Fail e = get_length(in, len)) return e;
    // The record's end is passed as what must be left after it: with 50 bytes remaining and a
    // length of 20, the limit is 30.
    return merge_loop(m, record, in, in.remaining - len, budget - 1);
}

// The slot's real type follows from kind: a vector for Repeated, an optional for Optional, and a
// bare T otherwise, oneof alternatives included. A wrong pairing would be undefined behaviour,
// since the casts are unchecked.
template <FieldType FT>
inline Fail read_numeric(Presence kind, void* slot, WireType wt, Cursor& in) {
    using T = NumT<FT>;
    if (wt != Num<FT>::wire) {
        // A repeated field accepts both packed runs and single values, and the two may alternate
        // in one message; each adds to the same vector.
        if (kind == Presence::Repeated && wt == WireType::LengthDelimited)
            return read_packed<FT>(*static_cast<std::vector<T>*>(slot), in);
        return fail_wire(wt, Num<FT>::wire);
    }
    // Reading into a local first leaves the slot untouched when the read fails. A packed run
    // differs: values read before the failure stay in the list.
    T v{};
    if (Fail e = get_value<FT>(in, v)) return e;
    if (kind == Presence::Repeated)
        static_cast<std::vector<T>*>(slot)->push_back(v);
    else if (kind == Presence::Optional)
        *static_cast<std::optional<T>*>(slot) = v;
    else
        *static_cast<T*>(slot) = v;
    return nullptr;
}

// A repeated field gets a new element per occurrence, while an optional that already holds a value
// is reused, so its storage can serve again when the reader overwrites it.
template <class S>
S& text_target(Presence kind, void* slot) {
    if (kind == Presence::Repeated) return static_cast<std::vector<S>*>(slot)->emplace_back();
    if (kind == Presence::Optional) {
        auto& o = *static_cast<std::optional<S>*>(slot);
        if (!o) o.emplace();
        return *o;
    }
    return *static_cast<S*>(slot);
}

// Turns the field type known at run time into a template argument or a text or record reader. The
// cursor must stand just after the key.
Fail read_field(const FieldInfo& f, Presence kind, void* slot, WireType wt, Cursor& in,
                std::uint32_t budget) {
    switch (f.type) {
        case FieldType::String: {
            // The target is made before the wire type is checked, so a mismatch leaves an empty
            // new element or a present optional behind along with the error. Bytes and records
            // follow the same order.
            std::string& target = text_target<std::string>(kind, slot);
            if (wt != WireType::LengthDelimited) return fail_wire(wt, WireType::LengthDelimited);
            return get_string(in, target);
        }
        case FieldType::Bytes: {
            Bytes& target = text_target<Bytes>(kind, slot);
            if (wt != WireType::LengthDelimited) return fail_wire(wt, WireType::LengthDelimited);
            return get_bytes(in, target);
        }
        case FieldType::Message: {
            const MessageInfo& m = *f.message;
            // A oneof's slot is already the record, since merge_known has chosen the alternative.
            // The others go through the message's own functions, because the record's C++ type is
            // not known here.
            void* rec = kind == Presence::Repeated ? m.vector_push(slot)
                        : kind == Presence::Oneof  ? slot
                                                   : m.optional_emplace(slot);
            if (wt != WireType::LengthDelimited) return fail_wire(wt, WireType::LengthDelimited);
            return read_record(m, rec, in, budget);
        }
        case FieldType::Double:
            return read_numeric<FieldType::Double>(kind, slot, wt, in);
        case FieldType::Float:
            return read_numeric<FieldType::Float>(kind, slot, wt, in);
        case FieldType::Int64:
            return read_numeric<FieldType::Int64>(kind, slot, wt, in);
        case FieldType::Uint64:
            return read_numeric<FieldType::Uint64>(kind, slot, wt, in);
        case FieldType::Int32:
            return read_numeric<FieldType::Int32>(kind, slot, wt, in);
        case FieldType::Fixed64:
            return read_numeric<FieldType::Fixed64>(kind, slot, wt, in);
        case FieldType::Fixed32:
            return read_numeric<FieldType::Fixed32>(kind, slot, wt, in);
        case FieldType::Bool:
            return read_numeric<FieldType::Bool>(kind, slot, wt, in);
        case FieldType::Uint32:
            return read_numeric<FieldType::Uint32>(kind, slot, wt, in);
        case FieldType::Enum:
            return read_numeric<FieldType::Enum>(kind, slot, wt, in);
        case FieldType::Sfixed32:
            return read_numeric<FieldType::Sfixed32>(kind, slot, wt, in);
        case FieldType::Sfixed64:
            return read_numeric<FieldType::Sfixed64>(kind, slot, wt, in);
        case FieldType::Sint32:
            return read_numeric<FieldType::Sint32>(kind, slot, wt, in);
        case FieldType::Sint64:
            return read_numeric<FieldType::Sint64>(kind, slot, wt, in);
    }
    return nullptr;
}

// A field the record knows: into its member, or the oneof's alternative (the member already
// chosen is merged into or overwritten; another member starts fresh).
inline Fail merge_known(const MessageInfo& info, const FieldInfo& f, void* record, WireType wt,
                        Cursor& in, std::uint32_t budget) {
    Fail e = nullptr;
    if (f.presence == Presence::Oneof) {
        const OneofInfo& o = info.oneofs[f.oneof];
        // The alternative is chosen before its value is read, so a failed read does not bring the
        // previous member back.
        void* slot =
            o.which(record) == f.oneof_index ? o.get(record) : o.emplace(record, f.oneof_index);
        e = read_field(f, Presence::Oneof, slot, wt, in, budget);
    } else {
        e = read_field(f, f.presence, member_of(f, record), wt, in, budget);
    }
    // Each level adds its pair as the error passes outwards, so the innermost field comes first: a
    // failure in c within b within a pushes c, then b, then a.
    if (e != nullptr) [[unlikely]]
        e->push(info.context_name, f.context_name);
    return e;
}

// The record is not passed on, so an unknown field leaves no trace in it and is lost if the record
// is encoded again.
[[gnu::noinline]] Fail skip_unknown(WireType wt, std::uint32_t number, Cursor& in,
                                    std::uint32_t budget) {
    DecodeStatus st = skip_field(wt, number, in, budget);
    return st.ok() ? nullptr : fail_status(std::move(st));
}

// Set while decode_message_by_tables runs on this thread.
thread_local bool t_tables_only = false;

// Reads keys and fields until the cursor is down to `limit` bytes; a field that ends past it
// fails the message. A message with a generated reader is read by it.
Fail merge_loop(const MessageInfo& info, void* record, Cursor& in, std::size_t limit,
                std::uint32_t budget) {
    // Nested records come back through here from read_record, so testing the flag at this point
    // keeps a tables-only decode on the tables at every depth.
    if (info.merge != nullptr && !t_tables_only) [[likely]]
        return info.merge(record, in, limit, budget);
    while (in.remaining > limit) {
        std::uint32_t number = 0;
        WireType wt = WireType::Varint;
        if (Fail e = get_key(in, number, wt)) return e;
        const FieldInfo* f = info.find_field(number);
        Fail e = f != nullptr ? merge_known(info, *f, record, wt, in, budget)
                              : skip_unknown(wt, number, in, budget);
        if (e != nullptr) return e;
    }
    // A field may read beyond the record's end into its parent's bytes. With a limit of 30, a last
    // field that leaves 28 ends the loop and fails here.
    if (in.remaining != limit) return fail(DecodeErrorKind::DelimitedLengthExceeded);
    return nullptr;
}

}  // namespace

// Handles a single field and then returns to the generated reader. A nested record met here goes
// through merge_loop, and so to its own generated reader if it has one.
Fail fast::merge_other(const MessageInfo& info, void* record, std::uint32_t number, WireType type,
                       Cursor& in, std::uint32_t budget) {
    const FieldInfo* f = info.find_field(number);
    return f != nullptr ? merge_known(info, *f, record, type, in, budget)
                        : skip_unknown(type, number, in, budget);
}

Fail fast::merge_other_key(const MessageInfo& info, void* record, std::uint32_t key, Cursor& in,
                           std::uint32_t budget) {
    // The wire type is tested before the number, in the same order as get_key, so key 7 (number 0,
    // type 7) reports the wire type.
    const std::uint32_t type = key & 7;
    if (type > 5) return fail_wire_type_value(type);
    if ((key >> 3) == 0) return fail(DecodeErrorKind::InvalidTag);
    return merge_other(info, record, key >> 3, static_cast<WireType>(type), in, budget);
}

// Doubling keeps the total copying proportional to the output, and the third term covers one large
// request: 250 bytes used of 256 with 600 needed gives 850. Pointers into the old buffer become
// invalid, so callers must go on with the returned one.
std::uint8_t* WriteSink::grow(std::uint8_t* p, std::size_t need) {
    const auto used = static_cast<std::size_t>(p - begin);
    const std::size_t size =
        std::max({std::size_t{256}, 2 * static_cast<std::size_t>(end - begin), used + need});
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    // The copy must come before storage is replaced, because that frees the old buffer.
    if (used != 0) std::memcpy(bigger.get(), begin, used);
    storage = std::move(bigger);
    begin = storage.get();
    end = begin + size;
    return begin + used;
}

// Counts the body alone; a nested field's key and length prefix come on top, as in nested_size.
std::size_t encoded_len(const MessageInfo& info, const void* record) {
    return info.measure(record);
}

// Appends, keeping what out already holds, and touches out only once the whole body has been
// written.
void encode_body(const MessageInfo& info, const void* record, Bytes& out) {
    write_with_sink(info, record, 0, [&](const std::uint8_t* bytes, std::size_t n) {
        out.insert(out.end(), bytes, bytes + n);
    });
}

// The number must not be 0, which would append the body without its key and length.
void encode_nested(const MessageInfo& info, const void* record, std::uint32_t number, Bytes& out) {
    write_with_sink(info, record, number, [&](const std::uint8_t* bytes, std::size_t n) {
        out.insert(out.end(), bytes, bytes + n);
    });
}

Bytes encode_message(const MessageInfo& info, const void* record) {
    Bytes out;
    write_with_sink(info, record, 0, [&](const std::uint8_t* bytes, std::size_t n) {
        out.assign(bytes, bytes + n);
    });
    return out;
}

// Writes straight into the buffer's own sink, which spares the copy out of the thread's. The end
// is kept as an offset because growth moves the bytes, and put_nested also works with offsets from
// begin, so earlier messages in the buffer do not disturb its lengths.
void encode_append(const MessageInfo& info, const void* record, EncodeBuffer& out) {
    WriteSink& s = out.sink_;
    std::uint8_t* p = info.write(record, s, s.begin + out.size_);
    out.size_ = static_cast<std::size_t>(p - s.begin);
}

void EncodeBuffer::clear() {
    size_ = 0;
    if (static_cast<std::size_t>(sink_.end - sink_.begin) > kKeptSinkBytes) sink_ = WriteSink{};
}

// The bytes must not lie in this buffer itself, since making room may free the storage they point
// into before they are copied.
void EncodeBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    std::uint8_t* p = sink_.room(sink_.begin + size_, bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    size_ = static_cast<std::size_t>(p - sink_.begin) + bytes.size();
}

DecodeStatus merge_field(const MessageInfo& info, void* record, std::uint32_t number, WireType type,
                         Cursor& in, std::uint32_t budget) {
    const FieldInfo* f = info.find_field(number);
    // An unknown field already yields a DecodeStatus, so it is returned directly without passing
    // through a Fail.
    if (f == nullptr) return skip_field(type, number, in, budget);
    return status_of(merge_known(info, *f, record, type, in, budget));
}

// Expects the cursor at the length, just after the key. The parent field is not known here, so the
// error path starts at the record's own fields.
DecodeStatus merge_message(const MessageInfo& info, WireType type, void* record, Cursor& in,
                           std::uint32_t budget) {
    if (DecodeStatus st = check_wire_type(WireType::LengthDelimited, type); !st.ok()) return st;
    return status_of(read_record(info, record, in, budget));
}

// The record is not cleared first, so the input is merged into what it holds, and after a failure
// it may keep the fields read until then. A limit of 0 makes the message span the whole input.
DecodeStatus decode_message(const MessageInfo& info, void* record,
                            std::span<const std::uint8_t> input) {
    Cursor in(input);
    Fail e = info.merge != nullptr && !t_tables_only
                 ? info.merge(record, in, 0, kDecodeBudget)
                 : merge_loop(info, record, in, 0, kDecodeBudget);
    if (e == nullptr) [[likely]]
        return {};
    return status_of(e);
}

DecodeStatus decode_message_by_tables(const MessageInfo& info, void* record,
                                      std::span<const std::uint8_t> input) {
    // The destructor also resets the flag when an exception such as a failed allocation leaves the
    // function; otherwise later decodes on this thread would stay on the tables.
    struct Scope {
        Scope() { t_tables_only = true; }
        ~Scope() { t_tables_only = false; }
    } scope;
    Cursor in(input);
    return status_of(merge_loop(info, record, in, 0, kDecodeBudget));
}

// --- table lookups ---

const FieldInfo* MessageInfo::search_field(std::uint32_t number) const {
    // The fields must be sorted by ascending number. The search gives the first one not below the
    // number, so equality is checked after it: looking for 4 among 1, 3 and 7 lands on 7 and gives
    // null.
    const FieldInfo* end = fields + field_count;
    const FieldInfo* it = std::lower_bound(
        fields, end, number, [](const FieldInfo& f, std::uint32_t n) { return f.number < n; });
    return (it != end && it->number == number) ? it : nullptr;
}

bool EnumInfo::known(std::int32_t number) const {
    return name_of(number).has_value();
}

std::optional<std::string_view> EnumInfo::name_of(std::int32_t number) const {
    if (dense != nullptr) {
        // Subtracting in 64 bits avoids overflow for numbers near the int32 limits. With dense_min
        // -1, number 2 has index 3; a null entry marks a gap in the range.
        const std::int64_t i = std::int64_t{number} - dense_min;
        if (i < 0 || i >= static_cast<std::int64_t>(dense_count) || dense[i] == nullptr)
            return std::nullopt;
        return std::string_view(dense[i]);
    }
    // Without a dense table the values must be sorted by number for this search.
    const EnumValueInfo* end = values + value_count;
    const EnumValueInfo* it = std::lower_bound(
        values, end, number, [](const EnumValueInfo& v, std::int32_t n) { return v.number < n; });
    if (it == end || it->number != number) return std::nullopt;
    return std::string_view(it->name);
}

// Scans the values even when a dense table exists, so they must be filled in either way. The match
// is exact, and if a name occurred twice the first entry would win.
std::optional<std::int32_t> EnumInfo::number_of(std::string_view value_name) const {
    for (std::size_t i = 0; i < value_count; ++i)
        if (value_name == values[i].name) return values[i].number;
    return std::nullopt;
}

// A linear walk with an exact comparison, so its cost grows with the number of messages; callers
// must be ready for null.
const MessageInfo* find_message(std::string_view path) {
    for (const MessageInfo* m : all_messages())
        if (path == m->name) return m;
    return nullptr;
}

const EnumInfo* find_enum(std::string_view path) {
    for (const EnumInfo* e : all_enums())
        if (path == e->name) return e;
    return nullptr;
}

}  // namespace vantrel::proto
