// The GTK App of a test program: GTK started with the program's name as its only argument.
#pragma once

#include <memory>
#include <string>

#include <mirel/app.hpp>

namespace mirel::test {

// Call before any other thread exists (GTK's own rule for its start).
inline std::unique_ptr<App> make_test_gtk_app(AppConfig cfg, const char* program) {
  std::string arg0 = program;
  char* argv_store[] = {arg0.data(), nullptr};
  int argc = 1;
  char** argv = argv_store;
  return make_gtk_app(std::move(cfg), argc, argv);
}

}  // namespace mirel::test
