// The viewer on a large picture in the real Chromium: at 1:1 a picture larger than an ordinary one
// shows the file's own pixels at the point looked at (its tiles, read as regions, not the fitted
// picture blown up). One program run per process, so a file of its own.
#include <gtest/gtest.h>

#include "viewer_tiles_pattern.h"

namespace {

using namespace pel::test::tiles;

TEST(StartupViewerTilesBrowser, OneToOneOnALargePictureShowsTheFilesOwnPixelsWhereTheViewLooks) {
  // 25 million pixels: past what the viewer zooms whole.
  expectOneToOneShowsOwnPixels("/tmp/pel-tiles-XXXXXX", 5000, 5000);
}

}  // namespace
