#include "desk/services/choosers/gtk_chooser.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>

namespace desk::choosers {

namespace {

std::mutex initMutex;
bool initTried = false;
bool initOk = false;
std::thread::id gtkThread;
// What the program found of the desktop before GTK's start (setDesktop).
bool sessionBus = true;
bool accessibilityBus = true;

// GTK's start on a desktop without a session bus. GTK would otherwise reach for one three times,
// and on failing start one of its own (dbus-launch: a bus daemon left running for the display) or
// print a warning each time a chooser closes:
// - the choosers' settings (their size, their last view) go to dconf, which writes through the
//   bus: here they go to GSettings' key file under the user's config folder instead;
// - the accessibility bridge asks the session bus where the accessibility bus is: here it is not
//   started, unless the desktop says where that bus is without one;
// - GTK looks for the desktop's document portal, through which it offers dragged files, the
//   first time a widget offers files to drag (the choosers' list of places): here it looks once
//   while it starts, with an address that names no bus, and finds none.
// Each is read once, by GIO's first settings, by GTK's start and by that first look: the
// environment says so for that moment only, and is put back as it was before anything else starts
// a process. What the person set there stays as they set it.
class StartWithoutBus {
 public:
  StartWithoutBus() {
    if (sessionBus) return;
    setForNow("GSETTINGS_BACKEND", "keyfile");
    if (!accessibilityBus) setForNow("NO_AT_BRIDGE", "1");
    // Not a bus address: a connection to it fails at once, and nothing is started for it.
    setForNow("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // GIO picks its settings' store here, once for the process.
    g_object_unref(g_settings_backend_get_default());
  }
  // Once GTK has started: its first offer of files to drag, where nobody sees it.
  void started() {
    if (sessionBus) return;
    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_uri_targets(targets, 0);
    gtk_target_list_unref(targets);
  }
  ~StartWithoutBus() {
    for (const char* name : set_) {
      if (name != nullptr) ::unsetenv(name);
    }
  }
  StartWithoutBus(const StartWithoutBus&) = delete;
  StartWithoutBus& operator=(const StartWithoutBus&) = delete;

 private:
  void setForNow(const char* name, const char* value) {
    if (std::getenv(name) != nullptr) return;
    if (::setenv(name, value, 0) != 0) return;
    for (const char*& slot : set_) {
      if (slot == nullptr) {
        slot = name;
        break;
      }
    }
  }

  const char* set_[3] = {nullptr, nullptr, nullptr};
};

struct Modal {
  bool answered = false;
  int response = GTK_RESPONSE_NONE;
};

void onResponse(GtkDialog*, gint response, gpointer data) {
  auto* modal = static_cast<Modal*>(data);
  modal->answered = true;
  modal->response = response;
}

// Closed by the window manager or with Escape: an answer, and the dialog stays ours to destroy.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* modal = static_cast<Modal*>(data);
  if (!modal->answered) {
    modal->answered = true;
    modal->response = GTK_RESPONSE_DELETE_EVENT;
  }
  return TRUE;
}

gboolean keepAwake(gpointer) { return G_SOURCE_CONTINUE; }

// The X window of the window that asked, a window of another toolkit, which the dialog is shown
// over: the window manager keeps the dialog above it (and above it alone), and the dialog lies
// centred on it.
struct Over {
  GdkWindow* parent = nullptr;
  gulong mapped = 0;
  bool placed = false;
};

// Once the dialog is on the screen (a window manager places a transient window over its parent,
// most of them centred; its size is known only by then): centred on its parent, unless it is
// already.
gboolean centreOnParent(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* over = static_cast<Over*>(data);
  if (over->placed) return FALSE;
  over->placed = true;
  GdkRectangle parent{}, own{};
  gdk_window_get_frame_extents(over->parent, &parent);
  gdk_window_get_frame_extents(gtk_widget_get_window(widget), &own);
  const int x = parent.x + (parent.width - own.width) / 2;
  const int y = parent.y + (parent.height - own.height) / 2;
  if (std::abs(own.x - x) > 2 || std::abs(own.y - y) > 2) gtk_window_move(GTK_WINDOW(widget), x, y);
  return FALSE;
}

void keepOver(GtkWidget* dialog, unsigned long parentWindow, Over& over) {
  GdkDisplay* display = gdk_display_get_default();
  if (parentWindow == 0 || display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  over.parent = gdk_x11_window_foreign_new_for_display(display, parentWindow);
  if (over.parent == nullptr) return;  // gone meanwhile
  gtk_widget_realize(dialog);
  gdk_window_set_transient_for(gtk_widget_get_window(dialog), over.parent);
  over.mapped = g_signal_connect(dialog, "map-event", G_CALLBACK(centreOnParent), &over);
}

// Shows the dialog modally, over `parentWindow` (an X window; 0: none), and runs GTK's events and
// `pump` until the dialog answers or `pump` says to stop (GTK_RESPONSE_CANCEL then). The dialog is
// destroyed on return.
int runDialog(GtkWidget* dialog, unsigned long parentWindow, const std::function<bool()>& pump) {
  Modal modal;
  g_object_ref_sink(dialog);
  const gulong handler = g_signal_connect(dialog, "response", G_CALLBACK(onResponse), &modal);
  const gulong deleted = g_signal_connect(dialog, "delete-event", G_CALLBACK(onDelete), &modal);
  // Wakes GTK's wait now and then, so the thread's own queue is served while nothing happens on
  // the display.
  const guint tick = g_timeout_add(10, keepAwake, nullptr);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  Over over;
  keepOver(dialog, parentWindow, over);
  gtk_window_present(GTK_WINDOW(dialog));
  while (!modal.answered) {
    g_main_context_iteration(nullptr, TRUE);
    if (modal.answered) break;
    if (pump && !pump()) {
      modal.response = GTK_RESPONSE_CANCEL;
      break;
    }
  }
  g_source_remove(tick);
  g_signal_handler_disconnect(dialog, handler);
  g_signal_handler_disconnect(dialog, deleted);
  if (over.mapped) g_signal_handler_disconnect(dialog, over.mapped);
  if (over.parent) g_object_unref(over.parent);
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
  // Let the window go from the screen before the caller goes on.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  gdk_display_flush(gdk_display_get_default());
  return modal.response;
}

GtkFileChooserAction actionOf(const FileRequest& request) {
  if (request.save) return GTK_FILE_CHOOSER_ACTION_SAVE;
  if (request.directory) return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  return GTK_FILE_CHOOSER_ACTION_OPEN;
}

const char* defaultAccept(const FileRequest& request) {
  if (request.save) return "_Save";
  if (request.directory) return "_Select";
  return "_Open";
}

}  // namespace

bool gtkAvailable() {
  std::lock_guard<std::mutex> lock(initMutex);
  if (!initTried) {
    initTried = true;
    gtkThread = std::this_thread::get_id();
    StartWithoutBus quiet;
    initOk = gtk_init_check(nullptr, nullptr) != FALSE;
    if (initOk) quiet.started();
  }
  return initOk && gtkThread == std::this_thread::get_id();
}

void setDesktop(bool hasSessionBus, bool hasAccessibilityBus) {
  std::lock_guard<std::mutex> lock(initMutex);
  sessionBus = hasSessionBus;
  accessibilityBus = hasAccessibilityBus;
}

FileAnswer runGtkFileChooser(const FileRequest& request, const std::function<bool()>& pump) {
  FileAnswer answer;
  if (!gtkAvailable()) {
    answer.outcome = Outcome::Failed;
    answer.error = "GTK cannot show a chooser here";
    return answer;
  }
  const std::string accept = request.acceptLabel.empty() ? defaultAccept(request) : request.acceptLabel;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(request.title.c_str(), nullptr, actionOf(request),
                                                  "_Cancel", GTK_RESPONSE_CANCEL, accept.c_str(),
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, FALSE);
  if (!request.save) gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, request.confirmOverwrite);
  if (!request.currentFolder.empty()) {
    gtk_file_chooser_set_current_folder(chooser, request.currentFolder.c_str());
  }
  if (request.save && !request.currentName.empty()) {
    gtk_file_chooser_set_current_name(chooser, request.currentName.c_str());
  }
  for (size_t i = 0; i < request.filters.size(); ++i) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, request.filters[i].name.c_str());
    for (const std::string& p : request.filters[i].patterns) gtk_file_filter_add_pattern(filter, p.c_str());
    // The chooser takes the floating reference.
    gtk_file_chooser_add_filter(chooser, filter);
    if (request.currentFilter && *request.currentFilter == i) gtk_file_chooser_set_filter(chooser, filter);
  }
  for (const CheckChoice& c : request.choices) {
    gtk_file_chooser_add_choice(chooser, c.id.c_str(), c.label.c_str(), nullptr, nullptr);
    gtk_file_chooser_set_choice(chooser, c.id.c_str(), c.checked ? "true" : "false");
  }

  // The answer is read before runDialog destroys the dialog: from the response itself.
  struct Reader {
    const FileRequest* request;
    FileAnswer* answer;
    static void onResponse(GtkDialog* d, gint response, gpointer data) {
      auto* self = static_cast<Reader*>(data);
      if (response != GTK_RESPONSE_ACCEPT) return;
      GtkFileChooser* c = GTK_FILE_CHOOSER(d);
      self->answer->outcome = Outcome::Chosen;
      GSList* files = gtk_file_chooser_get_files(c);
      for (GSList* f = files; f != nullptr; f = f->next) {
        GFile* file = G_FILE(f->data);
        gchar* path = g_file_get_path(file);
        if (path != nullptr) {
          self->answer->paths.emplace_back(path);
        } else {
          gchar* uri = g_file_get_uri(file);
          self->answer->notLocal.insert(self->answer->paths.size());
          self->answer->paths.emplace_back(uri != nullptr ? uri : "");
          g_free(uri);
        }
        g_free(path);
      }
      g_slist_free_full(files, g_object_unref);
      for (const CheckChoice& choice : self->request->choices) {
        const char* value = gtk_file_chooser_get_choice(c, choice.id.c_str());
        self->answer->choices[choice.id] = g_strcmp0(value, "true") == 0;
      }
    }
  } reader{&request, &answer};
  g_signal_connect(dialog, "response", G_CALLBACK(&Reader::onResponse), &reader);
  const int response = runDialog(dialog, request.parentWindow, pump);
  if (response != GTK_RESPONSE_ACCEPT) return FileAnswer{};
  return answer;
}

FontAnswer runGtkFontChooser(const std::string& title, const FontRequest& request,
                             const std::function<bool()>& pump) {
  FontAnswer answer;
  if (!gtkAvailable()) {
    answer.outcome = Outcome::Failed;
    return answer;
  }
  GtkWidget* dialog = gtk_font_chooser_dialog_new(title.c_str(), nullptr);
  PangoFontDescription* initial = pango_font_description_new();
  if (!request.face.empty()) pango_font_description_set_family(initial, request.face.c_str());
  pango_font_description_set_size(initial, request.points * PANGO_SCALE);
  pango_font_description_set_weight(initial, static_cast<PangoWeight>(request.weight));
  pango_font_description_set_style(initial, request.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  gtk_font_chooser_set_font_desc(GTK_FONT_CHOOSER(dialog), initial);
  pango_font_description_free(initial);

  struct Reader {
    FontAnswer* answer;
    static void onResponse(GtkDialog* d, gint response, gpointer data) {
      auto* self = static_cast<Reader*>(data);
      if (response != GTK_RESPONSE_OK) return;
      PangoFontDescription* chosen = gtk_font_chooser_get_font_desc(GTK_FONT_CHOOSER(d));
      if (chosen == nullptr) return;
      FontAnswer& a = *self->answer;
      a.outcome = Outcome::Chosen;
      const char* family = pango_font_description_get_family(chosen);
      a.face = family != nullptr ? family : "";
      const int size = pango_font_description_get_size(chosen);
      // A size in device units (absolute) counts as points at 72 per inch, as Pango reads it.
      a.points = (size + PANGO_SCALE / 2) / PANGO_SCALE;
      a.weight = static_cast<int>(pango_font_description_get_weight(chosen));
      a.italic = pango_font_description_get_style(chosen) != PANGO_STYLE_NORMAL;
      pango_font_description_free(chosen);
    }
  } reader{&answer};
  g_signal_connect(dialog, "response", G_CALLBACK(&Reader::onResponse), &reader);
  const int response = runDialog(dialog, request.parentWindow, pump);
  if (response != GTK_RESPONSE_OK || answer.outcome != Outcome::Chosen) return FontAnswer{};
  return answer;
}

}  // namespace desk::choosers

// The module's entries (gtk_chooser.h): what the program calls through them.
extern "C" __attribute__((visibility("default"))) void pelmora_gtk_desktop(bool sessionBus, bool accessibilityBus) {
  desk::choosers::setDesktop(sessionBus, accessibilityBus);
}

extern "C" __attribute__((visibility("default"))) bool pelmora_gtk_available() {
  return desk::choosers::gtkAvailable();
}

extern "C" __attribute__((visibility("default"))) void pelmora_gtk_file_chooser(
    const desk::choosers::FileRequest* request, const std::function<bool()>* pump, desk::choosers::FileAnswer* answer) {
  *answer = desk::choosers::runGtkFileChooser(*request, *pump);
}

extern "C" __attribute__((visibility("default"))) void pelmora_gtk_font_chooser(
    const std::string* title, const desk::choosers::FontRequest* request, const std::function<bool()>* pump,
    desk::choosers::FontAnswer* answer) {
  *answer = desk::choosers::runGtkFontChooser(*title, *request, *pump);
}
