#include "shell_log.hpp"

int main(int argc, char** argv) {
  dravik::install_panic_logger();
  return 0;
}
