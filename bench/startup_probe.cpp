// Launches a program and reports, in seconds, when its page's green mark (a 48 px
// square of #00c853) first shows on the X screen, and the process's RSS then.
// Polls the root window with xcb GetImage every few milliseconds.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "../tests/support/support.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

static bool has_mark(const uint8_t* px, int w, int h) {
  // 32-bit BGRX pixels; look for 16 green pixels in a row, twice 8 rows apart.
  auto green = [&](int x, int y) {
    const uint8_t* p = px + (static_cast<size_t>(y) * w + x) * 4;
    return p[0] == 0x53 && p[1] == 0xC8 && p[2] == 0x00;
  };
  for (int y = 0; y + 8 < h; y += 4)
    for (int x = 0; x + 16 < w; x += 8)
      if (green(x, y) && green(x + 15, y) && green(x, y + 8) && green(x + 15, y + 8)) return true;
  return false;
}

static long rss_kb(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s program [args...]\n", argv[0]);
    return 2;
  }
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) return 2;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto t0 = std::chrono::steady_clock::now();
  using dravik::testsupport::Stdio;
  dravik::testsupport::Child program(std::vector<std::string>(argv + 1, argv + argc),
                                     dravik::testsupport::ChildOptions{{}, Stdio::Inherit, Stdio::Null, Stdio::Null});
  const pid_t pid = program.pid();
  for (;;) {
    if (program.try_wait()) {
      std::fprintf(stderr, "the program ended\n");
      return 1;
    }
    auto ck = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, s->width_in_pixels, s->height_in_pixels, ~0u);
    xcb_get_image_reply_t* r = xcb_get_image_reply(c, ck, nullptr);
    bool found = r && has_mark(xcb_get_image_data(r), s->width_in_pixels, s->height_in_pixels);
    free(r);
    if (found) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long rss = rss_kb(pid);
  kill(pid, SIGTERM);
  program.wait();
  std::printf("%.4f %ld\n", secs, rss);
  xcb_disconnect(c);
  return 0;
}
