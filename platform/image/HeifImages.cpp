/*
 * Recognises HEIF data and decodes its primary image with libheif into a 32-bit QImage. The path
 * runs from context to image handle to decoded pixels, each owned by a unique_ptr, so early
 * returns release what exists so far in reverse order. A failed decoding leaves either an error
 * text or the refused size in the result. Colours are not converted here: the image is tagged with
 * the file's colour space, and a raw ICC profile is handed on beside it.
 */
#include "HeifImages.h"

#include <QColorSpace>
#include <QPointF>

#include <libheif/heif.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace tolvera {

namespace {

void initializeOnce()
{
    // Loads the decoders; kept for the life of the process.
    static std::once_flag once;
    std::call_once(once, [] { heif_init(nullptr); });
}

struct ContextFree {
    void operator()(heif_context *context) const { heif_context_free(context); }
};
struct HandleRelease {
    void operator()(heif_image_handle *handle) const { heif_image_handle_release(handle); }
};
struct ImageRelease {
    void operator()(heif_image *image) const { heif_image_release(image); }
};
struct OptionsFree {
    void operator()(heif_decoding_options *options) const { heif_decoding_options_free(options); }
};
struct NclxFree {
    void operator()(heif_color_profile_nclx *nclx) const { heif_nclx_color_profile_free(nclx); }
};

// The colour space that primaries and a transfer curve describe; none for curves of high
// dynamic range and others Qt has no form for, which are then taken as sRGB.
QColorSpace nclxColorSpace(const heif_color_profile_nclx &nclx)
{
    QColorSpace::TransferFunction transfer;
    // Stays 0 except for the pure power curves, the only ones for which Qt uses it.
    float gamma = 0;
    switch (nclx.transfer_characteristics) {
    case heif_transfer_characteristic_IEC_61966_2_1:
    case heif_transfer_characteristic_unspecified:
    // The video curves differ from sRGB's only near black; viewers show them as sRGB.
    case heif_transfer_characteristic_ITU_R_BT_709_5:
    case heif_transfer_characteristic_ITU_R_BT_601_6:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_10bit:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_12bit:
        transfer = QColorSpace::TransferFunction::SRgb;
        break;
    case heif_transfer_characteristic_linear:
        transfer = QColorSpace::TransferFunction::Linear;
        break;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_M:
        transfer = QColorSpace::TransferFunction::Gamma;
        gamma = 2.2f;
        break;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_B_G:
        transfer = QColorSpace::TransferFunction::Gamma;
        gamma = 2.8f;
        break;
    default:
        return {};
    }
    // Unspecified primaries count as those of sRGB, so this pair maps to Qt's predefined space
    // instead of one built from coordinates.
    if ((nclx.color_primaries == heif_color_primaries_ITU_R_BT_709_5 ||
         nclx.color_primaries == heif_color_primaries_unspecified) &&
        transfer == QColorSpace::TransferFunction::SRgb)
        return QColorSpace::SRgb;
    if (nclx.color_primaries == heif_color_primaries_unspecified)
        return QColorSpace(QColorSpace::Primaries::SRgb, transfer, gamma);
    const QColorSpace space(QPointF(nclx.color_primary_white_x, nclx.color_primary_white_y),
                            QPointF(nclx.color_primary_red_x, nclx.color_primary_red_y),
                            QPointF(nclx.color_primary_green_x, nclx.color_primary_green_y),
                            QPointF(nclx.color_primary_blue_x, nclx.color_primary_blue_y), transfer, gamma);
    // Coordinates that form no usable space leave the image untagged rather than tagged with an
    // invalid one.
    return space.isValid() ? space : QColorSpace();
}

QString reason(const heif_error &error)
{
    // The message may be null or empty; the fallback ensures that a failure never has an empty
    // error text.
    return QString::fromUtf8(error.message && *error.message ? error.message : "the HEIF decoder failed");
}

} // namespace

bool isHeifData(const QByteArray &header)
{
    // Twelve bytes are the least that hold the opening box's size, its type and the main brand.
    if (header.size() < 12)
        return false;
    const heif_filetype_result type =
        heif_check_filetype(reinterpret_cast<const uint8_t *>(header.constData()), int(std::min<qsizetype>(header.size(), 1 << 20)));
    // Files of a known type that libheif cannot decode count too, so they can reach decodeHeif and
    // get its error text.
    return type == heif_filetype_yes_supported || type == heif_filetype_yes_unsupported;
}

HeifImage decodeHeif(const QByteArray &data, qint64 maximumPixels)
{
    initializeOnce();
    HeifImage result;
    const std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
    if (!context) {
        result.error = QStringLiteral("the HEIF decoder is not available");
        return result;
    }
    // The context reads the caller's bytes in place, so they must stay unchanged until it is freed
    // at the end of this function.
    heif_error error = heif_context_read_from_memory_without_copy(context.get(), data.constData(), size_t(data.size()), nullptr);
    if (error.code != heif_error_Ok) {
        result.error = reason(error);
        return result;
    }
    heif_image_handle *primary = nullptr;
    error = heif_context_get_primary_image_handle(context.get(), &primary);
    const std::unique_ptr<heif_image_handle, HandleRelease> handle(primary);
    if (error.code != heif_error_Ok || !handle) {
        result.error = reason(error);
        return result;
    }
    const QSize size(heif_image_handle_get_width(handle.get()), heif_image_handle_get_height(handle.get()));
    // Checked on the declared size, before memory is spent on decoding. The product needs 64 bits:
    // 50000 by 50000 is 2.5 billion, more than an int holds.
    if (qint64(size.width()) * size.height() > maximumPixels) {
        result.tooLarge = size;
        return result;
    }
    const bool alpha = heif_image_handle_has_alpha_channel(handle.get());
    const std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
    // The view below reads one byte per channel, so deeper images must be brought down to 8 bits.
    // Null options would mean the library's defaults.
    if (options)
        options->convert_hdr_to_8bit = 1;
    heif_image *decoded = nullptr;
    error = heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB,
                              alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, options.get());
    const std::unique_ptr<heif_image, ImageRelease> pixels(decoded);
    if (error.code != heif_error_Ok || !pixels) {
        result.error = reason(error);
        return result;
    }
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(pixels.get(), heif_channel_interleaved, &stride);
    // Measured again on the decoded image, since the view relies on these numbers and not on the
    // declared size; the pixel limit is therefore applied again too.
    const int width = heif_image_get_width(pixels.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(pixels.get(), heif_channel_interleaved);
    if (!plane || width <= 0 || height <= 0 || qint64(width) * height > maximumPixels) {
        result.error = QStringLiteral("the HEIF decoder gave no pixels");
        return result;
    }
    // Premultiplied data must be named as such, so that the conversion to ARGB32 divides the alpha
    // out.
    const QImage::Format format = !alpha ? QImage::Format_RGB888
                                  : heif_image_handle_is_premultiplied_alpha(handle.get())
                                      ? QImage::Format_RGBA8888_Premultiplied
                                      : QImage::Format_RGBA8888;
    // A view of the decoder's rows, converted (and so copied) before the decoder lets them go.
    const QImage view(plane, width, height, stride, format);
    result.image = view.convertToFormat(alpha ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    if (result.image.isNull()) {
        result.error = QStringLiteral("the image is too large for the memory");
        return result;
    }

    switch (heif_image_handle_get_color_profile_type(handle.get())) {
    case heif_color_profile_type_prof:
    case heif_color_profile_type_rICC: {
        QByteArray icc(qsizetype(heif_image_handle_get_raw_color_profile_size(handle.get())), Qt::Uninitialized);
        // An empty or unreadable profile is skipped and the image is still returned, only without
        // a tag.
        if (!icc.isEmpty() && heif_image_handle_get_raw_color_profile(handle.get(), icc.data()).code == heif_error_Ok) {
            // Qt gives an invalid space for profiles it cannot represent; the raw bytes are kept
            // regardless, so the caller still has the profile.
            result.image.setColorSpace(QColorSpace::fromIccProfile(icc));
            result.iccProfile = icc;
        }
        break;
    }
    // This form describes the colours by numbers instead of an ICC profile, so iccProfile stays
    // empty.
    case heif_color_profile_type_nclx: {
        heif_color_profile_nclx *profile = nullptr;
        const heif_error got = heif_image_handle_get_nclx_color_profile(handle.get(), &profile);
        // Owned even when the call fails: the decoder may have made it before it failed.
        const std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx(profile);
        if (got.code == heif_error_Ok && nclx)
            result.image.setColorSpace(nclxColorSpace(*nclx));
        break;
    }
    default:
        break;
    }
    return result;
}

QStringList heifSuffixes()
{
    // Matches heifMimeTypes entry for entry; a format added to one list belongs in the other.
    return {QStringLiteral("avif"), QStringLiteral("heic"), QStringLiteral("heif")};
}

QStringList heifMimeTypes()
{
    return {QStringLiteral("image/avif"), QStringLiteral("image/heic"), QStringLiteral("image/heif")};
}

} // namespace tolvera
