// Start-up failures the user must see, and the crash line of the default shell.log.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>

#include <mirel/headless.hpp>
#include <mirel/paths.hpp>

#include "app/context.hpp"

#include "core/shell_state.hpp"
#include "core/io_pool.hpp"
#include "core/shell_log.hpp"
#include "app/splash.hpp"
#include "app/startup.hpp"
#include "bridge/bridge.hpp"
#include "kernel/kernel_host.hpp"

using namespace dravik;
using nlohmann::json;

namespace {

// A file that can't be opened gives an empty string, so a log that was never written shows up as a
// failed match in the caller.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The failure records the start-up task showed on the splash.
std::vector<json> splash_errors(mirel::HeadlessApp& app) {
  std::vector<json> out;
  const std::string pre = "window.__dravikBoot && window.__dravikBoot(";
  for (auto& c : app.calls_of("eval")) {
    if (c.label != "splash") continue;
    auto s = c.data.get<std::string>();
    if (s.rfind(pre, 0) != 0) continue;
    // Cuts off the 43-character prefix and the last two characters, the call's closing part,
    // leaving only the JSON argument: a 60-character script yields 15 characters to parse.
    auto j = json::parse(s.substr(pre.size(), s.size() - pre.size() - 2));
    if (j.value("phase", "") == "error") out.push_back(j);
  }
  return out;
}

// The error from start_cli_kernel goes back through start_kernel to startup_task, and is then
// looked for in the script calls recorded for the splash window.
TEST(HardeningStartup, CliOnlyStoreFailureIsShownOnTheSplash) {
  auto app = mirel::make_headless_app({});
  IoPool pool{2, 2};
  auto b = std::make_shared<Bridge>("");
  KernelSlot kernel;
  set_app_handle(*b, *app);
  open_splash(*app, true);
  app->pump();

  // A store file that is not a database.
  auto dir = std::filesystem::path(::testing::TempDir()) / ("cli-bad-store-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so all 4096 bytes are on disk before
  // the kernel opens the file. They lack the header every SQLite database starts with.
  std::ofstream(dir / "runtime.sqlite") << std::string(4096, 'x');

  StartupDeps d;
  // This step and the sidecar below return errors, so a CLI-only start that depended on either
  // could not pass the hint check.
  d.prepare = [] { return std::expected<void, std::string>(std::unexpected("must not run")); };
  d.spawn_sidecar = [](const std::string&, int) -> std::expected<void, std::string> {
    return std::unexpected(std::string("must not run"));
  };
  d.app_data_dir = [dir] { return std::expected<std::filesystem::path, std::string>(dir); };
  d.runtime_dir = [] { return std::expected<std::filesystem::path, std::string>(std::unexpected("none")); };
  RuntimeEventForwarder events;
  d.start_kernel = [&pool, &kernel, &events](const std::filesystem::path& data) -> std::expected<void, std::string> {
    rt::KernelEnv env{pool.executor(), pool.blocking_pool().get_executor(), {}};
    auto r = start_cli_kernel(kernel, data, std::move(env), events, [](std::vector<nlohmann::json>) {});
    if (!r) return std::unexpected(r.error());
    return {};
  };
  ::setenv("DRAVIK_CLI_ONLY", "1", 1);
  // Atomic because the completion handler runs on a pool thread while the main thread polls it.
  std::atomic<bool> done{false};
  asio::co_spawn(pool.executor(), startup_task(b->state, b, pool, "tok-en", std::move(d)),
                 [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(app->pump_until([&] { return done.load(); }, std::chrono::seconds(20)));
  ::unsetenv("DRAVIK_CLI_ONLY");
  // Waited for separately, so the test doesn't assume the error script is already recorded when
  // the task ends.
  ASSERT_TRUE(app->pump_until([&] { return !splash_errors(*app).empty(); }, std::chrono::seconds(20)));

  auto errors = splash_errors(*app);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["label"], "启动失败");
  const std::string hint = errors[0]["hint"];
  EXPECT_TRUE(hint.starts_with("CLI-only 内核初始化失败: ")) << hint;
  EXPECT_NE(hint.find("runtime.sqlite 打开失败"), std::string::npos) << hint;
  EXPECT_TRUE(app->has_window("splash"));
  EXPECT_FALSE(b->state->engine_ready.load());
  // The workers must be finished before the folder goes and before the bridge, kernel and events
  // are destroyed, which happens ahead of the pool, declared first.
  pool.stop();
  pool.join();
  std::filesystem::remove_all(dir);
}

// A crash signal in a process that logs to the default place: the fixed line, with its
// time stamp, lands in shell.log before the signal takes the process down.
TEST(HardeningShellLog, CrashSignalWritesItsLineToTheDefaultLog) {
  auto home = std::filesystem::path(::testing::TempDir()) / ("crash-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("DRAVIK_SHELL_LOG_FILE");
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    // No core file is left behind by the deliberate crash.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    // Installed after the environment is set, so the default log path falls under the test's own
    // home.
    install_panic_logger();
    ::raise(SIGSEGV);
    // Reached only if the signal didn't kill the child; a normal exit then fails the WIFSIGNALED
    // check.
    _exit(7);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);

  ::unsetenv("DRAVIK_SHELL_LOG_FILE");
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);
  // The parent now has the same XDG_DATA_HOME as the child had, so both resolve the same folder.
  auto base = mirel::paths::local_data_dir(dravik::kIdentifier);
  ASSERT_TRUE(base);
  std::string text = read_text(*base / "logs" / "shell.log");
  static const std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] PANIC fatal signal \| at <signal>\n)");
  // The match covers the whole file, so a second line or a missing newline fails too.
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  std::filesystem::remove_all(home);
}

}  // namespace
