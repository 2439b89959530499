// Small pieces of the interface: the rail's glyphs and the update-check schedule.

#include <gtest/gtest.h>

#include <QImage>

#include "app/ui/rail_glyph.hpp"
#include "app/ui/update_schedule.hpp"

namespace ondalume::test {
namespace {

// Seventeen logical pixels at a device pixel ratio of three give the 51×51 bitmap checked below;
// both glyph kinds go through the same checks.
TEST(RailGlyph, draws_seventeen_points_at_three_times_density_in_the_given_colour) {
    const QColor ink(0x0F, 0x3F, 0x8F);
    for (const char* kind : {"monitor", "clock"}) {
        QPixmap glyph = rail_glyph(QString::fromLatin1(kind), ink);
        EXPECT_EQ(glyph.size(), QSize(51, 51));
        EXPECT_DOUBLE_EQ(glyph.devicePixelRatio(), 3.0);
        // Converting to ARGB32 lets qAlpha read each pixel's transparency directly.
        QImage image = glyph.toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);    // transparent background
        EXPECT_EQ(qAlpha(image.pixel(15, 21)), 0);  // no fill inside the outline
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                // Only fully opaque pixels must match the ink exactly; edge pixels with partial
                // alpha are left out of the colour check.
                if (qAlpha(pixel) == 255) {
                    ++opaque;
                    EXPECT_EQ(QColor(pixel).rgb(), ink.rgb());
                }
            }
        }
        // More than fifty solid pixels shows that an outline was really drawn, not just a few
        // stray dots.
        EXPECT_GT(opaque, 50) << kind;
    }
    // The screen's left edge runs where the clock's circle leaves empty corners.
    QImage monitor = rail_glyph("monitor", ink).toImage();
    QImage clock = rail_glyph("clock", ink).toImage();
    // The same device pixel is inked in one glyph and clear in the other, so the two shapes cannot
    // be identical.
    EXPECT_GT(qAlpha(monitor.pixel(6, 12)), 0);
    EXPECT_EQ(qAlpha(clock.pixel(6, 12)), 0);
}

// Missing, null, empty and zero all fall back to six hours. A string holding a number is read
// after trimming its spaces, and a negative value passes through unchanged.
TEST(UpdateSchedule, reads_the_interval_with_six_hours_for_missing_or_zero) {
    struct Case {
        const char* settings;
        double hours;
    };
    for (const Case& c :
         {Case{"{}", 6}, Case{R"({"auto_check_hours": null})", 6},
          Case{R"({"auto_check_hours": ""})", 6}, Case{R"({"auto_check_hours": 0})", 6},
          Case{R"({"auto_check_hours": "0"})", 6}, Case{R"({"auto_check_hours": 2})", 2},
          Case{R"({"auto_check_hours": " 1.5 "})", 1.5}, Case{R"({"auto_check_hours": -1})", -1}}) {
        EXPECT_DOUBLE_EQ(auto_check_hours(nlohmann::json::parse(c.settings)), c.hours)
            << c.settings;
    }
    // Text that is not a whole number, and any non-scalar value, must raise std::runtime_error
    // rather than fall back to the default.
    for (const char* bad : {R"({"auto_check_hours": "seis"})", R"({"auto_check_hours": [1]})",
                            R"({"auto_check_hours": "1h"})"}) {
        EXPECT_THROW(auto_check_hours(nlohmann::json::parse(bad)), std::runtime_error) << bad;
    }
}

TEST(UpdateSchedule, negative_interval_leaves_only_the_first_check) {
    // The interval is hours times 3,600,000 ms: 6 h gives 21,600,000 and 0.5 h gives 1,800,000.
    EXPECT_EQ(periodic_check_interval(6), std::chrono::milliseconds(21600000));
    EXPECT_EQ(periodic_check_interval(0.5), std::chrono::milliseconds(1800000));
    // A negative interval gives no repeating timer, so only the first check remains.
    EXPECT_EQ(periodic_check_interval(-1), std::nullopt);
    // One billion hours is capped at 2,147,483,647 ms, the largest signed 32-bit value, instead of
    // overflowing.
    EXPECT_EQ(periodic_check_interval(1e9), std::chrono::milliseconds(2147483647));
}

}  // namespace
}  // namespace ondalume::test
