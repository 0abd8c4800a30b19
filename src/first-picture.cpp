#include "src/first-picture.h"

#include <filesystem>
#include <system_error>
#include <utility>

std::optional<desk::display::PictureStage> startPictureStage(const std::string& action) {
  // The viewer and the editor lay their pictures out alike below the tool bar, the picture fitted
  // inside the stage (never enlarged) and centred; pages/pelmora.css gives the heights.
  if (action != "view" && action != "edit") return std::nullopt;
  desk::display::PictureStage stage;
  // The 40-px title bar and the 38-px tool bar above the photo. The viewer shows its status over
  // the photo, so its stage reaches the window's bottom edge; the editor's 26-px status line lies
  // below its stage.
  stage.top = 40 + 38;
  stage.bottom = action == "edit" ? 26 : 0;
  stage.windowColour = 0xEBEBEB;  // the bars' colour (--chrome, the light scheme's)
  stage.stageColour = 0x262626;   // the backdrop behind photos (--backdrop, both schemes)
  return stage;
}

namespace {

using rastcore::screen::Picture;

// Whether a regular file is at `path` (the page of a file that is not there says so at once).
bool isFile(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::path(path), error);
}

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

std::optional<StartWindow> startWindowOf(const StartChoice& choice, const std::vector<std::string>& commandLine) {
  const HandedPage page = parseStartPage(choice.startPage);
  if (page.kind == HandedPage::Kind::File) {
    if (!isFile(page.path)) return std::nullopt;
    return StartWindow{choice.options.title, page.action, page.path};
  }
  // `pelmora FILE`: the main page shows FILE's folder, then opens a viewer for FILE, named after it
  // (pages/shared.js); a relative FILE is taken from the current folder, as the page takes it.
  if (page.kind != HandedPage::Kind::Main || commandLine.size() != 2) return std::nullopt;
  std::string path = commandLine[1];
  if (path.empty() || path.front() == '-') return std::nullopt;
  if (path.front() != '/') {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return std::nullopt;
    path = absolute.lexically_normal().string();
  }
  if (!isFile(path)) return std::nullopt;
  return StartWindow{fileWindowTitle("view", path), "view", path};
}

std::shared_ptr<StartPicture> StartPicture::readFor(const StartWindow& window, int width, int height) {
  const std::optional<desk::display::PictureStage> layout = startPictureStage(window.action);
  if (!layout) return nullptr;
  // The stage of the window as it opens, at the density most screens have.
  const desk::display::XRect stage = desk::display::stageOf(width, height, 1.0, *layout);
  if (stage.width <= 0 || stage.height <= 0) return nullptr;
  std::shared_ptr<StartPicture> picture(new StartPicture(window.path, *layout, stage.width, stage.height));
  picture->thread_ = std::thread([raw = picture.get()] { raw->read(); });
  return picture;
}

StartPicture::StartPicture(std::string path, desk::display::PictureStage stage, int stageWidth, int stageHeight)
    : path_(std::move(path)), stage_(stage), stageWidth_(stageWidth), stageHeight_(stageHeight) {}

StartPicture::~StartPicture() {
  if (thread_.joinable()) thread_.join();
}

void StartPicture::read() {
  std::optional<Picture> picture;
  try {
    picture = rastcore::screen::readForFitting(path_, stageWidth_, stageHeight_, stage_.stageColour);
  } catch (...) {
    // Not readable here (out of memory): the page shows it, or says why not.
  }
  std::lock_guard lock(mutex_);
  read_ = true;
  unfitted_ = std::move(picture);
  done_.notify_all();
}

std::optional<desk::display::ScreenPicture> StartPicture::fittedTo(int width, int height, uint32_t background) {
  std::shared_ptr<const Picture> kept, fitted;
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return read_; });
    if (unfitted_) {
      // The first fitting is made in the memory the read took; what it is made from is kept
      // only when it holds less than this stage needs.
      Picture read = std::move(*unfitted_);
      unfitted_.reset();
      std::optional<Picture> made = rastcore::screen::fitted(std::move(read), width, height);
      kept_ = fitted_ = std::make_shared<const Picture>(made ? std::move(*made) : std::move(read));
    }
    kept = kept_;
    fitted = fitted_;
  }
  if (!fits(fitted, width, height)) {
    fitted = fittedFrom(kept, width, height);
    if (!fitted && kept) {
      // A stage larger than the one read for: read again at its size.
      try {
        if (std::optional<Picture> picture = rastcore::screen::readFittedForScreen(path_, width, height, background))
          fitted = std::make_shared<const Picture>(std::move(*picture));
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

void awaitStartWindow(const StartWindow& window, std::shared_ptr<StartPicture> picture,
                      desk::display::AppWindows& windows) {
  std::shared_ptr<desk::display::FirstPicture> shown;
  if (picture) {
    // Named as the window it stands for.
    shown = std::make_shared<desk::display::FirstPicture>(
        windows.connection(), window.title, picture->stage(),
        [picture](int width, int height, uint32_t background) { return picture->fittedTo(width, height, background); });
  }
  windows.awaitStartWindow(window.title, std::move(shown));
}

void awaitHandedWindow(const StartWindow& window, int width, int height, desk::display::AppWindows& windows) {
  if (!isFile(window.path)) return;
  awaitStartWindow(window, StartPicture::readFor(window, width, height), windows);
}
