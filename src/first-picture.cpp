#include "src/first-picture.h"

#include <utility>
#include <vector>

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

namespace {

using rastcore::screen::Picture;

// What `picture` shows fitted inside width x height, when it holds enough for that: itself when it
// is that size already (not copied), else made smaller.
std::shared_ptr<const Picture> fittedFrom(const std::shared_ptr<const Picture>& picture, int width, int height) {
  if (!picture) return nullptr;
  int fitWidth = 0, fitHeight = 0;
  rastcore::screen::fitInside(picture->wholeWidth, picture->wholeHeight, width, height, fitWidth, fitHeight);
  if (fitWidth == picture->width && fitHeight == picture->height) return picture;
  std::optional<Picture> made = rastcore::screen::fitted(*picture, width, height);
  if (!made) return nullptr;
  return std::make_shared<const Picture>(std::move(*made));
}

bool fits(const std::shared_ptr<const Picture>& picture, int width, int height) {
  if (!picture) return false;
  int fitWidth = 0, fitHeight = 0;
  rastcore::screen::fitInside(picture->wholeWidth, picture->wholeHeight, width, height, fitWidth, fitHeight);
  return fitWidth == picture->width && fitHeight == picture->height;
}

}  // namespace

std::shared_ptr<StartPicture> StartPicture::readFor(const StartChoice& choice) {
  const HandedPage page = parseStartPage(choice.startPage);
  if (page.kind != HandedPage::Kind::File || page.action != "view") return nullptr;
  // The stage of the first window as it opens, at the density most screens have.
  const desk::display::XRect stage = desk::display::stageOf(choice.options.width.value_or(1024),
                                                            choice.options.height.value_or(900), 1.0, viewerStage());
  if (stage.width <= 0 || stage.height <= 0) return nullptr;
  std::shared_ptr<StartPicture> picture(
      new StartPicture(page.path, stage.width * 2, stage.height * 2, stage.width, stage.height));
  picture->thread_ = std::thread([raw = picture.get()] { raw->read(); });
  return picture;
}

StartPicture::StartPicture(std::string path, int coverWidth, int coverHeight, int stageWidth, int stageHeight)
    : path_(std::move(path)),
      coverWidth_(coverWidth),
      coverHeight_(coverHeight),
      stageWidth_(stageWidth),
      stageHeight_(stageHeight) {}

StartPicture::~StartPicture() {
  if (thread_.joinable()) thread_.join();
}

void StartPicture::read() {
  std::shared_ptr<const Picture> kept, fitted;
  try {
    if (std::optional<Picture> picture =
            rastcore::screen::readForScreen(path_, coverWidth_, coverHeight_, viewerStage().stageColour)) {
      kept = std::make_shared<const Picture>(std::move(*picture));
      fitted = fittedFrom(kept, stageWidth_, stageHeight_);
    }
  } catch (...) {
    // Not readable here (out of memory): the page shows it, or says why not.
  }
  std::lock_guard lock(mutex_);
  kept_ = std::move(kept);
  fitted_ = std::move(fitted);
  read_ = true;
  done_.notify_all();
}

std::optional<desk::display::ScreenPicture> StartPicture::fittedTo(int width, int height, uint32_t background) {
  std::shared_ptr<const Picture> kept, fitted;
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return read_; });
    kept = kept_;
    fitted = fitted_;
  }
  if (!fits(fitted, width, height)) {
    fitted = fittedFrom(kept, width, height);
    if (!fitted && kept) {
      // Less was read than this window needs: read again at its size.
      try {
        if (std::optional<Picture> picture = rastcore::screen::readForScreen(path_, width, height, background))
          fitted = fittedFrom(std::make_shared<const Picture>(std::move(*picture)), width, height);
      } catch (...) {
      }
    }
    if (!fitted) return std::nullopt;
    std::lock_guard lock(mutex_);
    fitted_ = fitted;
  }
  // The pixels are shared with the picture kept, not copied.
  return desk::display::ScreenPicture{fitted->width, fitted->height, {fitted, &fitted->pixels}};
}

void showStartPicture(std::shared_ptr<StartPicture> picture, desk::display::AppWindows& windows) {
  if (!picture) return;
  // Named as the viewer names its window.
  const std::string& path = picture->path();
  const std::string title = path.substr(path.find_last_of('/') + 1) + " - Pelmora";
  windows.showFirstPicture(std::make_shared<desk::display::FirstPicture>(
      windows.connection(), title, viewerStage(),
      [picture](int width, int height, uint32_t background) { return picture->fittedTo(width, height, background); }));
}
