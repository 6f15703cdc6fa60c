#!/usr/bin/env bash
# The renderer preload script in a real WebKitGTK window under Xvfb against the sample
# engine: the stand-in front-end's IPC page invokes, sends and listens through the page
# API objects, and the engine hears its load and pagehide messages.
set -euo pipefail
build=${1:?usage: preload_pages.sh <build folder>}
PRELOAD_GTK_E2E=1 bash "$(dirname "$0")/lib/gtest_under_x.sh" "$build/tests/test_preload" 'PreloadGtkPages.*'
