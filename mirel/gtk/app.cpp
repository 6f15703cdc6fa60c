// The application and its main loop: the task queue drained on GLib's loop, start-up
// of GTK, the default window icon, and the orderly end.
#include "gtk/gtk_app.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/icon.hpp"

namespace mirel::gtk {

std::string no_window(std::string_view label) { return fmt::format("no window labelled {}", label); }

GtkApp::GtkApp(AppConfig cfg)
    : App(std::move(cfg)),
      queue_(std::make_shared<detail::MainQueue>()),
      router_(config_, [this](std::string_view e, const json& p, std::string_view t) { emit(e, p, t); }),
      main_id_(std::this_thread::get_id()) {
  std::weak_ptr<detail::MainQueue> weak = queue_;
  queue_->set_wake([weak] {
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkApp::drain_queue, new std::weak_ptr<detail::MainQueue>(weak),
                    [](gpointer p) { delete static_cast<std::weak_ptr<detail::MainQueue>*>(p); });
  });
  loop_ = detail::GMainLoopPtr::adopt(g_main_loop_new(nullptr, FALSE));
  workers_ = g_thread_pool_new(&GtkApp::run_worker_job, nullptr, 2, FALSE, nullptr);
  load_default_icon();
}

GtkApp::~GtkApp() {
  shutting_down_ = true;
  while (!windows_.empty()) {
    GtkWin* w = windows_.begin()->second.get();
    gtk_widget_destroy(w->window);  // on_destroy removes it
  }
  g_thread_pool_free(workers_, FALSE, TRUE);  // finish the queued jobs, then stop
  queue_->drain();                            // their answers
  queue_->close();
  local_ctx_.reset();
  remote_ctx_.reset();
}

// Every window shows the application's icon, at the large icon size of the GTK theme.
// Decoding and scaling it takes several milliseconds, which a start would otherwise
// spend on the main thread before its first window: a worker does it.
void GtkApp::load_default_icon() {
  if (config_.icon_png.empty()) return;
  int w = 0, h = 0;
  int size = gtk_icon_size_lookup(GTK_ICON_SIZE_DIALOG, &w, &h) ? std::max(w, h) : 0;
  run_on_worker([this, png = config_.icon_png, size] {
    if (auto icon = detail::window_icon(png, size))
      queue_->push([this, icon = std::move(icon)] { use_default_icon(icon.get()); });
  });
}

// Windows made from now on take the default; those already made (realized without one)
// are given it.
void GtkApp::use_default_icon(GdkPixbuf* icon) {
  gtk_window_set_default_icon(icon);
  for (const auto& [label, w] : windows_) gtk_window_set_icon(GTK_WINDOW(w->window), icon);
}

void GtkApp::run_on_worker(std::function<void()> job) {
  g_thread_pool_push(workers_, new std::function<void()>(std::move(job)), nullptr);
}

void GtkApp::run_worker_job(gpointer data, gpointer) {
  std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
  (*job)();
}

int GtkApp::run(std::function<void()> on_ready) {
  if (on_ready) post(std::move(on_ready));
  if (!quitting_) g_main_loop_run(loop_.get());
  return exit_code_;
}

void GtkApp::quit(int code) {
  exit_code_ = code;
  quitting_ = true;
  g_main_loop_quit(loop_.get());
  // Also from inside the loop, in case it was only about to start.
  queue_->push([loop = loop_] { g_main_loop_quit(loop.get()); });
}

namespace {

// A task waiting for its time on GLib's loop. It holds the queue weakly: once the App
// is gone (its queue closed or freed) the task is dropped unrun.
struct DelayedTask {
  std::weak_ptr<detail::MainQueue> queue;
  std::function<void()> fn;
};

}  // namespace

void GtkApp::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto* task = new DelayedTask{queue_, std::move(fn)};
  auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT));
  // The default context is the one the main loop runs; attaching to it is thread-safe.
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, &GtkApp::queue_delayed, task,
                     [](gpointer p) { delete static_cast<DelayedTask*>(p); });
}

gboolean GtkApp::queue_delayed(gpointer data) {
  auto* task = static_cast<DelayedTask*>(data);
  // Through the queue, so it runs after the tasks posted before its time came.
  if (auto q = task->queue.lock()) q->push(std::move(task->fn));
  return G_SOURCE_REMOVE;
}

gboolean GtkApp::drain_queue(gpointer data) {
  if (auto q = static_cast<std::weak_ptr<detail::MainQueue>*>(data)->lock()) q->drain();
  return G_SOURCE_REMOVE;
}

}  // namespace mirel::gtk

namespace mirel {

std::unique_ptr<App> make_gtk_app(AppConfig cfg, int& argc, char**& argv) {
  // X11 by default (window positions, global grabs and capture need it); XWayland
  // serves it under Wayland. Set before GTK starts and before any thread exists.
  bool defaulted = false;
  if (!std::getenv("GDK_BACKEND")) {
    setenv("GDK_BACKEND", "x11", 0);
    defaulted = true;
  }
  if (!gtk_init_check(&argc, &argv)) {
    if (!defaulted) return nullptr;
    unsetenv("GDK_BACKEND");  // no X server: let GTK pick what the session offers
    if (!gtk_init_check(&argc, &argv)) return nullptr;
  }
  return std::make_unique<gtk::GtkApp>(std::move(cfg));
}

}  // namespace mirel
