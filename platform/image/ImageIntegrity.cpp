#include "ImageIntegrity.h"

#include <cstring>

namespace tolvera {

namespace {

quint32 bigEndian32(const uchar *bytes)
{
    return quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | quint32(bytes[3]);
}

bool pngEndsEarly(const uchar *data, qsizetype size)
{
    qsizetype at = 8; // after the signature
    while (size - at >= 12) {
        const quint32 length = bigEndian32(data + at);
        if (length > 0x7FFFFFFFu || qsizetype(length) > size - at - 12)
            return true;
        if (memcmp(data + at + 4, "IEND", 4) == 0)
            return false;
        at += 12 + qsizetype(length);
    }
    return true;
}

// Walks the markers from the start of image to the end of image, skipping the segments by
// their lengths and each scan's entropy-coded data up to the next marker.
bool jpegEndsEarly(const uchar *data, qsizetype size)
{
    qsizetype at = 2; // after the start-of-image marker
    while (at < size) {
        if (data[at] != 0xFF) {
            // Stray bytes where a marker belongs: the decoder skips them, and so does this.
            ++at;
            continue;
        }
        while (at < size && data[at] == 0xFF) // fill bytes
            ++at;
        if (at >= size)
            return true;
        const uchar marker = data[at++];
        if (marker == 0xD9) // end of image
            return false;
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // no length follows
        if (size - at < 2)
            return true;
        const qsizetype length = qsizetype(data[at]) << 8 | data[at + 1];
        if (length < 2 || length > size - at)
            return true;
        at += length;
        if (marker != 0xDA) // start of scan: its entropy-coded data follows
            continue;
        while (at < size) {
            if (data[at] == 0xFF && at + 1 < size) {
                const uchar next = data[at + 1];
                if (next != 0x00 && next != 0xFF && !(next >= 0xD0 && next <= 0xD7))
                    break; // a marker ends the scan
            }
            ++at;
        }
    }
    return true;
}

} // namespace

bool imageDataEndsEarly(const QByteArray &data)
{
    const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
    const qsizetype size = data.size();
    if (size >= 8 && memcmp(bytes, "\x89PNG\r\n\x1a\n", 8) == 0)
        return pngEndsEarly(bytes, size);
    if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
        return jpegEndsEarly(bytes, size);
    return false;
}

} // namespace tolvera
