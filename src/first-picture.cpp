#include "src/first-picture.h"

#include <optional>
#include <utility>

#include "rastcore/screen/screen_picture.h"
#include "src/startup.h"

desk::display::PictureStage viewerStage() {
  desk::display::PictureStage stage;
  // pages/pelmora.css: the 40-px title bar and the 38-px tool bar above the photo; the status
  // shows over the photo, so the stage reaches the window's bottom edge.
  stage.top = 40 + 38;
  stage.bottom = 0;
  stage.windowColour = 0xEBEBEB;  // the bars' colour (--chrome, the light scheme's)
  stage.stageColour = 0x262626;   // the backdrop behind photos (--backdrop, both schemes)
  return stage;
}

void showStartPicture(const StartChoice& choice, desk::display::AppWindows& windows) {
  const HandedPage page = parseStartPage(choice.startPage);
  if (page.kind != HandedPage::Kind::File || page.action != "view") return;
  // Read once, at a size that covers the stage; fitted again from that when the window moves. A
  // picture read at the size shown is shown as it is, not copied.
  using rastcore::screen::Picture;
  auto read = [path = page.path, kept = std::shared_ptr<const Picture>()](
                  int width, int height, uint32_t background) mutable -> std::optional<desk::display::ScreenPicture> {
    auto fromKept = [&]() -> std::optional<desk::display::ScreenPicture> {
      if (!kept) return std::nullopt;
      int fitWidth = 0, fitHeight = 0;
      rastcore::screen::fitInside(kept->wholeWidth, kept->wholeHeight, width, height, fitWidth, fitHeight);
      if (fitWidth == kept->width && fitHeight == kept->height)
        return desk::display::ScreenPicture{kept->width, kept->height, {kept, &kept->pixels}};
      std::optional<Picture> picture = rastcore::screen::fitted(*kept, width, height);
      if (!picture) return std::nullopt;
      return desk::display::ScreenPicture{picture->width, picture->height,
                                          std::make_shared<const std::vector<uint32_t>>(std::move(picture->pixels))};
    };
    std::optional<desk::display::ScreenPicture> shown = fromKept();
    if (!shown) {
      std::optional<Picture> picture = rastcore::screen::readForScreen(path, width, height, background);
      if (!picture) return std::nullopt;
      kept = std::make_shared<const Picture>(std::move(*picture));
      shown = fromKept();
    }
    return shown;
  };
  // Named as the viewer names its window.
  const std::string title = page.path.substr(page.path.find_last_of('/') + 1) + " - Pelmora";
  windows.showFirstPicture(
      std::make_shared<desk::display::FirstPicture>(windows.connection(), title, viewerStage(), std::move(read)));
}
