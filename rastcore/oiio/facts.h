// A picture's facts (its size, its pages, its kind) read from its file's header alone, for the
// kinds whose OpenImageIO readers decode the picture (or read far more than its header) to give
// them: seconds on a large picture for what a header says in microseconds.
#ifndef RASTCORE_OIIO_FACTS_H
#define RASTCORE_OIIO_FACTS_H

#include <OpenImageIO/imageio.h>

#include <string>

namespace rastcore {

struct HeaderFacts {
  std::string format;  // OpenImageIO's name of the format ("gif", "heif", "pnm", "jpeg2000")
  int subimages = 0;   // the pictures the file holds, at least 1
  // The spec of the picture asked for (when it is one of them), as OpenImageIO's reader gives it
  // opened with "oiio:UnassociatedAlpha": size, channels, pixel type and the attributes that
  // come from the header.
  OIIO::ImageSpec spec;
};

// The facts of `path`, and the spec of its picture `subimage` (none when it is past the last, or
// negative), where the file is of a kind answered here:
// - GIF, by its content: the screen descriptor, then each frame's extensions and descriptor
//   through giflib, its LZW data skipped a block at a time, never decoded. The pictures are the
//   frames whose data ends whole; a file damaged or cut short after them holds those (the reader
//   could draw no frame past them). Fails, with the reason, where the screen's size is 0 or past
//   the pixel limit, a frame claims more pixels than its data can hold (as checkClaimedSizes),
//   and where no frame ends whole or the first has no colour table.
// - HEIF and AVIF, by their content: libheif's context and image handles, nothing decoded; the
//   primary picture first, then the file's other pictures in its order; EXIF from the picture's
//   metadata blocks. Fails where libheif cannot read the file's boxes or a picture's size is 0.
// - Binary PNM (P4, P5, P6) and PFM (PF, Pf) named as one (.pnm, .ppm, .pgm, .pbm, .pfm; the text
//   forms have a reader of ours that reads their header alone): the header. Fails where it is
//   damaged, gives a side of 0 or a largest value outside 1 to 65535, or claims more pixels than
//   the file's bytes can hold (as checkClaimedSizes).
// - JPEG 2000 (a JP2 file or a bare codestream) of one, three or four components: its header
//   through OpenJPEG.
// False where the file is left to OpenImageIO's readers (any other kind, and the types the
// library does not read).
bool readHeaderFacts(const std::string& path, int subimage, HeaderFacts& facts);

}  // namespace rastcore

#endif
