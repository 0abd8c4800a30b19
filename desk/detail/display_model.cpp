/*
 * Applies changes of the monitors and of the foreground to the shared Globals, then has the
 * windows concerned follow on their own threads. The mutex is held only while state is read or
 * changed: it is not recursive, and the work foregroundLeftProgram() passes to runOnOwner() takes
 * it again.
 */
#include "desk/detail/display_model.h"

#include <mutex>

#include "desk/detail/window_internals.h"
#include "desk/window/message.h"
#include "desk/window/thread.h"
#include "desk/window/window.h"

namespace desk::detail {

std::vector<HMONITOR> replaceMonitors(const std::vector<MonitorSpec>& list) {
  std::vector<HMONITOR> out;
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    g.monitors.clear();
    bool anyPrimary = false;
    for (const MonitorSpec& s : list) anyPrimary = anyPrimary || s.primary;
    for (size_t i = 0; i < list.size(); ++i) {
      Monitor m;
      // Ids go on counting across calls, so a new monitor does not take the id of a replaced one.
      m.id = g.nextMonitor++;
      m.name = list[i].name.empty()
                   ? u"\\\\.\\DISPLAY" + std::u16string(1, static_cast<char16_t>(u'1' + i))
                   : list[i].name;
      m.rect = list[i].rect;
      m.work = list[i].work;
      if (m.work == RECT{}) m.work = m.rect;
      m.dpi = list[i].dpi;
      // With no monitor marked primary, the first becomes it.
      m.primary = list[i].primary || (!anyPrimary && i == 0);
      g.monitors.push_back(m);
      out.push_back(monitorHandle(g.monitors.back()));
    }
  }
  refreshWindowDpi();
  return out;
}

void refreshWindowDpi() {
  std::vector<HWND> all = desk::zOrder();
  for (HWND h : all)
    runOnOwner(h, [h]() -> LRESULT {
      refreshDpiAfterMove(h);
      return 0;
    }, nullptr);
}

void foregroundLeftProgram() {
  HWND fg;
  {
    Globals& g = globals();
    std::lock_guard<std::mutex> guard(g.m);
    fg = g.foreground;
    g.foreground = nullptr;
  }
  if (!fg) return;
  runOnOwner(fg, [fg]() -> LRESULT {
    HWND focus;
    {
      Globals& g = globals();
      std::lock_guard<std::mutex> guard(g.m);
      ThreadInput& in = g.input[GetCurrentThreadId()];
      // Activation may have moved on since the foreground was cleared, so only `fg` itself is
      // withdrawn. The focus is cleared whichever window holds it, before the messages go out.
      if (in.active == fg) in.active = nullptr;
      focus = in.focus;
      in.focus = nullptr;
    }
    SendMessage(fg, WM_NCACTIVATE, 0, 0);
    SendMessage(fg, WM_ACTIVATE, WA_INACTIVE, 0);
    SendMessage(fg, WM_ACTIVATEAPP, 0, 0);
    if (focus) SendMessage(focus, WM_KILLFOCUS, 0, 0);
    return 0;
  }, nullptr);
}

}  // namespace desk::detail
