// The survey documents: CSV fields and quoting, GPX and KML layouts, signal classes, the
// description, XML escaping and UTC times.
#include "survey/export.h"

#include <gtest/gtest.h>

#include <limits>

#include "util/text.h"

namespace vantrel::survey {
namespace {

// The time ends in 999 ms, so every expected text with 22:13:20Z also shows that the milliseconds
// are cut off and not rounded up to :21. Fields not set here stay unset, which the layouts show as
// empty CSV fields or as parts left out.
store::SurveySample sample_from(std::uint32_t node, std::optional<float> snr = {}) {
    store::SurveySample s;
    s.time = 1'700'000'000'999;  // 2023-11-14T22:13:20.999Z
    s.from_node = node;
    s.snr = snr;
    return s;
}

// At six decimals 52.5200004 becomes 52.520000 and -13.4049996 becomes -13.405000: the longitude
// tells rounding from cutting off, which would give -13.404999.
store::SurveySample positioned_sample(std::uint32_t node, std::optional<float> snr = {}) {
    auto s = sample_from(node, snr);
    s.lat = 52.5200004;
    s.lon = -13.4049996;
    return s;
}

TEST(SurveyExport, CsvFieldsAndNames) {
    // A name starting with `=` or `@` gets an apostrophe in front, so a spreadsheet takes it as
    // text and not as a formula. `-12.5` and `+inf` read as numbers and stay as they are. Comma,
    // quote and carriage return call for quoting, and the apostrophe goes inside the quotes:
    // `=a,b` becomes `"'=a,b"`.
    const SenderNames names = {{1, "=HYPERLINK(x)"}, {2, "-12.5"}, {3, "a,b"},  {4, "say \"hi\""},
                               {5, "=a,b"},          {6, "x\ry"},  {7, "+inf"}, {8, "@team"}};
    // Node 9 is missing from `names`, so its name field is empty while the row still carries its
    // id.
    const std::pair<std::uint32_t, std::string> cases[] = {
        {1, "'=HYPERLINK(x)"},
        {2, "-12.5"},
        {3, "\"a,b\""},
        {4, "\"say \"\"hi\"\"\""},
        {5, "\"'=a,b\""},
        {6, "\"x\ry\""},
        {7, "+inf"},
        {8, "'@team"},
        {9, ""},
    };
    for (const auto& [node, field] : cases) {
        const store::SurveySample s = sample_from(node);
        const std::string csv = export_csv({}, std::span(&s, 1), names);
        // Appended rather than joined to temporaries, which g++ 12 at -O3 takes for a copy out
        // of bounds (-Warray-bounds, a false positive).
        std::string expected(kCsvHeader);
        expected += "\n2023-11-14T22:13:20Z,";
        expected += node_id_text(node);
        expected += ',';
        expected += field;
        // Ten commas, each before an empty field: SNR, RSSI, hops, seq, latitude, longitude,
        // altitude, accuracy, source and distance. A new column changes this count and the full
        // row below.
        expected += ",,,,,,,,,,\n";
        EXPECT_EQ(csv, expected);
    }
    // Here every column is filled. A hop count of 0 is written as 0, since empty means unknown.
    // 35.25 is a tie at one decimal and goes to 35.2, and 1234.4 m is written as 1234.
    store::SurveySample full = positioned_sample(0xdeadbeef, -7.25f);
    full.rssi = -110;
    full.hops = 0;
    full.seq = 42;
    full.alt = 35.25;
    full.accuracy = 4.5;  // a tie: to the even digit
    full.source = "usb";
    full.distance = 1234.4;
    EXPECT_EQ(export_csv({}, std::span(&full, 1), {}),
              std::string(kCsvHeader) +
                  "\n2023-11-14T22:13:20Z,!deadbeef,,-7.25,-110,0,42,52.520000,-13.405000,35.2,4,"
                  "usb,1234\n");
    // The description rounds more coarsely than the CSV: SNR -7.25 is shown as -7.2, again a tie
    // to the even digit, and 1234.4 m as 1.23 km. Zero hops reads as "direct", and without a name
    // the node's id stands in.
    EXPECT_EQ(describe_sample(full, {}),
              "Heard !deadbeef, SNR -7.2 dB, RSSI -110 dBm, direct, seq 42, 1.23 km away");
    full.hops = 1;
    full.snr = 6.25f;
    EXPECT_EQ(describe_sample(full, {{0xdeadbeef, "Bee"}}),
              "Heard Bee, SNR 6.2 dB, RSSI -110 dBm, 1 hops, seq 42, 1.23 km away");
}

TEST(SurveyExport, GpxAndKmlLayouts) {
    store::SurveySummary summary;
    summary.name = "Hill <&> \"top\"";
    summary.started = 0;
    store::SurveySample a = positioned_sample(1, 5.0f);
    a.alt = 12.0;
    const store::SurveySample b = sample_from(2, 1.0f);  // no position: in neither document
    const store::SurveySample c = positioned_sample(2);
    const std::vector<store::SurveySample> samples = {a, b, c};
    // Each control byte XML can't hold becomes its own U+FFFD (EF BF BD in UTF-8), so two bytes
    // give two of them; the tab is allowed and stays.
    const SenderNames names = {{1, "A\x01\x1f\tB"}};
    // Samples `a` and `c` each appear twice, first as a waypoint and then as a track point, in the
    // order given. `ele` is written only where the altitude is known, and only in the waypoint.
    // `c` has neither name nor SNR, so its id serves as the name and its description ends there.
    EXPECT_EQ(
        export_gpx(summary, samples, names),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<gpx version=\"1.1\" creator=\"Vantrel\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n"
        "  <metadata><name>Hill &lt;&amp;&gt; "
        "&quot;top&quot;</name><time>1970-01-01T00:00:00Z</time></metadata>\n"
        "  <wpt lat=\"52.520000\" "
        "lon=\"-13.405000\"><ele>12.0</ele><time>2023-11-14T22:13:20Z</time>"
        "<name>A\xEF\xBF\xBD\xEF\xBF\xBD\tB</name><desc>Heard A\xEF\xBF\xBD\xEF\xBF\xBD\tB, SNR "
        "5.0 dB</desc></wpt>\n"
        "  <wpt lat=\"52.520000\" lon=\"-13.405000\"><time>2023-11-14T22:13:20Z</time>"
        "<name>!00000002</name><desc>Heard !00000002</desc></wpt>\n"
        "  <trk><name>Hill &lt;&amp;&gt; &quot;top&quot;</name><trkseg>\n"
        "    <trkpt lat=\"52.520000\" "
        "lon=\"-13.405000\"><time>2023-11-14T22:13:20Z</time></trkpt>\n"
        "    <trkpt lat=\"52.520000\" "
        "lon=\"-13.405000\"><time>2023-11-14T22:13:20Z</time></trkpt>\n"
        "  </trkseg></trk>\n"
        "</gpx>\n");
    // KML coordinates run longitude, latitude, altitude, the reverse of the GPX attributes. All
    // five styles are written although the single placemark uses only `good`.
    EXPECT_EQ(
        export_kml("Hill", std::span(&a, 1), {}),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>\n"
        "<name>Hill</name>\n"
        "<Style "
        "id=\"none\"><IconStyle><color>ff9e9e9e</color><scale>0.7</scale></IconStyle></Style>\n"
        "<Style "
        "id=\"good\"><IconStyle><color>ff3c9b1a</color><scale>0.7</scale></IconStyle></Style>\n"
        "<Style "
        "id=\"ok\"><IconStyle><color>ff2bb3e0</color><scale>0.7</scale></IconStyle></Style>\n"
        "<Style "
        "id=\"weak\"><IconStyle><color>ff1f7ff0</color><scale>0.7</scale></IconStyle></Style>\n"
        "<Style "
        "id=\"poor\"><IconStyle><color>ff2b2bd6</color><scale>0.7</scale></IconStyle></Style>\n"
        "<Placemark><name>!00000001</name><description>Heard !00000001, SNR 5.0 dB</description>"
        "<TimeStamp><when>2023-11-14T22:13:20Z</when></TimeStamp><styleUrl>#good</styleUrl>"
        "<Point><coordinates>-13.405000,52.520000,12.0</coordinates></Point></Placemark>\n"
        "</Document></kml>\n");
}

// GPX longitudes lie in [-180, 180): the meridian at 180, also when rounding reaches it, is
// written as -180, in waypoints and track points alike. KML keeps 180.
TEST(SurveyExport, GpxLongitudeOfTheAntimeridian) {
    // The wrap has to look at the rounded value: 179.9999996 is below 180 but becomes 180.000000
    // at six decimals, so it is written as -180, while 179.9999994 rounds to 179.999999 and stays.
    const std::pair<double, const char*> cases[] = {
        {180.0, "-180.000000"},      {179.9999996, "-180.000000"},
        {179.9999994, "179.999999"}, {-180.0, "-180.000000"},
        {0.0, "0.000000"},
    };
    for (const auto& [lon, text] : cases) {
        auto s = positioned_sample(1);
        s.lon = lon;
        const std::string gpx = export_gpx({}, std::span(&s, 1), {});
        const std::string attribute = std::string("lon=\"") + text + "\"";
        // The first hit is the waypoint, the second the track point. The assertion comes first
        // because npos + 1 wraps to 0 and would start the second search from the beginning.
        const auto first = gpx.find(attribute);
        ASSERT_NE(first, std::string::npos) << lon << "\n" << gpx;
        EXPECT_NE(gpx.find(attribute, first + 1), std::string::npos) << lon << "\n" << gpx;
    }
    auto s = positioned_sample(1);
    s.lon = 180.0;
    EXPECT_NE(export_kml("x", std::span(&s, 1), {}).find("<coordinates>180.000000,"),
              std::string::npos);
}

TEST(SurveyExport, SignalClasses) {
    // The values sit on the class limits: 5 is still good, 0 still ok and -7 still weak, with the
    // next step down in the class below. A NaN is a value that was reported, so it is not `none`;
    // it fails every comparison and ends as poor.
    const std::pair<std::optional<float>, const char*> cases[] = {
        {std::nullopt, "#none"},
        {5.0f, "#good"},
        {4.99f, "#ok"},
        {0.0f, "#ok"},
        {-7.0f, "#weak"},
        {-7.25f, "#poor"},
        {std::numeric_limits<float>::quiet_NaN(), "#poor"}};
    for (const auto& [snr, style] : cases) {
        const auto s = positioned_sample(1, snr);
        // The search is for `styleUrl`, since every document defines all the styles and a bare
        // class name would be found in each.
        EXPECT_NE(
            export_kml("x", std::span(&s, 1), {}).find(std::string("<styleUrl>") + style + "<"),
            std::string::npos)
            << style;
    }
}

TEST(SurveyExport, XmlEscapeAndTimes) {
    // A raw carriage return would read back as a line feed: it is written as a reference.
    EXPECT_EQ(xml_escape("a&b<c>d\"e'f\tg\nh\ri\x7f"),
              "a&amp;b&lt;c&gt;d&quot;e'f\tg\nh&#13;i\x7f");
    // The length is given because the text starts with a NUL byte, which would otherwise end it at
    // once.
    EXPECT_EQ(xml_escape(std::string("\x00\x08\x0b\x1f", 4)),
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // U+FFFE is valid UTF-8 but no XML character, and the byte ff is not UTF-8 at all. Each
    // becomes one U+FFFD, while the é passes through.
    EXPECT_EQ(xml_escape("\xEF\xBF\xBE \xff é"), "\xEF\xBF\xBD \xEF\xBF\xBD é");
    // Times round down to the second, before 1970 too: -1 ms belongs to 23:59:59 of the day
    // before. The format has four digits for the year, so the first second of the year 10000 gives
    // an empty text, as does the smallest int64.
    const std::pair<std::int64_t, const char*> times[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {1'700'000'000'999, "2023-11-14T22:13:20Z"},
        {253'402'300'799'000, "9999-12-31T23:59:59Z"},
        {253'402'300'800'000, ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& [ms, text] : times) EXPECT_EQ(rfc3339_text(ms), text) << ms;
}

}  // namespace
}  // namespace vantrel::survey
