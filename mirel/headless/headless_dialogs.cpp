/*
 * Stands in for the user's dialogs: each request is added to a list and answered at once, on the
 * calling thread, by the matching on_ function, or as cancelled when none is set.
 */
#include <mirel/dialogs.hpp>

namespace mirel {

std::vector<HeadlessDialogs::Shown> HeadlessDialogs::shown() const {
  std::lock_guard g(m_);
  return shown_;
}

void HeadlessDialogs::message(std::string title, std::string text, MessageIcon icon, MessageButtons buttons,
                              std::function<void(MessageOutcome)> done) {
  Shown s{"message", std::move(title), std::move(text), icon, buttons, {}, {}};
  {
    std::lock_guard g(m_);
    shown_.push_back(s);
  }
  // Runs with the lock released, so the answering function or done may call shown() or start
  // another dialog.
  done(on_message ? on_message(s) : MessageOutcome::Cancel);
}

void HeadlessDialogs::open(OpenOptions opts, std::function<void(std::optional<std::vector<std::string>>)> done) {
  // The title is read before opts is moved from, because braces evaluate left to right.
  Shown s{"open", opts.title.value_or(""), {}, MessageIcon::Info, MessageButtons::Ok, std::move(opts), {}};
  {
    std::lock_guard g(m_);
    shown_.push_back(s);
  }
  done(on_open ? on_open(s) : std::nullopt);
}

void HeadlessDialogs::save(SaveOptions opts, std::function<void(std::optional<std::string>)> done) {
  Shown s{"save", opts.title.value_or(""), {}, MessageIcon::Info, MessageButtons::Ok, {}, std::move(opts)};
  {
    std::lock_guard g(m_);
    shown_.push_back(s);
  }
  done(on_save ? on_save(s) : std::nullopt);
}

}  // namespace mirel
