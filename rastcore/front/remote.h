// The exports the front passes on, each run in a worker process (workers.h), with the library's
// own C signatures.
#ifndef RASTCORE_FRONT_REMOTE_H
#define RASTCORE_FRONT_REMOTE_H

#include <cstdint>

#include "rastcore/rastcore_api.h"

namespace rastcore::front {

void remoteSetMaxImageSize(int32_t limit);
const char* remoteLastError();
char* remoteImageInfo(const char* path, int32_t* length, int32_t subimage, int32_t miplevel);
unsigned char* remoteThumbnail(const char* path, int32_t* length, int32_t* width, int32_t* height,
                               int32_t option, int32_t subimage, int32_t level);
unsigned char* remoteImageRgba(const char* path, int32_t* length, int32_t subimage,
                               int32_t miplevel, int32_t width, int32_t height,
                               bool fixOrientation);
unsigned char* remoteImageRegion(const char* path, int32_t* length, int32_t subimage, int32_t left,
                                 int32_t top, int32_t width, int32_t height, int32_t* outWidth,
                                 int32_t* outHeight, bool fixOrientation);
char* remoteFormatSupports(const char* path, const char* features, bool reading);
bool remoteOutputImage(const char* path, const char* spec, const unsigned char* data,
                       int32_t length, const char* config);
unsigned char* remoteEncodeImage(const char* extension, const char* spec,
                                 const unsigned char* data, int32_t length, int32_t* outLength);
void* remoteOpenForWrite(const char* path, int32_t subimages, const char** specs,
                         int32_t specCount);
bool remoteWriteSubimage(void* handle, int32_t subimage, const char* spec,
                         const unsigned char* data, int32_t length);
bool remoteCloseForWrite(void* handle);
bool remoteCopyImageTo(const char* src, const char* dst, const char* config,
                       uint64_t configLength, rastcore_quit_fn shouldQuit,
                       const char* callbackArgument);
bool remoteIndexedPng(const char* dst, int32_t width, int32_t height, int32_t colors,
                      const unsigned char* palette, int32_t paletteLength,
                      const unsigned char* pixels, int32_t pixelLength);
int32_t remoteImageCount(const char* path);
bool remoteTransform(const char* source, const char* dest, int32_t transform);
bool remoteModifyOrientation(const char* source, const char* dest, int32_t orientation);
bool remoteModifyJpegOrientation(const char* path, int32_t orientation);

}  // namespace rastcore::front

#endif
