// A survey as a document for other tools: CSV for spreadsheets, GPX 1.1 with a waypoint per
// positioned sample and one track, KML 2.2 with placemarks coloured by signal quality.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "store/records.h"
#include "store/tracks.h"

namespace vantrel::survey {

inline constexpr char kCsvHeader[] =
    "time,from_id,from_name,snr_db,rssi_dbm,hops,seq,lat,lon,alt_m,accuracy_m,position_source,"
    "distance_m";

// Node number to long name, from every stored node whose "/user/longName" is a string.
using SenderNames = std::map<std::uint32_t, std::string>;
SenderNames sender_names(std::span<const store::StoredNode> nodes);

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
