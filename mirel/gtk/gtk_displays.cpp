// Displays on the GTK backend: GDK's monitors (geometry in application pixels times
// the monitor's scale), the window manager's _NET_WORKAREA, the core pointer.
#include <mirel/displays.hpp>

#include <algorithm>
#include <climits>

#include <gtk/gtk.h>

#include <mirel/app.hpp>

namespace mirel {

namespace {

// Scales GDK's application pixels to physical ones: a monitor at (1920, 0) of 1920x1080 with scale
// 2 becomes (3840, 0) and 3840x2160. Position may be negative and is kept; sizes are clamped to
// zero before the unsigned cast, which would turn a negative into a huge number. The model may be
// null, and then the name keeps its default.
Monitor monitor_record(GdkMonitor* m) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  const int sf = std::max(1, gdk_monitor_get_scale_factor(m));
  Monitor out;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.x = g.x * sf;
  out.y = g.y * sf;
  out.width = static_cast<uint32_t>(std::max(0, g.width) * sf);
  out.height = static_cast<uint32_t>(std::max(0, g.height) * sf);
  out.scale = sf;
  return out;
}

PhysRect rect_of(const Monitor& m) { return {m.x, m.y, m.width, m.height}; }

// Shared area in square pixels. {0, 0, 100, 100} and {50, 80, 100, 100} share 50 by 20, so 1000.
// Both sides must be tested, since two negative ones would multiply to a positive area.
int64_t overlap(const PhysRect& a, const PhysRect& b) {
  int64_t w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  int64_t h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// Squared distance between the nearest edges, enough for comparing without a root. An axis on
// which the rectangles overlap or touch adds 0; gaps of 30 and 40 give 2500.
int64_t distance2(const PhysRect& a, const PhysRect& b) {
  auto gap = [](int64_t a0, int64_t a1, int64_t b0, int64_t b1) -> int64_t {
    if (a1 <= b0) return b0 - a1;
    if (b1 <= a0) return a0 - b1;
    return 0;
  };
  int64_t dx = gap(a.x, a.x + a.width, b.x, b.x + b.width);
  int64_t dy = gap(a.y, a.y + a.height, b.y, b.y + b.height);
  return dx * dx + dy * dy;
}

// The first rectangle of _NET_WORKAREA for the current desktop, in root pixels.
std::optional<PhysRect> net_workarea() {
  GdkWindow* root = gdk_get_default_root_window();
  if (!root) return std::nullopt;
  auto read = [&](const char* name, std::vector<long>& out) {
    GdkAtom type{};
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(root, gdk_atom_intern_static_string(name), gdk_atom_intern_static_string("CARDINAL"), 0,
                          LONG_MAX / 4, FALSE, &type, &format, &length, &data))
      return false;
    bool ok = format == 32 && data;
    if (ok) {
      // Format 32 items arrive as C longs.
      const auto* v = reinterpret_cast<const long*>(data);
      // GDK reports length in bytes, so four values on a 64-bit system come as 32 bytes, divided
      // by 8.
      out.assign(v, v + length / static_cast<gint>(sizeof(long)));
    }
    g_free(data);
    return ok;
  };
  std::vector<long> area, desk;
  if (!read("_NET_WORKAREA", area) || area.size() < 4) return std::nullopt;
  std::size_t d = 0;
  // Each desktop has four values. Desktop 1 needs (1 + 1) * 4 = 8 of them and reads indexes 4 to
  // 7; if the list is shorter, or the desktop is unknown, the first rectangle serves.
  if (read("_NET_CURRENT_DESKTOP", desk) && !desk.empty() && desk[0] >= 0 &&
      (static_cast<std::size_t>(desk[0]) + 1) * 4 <= area.size())
    d = static_cast<std::size_t>(desk[0]);
  return PhysRect{area[d * 4], area[d * 4 + 1], area[d * 4 + 2], area[d * 4 + 3]};
}

class GtkDisplays final : public Displays {
 public:
  std::expected<std::vector<Monitor>, std::string> monitors() override {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::unexpected(std::string("no display"));
    std::vector<Monitor> out;
    const int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(d, i)) out.push_back(monitor_record(m));
    return out;
  }

  // No display is an error, while a display without a designated primary monitor is a success
  // holding an empty optional.
  std::expected<std::optional<Monitor>, std::string> primary() override {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::unexpected(std::string("no display"));
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>{monitor_record(m)};
  }

  std::optional<PhysRect> work_area(const PhysRect& area) override {
    auto ms = monitors();
    if (!ms || ms->empty()) return std::nullopt;
    // The monitor that shares the most with the rectangle, else the closest.
    const Monitor* best = nullptr;
    int64_t best_overlap = 0, best_dist = INT64_MAX;
    for (const auto& m : *ms) {
      int64_t o = overlap(area, rect_of(m));
      // The strict comparison keeps the first monitor on a tie and leaves best null when nothing
      // overlaps, which starts the distance search below.
      if (o > best_overlap) best_overlap = o, best = &m;
    }
    if (!best)
      for (const auto& m : *ms) {
        int64_t dd = distance2(area, rect_of(m));
        if (dd < best_dist) best_dist = dd, best = &m;
      }
    auto wa = net_workarea();
    if (!wa) return std::nullopt;
    PhysRect mr = rect_of(*best);
    // _NET_WORKAREA spans the whole desktop, so it is cut to the chosen monitor: a monitor at
    // (1920, 0) of 1920x1080 and a work area {0, 27, 3840, 1053} give {1920, 27, 1920, 1053}.
    int64_t x0 = std::max(mr.x, wa->x), y0 = std::max(mr.y, wa->y);
    int64_t x1 = std::min(mr.x + mr.width, wa->x + wa->width), y1 = std::min(mr.y + mr.height, wa->y + wa->height);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return PhysRect{x0, y0, x1 - x0, y1 - y0};
  }

  std::expected<PointerPos, std::string> pointer() override {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::unexpected(std::string("no display"));
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* dev = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!dev) return std::unexpected(std::string("no pointer device"));
    double x = 0, y = 0;
    gdk_device_get_position_double(dev, nullptr, &x, &y);
    int sf = 1;
    // The truncated coordinates only pick the monitor whose scale applies; the result keeps the
    // fraction, so 100.5 at scale 2 becomes 201. Without a monitor the scale stays 1.
    if (GdkMonitor* m = gdk_display_get_monitor_at_point(d, static_cast<int>(x), static_cast<int>(y)))
      sf = std::max(1, gdk_monitor_get_scale_factor(m));
    return PointerPos{x * sf, y * sf};
  }
};

}  // namespace

std::unique_ptr<Displays> make_gtk_displays(App&) { return std::make_unique<GtkDisplays>(); }

}  // namespace mirel
