/*
 * Answers display queries from values stored beforehand, so a stored error comes back as readily
 * as a monitor list. Setters and getters share one mutex, and getters return copies that later
 * changes don't touch. Work areas are kept as pairs and found by comparing the monitor's whole
 * rectangle.
 */
#include <mirel/displays.hpp>

namespace mirel {

void HeadlessDisplays::set_monitors(std::expected<std::vector<Monitor>, std::string> m) {
  std::lock_guard g(m_);
  monitors_ = std::move(m);
}

void HeadlessDisplays::set_primary(std::expected<std::optional<Monitor>, std::string> p) {
  std::lock_guard g(m_);
  primary_ = std::move(p);
}

void HeadlessDisplays::set_work_area(const PhysRect& monitor, std::optional<PhysRect> area) {
  std::lock_guard g(m_);
  work_.emplace_back(monitor, area);
}

void HeadlessDisplays::set_pointer(std::expected<PointerPos, std::string> p) {
  std::lock_guard g(m_);
  pointer_ = std::move(p);
}

std::expected<std::vector<Monitor>, std::string> HeadlessDisplays::monitors() {
  std::lock_guard g(m_);
  return monitors_;
}

std::expected<std::optional<Monitor>, std::string> HeadlessDisplays::primary() {
  std::lock_guard g(m_);
  return primary_;
}

std::optional<PhysRect> HeadlessDisplays::work_area(const PhysRect& area) {
  std::lock_guard g(m_);
  for (auto& [m, a] : work_)
    if (m == area) return a;
  // A rectangle that was not recorded gives nothing, just as one recorded without an area does.
  return std::nullopt;
}

std::expected<PointerPos, std::string> HeadlessDisplays::pointer() {
  std::lock_guard g(m_);
  return pointer_;
}

}  // namespace mirel
