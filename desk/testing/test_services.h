// Controls that tests use to put the layer's services (registry, system facts, shell, message
// boxes, dialogs and system dialogs, drawing, window attributes, the clipboard) into the states
// they need, and to read back what they did. They install the services' fakes (desk/testing/test_*.cpp,
// the library desk_testing); product code never includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desk/detail/gdi_state.h"
#include "desk/gfx/bitmap.h"
#include "desk/services/clipboard.h"
#include "desk/services/clipboard_store.h"
#include "desk/services/shell.h"
#include "desk/services/sysinfo.h"
#include "desk/services/system_dialogs.h"
#include "desk/types.h"
#include "desk/window/attributes.h"
#include "desk/window/dialog.h"
#include "desk/window/gdi.h"
#include "desk/window/icons.h"
#include "desk/window/msgbox.h"
#include "desk/window/window.h"

namespace desk::test {

// --- registry ---
// Opening or creating this key, or any key below it, fails with ERROR_ACCESS_DENIED ("" refuses
// every key).
void refuseRegistryKey(const std::string& keyPath);
void clearRegistryRefusals();
struct RegistryValue {
  DWORD type;
  std::string bytes;
};
// Writes a value with exactly these bytes (creating the key).
void seedRegistryValue(const std::string& keyPath, const std::string& name, DWORD type,
                       const std::string& bytes);
std::optional<RegistryValue> registryValue(const std::string& keyPath, const std::string& name);
// Handles opened and not yet closed (HKEY_CURRENT_USER not counted).
size_t openRegistryKeys();

// --- system facts ---
// The executable's path ("" gives /proc/self/exe again); a failing module-path query.
void setExecutablePath(const std::string& path);
void failModuleFileName(bool fail);
// The arguments commandLineArguments() gives (nullopt: the process's own).
void setCommandLineArguments(std::optional<std::vector<std::string>> arguments);
// The executable's version block (nullopt: it has none); reading it can be made to fail.
void setVersionBlock(std::optional<VersionBlock> block);
void failVersionRead(bool fail);
void setOsVersion(DWORD major, DWORD minor, DWORD build);
// Everything above back to the real process and 10.0.19045.
void resetSystemFacts();

// --- the trash ---
// The next move into the trash fails with this errno after its info file was claimed.
void failNextTrashMove(int errorNumber);

// --- launching ---
// From now on launches are recorded and nothing runs (each call starts a new record).
void recordLaunches();
std::vector<LaunchRequest> launches();
// Recorded launches fail with this code (ERROR_SUCCESS: they succeed).
void failLaunches(DWORD code);

// --- drawing ---
// What a DC drew, in order (desk/window/gdi.h).
using DrawOp = desk::DrawOp;
// A window's client size for its DCs (otherwise the window's own client rectangle).
void setWindowClientSize(HWND hwnd, int width, int height);
// The bitmap a window's DCs drew into (nullopt before the first drawing).
std::optional<gfx::Bitmap> windowBitmap(HWND hwnd);
// Everything drawn through the window's DCs once they were released.
std::vector<DrawOp> drawOps(HWND hwnd);
// What a DC still open has drawn.
std::vector<DrawOp> dcOps(HDC dc);
using WindowRegion = detail::WindowRegionShape;
std::optional<WindowRegion> windowRegion(HWND hwnd);
// Brushes, pens, fonts, regions and bitmaps made and not deleted (stock objects not counted).
size_t gdiObjectCount();
size_t openDcCount();
// Drops a window's bitmap, drawing log, size and region (as its destruction does).
void forgetWindowDrawing(HWND hwnd);

// The owner a message box disables: with this set, it is called instead of the windows' enabled
// state (it returns whether the window was disabled before). Null: the windows part again.
void setOwnerEnabler(std::function<bool(HWND hwnd, bool enabled)> enabler);

// --- message boxes ---
// Answers every message box: called on the box's thread with the request and the function to
// call (from any thread, at any later time) with the button chosen. Null: the headless default.
using MessageBoxChooser =
    std::function<void(const MessageBoxRequest& request, std::function<void(int)> answer)>;
void setMessageBoxChooser(MessageBoxChooser chooser);
// Every box shown since the last clear, in order.
std::vector<MessageBoxRequest> messageBoxes();
void clearMessageBoxes();

// --- dialogs ---
// Called once for each new dialog, on its thread, after its creator has returned to the message
// loop. Null: the headless default (texts to stderr, then WM_CLOSE).
void setDialogScript(std::function<void(HWND dialog)> script);
// Paints the window and its visible descendants and composes their bitmaps into one image of the
// window's client area (children at their places, front-most last).
gfx::Bitmap renderWindow(HWND hwnd);

// --- system dialogs (desk/services/system_dialogs.h) ---
// -- file dialogs --
using FileDialogAnswer = desk::FileDialogAnswer;
// Runs once per Show on the dialog's thread, inside its loop.
void setFileDialogScript(std::function<FileDialogAnswer(const FileDialogRecord& dialog)> script);
void failFileDialogCreation(bool fail);
// Every file dialog shown since reset, as it was told before it was shown.
std::vector<FileDialogRecord> fileDialogs();

// -- folder browser --
using FolderAnswer = desk::FolderAnswer;
// Runs once per browser on its thread, inside its loop; it may drive the browser window (click
// its controls, read their texts and places) before it answers.
void setFolderBrowserScript(std::function<FolderAnswer(HWND browser)> script);
// The handle of the last browser made (it is destroyed when the browser ends; snapshots remain).
HWND lastFolderBrowser();
// Clicks the child with that control id (BM_CLICK); false when there is none.
bool clickControl(HWND parent, int id);

// -- font chooser --
using FontChooserRecord = desk::FontChooserRecord;
using FontAnswer = desk::FontAnswer;
void setFontChooserScript(std::function<FontAnswer(const FontChooserRecord& chooser)> script);
std::vector<FontChooserRecord> fontChoosers();
// The families EnumFontFamiliesExW lists (nullopt: the installed ones).
void setFontFamilies(std::optional<std::vector<std::string>> families);

// -- the real choosers --
// Sends dialogs without a script to the real choosers whatever the backend: the portal on the bus
// at `portalBus` (an empty address: no portal, GTK straight away), GTK on the display that
// DISPLAY names. nullopt: back to the default (real choosers only with the display backend, the
// portal on the session bus).
void useRealChoosers(std::optional<std::string> portalBus);

// Back to the defaults above (no scripts, no refusals, no records, the installed fonts).
void resetSystemDialogs();

// --- the clipboard (desk/services/clipboard.h) ---
// Back to an empty, closed clipboard with no listeners, no slack and nobody holding it.
void resetClipboard();
// Another program holds the clipboard open: OpenClipboard fails until it lets go.
void holdClipboardOpen(bool held);
// Blocks allocated from now on report (and have) this many bytes more than was asked, the extra
// bytes filled with 0xCD.
void setGlobalSlack(size_t bytes);

// One format another program puts on the clipboard: bytes in a global block, or a bitmap.
using ForeignFormat = desk::ForeignFormat;
// Another program empties the clipboard and sets these formats, in one open-close cycle.
void placeForeign(const std::vector<ForeignFormat>& formats);
// Another program empties it (one cycle, no format left).
void emptyForeign();

// What is on the clipboard now, in the order set.
std::vector<UINT> clipboardFormats();
// The whole block under a format (GlobalSize bytes); nullopt when absent or not a global block.
std::optional<std::string> clipboardBytes(UINT format);
// The bitmap under CF_BITMAP.
std::optional<gfx::Bitmap> clipboardBitmap();
// Global blocks allocated and not freed.
size_t liveGlobalBlocks();
size_t clipboardListenerCount();

// --- icons ---
// Icons made and not destroyed (shared icons not counted).
using desk::liveIconCount;

// --- window attributes ---
using Flash = desk::Flash;
using WindowAttributes = desk::WindowAttributes;
// A window's attributes now (all defaults for a window never given any), and forgetting them (as
// the window's destruction does).
using desk::forgetWindowAttributes;
using desk::windowAttributes;
// DWM calls fail with this result (S_OK: they work again).
void failDwm(HRESULT result);
// Creating the taskbar list fails (REGDB_E_CLASSNOTREG).
void failTaskbarCreation(bool fail);

}  // namespace desk::test
