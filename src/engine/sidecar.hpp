// The engine supervisor's preferences that other modules read.
#pragma once

namespace dravik {

// window-preferences.json's "closeBehavior" == "quit" answers false (close quits);
// everything else, every failure included, answers true (hide to the tray).
bool close_to_tray_enabled();

}  // namespace dravik
