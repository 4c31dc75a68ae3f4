#include "ColorManagement.h"

#include <QColorSpace>
#include <QtEndian>

#include <lcms2.h>

#include <cstdio> // jpeglib.h needs FILE
#include <csetjmp>
#include <jpeglib.h>

#include <memory>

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

Transform makeTransform(const Profile &input, cmsUInt32Number inputType, cmsUInt32Number outputType,
                        cmsUInt32Number flags = 0)
{
    const Profile output = sRgbProfile();
    if (!input || !output)
        return {};
    return Transform(cmsCreateTransformTHR(nullptr, input.get(), inputType, output.get(), outputType, INTENT_PERCEPTUAL,
                                           flags | cmsFLAGS_NOCACHE));
}

void transformRows(const Transform &transform, const QImage &source, QImage &target)
{
    for (int y = 0; y < source.height(); ++y)
        cmsDoTransform(transform.get(), source.constScanLine(y), target.scanLine(y), cmsUInt32Number(source.width()));
}

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

void leaveOnError(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JpegErrors *>(info->err)->jump, 1);
}

void dropMessage(j_common_ptr) {}

// The decoded image and the transform live in the caller, so that a jump out of the decoder
// leaves nothing to clean up but the decoder itself.
struct CmykDecoding {
    const Profile *profile = nullptr;
    Transform transform;
    QImage image;
};

bool decodeCmyk(const QByteArray &data, CmykDecoding &decoding)
{
    jpeg_decompress_struct info;
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = leaveOnError;
    errors.manager.output_message = dropMessage;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(data.constData()), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
        (info.jpeg_color_space != JCS_CMYK && info.jpeg_color_space != JCS_YCCK)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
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
    JSAMPARRAY row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                               info.output_width * 4, 1);
    while (info.output_scanline < info.output_height) {
        const int y = int(info.output_scanline);
        if (jpeg_read_scanlines(&info, row, 1) != 1)
            break;
        uchar *target = decoding.image.scanLine(y);
        cmsDoTransform(decoding.transform.get(), row[0], target, info.output_width);
        // The transform writes colour only; the padding byte of RGB32 must be opaque.
        for (JDIMENSION x = 0; x < info.output_width; ++x)
            reinterpret_cast<QRgb *>(target)[x] |= 0xFF000000u;
    }
    const bool complete = info.output_scanline == info.output_height;
    if (complete)
        jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return complete;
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
    const bool deep = image.depth() > 32 || image.format() == QImage::Format_Grayscale16;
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
    QImage pixels = image.convertToFormat(deep ? (alpha ? QImage::Format_RGBA64 : QImage::Format_RGBX64)
                                               : (alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32));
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
    decoding.image.setColorSpace(QColorSpace::SRgb);
    return decoding.image;
}

} // namespace tolvera
