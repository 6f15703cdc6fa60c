// Desktop notifications through the session's notification server
// (org.freedesktop.Notifications). Methods run on the main thread; nothing waits: the
// outcome arrives later, on the main thread. Every bus call has a time-out.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <mirel/app.hpp>

namespace mirel {

struct Notification {
  std::string app_name;
  std::string title;
  std::string body;        // plain text; escaped for servers that read markup
  std::string image_path;  // empty: none
  bool silent = false;     // the suppress-sound hint
  bool never_expire = false;
};

// A rectangle in logical pixels.
struct Area {
  double x = 0, y = 0, width = 0, height = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  using Done = std::function<void(std::expected<void, std::string>)>;
  // Hands the notification to the server; done gets "shown" or the failure (no
  // server, a bus error, the time-out).
  virtual void show(Notification n, Done done) = 0;
  // The primary monitor's work area, for a notification card of the application's own.
  virtual std::optional<Area> primary_work_area() = 0;
};

std::unique_ptr<Notifier> make_gtk_notifier(App& app);

// The headless backend: records what was shown; a test decides whether a server runs.
class HeadlessNotifier final : public Notifier {
 public:
  std::vector<Notification> shown() const;
  void set_server(bool on) { server_ = on; }
  void set_work_area(std::optional<Area> a) { area_ = a; }

  void show(Notification n, Done done) override;
  std::optional<Area> primary_work_area() override { return area_; }

 private:
  mutable std::mutex m_;
  std::vector<Notification> shown_;
  bool server_ = true;
  std::optional<Area> area_ = Area{0, 0, 1280, 800};
};

}  // namespace mirel
