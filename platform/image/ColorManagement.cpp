/*
 * Takes pixels to sRGB through ICC profiles with Little CMS, either from an image already decoded
 * or from CMYK JPEG and TIFF data that it decodes itself with libjpeg and libtiff. Each route
 * opens the source profile, checks its colour space, builds a transform to sRGB and runs it row by
 * row. Profiles and transforms are made anew for each call and freed by their owners. A failure on
 * the way gives a null image, and the sRGB tag is set only once the pixels have been converted.
 */
#include "ColorManagement.h"

#include <QColorSpace>
#include <QtEndian>

#include <lcms2.h>

#include <cstdio> // jpeglib.h needs FILE
#include <csetjmp>
#include <jpeglib.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace tolvera {

namespace {

struct ProfileCloser {
    void operator()(void *profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

struct TransformDeleter {
    void operator()(void *transform) const { cmsDeleteTransform(transform); }
};
using Transform = std::unique_ptr<void, TransformDeleter>;

// A null result stands for both an empty and an unreadable profile, so callers need a single test.
Profile openProfile(const QByteArray &icc)
{
    if (icc.isEmpty())
        return {};
    return Profile(cmsOpenProfileFromMemTHR(nullptr, icc.constData(), cmsUInt32Number(icc.size())));
}

Profile sRgbProfile()
{
    return Profile(cmsCreate_sRGBProfileTHR(nullptr));
}

// QImage's 32-bit formats hold 0xAARRGGBB words; in memory that is B, G, R, A on this host.
constexpr cmsUInt32Number bgra8 = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? TYPE_BGRA_8 : TYPE_ARGB_8;

// Null when a profile is missing or Little CMS refuses the combination. Both profiles may be
// closed once the transform exists, which is why the output profile can be local. The no-cache
// flag turns off the transform's memory of the last pixel, state that would otherwise change while
// it runs.
Transform makeTransform(const Profile &input, cmsUInt32Number inputType, cmsUInt32Number outputType,
                        cmsUInt32Number flags = 0)
{
    const Profile output = sRgbProfile();
    if (!input || !output)
        return {};
    return Transform(cmsCreateTransformTHR(nullptr, input.get(), inputType, output.get(), outputType, INTENT_PERCEPTUAL,
                                           flags | cmsFLAGS_NOCACHE));
}

// The transform works on bare memory: the target must be at least as large as the source, and both
// must have the pixel layouts the transform was made for.
void transformRows(const Transform &transform, const QImage &source, QImage &target)
{
    for (int y = 0; y < source.height(); ++y)
        cmsDoTransform(transform.get(), source.constScanLine(y), target.scanLine(y), cmsUInt32Number(source.width()));
}

// The manager must stay the first member: libjpeg hands back only a pointer to it, which
// leaveOnError casts to the whole structure to reach the jump buffer.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// libjpeg requires that this handler does not return; its default one ends the process. The jump
// lands at the setjmp in decodeCmyk.
void leaveOnError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegErrors *>(info->err)->jump, 1);
}

void dropMessage(j_common_ptr) {}

// The decoded image and the transform live in the caller, so that a jump out of the decoder
// leaves nothing to clean up but the decoder itself.
struct CmykDecoding {
    // Borrowed from the caller, which keeps it alive for the whole decoding.
    const Profile *profile = nullptr;
    Transform transform;
    QImage image;
};

// True only when all rows were read and converted. After false the image may be partly filled, and
// decodeCmykJpeg drops it.
bool decodeCmyk(const QByteArray &data, CmykDecoding &decoding)
{
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = leaveOnError;
    errors.manager.output_message = dropMessage;
    // Zero on the first pass; nonzero when leaveOnError jumps back here from any libjpeg call
    // below.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    // The source is read in place, so the data must stay unchanged until the decoder is destroyed.
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(data.constData()), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
        (info.jpeg_color_space != JCS_CMYK && info.jpeg_color_space != JCS_YCCK)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // libjpeg turns YCCK into CMYK but leaves the ink polarity as stored, so the transform's input
    // type has to account for it.
    info.out_color_space = JCS_CMYK;
    // Files with an Adobe marker, as written by the common editors, store inverted inks.
    const cmsUInt32Number inks = info.saw_Adobe_marker ? TYPE_CMYK_8_REV : TYPE_CMYK_8;
    decoding.transform = makeTransform(*decoding.profile, inks, bgra8);
    if (!decoding.transform) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_start_decompress(&info);
    decoding.image = QImage(int(info.output_width), int(info.output_height), QImage::Format_RGB32);
    if (decoding.image.isNull() || info.output_components != 4) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // The row comes from the decoder's own pool, so destroying the decoder frees it even after an
    // error jump.
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                               info.output_width * 4, 1);
    while (info.output_scanline < info.output_height) {
        // Taken before the read, because jpeg_read_scanlines advances output_scanline.
        const int y = int(info.output_scanline);
        if (jpeg_read_scanlines(&info, row, 1) != 1)
            break;
        uchar *target = decoding.image.scanLine(y);
        cmsDoTransform(decoding.transform.get(), row[0], target, info.output_width);
        // The transform writes colour only; the padding byte of RGB32 must be opaque.
        for (JDIMENSION x = 0; x < info.output_width; ++x)
            reinterpret_cast<QRgb *>(target)[x] |= 0xFF000000u;
    }
    // Finishing before all rows are read is itself an error in libjpeg, so an incomplete image
    // goes straight to destruction.
    const bool complete = info.output_scanline == info.output_height;
    if (complete)
        jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return complete;
}

// A TIFF read from memory through libtiff's client interface, without copying it.
struct MemoryFile {
    // Borrowed bytes and the read position. The position may lie past the end after a seek;
    // readMemory then returns nothing.
    const QByteArray *data;
    toff_t at = 0;
};

// Gives what is left when less remains than was asked: with 100 bytes and the position at 90, a
// request for 20 returns 10 and the next returns 0.
tmsize_t readMemory(thandle_t handle, void *buffer, tmsize_t size)
{
    auto *file = static_cast<MemoryFile *>(handle);
    const toff_t total = toff_t(file->data->size());
    const tmsize_t count = file->at >= total || size <= 0 ? 0 : tmsize_t(std::min(toff_t(size), total - file->at));
    if (count > 0)
        memcpy(buffer, file->data->constData() + file->at, size_t(count));
    file->at += toff_t(count);
    return count;
}

tmsize_t writeNothing(thandle_t, void *, tmsize_t)
{
    return -1;
}

// With 100 bytes, SEEK_END and an offset of -8, which arrives as 2^64 - 8, the sum wraps to 92.
// The result is not limited to the file's size.
toff_t seekMemory(thandle_t handle, toff_t offset, int whence)
{
    auto *file = static_cast<MemoryFile *>(handle);
    // Offsets from the current place or the end arrive as unsigned: they wrap as intended.
    const toff_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? toff_t(file->data->size()) : 0;
    file->at = base + offset;
    return file->at;
}

int closeNothing(thandle_t)
{
    return 0;
}

toff_t memorySize(thandle_t handle)
{
    return toff_t(static_cast<MemoryFile *>(handle)->data->size());
}

// Returning 1 tells libtiff the whole file is in memory, so it can read from these bytes directly.
// The cast only satisfies the callback's signature; the file is opened for reading.
int mapMemory(thandle_t handle, void **base, toff_t *size)
{
    const QByteArray *data = static_cast<MemoryFile *>(handle)->data;
    *base = const_cast<char *>(data->constData());
    *size = toff_t(data->size());
    return 1;
}

void unmapNothing(thandle_t, void *, toff_t) {}

// The decoder's complaints go nowhere: a file it cannot read is left to the image reader.
int dropTiffMessage(TIFF *, void *, const char *, const char *, va_list)
{
    // Nonzero marks the message as handled, which keeps libtiff from passing it to its global
    // handlers as well.
    return 1;
}

struct TiffCloser {
    void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};

// The largest band of rows (a strip, or a row of tiles) decoded at a time, in bytes.
constexpr qint64 maximumBandBytes = qint64(512) << 20;

// The CMYK pixels of the first image of a TIFF, through its profile: strips or tiles, samples
// together or in planes, 8 or 16 bits, with or without an alpha channel.
QImage decodeCmykTiffPixels(const QByteArray &data, qint64 maximumPixels)
{
    // Declared before the TIFF so that it outlives it: libtiff keeps this pointer and uses it up
    // to the close.
    MemoryFile file{&data};
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (!options)
        return {};
    TIFFOpenOptionsSetErrorHandlerExtR(options, dropTiffMessage, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, dropTiffMessage, nullptr);
    // Bounds any single allocation inside libtiff, whose sizes come from the file's own tags.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, tmsize_t(maximumBandBytes));
    const std::unique_ptr<TIFF, TiffCloser> tiff(TIFFClientOpenExt("image", "r", &file, readMemory, writeNothing,
                                                                   seekMemory, closeNothing, memorySize, mapMemory,
                                                                   unmapNothing, options));
    // The open call has taken over the settings, so the options are freed whether or not it
    // succeeded.
    TIFFOpenOptionsFree(options);
    if (!tiff)
        return {};
    TIFF *t = tiff.get();
    uint16_t photometric = 0, inkSet = INKSET_CMYK, bits = 0, samples = 0, planar = PLANARCONFIG_CONTIG,
             sampleFormat = SAMPLEFORMAT_UINT, extraCount = 0;
    uint16_t *extraTypes = nullptr;
    uint32_t width = 0, height = 0, profileLength = 0;
    void *profileData = nullptr;
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric) || photometric != PHOTOMETRIC_SEPARATED ||
        !TIFFGetField(t, TIFFTAG_ICCPROFILE, &profileLength, &profileData) || !profileData ||
        !TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height))
        return {};
    // Absent tags get their standard defaults. Without a bit depth tag, for instance, bits becomes
    // 1 and the check below refuses the file.
    TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inkSet);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
    if (inkSet != INKSET_CMYK || (bits != 8 && bits != 16) || sampleFormat != SAMPLEFORMAT_UINT || samples < 4 ||
        width == 0 || height == 0 || qint64(width) * height > maximumPixels)
        return {};
    // Only the first extra sample can be the alpha. An extra sample of another kind, or any after
    // the alpha, is left out of the result.
    const bool alpha = samples > 4 && extraCount > 0 && extraTypes &&
                       (extraTypes[0] == EXTRASAMPLE_ASSOCALPHA || extraTypes[0] == EXTRASAMPLE_UNASSALPHA);
    const bool premultiplied = alpha && extraTypes[0] == EXTRASAMPLE_ASSOCALPHA;

    // Wraps the profile without copying it; the bytes belong to libtiff and last as long as the
    // TIFF is open.
    const Profile profile =
        openProfile(QByteArray::fromRawData(static_cast<const char *>(profileData), qsizetype(profileLength)));
    if (!profile || cmsGetColorSpace(profile.get()) != cmsSigCmykData)
        return {};
    const int bytes = bits / 8, used = alpha ? 5 : 4;
    // Describes a gathered pixel, not the file's layout: four inks of one or two bytes each, then
    // the alpha as an extra channel that the copy flag carries to the output.
    const cmsUInt32Number inputType =
        COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | EXTRA_SH(alpha ? 1 : 0) | BYTES_SH(cmsUInt32Number(bytes));
    const Transform transform = makeTransform(profile, inputType, bgra8, alpha ? cmsFLAGS_COPY_ALPHA : 0);
    QImage image(int(width), int(height), alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (!transform || image.isNull())
        return {};

    // A band is a strip, or a row of tiles; its pixels are gathered with their used samples
    // side by side, whatever the file's arrangement.
    const bool tiled = TIFFIsTiled(t);
    uint32_t tileWidth = width, bandRows = 0;
    if (tiled) {
        if (!TIFFGetField(t, TIFFTAG_TILEWIDTH, &tileWidth) || !TIFFGetField(t, TIFFTAG_TILELENGTH, &bandRows) ||
            tileWidth == 0 || bandRows == 0)
            return {};
    } else {
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &bandRows);
    }
    // A missing rows-per-strip tag defaults to a huge number meaning one strip, which becomes the
    // height here. Tiles taller than the image are cut as well: 256 rows for a height of 100
    // become 100.
    bandRows = std::clamp<uint32_t>(bandRows, 1, height);
    const int planeSamples = planar == PLANARCONFIG_CONTIG ? samples : 1;
    const qint64 chunkBytes = tiled ? TIFFTileSize64(t) : TIFFStripSize64(t);
    const qint64 chunkWidth = tiled ? tileWidth : width;
    const qint64 bandBytes = qint64(width) * bandRows * used * bytes;
    // The copy loops below rely on this: a chunk must hold every row, column and sample they read.
    // A strip 1000 pixels wide with 16 rows of four 8-bit samples needs 64000 bytes.
    if (chunkBytes < chunkWidth * bandRows * planeSamples * bytes || chunkBytes > maximumBandBytes ||
        bandBytes > maximumBandBytes)
        return {};
    std::vector<uchar> chunk(static_cast<size_t>(chunkBytes)), band(static_cast<size_t>(bandBytes));
    for (uint32_t y0 = 0; y0 < height; y0 += bandRows) {
        const uint32_t rows = std::min(bandRows, height - y0);
        for (uint32_t x0 = 0; x0 < width; x0 += uint32_t(chunkWidth)) {
            // Leaves out the padding of the last tile: with width 1000 and tiles of 256, the one
            // at 768 gives 232 columns.
            const qint64 columns = std::min<qint64>(chunkWidth, width - x0);
            // Interleaved samples need one read; separate planes need one for each kept sample,
            // and planes beyond those are not read.
            for (int plane = 0; plane < (planar == PLANARCONFIG_CONTIG ? 1 : used); ++plane) {
                const tmsize_t read =
                    tiled ? TIFFReadEncodedTile(t, TIFFComputeTile(t, x0, y0, 0, uint16_t(plane)), chunk.data(),
                                                tmsize_t(chunkBytes))
                          : TIFFReadEncodedStrip(t, TIFFComputeStrip(t, y0, uint16_t(plane)), chunk.data(),
                                                 tmsize_t(chunkBytes));
                if (read < 0)
                    return {};
                // Only the first samples (the inks, then the alpha) are kept.
                const int first = planar == PLANARCONFIG_CONTIG ? 0 : plane;
                const int count = planar == PLANARCONFIG_CONTIG ? used : 1;
                for (uint32_t r = 0; r < rows; ++r) {
                    // Source rows are a full chunk wide even when fewer columns are copied,
                    // because edge tiles are padded.
                    const uchar *from = chunk.data() + qint64(r) * chunkWidth * planeSamples * bytes;
                    // Each plane fills its own slot in the gathered pixels: with 16 bits and alpha
                    // a pixel takes 10 bytes, and plane 2 starts at byte 4.
                    uchar *to = band.data() + (qint64(r) * width + x0) * used * bytes + first * bytes;
                    for (qint64 x = 0; x < columns; ++x)
                        memcpy(to + x * used * bytes, from + x * planeSamples * bytes, size_t(count * bytes));
                }
            }
        }
        // Rows are converted only now, because a row can span several tiles and planes and is
        // complete only when all of them are gathered.
        for (uint32_t r = 0; r < rows; ++r) {
            uchar *pixels = band.data() + qint64(r) * width * used * bytes;
            if (premultiplied) {
                // Inks stored multiplied by the alpha, as colours are in premultiplied images.
                for (uint32_t x = 0; x < width; ++x) {
                    if (bytes == 1) {
                        // Divides the alpha out, rounding to nearest: ink 64 with alpha 128 gives
                        // (16320 + 64) / 128 = 128. Ink above its alpha is capped at 255, and zero
                        // alpha gives no ink.
                        uchar *p = pixels + x * 5;
                        for (int c = 0; c < 4; ++c)
                            p[c] = p[4] ? uchar(std::min(255, (p[c] * 255 + p[4] / 2) / p[4])) : 0;
                    } else {
                        // The unsigned factor keeps the sum within 32 bits: 65535 * 65535 + 32767
                        // is 4294868992, just below 2^32. libtiff has already put the samples in
                        // the host's byte order.
                        auto *p = reinterpret_cast<uint16_t *>(pixels) + x * 5;
                        for (int c = 0; c < 4; ++c)
                            p[c] = p[4] ? uint16_t(std::min<uint32_t>(65535, (p[c] * 65535u + p[4] / 2) / p[4])) : 0;
                    }
                }
            }
            uchar *target = image.scanLine(int(y0 + r));
            cmsDoTransform(transform.get(), pixels, target, width);
            if (!alpha) // the transform writes colour only; the padding byte of RGB32 must be opaque
                for (uint32_t x = 0; x < width; ++x)
                    reinterpret_cast<QRgb *>(target)[x] |= 0xFF000000u;
        }
    }
    return image;
}

} // namespace

QImage convertedToSRgb(const QImage &image, const QByteArray &iccProfile)
{
    const Profile profile = openProfile(iccProfile);
    if (!profile || image.isNull())
        return {};
    // The profile's header field, which a file may set to a value no signature has.
    const cmsUInt32Number space = cmsGetColorSpace(profile.get());
    const bool alpha = image.hasAlphaChannel();
    // Grayscale16 is named apart because its 16 bits per pixel would fail the depth test.
    const bool deep = image.depth() > 32 || image.format() == QImage::Format_Grayscale16;
    // A grey profile is used only for opaque grey pixels; any other image with such a profile
    // falls through to the RGB test and gives null.
    if (space == cmsSigGrayData && image.isGrayscale() && !alpha) {
        const QImage gray = image.convertToFormat(deep ? QImage::Format_Grayscale16 : QImage::Format_Grayscale8);
        QImage target(gray.size(), deep ? QImage::Format_RGBX64 : QImage::Format_RGB32);
        const Transform transform =
            makeTransform(profile, deep ? TYPE_GRAY_16 : TYPE_GRAY_8, deep ? TYPE_RGBA_16 : bgra8);
        if (!transform || target.isNull())
            return {};
        target.fill(Qt::white); // the transform leaves the padding channel as it finds it
        transformRows(transform, gray, target);
        target.setColorSpace(QColorSpace::SRgb);
        return target;
    }
    if (space != cmsSigRgbData)
        return {};
    // The chosen alpha formats are not premultiplied, since the profile's curves apply to the
    // plain colour values.
    QImage pixels = image.convertToFormat(deep ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                                               : (alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32));
    // One type serves input and output, as the formats with and without alpha share a layout at
    // each depth. Equal pixel sizes are also what allows the conversion in place.
    const cmsUInt32Number type = deep ? TYPE_RGBA_16 : bgra8;
    const Transform transform = makeTransform(profile, type, type, cmsFLAGS_COPY_ALPHA);
    if (!transform || pixels.isNull())
        return {};
    // In place: the transform reads each row before it writes it.
    pixels.setColorSpace(QColorSpace());
    transformRows(transform, pixels, pixels);
    pixels.setColorSpace(QColorSpace::SRgb);
    return pixels;
}

QImage decodeCmykJpeg(const QByteArray &data, const QByteArray &iccProfile)
{
    const Profile profile = openProfile(iccProfile);
    if (!profile || cmsGetColorSpace(profile.get()) != cmsSigCmykData)
        return {};
    CmykDecoding decoding;
    decoding.profile = &profile;
    if (!decodeCmyk(data, decoding))
        return {};
    // Only labels the pixels; the transform has already converted them.
    decoding.image.setColorSpace(QColorSpace::SRgb);
    return decoding.image;
}

QImage decodeCmykTiff(const QByteArray &data, qint64 maximumPixels)
{
    QImage image = decodeCmykTiffPixels(data, maximumPixels);
    if (!image.isNull())
        image.setColorSpace(QColorSpace::SRgb);
    return image;
}

} // namespace tolvera
