// The picture the program was started on (`pelmora -view FILE`), shown before the viewer's page
// can show it: read without the codec library and placed as the viewer's stage places it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "desk/display/app_windows.h"
#include "desk/display/first_picture.h"
#include "src/startup.h"

// The viewer page around its picture, as pages/viewer.w lays it out in a window of its own: the
// title bar and the tool bar above the stage, the stage down to the window's bottom edge, and
// their colours.
desk::display::PictureStage viewerStage();

// Shows the start's picture in the place of its window on the display, when the start page views
// a file the program can read at once. Nothing otherwise.
void showStartPicture(const StartChoice& choice, desk::display::AppWindows& windows);
