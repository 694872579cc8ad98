/*
 * Encodes a text as a QR code and draws its dark modules as squares in one black SVG path over a
 * white background. Coordinates are whole pixels, with a light border around the code.
 */
#include "app/qr_svg.h"

#include <fmt/format.h>
#include <qrcodegen/QrCode.hpp>

#include <cstdint>
#include <vector>

namespace vantrel::app {

Result<std::string> qr_svg(std::string_view text) {
    using qrcodegen::QrCode;
    using qrcodegen::QrSegment;
    try {
        // makeSegments reads a C string; a text holding NUL is not numeric or alphanumeric, so
        // the automatic choice for it is byte mode anyway.
        std::vector<QrSegment> segs;
        if (text.find('\0') != std::string_view::npos) {
            segs.push_back(
                QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end())));
        } else {
            segs = QrSegment::makeSegments(std::string(text).c_str());
        }
        // Versions 1 to 40 are tried from the smallest; -1 lets the encoder pick the mask, and
        // false keeps level M even where a higher one would fit.
        const QrCode qr = QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM, 1, 40, -1, false);

        const int quiet = 4;
        const int modules = qr.getSize() + 2 * quiet;
        // Rounds up, so the picture is at least 240 pixels wide: version 1 has 21 + 8 = 29
        // modules, which gives a scale of 9 and a size of 261.
        const int scale = std::max(1, (240 + modules - 1) / modules);
        const int size = modules * scale;

        std::string out;
        out.reserve(256 + static_cast<std::size_t>(qr.getSize() * qr.getSize()) * 12);
        out += "<?xml version=\"1.0\" standalone=\"yes\"?>\n";
        fmt::format_to(std::back_inserter(out),
                       "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"{0}\" "
                       "height=\"{0}\" viewBox=\"0 0 {0} {0}\" shape-rendering=\"crispEdges\">"
                       "<rect x=\"0\" y=\"0\" width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
                       "<path fill=\"#000000\" d=\"",
                       size);
        for (int y = 0; y < qr.getSize(); ++y) {
            for (int x = 0; x < qr.getSize(); ++x) {
                if (!qr.getModule(x, y)) continue;
                // At scale 9 the top left module becomes "M36 36h9v9H36V36".
                const int left = (x + quiet) * scale;
                const int top = (y + quiet) * scale;
                fmt::format_to(std::back_inserter(out), "M{} {}h{}v{}H{}V{}", left, top, scale,
                               scale, left, top);
            }
        }
        out += "\"/></svg>";
        return out;
    } catch (const qrcodegen::data_too_long& e) {
        return fail("The text is too long to show as a QR code", e.what());
    }
}

}  // namespace vantrel::app
