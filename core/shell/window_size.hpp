#pragma once
// The window's first size: the wanted size, never larger than the screen's work area (the
// screen less panels and docks), and a minimum that fits in it too.

namespace djt::shell {

struct WindowSize {
  int width;
  int height;
};

// `area` with a non-positive side means unknown: the wanted size stands.
[[nodiscard]] constexpr WindowSize fit_work_area(WindowSize wanted, WindowSize area) noexcept {
  if (area.width <= 0 || area.height <= 0) return wanted;
  return {wanted.width < area.width ? wanted.width : area.width, wanted.height < area.height ? wanted.height : area.height};
}

}  // namespace djt::shell
