// The activation watchdog on a virtual clock: the verdict logic over samples, the
// confirmation and rollback against a pointer that may have moved on, and the task itself.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "packs/runtime_manifest.hpp"
#include "packs/runtime_pointer.hpp"
#include "update/activation_watchdog.hpp"
#include "update_test_util.hpp"

namespace {

using namespace dravik;
using namespace std::chrono_literals;
using update::ActivationWatch;
using Next = ActivationWatch::Next;
using ms = std::chrono::milliseconds;
namespace fs = std::filesystem;

// What drive saw: the final verdict, the virtual time it came at, how often a probe was asked for,
// and the watch's own counts of connects and drops.
struct Verdict {
  Next outcome;
  ms at;
  int probes = 0;
  uint32_t connects = 0, drops = 0;
};

// Ticks every timings.tick of virtual time until a verdict.
Verdict drive(const update::WatchdogTimings& t, uint64_t armed, std::function<bool(ms)> connected,
              std::function<uint64_t(ms)> ready, bool probe_ok) {
  // Simulated time starts at the clock's epoch, and nothing here reads a real clock. The link
  // state at 0 ms goes to the constructor, so the first sample comes one tick later.
  const update::WatchClock::time_point t0{};
  ActivationWatch w(t, armed, connected(0ms), t0);
  Verdict r{Next::Tick, 0ms};
  // The 600 s limit only ends a run that would never decide; the expected verdicts come at 60 s or
  // sooner.
  for (ms now = 0ms; now < 600s;) {
    now += t.tick;
    Next n = w.sample(connected(now), ready(now), t0 + now);
    if (n == Next::Probe) {
      ++r.probes;
      // The probe is answered at the same virtual instant, so it adds nothing to the time of the
      // verdict. Its answer can itself be the verdict, which is why n is overwritten before the
      // test below.
      n = w.probe_done(probe_ok, ready(now));
    }
    if (n != Next::Tick) return {n, now, r.probes, w.connects(), w.drops()};
  }
  ADD_FAILURE() << "no verdict";
  return r;
}

// The watch is armed for launch 3, so a ready value of 3 or 4 counts and 2 or 0 does not. For the
// two-drop row the link is down from 4 s, up from 6 s and down again at 10 s; the second drop
// decides at once, without a probe. The other rows wait for the full 60 s, and a probe is sent
// only if the link and readiness are good by then.
TEST(ActivationWatch, VerdictTable) {
  update::WatchdogTimings t;
  auto always = [](bool v) { return [v](ms) { return v; }; };
  auto ready = [](uint64_t g) { return [g](ms) { return g; }; };
  struct Case {
    std::string name;
    std::function<bool(ms)> connected;
    std::function<uint64_t(ms)> ready;
    bool probe_ok;
    Next outcome;
    ms at;
    int probes;
  };
  const Case cases[] = {
      {"healthy", always(true), ready(3), true, Next::Confirm, 60s, 1},
      {"ready for a later launch too", always(true), ready(4), true, Next::Confirm, 60s, 1},
      {"two drops roll back at once", [](ms n) { return n < 4s || (n >= 6s && n < 10s); }, ready(3), true,
       Next::RollBack, 10s, 0},
      {"one drop is tolerated", [](ms n) { return n < 4s || n >= 6s; }, ready(3), true, Next::Confirm, 60s, 1},
      {"never connected", always(false), ready(3), true, Next::RollBack, 60s, 0},
      {"never ready", always(true), ready(0), true, Next::RollBack, 60s, 0},
      {"ready only for an older launch", always(true), ready(2), true, Next::RollBack, 60s, 0},
      {"probe unanswered", always(true), ready(3), false, Next::RollBack, 60s, 1},
      {"connects late, still in time", [](ms n) { return n >= 30s; }, ready(3), true, Next::Confirm, 60s, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict r = drive(t, 3, c.connected, c.ready, c.probe_ok);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.at, c.at);
    EXPECT_EQ(r.probes, c.probes);
  }
  Verdict healthy = drive(t, 3, always(true), ready(3), true);
  // A link that is already up when the watch starts counts as one connect.
  EXPECT_EQ(healthy.connects, 1u);
  EXPECT_EQ(healthy.drops, 0u);
}

// The first half shows that the verdict time follows the injected timings: 1000 ms here instead of
// the default 60 s.
TEST(ActivationWatch, InjectedWindowAndAClockThatGoesBack) {
  update::WatchdogTimings t{100ms, 1000ms, 900ms, 50ms, 2};
  Verdict r = drive(
      t, 1, [](ms) { return true; }, [](ms) { return uint64_t{1}; }, true);
  EXPECT_EQ(r.outcome, Next::Confirm);
  EXPECT_EQ(r.at, 1000ms);

  // Starts at 10 s so that a sample taken 5 s earlier is still a positive time on the clock.
  update::WatchClock::time_point t0{10s};
  ActivationWatch w(t, 1, true, t0);
  EXPECT_EQ(w.sample(true, 1, t0 - 5s), Next::Tick);  // counts as no time passed
}

class WatchdogActions : public ::testing::Test {
 protected:
  // Writes an unconfirmed pointer with a previous generation and arms the watchdog for it. The arm
  // repeats the build id and activatedAt of the pointer, and these must agree or the actions stand
  // down.
  void SetUp() override {
    fs::create_directories(rd);
    prev.dir = "app-" + utest::hex_of('1');
    prev.buildId = utest::hex_of('1');
    prev.version = "2.0.60";
    p.active_app = {"app-" + utest::hex_of('2'), utest::hex_of('2'), "2.1.0", "a", ""};
    p.previous_app = prev;
    p.activatedAt = 1234;
    p.confirmed = false;
    ASSERT_TRUE(packs::write_pointer(rd, p));
    arm = {rd, p.active_app.buildId, 3, p.activatedAt};
  }
  rtest::TempDir t;
  fs::path rd = t.path() / "runtime";
  packs::PointerEntry prev;
  packs::RuntimePointer p;
  update::WatchdogArm arm;
};

TEST_F(WatchdogActions, ConfirmAndRollBackActOnlyOnTheArmedPointer) {
  update::confirm_generation(arm, 1, 0);
  auto now = packs::read_pointer(rd);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->confirmed);
  // Confirmed now: a late rollback does nothing.
  EXPECT_FALSE(update::roll_back_generation(arm));
  // The whole pointer is compared, so a refused rollback may not change a single field.
  EXPECT_EQ(packs::read_pointer(rd), now);

  // Another hot update moved the pointer on: neither verdict touches it.
  packs::RuntimePointer newer = p;
  // Only the time differs; the build id is the same and the pointer is still unconfirmed. The
  // build id alone therefore cannot identify an activation, because the same build may be
  // activated again.
  newer.activatedAt = 99999;
  ASSERT_TRUE(packs::write_pointer(rd, newer));
  update::confirm_generation(arm, 1, 0);
  EXPECT_FALSE(update::roll_back_generation(arm));
  EXPECT_EQ(packs::read_pointer(rd), newer);
}

TEST_F(WatchdogActions, RollBackSwitchesToThePreviousOrRemovesThePointer) {
  auto to = update::roll_back_generation(arm);
  ASSERT_TRUE(to);
  EXPECT_EQ(*to, "2.0.60");
  auto now = packs::read_pointer(rd);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->active_app, prev);
  // The restored generation is written as confirmed, which keeps a later rollback from acting on
  // it.
  EXPECT_TRUE(now->confirmed);
  ASSERT_TRUE(packs::take_rollback_notice(rd));

  // Without a previous generation the pointer goes and the embedded packs take over.
  p.previous_app.reset();
  // The first rollback replaced the pointer on disk, so the unconfirmed one has to be written
  // again, now without a previous entry.
  ASSERT_TRUE(packs::write_pointer(rd, p));
  auto embedded = packs::embedded_build_manifest();
  to = update::roll_back_generation(arm);
  ASSERT_TRUE(to);
  // The returned text is the version now in use; it is empty when this build embeds no packs or
  // their manifest cannot be read.
  EXPECT_EQ(*to, embedded && *embedded ? (*embedded)->version : "");
  EXPECT_FALSE(fs::exists(rd / "current.json"));
}

// This path takes only the runtime folder and no arm, so the confirmed flag in the pointer is what
// decides. That makes a second call harmless: the first one leaves a confirmed pointer.
TEST_F(WatchdogActions, AnUnconfirmedGenerationThatCannotLaunchIsRolledBack) {
  auto to = update::roll_back_unlaunchable(rd);
  ASSERT_TRUE(to);
  EXPECT_EQ(*to, "2.0.60");
  auto now = packs::read_pointer(rd);
  ASSERT_TRUE(now && now->confirmed);
  // A confirmed generation is left alone.
  EXPECT_FALSE(update::roll_back_unlaunchable(rd));
  EXPECT_EQ(packs::read_pointer(rd), now);
}

// The task itself on an io_context, its sleeps advancing a virtual clock.
struct VirtualTask {
  // Stands in for the engine and the clock. Tests set the fields before run and read the counters
  // afterwards; ready is 3 to match the launch number in the fixture's arm.
  update::WatchClock::time_point now{};
  bool connected = true;
  uint64_t ready = 3;
  bool shutting_down = false;
  bool probe_answers = true;
  int probes = 0, restarts = 0;

  // The lambdas capture this, so the object must outlive the task; run makes sure of it by
  // returning only when the io_context has no work left.
  update::WatchdogDeps deps() {
    update::WatchdogDeps d;
    d.connected = [this] { return connected; };
    d.ready_generation = [this] { return ready; };
    d.shutting_down = [this] { return shutting_down; };
    d.probe = [this](ms) -> boost::asio::awaitable<bool> {
      ++probes;
      co_return probe_answers;
    };
    d.restart_engine = [this]() -> boost::asio::awaitable<std::expected<nlohmann::json, std::string>> {
      ++restarts;
      co_return nlohmann::json{{"ok", true}};
    };
    // Moves the clock forward by d and finishes at once, so the full watch window passes without
    // real waiting.
    d.sleep = [this](ms d) -> boost::asio::awaitable<void> {
      now += d;
      co_return;
    };
    d.now = [this] { return now; };
    return d;
  }
  void run(update::WatchdogArm arm) {
    boost::asio::io_context io;
    // detached discards the task's result, so the tests judge it by the counters and the pointer
    // file.
    boost::asio::co_spawn(io, update::activation_watchdog(std::move(arm), deps()), boost::asio::detached);
    io.run();
  }
};

TEST_F(WatchdogActions, TheTaskConfirmsRollsBackAndRelaunchesOrStandsDown) {
  VirtualTask healthy;
  healthy.run(arm);
  EXPECT_EQ(healthy.probes, 1);
  EXPECT_EQ(healthy.restarts, 0);
  EXPECT_TRUE(packs::read_pointer(rd)->confirmed);

  // The healthy run confirmed the pointer, and a confirmed one would not be rolled back, so each
  // run begins by writing the unconfirmed pointer again.
  ASSERT_TRUE(packs::write_pointer(rd, p));
  VirtualTask silent;
  silent.probe_answers = false;
  silent.run(arm);
  EXPECT_EQ(silent.restarts, 1);
  EXPECT_EQ(packs::read_pointer(rd)->active_app, prev);

  ASSERT_TRUE(packs::write_pointer(rd, p));
  VirtualTask stopping;
  stopping.shutting_down = true;
  stopping.run(arm);
  // During shutdown the task neither probes nor restarts, and the pointer stays unconfirmed, so no
  // verdict is recorded for a launch that was cut short.
  EXPECT_EQ(stopping.probes + stopping.restarts, 0);
  EXPECT_EQ(packs::read_pointer(rd), p);
}

}  // namespace
