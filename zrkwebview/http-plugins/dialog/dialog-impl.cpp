/*
 * Turns JSON options from a page into native file, folder, font and alert dialogs, and turns what
 * the user chose back into JSON. The file, folder and font functions block until their dialog
 * closes, then return true with `result` filled or false when there is nothing to report. The
 * alert returns at once and answers later through a callback. The system calls back into the
 * folder and font code while a dialog is open, so the state those callbacks reach by pointer lives
 * on the stack of the blocking function. Sizes, colours and font names are converted on the way in
 * and again on the way out.
 */
#include "zrkwebview/http-plugins/dialog/dialog-impl.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "desk/errors.h"
#include "desk/services/folders.h"
#include "desk/services/system_dialogs.h"
#include "desk/window/dialog.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"
#include "vesk/log.h"
#include "vesk/tstring.h"
#include "vesk/utf.h"
#include "zrkwebview/dialogs/modal-dialogs.h"
#include "zrkwebview/http-plugins/payload.h"
#include "zrkwebview/util/timers.h"

namespace zrk::plugin {

using json = nlohmann::json;
using namespace desk;

namespace {

std::u16string wide(const std::string& text) {
  const auto w = Vesk::utf::fromUtf8(text);
  return std::u16string(w.begin(), w.end());
}

std::string narrow(const std::u16string& text) { return Vesk::utf::toUtf8(text); }

std::string stringOption(const json& options, const char* key) {
  return payload::stringOr(options, key);
}

bool boolOption(const json& options, const char* key, bool fallback = false) {
  return payload::boolOr(options, key, fallback);
}

}  // namespace

std::optional<int64_t> fontNumber(const json& options, const char* key, int64_t min, int64_t max) {
  // Out of range counts as missing rather than being clamped, so the caller's own default applies:
  // with bounds 1 to 1638, a size of 2000 gives nullopt and showFontDialog uses 12.
  std::optional<int64_t> v = payload::integer<int64_t>(options, key);
  if (v && (*v < min || *v > max)) return std::nullopt;
  return v;
}

uint32_t fontColor(const json& options) {
  // The mask drops an alpha byte, so 0xFF112233 becomes 0x112233. A colour that showFontDialog
  // returned, which carries 0xFF on top, can therefore be passed straight back in.
  return payload::wrapped32(options, "color").value_or(0) & 0xFFFFFF;
}

// ---- file dialogs ----

FileFilter parseFileFilter(const json& filter) {
  // "extensions" may be one string or an array of strings: "png" gives "*.png", and ["png","jpg"]
  // gives "*.png;*.jpg". With any other type, or an empty array, the name is set but the patterns
  // stay empty.
  FileFilter out;
  const std::optional<std::string> name = payload::stringOf(filter, "name");
  const json* extensions = payload::member(filter, "extensions");
  if (!name || extensions == nullptr) return out;
  out.name = *name;
  if (std::optional<std::string> one = payload::stringOf(filter, "extensions")) {
    out.patterns = "*." + *one;
  } else if (extensions->is_array()) {
    size_t taken = 0;
    for (const std::string& entry : payload::stringsOf(filter, "extensions")) {
      out.patterns += "*." + entry;
      ++taken;
      // The semicolon separates patterns and goes after an entry only while fewer entries have
      // been taken than the array holds.
      if (taken < extensions->size()) out.patterns += ";";
    }
  }
  return out;
}

bool showFileDialog(HWND owner, const json& options, json& result) {
  const bool save = stringOption(options, "action") == "save";
  const std::string title = stringOption(options, "title");
  const std::string defaultPath = stringOption(options, "defaultPath");
  const std::string buttonLabel = stringOption(options, "buttonLabel");
  const std::string suggested = stringOption(options, "suggestFileName");
  const std::string defext = stringOption(options, "defext");
  const bool multiple = boolOption(options, "multiple");

  std::vector<FileFilter> filters;
  auto take = [&](const json& f) {
    FileFilter parsed = parseFileFilter(f);
    // Both halves are required. A filter with a name but no patterns, such as one with an empty
    // "extensions" array, is dropped here and takes no place in the type list, so positions in
    // `filters` match the dialog's list.
    if (!parsed.name.empty() && !parsed.patterns.empty()) filters.push_back(std::move(parsed));
  };
  if (const json* list = payload::arrayOf(options, "filters")) {
    for (const json& f : *list) take(f);
  } else if (const json* one = payload::objectOf(options, "filters")) {
    take(*one);
  }
  struct Box {
    DWORD id;
    std::string variable;
  };
  std::vector<Box> boxes;

  std::unique_ptr<FileDialog> dialog;
  // A dialog that can't be created is reported like a cancelled one: false, with `result`
  // untouched.
  if (FAILED(createFileDialog(save, &dialog)) || !dialog) return false;
  // Multiple selection applies to opening only; with "action" set to "save", "multiple" has no
  // effect.
  dialog->SetOptions(save ? FOS_OVERWRITEPROMPT
                          : FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST |
                                (multiple ? FOS_ALLOWMULTISELECT : 0));
  if (!suggested.empty()) dialog->SetFileName(wide(suggested).c_str());
  if (!defaultPath.empty()) {
    std::shared_ptr<ShellItem> folder;
    // A default path that does not resolve to a shell item is skipped, and the dialog opens in the
    // folder it picks itself.
    if (SUCCEEDED(SHCreateItemFromParsingName(wide(defaultPath).c_str(), nullptr, &folder)) && folder) {
      dialog->SetFolder(folder.get());
    }
  }
  if (!title.empty()) dialog->SetTitle(wide(title).c_str());
  if (!buttonLabel.empty()) dialog->SetOkButtonLabel(wide(buttonLabel).c_str());
  if (!filters.empty()) {
    std::vector<std::u16string> texts;
    texts.reserve(filters.size() * 2);
    for (const FileFilter& f : filters) {
      texts.push_back(wide(f.name));
      texts.push_back(wide(f.patterns));
    }
    // The specs hold raw pointers into `texts`, so they are filled only once `texts` is complete,
    // and `texts` must stay alive and unchanged until SetFileTypes returns. Filter i has its name
    // at 2*i and its patterns at 2*i+1, so the second filter uses entries 2 and 3.
    std::vector<COMDLG_FILTERSPEC> specs(filters.size());
    for (size_t i = 0; i < filters.size(); ++i) {
      specs[i].pszName = texts[2 * i].c_str();
      specs[i].pszSpec = texts[2 * i + 1].c_str();
    }
    dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
  }
  if (!defext.empty()) {
    const std::string wanted = "*." + defext;
    for (size_t i = 0; i < filters.size(); ++i) {
      if (filters[i].patterns.find(wanted) != std::string::npos) {
        // File type indexes start at 1. With the filters "*.png" and "*.gif;*.jpg" and a "defext"
        // of "jpg", the match is at i = 1 and index 2 is selected. The first match wins.
        dialog->SetFileTypeIndex(static_cast<UINT>(i + 1));
        break;
      }
    }
    if (save) dialog->SetDefaultExtension(wide(defext).c_str());
  }
  if (const json* list = payload::arrayOf(options, "options"); list && !list->empty()) {
    // The group takes id 1000 and its check boxes count up from 1001, so no two controls share an
    // id.
    dialog->StartVisualGroup(1000, u"");
    DWORD next = 1001;
    for (const json& entry : *list) {
      if (!entry.is_object()) continue;
      // An entry needs both a variable to report under and a text to show; otherwise it gets no
      // check box and uses up no id.
      const std::string variable = stringOption(entry, "variable");
      const std::string text = stringOption(entry, "text");
      if (variable.empty() || text.empty()) continue;
      if (SUCCEEDED(dialog->AddCheckButton(next, wide(text).c_str(),
                                           boolOption(entry, "value") ? 1 : 0))) {
        // Only boxes that were really added are remembered, since their state is read back by id
        // after the dialog closes.
        boxes.push_back(Box{next, variable});
      }
      ++next;
    }
    dialog->EndVisualGroup();
  }

  // Cancelling comes back as a failure code, so it ends here together with real failures.
  if (FAILED(dialog->Show(owner))) return false;

  if (save) {
    std::shared_ptr<ShellItem> item;
    std::u16string path;
    if (FAILED(dialog->GetResult(&item)) || !item ||
        FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
      return false;
    }
    result = json{{"path", narrow(path)}};
    return true;
  }
  std::vector<std::shared_ptr<ShellItem>> items;
  if (FAILED(dialog->GetResults(&items))) return false;
  json paths = json::array();
  for (const auto& item : items) {
    std::u16string path;
    // Items without a file system path are left out, so "path" may hold fewer entries than were
    // selected, even none, while the function still returns true.
    if (item && SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
      paths.push_back(narrow(path));
    }
  }
  // "values" stays null when no check box was added, which the page can tell apart from an object
  // of unchecked boxes.
  json values = nullptr;
  if (!boxes.empty()) {
    values = json::object();
    for (const Box& box : boxes) {
      BOOL checked = 0;
      if (SUCCEEDED(dialog->GetCheckButtonState(box.id, &checked))) {
        // If two boxes share a variable, the later one overwrites the earlier.
        values[box.variable] = checked != 0;
      }
    }
  }
  result = json{{"path", std::move(paths)}, {"values", std::move(values)}};
  return true;
}

// ---- folder browser ----

FolderBrowseState folderBrowseState(const json& options) {
  // Collects all the texts as UTF-16 up front, because the browser callback and the BROWSEINFO
  // fields use pointers into these strings while the dialog is open.
  FolderBrowseState state;
  state.title = wide(stringOption(options, "title"));
  state.defaultPath = wide(stringOption(options, "defaultPath"));
  state.buttonLabel = wide(stringOption(options, "buttonLabel"));
  state.description = wide(stringOption(options, "description"));
  if (const json* list = payload::arrayOf(options, "options")) {
    std::vector<FolderOption> accepted;
    for (const json& entry : *list) {
      const std::optional<std::string> variable = payload::stringOf(entry, "variable");
      const std::optional<std::string> text = payload::stringOf(entry, "text");
      // Unlike in the file dialog, an empty variable or text is accepted here; only a missing or
      // non-string one drops the entry.
      if (!variable || !text) continue;
      accepted.push_back(FolderOption{*variable, wide(*text), boolOption(entry, "value"), -1});
    }
    // `options` stays unset when no entry was accepted, and showFolderDialog then leaves "values"
    // out of its result.
    if (!accepted.empty()) state.options = std::move(accepted);
  }
  return state;
}

// EnumChildWindows callback: stores the first tree view it meets through `found` and returns 0 to
// stop the enumeration; 1 carries on. The caller must start with a null handle, as nothing is
// written without a match.
BOOL findTreeViewChild(HWND hwnd, LPARAM found) {
  char16_t name[64] = {};
  GetClassName(hwnd, name, 64);
  if (std::u16string(name) == u"SysTreeView32") {
    *reinterpret_cast<HWND*>(found) = hwnd;
    return 0;
  }
  return 1;
}

int folderBrowseCallback(HWND browser, UINT message, LPARAM, LPARAM data) {
  // The controls can be changed only once the browser reports that it is initialized; other
  // messages need no handling. `data` is the FolderBrowseState pointer that showFolderDialog put
  // in lParam.
  if (message != BFFM_INITIALIZED || data == 0) return 0;
  auto* state = reinterpret_cast<FolderBrowseState*>(data);
  if (!state->title.empty()) SetWindowText(browser, state->title.c_str());
  if (!state->defaultPath.empty()) {
    // A wParam of 1 says that lParam is a path string rather than an item id list.
    SendMessage(browser, BFFM_SETSELECTIONW, 1, reinterpret_cast<LPARAM>(state->defaultPath.c_str()));
  }
  if (!state->buttonLabel.empty()) {
    if (HWND ok = GetDlgItem(browser, IDOK)) SetWindowText(ok, state->buttonLabel.c_str());
  }
  int hidden = 0;
  HWND line = GetDlgItem(browser, kFolderDescriptionId);
  if (line && state->description.empty()) {
    RECT r{};
    GetWindowRect(line, &r);
    // The height of the hidden description line is kept so that the check boxes and the tree can
    // move up into its space.
    hidden = r.bottom - r.top;
    ShowWindow(line, SW_HIDE);
  }
  if (!state->options || state->options->empty()) return 0;
  std::vector<FolderOption>& entries = *state->options;
  HWND tree = nullptr;
  EnumChildWindows(browser, findTreeViewChild, reinterpret_cast<LPARAM>(&tree));
  if (tree == nullptr) return 0;
  // The tree sits inside a host window. The host is what gets moved, and the check boxes become
  // its siblings in `parent`.
  HWND host = GetParent(tree);
  HWND parent = GetParent(host);
  RECT r{};
  GetWindowRect(host, &r);
  // GetWindowRect gives screen coordinates, while MoveWindow and CreateWindowEx want them relative
  // to the parent. A RECT is mapped as two points.
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  const int n = static_cast<int>(entries.size());
  const int top2 = r.top - hidden;
  // The boxes take the top of the old tree area, and the tree shrinks while keeping its bottom
  // edge. With r.top 60, r.bottom 300, nothing hidden and two options, the tree starts at 60 + 28
  // * 2 + 8 = 124 and is 176 high. With a hidden line of 20 it starts at 104 and is 196 high.
  const int treeTop = top2 + kFolderOptionRow * n + kFolderOptionGap;
  MoveWindow(host, r.left, treeTop, r.right - r.left, r.bottom - treeTop, 1);
  for (int i = 0; i < n; ++i) {
    FolderOption& entry = entries[static_cast<size_t>(i)];
    // The id ties the control to its entry: the subclass procedure finds the entry by it when the
    // box is clicked.
    entry.id = kFolderOptionFirstId + i;
    HWND box = CreateWindowEx(0, u"BUTTON", entry.text.c_str(), WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX,
                              r.left, top2 + kFolderOptionRow * i, r.right - r.left,
                              kFolderOptionHeight, parent,
                              reinterpret_cast<HMENU>(static_cast<intptr_t>(entry.id)),
                              reinterpret_cast<HINSTANCE>(GetWindowLongPtr(parent, GWLP_HINSTANCE)),
                              nullptr);
    // Puts the box at the top of the Z order among its siblings without moving or resizing it.
    if (box) SetWindowPos(box, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    if (entry.value) CheckDlgButton(parent, entry.id, BST_CHECKED);
  }
  // The parent receives the clicks on the boxes, so it is the window to subclass. It keeps a raw
  // pointer to the vector inside FolderBrowseState, which must therefore neither move nor be
  // reassigned while the browser is open.
  if (!SetWindowSubclass(parent, folderOptionSubclassProc, kFolderSubclassId,
                         reinterpret_cast<DWORD_PTR>(&entries))) {
    ZRK_LOG_ERROR("SetWindowSubclass failed");
  }
  return 0;
}

LRESULT folderOptionSubclassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                 DWORD_PTR refData) {
  auto* entries = reinterpret_cast<std::vector<FolderOption>*>(refData);
  if (message == WM_COMMAND && entries) {
    for (FolderOption& entry : *entries) {
      // The whole wParam is compared. Its high word is the notification code, which is 0 for a
      // click, so other notifications from the same box don't match.
      if (entry.id >= 0 && static_cast<WPARAM>(entry.id) == wParam) {
        entry.value = !entry.value;
        // Sets the mark from entry.value, so the box shows what will be reported whatever it did
        // with the click itself.
        CheckDlgButton(hwnd, entry.id, entry.value ? BST_CHECKED : BST_UNCHECKED);
        break;
      }
    }
  } else if (message == WM_DESTROY) {
    // The subclass is taken off as the window goes, and the message is still passed on below.
    RemoveWindowSubclass(hwnd, folderOptionSubclassProc, kFolderSubclassId);
  }
  return DefSubclassProc(hwnd, message, wParam, lParam);
}

bool showFolderDialog(HWND owner, const json& options, json& result) {
  FolderBrowseState state = folderBrowseState(options);
  BROWSEINFOW info;
  info.hwndOwner = owner;
  info.lpszTitle = state.description.empty() ? nullptr : state.description.c_str();
  info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
  info.lpfn = folderBrowseCallback;
  // `state` is a local variable; that is enough because SHBrowseForFolderW returns only after the
  // browser has closed.
  info.lParam = reinterpret_cast<LPARAM>(&state);
  ITEMIDLIST* list = SHBrowseForFolderW(&info);
  // Read at once, before any later call can replace the error code.
  const DWORD code = GetLastError();
  bool read = false;
  if (list != nullptr) {
    // No 260-unit limit: a path as long as the file system allows is read whole.
    std::vector<char16_t> path(4097, 0);
    read = SHGetPathFromIDListEx(list, path.data(), static_cast<DWORD>(path.size()), 0) != 0;
    // The item id list belongs to the caller and is freed whether or not its path could be read.
    CoTaskMemFree(list);
    if (read) result = json{{"path", narrow(std::u16string(path.data()))}};
  }
  if (read) {
    if (state.options) {
      json values = json::object();
      for (const FolderOption& entry : *state.options) {
        // The first entry with a given variable wins here, unlike in the file dialog.
        if (!values.contains(entry.variable)) values[entry.variable] = entry.value;
      }
      result["values"] = std::move(values);
    }
    return true;
  }
  // No path and no error code means that the user cancelled. With a code, the exception carries
  // the system's text for it.
  if (code == 0) return false;
  throw std::runtime_error(Vesk::TString::fromSystemError(code).utf8String() + " (" +
                           std::to_string(code) + ")");
}

// ---- font chooser ----

int pointsToFontHeight(HDC dc, int points) { return -MulDiv(points, GetDeviceCaps(dc, LOGPIXELSY), 72); }

// The reverse of pointsToFontHeight: at 96 pixels per inch, -16 gives 12 again.
int fontHeightToPoints(HDC dc, int height) { return -MulDiv(height, 72, GetDeviceCaps(dc, LOGPIXELSY)); }

// Installed only when the page may not change the colour: it hides the colour label and box as the
// dialog starts. Returning 0 leaves every message to the dialog's own handling.
UINT_PTR fontDialogHook(HWND dialog, UINT message, WPARAM, LPARAM) {
  if (message == WM_INITDIALOG) {
    for (int id : {kFontColorLabelId, kFontColorBoxId}) {
      if (HWND control = GetDlgItem(dialog, id)) ShowWindow(control, SW_HIDE);
    }
  }
  return 0;
}

int fontFamilyEnumProc(const LOGFONTW* font, const TEXTMETRICW*, DWORD, LPARAM data) {
  auto* lookup = reinterpret_cast<FontFamilyLookup*>(data);
  const std::u16string face(font->lfFaceName);
  // Looks for an installed face that begins the chosen name. For "Arial Black", meeting "Arial"
  // first makes "Arial" the family, and a later "Arial Black" ends the search. If "Arial Black" is
  // met first, it becomes its own family.
  if (lookup->face.rfind(face, 0) == 0 && !face.empty()) {
    if (lookup->family.empty()) lookup->family = face;
    lookup->familyFound = true;
    if (lookup->exactFound) return 0;
  }
  if (face != lookup->face) return 1;
  lookup->exactFound = true;
  // An empty family is possible here only when the searched face is itself empty, as an exact
  // non-empty match has just been stored above.
  return lookup->family.empty() ? 1 : 0;
}

std::u16string cutFaceName(const std::u16string& name) {
  return name.substr(0, Vesk::utf::unitsWithin(name, 31));
}

bool showFontDialog(HWND owner, const json& options, json& result) {
  const json& o = options;
  const int size = static_cast<int>(fontNumber(o, "fontSize", 1, 1638).value_or(12));
  int weight = static_cast<int>(fontNumber(o, "fontWeight", 0, 1000).value_or(-1));
  // -1 can't come from the page, since the accepted range starts at 0, so it marks a weight that
  // is missing or out of range. Only then does "fontBold" decide.
  if (weight == -1) weight = boolOption(o, "fontBold") ? 700 : 400;
  const bool canChangeColor = boolOption(o, "canChangeColor");
  const uint32_t color = fontColor(o);

  HDC dc = GetDC(nullptr);
  // Releases the screen DC on every way out, including cancellation and exceptions. The DC is
  // needed until the end, for the family search and for turning the height back into points.
  struct Release {
    HDC dc;
    ~Release() { ReleaseDC(nullptr, dc); }
  } release{dc};

  LOGFONTW font;
  font.lfHeight = pointsToFontHeight(dc, size);
  font.lfWeight = weight;
  font.lfItalic = boolOption(o, "fontItalic") ? 1 : 0;
  font.lfUnderline = boolOption(o, "fontUnderline") ? 1 : 0;
  font.lfStrikeOut = boolOption(o, "fontStrikeOut") ? 1 : 0;
  // lfFaceName holds 32 units, so a name cut to 31 leaves room for the terminator written below.
  const std::u16string face = cutFaceName(wide(stringOption(o, "fontName")));
  std::memcpy(font.lfFaceName, face.data(), face.size() * sizeof(char16_t));
  font.lfFaceName[face.size()] = 0;

  CHOOSEFONTW choice;
  choice.lStructSize = sizeof choice;
  choice.hwndOwner = owner;
  choice.lpLogFont = &font;
  choice.Flags = CF_SCREENFONTS | CF_INITTOLOGFONTSTRUCT | CF_EFFECTS;
  if (canChangeColor) {
    // RGB stores red in the lowest byte, the reverse of the page's order: 0x112233 becomes
    // 0x332211.
    choice.rgbColors = RGB((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF);
  } else {
    choice.Flags |= CF_ENABLEHOOK;
    choice.lpfnHook = fontDialogHook;
  }
  // ChooseFontW writes the user's choice back into `font`, so everything after this line reads the
  // chosen font and not the requested one.
  if (ChooseFontW(&choice) != 1) return false;

  FontFamilyLookup lookup;
  lookup.face = std::u16string(font.lfFaceName);
  LOGFONTW filter;
  filter.lfCharSet = DEFAULT_CHARSET;
  EnumFontFamiliesExW(dc, &filter, fontFamilyEnumProc, reinterpret_cast<LPARAM>(&lookup), 0);

  result = json{{"name", narrow(lookup.face)},
                {"family", narrow(lookup.family)},
                {"size", fontHeightToPoints(dc, font.lfHeight)},
                {"weight", font.lfWeight},
                {"bold", font.lfWeight == 700},
                {"italic", font.lfItalic != 0},
                {"underline", font.lfUnderline != 0},
                {"strikeOut", font.lfStrikeOut != 0}};
  if (canChangeColor) {
    const COLORREF c = choice.rgbColors;
    // Goes back to the page's byte order with an opaque alpha: a COLORREF of 0x332211 gives
    // 0xFF112233.
    result["color"] = 0xFF000000u | (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c);
  }
  return true;
}

// ---- alert ----

json alertResultOf(const std::vector<std::any>& values) {
  if (values.empty()) return nullptr;
  // These defaults stand for whatever the list leaves out: -1 when it holds no button number,
  // false when it holds no flag.
  json out = json{{"button", -1}, {"suppression", false}};
  for (const std::any& v : values) {
    // any_cast matches the exact type only, so int and long need separate tests. Values are told
    // apart by type and not by position, and a later one of the same kind replaces an earlier one.
    if (const int* button = std::any_cast<int>(&v)) {
      out["button"] = *button;
    } else if (const long* wideButton = std::any_cast<long>(&v)) {
      out["button"] = *wideButton;
    } else if (const bool* flag = std::any_cast<bool>(&v)) {
      out["suppression"] = *flag;
    }
  }
  return out;
}

void showAlertDialog(HWND owner, const json& options, std::function<void(const json&)> onResult) {
  const json& o = options;
  const std::vector<std::string> labels = payload::stringsOf(o, "buttons");
  bool vertical = true;
  if (const json* layout = payload::member(o, "buttonsLayout")) {
    vertical = layout->get<std::string>() != "horz";  // a non-string throws the type error
  }
  auto dialog = std::make_shared<AlertDialog>(stringOption(o, "title"), stringOption(o, "message"),
                                              static_cast<int>(wmAlertAlternate()),
                                              boolOption(o, "once"));
  const std::string ok = stringOption(o, "okButton");
  // Empty texts are not assigned, so the dialog keeps its own.
  if (!ok.empty()) dialog->defaultButtonText = ok;
  if (!labels.empty()) {
    // A "buttons" list takes precedence: "cancelButton", "alterButton" and "alterCmd" are then not
    // read.
    dialog->setButtons(labels, vertical);
  } else {
    const std::string cancel = stringOption(o, "cancelButton");
    const std::string alter = stringOption(o, "alterButton");
    if (!cancel.empty()) dialog->secondButtonText = cancel;
    if (!alter.empty()) dialog->alternateButtonText = alter;
    dialog->alternateCommand = stringOption(o, "alterCmd");
  }
  const std::string suppression = stringOption(o, "suppressionTitle");
  // The suppression choice needs both the flag and a title.
  if (boolOption(o, "showSuppression") && !suppression.empty()) dialog->suppressionText = suppression;

  // The completion holds the dialog until the dialog lets the completion go after calling it.
  auto done = [dialog, owner, onResult = std::move(onResult)](const std::vector<std::any>& values) {
    // A system dialog still open on the same owner keeps it disabled.
    if (owner && IsWindow(owner) && ownerHolds(owner) > 0) EnableWindow(owner, 0);
    onResult(alertResultOf(values));
  };
  dialog->show(owner, std::move(done), 0);
}

}  // namespace zrk::plugin
