/*
 * Builds a page's tray icon, passes later changes to the shell and turns shell callbacks into page
 * events. TrayResource::create takes a rid, has a WinTrayResource build its window and icon on the
 * UI thread, and files it in the webview's manager only after that worked. Later changes hop to
 * the UI thread, edit the one notification record and send it with NIM_MODIFY, doing nothing once
 * hwnd_ is null. Callbacks run from trayWindowProc through handleMessage to the menu, hover and
 * click methods. A failed build, close and the destructor all finish in endWindow, which deletes
 * the icon before its handle is destroyed.
 */
#include "zrkwebview/http-plugins/tray/tray-resource.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "desk/descriptors.h"
#include "desk/gfx/image_file.h"
#include "desk/window/gdi.h"
#include "desk/window/icons.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"
#include "libdispatch/src/dispatch.h"
#include "vesk/log.h"
#include "vesk/tdictionary.h"
#include "vesk/tnotification.h"
#include "vesk/tnumber.h"
#include "vesk/tstring.h"
#include "vesk/utf.h"
#include "zrkmenu/zrkmenu.h"
#include "zrkwebview/http-plugins/image/image-resource.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/http-plugins/menu/win-menu.h"
#include "zrkwebview/util/timers.h"
#include "zrkwebview/webview/webview.h"

namespace zrk::plugin {

namespace {

constexpr char16_t kTrayClassName[] = u"__trayWndClass";
// Modal (the chosen id comes back), right and bottom edges at the point where the screen allows.
constexpr int kTrayMenuFlags = 0x128;
constexpr int kTrayMenuAnimationMs = 100;

// Runs the work on the UI thread and returns when it has run: inline on the UI thread (or when
// the process has no main queue), else through the main queue. What the work throws reaches the
// caller.
void onUiThread(const std::function<void()>& work) {
  dispatch_queue_t main = dispatch_get_main_queue();
  // The check is needed for correctness, not speed: a dispatch_sync from the UI thread onto its
  // own queue would wait for itself forever.
  if (main == nullptr || main->threadId == desk::GetCurrentThreadId()) {
    work();
  } else {
    // Because this waits, callers may hand over lambdas that capture their locals by reference.
    dispatch_sync(main, work);
  }
}

// The same for work that must not fail its caller: a failure (the UI thread gone at shutdown
// among them) is logged.
void onUiThreadLogged(const char* what, const std::function<void()>& work) {
  // The destructor and close come through here, so nothing the work throws may leave this
  // function.
  try {
    onUiThread(work);
  } catch (const std::exception& e) {
    ZRK_LOG_ERROR("tray %s failed: %s", what, e.what());
  } catch (...) {
    ZRK_LOG_ERROR("tray %s failed", what);
  }
}

void logShellError() {
  // Read before anything else, since the conversion and the logging below may make system calls
  // that overwrite the last error.
  const desk::DWORD code = desk::GetLastError();
  const std::string text = Vesk::TString::fromSystemError(code).utf8String();
  ZRK_LOG_ERROR("(%d) %s", static_cast<int>(code), text.c_str());
}

void registerTrayClass() {
  // A static local is initialised once, even with several threads arriving together, so later
  // trays skip the registration.
  static const bool registered = [] {
    desk::WNDCLASS wc;
    wc.style = 0;
    wc.lpfnWndProc = &trayWindowProc;
    wc.hInstance = nullptr;
    wc.hIcon = desk::LoadIconW(nullptr, desk::IDI_APPLICATION);
    wc.hCursor = nullptr;
    wc.hbrBackground = reinterpret_cast<desk::HBRUSH>(desk::GetStockObject(desk::WHITE_BRUSH));
    wc.lpszClassName = kTrayClassName;
    desk::RegisterClass(&wc);  // a class already there serves as well
    return true;
  }();
  (void)registered;
}

// The popup menu of a submenu of the webview, or empty.
std::shared_ptr<zrkmenu::ZrkMenu> submenuPopup(Webview* webview, uint32_t rid) {
  if (webview == nullptr || rid == 0) return nullptr;
  std::shared_ptr<Resource> found = webview->resourceManager()->find(rid);
  // A rid can name any kind of resource, so the class is checked before the cast; a rid of another
  // kind counts as no menu.
  if (!found || !found->isKindOfClass(&WinSubmenu::classDescriptor)) return nullptr;
  auto* submenu = dynamic_cast<WinSubmenu*>(found.get());
  return submenu != nullptr ? submenu->popupMenu() : nullptr;
}

// The tooltip in UTF-16, cut to what the record holds without splitting a surrogate pair.
std::u16string tipUnits(const std::string& tooltip) {
  std::u16string units = *Vesk::TString(tooltip).storage();
  // With 126 plain units followed by an emoji of two units, a cut at 127 would keep half of the
  // emoji, so the text ends after 126 units instead.
  units.resize(Vesk::utf::unitsWithin(units, kTrayTipUnits));
  return units;
}

}  // namespace

// Reads the whole file into memory, then wraps each directory entry as an icon file of its own and
// decodes that. A damaged entry is skipped and the others still count, while a file that is too
// large or not an icon gives an empty list.
std::vector<std::shared_ptr<const desk::gfx::Bitmap>> iconFileSizes(const std::string& path) {
  std::vector<std::shared_ptr<const desk::gfx::Bitmap>> sizes;
  // A path with an embedded null would be cut short by an interface that takes C strings and could
  // then name a different file.
  if (path.empty() || path.find('\0') != std::string::npos) return sizes;
  desk::InputFile in(path);
  if (!in) return sizes;
  std::vector<uint8_t> file;
  char chunk[65536];
  // The last read usually comes up short and reports failure, yet its bytes count, hence the
  // gcount test. A file of 70000 bytes gives 65536, then 4464, then a read of 0 that ends the
  // loop.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    file.insert(file.end(), chunk, chunk + in.gcount());
    if (file.size() > desk::gfx::kMaxImageFileBytes) return sizes;
  }
  constexpr size_t kHeader = 6;
  constexpr size_t kEntry = 16;
  if (file.size() < kHeader || desk::gfx::imageFormatOf(file.data(), file.size()) != "ico") {
    return sizes;
  }
  // The numbers in an icon file are little-endian: the bytes 10 01 (hex) read as 0x0110, which is
  // 272.
  const auto u16 = [&](size_t at) { return static_cast<uint32_t>(file[at] | file[at + 1] << 8); };
  const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  const size_t count = u16(4);
  // The whole directory must be present before any entry is read. With 3 entries the file needs at
  // least 6 + 3 * 16 = 54 bytes.
  if (file.size() < kHeader + count * kEntry) return sizes;
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = kHeader + i * kEntry;
    const size_t length = u32(entry + 8);
    const size_t offset = u32(entry + 12);
    // The offset is tested first so that the subtraction cannot wrap below zero. In a file of 100
    // bytes, offset 90 with length 20 is skipped because only 10 bytes remain.
    if (offset > file.size() || length > file.size() - offset || length == 0) continue;
    // The entry alone, as an icon file of one picture, so the decoder keeps its own size.
    std::vector<uint8_t> one(file.begin(), file.begin() + kHeader);
    // The copied header still holds the old picture count; these two bytes make it 1.
    one[4] = 1;
    one[5] = 0;
    // Only the first 12 bytes of the entry are copied. Its last four hold the picture's offset in
    // the old file, which is wrong in the new one.
    one.insert(one.end(), file.begin() + static_cast<std::ptrdiff_t>(entry),
               file.begin() + static_cast<std::ptrdiff_t>(entry + 12));
    const size_t start = kHeader + kEntry;
    // The picture now follows the header and the single entry, at 6 + 16 = 22, written low byte
    // first as 16 00 00 00 (hex).
    for (int b = 0; b < 4; ++b) one.push_back(static_cast<uint8_t>(start >> (8 * b)));
    one.insert(one.end(), file.begin() + static_cast<std::ptrdiff_t>(offset),
               file.begin() + static_cast<std::ptrdiff_t>(offset + length));
    std::optional<desk::gfx::Bitmap> picture = desk::gfx::decodeImage(one.data(), one.size());
    if (!picture || picture->empty()) continue;
    // Entries may repeat a size, for instance at another colour depth; the earlier one in the file
    // wins.
    const bool known = std::any_of(sizes.begin(), sizes.end(), [&](const auto& size) {
      return size->width() == picture->width() && size->height() == picture->height();
    });
    if (!known) sizes.push_back(std::make_shared<const desk::gfx::Bitmap>(std::move(*picture)));
  }
  return sizes;
}

uint32_t trayMenuRid(const nlohmann::json& menu) {
  if (!menu.is_array() || menu.empty()) return 0;
  // Only the first element matters: [12, "Submenu"] gives 12, [true] gives 1, and ["12"] throws
  // because a string is not converted.
  const nlohmann::json& first = menu.front();
  if (std::optional<uint32_t> rid = payload::integerOf<uint32_t>(first, "menu")) return *rid;
  if (first.is_boolean()) return first.get<bool>() ? 1 : 0;
  return first.get<uint32_t>();  // the type error
}

uint32_t trayIconRid(const nlohmann::json& icon) {
  return payload::integerOf<uint32_t>(icon, "icon").value_or(0);
}

// Runs the rid conversions only for what they throw and drops the results. TrayResource::create
// turns every exception into an empty pointer, so a caller that wants to see the refusal has to
// call this first. A "menu" such as ["x"] passes here and fails later in trayMenuRid.
void checkTrayOptions(const nlohmann::json& options) {
  if (const nlohmann::json* icon = payload::member(options, "icon")) trayIconRid(*icon);
  if (const nlohmann::json* menu = payload::arrayOf(options, "menu"); menu && !menu->empty()) {
    payload::integerOf<uint32_t>(menu->front(), "menu");
  }
}

// ---- TrayResource --------------------------------------------------------------------------

std::string TrayResource::tooltip() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return tooltip_;
}

std::string TrayResource::title() const {
  std::lock_guard<std::mutex> lock(textMutex_);
  return title_;
}

// Only stores the text; the icon shows it after update(kTrayPropertyTooltip). The lock is needed
// because callers and update read and write the text on their own threads, outside the UI thread
// work.
void TrayResource::setTooltip(const std::string& tooltip) {
  std::lock_guard<std::mutex> lock(textMutex_);
  if (&tooltip != &tooltip_) tooltip_ = tooltip;
}

void TrayResource::setTitle(const std::string& title) {
  std::lock_guard<std::mutex> lock(textMutex_);
  if (&title != &title_) title_ = title;
}

std::shared_ptr<TrayResource> TrayResource::create(const std::shared_ptr<Webview>& webview,
                                                   const nlohmann::json& options,
                                                   const std::string& handler) {
  if (!webview) return nullptr;
  try {
    std::shared_ptr<ResourceManager> manager = webview->resourceManager();
    const uint32_t rid = manager->nextId();
    const std::string trayId = payload::stringOr(options, "id");
    auto tray = std::make_shared<WinTrayResource>(rid, trayId, handler);
    // Must come before the build, which locks this webview and fails without it.
    tray->setWebview(webview);
    onUiThread([&tray, &options] { tray->create(options); });
    // Filed last, so a tray whose build threw is never found by its rid. The rid it took is simply
    // left unused.
    manager->add(tray);
    return tray;
  } catch (const std::exception& e) {
    ZRK_LOG_WARN("tray creation failed: %s", e.what());
  } catch (...) {
    ZRK_LOG_WARN("tray creation failed");
  }
  return nullptr;
}

// ---- WinTrayResource -----------------------------------------------------------------------

WinTrayResource::~WinTrayResource() {
  // A tray that was closed, or whose build failed, has nothing left to end, so the wait for the UI
  // thread is skipped.
  if (hwnd_ == nullptr && icon_ == nullptr && !menu_) return;
  // Detached, because a message arriving during the destruction must not be handed to an object
  // that is going away.
  onUiThreadLogged("teardown", [this] { endWindow(true); });
}

void WinTrayResource::create(const nlohmann::json& options) {
  registerTrayClass();
  hwnd_ = desk::CreateWindowEx(0, kTrayClassName, nullptr, desk::WS_THICKFRAME, 0, 0, 0, 0,
                               nullptr, nullptr, nullptr, this);
  if (!desk::IsWindow(hwnd_)) {
    hwnd_ = nullptr;
    throw std::runtime_error("Failed to create tray window");
  }
  // From here on trayWindowProc can find the tray. Messages sent during CreateWindowEx arrive
  // before this, see a null pointer and get the default handling.
  desk::SetWindowLongPtr(hwnd_, desk::GWLP_USERDATA, reinterpret_cast<desk::LONG_PTR>(this));
  desk::ShowWindow(hwnd_, desk::SW_HIDE);
  desk::UpdateWindow(hwnd_);
  std::string initialTitle;
  std::vector<std::shared_ptr<const desk::gfx::Bitmap>> sizes;
  // Everything in this block can throw on page input while the window already exists, so the
  // handler below takes the window down again before passing the error on.
  try {
    const std::string tooltip = payload::stringOr(options, "tooltip");
    // A desktop's tray host may show the title; the records keep it for it.
    initialTitle = payload::stringOr(options, "title");
    nlohmann::json icon;
    nlohmann::json menu;
    if (const nlohmann::json* given = payload::member(options, "icon")) icon = *given;
    if (const nlohmann::json* given = payload::member(options, "menu")) menu = *given;
    // Read before the icon is made, so a bad "menu" value fails without an icon handle having been
    // created.
    const uint32_t menuRid = trayMenuRid(menu);
    std::shared_ptr<Webview> webview = webview_.lock();
    if (!webview) throw std::runtime_error("Failed to get webview");

    icon_ = iconFrom(icon, webview.get(), sizes);
    if (menuRid != 0) menu_ = submenuPopup(webview.get(), menuRid);

    notifyData_ = desk::NOTIFYICONDATAW{};
    notifyData_.cbSize = sizeof(desk::NOTIFYICONDATAW);
    notifyData_.hIcon = icon_;
    notifyData_.uID = id_;
    notifyData_.hWnd = hwnd_;
    notifyData_.uCallbackMessage = wmTray();
    notifyData_.uFlags = desk::NIF_MESSAGE;
    // A missing or unusable icon does not stop the tray: it is added without NIF_ICON, and setIcon
    // can supply one later.
    if (icon_ != nullptr) notifyData_.uFlags |= desk::NIF_ICON;
    if (!tooltip.empty()) {
      notifyData_.uFlags |= desk::NIF_TIP | desk::NIF_SHOWTIP;
      fillTip(tooltip);
    }
    notifyData_.uVersion = desk::NOTIFYICON_VERSION_4;
  } catch (...) {
    // Nothing may point at a tray that is being dropped.
    endWindow(true);
    throw;
  }
  // The order matters: the version, the sizes and the title all refer to an icon the shell must
  // already know. A failed add is only logged, so the tray still counts as created and keeps its
  // window.
  if (desk::Shell_NotifyIconW(desk::NIM_ADD, &notifyData_)) {
    desk::Shell_NotifyIconW(desk::NIM_SETVERSION, &notifyData_);
    if (!sizes.empty()) desk::Shell_NotifyIconSetSizes(hwnd_, id_, std::move(sizes));
    if (!initialTitle.empty()) {
      desk::Shell_NotifyIconSetTitle(hwnd_, id_, Vesk::TString(initialTitle).storage()->c_str());
    }
  } else {
    logShellError();
  }
}

desk::HICON WinTrayResource::iconFrom(const nlohmann::json& icon, Webview* webview,
                                      std::vector<std::shared_ptr<const desk::gfx::Bitmap>>& sizes) {
  // Cleared first, so that each early return below leaves no sizes from an earlier call.
  sizes.clear();
  if (webview == nullptr) return nullptr;
  uint32_t rid = 0;
  if (icon.is_number()) {
    rid = trayIconRid(icon);
  } else if (icon.is_string()) {
    // An image's name, or the path of an icon file (its page text: the file's bytes escaped).
    rid = loadImageResource(webview, Vesk::utf::textToBytes(icon.get<std::string>()),
                            kImageTypeIco, -1);
  }
  if (rid == 0) return nullptr;
  std::shared_ptr<Resource> found = webview->resourceManager()->find(rid);
  if (!found || !found->isKindOfClass(&IcoResource::classDescriptor)) return nullptr;
  auto* image = dynamic_cast<IcoResource*>(found.get());
  ImagePointer bitmap = image != nullptr ? image->image() : nullptr;
  if (!bitmap) return nullptr;
  // An icon read from an icon file: a desktop's host may show any of the file's sizes.
  if (!image->name.empty()) sizes = iconFileSizes(image->name);
  // The handle belongs to the caller, which keeps it in icon_ until takeIcon or endWindow destroys
  // it.
  return desk::createIcon(*bitmap);
}

void WinTrayResource::fillTip(const std::string& tooltip) {
  const std::u16string units = tipUnits(tooltip);
  // Clearing the whole field removes the tail of a longer earlier text: "Idle" written over
  // "Downloading" would otherwise read "Idleloading".
  std::fill(std::begin(notifyData_.szTip), std::end(notifyData_.szTip), u'\0');
  std::copy(units.begin(), units.end(), notifyData_.szTip);
}

void WinTrayResource::takeIcon(desk::HICON icon,
                               std::vector<std::shared_ptr<const desk::gfx::Bitmap>> sizes) {
  desk::HICON old = icon_;
  icon_ = icon;
  notifyData_.hIcon = icon;
  notifyData_.uFlags |= desk::NIF_ICON;
  if (desk::Shell_NotifyIconW(desk::NIM_MODIFY, &notifyData_) && !sizes.empty()) {
    desk::Shell_NotifyIconSetSizes(hwnd_, id_, std::move(sizes));
  }
  // Destroyed only after the record points to the new handle and the shell has been told, so the
  // shell is never left with a dead one.
  if (old != nullptr) desk::DestroyIcon(old);
}

void WinTrayResource::close() {
  // Not detached: DestroyWindow sends WM_DESTROY back to handleMessage, which deletes the icon.
  onUiThreadLogged("close", [this] { endWindow(false); });
  ResourceInternal::close();
}

void WinTrayResource::update(int property) {
  if (property == kTrayPropertyTitle) {
    // Copied under the text lock on the calling thread, so the lock is not held while waiting for
    // the UI thread.
    const std::string text = title();
    onUiThread([this, &text] {
      if (hwnd_ == nullptr) return;
      desk::Shell_NotifyIconSetTitle(hwnd_, id_, Vesk::TString(text).storage()->c_str());
    });
    return;
  }
  if (property != kTrayPropertyTooltip) return;
  const std::string tip = tooltip();
  onUiThread([this, &tip] {
    if (hwnd_ == nullptr) return;
    if (!tip.empty()) {
      notifyData_.uFlags |= desk::NIF_TIP | desk::NIF_SHOWTIP;
      fillTip(tip);
    } else {
      notifyData_.uFlags &= ~(desk::NIF_TIP | desk::NIF_SHOWTIP);
    }
    desk::Shell_NotifyIconW(desk::NIM_MODIFY, &notifyData_);
  });
}

void WinTrayResource::setIcon(const nlohmann::json& icon) {
  // The strong reference is held across the hop, because iconFrom works with the raw webview
  // pointer on the UI thread.
  std::shared_ptr<Webview> webview = webview_.lock();
  if (!webview) return;
  onUiThread([this, &icon, &webview] {
    if (hwnd_ == nullptr) return;
    std::vector<std::shared_ptr<const desk::gfx::Bitmap>> sizes;
    // When no icon can be made the current one stays. A number refused as a rid throws, and the
    // exception reaches the caller.
    if (desk::HICON made = iconFrom(icon, webview.get(), sizes)) takeIcon(made, std::move(sizes));
  });
}

void WinTrayResource::setMenu(uint32_t rid, const std::string& kind) {
  std::shared_ptr<Webview> webview = webview_.lock();
  if (!webview || kind != "Submenu") return;
  onUiThread([this, rid, &webview] {
    if (hwnd_ == nullptr) return;
    if (std::shared_ptr<zrkmenu::ZrkMenu> popup = submenuPopup(webview.get(), rid)) {
      // A menu that is open at this moment is not cut off, since popupMenu holds its own
      // reference.
      menu_ = std::move(popup);
    }
  });
}

int WinTrayResource::setVisible(bool visible) {
  int result = 0;
  onUiThread([this, visible, &result] {
    if (hwnd_ == nullptr) return;
    if (visible) {
      // The mask names the state bits the shell should take over, so showing needs the NIS_HIDDEN
      // bit clear in the state but set in the mask.
      notifyData_.dwState = 0;
      notifyData_.dwStateMask = desk::NIS_HIDDEN;
    } else {
      notifyData_.dwState |= desk::NIS_HIDDEN;
      notifyData_.dwStateMask |= desk::NIS_HIDDEN;
    }
    // The flag stays set in the record, so later tooltip and icon changes send the current
    // visibility again. dwState must therefore keep the last choice.
    notifyData_.uFlags |= desk::NIF_STATE;
    result = desk::Shell_NotifyIconW(desk::NIM_MODIFY, &notifyData_);
  });
  return result;
}

void WinTrayResource::deleteIcon() {
  if (!desk::Shell_NotifyIconW(desk::NIM_DELETE, &notifyData_)) logShellError();
}

// With detach the tray deletes its icon itself and the window can no longer call back; without it,
// the WM_DESTROY handler does that work. Calling it again is harmless, as every handle is nulled
// once released.
void WinTrayResource::endWindow(bool detach) {
  if (hwnd_ != nullptr) {
    desk::HWND window = hwnd_;
    desk::KillTimer(window, kTrayHoverTimer);
    if (detach) {
      // The window must not reach this object again; the icon goes here, not in WM_DESTROY.
      desk::SetWindowLongPtr(window, desk::GWLP_USERDATA, 0);
      // A cbSize of zero means the build failed before filling the record, so there is no icon to
      // delete.
      if (notifyData_.cbSize != 0) deleteIcon();
    }
    desk::DestroyWindow(window);
    // After a detached end the WM_DESTROY handler never ran, so the handle has to be cleared here.
    hwnd_ = nullptr;
  }
  hovering_ = false;
  if (icon_ != nullptr) {
    desk::DestroyIcon(icon_);
    icon_ = nullptr;
    notifyData_.hIcon = nullptr;
  }
  menu_.reset();
}

// ---- messages ------------------------------------------------------------------------------

desk::LRESULT trayWindowProc(desk::HWND hwnd, desk::UINT message, desk::WPARAM wParam,
                             desk::LPARAM lParam) {
  // Of these, handleMessage acts only on the tray callback, the hover timer and WM_DESTROY; it
  // passes the rest on to DefWindowProc.
  const bool ours = message == wmTray() || message == desk::WM_DESTROY ||
                    message == desk::WM_CLOSE || message == desk::WM_COMMAND ||
                    message == desk::WM_TIMER || (message >= 0x200 && message <= 0x20E);
  if (ours) {
    auto* tray = reinterpret_cast<WinTrayResource*>(desk::GetWindowLongPtr(hwnd, desk::GWLP_USERDATA));
    if (tray != nullptr) return tray->handleMessage(hwnd, message, wParam, lParam);
  }
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

desk::LRESULT WinTrayResource::handleMessage(desk::HWND hwnd, desk::UINT message,
                                             desk::WPARAM wParam, desk::LPARAM lParam) {
  // Kept alive for the whole message: a menu's nested loop may run a close meanwhile.
  std::shared_ptr<TrayResource> self = weak_from_this().lock();
  // Exceptions must not pass through the system's call into the window procedure, so they end here
  // in the log.
  try {
    if (message == wmTray()) {
      // Under NOTIFYICON_VERSION_4 the low word of lParam holds the event and the high word the
      // icon's id, so the whole value would match no case.
      const desk::UINT event = desk::LOWORD(static_cast<uintptr_t>(lParam));
      switch (event) {
        case desk::WM_CONTEXTMENU: popupMenu(); break;
        case desk::WM_MOUSEMOVE: hoverEnter(); break;
        case desk::WM_LBUTTONDOWN:
        case desk::WM_LBUTTONUP:
        case desk::WM_RBUTTONDOWN:
        case desk::WM_RBUTTONUP:
        case desk::WM_MBUTTONDOWN:
        case desk::WM_MBUTTONUP: click(event); break;
        default: break;
      }
    } else if (message == desk::WM_TIMER && wParam == kTrayHoverTimer) {
      hoverCheck();
    } else if (message == desk::WM_DESTROY) {
      // The record still holds the window and icon handles here, which is what lets the shell find
      // the icon to delete.
      deleteIcon();
      hovering_ = false;
      hwnd_ = nullptr;
    }
  } catch (const std::exception& e) {
    ZRK_LOG_ERROR("tray message 0x%x failed: %s", static_cast<unsigned>(message), e.what());
  } catch (...) {
    ZRK_LOG_ERROR("tray message 0x%x failed", static_cast<unsigned>(message));
  }
  // Handled messages get the default treatment too; for WM_CLOSE that destroys the window. The
  // parameter is used because hwnd_ may be null by now.
  return desk::DefWindowProc(hwnd, message, wParam, lParam);
}

void WinTrayResource::popupMenu() {
  // The menu runs a nested message loop in which a close or setMenu may drop menu_, so this copy
  // keeps the menu alive until the choice is read.
  std::shared_ptr<zrkmenu::ZrkMenu> menu = menu_;
  if (!menu) return;
  desk::POINT cursor;
  desk::GetCursorPos(&cursor);
  std::string result;
  menu->trackPopup(result, cursor.x, cursor.y, nullptr, kTrayMenuFlags, kTrayMenuAnimationMs);
  // The chosen row itself, so entries that share a page id each reach their own entry.
  std::shared_ptr<zrkmenu::ZrkMenuItem> row = menu->lastChosenItem();
  if (!row && !result.empty()) row = menu->findItem(result, true);
  if (!row || row->command.empty()) return;
  // The row's command is the entry's rid as decimal text: "42" gives 42, while text without
  // leading digits gives 0 and is dropped.
  const auto command = static_cast<uint32_t>(std::strtoul(row->command.c_str(), nullptr, 10));
  if (command == 0) return;
  // Locked only after the menu has closed, as the webview may have gone while it was open.
  std::shared_ptr<Webview> webview = webview_.lock();
  if (!webview) return;
  // The full rid and the tray's own webview, as a popup's choice goes.
  auto userInfo = std::make_shared<Vesk::TDictionary>();
  userInfo->set("command", std::make_shared<Vesk::TNumber>(command));
  userInfo->set("webview", webview);
  Vesk::TNotificationCenter::defaultCenter()->postNotification("wm_command", nullptr, userInfo);
}

desk::RECT WinTrayResource::iconRect() const {
  desk::NOTIFYICONIDENTIFIER identifier;
  identifier.cbSize = sizeof(desk::NOTIFYICONIDENTIFIER);
  identifier.hWnd = hwnd_;
  identifier.uID = id_;
  desk::RECT rect;
  // A negative result is a failure. PtInRect finds no point inside the zeroed rectangle, so
  // hoverEnter then sends nothing and hoverCheck reports a leave.
  if (desk::Shell_NotifyIconGetRect(&identifier, &rect) < 0) rect = desk::RECT{};
  return rect;
}

nlohmann::json WinTrayResource::positionPayload(bool alwaysId) const {
  const desk::RECT rect = iconRect();
  desk::POINT cursor;
  desk::GetCursorPos(&cursor);
  nlohmann::json payload = nlohmann::json::object();
  if (alwaysId || !trayId().empty()) payload["id"] = trayId();
  payload["x"] = cursor.x;
  payload["y"] = cursor.y;
  // The edges become a size: left 1800, right 1824, top 1050 and bottom 1074 give width 24 and
  // height 24.
  payload["rect"] = {{"x", rect.left},
                     {"y", rect.top},
                     {"width", rect.right - rect.left},
                     {"height", rect.bottom - rect.top}};
  return payload;
}

void WinTrayResource::hoverEnter() {
  // The shell repeats the move callback while the cursor is over the icon; hovering_ reduces these
  // to one "enter" until a "leave" has been sent.
  if (handler().empty() || hovering_) return;
  const desk::RECT rect = iconRect();
  desk::POINT cursor;
  desk::GetCursorPos(&cursor);
  if (!desk::PtInRect(&rect, cursor)) return;
  // Set before the event goes out, so a move callback handled during the send cannot cause a
  // second "enter".
  hovering_ = true;
  std::fputs("Mouse move inside tray icon\n", stdout);
  sendEvent("enter", positionPayload(false));
  // A page may close the tray in answer to "enter", and SetTimer with a null window would start a
  // timer that belongs to no window. The timer polls for the cursor leaving, so "leave" can come
  // about 200 ms late.
  if (hwnd_ != nullptr) desk::SetTimer(hwnd_, kTrayHoverTimer, kTrayHoverPeriodMs, nullptr);
}

void WinTrayResource::hoverCheck() {
  const desk::RECT rect = iconRect();
  desk::POINT cursor;
  desk::GetCursorPos(&cursor);
  // The right and bottom edges count as outside: for an icon from 1800 to 1824, x = 1823 is still
  // inside and x = 1824 has left.
  if (desk::PtInRect(&rect, cursor)) return;
  desk::KillTimer(hwnd_, kTrayHoverTimer);
  hovering_ = false;
  std::fputs("Mouse move leave tray icon\n", stdout);
  sendEvent("leave", positionPayload(false));
}

void WinTrayResource::click(desk::UINT event) {
  std::fputs("Mouse up inside tray icon\n", stdout);
  // Clicks carry the "id" even when it is empty, unlike "enter" and "leave", which omit an empty
  // one.
  nlohmann::json payload = positionPayload(true);
  const bool down = event == desk::WM_LBUTTONDOWN || event == desk::WM_RBUTTONDOWN ||
                    event == desk::WM_MBUTTONDOWN;
  payload["button_state"] = down ? "Down" : "Up";
  if (event == desk::WM_LBUTTONDOWN || event == desk::WM_LBUTTONUP) {
    payload["button"] = "Left";
  } else if (event == desk::WM_RBUTTONDOWN || event == desk::WM_RBUTTONUP) {
    // WM_RBUTTONDOWN gives button "Right" with button_state "Down". The last branch can only be
    // the middle button, as handleMessage passes just the six button messages.
    payload["button"] = "Right";
  } else {
    payload["button"] = "Middle";
  }
  sendEvent("click", payload);
}

void WinTrayResource::sendEvent(const char* event, const nlohmann::json& payload) {
  nlohmann::json message = nlohmann::json::object();
  message[event] = payload;
  // Both live until the synchronous send has reached every window.
  const Vesk::TString channel(handler());
  // dump throws if a string, such as the tray's id, is not valid UTF-8; handleMessage catches and
  // logs that.
  const Vesk::TString text(message.dump());
  desk::SendMessage(desk::HWND_BROADCAST, wmBroadcastChannel(),
                    reinterpret_cast<desk::WPARAM>(&channel), reinterpret_cast<desk::LPARAM>(&text));
}

}  // namespace zrk::plugin
