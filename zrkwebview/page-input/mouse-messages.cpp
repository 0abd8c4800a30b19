/*
 * Turns the text of a page's web message into a window message number and a packed position.
 * readPageMouseMessage separates mouse reports from other texts, toCoordinate makes an integer of
 * a JSON value, and packPoint joins x and y into one lParam.
 */
#include "zrkwebview/page-input/mouse-messages.h"

#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "vesk/log.h"

namespace zrk {

namespace {

int32_t toCoordinate(const nlohmann::json& v) {
  if (!v.is_number()) return 0;
  const double d = v.get<double>();
  if (std::isnan(d)) return 0;
  const double t = std::trunc(d);
  // The limits are compared while the value is still a double, because casting a double outside
  // int32_t's range is undefined: 1e12 gives 32767, -7.9 gives -7.
  if (t < -32768) return -32768;
  if (t > 32767) return 32767;
  return static_cast<int32_t>(t);
}

}  // namespace

desk::LPARAM packPoint(double x, double y) {
  auto clamp16 = [](double d) -> uint32_t {
    if (std::isnan(d)) return 0;
    const double t = std::trunc(d);
    const int32_t v = t < -32768 ? -32768 : t > 32767 ? 32767 : static_cast<int32_t>(t);
    return static_cast<uint32_t>(v) & 0xFFFFu;
  };
  // For (10, -1) the halves are 0x000A and 0xFFFF, packed as 0xFFFF000A; the step through int32_t
  // keeps the sign, so the result is -65526.
  const uint32_t packed = clamp16(x) | (clamp16(y) << 16);
  return static_cast<desk::LPARAM>(static_cast<int32_t>(packed));
}

std::optional<PageMouseMessage> readPageMouseMessage(const std::string& text) {
  nlohmann::json m = nlohmann::json::parse(text, nullptr, false);
  if (m.is_discarded() || !m.is_object() || !m.contains("type") || !m.contains("x") ||
      !m.contains("y"))
    return std::nullopt;
  // A type that is not a string becomes empty text and leaves message at 0, yet a value is still
  // returned, so routeWebMessage does not pass the text to the delegate.
  const std::string type = m["type"].is_string() ? m["type"].get<std::string>() : std::string();
  const int32_t x = toCoordinate(m["x"]);
  const int32_t y = toCoordinate(m["y"]);
  if (type.find("down") != std::string::npos || type.find("up") != std::string::npos)
    ZRK_LOG_DEBUG("message from front: %s (%d, %d)", type.c_str(), x, y);
  PageMouseMessage out;
  if (type == "mouse-ldown") {
    out.message = desk::WM_LBUTTONDOWN;
  } else if (type == "mouse-lup") {
    out.message = desk::WM_LBUTTONUP;
  } else if (type == "mouse-move") {
    out.message = desk::WM_MOUSEMOVE;
  } else if (type == "mouse-rdown") {
    out.message = desk::WM_RBUTTONDOWN;
  } else if (type == "mouse-rup") {
    out.message = desk::WM_RBUTTONUP;
  }
  out.lParam = packPoint(x, y);
  return out;
}

}  // namespace zrk
