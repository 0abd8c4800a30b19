// The modal frame the system dialogs run in (system_dialogs.cpp), for the dialogs kept in
// files of their own (the font chooser) and the choosers that answer inside it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desk/services/system_dialogs.h"
#include "desk/window/window.h"

namespace desk::detail {

// The frame's messages and outcomes.
constexpr UINT kPresent = WM_APP + 0x3F0;
// A chooser out of this thread (the portal) has answered: `answered` reads its answer.
constexpr UINT kAnswered = WM_APP + 0x3F1;
constexpr LRESULT kConfirmed = 1;
constexpr LRESULT kCancelled = 0;
constexpr LRESULT kFailed = -1;
// The presentation goes on after it returns: kAnswered ends it.
constexpr LRESULT kPending = -2;

// Makes the dialog window, lets `setup` build on it, holds the owner and runs the loop until
// `present` answers (kConfirmed, kCancelled or kFailed; kPending waits for kAnswered) or the
// window goes.
LRESULT runSystemDialog(HWND owner, const std::u16string& caption, int width, int height,
                        const std::function<void(HWND)>& setup,
                        std::function<LRESULT(HWND)> present);
// A visible child control of a dialog.
HWND systemDialogChild(HWND parent, const char16_t* cls, const char16_t* text, int id, int x,
                       int y, int w, int h);
// What a dialog nobody can answer writes before it is cancelled.
void systemDialogUnanswered(const char* kind, const std::u16string& title);
// Serves the dialog's thread queue while a chooser runs inside it; false once the dialog must
// end. Null for a window that is no system dialog.
std::function<bool()> systemDialogPump(HWND dialog);
// The folder a browser's callback selected (BFFM_SETSELECTIONW); empty when none.
std::u16string systemDialogSelection(HWND browser);
// The check boxes a browser's callback put on it.
std::vector<HWND> browserCheckBoxes(HWND browser);

}  // namespace desk::detail
