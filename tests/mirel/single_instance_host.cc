// Test host for the single-instance hand-off. It starts like the shell does: a
// later start hands its arguments and folder over and ends with 0; the running
// instance feeds each hand-off to the shell's second-instance handler on its main
// thread and prints what happens, one line each, on standard output:
//   "ready"                     the instance listens
//   "window <op>"               unminimize / show / focus of the main window
//   "frame <json>"              a frame sent towards the engine
//   "exit requested"            the dispatcher's app.quit asked the app to exit
//   "quit task done"            one quit task has finished
//   "quit: no instance"         a --quit start found no instance
// The instance runs until it is sent SIGTERM.
// Environment: SI_HOST_ID (identifier), SI_HOST_CONNECT_MS, SI_HOST_REPLY_MS.
// Exit codes: 0 handed over (or --quit without instance), 3 an instance runs but
// could not be reached, 4 the single-instance service is unavailable.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <mirel/single_instance.hpp>

#include "app/second_instance.hpp"
#include "core/shell_log.hpp"

namespace si = mirel::single_instance;
using namespace dravik;

namespace {

struct MainQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  void post(std::function<void()> fn) {
    {
      std::lock_guard g(mu);
      tasks.push_back(std::move(fn));
    }
    cv.notify_one();
  }
  [[noreturn]] void run() {
    for (;;) {
      std::unique_lock g(mu);
      cv.wait(g, [&] { return !tasks.empty(); });
      auto fn = std::move(tasks.front());
      tasks.pop_front();
      g.unlock();
      fn();
    }
  }
};

std::chrono::milliseconds env_ms(const char* name, std::chrono::milliseconds dflt) {
  const char* v = std::getenv(name);
  return v && *v ? std::chrono::milliseconds(std::atoll(v)) : dflt;
}

std::expected<void, std::string> window_op(const char* op) {
  console_line("window {}", op);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  bool quit = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--quit") == 0) quit = true;

  const char* id = std::getenv("SI_HOST_ID");
  si::Options opts;
  opts.connect_timeout = env_ms("SI_HOST_CONNECT_MS", opts.connect_timeout);
  opts.reply_timeout = env_ms("SI_HOST_REPLY_MS", opts.reply_timeout);
  opts.log = [](std::string_view line) { console_err_line("[main] {}", line); };

  auto r = si::acquire_or_forward(id ? id : "si-host", std::vector<std::string>(argv, argv + argc),
                                  si::current_dir_text(), opts);
  if (!r) {
    console_err_line("[main] single instance: {}", r.error().text);
    return r.error().instance_running ? 3 : 4;
  }
  if (r->role == si::Role::Forwarded) return 0;
  if (quit) {
    console_line("quit: no instance");
    return 0;
  }

  static MainQueue main_queue;
  // The quit tasks' threads; started from the main queue only, they live as long as the host.
  static std::vector<std::jthread> quit_tasks;
  static SecondInstanceHooks hooks;
  hooks.send_frame = [](const nlohmann::json& f) -> std::expected<void, std::string> {
    console_line("frame {}", f.dump());
    return {};
  };
  hooks.bridge_command = default_bridge_command_hook([] { console_line("exit requested"); });
  hooks.spawn = [](std::function<void()> task) {
    quit_tasks.emplace_back([task = std::move(task)] {
      task();
      console_line("quit task done");
    });
  };
  static MainWindowOps ops{
      [] { return true; },
      [] { return window_op("unminimize"); },
      [] { return window_op("show"); },
      [] { return window_op("focus"); },
  };
  r->listener->start([](std::function<void()> fn) { main_queue.post(std::move(fn)); },
                     [](si::Message m) { handle_second_instance(hooks, ops, m.argv, m.cwd); });
  console_line("ready");
  main_queue.run();
}
