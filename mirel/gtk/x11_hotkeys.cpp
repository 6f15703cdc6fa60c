// Hot keys on X11: passive key grabs on the root window over a connection of this
// thread's own, one grab per state of Caps Lock and Num Lock. XKB's detectable
// auto-repeat turns a held key into presses without releases, so one press is
// reported until the key goes up.
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// xkb.h names a field `explicit`: renamed while it is read.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <mirel/shortcuts.hpp>

namespace mirel {

namespace {

// The ranges follow the order of HotKeyKey: values 0 to 25 are letters, 26 to 35 digits, 36 to 47
// F1 to F12, so reordering the enum breaks them. Value 2 gives 'c' and value 30 gives '0' + 4,
// which is '4'. Characters can be returned as they are because Latin-1 keysyms equal the character
// codes.
uint32_t keysym_of(HotKeyKey k) {
  auto v = static_cast<uint8_t>(k);
  if (v < 26) return 'a' + v;
  if (v < 36) return '0' + (v - 26);
  if (v < 48) return 0xffbe + (v - 36);  // F1..F12
  switch (k) {
    case HotKeyKey::Up:
      return 0xff52;
    case HotKeyKey::Down:
      return 0xff54;
    case HotKeyKey::Left:
      return 0xff51;
    case HotKeyKey::Right:
      return 0xff53;
    case HotKeyKey::Home:
      return 0xff50;
    case HotKeyKey::End:
      return 0xff57;
    case HotKeyKey::PageUp:
      return 0xff55;
    case HotKeyKey::PageDown:
      return 0xff56;
    case HotKeyKey::Insert:
      return 0xff63;
    case HotKeyKey::Delete:
      return 0xffff;
    case HotKeyKey::Backspace:
      return 0xff08;
    case HotKeyKey::Tab:
      return 0xff09;
    case HotKeyKey::Enter:
      return 0xff0d;
    case HotKeyKey::Escape:
      return 0xff1b;
    case HotKeyKey::Space:
      return 0x20;
    case HotKeyKey::CapsLock:
      return 0xffe5;
    case HotKeyKey::Minus:
      return 0x2d;
    case HotKeyKey::Equal:
      return 0x3d;
    case HotKeyKey::Comma:
      return 0x2c;
    case HotKeyKey::Period:
      return 0x2e;
    case HotKeyKey::Slash:
      return 0x2f;
    case HotKeyKey::Semicolon:
      return 0x3b;
    case HotKeyKey::Quote:
      return 0x27;
    case HotKeyKey::Backquote:
      return 0x60;
    case HotKeyKey::Backslash:
      return 0x5c;
    case HotKeyKey::BracketLeft:
      return 0x5b;
    case HotKeyKey::BracketRight:
      return 0x5d;
    default:
      return 0;
  }
}

// The modifiers that tell hot keys apart. Caps Lock and Num Lock are left out so that a press
// matches whatever their state: Control with Caps Lock on arrives as 0x06, and masking with 0x4d
// leaves 0x04.
constexpr uint16_t kRelevant = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

// Alt is taken to be Mod1 and Super to be Mod4, without asking the server. The result must stay
// within kRelevant, since read_events() compares the two for equality. Control with Shift gives
// 0x05.
uint16_t x_mods(uint32_t m) {
  uint16_t out = 0;
  if (m & kHotAlt) out |= XCB_MOD_MASK_1;
  if (m & kHotControl) out |= XCB_MOD_MASK_CONTROL;
  if (m & kHotShift) out |= XCB_MOD_MASK_SHIFT;
  if (m & kHotSuper) out |= XCB_MOD_MASK_4;
  return out;
}

// What one hot key holds on the server. The key codes are kept rather than looked up again, so
// release() undoes the same grabs even after the keyboard mapping has changed.
struct Grab {
  // Without the lock bits; lock_states() supplies those for each request.
  uint16_t mods;
  std::vector<xcb_keycode_t> codes;
};

class X11HotKeys final : public HotKeys {
 public:
  // Takes over the connection, which the destructor closes. The Num Lock bit is found once, after
  // syms_ is set because the search needs it, so release() goes through the same lock states that
  // grab() used.
  X11HotKeys(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root), syms_(xcb_key_symbols_alloc(c)) {
    num_lock_ = find_num_lock();
  }
  // Ungrab requests only sit in xcb's output buffer until the flush, and the symbol table has to
  // go before the connection it was made from.
  ~X11HotKeys() override {
    for (auto& [id, g] : grabs_) release(g);
    xcb_flush(c_);
    if (syms_) xcb_key_symbols_free(syms_);
    xcb_disconnect(c_);
  }

  std::expected<void, std::string> grab(uint32_t id, uint32_t mods, HotKeyKey key) override {
    // Checked before anything is sent: emplace() would keep the old entry, and the new grabs would
    // then have no record to release them by.
    if (grabs_.contains(id))
      return std::unexpected(fmt::format("hot key already registered: modifiers {:#x}, key {}, id {:#x}", mods,
                                         static_cast<int>(key), id));
    Grab g{x_mods(mods), {}};
    // One keysym can sit on several keys, so every code in the list is grabbed. The list ends with
    // XCB_NO_SYMBOL and belongs to the caller, hence the free().
    if (xcb_keycode_t* codes = syms_ ? xcb_key_symbols_get_keycode(syms_, keysym_of(key)) : nullptr) {
      for (xcb_keycode_t* p = codes; *p != XCB_NO_SYMBOL; ++p) g.codes.push_back(*p);
      std::free(codes);
    }
    if (g.codes.empty()) return std::unexpected(std::string("no key on this keyboard produces that key"));
    // All requests go out before the first answer is awaited, which saves a round trip for each
    // one. Two key codes with four lock states make eight requests.
    std::vector<xcb_void_cookie_t> cookies;
    for (auto code : g.codes)
      for (uint16_t lock : lock_states())
        cookies.push_back(
            xcb_grab_key_checked(c_, 1, root_, g.mods | lock, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::optional<uint8_t> failed;
    // Every cookie is checked even after a failure, as each error is handed out through its own
    // cookie and must be freed. The first code is kept for the message.
    for (auto ck : cookies)
      if (xcb_generic_error_t* e = xcb_request_check(c_, ck)) {
        if (!failed) failed = e->error_code;
        std::free(e);
      }
    // Some of the grabs may have succeeded, so the whole set is undone: a hot key is either fully
    // grabbed or not at all. Ungrabbing a combination that was not obtained has no effect.
    if (failed) {
      release(g);
      xcb_flush(c_);
      if (*failed == 10)  // BadAccess
        return std::unexpected(
            fmt::format("the key combination is grabbed by another X client (BadAccess, error {})", *failed));
      return std::unexpected(fmt::format("the X server refused the key grab (error {})", *failed));
    }
    grabs_.emplace(id, std::move(g));
    return {};
  }

  void ungrab(uint32_t id) override {
    auto it = grabs_.find(id);
    if (it == grabs_.end()) return;
    release(it->second);
    xcb_flush(c_);
    grabs_.erase(it);
    // A key still held for this id is forgotten, so its release is not reported for a hot key that
    // is gone.
    for (auto d = down_.begin(); d != down_.end();) d = d->second == id ? down_.erase(d) : std::next(d);
  }

  // Returns at most one event; others read in the same go stay in queue_ for later calls. That is
  // why the queue is tried before poll(), which knows nothing of events already taken off the
  // socket.
  std::optional<HotKeyEvent> next_event(std::chrono::milliseconds wait) override {
    if (auto e = take()) return e;
    pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(wait.count()));
    read_events();
    return take();
  }

 private:
  // A passive grab matches the modifier state exactly, so each combination of locks needs a grab
  // of its own. With Num Lock on 0x10 the masks are 0, 0x02, 0x10 and 0x12; with no Num Lock bit,
  // just the first two.
  std::vector<uint16_t> lock_states() const {
    std::vector<uint16_t> out{0, XCB_MOD_MASK_LOCK};
    if (num_lock_) out.insert(out.end(), {num_lock_, static_cast<uint16_t>(num_lock_ | XCB_MOD_MASK_LOCK)});
    return out;
  }

  // Does not flush; the callers do that once they are finished.
  void release(const Grab& g) {
    for (auto code : g.codes)
      for (uint16_t lock : lock_states()) xcb_ungrab_key(c_, code, root_, g.mods | lock);
  }

  uint16_t find_num_lock() {
    if (!syms_) return 0;
    xcb_keycode_t* nl = xcb_key_symbols_get_keycode(syms_, 0xff7f);  // Num_Lock
    if (!nl) return 0;
    uint16_t mask = 0;
    auto* r = xcb_get_modifier_mapping_reply(c_, xcb_get_modifier_mapping(c_), nullptr);
    if (r) {
      xcb_keycode_t* map = xcb_get_modifier_mapping_keycodes(r);
      const int per = r->keycodes_per_modifier;
      // The map has eight rows of `per` key codes, one row for each modifier bit. With four codes
      // a row, a match at index 17 is row 4, which gives the mask 0x10.
      for (int mod = 0; mod < 8 && !mask; ++mod)
        for (int k = 0; k < per; ++k)
          for (xcb_keycode_t* p = nl; *p != XCB_NO_SYMBOL; ++p)
            if (map[mod * per + k] == *p) mask = static_cast<uint16_t>(1u << mod);
      std::free(r);
    }
    std::free(nl);
    return mask;
  }

  void read_events() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c_)) {
      // The top bit marks events made with SendEvent and is not part of the type.
      const uint8_t type = ev->response_type & 0x7f;
      if (type == XCB_KEY_PRESS) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        const uint16_t mods = k->state & kRelevant;
        if (!down_.contains(k->detail))  // a held key's repeats report nothing
          for (auto& [id, g] : grabs_)
            if (g.mods == mods && std::find(g.codes.begin(), g.codes.end(), k->detail) != g.codes.end()) {
              // The id is stored under the key code because the modifiers may go up before the key
              // does. The release is then matched by code alone, whatever its state says.
              down_[k->detail] = id;
              queue_.push_back({id, true});
              break;
            }
      } else if (type == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev);
        if (auto it = down_.find(k->detail); it != down_.end()) {
          queue_.push_back({it->second, false});
          down_.erase(it);
        }
      } else if (type == XCB_MAPPING_NOTIFY) {
        // The keyboard's layout changed: key codes are looked up again at the next grab.
        if (syms_) xcb_refresh_keyboard_mapping(syms_, reinterpret_cast<xcb_mapping_notify_event_t*>(ev));
      }
      std::free(ev);
    }
  }

  std::optional<HotKeyEvent> take() {
    if (queue_.empty()) return std::nullopt;
    auto e = queue_.front();
    queue_.pop_front();
    return e;
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_key_symbols_t* syms_;
  uint16_t num_lock_ = 0;
  std::map<uint32_t, Grab> grabs_;
  std::map<xcb_keycode_t, uint32_t> down_;  // keys whose press was reported, by key code
  std::deque<HotKeyEvent> queue_;
};

}  // namespace

std::expected<std::unique_ptr<HotKeys>, std::string> make_x11_hotkeys() {
  int screen_num = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_num);
  // xcb_connect() reports failure through a connection object in an error state, and that object
  // still has to be given to xcb_disconnect().
  if (!c || xcb_connection_has_error(c)) {
    int err = c ? xcb_connection_has_error(c) : -1;
    if (c) xcb_disconnect(c);
    return std::unexpected(fmt::format("cannot connect to the X server (xcb error {})", err));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen named by the display: for ":0.1" screen_num is 1, so one step. rem reaches
  // 0 when the server has fewer screens.
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return std::unexpected(std::string("the X server has no such screen"));
  }
  // Detectable auto-repeat: without XKB a held key may report again; that is all it costs.
  if (auto* r = xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION),
                                            nullptr)) {
    if (r->supported) {
      auto* f = xcb_xkb_per_client_flags_reply(
          c,
          xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                   XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
          nullptr);
      std::free(f);
    }
    std::free(r);
  }
  // From here on the X11HotKeys object owns the connection.
  return std::make_unique<X11HotKeys>(c, it.data->root);
}

}  // namespace mirel
