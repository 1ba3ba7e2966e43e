#include "tray_base/window_memory.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/log.h"

namespace lumaro {
namespace {

// Far beyond any screen; larger numbers are someone else's value, not a window's bounds.
constexpr int64_t kCoordinateLimit = 1'000'000;

std::optional<int> int_member(const Json& object, const char* key, int64_t low, int64_t high) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  int64_t value = 0;
  if (it->is_number_unsigned()) {
    const uint64_t unsigned_value = it->get<uint64_t>();
    if (unsigned_value > static_cast<uint64_t>(high)) return std::nullopt;
    value = static_cast<int64_t>(unsigned_value);
  } else {
    value = it->get<int64_t>();
  }
  if (value < low || value > high) return std::nullopt;
  return static_cast<int>(value);
}

// The rectangles' common part, as 64-bit edges so that no sum of two coordinates overflows.
struct Overlap {
  int64_t width = 0, height = 0;
};

Overlap overlap(const shell::ScreenRect& a, const shell::ScreenRect& b) {
  const int64_t left = std::max<int64_t>(a.x, b.x);
  const int64_t top = std::max<int64_t>(a.y, b.y);
  const int64_t right = std::min<int64_t>(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
  const int64_t bottom = std::min<int64_t>(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
  if (right <= left || bottom <= top) return {};
  return {right - left, bottom - top};
}

// The band across the top of the window, where it is grabbed to be moved, lies on one monitor
// over enough of its width to grab it there.
bool can_be_grabbed(const shell::ScreenRect& window, const std::vector<shell::Monitor>& monitors) {
  const shell::ScreenRect band{window.x, window.y, window.width, std::min(window.height, kGrabBand)};
  const int64_t needed = std::min(window.width, kGrabWidth);
  return std::ranges::any_of(monitors, [&](const shell::Monitor& monitor) {
    const Overlap common = overlap(band, monitor.work_area);
    return common.height == band.height && common.width >= needed;
  });
}

int fit(int position, int size, int area_start, int area_size) {
  const int64_t last = int64_t{area_start} + area_size - size;
  return static_cast<int>(std::clamp<int64_t>(position, area_start, std::max<int64_t>(area_start, last)));
}

}  // namespace

std::optional<shell::WindowBounds> parse_window_bounds(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  for (const auto& [key, member] : value.items()) {
    if (key != "x" && key != "y" && key != "width" && key != "height" && key != "maximized")
      return std::nullopt;
  }
  shell::WindowBounds bounds;
  const auto width = int_member(value, "width", 1, kCoordinateLimit);
  const auto height = int_member(value, "height", 1, kCoordinateLimit);
  if (!width || !height) return std::nullopt;
  bounds.width = *width;
  bounds.height = *height;
  const bool has_x = value.contains("x"), has_y = value.contains("y");
  if (has_x != has_y) return std::nullopt;
  if (has_x) {
    const auto x = int_member(value, "x", -kCoordinateLimit, kCoordinateLimit);
    const auto y = int_member(value, "y", -kCoordinateLimit, kCoordinateLimit);
    if (!x || !y) return std::nullopt;
    bounds.position = shell::ScreenPoint{*x, *y};
  }
  if (auto it = value.find("maximized"); it != value.end()) {
    if (!it->is_boolean()) return std::nullopt;
    bounds.maximized = it->get<bool>();
  }
  return bounds;
}

Json window_bounds_json(const shell::WindowBounds& bounds) {
  Json value = Json::object();
  value["width"] = bounds.width;
  value["height"] = bounds.height;
  value["maximized"] = bounds.maximized;
  if (bounds.position) {
    value["x"] = bounds.position->x;
    value["y"] = bounds.position->y;
  }
  return value;
}

double stored_zoom_level(const PersistedSettings& settings) {
  auto it = settings.extra.find(std::string(kZoomLevelKey));
  if (it == settings.extra.end() || !it->second.is_number()) return 1.0;
  const double level = it->second.get<double>();
  if (!std::isfinite(level) || level < shell::kMinZoom || level > shell::kMaxZoom) return 1.0;
  return level;
}

shell::WindowBounds place_on_monitors(const shell::WindowBounds& saved,
                                      const std::vector<shell::Monitor>& monitors) {
  shell::WindowBounds placed = saved;
  if (monitors.empty()) {
    placed.position.reset();
    return placed;
  }
  auto primary = std::ranges::find_if(monitors, &shell::Monitor::primary);
  const shell::Monitor* target = primary != monitors.end() ? &*primary : &monitors.front();
  if (saved.position) {
    const shell::ScreenRect window{saved.position->x, saved.position->y, saved.width, saved.height};
    int64_t most = 0;
    for (const shell::Monitor& monitor : monitors) {
      const Overlap common = overlap(window, monitor.work_area);
      if (common.width * common.height > most) {
        most = common.width * common.height;
        target = &monitor;
      }
    }
  }
  const shell::ScreenRect& area = target->work_area;
  placed.width = std::max(1, std::min(saved.width, area.width));
  placed.height = std::max(1, std::min(saved.height, area.height));
  if (!saved.position) return placed;
  const bool shrunk = placed.width != saved.width || placed.height != saved.height;
  const shell::ScreenRect window{saved.position->x, saved.position->y, placed.width, placed.height};
  // A window that fits and can be grabbed stays where the user put it, across monitors too.
  if (!shrunk && can_be_grabbed(window, monitors)) return placed;
  placed.position = shell::ScreenPoint{fit(window.x, window.width, area.x, area.width),
                                       fit(window.y, window.height, area.y, area.height)};
  return placed;
}

WindowMemory::WindowMemory(std::shared_ptr<TrayBaseState> state, std::shared_ptr<shell::AppProxy> proxy)
    : state_(std::move(state)), proxy_(std::move(proxy)), label_(state_->main_window_label) {}

void WindowMemory::apply_at_start(shell::App& app, shell::Window& window) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  const PersistedSettings settings = state_->settings_snapshot();
  // The default needs no call: the page shows at its own size.
  if (const double zoom = stored_zoom_level(settings); zoom != 1.0) (void)window.set_zoom_level(zoom);

  std::optional<shell::WindowBounds> saved;
  if (settings.window_bounds) saved = parse_window_bounds(*settings.window_bounds);
  if (!saved) {
    std::lock_guard lock(mutex_);
    baseline_ = settings.window_bounds ? Baseline::at_first_save : Baseline::at_first_show;
    return;
  }
  auto monitors = app.monitors();
  const shell::WindowBounds placed =
      place_on_monitors(*saved, monitors ? *monitors : std::vector<shell::Monitor>{});
  (void)window.set_bounds(placed);

  // Where the desktop places the window itself, the saved place is kept for the next save.
  shell::WindowBounds normal = placed;
  normal.maximized = false;
  if (!normal.position) normal.position = saved->position;
  normal_ = normal;
  normal.maximized = placed.maximized;
  std::lock_guard lock(mutex_);
  baseline_ = Baseline::known;
  written_ = window_bounds_json(normal);
}

void WindowMemory::handle_window_event(shell::Window& window, const shell::WindowEvent& event) {
  LUMARO_ASSERT_ON_UI(ui_sequence_);
  if (window.label() != label_) return;
  switch (event.kind) {
    case shell::WindowEvent::Kind::shown:
      shown_ = true;
      observe(window);
      return;
    case shell::WindowEvent::Kind::bounds_changed:
      // Before the first show the window is still being placed.
      if (shown_) observe(window);
      return;
    case shell::WindowEvent::Kind::zoom_changed:
      if (auto level = window.zoom_level()) save_zoom(*level);
      return;
    case shell::WindowEvent::Kind::close_requested:
    case shell::WindowEvent::Kind::focus_changed:
    case shell::WindowEvent::Kind::other:
      return;
  }
}

void WindowMemory::observe(shell::Window& window) {
  // A hidden or minimised window's place is not one to come back to.
  const auto visible = window.is_visible();
  const auto minimized = window.is_minimized();
  if (!visible || !*visible || !minimized || *minimized) return;
  const auto bounds = window.bounds();
  if (!bounds) return;
  if (!bounds->maximized) {
    shell::WindowBounds normal = *bounds;
    if (!normal.position && normal_) normal.position = normal_->position;
    normal_ = normal;
  }
  if (!normal_) return;
  shell::WindowBounds record = *normal_;
  record.maximized = bounds->maximized;
  Json value = window_bounds_json(record);
  {
    std::lock_guard lock(mutex_);
    if (baseline_ == Baseline::at_first_show) {
      baseline_ = Baseline::known;
      written_ = std::move(value);
      return;
    }
  }
  queue_save(std::move(value));
}

void WindowMemory::save_zoom(double level) {
  const std::string key(kZoomLevelKey);
  std::optional<std::string> error;
  state_->with_settings([&](PersistedSettings& settings) {
    auto it = settings.extra.find(key);
    if (std::fabs(level - 1.0) < 1e-9) {
      if (it == settings.extra.end()) return;
      settings.extra.erase(it);
    } else {
      if (it != settings.extra.end() && it->second == Json(level)) return;
      settings.extra[key] = level;
    }
    if (auto saved = save_settings(state_->settings_path, settings); !saved) error = saved.error();
  });
  if (error) log_line("[settings] save zoom level: " + *error);
}

void WindowMemory::queue_save(Json value) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    pending_ = std::move(value);
    ++changes_;
    start = !std::exchange(saver_running_, true);
  }
  if (!start) return;
  auto spawned = proxy_->spawn("window-bounds", [self = shared_from_this()] { self->run_saver(); });
  if (spawned) return;
  // The application is ending and starts no more workers: the change is saved at once instead.
  {
    std::lock_guard lock(mutex_);
    saver_running_ = false;
  }
  if (auto ready = take_pending()) write(*ready);
}

std::optional<Json> WindowMemory::take_pending() {
  std::lock_guard lock(mutex_);
  if (!pending_) return std::nullopt;
  Json value = std::move(*pending_);
  pending_.reset();
  if (baseline_ == Baseline::at_first_save) {
    baseline_ = Baseline::known;
    written_ = std::move(value);
    return std::nullopt;
  }
  if (written_ == value) return std::nullopt;
  written_ = value;
  return value;
}

void WindowMemory::run_saver() {
  while (true) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      seen = changes_;
    }
    // False once the application shuts down: what is pending is saved now.
    const bool running = proxy_->wait_for(kBoundsQuietTime);
    if (running) {
      std::lock_guard lock(mutex_);
      if (changes_ != seen) continue;
    }
    if (auto ready = take_pending()) write(*ready);
    std::lock_guard lock(mutex_);
    if (!pending_) {
      saver_running_ = false;
      return;
    }
  }
}

void WindowMemory::write(const Json& value) {
  std::optional<std::string> error;
  state_->with_settings([&](PersistedSettings& settings) {
    if (settings.window_bounds == value) return;
    settings.window_bounds = value;
    if (auto saved = save_settings(state_->settings_path, settings); !saved) error = saved.error();
  });
  if (error) log_line("[settings] save window bounds: " + *error);
}

}  // namespace lumaro
