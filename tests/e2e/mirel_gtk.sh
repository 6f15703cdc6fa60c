#!/usr/bin/env bash
# The GTK/WebKitGTK backend under Xvfb: a page served from the app scheme talks to the
# shell (commands, events, a shell scheme, module scripts and workers); the menu bar;
# events under a flood.
set -euo pipefail
build=${1:?usage: mirel_gtk.sh <build folder>}
MIREL_GTK_SMOKE=1 bash "$(dirname "$0")/lib/gtest_under_x.sh" "$build/tests/test_mirel" 'mirelGtkSmoke.*'
# The application-wide menu bar in windows of their own, in a program of its own.
MIREL_GTK_SMOKE=1 bash "$(dirname "$0")/lib/gtest_under_x.sh" "$build/tests/test_mirel" 'mirelGtkMenus.*'
# Events to a page under a flood: all of them, in order, gathered while the page is busy.
MIREL_GTK_SMOKE=1 bash "$(dirname "$0")/lib/gtest_under_x.sh" "$build/tests/test_mirel" 'mirelGtkEvents.*'
