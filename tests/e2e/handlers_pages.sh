#!/usr/bin/env bash
# The engine's window, evaluation and tab methods on the GTK backend under Xvfb.
set -euo pipefail
build=${1:?usage: handlers_pages.sh <build folder>}
HANDLERS_GTK_E2E=1 bash "$(dirname "$0")/lib/gtest_under_x.sh" "$build/tests/test_src" 'HandlersGtkPages.*'
