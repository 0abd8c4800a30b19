/*
 * Keeps one menu style for the whole process and applies it to popup menus. The style is stored as
 * the JSON the page sent, behind a mutex, and is turned into setter calls only when a menu asks
 * for it. Numbers are checked on the way in, so a bad one fails the command that sent it and not
 * the making of a later menu. A new style therefore affects menus that read it afterwards.
 */
#include "zrkwebview/http-plugins/menu/menu-config.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "vesk/utf.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkmenu/zrkmenu.h"

namespace zrk::plugin {

namespace {

// Guards configSlot; setMenuConfig and menuConfig take it for each access to the slot.
std::mutex& configMutex() {
  static std::mutex m;
  return m;
}
nlohmann::json& configSlot() {
  static nlohmann::json config;
  return config;
}

// The keys of the style that hold numbers: 32-bit values whose low 32 bits count (pages compute
// colours with 32-bit arithmetic, so -1 and 4294967295 are the same white).
constexpr const char* kNumberKeys[] = {
    "borderRadius", "itemHeight",        "separatorHeight", "iconSize",
    "padding",      "componentsGap",     "fontSize",        "textColor",
    "disabledTextColor", "highlightColor", "highlightTextColor", "separatorColor",
    "backgroundColor", "borderColor",    "shadowSize",      "shadowColor",
};

// Swaps the lowest and third bytes and leaves alpha and green alone: 0xFF112233 becomes
// 0xFF332211. Applying it twice gives the first value back.
uint32_t swapRedBlue(uint32_t c) {
  return (c & 0xFF00FF00u) | ((c & 0xFFu) << 16) | ((c >> 16) & 0xFFu);
}

}  // namespace

void setMenuConfig(const nlohmann::json& config) {
  // The results are dropped because the call is made for its exception, which must come before the
  // slot changes. A number key that readMenuStyle reads has to be in kNumberKeys too, or its value
  // goes unchecked until a menu is made.
  for (const char* key : kNumberKeys) payload::wrapped32(config, key);
  nlohmann::json copy = config;
  // The lock covers only the swap. `copy` is declared before the guard, so the old style it then
  // holds is destroyed after the mutex is released.
  std::lock_guard<std::mutex> guard(configMutex());
  configSlot().swap(copy);
}

nlohmann::json menuConfig() {
  std::lock_guard<std::mutex> guard(configMutex());
  return configSlot();
}

void readMenuStyle(zrkmenu::ZrkMenu* menu) {
  if (!menu) return;
  // Working on a copy means that no setter runs under the mutex.
  const nlohmann::json config = menuConfig();
  if (config.empty() || !config.is_object()) return;
  // The numbers were checked when the style was stored.
  auto number = [&config](const char* key, auto&& apply) {
    if (std::optional<uint32_t> v = payload::wrapped32(config, key)) apply(*v);
  };
  auto boolean = [&config](const char* key, auto&& apply) {
    if (std::optional<bool> v = payload::boolOf(config, key)) apply(*v);
  };
  // Keeps the 32 bits and reads them as signed, so 4294967295 reaches a setter as -1.
  auto i32 = [](uint32_t v) { return static_cast<int32_t>(v); };
  number("borderRadius", [&](uint32_t v) { menu->setBorderRadius(i32(v)); });
  number("itemHeight", [&](uint32_t v) { menu->setItemHeight(i32(v)); });
  number("separatorHeight", [&](uint32_t v) { menu->setSeparatorHeight(i32(v)); });
  number("iconSize", [&](uint32_t v) { menu->setIconSize(i32(v)); });
  number("padding", [&](uint32_t v) { menu->setPadding(i32(v)); });
  number("componentsGap", [&](uint32_t v) { menu->setComponentsGap(i32(v)); });
  number("fontSize", [&](uint32_t v) { menu->setFontSize(i32(v)); });
  boolean("fontBold", [&](bool v) { menu->setFontBold(v); });
  boolean("fontItalic", [&](bool v) { menu->setFontItalic(v); });
  number("textColor", [&](uint32_t v) { menu->setTextColor(swapRedBlue(v)); });
  number("disabledTextColor", [&](uint32_t v) { menu->setDisabledTextColor(swapRedBlue(v)); });
  number("highlightColor", [&](uint32_t v) { menu->setHighlightColor(swapRedBlue(v)); });
  number("highlightTextColor", [&](uint32_t v) { menu->setHighlightTextColor(swapRedBlue(v)); });
  number("separatorColor", [&](uint32_t v) { menu->setSeparatorColor(swapRedBlue(v)); });
  number("backgroundColor", [&](uint32_t v) { menu->setBackgroundColor(swapRedBlue(v)); });
  number("borderColor", [&](uint32_t v) { menu->setBorderColor(swapRedBlue(v)); });
  if (std::optional<std::string> font = payload::stringOf(config, "fontName")) {
    const std::string& name = *font;
    if (!name.empty()) {
      const Vesk::WString wide = Vesk::utf::fromUtf8(name);
      menu->setFontName(std::u16string(wide.begin(), wide.end()));
    }
  }
  number("shadowSize", [&](uint32_t v) { zrkmenu::setShadowSize(i32(v)); });
  // Unlike the colours above, this one is passed on without swapping red and blue.
  number("shadowColor", [&](uint32_t v) { zrkmenu::setShadowColor(v); });
}

}  // namespace zrk::plugin
