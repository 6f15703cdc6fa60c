// PNG encoding of RGBA images with libpng, into memory.
#include <csetjmp>
#include <cstring>

#include <png.h>

#include <mirel/capture.hpp>

namespace mirel {

namespace {

// libpng gets this as both its I/O pointer and its error pointer, so the callbacks reach the
// output and the message buffer without globals.
struct Sink {
  std::string* out;
  char error[200];
};

void write_bytes(png_structp png, png_bytep data, png_size_t n) {
  auto* s = static_cast<Sink*>(png_get_io_ptr(png));
  s->out->append(reinterpret_cast<const char*>(data), n);
}

// An error callback of libpng must not return. The message is copied first, then the jump lands at
// the setjmp in encode().
void on_error(png_structp png, png_const_charp msg) {
  auto* s = static_cast<Sink*>(png_get_error_ptr(png));
  std::snprintf(s->error, sizeof s->error, "%s", msg ? msg : "PNG encoder error");
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Only plain data lives in this frame: libpng leaves it by longjmp on an error.
bool encode(const Image& img, Sink* sink, png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, on_error, on_warning);
  if (!png) {
    std::snprintf(sink->error, sizeof sink->error, "PNG encoder could not start");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // setjmp yields 0 on the direct pass and 1 when on_error jumps back, so this branch cleans up
  // for a failed info struct and for an error in a later libpng call.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    // A message left by on_error is kept; the fallback is for a failed info allocation.
    if (!sink->error[0]) std::snprintf(sink->error, sizeof sink->error, "PNG encoder could not start");
    return false;
  }
  png_set_write_fn(png, sink, write_bytes, nullptr);
  // Speed over size: a screen is megabytes of pixels, and any valid PNG will do.
  png_set_compression_level(png, 1);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::expected<std::string, std::string> encode_png(const Image& img) {
  // The product is taken in 64 bits: 65536 x 16384 x 4 is 2^32, which would wrap to 0 in 32 bits
  // and let an empty buffer pass.
  const uint64_t need = uint64_t{img.width} * img.height * 4;
  if (img.width == 0 || img.height == 0) return std::unexpected(std::string("image has no pixels"));
  if (img.rgba.size() < need) return std::unexpected(std::string("buffer not big enough"));
  std::string out;
  Sink sink{&out, {}};
  // The row table and the output string live here and not in encode(), so that a longjmp skips no
  // destructor. The rows point into the caller's pixels, without a copy.
  std::vector<png_bytep> rows(img.height);
  auto* base = reinterpret_cast<png_bytep>(const_cast<char*>(img.rgba.data()));
  for (uint32_t y = 0; y < img.height; ++y) rows[y] = base + uint64_t{y} * img.width * 4;
  if (!encode(img, &sink, rows.data())) return std::unexpected(std::string(sink.error));
  return out;
}

}  // namespace mirel
