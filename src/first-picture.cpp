#include "src/first-picture.h"

#include <optional>
#include <utility>

#include "rastcore/screen/screen_picture.h"
#include "src/startup.h"

desk::display::PictureStage viewerStage() {
  desk::display::PictureStage stage;
  stage.top = 79;    // the 40-px title bar and the tool bar's row of buttons
  stage.bottom = 56; // the status line and its margins
  stage.windowColour = 0xFFFFFF;
  stage.stageColour = 0xC4C4C4;  // the stage's #2224 over the page's white
  return stage;
}

void showStartPicture(const StartChoice& choice, desk::display::AppWindows& windows) {
  const HandedPage page = parseStartPage(choice.startPage);
  if (page.kind != HandedPage::Kind::File || page.action != "view") return;
  // Read once, at a size that covers the stage; fitted again from that when the window moves.
  auto read = [path = page.path, kept = std::optional<rastcore::screen::Picture>()](
                  int width, int height, uint32_t background) mutable -> std::optional<desk::display::ScreenPicture> {
    std::optional<rastcore::screen::Picture> picture;
    if (kept) picture = rastcore::screen::fitted(*kept, width, height);
    if (!picture) {
      kept = rastcore::screen::readForScreen(path, width, height, background);
      if (kept) picture = rastcore::screen::fitted(*kept, width, height);
    }
    if (!picture) return std::nullopt;
    return desk::display::ScreenPicture{picture->width, picture->height, std::move(picture->pixels)};
  };
  // Named as the viewer names its window.
  const std::string title = page.path.substr(page.path.find_last_of('/') + 1) + " - Pelmora";
  windows.showFirstPicture(
      std::make_shared<desk::display::FirstPicture>(windows.connection(), title, viewerStage(), std::move(read)));
}
