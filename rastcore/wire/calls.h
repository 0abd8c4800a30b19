// Each export the front passes on to a worker, described once: what each of its arguments is on
// the wire and what its result is. The front packs a call from this description and checks the
// worker's answer against it (front/remote.cpp); the worker unpacks the same call from it and
// packs its answer (worker/serve.cpp). Neither side lists an export's arguments anywhere else.
//
// A call: its head (Kind::Call and the call's id), the op, the pixel limit in force, the folder of
// temporary files the caller's process has, the files it is granted (see Grant), then each
// argument in its order as its kind says. The descriptors it carries: the granted files', then a
// memory file for each buffer of the caller's, in that order.
// An answer: its head (Kind::Answer and the id of the call), the export's last error, its scalar
// result (a flag, a count or a handle), whether it made a buffer (carried as a sealed memory file)
// and how long, and the three numbers it wrote back (the Out arguments, in their order).
#ifndef RASTCORE_WIRE_CALLS_H
#define RASTCORE_WIRE_CALLS_H

#include <cstdint>
#include <string>

namespace rastcore::wire {

enum class Op : uint32_t {
  Info = 1,
  Thumbnail,
  Rgba,
  Region,
  Supports,
  Output,
  Encode,
  Open,
  WriteSubimage,
  Close,
  Copy,
  IndexedPng,
  Count,
  Transform,
  ModifyOrientation,
  ModifyJpegOrientation,
};

enum class Arg : uint8_t {
  Source,        // const char*: a file the call reads; the front opens it and grants it
  Target,        // const char*: a file the call writes; the front makes its temporary file
  Rewritten,     // const char*: a file the call reads and writes again in its place: both
  Text,          // const char*
  Int,           // int32_t
  Flag,          // bool
  Out,           // int32_t*: given or not; its value goes in and comes back
  Pixels,        // const unsigned char*: pixels the spec argument before it describes
  Palette,       // const unsigned char*: an indexed PNG's palette (the colours are argument 3)
  Indices,       // const unsigned char*: an indexed PNG's pixels (its size is arguments 1 and 2)
  Length,        // int32_t: the length of the buffer just before it
  Texts,         // const char**: its count is the argument just after it (and goes with it)
  Count,         // int32_t: the count of the texts just before it
  Handle,        // void*: a write handle the front gave
  Config,        // const char*: bytes whose length is the argument just after it
  ConfigLength,  // uint64_t
  Quit,          // rastcore_quit_fn: asked through the channel (Kind::AskQuit)
  QuitArgument,  // const char*: the caller's, handed back to its check; never sent
};

enum class Result : uint8_t {
  Flag,     // bool
  Number,   // int32_t, at least 0
  Handle,   // void*: null on failure
  Text,     // char*: a text as long as the first Out says
  NulText,  // char*: a text ended by a NUL
  Encoded,  // unsigned char*: an encoded file as long as the first Out says
  Rgba,     // unsigned char*: RGBA pixels, as long as the first Out says
  Region,   // unsigned char*: RGBA pixels of the second Out by the third
};

// Each export a worker answers, with the op that names its call.
#define RASTCORE_CALLS(X)                                 \
  X(Info, c_get_image_info)                               \
  X(Thumbnail, c_read_thumbnail)                          \
  X(Rgba, c_read_image_rgba)                              \
  X(Region, c_read_image_region)                          \
  X(Supports, c_check_format_supports)                    \
  X(Output, c_output_image)                               \
  X(Encode, c_encode_image)                               \
  X(Open, c_open_image_forwrite)                          \
  X(WriteSubimage, c_write_image_subimage)                \
  X(Close, c_close_image_forwrite)                        \
  X(Copy, c_copy_image_to)                                \
  X(IndexedPng, c_write_indexed_png_file)                 \
  X(Count, c_get_image_count)                             \
  X(Transform, c_transform)                               \
  X(ModifyOrientation, c_modify_orientation)              \
  X(ModifyJpegOrientation, c_modify_jpeg_orientation)

constexpr int kMostArgs = 10;

struct Shape {
  Op op;
  const char* name;  // the export's
  Result result;
  int count;
  Arg args[kMostArgs];
  // The call writes a file of its own among the temporary files, named by its first argument's
  // extension (c_encode_image): the front makes it as it makes a target's.
  bool scratch = false;
};

// clang-format off
constexpr Shape kShapes[] = {
  {Op::Info, "c_get_image_info", Result::Text, 4,
   {Arg::Source, Arg::Out, Arg::Int, Arg::Int}},
  {Op::Thumbnail, "c_read_thumbnail", Result::Encoded, 7,
   {Arg::Source, Arg::Out, Arg::Out, Arg::Out, Arg::Int, Arg::Int, Arg::Int}},
  {Op::Rgba, "c_read_image_rgba", Result::Rgba, 7,
   {Arg::Source, Arg::Out, Arg::Int, Arg::Int, Arg::Int, Arg::Int, Arg::Flag}},
  {Op::Region, "c_read_image_region", Result::Region, 10,
   {Arg::Source, Arg::Out, Arg::Int, Arg::Int, Arg::Int, Arg::Int, Arg::Int, Arg::Out, Arg::Out,
    Arg::Flag}},
  {Op::Supports, "c_check_format_supports", Result::NulText, 3,
   {Arg::Text, Arg::Text, Arg::Flag}},
  {Op::Output, "c_output_image", Result::Flag, 5,
   {Arg::Target, Arg::Text, Arg::Pixels, Arg::Length, Arg::Text}},
  {Op::Encode, "c_encode_image", Result::Encoded, 5,
   {Arg::Text, Arg::Text, Arg::Pixels, Arg::Length, Arg::Out}, true},
  {Op::Open, "c_open_image_forwrite", Result::Handle, 4,
   {Arg::Target, Arg::Int, Arg::Texts, Arg::Count}},
  {Op::WriteSubimage, "c_write_image_subimage", Result::Flag, 5,
   {Arg::Handle, Arg::Int, Arg::Text, Arg::Pixels, Arg::Length}},
  {Op::Close, "c_close_image_forwrite", Result::Flag, 1,
   {Arg::Handle}},
  {Op::Copy, "c_copy_image_to", Result::Flag, 6,
   {Arg::Source, Arg::Target, Arg::Config, Arg::ConfigLength, Arg::Quit, Arg::QuitArgument}},
  {Op::IndexedPng, "c_write_indexed_png_file", Result::Flag, 8,
   {Arg::Target, Arg::Int, Arg::Int, Arg::Int, Arg::Palette, Arg::Length, Arg::Indices,
    Arg::Length}},
  {Op::Count, "c_get_image_count", Result::Number, 1,
   {Arg::Source}},
  {Op::Transform, "c_transform", Result::Flag, 3,
   {Arg::Source, Arg::Target, Arg::Int}},
  {Op::ModifyOrientation, "c_modify_orientation", Result::Flag, 3,
   {Arg::Source, Arg::Target, Arg::Int}},
  {Op::ModifyJpegOrientation, "c_modify_jpeg_orientation", Result::Flag, 2,
   {Arg::Rewritten, Arg::Int}},
};
// clang-format on

constexpr const Shape& shapeOf(Op op) {
  for (const Shape& s : kShapes)
    if (s.op == op) return s;
  return kShapes[0];  // (never: every op has its shape, checked below)
}

constexpr bool everyOpHasItsShape() {
  for (uint32_t op = uint32_t(Op::Info); op <= uint32_t(Op::ModifyJpegOrientation); ++op)
    if (shapeOf(Op(op)).op != Op(op)) return false;
  return true;
}
static_assert(everyOpHasItsShape());

// Whether `op` names a call (a number read off the wire).
constexpr bool isOp(uint32_t op) {
  return op >= uint32_t(Op::Info) && op <= uint32_t(Op::ModifyJpegOrientation);
}

// The files a call is granted, each carried as a descriptor: the worker reaches them, and no
// other file of the person's.
enum class Grant : uint32_t {
  Read = 1,  // a file the call reads, by the path it was given
  Write,     // the temporary file of what the call writes (its path follows), made by the front
};

// The most texts a call carries (the subimages of a file written).
constexpr uint32_t kMostTexts = 100000;

// The most of each argument of a call's answer the front takes.
constexpr size_t kMostReason = 4096;
constexpr size_t kMostInfoText = size_t(16) << 20;
constexpr size_t kMostSupportsText = size_t(1) << 20;

}  // namespace rastcore::wire

#endif
