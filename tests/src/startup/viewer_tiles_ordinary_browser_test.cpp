// The viewer on a picture of ordinary size in the real Chromium: at 1:1 it shows the file's own
// pixels at the point looked at (its tiles, read as regions), not the picture made whole for the
// page, which is encoded lossily for it. One program run per process, so a file of its own.
#include <gtest/gtest.h>

#include "viewer_tiles_pattern.h"

namespace {

using namespace pel::test::tiles;

TEST(StartupViewerTilesOrdinaryBrowser, OneToOneOnAnOrdinaryPictureShowsTheFilesOwnPixels) {
  // 6 million pixels: zoomed whole below 1:1, and made whole at 1:1 too.
  expectOneToOneShowsOwnPixels("/tmp/pel-tiles-ordinary-XXXXXX", 3000, 2000);
}

}  // namespace
