// Screen capture: the pixels of rectangles of the screen, and a PNG encoder for them.
// Safe from any thread: a capture opens a display connection of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <mirel/displays.hpp>
#include <mirel/image.hpp>

namespace mirel {

class Capture {
 public:
  virtual ~Capture() = default;
  // One image per rectangle (root-window pixels), opaque; the first failure ends all.
  virtual std::expected<std::vector<Image>, std::string> grab(const std::vector<PhysRect>& areas) = 0;
};

// X11: GetImage of the root window on a connection opened for the call.
std::unique_ptr<Capture> make_x11_capture();

// The headless backend: a test answers each rectangle.
class HeadlessCapture final : public Capture {
 public:
  using Source = std::function<std::expected<Image, std::string>(const PhysRect&)>;
  explicit HeadlessCapture(Source s) : source_(std::move(s)) {}
  std::expected<std::vector<Image>, std::string> grab(const std::vector<PhysRect>& areas) override {
    std::vector<Image> out;
    for (const auto& a : areas) {
      auto img = source_(a);
      if (!img) return std::unexpected(img.error());
      out.push_back(std::move(*img));
    }
    return out;
  }

 private:
  Source source_;
};

// An 8-bit RGBA PNG file of the image; the encoder's text on failure.
std::expected<std::string, std::string> encode_png(const Image& img);

}  // namespace mirel
