/*
 * Holds the parts of the popup menu that need no window: the process-wide shadow settings, random
 * ids, the one-time font warm-up, the row list and the style values. Rows are kept as shared
 * pointers to copies, so a caller edits a stored row through the pointer it got back, and lookups
 * can walk down into submenus. Style setters store unscaled values, the numeric ones clamped, and
 * the scaled getters multiply them by the DPI that trackPopup() sets before a showing. Font and
 * DPI changes also drop the fonts.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <random>

#include "desk/gfx/text.h"
#include "desk/log.h"
#include "vesk/utf.h"
#include "zrkmenu/zrkmenu.h"

namespace zrkmenu {

namespace {
std::atomic<int32_t> g_shadowSize{14};
std::atomic<Color> g_shadowColor{0x281e1e1e};
}  // namespace

int32_t shadowSize() { return g_shadowSize.load(); }
void setShadowSize(int32_t size) { g_shadowSize.store(size < 0 ? 0 : size); }
Color shadowColor() { return g_shadowColor.load(); }
void setShadowColor(Color color) { g_shadowColor.store(color); }

std::string makeRandomId(int count) {
  static const char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_=$@";
  // One engine per process, seeded from the clock once; drawing from it is locked, so any
  // thread may make ids.
  static std::mt19937 engine(static_cast<uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count()));
  static std::mutex engineMutex;
  // The bounds are inclusive and match the 66 characters of kAlphabet (10 digits, 52 letters, 4
  // signs); a change to the alphabet needs a change to the 65.
  std::uniform_int_distribution<int> pick(0, 65);
  std::string out;
  out.reserve(count > 0 ? count : 0);
  std::lock_guard<std::mutex> guard(engineMutex);
  for (int i = 0; i < count; ++i) out.push_back(kAlphabet[pick(engine)]);
  return out;
}

void startup() {
  static std::mutex startupMutex;
  static bool started = false;
  std::lock_guard<std::mutex> guard(startupMutex);
  // showAt() calls this at every showing, so later calls return here.
  if (started) return;
  started = true;
  // The first layout loads the font map and the fallback chain (tens of milliseconds): done here,
  // on a thread of its own, that cost is off the first menu and off the first window, which is
  // made meanwhile. (It ends by itself; the process's end joins it.)
  static std::jthread warmUp([] {
    try {
      desk::gfx::Font font;
      font.family = "Segoe UI";
      font.pixelSize = 16;
      desk::gfx::textMeasurer()->measure(font, u"Menu");
    } catch (...) {
      // The first menu loads the fonts itself.
    }
  });
}

const std::string& ZrkMenuItem::cachedAcceleratorText() {
  // An empty string means not built yet: a row without an accelerator asks again each time, and a
  // text once built stays even if the accelerator changes later.
  if (acceleratorText.empty()) acceleratorText = zrkmenu::acceleratorText(accelerator.get());
  return acceleratorText;
}

std::string acceleratorText(const desk::ACCEL* a) {
  if (!a) return {};
  std::string text;
  if (a->fVirt & desk::FCONTROL) text += "Ctrl+";
  if (a->fVirt & desk::FALT) text += "Alt+";
  if (a->fVirt & desk::FSHIFT) text += "Shift+";
  char name[64] = {};
  // GetKeyNameText wants the scan code from bit 16 of its argument upwards, hence the mapping from
  // the virtual key and the shift: scan code 0x1F is passed as 0x1F0000.
  const desk::UINT scan = desk::MapVirtualKey(a->key, desk::MAPVK_VK_TO_VSC);
  if (desk::GetKeyNameTextA(static_cast<desk::LONG_PTR>(scan) << 16, name, sizeof name) > 0)
    text += name;
  return text;
}

std::u16string utf8ToWide(const std::string& s) {
  std::u16string out;
  Vesk::utf::utf8ToUtf16(s, out, Vesk::utf::Policy::Strict);
  return out;
}

// ---- construction and rows -------------------------------------------------------------------

ZrkMenu::ZrkMenu(bool submenu, const std::string& menuId)
    : id(menuId.empty() ? makeRandomId(12) : menuId), isSubmenu(submenu) {
  // showAt() subtracts this offset from the requested point. It takes padding_ as it is now; a
  // later setPadding() does not change it.
  originOffset = isSubmenu ? 0 : padding_;
}

std::shared_ptr<ZrkMenuItem> ZrkMenu::appendItem(const ZrkMenuItem& item) {
  auto stored = std::make_shared<ZrkMenuItem>(item);
  items.push_back(stored);
  return stored;
}

std::shared_ptr<ZrkMenuItem> ZrkMenu::prependItem(const ZrkMenuItem& item) {
  auto stored = std::make_shared<ZrkMenuItem>(item);
  items.insert(items.begin(), stored);
  return stored;
}

std::shared_ptr<ZrkMenuItem> ZrkMenu::insertItem(uint64_t index, const ZrkMenuItem& item) {
  // An index equal to the size appends; a larger one stores nothing and returns an empty pointer.
  if (index > items.size()) return {};
  auto stored = std::make_shared<ZrkMenuItem>(item);
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(index), stored);
  return stored;
}

void ZrkMenu::removeItem(const std::string& itemId) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if ((*it)->id == itemId) {
      items.erase(it);
      // Ends at the first match, since erase() invalidates the iterator; a duplicate id further
      // down stays.
      return;
    }
  }
}

void ZrkMenu::removeItemAt(int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= items.size()) return;
  items.erase(items.begin() + index);
}

std::shared_ptr<ZrkMenuItem> ZrkMenu::findItem(const std::string& itemId, bool recursive) {
  if (itemId.empty()) return {};
  for (auto& item : items) {
    if (item->id == itemId) return item;
    // Depth first: a row is tested before the rows below it. The comparison with this stops a menu
    // that is its own submenu from recursing; longer cycles must not be built.
    if (recursive && item->submenu && item->submenu.get() != this) {
      if (auto found = item->submenu->findItem(itemId, true)) return found;
    }
  }
  return {};
}

void ZrkMenu::setCommandHandler(std::function<void(const std::string&)> handler) {
  commandHandler = std::move(handler);
}

void ZrkMenu::markAsSubmenu() {
  isSubmenu = true;
  originOffset = 0;
}

// ---- style -----------------------------------------------------------------------------------

void ZrkMenu::setFontName(const std::u16string& name) {
  fontName_ = name;
  dropFonts();
}
void ZrkMenu::setFontSize(int32_t v) {
  fontSize_ = v < 8 ? 8 : v;
  dropFonts();
}
void ZrkMenu::setFontBold(bool v) {
  fontBold_ = v;
  dropFonts();
}
void ZrkMenu::setFontItalic(bool v) {
  fontItalic_ = v;
  dropFonts();
}
void ZrkMenu::setTextColor(Color c) { textColor_ = c; }
void ZrkMenu::setDisabledTextColor(Color c) { disabledTextColor_ = c; }
void ZrkMenu::setHighlightColor(Color c) { highlightColor_ = c; }
void ZrkMenu::setHighlightTextColor(Color c) { highlightTextColor_ = c; }
void ZrkMenu::setSeparatorColor(Color c) { separatorColor_ = c; }
void ZrkMenu::setBackgroundColor(Color c) { backgroundColor_ = c; }
void ZrkMenu::setBorderColor(Color c) { borderColor_ = c; }
void ZrkMenu::setBorderRadius(int32_t v) { borderRadius_ = v < 0 ? 0 : v; }
void ZrkMenu::setItemHeight(int32_t v) { itemHeight_ = v < 30 ? 30 : v; }
void ZrkMenu::setSeparatorHeight(int32_t v) { separatorHeight_ = v < 10 ? 10 : v; }
void ZrkMenu::setIconSize(int32_t v) { iconSize_ = v < 0 ? 0 : v; }
// Clamped to 0..100: 150 is stored as 100 and -5 as 0.
void ZrkMenu::setPadding(int32_t v) { padding_ = v < 0 ? 0 : (v > 100 ? 100 : v); }
void ZrkMenu::setComponentsGap(int32_t v) { componentsGap_ = v < 0 ? 0 : v; }

namespace {
int scale(int dpi, int32_t v) {
  // 96 DPI counts as 100%, and the cast drops the fraction: 14 at 120 DPI is 17.5 and becomes 17.
  return static_cast<int>(static_cast<float>(dpi) / 96.0f * static_cast<float>(v));
}
}  // namespace

int ZrkMenu::scaledComponentsGap(bool s) const { return s ? scale(dpi_, componentsGap_) : componentsGap_; }
int ZrkMenu::scaledBorderRadius(bool s) const { return s ? scale(dpi_, borderRadius_) : borderRadius_; }
int ZrkMenu::scaledFontSize(bool s) const { return s ? scale(dpi_, fontSize_) : fontSize_; }
int ZrkMenu::scaledIconSize(bool s) const { return s ? scale(dpi_, iconSize_) : iconSize_; }
int ZrkMenu::scaledItemHeight(bool s) const { return s ? scale(dpi_, itemHeight_) : itemHeight_; }
int ZrkMenu::scaledPadding(bool s) const { return s ? scale(dpi_, padding_) : padding_; }
int ZrkMenu::scaledSeparatorHeight(bool s) const {
  return s ? scale(dpi_, separatorHeight_) : separatorHeight_;
}

void ZrkMenu::setDpi(int value) {
  // An unchanged DPI keeps the fonts, so showing again on the same monitor does not drop them.
  if (value != dpi_) {
    dpi_ = value;
    dropFonts();
  }
}

}  // namespace zrkmenu
