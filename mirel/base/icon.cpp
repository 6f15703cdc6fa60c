/*
 * Decodes a PNG held in memory through a pixbuf loader, then hands the image back as it is when it
 * already has the wanted size, else scaled to fit.
 */
#include "base/icon.hpp"

#include <algorithm>

namespace mirel::detail {

GObjectPtr<GdkPixbuf> window_icon(std::string_view png, int system_size) {
  if (png.empty()) return {};
  int size = system_size >= 1 ? system_size : kFallbackIconSize;
  auto loader = adopt_object(gdk_pixbuf_loader_new());
  GErrorPtr err;
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()), png.size(), err.out());
  // Closing is required even after a failed write; its own error then adds nothing.
  ok = gdk_pixbuf_loader_close(loader.get(), ok ? err.out() : nullptr) && ok;
  if (!ok) return {};
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());  // the loader's reference
  if (!image) return {};
  int w = gdk_pixbuf_get_width(image), h = gdk_pixbuf_get_height(image);
  if (w < 1 || h < 1) return {};
  // The loader owns the image and goes away on return, so the result needs a reference of its own.
  if (w == size && h == size) return ref_object(image);
  // The smaller ratio makes both sides fit: 256x128 at size 32 gives 0.125, so 32x16.
  double scale = std::min(static_cast<double>(size) / w, static_cast<double>(size) / h);
  int sw = std::max(1, static_cast<int>(w * scale + 0.5)), sh = std::max(1, static_cast<int>(h * scale + 0.5));
  return adopt_object(gdk_pixbuf_scale_simple(image, sw, sh, GDK_INTERP_HYPER));
}

}  // namespace mirel::detail
