// The start-up hook: what runs once, on the main thread, when the event loop starts.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <mirel/app.hpp>

namespace dravik {

inline constexpr const char* kBuildIdUnknown = "<运行时未就绪>";

// The runtime folder as the start line sees it: DRAVIK_RUNTIME_DIR when valid UTF-8
// (even empty), else <local data>/runtime; none without either.
std::optional<std::filesystem::path> start_line_runtime_dir();
// The first "app-*" folder whose ".ready" holds its own name, or "<运行时未就绪>".
std::string find_build_id(const std::optional<std::filesystem::path>& runtime_dir);

// The main window's options: label "main", index.html, hidden at creation, the shell's
// browser arguments and one initialisation script: the preferences seeding (when
// given), the console mirror, the preload script and the context-menu guard.
mirel::WindowOptions main_window_options(bool dark, const std::string& preload, const std::string& seeding = {});

// The start line of shell.log, and the two lines of a --quit start that found no instance.
void write_start_line(const std::string& version);
void log_quit_without_instance();

// "--quit" among the arguments after the program path.
bool quit_requested(int argc, char** argv);

// init_shell: start line, the --quit short cut (`quit`: the command line held
// "--quit"), the splash, the main window. Returns an error text. `after_start_line` runs
// once the start line is written, before the windows are made (unless --quit ended the
// start). `dark` answers whether the splash is dark; `make_main` builds the main window.
std::optional<std::string> init_shell(mirel::App& app, bool quit, const std::function<void()>& after_start_line,
                                      const std::function<bool()>& dark,
                                      const std::function<std::optional<std::string>()>& make_main);

}  // namespace dravik
