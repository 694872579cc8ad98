/*
 * Turns DNS packets into DnsMessage values and back. Parsing moves one Reader through the header,
 * the questions and then the records, and its position advances only once the length has been
 * checked. Names are the exception to straight reading, since a compression pointer sends name_at
 * back to earlier bytes. Building fills one Writer whose table of name offsets serves the whole
 * message, so the order of writing decides what can be compressed. Between the two, names are
 * dotted text, escaped by name_at and split again by labels_of.
 */
#include "net/dns_message.h"

#include <fmt/format.h>

#include <map>

namespace vantrel::net {

namespace {

constexpr std::string_view kDamaged = "The network answer was damaged";

Error damaged(std::string cause) {
    return fail(std::string(kDamaged), std::move(cause));
}

// Holds a view of the packet, not a copy, so the packet's storage must outlive the reader. pos_
// never exceeds the packet size, which keeps the subtraction in left() from wrapping, and a failed
// read leaves pos_ where it was.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> p) : p_(p) {}

    std::size_t pos() const { return pos_; }
    std::size_t left() const { return p_.size() - pos_; }

    Result<std::uint16_t> u16() {
        if (left() < 2) return damaged("truncated 16-bit field");
        const std::uint16_t v = static_cast<std::uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    Result<std::uint32_t> u32() {
        if (left() < 4) return damaged("truncated 32-bit field");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | p_[pos_ + i];
        pos_ += 4;
        return v;
    }
    Result<std::span<const std::uint8_t>> bytes(std::size_t n) {
        if (left() < n) return damaged("truncated record data");
        auto s = p_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

    // A name at the current position; the position moves past its in-place part.
    Result<std::string> name() {
        auto found = VANTREL_TRY_VALUE(name_at(pos_));
        pos_ = found.second;
        return std::move(found.first);
    }

    // A name starting at `at`, and the offset just past its in-place part.
    Result<std::pair<std::string, std::size_t>> name_at(std::size_t at) const {
        std::string out;
        // Counts the name as if written without pointers and before escaping: "_tcp.local." is 1 +
        // 5 + 6 = 12. Labels reached through a pointer count too, so a short packet can't expand
        // into a long name.
        std::size_t wire_length = 1;  // the final zero byte
        std::size_t cur = at;
        std::size_t end = 0;
        bool jumped = false;
        int hops = 0;
        for (;;) {
            if (cur >= p_.size()) return damaged("name runs past the end");
            const std::uint8_t len = p_[cur];
            if ((len & 0xC0) == 0xC0) {
                if (cur + 1 >= p_.size()) return damaged("truncated compression pointer");
                // The low six bits of the first byte and the whole second byte form an offset from
                // the packet's start: C0 0C gives 0 << 8 | 12 = 12.
                const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | p_[cur + 1];
                // The in-place part ends with the first pointer's two bytes; later jumps must not
                // move it, or reading would resume inside an earlier name.
                if (!jumped) end = cur + 2;
                // Only backwards, and only a bounded number of times: no loop can last.
                if (target >= cur) return damaged("compression pointer does not point back");
                // Pointing back isn't enough by itself, as labels lead forward again. A label "a"
                // at 12 followed by a pointer at 14 to 12 would repeat for good; the 33rd hop ends
                // it.
                if (++hops > kMaxDnsPointerHops) return damaged("too many compression pointers");
                jumped = true;
                cur = target;
                continue;
            }
            // Top bits 01 and 10 are neither a length nor a pointer; past this check len is at
            // most 63.
            if ((len & 0xC0) != 0) return damaged("unknown label type");
            if (len == 0) {
                if (!jumped) end = cur + 1;
                break;
            }
            if (cur + 1 + len > p_.size()) return damaged("label runs past the end");
            wire_length += 1 + len;
            if (wire_length > kMaxDnsNameLength) return damaged("name too long");
            for (std::size_t i = 0; i < len; ++i) {
                const char c = static_cast<char>(p_[cur + 1 + i]);
                // Escapes dots and backslashes that belong to the label, so a label "a.b" comes
                // out as "a\.b." and labels_of can tell it from two labels.
                if (c == '.' || c == '\\') out.push_back('\\');
                out.push_back(c);
            }
            out.push_back('.');
            cur += 1 + len;
        }
        if (out.empty()) out.push_back('.');  // the root
        return std::make_pair(std::move(out), end);
    }

  private:
    std::span<const std::uint8_t> p_;
    std::size_t pos_ = 0;
};

// Reads one record and leaves the reader just past its data, whatever the type, since bytes()
// steps over rdlength before the data is interpreted.
Result<DnsRecord> read_record(Reader& in) {
    DnsRecord rec;
    rec.name = VANTREL_TRY_VALUE(in.name());
    auto type = in.u16();
    auto klass = in.u16();
    auto ttl = in.u32();
    auto rdlength = in.u16();
    // One check covers the four reads: a failed read consumes nothing, and a failure in one
    // rejects the record even if a shorter field after it still fitted.
    if (!type.ok() || !klass.ok() || !ttl.ok() || !rdlength.ok())
        return damaged("truncated record");
    rec.type = *type;
    // Drops the top bit, so 0x8001 becomes class 1.
    rec.klass = *klass & 0x7FFF;
    rec.ttl = *ttl;
    const std::size_t data_start = in.pos();
    const auto data = VANTREL_TRY_VALUE(in.bytes(*rdlength));
    const std::size_t data_end = in.pos();

    // Names inside the data may point anywhere before them, but must end inside the data.
    auto name_in_data = [&](std::size_t at) -> Result<std::pair<std::string, std::size_t>> {
        auto n = VANTREL_TRY_VALUE(in.name_at(at));
        if (n.second > data_end) return damaged("name runs past its record");
        return n;
    };
    switch (static_cast<DnsType>(rec.type)) {
        case DnsType::PTR: {
            rec.data = DnsPtr{VANTREL_TRY_VALUE(name_in_data(data_start)).first};
            break;
        }
        case DnsType::SRV: {
            // Six bytes of priority, weight and port, then at least one byte of target.
            if (data.size() < 7) return damaged("SRV record too short");
            const auto& d = data;
            DnsSrv srv;
            srv.priority = static_cast<std::uint16_t>(d[0] << 8 | d[1]);
            srv.weight = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
            srv.port = static_cast<std::uint16_t>(d[4] << 8 | d[5]);
            srv.target = VANTREL_TRY_VALUE(name_in_data(data_start + 6)).first;
            rec.data = std::move(srv);
            break;
        }
        case DnsType::A: {
            if (data.size() != 4) return damaged("A record of the wrong size");
            DnsA a;
            std::copy(data.begin(), data.end(), a.address.begin());
            rec.data = a;
            break;
        }
        case DnsType::AAAA: {
            if (data.size() != 16) return damaged("AAAA record of the wrong size");
            DnsAaaa a;
            std::copy(data.begin(), data.end(), a.address.begin());
            rec.data = a;
            break;
        }
        // TXT comes here too, as do types the enum doesn't list.
        default:
            rec.data = DnsOther{Bytes(data.begin(), data.end())};
    }
    return rec;
}

// Splits a dotted name into its labels, honouring "\." and "\\".
Result<std::vector<std::string>> labels_of(std::string_view name) {
    std::vector<std::string> labels;
    if (name == "." || name.empty()) return labels;
    std::string cur;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '\\' && i + 1 < name.size()) {
            cur.push_back(name[++i]);
        } else if (c == '.') {
            if (cur.empty()) return fail("That name has an empty label.", std::string(name));
            labels.push_back(std::move(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // The final dot is optional: "a.b" and "a.b." give the same two labels.
    if (!cur.empty()) labels.push_back(std::move(cur));
    // The same count as in name_at, so the writer refuses names that the reader would reject as
    // too long.
    std::size_t wire = 1;
    for (const auto& l : labels) {
        if (l.size() > 63) return fail("That name has a label over 63 bytes.", std::string(name));
        wire += 1 + l.size();
    }
    if (wire > kMaxDnsNameLength) return fail("That name is too long.", std::string(name));
    return labels;
}

// Appends a message to one buffer from its first byte. offsets_ depends on that: positions in out_
// serve directly as pointer targets, so nothing may be put in front or removed.
class Writer {
  public:
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        u16(static_cast<std::uint16_t>(v >> 16));
        u16(static_cast<std::uint16_t>(v));
    }
    // Writes labels until the rest of the name is one written before, then a pointer to it. With
    // "_x._tcp.local." at 12, its labels start at 12, 15 and 20, so "a._tcp.local." becomes 01 61
    // C0 0F. The name is checked in full first, so a bad one adds no bytes.
    Status name(std::string_view text) {
        const auto labels = VANTREL_TRY_VALUE(labels_of(text));
        for (std::size_t i = 0; i < labels.size(); ++i) {
            // The rest of the name from label i as its wire bytes, each label after its length:
            // a pointer must give back the same bytes, so case is kept and labels can't merge.
            std::string key;
            for (std::size_t j = i; j < labels.size(); ++j) {
                key += static_cast<char>(labels[j].size());
                key += labels[j];
            }
            auto it = offsets_.find(key);
            if (it != offsets_.end()) {
                u16(static_cast<std::uint16_t>(0xC000 | it->second));
                return {};
            }
            // A pointer has 14 bits for the offset, so names further in are written but not
            // remembered as targets.
            if (out_.size() < 0x3FFF)
                offsets_.emplace(key, static_cast<std::uint16_t>(out_.size()));
            out_.push_back(static_cast<std::uint8_t>(labels[i].size()));
            out_.insert(out_.end(), labels[i].begin(), labels[i].end());
        }
        out_.push_back(0);
        return {};
    }
    Bytes& out() { return out_; }

  private:
    Bytes out_;
    std::map<std::string, std::uint16_t> offsets_;
};

}  // namespace

Result<DnsMessage> parse_dns_message(std::span<const std::uint8_t> packet) {
    if (packet.size() > kMaxDnsMessage) return damaged("packet too large");
    Reader in(packet);
    DnsMessage msg;
    std::uint16_t counts[6] = {};
    for (auto& c : counts) {
        auto v = in.u16();
        if (!v.ok()) return damaged("truncated header");
        c = *v;
    }
    msg.id = counts[0];
    msg.flags = counts[1];
    // Summed in size_t, as four 16-bit counts can reach 262140, and checked before any entry is
    // read or stored.
    const std::size_t total = std::size_t{counts[2]} + counts[3] + counts[4] + counts[5];
    if (total > kMaxDnsRecords) return damaged(fmt::format("{} entries in one message", total));
    for (std::uint16_t i = 0; i < counts[2]; ++i) {
        DnsQuestion q;
        q.name = VANTREL_TRY_VALUE(in.name());
        auto type = in.u16();
        auto klass = in.u16();
        if (!type.ok() || !klass.ok()) return damaged("truncated question");
        q.type = *type;
        q.klass = *klass & 0x7FFF;
        msg.questions.push_back(std::move(q));
    }
    const std::size_t records = total - counts[2];
    for (std::size_t i = 0; i < records; ++i) {
        msg.records.push_back(VANTREL_TRY_VALUE(read_record(in)));
    }
    msg.answer_count = counts[3];
    return msg;
}

// message.answer_count isn't read, and types and classes are written as given, so each record's
// type must match the kind of data it holds.
Result<Bytes> build_dns_message(const DnsMessage& message) {
    if (message.questions.size() + message.records.size() > kMaxDnsRecords)
        return fail("That message has too many entries.");
    Writer w;
    w.u16(message.id);
    w.u16(message.flags);
    w.u16(static_cast<std::uint16_t>(message.questions.size()));
    w.u16(static_cast<std::uint16_t>(message.records.size()));
    w.u16(0);
    w.u16(0);
    for (const auto& q : message.questions) {
        VANTREL_TRY(w.name(q.name));
        w.u16(q.type);
        w.u16(q.klass);
    }
    for (const auto& r : message.records) {
        VANTREL_TRY(w.name(r.name));
        w.u16(r.type);
        w.u16(r.klass);
        w.u32(r.ttl);
        Bytes& out = w.out();
        // The length isn't known until the data is written, since a name in it may be compressed;
        // two zero bytes hold its place.
        const std::size_t length_at = out.size();
        w.u16(0);
        Status st;
        std::visit(
            [&](const auto& d) {
                using D = std::decay_t<decltype(d)>;
                if constexpr (std::is_same_v<D, DnsPtr>) {
                    st = w.name(d.target);
                } else if constexpr (std::is_same_v<D, DnsSrv>) {
                    w.u16(d.priority);
                    w.u16(d.weight);
                    w.u16(d.port);
                    st = w.name(d.target);
                } else if constexpr (std::is_same_v<D, DnsOther>) {
                    out.insert(out.end(), d.data.begin(), d.data.end());
                } else {
                    out.insert(out.end(), d.address.begin(), d.address.end());
                }
            },
            r.data);
        VANTREL_TRY(st);
        // Leaves out the length field itself: with length_at 30 and a buffer of 34 bytes, the data
        // is 34 - 30 - 2 = 2 bytes, a lone pointer.
        const std::size_t len = out.size() - length_at - 2;
        if (len > 0xFFFF) return fail("That record is too long.");
        out[length_at] = static_cast<std::uint8_t>(len >> 8);
        out[length_at + 1] = static_cast<std::uint8_t>(len);
    }
    if (w.out().size() > kMaxDnsMessage) return fail("That message is too long.");
    return std::move(w.out());
}

// Compares the dotted text, so both names must be escaped alike. Folding just A to Z keeps the
// result independent of the locale.
bool dns_name_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace vantrel::net
