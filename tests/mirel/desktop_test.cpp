// The tray's image decoder: PNG, ICO and BMP by content, to RGBA; anything else and
// oversized images refused.
#include <gtest/gtest.h>

#include <mirel/tray.hpp>

#include "icon_fixture.hpp"

namespace mirel::test {
namespace {

std::string encoded(const char* type, int w, int h, bool alpha = true) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
  gdk_pixbuf_fill(p, 0x2080c0ff);
  gchar* buf = nullptr;
  gsize len = 0;
  bool ok = gdk_pixbuf_save_to_buffer(p, &buf, &len, type, nullptr, nullptr);
  std::string out = ok ? std::string(buf, len) : std::string();
  g_free(buf);
  g_object_unref(p);
  return out;
}

TEST(DecodeImage, FormatsByContent) {
  for (const char* type : {"png", "bmp", "ico"}) {
    SCOPED_TRACE(type);
    auto img = decode_image(encoded(type, 24, 16));
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width, 24u);
    EXPECT_EQ(img->height, 16u);
    ASSERT_EQ(img->rgba.size(), 24u * 16 * 4);
    EXPECT_EQ(static_cast<unsigned char>(img->rgba[0]), 0x20);
    EXPECT_EQ(static_cast<unsigned char>(img->rgba[2]), 0xc0);
    EXPECT_EQ(static_cast<unsigned char>(img->rgba[3]), 0xff);
  }
  // JPEG decodes with gdk-pixbuf but is not a tray format; text and truncated data fail.
  const std::string jpeg = encoded("jpeg", 8, 8, false);
  ASSERT_FALSE(jpeg.empty());
  EXPECT_FALSE(decode_image(jpeg));
  EXPECT_FALSE(decode_image("not an image at all"));
  EXPECT_FALSE(decode_image(encoded("png", 8, 8).substr(0, 40)));
  EXPECT_FALSE(decode_image(""));
}

TEST(DecodeImage, RefusesOversizedImages) {
  EXPECT_TRUE(decode_image(encoded("png", kMaxImageSide, 1)));
  EXPECT_FALSE(decode_image(encoded("png", kMaxImageSide + 1, 1)));
}

}  // namespace
}  // namespace mirel::test
