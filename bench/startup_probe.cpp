// Launches a program and reports when its page's green mark (a 48 px square of #00c853)
// first shows on the X screen, polling the root window with xcb GetImage every few
// milliseconds. Optionally reads a folder's files into the page cache first (warm start)
// or evicts them from it (cold start), and measures the memory of the program's whole process tree. Ends the whole
// tree before it returns, and gives up with a clear error after a time limit.
//
// Usage: bench_startup_probe [--timeout S] [--prewarm DIR]... [--evict DIR]... [--memory] -- program [args...]
// Prints one JSON line on standard output:
//   {"seconds":..., "evicted_files":..., "evicted_bytes":..., "resident_after_evict":...,
//    "memory": {"main": {...}, "webkit": {...}, "other": {...}, "procs": [...]}}
// where each memory figure holds "rss", "pss" and "private" in KiB (from smaps_rollup).
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

enum class Mark { none, green, red };

// 32-bit BGRX pixels; 16 pixels of the colour in a row, twice 8 rows apart.
Mark find_mark(const uint8_t* px, int w, int h) {
  auto is = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    const uint8_t* p = px + (static_cast<size_t>(y) * w + x) * 4;
    return p[0] == b && p[1] == g && p[2] == r;
  };
  auto square = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    return is(x, y, r, g, b) && is(x + 15, y, r, g, b) && is(x, y + 8, r, g, b) && is(x + 15, y + 8, r, g, b);
  };
  for (int y = 0; y + 8 < h; y += 4)
    for (int x = 0; x + 16 < w; x += 8) {
      if (square(x, y, 0x00, 0xC8, 0x53)) return Mark::green;
      if (square(x, y, 0xD5, 0x00, 0x00)) return Mark::red;
    }
  return Mark::none;
}

// ---- page cache -----------------------------------------------------------------------

struct Evicted {
  long files = 0;
  long long bytes = 0;
  long long resident_after = 0;
};
Evicted g_evicted;

long long resident_bytes(int fd, off_t size) {
  if (size <= 0) return 0;
  void* m = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> vec((static_cast<size_t>(size) + page - 1) / page);
  long long n = 0;
  if (mincore(m, static_cast<size_t>(size), vec.data()) == 0)
    for (unsigned char v : vec) n += (v & 1) ? page : 0;
  munmap(m, static_cast<size_t>(size));
  return n;
}

// Drops one file's cached pages: only this file's pages, so no other process's cache is
// touched. Written-back first, since dirty pages cannot be dropped.
int evict_one(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  fdatasync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  g_evicted.files++;
  g_evicted.bytes += st->st_size;
  g_evicted.resident_after += resident_bytes(fd, st->st_size);
  close(fd);
  return 0;
}

// Reads one file whole, so its pages are in the cache (warm start).
int prewarm_one(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type != FTW_F || !S_ISREG(st->st_mode)) return 0;
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  static char buf[1 << 16];
  while (read(fd, buf, sizeof buf) > 0) {
  }
  close(fd);
  return 0;
}

// ---- process tree ---------------------------------------------------------------------

std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(read_text(t.path().string() + "/children"));
    pid_t c;
    while (in >> c) out.push_back(c);
  }
  return out;
}

std::vector<pid_t> tree_of(pid_t root) {
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (pid_t c : children_of(out[i])) out.push_back(c);
  return out;
}

struct Mem {
  long rss = 0, pss = 0, priv = 0;
  void add(const Mem& o) {
    rss += o.rss;
    pss += o.pss;
    priv += o.priv;
  }
};

Mem smaps_rollup(pid_t pid) {
  Mem m;
  std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string line;
  while (std::getline(in, line)) {  // "Rss:   1234 kB" lines after the range line
    std::istringstream fields(line);
    std::string key;
    long kb = 0;
    if (!(fields >> key >> kb)) continue;
    if (key == "Rss:") m.rss = kb;
    else if (key == "Pss:") m.pss = kb;
    else if (key == "Private_Clean:" || key == "Private_Dirty:") m.priv += kb;
  }
  return m;
}

std::string comm_of(pid_t pid) {
  std::string c = read_text("/proc/" + std::to_string(pid) + "/comm");
  while (!c.empty() && (c.back() == '\n' || c.back() == ' ')) c.pop_back();
  return c;
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    if (static_cast<unsigned char>(ch) >= 0x20) out += ch;
  }
  return out + "\"";
}

std::string mem_json(const Mem& m) {
  return "{\"rss\":" + std::to_string(m.rss) + ",\"pss\":" + std::to_string(m.pss) +
         ",\"private\":" + std::to_string(m.priv) + "}";
}

// Where the main process's private memory lies, in KiB, by kind of mapping: the program's
// own file, libcrypto, the other libraries and files, the heap, anonymous memory (thread
// stacks, malloc arenas, other mappings); and its thread count.
std::string main_parts_json(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink(proc + "/exe", ec).string();
  std::map<std::string, long> parts{{"exe", 0}, {"libcrypto", 0}, {"libs", 0}, {"heap", 0}, {"anon", 0}};
  std::istringstream in(read_text(proc + "/smaps"));
  std::string line, kind = "anon";
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string first;
    f >> first;
    if (!first.empty() && first.back() != ':') {  // a mapping's header: range perms offset dev inode [path]
      std::string perms, offset, dev, inode, path;
      f >> perms >> offset >> dev >> inode;
      std::getline(f >> std::ws, path);
      if (path.empty() || path.rfind("[stack", 0) == 0) kind = "anon";
      else if (path == "[heap]") kind = "heap";
      else if (path == exe) kind = "exe";
      else if (path.find("libcrypto") != std::string::npos) kind = "libcrypto";
      else if (path[0] == '/') kind = "libs";
      else kind = "anon";
      continue;
    }
    long kb = 0;
    if ((first == "Private_Clean:" || first == "Private_Dirty:") && (f >> kb)) parts[kind] += kb;
  }
  long threads = 0;
  std::istringstream st(read_text(proc + "/status"));
  while (std::getline(st, line))
    if (line.rfind("Threads:", 0) == 0) threads = std::atol(line.c_str() + 8);
  std::string out = "{";
  for (const auto& [k, v] : parts) out += "\"" + k + "\":" + std::to_string(v) + ",";
  return out + "\"threads\":" + std::to_string(threads) + "}";
}

// Main process, WebKit's helper processes, and everything else below the main process
// (a shell's job keeper and engine, for instance).
std::string memory_json(pid_t root) {
  Mem main, webkit, other;
  std::string procs;
  for (pid_t p : tree_of(root)) {
    Mem m = smaps_rollup(p);
    std::string comm = comm_of(p);
    if (p == root) main.add(m);
    else if (comm.rfind("WebKit", 0) == 0) webkit.add(m);
    else other.add(m);
    if (!procs.empty()) procs += ",";
    procs += "{\"comm\":" + json_text(comm) + ",\"main\":" + (p == root ? "true" : "false") +
             ",\"mem\":" + mem_json(m) + "}";
  }
  return "{\"main\":" + mem_json(main) + ",\"main_parts\":" + main_parts_json(root) +
         ",\"webkit\":" + mem_json(webkit) + ",\"other\":" + mem_json(other) + ",\"procs\":[" + procs + "]}";
}

// Every process this probe is the ancestor of (it is their subreaper).
std::vector<pid_t> all_descendants() {
  std::vector<pid_t> t = tree_of(getpid());
  t.erase(t.begin());
  return t;
}

// Ends the program and everything it started, and reaps them. False when something
// outlived SIGKILL and the limit.
bool end_tree(pid_t pgid) {
  auto signal_all = [&](int sig) {
    kill(-pgid, sig);
    for (pid_t p : all_descendants()) kill(p, sig);
  };
  auto reap_until = [](Clock::time_point deadline) {
    for (;;) {
      pid_t r;
      while ((r = waitpid(-1, nullptr, WNOHANG)) > 0) {
      }
      if (r < 0 && errno == ECHILD) return true;  // orphans come to this probe: none is left
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  };
  signal_all(SIGTERM);
  if (reap_until(Clock::now() + 10s)) return true;
  signal_all(SIGKILL);
  return reap_until(Clock::now() + 10s);
}

}  // namespace

int main(int argc, char** argv) {
  double timeout = 60;
  bool memory = false;
  std::vector<std::string> evict, prewarm;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--timeout" && i + 1 < argc) timeout = std::atof(argv[++i]);
    else if (a == "--evict" && i + 1 < argc) evict.push_back(argv[++i]);
    else if (a == "--prewarm" && i + 1 < argc) prewarm.push_back(argv[++i]);
    else if (a == "--memory") memory = true;
    else {
      std::fprintf(stderr, "startup probe: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (i >= argc) {
    std::fprintf(stderr,
                 "usage: %s [--timeout S] [--prewarm DIR]... [--evict DIR]... [--memory] -- program [args...]\n",
                 argv[0]);
    return 2;
  }
  char** prog = argv + i;

  for (const auto& d : prewarm)
    if (nftw(d.c_str(), prewarm_one, 64, FTW_PHYS) != 0) {
      std::fprintf(stderr, "startup probe: cannot walk %s: %s\n", d.c_str(), std::strerror(errno));
      return 2;
    }
  for (const auto& d : evict)
    if (nftw(d.c_str(), evict_one, 64, FTW_PHYS) != 0) {
      std::fprintf(stderr, "startup probe: cannot walk %s: %s\n", d.c_str(), std::strerror(errno));
      return 2;
    }

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "startup probe: cannot open the X display\n");
    return 2;
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(prog[0], prog);
    _exit(127);
  }
  setpgid(pid, pid);

  std::string failure;
  const auto deadline = t0 + std::chrono::duration<double>(timeout);
  for (;;) {
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      failure = WIFEXITED(st) ? "the program ended with status " + std::to_string(WEXITSTATUS(st))
                              : "the program was killed by signal " + std::to_string(WTERMSIG(st));
      break;
    }
    auto ck = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, s->root, 0, 0, s->width_in_pixels, s->height_in_pixels, ~0u);
    xcb_get_image_reply_t* r = xcb_get_image_reply(c, ck, nullptr);
    Mark mark = r ? find_mark(xcb_get_image_data(r), s->width_in_pixels, s->height_in_pixels) : Mark::none;
    free(r);
    if (mark == Mark::green) break;
    if (mark == Mark::red) {
      failure = "the page painted its failure mark (red)";
      break;
    }
    if (Clock::now() > deadline) {
      failure = "no green mark within " + std::to_string(static_cast<int>(timeout)) + " s";
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();

  std::string mem;
  if (failure.empty() && memory) {
    // The same moment on both sides: a second after the mark, once loading has settled.
    std::this_thread::sleep_for(1s);
    mem = memory_json(pid);
  }
  bool ended = end_tree(pid);
  xcb_disconnect(c);
  if (!failure.empty()) {
    std::fprintf(stderr, "startup probe: %s: %s\n", prog[0], failure.c_str());
    return 1;
  }
  if (!ended) {
    std::fprintf(stderr, "startup probe: %s: processes outlived SIGKILL\n", prog[0]);
    return 1;
  }
  std::printf("{\"seconds\":%.4f,\"evicted_files\":%ld,\"evicted_bytes\":%lld,\"resident_after_evict\":%lld%s%s}\n",
              secs, g_evicted.files, g_evicted.bytes, g_evicted.resident_after,
              mem.empty() ? "" : ",\"memory\":", mem.c_str());
  return 0;
}
