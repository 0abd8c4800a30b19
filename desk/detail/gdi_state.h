// The drawing layer's state as the rest of the layer (and the testing library) sees it.
#pragma once

#include <cstddef>
#include <optional>

#include "desk/window/gdi.h"

namespace desk::detail {

// The font of a DC that was given none, and of the system's metrics.
LOGFONTW defaultFont();

// A window's client size for its DCs, where it is not the window's own client rectangle (a
// window the display model does not hold).
void setDrawingSize(HWND hwnd, int width, int height);

// The region a window was given: its rectangle and the ellipse of its corners.
struct WindowRegionShape {
  RECT rect;
  int ellipseWidth = 0;
  int ellipseHeight = 0;
};
std::optional<WindowRegionShape> windowRegionShape(HWND hwnd);

// Brushes, pens, fonts, regions and bitmaps made and not deleted (stock objects not counted), and
// the DCs not released.
size_t liveGdiObjects();
size_t openDcs();

// Drops a window's bitmap, size and region.
void forgetWindowDrawing(HWND hwnd);

}  // namespace desk::detail
