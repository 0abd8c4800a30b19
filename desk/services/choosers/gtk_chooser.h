// File, folder and font choosers of GTK 3 (GtkFileChooserDialog, GtkFontChooserDialog), shown on
// the display GTK opens from DISPLAY. They run modally on the calling thread: GTK belongs to the
// first thread that asks for it, and every later call must come from that thread.
//
// While a chooser is up the thread also serves its own message queue: `pump` runs at least every
// few milliseconds between GTK's events and answers false to take the chooser down (cancelled).
//
// GTK (and the few dozen libraries under it) is loaded with the first chooser, not with the
// program: the choosers are a module beside the executable (libpelmora-gtk.so, gtk_chooser.cpp),
// which these functions load (gtk_module.cpp). Without it GTK is not available.
//
// On a desktop without a session bus GTK starts without what needs one: the choosers keep their
// settings in GSettings' key file under the user's config folder (not dconf, which writes through
// the bus), and nothing starts a bus on demand or warns on standard error for want of one.
#pragma once

#include <functional>
#include <string>

#include "desk/services/choosers/request.h"

namespace desk::choosers {

// Whether GTK can show windows here: initialises GTK once (false without a display) and checks
// that the caller is GTK's thread.
bool gtkAvailable();

FileAnswer runGtkFileChooser(const FileRequest& request, const std::function<bool()>& pump);
FontAnswer runGtkFontChooser(const std::string& title, const FontRequest& request,
                             const std::function<bool()>& pump);

inline constexpr const char* kGtkModule = "libpelmora-gtk.so";

}  // namespace desk::choosers
