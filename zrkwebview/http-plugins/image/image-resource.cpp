/*
 * Turns pixel arrays, encoded bytes and files into image resources of a webview, and finds them
 * again by rid or name. Creation has two stages: a decoding step returns a shared bitmap or null,
 * then registerImage takes a rid from the webview's resource manager, fills a resource and adds
 * it. A null bitmap travels through to the second stage and comes out as rid 0, so callers have
 * one failure value to test. Lookups check the class descriptor before they cast. Each resource
 * guards its bitmap pointer with its own mutex.
 */
#include "zrkwebview/http-plugins/image/image-resource.h"

#include <sys/stat.h>

#include <limits>
#include <utility>

#include "desk/descriptors.h"
#include "desk/gfx/image_file.h"
#include "zrkwebview/webview/webview.h"

namespace zrk::plugin {

using desk::gfx::Argb;
using desk::gfx::Bitmap;

// The lock covers only the copying of the pointer. The caller's copy keeps the bitmap alive even
// if close() runs right afterwards.
ImagePointer ImageResource::image() const {
  std::lock_guard<std::mutex> lock(imageMutex_);
  return image_;
}

void ImageResource::setImage(ImagePointer image) {
  std::lock_guard<std::mutex> lock(imageMutex_);
  image_ = std::move(image);
}

// The pointer is swapped into a local under the lock and released when the function ends. A bitmap
// whose last reference this was is therefore not freed while the mutex is held, and the base
// class's close() runs without the lock too.
void ImageResource::close() {
  ImagePointer dropped;
  {
    std::lock_guard<std::mutex> lock(imageMutex_);
    dropped.swap(image_);
  }
  ResourceInternal::close();
}

ImageType parseImageType(const std::string& word) {
  if (word == "png") return kImageTypePng;
  if (word == "ico") return kImageTypeIco;
  if (word == "bmp") return kImageTypeBmp;
  if (word == "native") return kImageTypeNative;
  return kImageTypeNone;
}

// ---- bitmap steps --------------------------------------------------------------------------

Argb backgroundArgb(int32_t background) {
  // -1 must be tested first, since the line below would turn it into opaque white, 0xFFFFFFFF. Any
  // other value loses its top byte: 0x00336699 becomes 0xFF336699.
  if (background == -1) return 0x00FFFFFFu;
  return 0xFF000000u | (static_cast<uint32_t>(background) & 0x00FFFFFFu);
}

Bitmap flattenBitmap(const Bitmap& source, int32_t background) {
  const Argb bg = backgroundArgb(background);
  Bitmap out = source;
  // Adding 127 before the division rounds to the nearest value. Black at alpha 128 over white
  // gives (0 * 128 + 255 * 127 + 127) / 255 = 127; alpha 255 returns c unchanged and alpha 0
  // returns b.
  auto blend = [](unsigned c, unsigned b, unsigned a) { return (c * a + b * (255 - a) + 127) / 255; };
  for (Argb& p : out.pixels()) {
    const unsigned a = desk::gfx::alphaOf(p);
    p = desk::gfx::argb(255, blend(desk::gfx::redOf(p), desk::gfx::redOf(bg), a),
                        blend(desk::gfx::greenOf(p), desk::gfx::greenOf(bg), a),
                        blend(desk::gfx::blueOf(p), desk::gfx::blueOf(bg), a));
  }
  return out;
}

ImagePointer bitmapFromRgba(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return nullptr;
  // Computed in 64 bits so that 65536 x 65536, which needs 2^34 bytes, is seen as too large; in 32
  // bits that product would wrap to 0.
  const uint64_t bytes = uint64_t{width} * height * 4;
  if (bytes > std::numeric_limits<uint32_t>::max() || rgba.size() < bytes) return nullptr;
  if (!desk::gfx::validSize(width, height)) return nullptr;
  std::optional<Bitmap> bitmap = Bitmap::make(static_cast<int>(width), static_cast<int>(height));
  if (!bitmap) return nullptr;
  std::vector<Argb>& pixels = bitmap->pixels();
  for (size_t i = 0; i < pixels.size(); ++i) {
    const uint8_t* p = &rgba[i * 4];
    // The input order is red, green, blue, alpha, while argb takes alpha first: the bytes 255, 0,
    // 0, 128 become 0x80FF0000.
    pixels[i] = desk::gfx::argb(p[3], p[0], p[1], p[2]);
  }
  return std::make_shared<Bitmap>(std::move(*bitmap));
}

ImagePointer bitmapFromEncodedBytes(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return nullptr;
  std::optional<Bitmap> bitmap = desk::gfx::decodeImage(bytes.data(), bytes.size());
  if (!bitmap || bitmap->empty()) return nullptr;
  return std::make_shared<Bitmap>(std::move(*bitmap));
}

namespace {

// Only a regular file is read: a FIFO or device would block the open (and every call behind
// it), and a NUL would cut the path to another file's name.
bool readableImageFile(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat info {};
  // stat follows links, so a link to a regular file is accepted and a link to a device is not.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Judges the format by the first 32 bytes, not by the file's extension. gcount passes on how many
// bytes really arrived, so a shorter file is not judged by the zero padding. A file that cannot be
// opened gives an empty string, which iconFromFile treats as not an icon file.
std::string fileFormat(const std::string& path) {
  desk::InputFile in(path);
  if (!in) return {};
  uint8_t head[32] = {};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  return desk::gfx::imageFormatOf(head, static_cast<size_t>(in.gcount()));
}

ImagePointer decodeFile(const std::string& path, int side) {
  if (!readableImageFile(path)) return nullptr;
  std::optional<Bitmap> bitmap = desk::gfx::decodeImageFile(path, side, side);
  if (!bitmap || bitmap->empty()) return nullptr;
  return std::make_shared<Bitmap>(std::move(*bitmap));
}

// The resource manager of the webview, or null.
std::shared_ptr<ResourceManager> managerOf(Webview* webview) {
  return webview != nullptr ? webview->resourceManager() : nullptr;
}

// T needs a constructor taking just the rid, and a name member. The image and the manager are
// tested before nextId, which is why a failed call uses up no rid. Name, image and webview are set
// before add, because from then on the manager can hand the resource to other code.
template <typename T>
uint32_t registerImage(Webview* webview, ImagePointer image, const std::string& name,
                       bool keepName) {
  std::shared_ptr<ResourceManager> manager = managerOf(webview);
  if (!image || !manager) return 0;
  const uint32_t rid = manager->nextId();
  auto resource = std::make_shared<T>(rid);
  if (keepName) resource->name = name;
  resource->setImage(std::move(image));
  // The lock gives null when no shared pointer owns the webview any more; the resource is then
  // added without a webview set.
  if (std::shared_ptr<Webview> owner = webview->weak_from_this().lock()) resource->setWebview(owner);
  manager->add(resource);
  return rid;
}

// An icon keeps its alpha; a bitmap is flattened over the background.
uint32_t registerTyped(Webview* webview, ImagePointer image, ImageType type, int32_t background,
                       const std::string& name, bool keepName) {
  // Must come before the bitmap branch, which dereferences the image to flatten it.
  if (!image) return 0;
  if (type == kImageTypeNone || type == kImageTypeIco) {
    return registerImage<IcoResource>(webview, std::move(image), name, keepName);
  }
  if (type == kImageTypeBmp) {
    auto flat = std::make_shared<Bitmap>(flattenBitmap(*image, background));
    return registerImage<BmpResource>(webview, std::move(flat), name, keepName);
  }
  // The png and native types end here, with nothing registered.
  return 0;
}

}  // namespace

// The file is checked here as well as in decodeFile, because fileFormat opens it first and would
// block on a FIFO.
ImagePointer iconFromFile(const std::string& path) {
  if (!readableImageFile(path)) return nullptr;
  return decodeFile(path, fileFormat(path) == "ico" ? 64 : 0);
}

ImagePointer bitmapFromFile(const std::string& path) { return decodeFile(path, 0); }

// ---- resources -----------------------------------------------------------------------------

uint32_t loadImageResource(Webview* webview, const std::string& name, ImageType type,
                           int32_t background) {
  std::shared_ptr<ResourceManager> manager = managerOf(webview);
  if (!manager) return 0;
  uint32_t found = 0;
  // Searches the images already registered before touching the file. Type and background are not
  // compared: a path loaded as an icon returns that icon's rid even when a bitmap is asked for,
  // and a file changed on disk is not read again while its resource stays registered.
  manager->forEach([&](const std::shared_ptr<Resource>& resource, bool& stop) {
    if (!resource) return;
    const std::string* held = nullptr;
    // Each class declares its own name field, so the class must be known before the name can be
    // read. Named images are passed over, even if a page chose a name equal to this path.
    if (resource->isKindOfClass(&BmpResource::classDescriptor)) {
      held = &static_cast<BmpResource*>(resource.get())->name;
    } else if (resource->isKindOfClass(&IcoResource::classDescriptor)) {
      held = &static_cast<IcoResource*>(resource.get())->name;
    }
    if (held != nullptr && *held == name) {
      found = resource->id();
      stop = true;
    }
  });
  if (found != 0) return found;
  if (type == kImageTypeNone || type == kImageTypeIco) {
    return registerTyped(webview, iconFromFile(name), kImageTypeIco, background, name, true);
  }
  if (type == kImageTypeBmp) {
    return registerTyped(webview, bitmapFromFile(name), kImageTypeBmp, background, name, true);
  }
  // The search above runs for every type, so a png or native request gets 0 only when no image of
  // that name was registered.
  return 0;
}

uint32_t createImageFromBytes(Webview* webview, const std::vector<uint8_t>& bytes, ImageType type,
                              int32_t background) {
  // Refuses the types registerTyped would reject anyway, before any time is spent on decoding.
  if (type != kImageTypeNone && type != kImageTypeIco && type != kImageTypeBmp) return 0;
  return registerTyped(webview, bitmapFromEncodedBytes(bytes), type, background, {}, false);
}

uint32_t createImageFromRgba(Webview* webview, const std::vector<uint8_t>& rgba, uint32_t width,
                             uint32_t height, ImageType type, int32_t background) {
  if (type != kImageTypeNone && type != kImageTypeIco && type != kImageTypeBmp) return 0;
  return registerTyped(webview, bitmapFromRgba(rgba, width, height), type, background, {}, false);
}

// Bypasses registerTyped, so the pixels keep their alpha and no background applies. The name is
// not checked for duplicates: a second image under the same name gets its own rid.
uint32_t createNamedImageFromRgba(Webview* webview, const std::vector<uint8_t>& rgba,
                                  uint32_t width, uint32_t height, const std::string& name) {
  return registerImage<NamedImageResource>(webview, bitmapFromRgba(rgba, width, height), name,
                                           true);
}

uint32_t createNamedImageFromBytes(Webview* webview, const std::vector<uint8_t>& bytes,
                                   const std::string& name) {
  return registerImage<NamedImageResource>(webview, bitmapFromEncodedBytes(bytes), name, true);
}

std::shared_ptr<NamedImageResource> findNamedImage(Webview* webview, const std::string& name) {
  std::shared_ptr<ResourceManager> manager = managerOf(webview);
  if (!manager) return nullptr;
  std::shared_ptr<NamedImageResource> found;
  manager->forEach([&](const std::shared_ptr<Resource>& resource, bool& stop) {
    if (resource && resource->isKindOfClass(&NamedImageResource::classDescriptor)) {
      auto named = std::static_pointer_cast<NamedImageResource>(resource);
      if (named->name == name) {
        // The shared pointer keeps the resource alive for the caller even if it leaves the manager
        // afterwards.
        found = std::move(named);
        stop = true;
      }
    }
  });
  return found;
}

namespace {

// Narrows a rid to the two kinds that the size and type queries answer for. Any other resource
// gives null, just like an unknown rid, and this check is what makes the static cast valid.
std::shared_ptr<ImageResource> iconOrBitmap(Webview* webview, uint32_t rid) {
  std::shared_ptr<ResourceManager> manager = managerOf(webview);
  std::shared_ptr<Resource> resource = manager ? manager->find(rid) : nullptr;
  if (!resource) return nullptr;
  if (!resource->isKindOfClass(&BmpResource::classDescriptor) &&
      !resource->isKindOfClass(&IcoResource::classDescriptor)) {
    return nullptr;
  }
  return std::static_pointer_cast<ImageResource>(resource);
}

}  // namespace

bool getImageSize(Webview* webview, uint32_t rid, float& width, float& height) {
  std::shared_ptr<ImageResource> resource = iconOrBitmap(webview, rid);
  if (!resource) return false;
  // One copy of the pointer serves both values, so they describe the same bitmap even if another
  // thread closes the image in between. When the function returns false, width and height are left
  // as they were.
  ImagePointer image = resource->image();
  width = image ? static_cast<float>(image->width()) : 0.0f;
  height = image ? static_cast<float>(image->height()) : 0.0f;
  return true;
}

ImageType getImageType(Webview* webview, uint32_t rid) {
  std::shared_ptr<ImageResource> resource = iconOrBitmap(webview, rid);
  if (!resource) return kImageTypeNone;
  // iconOrBitmap lets only two kinds through, so whatever is not a bitmap here is an icon.
  return resource->isKindOfClass(&BmpResource::classDescriptor) ? kImageTypeBmp : kImageTypeIco;
}

std::shared_ptr<std::vector<uint8_t>> getImageRgba(Webview* webview, uint32_t rid) {
  (void)webview;
  (void)rid;
  return nullptr;
}

}  // namespace zrk::plugin
