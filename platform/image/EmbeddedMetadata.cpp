#include "EmbeddedMetadata.h"

#include <exiv2/exiv2.hpp>

#include <mutex>

namespace tolvera {

namespace {

// The XMP toolkit under the metadata library is not safe for threads on its own.
std::mutex xmpMutex;

void lockXmp(void *, bool lock)
{
    if (lock)
        xmpMutex.lock();
    else
        xmpMutex.unlock();
}

void initializeOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The library's diagnostics concern files the loader refuses or reads anyway.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::LogMsg::setHandler(nullptr);
        // The XMP parser must be set up before threads read metadata at the same time.
        Exiv2::XmpParser::initialize(lockXmp);
        Exiv2::enableBMFF(true);
    });
}

} // namespace

EmbeddedMetadata readEmbeddedMetadata(const QByteArray &data)
{
    EmbeddedMetadata metadata;
    if (data.isEmpty())
        return metadata;
    initializeOnce();
    try {
        Exiv2::Image::AutoPtr image =
            Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte *>(data.constData()), long(data.size()));
        if (!image.get())
            return metadata;
        image->readMetadata();
        const Exiv2::ExifData &exif = image->exifData();
        const auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (orientation != exif.end() && orientation->count() > 0) {
            const long value = orientation->toLong();
            if (value >= 1 && value <= 8)
                metadata.orientation = int(value);
        }
        if (image->iccProfileDefined()) {
            const Exiv2::DataBuf *profile = image->iccProfile();
            metadata.iccProfile = QByteArray(reinterpret_cast<const char *>(profile->pData_), profile->size_);
        }
    } catch (...) {
        // Unknown or damaged metadata: the pixels are read without it.
    }
    return metadata;
}

} // namespace tolvera
