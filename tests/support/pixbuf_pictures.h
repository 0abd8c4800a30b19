// Small pictures made and encoded with gdk-pixbuf, for the tests of what reads image files.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace pel::test {

// A w x h picture: opaque red on its left half, half-transparent blue on its right. The caller
// owns it.
inline GdkPixbuf* halfRedHalfBlue(int w, int h) {
  GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  guchar* px = gdk_pixbuf_get_pixels(p);
  const int stride = gdk_pixbuf_get_rowstride(p);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      guchar* q = px + y * stride + x * 4;
      q[0] = x < w / 2 ? 255 : 0;
      q[1] = 0;
      q[2] = x < w / 2 ? 0 : 255;
      q[3] = x < w / 2 ? 255 : 128;
    }
  }
  return p;
}

// The file of `picture` (which it takes) in the gdk-pixbuf format `type`; empty, with a test
// failure, when it cannot be written.
inline std::vector<uint8_t> encodedPixbuf(GdkPixbuf* picture, const char* type) {
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const bool ok = gdk_pixbuf_save_to_buffer(picture, &buffer, &size, type, &error, nullptr);
  g_object_unref(picture);
  if (!ok) {
    ADD_FAILURE() << type << ": " << (error ? error->message : "?");
    if (error) g_error_free(error);
    return {};
  }
  std::vector<uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  return out;
}

}  // namespace pel::test
