/*
 * Implements GDI-style drawing in memory: handles are numbers that lead to records in one shared
 * table, and drawing calls paint into bitmaps through gfx::Graphics. A call locks the table, finds
 * the DC, reads the objects selected into it, tells the recorder if there is one, and then paints
 * if the DC has a bitmap behind it. Window DCs share one bitmap per window, made on the first
 * drawing call, while memory DCs paint into the bitmap selected into them. Selection counts and
 * window ownership decide when an object may be deleted. The mutex is not recursive, so a function
 * that holds it must not call another that takes it.
 */
#include "desk/window/gdi.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "desk/detail/codec.h"
#include "desk/detail/display_model.h"
#include "desk/detail/gdi_state.h"
#include "desk/gfx/graphics.h"
#include "desk/window/text_layout.h"
#include "desk/window/thread.h"

namespace desk {

namespace {

// One record serves all kinds of object, and `type` tells which of the other fields count: colour
// and `hollow` for brushes and pens, `font` for fonts, the rectangle and ellipse sizes for
// regions, `bitmap` for bitmaps.
struct Object {
  enum Type { Brush, Pen, Font, Region, Bitmap };
  explicit Object(Type t = Brush) : type(t) {}
  Type type;
  // Keeps DeleteObject from erasing the record and leaves it out of the count in liveGdiObjects.
  bool stock = false;
  COLORREF color = 0;
  bool hollow = false;  // the null brush or pen
  int penStyle = PS_SOLID;
  int penWidth = 1;
  LOGFONTW font;
  RECT region{};
  int ellipseWidth = 0, ellipseHeight = 0;
  std::shared_ptr<gfx::Bitmap> bitmap;
  int selections = 0;  // DCs it is selected into
};

// The state behind an HDC. The selected objects are held as handles, not pointers, and are looked
// up again at each use; `bitmap` stays 0 unless the DC is a memory DC.
struct Dc {
  HWND hwnd = nullptr;
  // Decides which call closes the DC: DeleteDC takes only memory DCs and ReleaseDC only the
  // others.
  bool memory = false;
  bool screen = false;
  uintptr_t brush = 0, pen = 0, font = 0, bitmap = 0;
  COLORREF textColor = RGB(0, 0, 0);
  COLORREF bkColor = RGB(255, 255, 255);
  int bkMode = OPAQUE;
};

using detail::defaultFont;
using detail::layoutLines;
using detail::stripPrefixes;

// Stock handles: small numbers that never name a made object.
constexpr uintptr_t kStockBase = 0x10;
uintptr_t stockHandle(int which) { return kStockBase + static_cast<uintptr_t>(which); }

// The single table of objects, DCs and per-window drawing state. Its methods take no lock
// themselves, so the caller holds `mutex` for the call and for as long as it uses a pointer they
// return. The instance is not deleted, so calls made while the program shuts down still find it.
class Gdi {
 public:
  static Gdi& instance() {
    static Gdi* g = new Gdi();
    return *g;
  }

  std::mutex mutex;
  std::unordered_map<uintptr_t, Object> objects;
  std::unordered_map<uintptr_t, Dc> dcs;
  std::map<HWND, gfx::Bitmap> windowBitmaps;
  // A region in this map belongs to its window: DeleteObject refuses it, and it goes when
  // SetWindowRgn replaces it or forgetWindowDrawing runs.
  std::map<HWND, uintptr_t> windowRegions;
  std::map<HWND, SIZE> clientSizes;  // given by the display model's user (detail::setDrawingSize)
  std::shared_ptr<DrawingRecorder> recorder;  // none in the program
  // Objects and DCs draw from this one counter, so a DC's handle does not match an object's. It
  // starts far above the stock handles.
  uintptr_t next = 0x10000;

  Gdi() {
    auto brush = [&](int which, COLORREF c, bool hollow = false) {
      Object o(Object::Brush);
      o.stock = true;
      o.color = c;
      o.hollow = hollow;
      objects[stockHandle(which)] = o;
    };
    brush(WHITE_BRUSH, RGB(255, 255, 255));
    brush(LTGRAY_BRUSH, RGB(192, 192, 192));
    brush(GRAY_BRUSH, RGB(128, 128, 128));
    brush(DKGRAY_BRUSH, RGB(64, 64, 64));
    brush(BLACK_BRUSH, RGB(0, 0, 0));
    brush(NULL_BRUSH, 0, true);
    brush(DC_BRUSH, RGB(255, 255, 255));
    auto pen = [&](int which, COLORREF c, bool hollow = false) {
      Object o(Object::Pen);
      o.stock = true;
      o.color = c;
      o.hollow = hollow;
      o.penStyle = hollow ? PS_NULL : PS_SOLID;
      objects[stockHandle(which)] = o;
    };
    pen(WHITE_PEN, RGB(255, 255, 255));
    pen(BLACK_PEN, RGB(0, 0, 0));
    pen(NULL_PEN, 0, true);
    pen(DC_PEN, RGB(0, 0, 0));
    for (int which : {SYSTEM_FONT, DEFAULT_GUI_FONT}) {
      Object o(Object::Font);
      o.stock = true;
      o.font = defaultFont();
      objects[stockHandle(which)] = o;
    }
    // The 1x1 bitmap a new memory DC starts with.
    Object b(Object::Bitmap);
    b.stock = true;
    b.bitmap = std::make_shared<gfx::Bitmap>(*gfx::Bitmap::make(1, 1));
    objects[kStockBitmap] = b;
  }

  static constexpr uintptr_t kStockBitmap = kStockBase + 0x40;

  // Handles go up by 4 and are not handed out again: the first is 0x10000, the next 0x10004. A
  // handle kept after its object was deleted therefore finds nothing, not some newer object.
  uintptr_t add(Object o) {
    const uintptr_t h = next;
    next += 4;
    objects[h] = std::move(o);
    return h;
  }

  // The pointer outlasts insertions, since unordered_map does not move its elements when it grows,
  // but not the erasure of this object.
  Object* object(uintptr_t h) {
    auto it = objects.find(h);
    return it == objects.end() ? nullptr : &it->second;
  }
  Dc* dc(HDC h) {
    auto it = dcs.find(reinterpret_cast<uintptr_t>(h));
    return it == dcs.end() ? nullptr : &it->second;
  }

  HDC newDc(Dc d) {
    const uintptr_t h = next;
    next += 4;
    d.brush = stockHandle(WHITE_BRUSH);
    d.pen = stockHandle(BLACK_PEN);
    d.font = stockHandle(SYSTEM_FONT);
    if (d.memory) d.bitmap = kStockBitmap;
    // Counts the default selections like any others, because releaseDc takes one off for each
    // slot. A window or screen DC has bitmap 0, which finds no object and is skipped.
    for (uintptr_t o : {d.brush, d.pen, d.font, d.bitmap}) {
      if (Object* obj = object(o)) ++obj->selections;
    }
    dcs[h] = std::move(d);
    return reinterpret_cast<HDC>(h);
  }

  // Runs the recorder with the mutex held, so a recorder must not call back into functions that
  // lock the drawing state.
  void record(HDC dc, const DrawOp& op) {
    if (recorder) recorder->drew(dc, op);
  }

  void releaseDc(uintptr_t h) {
    auto it = dcs.find(h);
    if (it == dcs.end()) return;
    // Gives back the selections the DC held; without this, DeleteObject would go on refusing those
    // objects after the DC is gone.
    for (uintptr_t o : {it->second.brush, it->second.pen, it->second.font, it->second.bitmap}) {
      if (Object* obj = object(o)) --obj->selections;
    }
    // Copied before the erase, which destroys the DC that `it` refers to.
    const HWND window = it->second.hwnd;
    dcs.erase(it);
    if (recorder) recorder->released(reinterpret_cast<HDC>(h), window);
  }

  // The bitmap a DC draws into (null: record only).
  gfx::Bitmap* target(Dc& d) {
    if (d.memory) {
      Object* b = object(d.bitmap);
      return b && b->bitmap ? b->bitmap.get() : nullptr;
    }
    if (d.screen || d.hwnd == nullptr) return nullptr;
    // The size is read anew at each drawing call. When it differs from the stored bitmap's, a new
    // bitmap replaces the old one and what was drawn earlier is lost, so the window has to be
    // painted again.
    auto size = clientSize(d.hwnd);
    if (!size || !gfx::validSize(size->cx, size->cy)) return nullptr;
    gfx::Bitmap& b = windowBitmaps[d.hwnd];
    if (b.width() != size->cx || b.height() != size->cy) b = *gfx::Bitmap::make(size->cx, size->cy);
    return &b;
  }

  std::optional<SIZE> clientSize(HWND hwnd) {
    // A size given through setDrawingSize wins over the window's own client rectangle, and works
    // even for a handle that IsWindow does not know.
    auto it = clientSizes.find(hwnd);
    if (it != clientSizes.end()) return it->second;
    RECT r;
    if (IsWindow(hwnd) && GetClientRect(hwnd, &r)) return SIZE{r.right - r.left, r.bottom - r.top};
    return std::nullopt;
  }

  gfx::Font fontOf(const Dc& d) {
    const Object* o = object(d.font);
    const LOGFONTW f = o ? o->font : defaultFont();
    gfx::Font font;
    // The search stops after 32 characters, so a face name that fills the array without a
    // terminator is still read within bounds.
    std::u16string face(f.lfFaceName, std::find(f.lfFaceName, f.lfFaceName + 32, u'\0'));
    font.family = face.empty() ? std::string("DejaVu Sans") : detail::utf16ToUtf8(face);
    // The sign of lfHeight is dropped, so -16 and 16 both give 16 pixels, and 0 gives 12.
    font.pixelSize = f.lfHeight == 0 ? 12 : std::abs(static_cast<double>(f.lfHeight));
    font.bold = f.lfWeight >= FW_SEMIBOLD;
    font.italic = f.lfItalic != 0;
    return font;
  }
};

gfx::Argb toArgb(COLORREF c) { return gfx::argb(255, GetRValue(c), GetGValue(c), GetBValue(c)); }

HGDIOBJ asObject(uintptr_t h) { return reinterpret_cast<HGDIOBJ>(h); }
uintptr_t id(const void* h) { return reinterpret_cast<uintptr_t>(h); }

std::optional<COLORREF> brushColor(Gdi& g, HBRUSH brush) {
  const uintptr_t h = id(brush);
  if (h >= 1 && h <= 31) return GetSysColor(static_cast<int>(h) - 1);
  const Object* o = g.object(h);
  if (o == nullptr || o->type != Object::Brush || o->hollow) return std::nullopt;
  return o->color;
}

gfx::RectF rectF(const RECT& r) {
  return {double(r.left), double(r.top), double(r.right - r.left), double(r.bottom - r.top)};
}

// The opening of the calls that work on a DC: the drawing state's lock, held until `lock` goes
// (or is unlocked), and the DC, null when the handle names none (each call answers that its own
// way):
//   auto [g, lock, d] = lockDc(dc);
//   if (d == nullptr) return 0;
struct LockedDc {
  Gdi& g;
  std::unique_lock<std::mutex> lock;
  // Usable only while `lock` is held: once it is released, another thread may close the DC and
  // free this record.
  Dc* dc;
};

LockedDc lockDc(HDC dc) {
  Gdi& g = Gdi::instance();
  std::unique_lock<std::mutex> lock(g.mutex);
  Dc* d = g.dc(dc);
  return LockedDc{g, std::move(lock), d};
}

}  // namespace

// Each call makes a new DC with the default brush, pen and font, so nothing selected into an
// earlier DC carries over, and each needs its own ReleaseDC. A null window gives a screen DC,
// whose drawing is recorded but has no bitmap to land in.
HDC GetDC(HWND hwnd) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  Dc d;
  d.hwnd = hwnd;
  d.screen = hwnd == nullptr;
  return g.newDc(std::move(d));
}

// The window argument is ignored; the DC alone decides. An unknown handle or a memory DC gives 0
// and changes nothing.
int ReleaseDC(HWND, HDC dc) {
  auto [g, lock, d] = lockDc(dc);
  if (d == nullptr || d->memory) return 0;
  g.releaseDc(id(dc));
  return 1;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint) {
  if (paint == nullptr || hwnd == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // GetDC takes the mutex itself, so it has to come before the lock below; the other way round the
  // thread would block on itself.
  HDC dc = GetDC(hwnd);
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  *paint = PAINTSTRUCT{};
  paint->hdc = dc;
  // The paint rectangle is the whole client area, not just a changed part. It keeps its initial
  // value when the client size is unknown.
  if (auto size = g.clientSize(hwnd)) paint->rcPaint = RECT{0, 0, size->cx, size->cy};
  return dc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint) {
  if (paint == nullptr) return 0;
  return ReleaseDC(hwnd, paint->hdc);
}

// The new DC holds the shared 1x1 stock bitmap, so a caller selects a bitmap of its own before
// drawing. The DC passed in has no influence.
HDC CreateCompatibleDC(HDC) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  Dc d;
  d.memory = true;
  return g.newDc(std::move(d));
}

BOOL DeleteDC(HDC dc) {
  auto [g, lock, d] = lockDc(dc);
  if (d == nullptr || !d->memory) return 0;
  g.releaseDc(id(dc));
  return 1;
}

HBRUSH CreateSolidBrush(COLORREF color) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  Object o(Object::Brush);
  // Keeps the low 24 bits, so a stored colour cannot equal CLR_INVALID, which Rectangle records
  // for a missing fill or outline.
  o.color = color & 0xFFFFFF;
  return reinterpret_cast<HBRUSH>(g.add(o));
}

HPEN CreatePen(int style, int width, COLORREF color) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  Object o(Object::Pen);
  o.color = color & 0xFFFFFF;
  o.penStyle = style;
  // A width of 0 or less becomes 1, so each pen that is not hollow has a line to draw.
  o.penWidth = std::max(1, width);
  o.hollow = style == PS_NULL;
  return reinterpret_cast<HPEN>(g.add(o));
}

HFONT CreateFontIndirectW(const LOGFONTW* font) {
  if (font == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  Object o(Object::Font);
  o.font = *font;
  // Forces a terminator into the last place, so a name of 32 characters is cut to 31 and
  // GetObjectW later hands back a terminated one.
  o.font.lfFaceName[31] = 0;
  return reinterpret_cast<HFONT>(g.add(o));
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
  auto b = gfx::Bitmap::make(width, height);
  if (!b) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // No lock is held here, because createBitmapHandle takes it.
  return createBitmapHandle(*b);
}

HBITMAP createBitmapHandle(const gfx::Bitmap& bitmap) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  Object o(Object::Bitmap);
  o.bitmap = std::make_shared<gfx::Bitmap>(bitmap);
  return reinterpret_cast<HBITMAP>(g.add(o));
}

// The pointer is borrowed from the object's record and dies with it when DeleteObject erases the
// bitmap; the lock no longer covers it once this returns.
const gfx::Bitmap* bitmapOf(HBITMAP bitmap) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  const Object* o = g.object(id(bitmap));
  return o && o->type == Object::Bitmap ? o->bitmap.get() : nullptr;
}

HGDIOBJ GetStockObject(int which) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  // The range check matters as much as the lookup: 0x40 would reach the default bitmap at 0x50,
  // and 0xFFF0 would reach 0x10000, the first handle given to a made object.
  return g.object(stockHandle(which)) && which >= 0 && which < 0x40 ? asObject(stockHandle(which))
                                                                    : nullptr;
}

// Puts the object into the slot for its type and returns the handle that was there, which the
// caller selects again later to free its own object for deletion. Regions have no slot, and
// bitmaps fit only memory DCs; both fail with ERROR_INVALID_HANDLE before anything changes.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  auto [g, lock, d] = lockDc(dc);
  Object* o = g.object(id(object));
  if (d == nullptr || o == nullptr || o->type == Object::Region ||
      (o->type == Object::Bitmap && !d->memory)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  uintptr_t* slot = nullptr;
  switch (o->type) {
    case Object::Brush: slot = &d->brush; break;
    case Object::Pen: slot = &d->pen; break;
    case Object::Font: slot = &d->font; break;
    case Object::Bitmap: slot = &d->bitmap; break;
    case Object::Region: return nullptr;
  }
  const uintptr_t previous = *slot;
  // Takes one off the old object before adding one to the new, so selecting the object already in
  // the slot leaves its count as it was.
  if (Object* p = g.object(previous)) --p->selections;
  *slot = id(object);
  ++o->selections;
  return asObject(previous);
}

BOOL DeleteObject(HGDIOBJ object) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  Object* o = g.object(id(object));
  // A selected object stays until each DC holding it selects something else or closes, so a DC's
  // slots do not come to name erased objects.
  if (o == nullptr || o->stock || o->selections > 0) return 0;
  for (const auto& [hwnd, region] : g.windowRegions) {
    if (region == id(object)) return 0;  // the window owns it
  }
  g.objects.erase(id(object));
  return 1;
}

int GetObjectW(HGDIOBJ object, int size, void* out) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  const Object* o = g.object(id(object));
  if (o == nullptr) return 0;
  if (o->type == Object::Font) {
    if (out == nullptr) return sizeof(LOGFONTW);
    // A font may be copied in part: the caller gets as many bytes as its buffer holds and that
    // number back. A bitmap below is all or nothing, and brushes, pens and regions give 0.
    const int n = std::min<int>(size, sizeof(LOGFONTW));
    if (n <= 0) return 0;
    std::memcpy(out, &o->font, static_cast<size_t>(n));
    return n;
  }
  if (o->type == Object::Bitmap) {
    if (out == nullptr) return sizeof(BITMAP);
    if (size < static_cast<int>(sizeof(BITMAP))) return 0;
    BITMAP b;
    b.bmWidth = o->bitmap->width();
    b.bmHeight = o->bitmap->height();
    // Four bytes a pixel, so a bitmap 3 pixels wide reports 12 bytes a row.
    b.bmWidthBytes = o->bitmap->width() * 4;
    std::memcpy(out, &b, sizeof b);
    return sizeof(BITMAP);
  }
  return 0;
}

COLORREF SetTextColor(HDC dc, COLORREF color) {
  auto [g, lock, d] = lockDc(dc);
  // Cannot be mistaken for a previous colour, since stored colours are cut to 24 bits.
  if (d == nullptr) return CLR_INVALID;
  const COLORREF previous = d->textColor;
  d->textColor = color & 0xFFFFFF;
  return previous;
}

COLORREF SetBkColor(HDC dc, COLORREF color) {
  auto [g, lock, d] = lockDc(dc);
  if (d == nullptr) return CLR_INVALID;
  const COLORREF previous = d->bkColor;
  d->bkColor = color & 0xFFFFFF;
  return previous;
}

int SetBkMode(HDC dc, int mode) {
  auto [g, lock, d] = lockDc(dc);
  // An unknown mode is refused and the current one kept; 0 is neither TRANSPARENT nor OPAQUE, so
  // the caller can tell failure from a previous mode.
  if (d == nullptr || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  const int previous = d->bkMode;
  d->bkMode = mode;
  return previous;
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  auto [g, lock, d] = lockDc(dc);
  if (d == nullptr || rect == nullptr) return 0;
  const auto color = brushColor(g, brush);
  if (!color) return 0;
  // Recorded before a bitmap is sought, so a fill on a screen DC still reaches the recorder and
  // returns 1 though no pixel changes.
  g.record(dc, DrawOp{"FillRect", *rect, *color, 0, 0, {}, 0});
  if (gfx::Bitmap* target = g.target(*d)) {
    gfx::Graphics gr(*target);
    gr.setAntiAlias(false);
    gr.fillRectangle(rectF(*rect), toArgb(*color));
  }
  return 1;
}

// Fills with the selected brush, then strokes with the selected pen, so the outline lies over the
// fill. A hollow brush or pen skips its half, and the record then carries CLR_INVALID for it.
BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
  auto [g, lock, d] = lockDc(dc);
  if (d == nullptr) return 0;
  const Object* brush = g.object(d->brush);
  const Object* pen = g.object(d->pen);
  const bool fill = brush && !brush->hollow;
  const bool outline = pen && !pen->hollow;
  const RECT r{left, top, right, bottom};
  g.record(dc, DrawOp{"Rectangle", r, fill ? brush->color : CLR_INVALID,
                          outline ? pen->color : CLR_INVALID, outline ? pen->penWidth : 0, {}, 0});
  if (gfx::Bitmap* target = g.target(*d)) {
    gfx::Graphics gr(*target);
    gr.setAntiAlias(false);
    if (fill) gr.fillRectangle(rectF(r), toArgb(brush->color));
    if (outline) {
      // The pen's middle runs along the rectangle's outermost pixels (inside the rectangle for
      // an inside-frame pen).
      const double w = pen->penWidth;
      // With left 10, right 20 and a pen 1 wide, the path runs from 10.5 to 19.5 and covers
      // columns 10 to 19. An inside-frame pen 4 wide is inset by 2, so its outer edge falls on 10,
      // where a solid one would reach out to 8.5.
      const double inset = pen->penStyle == PS_INSIDEFRAME ? w / 2 : 0.5;
      gfx::Path p;
      p.addRect({left + inset, top + inset, right - left - 2 * inset, bottom - top - 2 * inset});
      gr.strokePath(p, gfx::Pen{toArgb(pen->color), w, false});
    }
  }
  return 1;
}

BOOL DrawFocusRect(HDC dc, const RECT* rect) {
  auto [g, lock, d] = lockDc(dc);
  if (d == nullptr || rect == nullptr) return 0;
  g.record(dc, DrawOp{"DrawFocusRect", *rect, 0, 0, 1, {}, 0});
  gfx::Bitmap* target = g.target(*d);
  if (target == nullptr) return 1;
  // Every other pixel of the frame, inverted.
  auto invert = [target](int x, int y) {
    const gfx::Argb p = target->pixel(x, y);
    // Flips the colour bytes and keeps alpha: 0xFF102030 becomes 0xFFEFDFCF. Drawing the same
    // frame again on opaque pixels flips them back, which is how a focus frame is removed.
    target->setPixel(x, y, (p & 0xFF000000u) | (~p & 0x00FFFFFFu));
  };
  const RECT& r = *rect;
  for (int x = r.left; x < r.right; ++x) {
    if ((x - r.left) % 2 == 0) {
      invert(x, r.top);
      // In a rectangle one pixel high the bottom row is the top row, and a second inversion would
      // undo the first. The test on the right column below does the same for a width of one.
      if (r.bottom - 1 > r.top) invert(x, r.bottom - 1);
    }
  }
  // Leaves out the top and bottom rows, whose corners are done already. For a rectangle 5 wide and
  // 4 high at 0,0, the rows take x 0, 2 and 4, and the sides only y 2.
  for (int y = r.top + 1; y < r.bottom - 1; ++y) {
    if ((y - r.top) % 2 == 0) {
      invert(r.left, y);
      if (r.right - 1 > r.left) invert(r.right - 1, y);
    }
  }
  return 1;
}

// Splits the text into lines, measures them, and then either reports the size or draws. Both ways
// return the height of all the lines together, even where the rectangle is too small to show them.
int DrawTextW(HDC dc, const char16_t* text, int count, RECT* rect, UINT format) {
  if (text == nullptr || rect == nullptr) return 0;
  const std::u16string_view all =
      count < 0 ? std::u16string_view(text) : std::u16string_view(text, static_cast<size_t>(count));
  auto [g, lock, d] = lockDc(dc);
  if (d == nullptr) return 0;
  const gfx::Font font = g.fontOf(*d);
  const std::u16string shown = (format & DT_NOPREFIX) ? std::u16string(all) : stripPrefixes(all);
  auto measurer = gfx::textMeasurer();
  // An empty string's measured height serves as the line height, with the font's metrics standing
  // in when that is 0. Rounding up keeps each line starting a whole number of pixels below the
  // last.
  const double lineHeight = std::ceil(measurer->measure(font, u"").height > 0
                                          ? measurer->measure(font, u"").height
                                          : measurer->metrics(font).height);
  const std::vector<std::u16string> lines =
      layoutLines(*measurer, font, shown, format, rect->right - rect->left);
  std::vector<double> widths;
  double widest = 0;
  for (const std::u16string& line : lines) {
    widths.push_back(std::ceil(measurer->measure(font, line).width));
    widest = std::max(widest, widths.back());
  }
  const int height = static_cast<int>(lineHeight * static_cast<double>(lines.size()));
  // Recorded before DT_CALCRECT changes the rectangle, and with the caller's text as it came,
  // prefix characters included.
  g.record(dc, DrawOp{(format & DT_CALCRECT) ? "DrawText(calc)" : "DrawText", *rect,
                          d->textColor, 0, 0, std::u16string(all), format});
  if (format & DT_CALCRECT) {
    // Only the right and bottom edges move, to fit the widest line and the full height; nothing is
    // drawn.
    rect->right = rect->left + static_cast<LONG>(widest);
    rect->bottom = rect->top + height;
    return height;
  }
  double y = rect->top;
  // Vertical placement applies to single-line text only. With top 10, bottom 40 and height 15,
  // centring gives y 17 and DT_BOTTOM gives 25; with both flags set, DT_BOTTOM wins because it is
  // tested last.
  if (format & DT_SINGLELINE) {
    if (format & DT_VCENTER) y = rect->top + std::floor((rect->bottom - rect->top - height) / 2.0);
    if (format & DT_BOTTOM) y = rect->bottom - height;
  }
  gfx::Bitmap* target = g.target(*d);
  if (target != nullptr) {
    gfx::Graphics gr(*target);
    if (!(format & DT_NOCLIP)) {
      gfx::Path clip;
      clip.addRect(rectF(*rect));
      gr.setClip(clip);
    }
    for (size_t i = 0; i < lines.size(); ++i) {
      double x = rect->left;
      // Each line is centred by its own width: 40 in a rectangle 101 wide starts 30 from the left,
      // as 30.5 is rounded down to a whole pixel.
      if (format & DT_CENTER) x = rect->left + std::floor((rect->right - rect->left - widths[i]) / 2);
      if (format & DT_RIGHT) x = rect->right - widths[i];
      if (d->bkMode == OPAQUE) {
        // Covers just the line's own box, not the full width of the rectangle, so whatever lies
        // beside the text stays visible.
        gr.fillRectangle({x, y, widths[i], lineHeight}, toArgb(d->bkColor));
      }
      gr.drawString(lines[i], font, {x, y}, toArgb(d->textColor));
      y += lineHeight;
    }
  }
  return height;
}

BOOL GetTextExtentPoint32W(HDC dc, const char16_t* text, int count, SIZE* size) {
  if (size == nullptr || count < 0 || (text == nullptr && count > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto [g, lock, d] = lockDc(dc);
  if (d == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  const gfx::Font font = g.fontOf(*d);
  // `font` is a separate value by now, so measuring can run without holding up other threads'
  // drawing. `d` must not be used past this point.
  lock.unlock();
  auto measurer = gfx::textMeasurer();
  const std::u16string_view s(text ? text : u"", static_cast<size_t>(count));
  const gfx::TextSize t = measurer->measure(font, s);
  size->cx = static_cast<LONG>(std::ceil(t.width));
  // Empty text may measure 0 high, so the font's own height is used and the caller still gets a
  // line height, with width taken from the measurement.
  size->cy = static_cast<LONG>(std::ceil(t.height > 0 ? t.height : measurer->metrics(font).height));
  return 1;
}

BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics) {
  if (metrics == nullptr) return 0;
  auto [g, lock, d] = lockDc(dc);
  if (d == nullptr) return 0;
  const gfx::Font font = g.fontOf(*d);
  const Object* o = g.object(d->font);
  // Read before the unlock because `o` points into the table. A weight of 0 in the font means
  // unspecified and is reported as FW_NORMAL.
  const LONG weight = o && o->font.lfWeight ? o->font.lfWeight : FW_NORMAL;
  lock.unlock();
  const gfx::FontMetrics m = gfx::textMeasurer()->metrics(font);
  *metrics = TEXTMETRICW{};
  metrics->tmAscent = static_cast<LONG>(m.ascent);
  metrics->tmDescent = static_cast<LONG>(m.descent);
  // Adds the parts already cut to whole numbers, so height equals ascent plus descent exactly:
  // 11.8 and 3.6 give 11 + 3 = 14. A font height of 17.9 then leaves 17 - 14 = 3 as leading.
  metrics->tmHeight = metrics->tmAscent + metrics->tmDescent;
  metrics->tmExternalLeading = std::max<LONG>(0, static_cast<LONG>(m.height) - metrics->tmHeight);
  metrics->tmAveCharWidth = static_cast<LONG>(m.averageWidth);
  metrics->tmMaxCharWidth = static_cast<LONG>(std::ceil(font.pixelSize));
  metrics->tmWeight = weight;
  metrics->tmItalic = font.italic ? 1 : 0;
  return 1;
}

HRGN CreateRoundRectRgn(int left, int top, int right, int bottom, int ellipseWidth,
                        int ellipseHeight) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  Object o(Object::Region);
  // Corners given in the wrong order are swapped, so left 50 and right 10 are stored as 10 and 50.
  // Only the shape's numbers are kept; windowRegionShape hands them out later.
  o.region = RECT{std::min(left, right), std::min(top, bottom), std::max(left, right),
                  std::max(top, bottom)};
  o.ellipseWidth = std::max(0, ellipseWidth);
  o.ellipseHeight = std::max(0, ellipseHeight);
  return reinterpret_cast<HRGN>(g.add(o));
}

// On success the window owns the region, and the caller must not delete it. A null region removes
// the present one. The new handle is checked first, so a wrong one returns 0 and leaves the
// window's region in place.
int SetWindowRgn(HWND hwnd, HRGN region, BOOL) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (hwnd == nullptr) return 0;
  if (region != nullptr) {
    const Object* o = g.object(id(region));
    if (o == nullptr || o->type != Object::Region) return 0;
  }
  auto it = g.windowRegions.find(hwnd);
  if (it != g.windowRegions.end()) {
    // Setting the region the window already has must not erase it, as the same handle goes back
    // into the map below.
    if (it->second != id(region)) g.objects.erase(it->second);
    g.windowRegions.erase(it);
  }
  if (region != nullptr) g.windowRegions[hwnd] = id(region);
  return 1;
}

namespace detail {

const gfx::Bitmap* selectedBitmap(HDC dc) {
  auto [g, lock, d] = lockDc(dc);
  if (d == nullptr || !d->memory) return nullptr;
  // The default bitmap counts as none, so the caller gets null until a bitmap of its own is
  // selected. The pointer is borrowed and ends with the bitmap object.
  if (d->bitmap == Gdi::kStockBitmap) return nullptr;
  const Object* o = g.object(d->bitmap);
  return o && o->bitmap ? o->bitmap.get() : nullptr;
}

std::optional<gfx::Bitmap> windowBitmap(HWND hwnd) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  auto it = g.windowBitmaps.find(hwnd);
  // There is no bitmap until a drawing call through one of the window's DCs has made it in
  // target().
  if (it == g.windowBitmaps.end()) return std::nullopt;
  return it->second;
}

}  // namespace detail

// Null turns recording off. The exchange happens under the mutex, so it cannot fall in the middle
// of a drawing call's record.
void setDrawingRecorder(std::shared_ptr<DrawingRecorder> recorder) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.recorder = std::move(recorder);
}

namespace detail {

void setDrawingSize(HWND hwnd, int width, int height) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  // Only notes the size; the bitmap is replaced at the next drawing call that finds its own size
  // different.
  g.clientSizes[hwnd] = SIZE{width, height};
}

std::optional<WindowRegionShape> windowRegionShape(HWND hwnd) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  auto it = g.windowRegions.find(hwnd);
  if (it == g.windowRegions.end()) return std::nullopt;
  const Object* o = g.object(it->second);
  if (o == nullptr) return std::nullopt;
  return WindowRegionShape{o->region, o->ellipseWidth, o->ellipseHeight};
}

size_t liveGdiObjects() {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  size_t n = 0;
  // Counts regions owned by windows too, but not DCs, which openDcs counts.
  for (const auto& [h, o] : g.objects) n += o.stock ? 0 : 1;
  return n;
}

size_t openDcs() {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.dcs.size();
}

void forgetWindowDrawing(HWND hwnd) {
  Gdi& g = Gdi::instance();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.windowBitmaps.erase(hwnd);
  g.clientSizes.erase(hwnd);
  auto it = g.windowRegions.find(hwnd);
  if (it != g.windowRegions.end()) {
    // Erased directly, since DeleteObject refuses a region that a window owns. DCs still open on
    // the window are left alone and need their ReleaseDC as usual.
    g.objects.erase(it->second);
    g.windowRegions.erase(it);
  }
}

}  // namespace detail

}  // namespace desk
