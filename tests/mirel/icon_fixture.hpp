// PNG bytes of a plain image, made with gdk-pixbuf, for the window icon tests.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

namespace mirel::test {

inline std::string png_of_size(int width, int height) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(p, 0x2080c0ff);
  gchar* buf = nullptr;
  gsize len = 0;
  bool ok = gdk_pixbuf_save_to_buffer(p, &buf, &len, "png", nullptr, nullptr);
  std::string out = ok ? std::string(buf, len) : std::string();
  g_free(buf);
  g_object_unref(p);
  return out;
}

}  // namespace mirel::test
