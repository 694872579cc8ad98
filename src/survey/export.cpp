/*
 * Turns a survey's samples into CSV, GPX or KML text. Each writer pulls samples from a source,
 * formats them one at a time into a Pieces buffer, and lets the buffer pass its text to the sink
 * whenever enough has gathered; a last flush sends the remainder. The export functions run the
 * same writers over samples in memory and collect the pieces in one string. CSV keeps every
 * sample, while GPX and KML leave out those without both a latitude and a longitude.
 */
#include "survey/export.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "util/decimal_text.h"
#include "util/float_text.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vantrel::survey {

namespace {

constexpr char kGpxNamespace[] = "http://www.topografix.com/GPX/1/1";
constexpr char kKmlNamespace[] = "http://www.opengis.net/kml/2.2";

// The name is used twice in a KML document, as the id of a style and in the styleUrl of the
// placemarks, so it must stay a plain identifier.
struct SignalClass {
    const char* name;
    const char* colour;  // aabbggrr
};

// The limits belong to the better class: an SNR of 5 is good, 4.9 is ok, -7 is weak and -7.1 is
// poor. The tests run from high to low, so their order matters.
SignalClass signal_class(const std::optional<float>& snr) {
    if (!snr) return {"none", "ff9e9e9e"};
    if (*snr >= 5) return {"good", "ff3c9b1a"};
    if (*snr >= 0) return {"ok", "ff2bb3e0"};
    if (*snr >= -7) return {"weak", "ff1f7ff0"};
    return {"poor", "ff2b2bd6"};  // NaN too
}

// The shortest digits that read back as the same 32-bit float, never with an exponent.
std::string shortest_text(float value) {
    // The digits are worked out from the 32-bit value itself: widened to a double, 6.1 would come
    // out as 6.099999904632568. Values that aren't finite have no digits to lay out and are
    // answered here.
    if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    return layout_digits(shortest_digits(value), FloatLayout{-100, 100, false, false});
}

// The inner braces of the format take the number of decimals. Positions use six, which is about 11
// cm of latitude.
std::string fixed(double value, int decimals) {
    return fmt::format("{:.{}f}", value, decimals);
}

// GPX longitudes lie in [-180, 180): the meridian at 180 is written as -180.
std::string gpx_longitude(double lon) {
    // The comparison is made on the rounded text, not on the number: 179.9999999 is below 180 but
    // rounds to "180.000000" and has to be turned round as well.
    std::string text = fixed(lon, 6);
    return text == "180.000000" ? "-180.000000" : text;
}

// Guards the dereferences of lat and lon in the GPX and KML writers; a latitude alone isn't
// enough.
bool positioned(const store::SurveySample& s) {
    return s.lat && s.lon;
}

// Falls back to the node's id text, so a GPX or KML entry always has a sender. The CSV row leaves
// the name empty instead, since the id has a column of its own there.
std::string sender_text(const store::SurveySample& s, const SenderNames& names) {
    const auto it = names.find(s.from_node);
    return it != names.end() ? it->second : node_id_text(s.from_node);
}

// Digits with an optional fraction and exponent, or inf, infinity or nan, each with a sign.
// A long name as a CSV field: a leading quote where a spreadsheet would take it for a
// formula, and quotation marks where it holds a separator (a carriage return alone ends a
// row for many readers too).
std::string csv_name(std::string name) {
    // The apostrophe goes in before the quoting below, so it ends up inside the quotation marks:
    // =A1,B1 becomes "'=A1,B1". A name that reads as a number, such as -5, keeps its text.
    if (!name.empty() && std::string_view("=+-@").find(name[0]) != std::string_view::npos &&
        !is_decimal_number(name))
        name.insert(0, 1, '\'');
    if (name.find_first_of(",\"\n\r") == std::string::npos) return name;
    std::string out = "\"";
    for (char c : name) {
        // A quotation mark inside a quoted field is written twice, or it would end the field.
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// A missing value gives an empty field, so it can be told from a measured 0.
template <class T>
std::string opt_text(const std::optional<T>& v) {
    return v ? std::to_string(*v) : std::string();
}

// Metres without a fraction: 12.6 becomes "13".
std::string whole(const std::optional<double>& v) {
    return v ? fixed(*v, 0) : std::string();
}

}  // namespace

// A node whose info lacks any step of the path gets no entry, and the callers treat a missing
// entry as "no name". If a node number came twice, the later name would win.
SenderNames sender_names(std::span<const store::StoredNode> nodes) {
    SenderNames names;
    for (const auto& node : nodes) {
        const auto& info = node.info;
        if (!info.is_object()) continue;
        const auto user = info.find("user");
        if (user == info.end() || !user->is_object()) continue;
        const auto name = user->find("longName");
        if (name != user->end() && name->is_string()) names[node.num] = name->get<std::string>();
    }
    return names;
}

std::string rfc3339_text(std::int64_t unix_ms) {
    // Whole seconds, rounded toward the past, so that milliseconds are simply dropped.
    std::int64_t seconds = unix_ms / 1000;
    // Integer division rounds toward zero, which is the wrong way before 1970: -1 ms gives 0
    // seconds, and this step makes it -1, or 1969-12-31T23:59:59Z.
    if (unix_ms % 1000 < 0) --seconds;
    std::tm parts{};
    const std::time_t t = static_cast<std::time_t>(seconds);
    if (!gmtime_r(&t, &parts)) return {};
    const long long year = static_cast<long long>(parts.tm_year) + 1900;
    // The format has room for exactly four year digits, so other years give the empty text.
    if (year < 0 || year > 9999) return {};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, parts.tm_mon + 1,
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // The loop moves on by len, which starts at 1 and is handed to decode_at to be set to the
        // length of the character found at i.
        std::size_t len = 1;
        const auto cp = utf8::decode_at(text, i, len);
        if (!cp) {
            out += utf8::kReplacement;
        } else if (*cp == '&') {
            out += "&amp;";
        } else if (*cp == '<') {
            out += "&lt;";
        } else if (*cp == '>') {
            out += "&gt;";
        } else if (*cp == '"') {
            out += "&quot;";
        } else if (*cp == '\r') {
            out += "&#13;";  // a raw one reads back as a line feed
        } else if ((*cp < 0x20 && *cp != '\t' && *cp != '\n') || *cp == 0xFFFE || *cp == 0xFFFF) {
            out += utf8::kReplacement;  // no XML document may hold it, escaped or not
        } else {
            // The character's own bytes are copied, so valid text beyond ASCII stays as it was.
            // The apostrophe also passes unchanged.
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

// Only the values the sample has are named. With an SNR of 5.5, an RSSI of -97, 2 hops, sequence
// number 12 and a distance of 1250 m, a sender called Base gives "Heard Base, SNR 5.5 dB, RSSI -97
// dBm, 2 hops, seq 12, 1.25 km away". The text is not escaped; the writers do that.
std::string describe_sample(const store::SurveySample& s, const SenderNames& names) {
    std::string out = "Heard " + sender_text(s, names);
    if (s.snr) out += fmt::format(", SNR {:.1f} dB", static_cast<double>(*s.snr));
    if (s.rssi) out += fmt::format(", RSSI {} dBm", *s.rssi);
    if (s.hops) out += *s.hops == 0 ? std::string(", direct") : fmt::format(", {} hops", *s.hops);
    if (s.seq) out += fmt::format(", seq {}", *s.seq);
    if (s.distance) out += fmt::format(", {:.2f} km away", *s.distance / 1000);
    return out;
}

namespace {

// The text in pieces of about this size reaches the sink: the document is never whole in memory.
constexpr std::size_t kPieceBytes = 64 << 10;

// Gathers the document's text and hands it on in pieces.
class Pieces {
  public:
    // The extra 4096 bytes leave room for the entry that takes the text past a full piece, since
    // the size is checked only after an entry has been added.
    explicit Pieces(const TextSink& sink) : sink_(sink) { text_.reserve(kPieceBytes + 4096); }
    std::string& text() { return text_; }
    // Hands the gathered text on once a piece is full.
    Status maybe_flush() { return text_.size() >= kPieceBytes ? flush() : Status{}; }
    // The sink gets a view of the buffer, which is cleared as soon as it returns, so a sink must
    // use or copy the text during the call. The buffer is emptied even if the sink fails. With
    // nothing gathered the sink isn't called.
    Status flush() {
        if (text_.empty()) return {};
        auto sent = sink_(text_);
        text_.clear();
        return sent;
    }

  private:
    // Held by reference: the sink must outlive this object.
    const TextSink& sink_;
    std::string text_;
};

void append_csv_row(std::string& out, const store::SurveySample& s, const SenderNames& names) {
    const auto name = names.find(s.from_node);
    // The order is that of the columns in kCsvHeader, thirteen in both; a field added here needs
    // its column there at the same place.
    const std::string fields[] = {
        rfc3339_text(s.time),
        node_id_text(s.from_node),
        name != names.end() ? csv_name(name->second) : std::string(),
        s.snr ? shortest_text(*s.snr) : std::string(),
        opt_text(s.rssi),
        opt_text(s.hops),
        opt_text(s.seq),
        s.lat ? fixed(*s.lat, 6) : std::string(),
        s.lon ? fixed(*s.lon, 6) : std::string(),
        s.alt ? fixed(*s.alt, 1) : std::string(),
        whole(s.accuracy),
        s.source.value_or(""),
        whole(s.distance),
    };
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (i) out += ',';
        out += fields[i];
    }
    out += '\n';
}

// A source over samples already in memory.
SampleSource span_source(std::span<const store::SurveySample> samples) {
    // Captures the span, not the samples, so the array must outlive the source. Every call starts
    // at the first sample again, as write_gpx requires.
    return [samples](const SampleVisitor& each) -> Status {
        for (const auto& s : samples) VANTREL_TRY(each(s));
        return {};
    };
}

// The status can be dropped because nothing here fails: the sink only appends, and the callers'
// span_source fails only when its visitor does.
std::string to_text(const std::function<Status(const TextSink&)>& write) {
    std::string out;
    (void)write([&](std::string_view piece) -> Status {
        out += piece;
        return {};
    });
    return out;
}

}  // namespace

// A survey without samples still gives the header row.
Status write_csv(const SampleSource& samples, const SenderNames& names, const TextSink& sink) {
    Pieces out(sink);
    out.text() += kCsvHeader;
    out.text() += '\n';
    VANTREL_TRY(samples([&](const store::SurveySample& s) -> Status {
        append_csv_row(out.text(), s, names);
        return out.maybe_flush();
    }));
    return out.flush();
}

Status write_gpx(const store::SurveySummary& summary, const SampleSource& samples,
                 const SenderNames& names, const TextSink& sink) {
    Pieces out(sink);
    // Escaped once for its two uses, in the metadata and as the track's name.
    const std::string name = xml_escape(summary.name);
    out.text() += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out.text() +=
        fmt::format("<gpx version=\"1.1\" creator=\"Vantrel\" xmlns=\"{}\">\n", kGpxNamespace);
    out.text() += fmt::format("  <metadata><name>{}</name><time>{}</time></metadata>\n", name,
                              rfc3339_text(summary.started));
    // The waypoints, then the track: the samples are read twice rather than kept.
    VANTREL_TRY(samples([&](const store::SurveySample& s) -> Status {
        if (!positioned(s)) return {};
        const std::string ele = s.alt ? fmt::format("<ele>{:.1f}</ele>", *s.alt) : std::string();
        out.text() += fmt::format(
            "  <wpt lat=\"{:.6f}\" "
            "lon=\"{}\">{}<time>{}</time><name>{}</name><desc>{}</desc></wpt>\n",
            *s.lat, gpx_longitude(*s.lon), ele, rfc3339_text(s.time),
            xml_escape(sender_text(s, names)), xml_escape(describe_sample(s, names)));
        return out.maybe_flush();
    }));
    out.text() += fmt::format("  <trk><name>{}</name><trkseg>\n", name);
    // Every positioned sample becomes one point of a single segment, in the order the source
    // gives, so gaps in reception don't split the track.
    VANTREL_TRY(samples([&](const store::SurveySample& s) -> Status {
        if (!positioned(s)) return {};
        out.text() += fmt::format("    <trkpt lat=\"{:.6f}\" lon=\"{}\"><time>{}</time></trkpt>\n",
                                  *s.lat, gpx_longitude(*s.lon), rfc3339_text(s.time));
        return out.maybe_flush();
    }));
    out.text() += "  </trkseg></trk>\n</gpx>\n";
    return out.flush();
}

Status write_kml(std::string_view survey_name, const SampleSource& samples,
                 const SenderNames& names, const TextSink& sink) {
    Pieces out(sink);
    out.text() += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out.text() += fmt::format("<kml xmlns=\"{}\"><Document>\n", kKmlNamespace);
    out.text() += fmt::format("<name>{}</name>\n", xml_escape(survey_name));
    // The typical values of the classes none, good, ok, weak and poor.
    const std::optional<float> typical[] = {std::nullopt, 5.0f, 0.0f, -7.0f, -20.0f};
    for (const auto& snr : typical) {
        const SignalClass c = signal_class(snr);
        out.text() += fmt::format(
            "<Style id=\"{}\"><IconStyle><color>{}</color><scale>0.7</scale></IconStyle></Style>\n",
            c.name, c.colour);
    }
    VANTREL_TRY(samples([&](const store::SurveySample& s) -> Status {
        if (!positioned(s)) return {};
        const std::string alt = s.alt ? fmt::format(",{:.1f}", *s.alt) : std::string();
        // KML coordinates are longitude first, then latitude and the optional altitude, the
        // reverse of the order in the GPX attributes.
        out.text() += fmt::format(
            "<Placemark><name>{}</name><description>{}</description><TimeStamp><when>{}</when>"
            "</TimeStamp><styleUrl>#{}</styleUrl><Point><coordinates>{:.6f},{:.6f}{}</coordinates>"
            "</Point></Placemark>\n",
            xml_escape(sender_text(s, names)), xml_escape(describe_sample(s, names)),
            rfc3339_text(s.time), signal_class(s.snr).name, *s.lon, *s.lat, alt);
        return out.maybe_flush();
    }));
    out.text() += "</Document></kml>\n";
    return out.flush();
}

// The three functions below hold the whole document in memory, unlike the writers they call.
std::string export_csv(const store::SurveySummary&, std::span<const store::SurveySample> samples,
                       const SenderNames& names) {
    return to_text(
        [&](const TextSink& sink) { return write_csv(span_source(samples), names, sink); });
}

std::string export_gpx(const store::SurveySummary& summary,
                       std::span<const store::SurveySample> samples, const SenderNames& names) {
    return to_text([&](const TextSink& sink) {
        return write_gpx(summary, span_source(samples), names, sink);
    });
}

std::string export_kml(std::string_view survey_name, std::span<const store::SurveySample> samples,
                       const SenderNames& names) {
    return to_text([&](const TextSink& sink) {
        return write_kml(survey_name, span_source(samples), names, sink);
    });
}

}  // namespace vantrel::survey
