// Displays: the monitors as the desktop reports them, the primary one, each one's
// work area and the pointer's position. The one monitor query of the shell (display
// lists, notification placement, screen capture). Every method runs on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace mirel {

class App;

// One monitor in physical pixels (root-window coordinates); scale is the factor from
// logical to physical pixels.
struct Monitor {
  std::optional<std::string> name;
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  double scale = 1.0;
  bool operator==(const Monitor&) const = default;
};

struct PhysRect {
  int64_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PhysRect&) const = default;
};

struct PointerPos {
  double x = 0, y = 0;  // physical pixels
};

class Displays {
 public:
  virtual ~Displays() = default;
  // Every monitor, in the desktop's enumeration order.
  virtual std::expected<std::vector<Monitor>, std::string> monitors() = 0;
  // The primary monitor; nothing when the desktop names none.
  virtual std::expected<std::optional<Monitor>, std::string> primary() = 0;
  // The desktop's work area (the part panels leave free) inside the monitor nearest to
  // `area`, in physical pixels; nothing when the desktop publishes none.
  virtual std::optional<PhysRect> work_area(const PhysRect& area) = 0;
  virtual std::expected<PointerPos, std::string> pointer() = 0;
};

// GDK's monitors; the work area from the window manager's _NET_WORKAREA.
std::unique_ptr<Displays> make_gtk_displays(App& app);

// The headless backend: a test sets what the desktop reports.
class HeadlessDisplays final : public Displays {
 public:
  void set_monitors(std::expected<std::vector<Monitor>, std::string> m);
  void set_primary(std::expected<std::optional<Monitor>, std::string> p);
  // Work areas by the monitor rectangle they belong to (matched exactly).
  void set_work_area(const PhysRect& monitor, std::optional<PhysRect> area);
  void set_pointer(std::expected<PointerPos, std::string> p);

  std::expected<std::vector<Monitor>, std::string> monitors() override;
  std::expected<std::optional<Monitor>, std::string> primary() override;
  std::optional<PhysRect> work_area(const PhysRect& area) override;
  std::expected<PointerPos, std::string> pointer() override;

 private:
  mutable std::mutex m_;
  std::expected<std::vector<Monitor>, std::string> monitors_ = std::vector<Monitor>{};
  std::expected<std::optional<Monitor>, std::string> primary_ = std::optional<Monitor>{};
  std::vector<std::pair<PhysRect, std::optional<PhysRect>>> work_;
  std::expected<PointerPos, std::string> pointer_ = PointerPos{};
};

}  // namespace mirel
