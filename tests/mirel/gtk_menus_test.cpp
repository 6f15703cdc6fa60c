// The application-wide menu bar on the real backend: it goes above the content of the
// framed windows it applies to (later ones included), never into a frameless one, keeps
// working beside a window's tabs, and reports activated items to the one click handler.
// Runs only when MIREL_GTK_SMOKE=1 (tests/e2e/mirel_gtk.sh starts it under Xvfb).
#include <gtest/gtest.h>

#include <cstdlib>

#include <gtk/gtk.h>

#include <mirel/menu.hpp>
#include <mirel/tabs.hpp>

#include "gtk/gtk_native.hpp"
#include "gtk_app_fixture.hpp"

namespace mirel::test {
namespace {

// The menu bar above a window's content, or nullptr.
GtkWidget* bar_of(App& app, const char* label) {
  auto n = gtk::native_window(app, label);
  if (!n) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(n->window));
  if (!child || !GTK_IS_BOX(child)) return nullptr;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(child));
  GtkWidget* first = kids ? GTK_WIDGET(kids->data) : nullptr;
  g_list_free(kids);
  return first && GTK_IS_MENU_BAR(first) ? first : nullptr;
}

std::vector<std::string> bar_labels(GtkWidget* bar) {
  std::vector<std::string> out;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* k = kids; k; k = k->next) out.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(k->data)));
  g_list_free(kids);
  return out;
}

TEST(mirelGtkMenus, AppMenuBar) {
  if (!std::getenv("MIREL_GTK_SMOKE")) GTEST_SKIP() << "runs under tests/e2e/mirel_gtk.sh";
  AppConfig cfg;
  cfg.identifier = "com.example.menus";
  auto app = make_test_gtk_app(cfg, "gtk_menus_test");
  ASSERT_TRUE(app);
  auto menus = make_gtk_menus(*app);
  auto tabs = make_gtk_tabs(*app);
  std::vector<std::string> clicks;
  menus->set_click_handler([&](const std::string& id) { clicks.push_back(id); });
  auto window = [&](const char* label, bool frame) {
    WindowOptions o;
    o.label = label;
    o.url = "about:blank";
    o.decorations = frame;
    EXPECT_TRUE(app->create_window(o));
  };
  auto check = [&] {
    window("w1", true);
    window("main", false);
    Menu menu{{MenuItem::Kind::Item, "m1:1", "File_1", true, {}},
              {MenuItem::Kind::Submenu, "m1:2", "More", true, {{MenuItem::Kind::Item, "m1:2:5", "Child", true, {}}}}};
    ASSERT_TRUE(menus->set_app_menu(menu, [](std::string_view l) { return l.starts_with("w"); }));
    GtkWidget* bar = bar_of(*app, "w1");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar_labels(bar), (std::vector<std::string>{"File_1", "More"}));
    EXPECT_EQ(bar_of(*app, "main"), nullptr);  // frameless
    window("w2", true);                        // made later: it gets the bar too
    EXPECT_NE(bar_of(*app, "w2"), nullptr);
    // A tab beside the bar: the webview moves into the tab layer below the bar.
    TabOptions t;
    t.label = "docs--w1";
    t.host = "w1";
    ASSERT_TRUE(tabs->create(t, {}));
    EXPECT_NE(bar_of(*app, "w1"), nullptr);
    // A second menu replaces the first, and an item reports its id.
    ASSERT_TRUE(menus->set_app_menu({{MenuItem::Kind::Item, "m2:7", "Quit", true, {}}},
                                    [](std::string_view l) { return l.starts_with("w"); }));
    bar = bar_of(*app, "w1");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar_labels(bar), (std::vector<std::string>{"Quit"}));
    GList* kids = gtk_container_get_children(GTK_CONTAINER(bar));
    gtk_menu_item_activate(GTK_MENU_ITEM(kids->data));
    g_list_free(kids);
    EXPECT_EQ(clicks, (std::vector<std::string>{"m2:7"}));
  };
  app->run([&] {
    check();  // its assertions return early; the loop ends either way
    app->quit(0);
  });
}

}  // namespace
}  // namespace mirel::test
