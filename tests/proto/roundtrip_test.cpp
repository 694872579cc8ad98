// Mutated frames: a fixed-seed corpus of damaged and rearranged inputs for every frame decoder.
// Nothing may crash (the sanitizer build runs this too), and whatever decodes must round-trip.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "roundtrip_check.h"

namespace vantrel::proto {
namespace {

// Deterministic on every platform: raw engine output, no distribution objects.
struct Rng {
    // Each new Rng starts the same sequence again. The mutation test makes one per frame type, so
    // the inputs of one type do not depend on how many draws another used.
    std::mt19937 engine{20261215};
    // Gives 0 to n - 1. The test for zero avoids a division by zero and uses up no draw.
    std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : engine() % n; }
};

// Writes one value into a type-erased slot. The slot must really hold the C++ type picked by the
// switch, alone or wrapped in optional or vector as presence says; a wrong pair is undefined
// behaviour. A oneof slot points at the bare value and takes the plain branch.
void set_numeric(FieldType type, Presence presence, void* slot, std::uint64_t bits) {
    auto put = [&]<class T>(T v) {
        if (presence == Presence::Optional)
            *static_cast<std::optional<T>*>(slot) = v;
        else if (presence == Presence::Repeated)
            static_cast<std::vector<T>*>(slot)->push_back(v);
        else
            *static_cast<T*>(slot) = v;
    };
    switch (type) {
        case FieldType::Double:
            // Eighths up to 124.875 are finite and exact in binary, so 13 gives 1.625 with no
            // rounding in float or double.
            put(static_cast<double>(bits % 1000) / 8);
            break;
        case FieldType::Float:
            put(static_cast<float>(bits % 1000) / 8);
            break;
        case FieldType::Int64:
        case FieldType::Sint64:
        case FieldType::Sfixed64:
            put(static_cast<std::int64_t>(bits));
            break;
        case FieldType::Uint64:
        case FieldType::Fixed64:
            put(bits);
            break;
        case FieldType::Uint32:
        case FieldType::Fixed32:
            put(static_cast<std::uint32_t>(bits));
            break;
        case FieldType::Bool:
            // A random false would be left out of the encoding for a field without presence, so
            // the field would go untested.
            put(true);
            break;
        // The remaining numeric kinds are held as int32, so the cast keeps the low 32 bits; all
        // ones becomes -1.
        default:
            put(static_cast<std::int32_t>(bits));
            break;
    }
}

// Fills a record through its tables: every field set, one oneof member chosen at random,
// nested records down to a small depth.
void populate(const MessageInfo& info, void* record, Rng& rng, int depth) {
    auto value_bits = [&] {
        const std::uint64_t v = rng.engine();
        // Spreads values over the varint lengths: one byte, up to 32 bits, the full 64 bits, and
        // the top three values, which read as -1, -2 and -3 when signed.
        switch (rng.below(4)) {
            case 0:
                return v % 128;
            case 1:
                return v;
            case 2:
                return (v << 32) | rng.engine();
            default:
                return ~std::uint64_t{0} - (v % 3);  // negatives in 32 and 64 bits
        }
    };
    auto fill = [&](const FieldInfo& f, Presence presence, void* slot) {
        switch (f.type) {
            case FieldType::String: {
                // One to five copies of a lower-case letter: not empty, so a plain field is not
                // dropped, and valid UTF-8, which the string decoder insists on.
                std::string s(1 + rng.below(5), static_cast<char>('a' + rng.below(26)));
                if (presence == Presence::Optional)
                    *static_cast<std::optional<std::string>*>(slot) = s;
                else if (presence == Presence::Repeated)
                    static_cast<std::vector<std::string>*>(slot)->push_back(s);
                else
                    *static_cast<std::string*>(slot) = s;
                return;
            }
            case FieldType::Bytes: {
                // May be empty, which tests presence with a zero length. Any byte value will do,
                // as bytes fields carry no encoding rule.
                Bytes b(rng.below(6));
                for (auto& x : b) x = static_cast<std::uint8_t>(rng.engine());
                if (presence == Presence::Optional)
                    *static_cast<std::optional<Bytes>*>(slot) = b;
                else if (presence == Presence::Repeated)
                    static_cast<std::vector<Bytes>*>(slot)->push_back(b);
                else
                    *static_cast<Bytes*>(slot) = b;
                return;
            }
            case FieldType::Message: {
                // Stops the recursion for message types that can contain themselves. A oneof
                // member has already been created by the caller, so at this depth it simply stays
                // empty.
                if (depth >= 4 && presence != Presence::Oneof) return;
                const MessageInfo& m = *f.message;
                void* rec = presence == Presence::Repeated ? m.vector_push(slot)
                            : presence == Presence::Oneof  ? slot
                                                           : m.optional_emplace(slot);
                if (depth < 4) populate(m, rec, rng, depth + 1);
                return;
            }
            default:
                set_numeric(f.type, presence, slot, value_bits());
                // A second element makes repeated numbers a real run, so the order of elements and
                // the run length are tested too.
                if (presence == Presence::Repeated)
                    set_numeric(f.type, presence, slot, value_bits());
        }
    };
    for (std::size_t i = 0; i < info.field_count; ++i) {
        const FieldInfo& f = info.fields[i];
        if (f.presence != Presence::Oneof) fill(f, f.presence, f.member(record));
    }
    for (std::size_t k = 0; k < info.oneof_count; ++k) {
        const OneofInfo& o = info.oneofs[k];
        // Oneof choices count from 1, while the members array counts from 0, hence which - 1. With
        // three members the draw gives 1, 2 or 3, so the oneof is not left unset. Needs at least
        // one member.
        const std::size_t which = 1 + rng.below(static_cast<std::uint32_t>(o.member_count));
        fill(info.fields[o.members[which - 1]], Presence::Oneof, o.emplace(record, which));
    }
}

// Applies one to three random edits to a copy of seed, so the seeds stay intact for later cases.
// The size is read again for each edit, since inserts, erasures and cuts change it.
Bytes mutate(const Bytes& seed, const Bytes& other, Rng& rng) {
    Bytes b = seed;
    const int steps = 1 + static_cast<int>(rng.below(3));
    for (int s = 0; s < steps; ++s) {
        const std::size_t n = b.size();
        switch (rng.below(7)) {
            case 0:
                // An earlier cut may have left no bytes; below(0) would then give index 0 into an
                // empty buffer.
                if (n) b[rng.below(n)] ^= static_cast<std::uint8_t>(1u << rng.below(8));
                break;
            case 1:
                if (n) b[rng.below(n)] = static_cast<std::uint8_t>(rng.engine());
                break;
            case 2:
                // n + 1 positions, so the new byte may also go after the last one.
                b.insert(b.begin() + rng.below(n + 1), static_cast<std::uint8_t>(rng.engine()));
                break;
            case 3:
                if (n) b.erase(b.begin() + rng.below(n));
                break;
            case 4:
                b.resize(rng.below(n + 1));
                break;
            case 5: {  // splice a piece of another frame
                if (other.empty()) break;
                const std::size_t from = rng.below(other.size());
                // Keeps the piece inside the other frame: with ten bytes and from = 7, the length
                // is 1 to 3. The source is a different buffer from b, so the insert cannot
                // invalidate its own input.
                const std::size_t len =
                    1 + rng.below(static_cast<std::uint32_t>(other.size() - from));
                b.insert(b.begin() + rng.below(n + 1), other.begin() + from,
                         other.begin() + from + len);
                break;
            }
            default:  // a length or key byte pushed to an edge
                // 0x80 and 0xFF both have the continuation bit set, so a varint runs on into the
                // following bytes; as a one-byte value they sit at the two ends of the upper half.
                if (n) b[rng.below(n)] = rng.below(2) ? 0xFF : 0x80;
        }
    }
    return b;
}

TEST(FrameRoundTrip, MutatedCorpus) {
    int frames = 0;
    for (const char* name : test::kFrameMessages) {
        const MessageInfo* info = find_message(name);
        // A name the schema does not know is skipped. The count of frames checked at the end keeps
        // the test from passing with nothing run.
        if (info == nullptr) continue;
        ++frames;
        Rng rng;
        std::vector<Bytes> seeds;
        for (int i = 0; i < 24; ++i) {
            AnyRecord r = make_record(*info);
            populate(*info, r.get(), rng, 0);
            seeds.push_back(encode_message(*info, r.get()));
            const std::string fault = test::roundtrip_fault(*info, seeds.back());
            ASSERT_TRUE(fault.empty()) << name << " seed " << i << ": " << fault;
        }
        int decoded = 0;
        for (int i = 0; i < 3000; ++i) {
            const Bytes& seed = seeds[rng.below(static_cast<std::uint32_t>(seeds.size()))];
            const Bytes& other = seeds[rng.below(static_cast<std::uint32_t>(seeds.size()))];
            const Bytes input = mutate(seed, other, rng);
            const std::string fault = test::roundtrip_fault(*info, input);
            // Stops at the first fault. The fixed seed makes the name and case number enough to
            // reach the same input again.
            ASSERT_TRUE(fault.empty()) << name << " case " << i << ": " << fault;
            AnyRecord probe = make_record(*info);
            // roundtrip_fault also returns empty when both decoders reject the input with the same
            // error, so a separate decode into a fresh record counts the accepted ones.
            if (decode_message(*info, probe.get(), input).ok()) ++decoded;
        }
        // The corpus must exercise both outcomes to mean anything.
        EXPECT_GT(decoded, 100) << name;
        EXPECT_LT(decoded, 2900) << name;
    }
    EXPECT_GE(frames, 1);
}

// Every message of the schema survives encode and decode of a fully populated record.
TEST(SchemaRoundTrip, EveryMessagePopulated) {
    // One generator serves the whole schema, so adding a message shifts the values drawn for those
    // after it.
    Rng rng;
    for (const MessageInfo* info : all_messages()) {
        // Three records per message give different oneof members and value sizes a chance to
        // appear.
        for (int i = 0; i < 3; ++i) {
            AnyRecord r = make_record(*info);
            populate(*info, r.get(), rng, 0);
            const Bytes wire = encode_message(*info, r.get());
            // The computed length must match the bytes written, since nested messages put their
            // length before their body. EXPECT lets the other messages run after a mismatch.
            EXPECT_EQ(wire.size(), encoded_len(*info, r.get())) << info->name;
            const std::string fault = test::roundtrip_fault(*info, wire);
            EXPECT_TRUE(fault.empty()) << info->name << ": " << fault;
        }
    }
}

}  // namespace
}  // namespace vantrel::proto
