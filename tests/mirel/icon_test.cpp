// The default window icon: PNG bytes made into the icon every window gets, and what the
// headless backend records of it.
#include <gtest/gtest.h>

#include <mirel/headless.hpp>

#include "base/icon.hpp"
#include "icon_fixture.hpp"

namespace {

// The defaulted equality also makes std::optional<Size> comparable, so one EXPECT_EQ covers both a
// size and no icon; an empty optional equals only another empty one.
struct Size {
  int width, height;
  bool operator==(const Size&) const = default;
};

// A null icon becomes nullopt instead of a zero size, so a failed decode can't pass for a real
// result.
std::optional<Size> icon_size(std::string_view png, int system_size) {
  auto icon = mirel::detail::window_icon(png, system_size);
  if (!icon) return std::nullopt;
  return Size{gdk_pixbuf_get_width(icon.get()), gdk_pixbuf_get_height(icon.get())};
}

}  // namespace

TEST(mirelWindowIcon, SizesAndFallbacks) {
  const std::string square = mirel::test::png_of_size(512, 512);
  // Twice as wide as high: fitted into 32 by 32 the scale is 0.5, which gives 32 by 16 and not a
  // stretched square.
  const std::string wide = mirel::test::png_of_size(64, 32);
  ASSERT_FALSE(square.empty());
  struct Case {
    const char* what;
    std::string png;
    int system_size;
    std::optional<Size> want;
  } cases[] = {
      {"the system's size", square, 48, Size{48, 48}},
      {"no size reported", square, 0, Size{32, 32}},
      {"a negative size", square, -1, Size{32, 32}},
      {"already that size", mirel::test::png_of_size(32, 32), 32, Size{32, 32}},
      {"smaller images grow", mirel::test::png_of_size(16, 16), 64, Size{64, 64}},
      {"aspect kept inside the square", wide, 32, Size{32, 16}},
      {"no bytes", "", 48, std::nullopt},
      {"not an image", "not a png at all", 48, std::nullopt},
      {"the PNG signature alone", square.substr(0, 8), 48, std::nullopt},
  };
  // The cases share this line, so the streamed text is what tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(icon_size(c.png, c.system_size), c.want) << c.what;
}

TEST(mirelWindowIcon, HeadlessRecordsTheDefaultIcon) {
  mirel::AppConfig cfg;
  cfg.icon_png = mirel::test::png_of_size(256, 256);
  auto app = mirel::make_headless_app(cfg);
  auto calls = app->calls_of("set_default_icon");
  ASSERT_EQ(calls.size(), 1u);
  // The config names no size, and the 256 pixel source is recorded at 32, the same size the table
  // expects when none is reported.
  EXPECT_EQ(calls[0].data, mirel::json({{"width", 32}, {"height", 32}}));

  // Without an icon, or with one that does not decode, the desktop's icon stays.
  EXPECT_TRUE(mirel::make_headless_app({})->calls_of("set_default_icon").empty());
  mirel::AppConfig broken;
  // Starts with the full PNG signature, so checking the signature alone would accept it; only
  // decoding fails.
  broken.icon_png = "\x89PNG\r\n\x1a\n garbage";
  EXPECT_TRUE(mirel::make_headless_app(broken)->calls_of("set_default_icon").empty());
}
