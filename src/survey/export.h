// A survey as a document for other tools: CSV for spreadsheets, GPX 1.1 with a waypoint per
// positioned sample and one track, KML 2.2 with placemarks coloured by signal quality.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "store/records.h"
#include "store/tracks.h"
#include "util/result.h"

namespace vantrel::survey {

inline constexpr char kCsvHeader[] =
    "time,from_id,from_name,snr_db,rssi_dbm,hops,seq,lat,lon,alt_m,accuracy_m,position_source,"
    "distance_m";

// Node number to long name, from every stored node whose "/user/longName" is a string.
using SenderNames = std::map<std::uint32_t, std::string>;
SenderNames sender_names(std::span<const store::StoredNode> nodes);

// A survey's samples in time order, handed to the visitor one by one; a source may be read more
// than once (a GPX document lists the positions twice), each time from the start.
using SampleVisitor = std::function<Status(const store::SurveySample&)>;
using SampleSource = std::function<Status(const SampleVisitor&)>;
// Where a document's text goes, piece by piece, as it is made.
using TextSink = std::function<Status(std::string_view)>;

// The documents written as they are made: the sink gets pieces of about 64 KiB, so a week's
// survey costs no more memory than an hour's. The first failure of the source or the sink ends
// the writing with it.
Status write_csv(const SampleSource& samples, const SenderNames& names, const TextSink& sink);
Status write_gpx(const store::SurveySummary& summary, const SampleSource& samples,
                 const SenderNames& names, const TextSink& sink);
Status write_kml(std::string_view survey_name, const SampleSource& samples,
                 const SenderNames& names, const TextSink& sink);

// The same documents whole, from samples in memory.
std::string export_csv(const store::SurveySummary& summary,
                       std::span<const store::SurveySample> samples, const SenderNames& names);
std::string export_gpx(const store::SurveySummary& summary,
                       std::span<const store::SurveySample> samples, const SenderNames& names);
std::string export_kml(std::string_view survey_name, std::span<const store::SurveySample> samples,
                       const SenderNames& names);

// "Heard {sender}, SNR {:.1} dB, RSSI {} dBm, direct | {} hops, seq {}, {:.2} km away".
std::string describe_sample(const store::SurveySample& sample, const SenderNames& names);
// & < > and the quotation mark as entities; a character XML does not allow (control bytes,
// U+FFFE, U+FFFF) and invalid UTF-8 as U+FFFD, so that the document stays readable.
std::string xml_escape(std::string_view text);
// YYYY-MM-DDTHH:MM:SSZ in UTC, milliseconds dropped; empty outside the calendar's range.
std::string rfc3339_text(std::int64_t unix_ms);

}  // namespace vantrel::survey
