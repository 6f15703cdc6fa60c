// Displays: the display objects and their arithmetic, the cursor point, the watcher's
// signatures and its frames, and the two requests on the headless backend.
#include <condition_variable>
#include <deque>

#include <mirel/displays.hpp>

#include "handlers/display_methods.hpp"
#include "handlers_support.hpp"

namespace dravik::test {
namespace {

using handlers::display_objects;
using mirel::Monitor;
using mirel::PhysRect;

// The scale defaults to 1.0, where physical and scaled numbers coincide, so a case that names no
// scale tests something other than scaling.
Monitor mon(std::optional<std::string> name, int32_t x, int32_t y, uint32_t w, uint32_t h, double sf = 1.0) {
  return Monitor{std::move(name), x, y, w, h, sf};
}

// Stands for a desktop that reports no work area, which makes display_objects fall back to the
// monitor's rectangle less 40 physical pixels of height.
auto no_work_area = [](const PhysRect&) -> std::optional<PhysRect> { return std::nullopt; };

// Turns display objects into short strings, with "*" after the id of a primary one. The get calls
// throw on a wrong type, so a nameless monitor must still carry a string id: it shows up as "*"
// when primary.
std::vector<std::string> ids(const json& arr) {
  std::vector<std::string> out;
  for (auto& o : arr) out.push_back(o["id"].get<std::string>() + (o["__isPrimary"].get<bool>() ? "*" : ""));
  return out;
}

TEST(Displays, PrimaryFirstOthersInEnumerationOrder) {
  struct Case {
    const char* what;
    std::vector<Monitor> ms;
    std::optional<Monitor> primary;
    std::vector<std::string> want;
  };
  auto a = mon("A", 0, 0, 100, 100), b = mon("B", 100, 0, 100, 100), c = mon("C", 200, 0, 100, 100);
  // The last case shows that the primary is matched by name and not by geometry: the nameless
  // monitor at (5, 5) becomes primary although the primary's rectangle is 1x1 at (9, 9).
  const Case cases[] = {
      {"one primary", {a}, a, {"A*"}},
      {"second of three primary", {a, b, c}, b, {"B*", "A", "C"}},
      {"none primary", {a, b, c}, std::nullopt, {"A", "B", "C"}},
      {"nameless monitor and nameless primary",
       {a, mon(std::nullopt, 5, 5, 10, 10)},
       mon(std::nullopt, 9, 9, 1, 1),
       {"*", "A"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(ids(display_objects(k.ms, k.primary, no_work_area)), k.want);
  }
}

TEST(Displays, ObjectArithmetic) {
  // Scale 2 at (1920, 0): everything halved; the fallback work area is 40 physical
  // pixels short of the bottom.
  json o = display_objects({mon("HDMI-1", 1920, 0, 2880, 1800, 2.0)}, std::nullopt, no_work_area).at(0);
  // The 40 pixels come off before the division: (1800 - 40) / 2 = 880, where 1800 / 2 - 40 would
  // give 860.
  EXPECT_EQ(o, json::parse(R"({"__isPrimary":false,"bounds":{"height":900.0,"width":1440.0,"x":960.0,"y":0.0},
    "colorDepth":24,"depthPerComponent":8,"displayFrequency":60,"id":"HDMI-1","internal":false,"label":"HDMI-1",
    "rotation":0,"scaleFactor":2.0,"size":{"height":900.0,"width":1440.0},"touchSupport":"unknown",
    "workArea":{"height":880.0,"width":1440.0,"x":960.0,"y":0.0},"workAreaSize":{"height":880.0,"width":1440.0}})"));
  // The comparison above takes 24 and 24.0 as equal, so the integer type of these fields needs its
  // own check.
  for (auto k : {"rotation", "colorDepth", "depthPerComponent", "displayFrequency"})
    EXPECT_TRUE(o[k].is_number_unsigned()) << k;

  json fb = display_objects({mon("m", 0, 0, 1920, 1080)}, std::nullopt, no_work_area).at(0);
  EXPECT_EQ(fb["workArea"], json::parse(R"({"x":0.0,"y":0.0,"width":1920.0,"height":1040.0})"));

  // A work area from the desktop, asked for with the monitor's own rectangle.
  PhysRect asked;
  // The callback gets the unscaled 1920x1080 rectangle despite scale 2, and its answer is physical
  // too: 30 / 2 = 15, 1920 / 2 = 960 and 1050 / 2 = 525. An answer replaces the 40-pixel fallback.
  json wa = display_objects({mon("m", 0, 0, 1920, 1080, 2.0)}, std::nullopt, [&](const PhysRect& r) {
              asked = r;
              return std::optional<PhysRect>(PhysRect{0, 30, 1920, 1050});
            }).at(0);
  EXPECT_EQ(asked, (PhysRect{0, 0, 1920, 1080}));
  EXPECT_EQ(wa["workArea"], json::parse(R"({"x":0.0,"y":15.0,"width":960.0,"height":525.0})"));
  EXPECT_EQ(wa["workAreaSize"], json::parse(R"({"width":960.0,"height":525.0})"));

  // Scale 0: every scaled value null, the factor itself 0.
  json z = display_objects({mon("z", 10, 10, 100, 100, 0.0)}, std::nullopt, no_work_area).at(0);
  // is_null accepts only a real JSON null. A stored infinity or NaN would merely print as null and
  // fail here.
  for (auto key : {"bounds", "workArea"})
    for (auto k : {"x", "y", "width", "height"}) EXPECT_TRUE(z[key][k].is_null()) << key << "." << k;
  EXPECT_TRUE(z["size"]["width"].is_null());
  EXPECT_TRUE(z["workAreaSize"]["height"].is_null());
  EXPECT_EQ(z["scaleFactor"], 0.0);
}

TEST(Displays, CursorPointScaledByTheMonitorThatHoldsIt) {
  std::vector<Monitor> ms{mon("a", 0, 0, 100, 100, 2.0), mon("b", 100, 0, 100, 100, 1.0)};
  struct Case {
    double x, y, wx, wy;
  };
  // x = 100 is the edge the two monitors share. The expected 100, not 50, shows that it belongs to
  // b: left edges are inclusive, right edges exclusive. The point (-5, 3) lies on no monitor and
  // comes back unscaled.
  for (auto k : {Case{50, 50, 25, 25}, Case{100, 50, 100, 50}, Case{150, 100, 150, 100}, Case{-5, 3, -5, 3}}) {
    json p = handlers::cursor_point({k.x, k.y}, ms);
    EXPECT_EQ(p, (json{{"x", k.wx}, {"y", k.wy}})) << k.x << "," << k.y;
  }
  EXPECT_TRUE(handlers::cursor_point({1, 1}, {mon("z", 0, 0, 10, 10, 0.0)})["x"].is_null());
}

TEST(Displays, SignaturesAndSnapshot) {
  // A missing name leaves the part before the first "|" empty, and the scale is written with three
  // decimals.
  EXPECT_EQ(handlers::display_signature(mon(std::nullopt, -2560, 0, 2560, 1440, 1.5)), "|2560x1440@-2560,0|sf1.500");
  // 1.2504 rounds to 1.250, so a scale change this small leaves the signature as it was and does
  // not count as a change.
  EXPECT_EQ(handlers::display_signature(mon("X", 0, 0, 1, 1, 1.25)),
            handlers::display_signature(mon("X", 0, 0, 1, 1, 1.2504)));
  // The signatures are sorted before they are joined with ";", so the same monitors listed in
  // another order give the same snapshot.
  EXPECT_EQ(handlers::topology_snapshot({mon("b", 0, 0, 1, 1), mon("a", 0, 0, 1, 1), mon("", 0, 0, 1, 1)}),
            "a|1x1@0,0|sf1.000;b|1x1@0,0|sf1.000;|1x1@0,0|sf1.000");  // "|" sorts after letters
  EXPECT_EQ(handlers::topology_snapshot({}), "");
}

// A monitor source a test scripts one listing at a time.
struct ScriptedSource {
  using Listing = std::expected<std::vector<Monitor>, std::string>;
  // Guards next, events and last, which the watcher's thread and the test's thread share.
  std::mutex m;
  std::condition_variable cv;
  std::deque<Listing> next;
  std::vector<std::string> events;
  // Repeated once the script has run out, so that further polls show the watcher no change and add
  // no events.
  Listing last;

  handlers::DisplayWatcher::Source source() {
    // Returns without waiting, so the stop token goes unused. The lambda captures this: the
    // ScriptedSource must outlive the watcher that holds it.
    return [this](std::stop_token st) -> std::optional<Listing> {
      std::unique_lock lk(m);
      if (next.empty()) return last;  // nothing new: the last listing again
      last = next.front();
      next.pop_front();
      cv.notify_all();
      return last;
    };
  }
  handlers::DisplayWatcher::Emit emit() {
    return [this](const json& f) {
      // The mutex is not recursive. This lock works because the source has released its own by the
      // time it returns a listing.
      std::lock_guard g(m);
      EXPECT_EQ(f["t"], "cb");
      EXPECT_EQ(f["id"], "app");
      EXPECT_EQ(f["args"], json::array({json::object()}));
      events.push_back(f["event"]);
      cv.notify_all();
    };
  }
  // Waits until every scripted listing has been looked at and reported on.
  void drain(std::size_t events_expected) {
    std::unique_lock lk(m);
    // An empty script alone is not enough: the last listing is taken before the watcher has
    // compared it, and earlier events must have arrived too. A time-out fails the test but returns
    // only from drain, not from the caller.
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return next.empty() && events.size() >= events_expected; }));
  }
};

TEST(Displays, WatcherReportsChangesAfterTheBaseline) {
  auto one = std::vector<Monitor>{mon("a", 0, 0, 800, 600)};
  auto two = std::vector<Monitor>{mon("a", 0, 0, 800, 600), mon("b", 800, 0, 800, 600)};
  auto resized = std::vector<Monitor>{mon("a", 0, 0, 1024, 768)};
  ScriptedSource s;
  // The first listing is the baseline and the second equals it, so neither reports anything. The
  // next four each differ from the one before and give two frames each, which makes the 8 that
  // drain waits for. The last two are the new baseline and its repeat.
  s.next = {one, one, two, one, resized, std::unexpected(std::string("gone")), one, one};
  {
    // The inner block ends the watcher before s.events is read below without the mutex.
    handlers::DisplayWatcher w(s.source(), s.emit(), 1ms);
    s.drain(8);
  }
  EXPECT_EQ(s.events, (std::vector<std::string>{
                          "display-added", "display-metrics-changed",            // one -> two
                          "display-removed", "display-metrics-changed",          // two -> one
                          "display-metrics-changed", "display-metrics-changed",  // resized
                          "display-removed", "display-metrics-changed",          // a failed listing
                      }));  // after the failure: a new baseline, no event
}

TEST(Displays, WatcherStopsWhileWaitingForTheMainThread) {
  // The production source waits for a main loop that never runs: destruction still ends it.
  auto app = mirel::make_headless_app(mirel::AppConfig{});
  mirel::HeadlessDisplays d;
  std::atomic<bool> asked{false};
  auto inner = handlers::main_thread_monitor_source(*app, d);
  {
    handlers::DisplayWatcher w(
        [&](std::stop_token st) {
          // Set before inner is called, because inner does not return while the main loop stands
          // still.
          asked = true;
          return inner(st);
        },
        [](const json&) {}, 1ms);
    // Waits up to about 20 seconds for the watcher to enter the source, so that destruction meets
    // a wait in progress and not a thread that has yet to begin.
    for (int i = 0; i < 20000 && !asked; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(asked.load());
  }  // joined here, the main loop never having run
}

TEST(Displays, RequestsOnTheHeadlessBackend) {
  HeadlessRig rig;
  mirel::HeadlessDisplays d;
  rig.ctx->displays = &d;
  d.set_monitors(std::vector<Monitor>{mon("L", -1000, 0, 1000, 800), mon("P", 0, 0, 1920, 1080, 2.0)});
  d.set_primary(std::optional<Monitor>(mon("P", 0, 0, 1920, 1080, 2.0)));
  // Only P's rectangle has a work area: 1000 / 2 = 500. L has none and falls back to 800 - 40 =
  // 760.
  d.set_work_area(PhysRect{0, 0, 1920, 1080}, PhysRect{0, 0, 1920, 1000});
  d.set_pointer(mirel::PointerPos{100, 100});
  // The request takes no arguments, and surplus ones do not make it fail.
  auto r = rig.call("screen.displays", json::array({1, 2}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"P*", "L"}));
  EXPECT_EQ((*r)[0]["workArea"]["height"], 500.0);
  EXPECT_EQ((*r)[1]["workArea"]["height"], 760.0);
  // The pointer at (100, 100) lies on P, whose scale of 2 gives 50.
  EXPECT_EQ(*rig.call("screen.cursor"), json::parse(R"({"x":50.0,"y":50.0})"));

  d.set_monitors(std::unexpected(std::string("no monitors today")));
  // The backend's error text reaches the caller unchanged.
  EXPECT_EQ(rig.call("screen.displays").error(), "no monitors today");
  d.set_pointer(std::unexpected(std::string("no pointer")));
  EXPECT_EQ(rig.call("screen.cursor").error(), "no pointer");
  // A failed primary query is no error: nothing is primary.
  d.set_monitors(std::vector<Monitor>{mon("L", 0, 0, 10, 10)});
  d.set_primary(std::unexpected(std::string("?")));
  EXPECT_EQ(ids(*rig.call("screen.displays")), (std::vector<std::string>{"L"}));
}

}  // namespace
}  // namespace dravik::test
