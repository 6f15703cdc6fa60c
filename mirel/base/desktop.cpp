// What both backends share of the desktop services: the application-wide menu click
// handler and the image decoder of tray icons.
#include <mirel/menu.hpp>
#include <mirel/tray.hpp>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "base/glib_ptr.hpp"

namespace mirel {

void Menus::set_click_handler(std::function<void(const std::string& id)> fn) {
  // The same lock covers the copy in item_activated, so a handler can be replaced while a click
  // arrives on another thread.
  std::lock_guard g(m_);
  on_click_ = std::move(fn);
}

void Menus::item_activated(const std::string& id) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard g(m_);
    // Copied under the lock but called after its release, so a handler may itself call
    // set_click_handler without a deadlock. A click already under way can still run the handler
    // that was just replaced.
    fn = on_click_;
  }
  if (fn) fn(id);
}

namespace {

// The loader type for the content, or nothing for any other format.
const char* image_type(std::string_view b) {
  // The length is given explicitly on both sides, and each size test comes before the bytes are
  // read, so short or empty input falls through to null.
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (b.size() >= 6 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0) return "ico";
  if (b.size() >= 14 && b[0] == 'B' && b[1] == 'M') return "bmp";
  return nullptr;
}

// Called from inside gdk_pixbuf_loader_write, as soon as the header has told the image's size.
void refuse_large(GdkPixbufLoader* loader, int w, int h, gpointer) {
  // A side beyond the bound stops the decode before any pixel buffer is made.
  if (w < 1 || h < 1 || static_cast<uint32_t>(w) > kMaxImageSide || static_cast<uint32_t>(h) > kMaxImageSide)
    gdk_pixbuf_loader_set_size(loader, 0, 0);
}

}  // namespace

std::expected<Image, std::string> decode_image(std::string_view bytes) {
  if (bytes.size() > kMaxImageBytes) return std::unexpected(std::string("image file too large"));
  const char* type = image_type(bytes);
  if (!type) return std::unexpected(std::string("not a PNG, ICO or BMP image"));
  detail::GErrorPtr err;
  // Naming the type limits the loader to the format recognised above, instead of letting it choose
  // among all installed decoders.
  auto loader = detail::adopt_object(gdk_pixbuf_loader_new_with_type(type, err.out()));
  if (!loader) return std::unexpected(err.message("no image decoder"));
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(refuse_large), nullptr);
  bool ok =
      gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), err.out());
  // The loader must be closed even after a failed write, so the call stands before "&& ok". It
  // gets the error slot only if the write succeeded, which keeps the write's own error.
  ok = gdk_pixbuf_loader_close(loader.get(), ok ? err.out() : nullptr) && ok;
  // The pixbuf belongs to the loader and is not released here; its pixels are copied out below
  // while the loader lives.
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr;
  if (!pb) return std::unexpected(err.message("the image does not decode"));
  int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
  if (w < 1 || h < 1 || static_cast<uint32_t>(w) > kMaxImageSide || static_cast<uint32_t>(h) > kMaxImageSide)
    return std::unexpected(std::string("image too large"));
  if (gdk_pixbuf_get_colorspace(pb) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pb) != 8)
    return std::unexpected(std::string("unsupported pixel format"));
  const int channels = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const bool alpha = gdk_pixbuf_get_has_alpha(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  Image out;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  std::size_t o = 0;
  for (int y = 0; y < h; ++y) {
    // Rows are stepped by stride, not by width times channels, because they can end in padding: 5
    // RGB pixels take 15 bytes, but the row may take 16.
    const guchar* row = px + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const guchar* p = row + static_cast<std::size_t>(x) * channels;
      out.rgba[o++] = static_cast<char>(p[0]);
      out.rgba[o++] = static_cast<char>(p[1]);
      out.rgba[o++] = static_cast<char>(p[2]);
      // Without alpha a pixel has no fourth byte of its own, so p[3] is left unread and the pixel
      // becomes opaque.
      out.rgba[o++] = static_cast<char>(alpha ? p[3] : 255);
    }
  }
  return out;
}

}  // namespace mirel
