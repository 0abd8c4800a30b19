// PNM files OpenImageIO's reader is not left alone with (row_readers.cpp).
#ifndef RASTCORE_PNM_PLAIN_H
#define RASTCORE_PNM_PLAIN_H

#include <OpenImageIO/imageio.h>

#include <memory>
#include <string>

namespace rastcore {

// A plain (text) PNM file, P1, P2 or P3, opened by our own reader, which decodes it a row at a
// time as its rows are asked for: the whole picture is never held, so a thumbnail or a fitted
// read of it takes the memory of the result and a band (readPixels8For). It gives the spec,
// attributes and pixels OpenImageIO's reader gives a valid file (values over 255 as 16 bits,
// scaled to 65535 exactly), and also reads what that reader refuses without a reason: a bitmap's
// digits with no blanks between them. Null where the file is no plain PNM; fails with the reason
// where its header is damaged or claims more values than its bytes can hold. A row with a
// character that is no digit, a value over the header's largest or a file that ends before its
// last row fails the read with the reason.
std::unique_ptr<OIIO::ImageInput> openPlainPnm(const std::string& path);

// OpenImageIO's PNM reader `in` (the binary and float forms) behind one that says why a read
// failed where that reader gives no reason (a file cut short, a damaged value).
std::unique_ptr<OIIO::ImageInput> withPnmReasons(std::unique_ptr<OIIO::ImageInput> in);

}  // namespace rastcore

#endif
