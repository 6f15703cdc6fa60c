// The offline pack folder picker: the dialog runs on the main thread while the
// blocking caller waits for the user's answer.
#include <gtest/gtest.h>

#include <future>

#include <mirel/headless.hpp>

#include "bridge/bridge_commands.hpp"

using namespace dravik;

TEST(OfflinePackPicker, WaitsForTheUsersAnswerFromAnotherThread) {
  auto app = mirel::make_headless_app({});
  std::string asked;
  app->set_folder_responder([&](std::string_view title) -> std::optional<std::string> {
    asked = title;
    return "/media/usb/packs";
  });
  auto picked = std::async(std::launch::async, [&] { return pick_offline_pack_dir(*app); });
  ASSERT_TRUE(app->pump_until([&] { return picked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(picked.get(), std::filesystem::path("/media/usb/packs"));
  EXPECT_EQ(asked, "选择运行时离线包目录（内含 runtime-node / runtime-app 的 .tar.xz 包）");

  // Cancelled: nothing.
  app->set_folder_responder(nullptr);
  auto cancelled = std::async(std::launch::async, [&] { return pick_offline_pack_dir(*app); });
  ASSERT_TRUE(
      app->pump_until([&] { return cancelled.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(cancelled.get(), std::nullopt);
}
