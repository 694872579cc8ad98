// The flash request reader, the "flash" event and outcome texts, the progress reporters, the
// archive entry lookup and the DFU image-size packet.
#include "firmware/downloads.h"
#include "firmware/flash_events.h"
#include "firmware/flash_outcome.h"
#include "firmware/flash_request.h"
#include "firmware/legacy_dfu.h"
#include "firmware/release_zip.h"
#include "firmware/uf2_drive.h"

#include <gtest/gtest.h>

#include <cmath>

#include "json/json_parse.h"

namespace vantrel::firmware {
namespace {

// Takes the value without checking for failure, so the texts passed in must be valid JSON. The
// errors the cases expect come from the request reader, not from the parser.
Json parse(std::string_view text) {
    return json::parse_json(text).value();
}

TEST(FlashJobParts, RequestReader) {
    struct Case {
        std::string text;
        std::string want;  // a summary, or the error text
    };
    // Folds all seven fields into one line so that a case can state its result as a single string.
    // An absent optional shows as "~", which keeps it apart from an empty string, and a request
    // without backup shows "-".
    auto summary = [](const FlashRequest& r) {
        std::string s = r.device_key + "|";
        if (auto* rel = std::get_if<ReleaseSource>(&r.source)) s += "release:" + rel->version;
        if (auto* f = std::get_if<FileSource>(&r.source)) s += "file:" + f->path;
        s += r.mode == InstallMode::Full ? "|full|" : "|update|";
        s += r.backup ? "backup|" : "-|";
        s += r.backup_passphrase.value_or("~") + "|" + r.board.value_or("~") + "|" +
             r.architecture.value_or("~");
        return s;
    };
    const std::string src = R"({"kind":"release","version":"v2.7.0"})";
    // The reader takes an object or an array of exactly seven elements in field order, so the
    // six-element array fails on its length. In an object, unknown keys such as "extra" are
    // ignored and a null optional counts as absent, while a missing "backup" is an error. A mode
    // may be a plain string or an object with a null value, as in {"full":null}; any other value
    // there is refused. Variant names are case-sensitive, so "Full" and "Release" fail.
    const std::vector<Case> cases = {
        {R"({"deviceKey":"wifi","source":)" + src + R"(,"mode":"update","backup":true})",
         "wifi|release:v2.7.0|update|backup|~|~|~"},
        {R"({"deviceKey":"k","source":{"kind":"file","path":"/a.bin"},"mode":"full","backup":false,"board":null,"backupPassphrase":"pw","architecture":"esp32","extra":[1]})",
         "k|file:/a.bin|full|-|pw|~|esp32"},
        {R"(["k",)" + src + R"(,{"full":null},false,null,"tbeam",null])",
         "k|release:v2.7.0|full|-|~|tbeam|~"},
        {R"(["k",)" + src + R"(,"full",false,null,"tbeam"])",
         "invalid length 6, expected struct FlashRequest with 7 elements"},
        {R"({"deviceKey":"k","source":)" + src + R"(,"mode":"Full","backup":false})",
         "unknown variant `Full`, expected `update` or `full`"},
        {R"({"deviceKey":"k","source":)" + src + R"(,"mode":{"full":1},"backup":false})",
         "invalid type: integer `1`, expected unit variant"},
        {R"({"deviceKey":"k","source":{"kind":"Release","version":"1"},"mode":"full","backup":false})",
         "unknown variant `Release`, expected `release` or `file`"},
        {R"({"deviceKey":"k","source":{"kind":"file"},"mode":"full","backup":false})",
         "missing field `path`"},
        {R"({"deviceKey":"k","source":)" + src + R"(,"mode":"full"})", "missing field `backup`"},
        {R"({"deviceKey":7,"source":)" + src + R"(,"mode":"full","backup":false})",
         "invalid type: integer `7`, expected a string"},
        {R"("k")", R"(invalid type: string "k", expected struct FlashRequest)"},
    };
    for (const auto& c : cases) {
        auto r = read_flash_request(parse(c.text));
        // One column serves both outcomes: a request that was read is compared by its summary, a
        // refused one by its error text.
        EXPECT_EQ(r ? summary(*r) : r.message(), c.want) << c.text;
    }
}

TEST(FlashJobParts, EventAndOutcomeTexts) {
    EXPECT_EQ(flash_event_json({"write", "Writing", 12.5f, std::nullopt}).text,
              R"({"stage":"write","message":"Writing","percent":12.5,"instructions":null})");
    // JSON has no way to write NaN, so it has to come out as null, just like an absent percent.
    EXPECT_EQ(flash_event_json({"write", "x", NAN, std::nullopt}).text,
              R"({"stage":"write","message":"x","percent":null,"instructions":null})");
    EXPECT_EQ(
        flash_event_json(
            {"manual", "Do \"this\"", std::nullopt, std::vector<std::string>{"a", "b"}})
            .text,
        R"({"stage":"manual","message":"Do \"this\"","percent":null,"instructions":["a","b"]})");
    // Absent values are written as null and their keys stay, so a reader finds the same three keys
    // each time.
    EXPECT_EQ(flash_outcome_json({std::nullopt, "2.7.0", std::nullopt}).text,
              R"({"backupPath":null,"verifiedVersion":"2.7.0","note":null})");
}

struct Recorder {
    std::vector<std::string> events;
    // The returned sink points back at this recorder, which must outlive it and stay in place.
    // std::get throws if an event carries a payload other than JSON text, so such an event cannot
    // pass unnoticed.
    EventSink sink() {
        return EventSink([this](std::string_view type, JsonPayload data) {
            events.push_back(std::string(type) + " " + std::get<JsonText>(data).text);
        });
    }
};

float percent_of(const std::string& event) {
    // The searched key, with its quotes and colon, is 10 characters long, so this lands on the
    // number. stof stops at the comma after it and throws on null, so use this only for events
    // with a numeric percent.
    const auto at = event.find("\"percent\":") + 10;
    return std::stof(event.substr(at));
}

TEST(FlashJobParts, ProgressReporters) {
    Recorder rec;
    auto single = download_progress(rec.sink());
    // 512 of 1024 gives 50. A total of 0 stands for no usable size and must give 0 whatever has
    // been done, even with 4096 bytes in, rather than a division by zero.
    for (auto [done, total] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {512, 1024}, {1024, 1024}, {0, 0}, {4096, 0}})
        single(done, total);
    // Fatal on a mismatch, because the lines after it index into the events.
    ASSERT_EQ(rec.events.size(), 4u);
    EXPECT_EQ(
        rec.events[0],
        R"(flash {"stage":"prepare","message":"Downloading firmware","percent":50.0,"instructions":null})");
    EXPECT_EQ(percent_of(rec.events[1]), 100.0f);
    EXPECT_EQ(percent_of(rec.events[2]), 0.0f);
    EXPECT_EQ(percent_of(rec.events[3]), 0.0f);

    rec.events.clear();
    // The index counts from 0, so 1 of 3 is the second file and its share runs from 33.33 to
    // 66.67. Halfway through the file the overall figure is (1 + 0.5) / 3, or 50 percent. With a
    // total of 0 the bar stays at the start of the share instead of falling back to 0.
    auto second_of_three = file_set_progress(rec.sink(), "Downloading firmware (2/3)", 1, 3);
    for (auto [done, total] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 1000}, {500, 1000}, {1000, 1000}, {7, 0}})
        second_of_three(done, total);
    ASSERT_EQ(rec.events.size(), 4u);
    EXPECT_NEAR(percent_of(rec.events[0]), 33.33f, 0.01f);
    EXPECT_NEAR(percent_of(rec.events[1]), 50.0f, 0.01f);
    EXPECT_NEAR(percent_of(rec.events[2]), 66.67f, 0.01f);
    EXPECT_NEAR(percent_of(rec.events[3]), 33.33f, 0.01f);
    // The raw string needs its own delimiter because the text contains a closing parenthesis
    // followed by a quote, which would end a plain one early.
    EXPECT_NE(rec.events[0].find(R"x("message":"Downloading firmware (2/3)")x"), std::string::npos);
}

TEST(FlashJobParts, DfuSizePacketAndErrorTexts) {
    // The packet is three 32-bit little-endian words, with the image size in the last one. 200000
    // is 0x00030D40, so its bytes run 40, 0D, 03, 00.
    const auto packet = dfu_image_size_packet(200000);
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.end()),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x0D, 0x03, 0x00}));
    EXPECT_EQ(no_build_in_firmware_error("tbeam", "2.7.0", "gone").message,
              "No tbeam build in firmware 2.7.0 (gone)");
    EXPECT_EQ(uf2_write_error("/media/RAK", "No space left").message,
              "Couldn't write to the radio's drive at /media/RAK: No space left");
}

}  // namespace
}  // namespace vantrel::firmware
