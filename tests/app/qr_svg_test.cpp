#include "app/qr_svg.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace vantrel::app {
namespace {

struct Symbol {
    int pixels = 0;  // width = height of the image
    int scale = 0;
    int modules = 0;                     // across, without the quiet zone
    std::set<std::pair<int, int>> dark;  // (x, y) in modules, without the quiet zone
};

// Reads the image back from the document, checking its fixed frame on the way.
Symbol read_svg(const std::string& svg) {
    Symbol s;
    std::smatch m;
    const std::regex head(
        "^<\\?xml version=\"1\\.0\" standalone=\"yes\"\\?>\n<svg "
        "xmlns=\"http://www\\.w3\\.org/2000/svg\" version=\"1\\.1\" width=\"(\\d+)\" "
        "height=\"\\1\" viewBox=\"0 0 \\1 \\1\" shape-rendering=\"crispEdges\"><rect x=\"0\" "
        "y=\"0\" width=\"\\1\" height=\"\\1\" fill=\"#ffffff\"/><path fill=\"#000000\" "
        "d=\"$");
    const std::string tail = "\"/></svg>";
    const auto d_at = svg.find("d=\"") + 3;
    const std::string prefix = svg.substr(0, d_at);
    EXPECT_TRUE(std::regex_match(prefix, m, head)) << prefix;
    EXPECT_TRUE(svg.size() >= d_at + tail.size() &&
                svg.compare(svg.size() - tail.size(), tail.size(), tail) == 0);
    if (m.empty()) return s;
    s.pixels = std::stoi(m[1]);
    const std::string d = svg.substr(d_at, svg.size() - tail.size() - d_at);
    const std::regex sub("M(\\d+) (\\d+)h(\\d+)v(\\d+)H(\\d+)V(\\d+)");
    std::size_t consumed = 0;
    std::pair<int, int> last{-1, -1};
    for (auto it = std::sregex_iterator(d.begin(), d.end(), sub); it != std::sregex_iterator();
         ++it) {
        const auto& g = *it;
        EXPECT_EQ(static_cast<std::size_t>(g.position()), consumed);
        consumed += g.length();
        int left = std::stoi(g[1]), top = std::stoi(g[2]), w = std::stoi(g[3]), h = std::stoi(g[4]);
        EXPECT_EQ(w, h);
        EXPECT_EQ(std::stoi(g[5]), left);
        EXPECT_EQ(std::stoi(g[6]), top);
        s.scale = w;
        EXPECT_EQ(left % w, 0);
        EXPECT_EQ(top % w, 0);
        std::pair<int, int> pos{left / w - 4, top / w - 4};
        EXPECT_GE(pos.first, 0);
        EXPECT_GE(pos.second, 0);
        // row-major order
        EXPECT_TRUE(std::make_pair(pos.second, pos.first) >
                    std::make_pair(last.second, last.first));
        last = pos;
        s.dark.insert(pos);
    }
    EXPECT_EQ(consumed, d.size());
    if (s.scale) s.modules = s.pixels / s.scale - 8;
    return s;
}

// The two error-correction bits of the format information next to the top-left finder.
int ecc_bits(const Symbol& s) {
    int b14 = s.dark.count({0, 8}) ^ 1;  // format mask 0x5412
    int b13 = s.dark.count({1, 8}) ^ 0;
    return (b14 << 1) | b13;
}

TEST(QrSvg, GeometryAndLevel) {
    struct Case {
        std::string text;
        int version;
        int scale;
        int pixels;
    };
    const std::vector<Case> cases = {
        {"", 1, 9, 261},
        {"HELLO WORLD", 1, 9, 261},                    // alphanumeric
        {"01234567890123456789012345678", 1, 9, 261},  // 29 digits fit version 1 at M (34)
        {std::string(100, 'a'), 6, 5, 245},            // bytes: version 6 holds 106 at M
        {std::string(2331, 'x'), 40, 2, 370},          // the largest byte payload at M
        {std::string("a\0b", 3), 1, 9, 261},
    };
    for (const auto& c : cases) {
        auto svg = qr_svg(c.text);
        ASSERT_TRUE(svg.ok()) << c.text.size();
        Symbol s = read_svg(*svg);
        EXPECT_EQ(s.modules, 17 + 4 * c.version) << c.text.size();
        EXPECT_EQ(s.scale, c.scale) << c.text.size();
        EXPECT_EQ(s.pixels, c.pixels) << c.text.size();
        EXPECT_EQ(ecc_bits(s), 0) << "level M, never boosted: " << c.text.size();
        // The three finder patterns' centres are dark.
        const int n = s.modules;
        for (auto p : {std::pair{3, 3}, std::pair{n - 4, 3}, std::pair{3, n - 4}})
            EXPECT_TRUE(s.dark.count(p)) << c.text.size();
    }
}

// A sentence for the user; the encoder's own text is the cause.
TEST(QrSvg, TooLongIsASentence) {
    auto svg = qr_svg(std::string(2332, 'x'));
    ASSERT_FALSE(svg.ok());
    EXPECT_EQ(svg.message(), "The text is too long to show as a QR code");
    EXPECT_NE(svg.error().cause.find("Data length"), std::string::npos) << svg.error().cause;
}

TEST(QrSvg, EmbeddedNulIsEncoded) {
    // The text after NUL must change the symbol.
    EXPECT_NE(*qr_svg(std::string("a\0b", 3)), *qr_svg(std::string("a\0c", 3)));
}

}  // namespace
}  // namespace vantrel::app
