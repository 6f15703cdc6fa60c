// Screen capture on X11: GetImage of the root window, one rectangle at a time, turned
// from the server's pixel layout into opaque RGBA.
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include <mirel/capture.hpp>

namespace mirel {

namespace {

// Holds no state: each grab opens its own connection and closes it on return, so nothing carries
// over between calls.
class X11Capture final : public Capture {
 public:
  // Images come back in the order of areas. The first area that fails ends the call with its
  // error, and the images already taken are discarded.
  std::expected<std::vector<Image>, std::string> grab(const std::vector<PhysRect>& areas) override {
    int screen_num = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_num);
    // Declared before the error check because xcb returns a connection object even when connecting
    // fails, and that one must be disconnected too.
    struct Closer {
      xcb_connection_t* c;
      ~Closer() {
        if (c) xcb_disconnect(c);
      }
    } closer{c};
    if (!c || xcb_connection_has_error(c))
      return std::unexpected(
          fmt::format("cannot connect to the X server (xcb error {})", c ? xcb_connection_has_error(c) : -1));
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // The server lists its screens in order; this steps to the one the display name selects. rem
    // reaches 0 when the list is shorter than that number.
    for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return std::unexpected(std::string("the X server has no such screen"));
    const xcb_screen_t* screen = it.data;
    std::vector<Image> out;
    for (const auto& a : areas) {
      auto img = grab_one(c, setup, screen, a);
      if (!img) return std::unexpected(img.error());
      out.push_back(std::move(*img));
    }
    return out;
  }

 private:
  static std::expected<Image, std::string> grab_one(xcb_connection_t* c, const xcb_setup_t* setup,
                                                    const xcb_screen_t* screen, const PhysRect& a) {
    constexpr int64_t kMax16 = std::numeric_limits<uint16_t>::max();
    // The protocol carries sizes as unsigned and positions as signed 16-bit numbers. Without this
    // check the casts below would wrap: a width of 65537 would ask for 1 pixel.
    if (a.width <= 0 || a.height <= 0 || a.width > kMax16 || a.height > kMax16 || a.x < INT16_MIN || a.x > INT16_MAX ||
        a.y < INT16_MIN || a.y > INT16_MAX)
      return std::unexpected(fmt::format("display area {}x{}@{},{} cannot be captured", a.width, a.height, a.x, a.y));
    xcb_generic_error_t* err = nullptr;
    xcb_get_image_reply_t* r = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(a.x), static_cast<int16_t>(a.y),
                      static_cast<uint16_t>(a.width), static_cast<uint16_t>(a.height), ~0u),
        &err);
    if (!r) {
      // err can be null when the connection broke instead of the server refusing the request; that
      // is reported as error 0.
      std::string text = fmt::format("GetImage failed (X error {})", err ? err->error_code : 0);
      std::free(err);
      return std::unexpected(text);
    }
    struct Freer {
      void* p;
      ~Freer() { std::free(p); }
    } freer{r};
    int bpp = 0, pad = 32;
    // The reply gives only the depth; the bits each pixel takes and the row padding come from the
    // server's format for that depth. With no match bpp stays 0 and is refused below.
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
      if (f.data->depth == r->depth) bpp = f.data->bits_per_pixel, pad = f.data->scanline_pad;
    if (bpp != 32 || (r->depth != 24 && r->depth != 32))
      return std::unexpected(
          fmt::format("unsupported screen pixel format (depth {}, {} bits per pixel)", r->depth, bpp));
    const uint64_t w = static_cast<uint64_t>(a.width), h = static_cast<uint64_t>(a.height);
    // Each row is rounded up to a multiple of pad bits, then turned into bytes. Three pixels are
    // 96 bits: 12 bytes with a pad of 32, 16 with a pad of 64.
    const uint64_t stride = (w * 32 + pad - 1) / pad * pad / 8;
    const uint64_t have = static_cast<uint64_t>(xcb_get_image_data_length(r));
    // The loop below reads up to stride * h bytes, so a shorter reply has to be refused first.
    if (have < stride * h) return std::unexpected(std::string("buffer not big enough"));
    const uint8_t* src = xcb_get_image_data(r);
    // TrueColor with red 0xff0000, green 0xff00, blue 0xff: the layout of 24- and 32-bit screens.
    const bool lsb = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    Image img;
    img.width = static_cast<uint32_t>(w);
    img.height = static_cast<uint32_t>(h);
    img.rgba.resize(w * h * 4);
    auto* dst = reinterpret_cast<uint8_t*>(img.rgba.data());
    for (uint64_t y = 0; y < h; ++y) {
      const uint8_t* row = src + y * stride;
      uint8_t* o = dst + y * w * 4;
      for (uint64_t x = 0; x < w; ++x, row += 4, o += 4) {
        // Building the number from bytes in the server's order makes the result independent of
        // this machine's own. With the least significant byte first, 30 20 10 00 in hex gives
        // 0x00102030, which is written as red 10, green 20, blue 30.
        uint32_t px =
            lsb ? (uint32_t{row[0]} | uint32_t{row[1]} << 8 | uint32_t{row[2]} << 16 | uint32_t{row[3]} << 24)
                : (uint32_t{row[3]} | uint32_t{row[2]} << 8 | uint32_t{row[1]} << 16 | uint32_t{row[0]} << 24);
        o[0] = static_cast<uint8_t>(px >> 16);
        o[1] = static_cast<uint8_t>(px >> 8);
        o[2] = static_cast<uint8_t>(px);
        o[3] = 255;  // the pad byte carries nothing: every pixel is opaque
      }
    }
    return img;
  }
};

}  // namespace

std::unique_ptr<Capture> make_x11_capture() { return std::make_unique<X11Capture>(); }

}  // namespace mirel
