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

quint32 littleEndian32(const uchar *bytes)
{
    return quint32(bytes[0]) | quint32(bytes[1]) << 8 | quint32(bytes[2]) << 16 | quint32(bytes[3]) << 24;
}

quint16 littleEndian16(const uchar *bytes)
{
    return quint16(bytes[0] | bytes[1] << 8);
}

// A run-length coded bitmap's codes, from at: data that stops before its end-of-bitmap marker
// and before the codes have reached its last row is a cut. (The decoder stops where the data
// ends and keeps the rest blank; some writers leave the marker out after the last row.)
bool rleEndsEarly(const uchar *data, qsizetype size, qint64 at, qint64 height, bool fourBits)
{
    qint64 row = 0;
    while (at + 2 <= size) {
        const uchar count = data[at], code = data[at + 1];
        at += 2;
        if (count > 0) // a run of one colour
            continue;
        if (code == 0) { // end of the row
            ++row;
        } else if (code == 1) { // end of the bitmap
            return false;
        } else if (code == 2) { // a move right and up, by the next two bytes
            if (size - at < 2)
                return true;
            row += data[at + 1];
            at += 2;
        } else { // code pixels one by one, padded to whole 16-bit words
            const qint64 bytes = fourBits ? (code + 1) / 2 : code;
            at += (bytes + 1) / 2 * 2;
            if (at > size)
                return true;
        }
    }
    return row < height - 1;
}

// An uncompressed bitmap's rows have a known length; fewer bytes than they need is a cut.
bool bmpEndsEarly(const uchar *data, qsizetype size)
{
    if (size < 26)
        return true;
    const quint32 pixelsAt = littleEndian32(data + 10);
    const quint32 headerSize = littleEndian32(data + 14);
    qint64 width = 0, height = 0;
    quint32 bitsPerPixel = 0, compression = 0;
    // The decoder reads the Windows layout for these four header sizes, and the 12-byte one,
    // with signed 16-bit sides, for any other.
    if (headerSize != 40 && headerSize != 64 && headerSize != 108 && headerSize != 124) {
        width = qint16(littleEndian16(data + 18));
        height = qAbs(qint64(qint16(littleEndian16(data + 20))));
        bitsPerPixel = littleEndian16(data + 24);
    } else if (size >= 34) {
        width = qint32(littleEndian32(data + 18));
        height = qAbs(qint64(qint32(littleEndian32(data + 22))));
        bitsPerPixel = littleEndian16(data + 28);
        compression = littleEndian32(data + 30);
    } else {
        return false; // a header the decoder judges
    }
    if ((compression == 1 && bitsPerPixel == 8) || (compression == 2 && bitsPerPixel == 4))
        return rleEndsEarly(data, size, pixelsAt, height, compression == 2);
    const bool uncompressed = compression == 0 || compression == 3 || compression == 6; // RGB, bit fields
    if (!uncompressed || width <= 0 || bitsPerPixel == 0 || bitsPerPixel > 64)
        return false;
    // Sides the decoder refuses, whose byte counts below would not fit in 64 bits.
    if (width * height > (qint64(1) << 31))
        return false;
    // The last row's padding is not asked for: some writers leave it out.
    const qint64 rowBytes = (width * bitsPerPixel + 31) / 32 * 4;
    const qint64 lastRowBytes = (width * bitsPerPixel + 7) / 8;
    return height > 0 && qint64(pixelsAt) + rowBytes * (height - 1) + lastRowBytes > qint64(size);
}

// A GIF up to the end of its first image, the one that is read: a cut anywhere before the
// block that closes that image's data. Later frames and the trailer are not asked for (some
// writers leave the trailer out).
bool gifEndsEarly(const uchar *data, qsizetype size)
{
    const auto colourTable = [](uchar flags) { return flags & 0x80 ? qsizetype(3) << ((flags & 7) + 1) : 0; };
    // Sub-blocks, each led by its length, up to the empty one; false when the data ends first.
    const auto skipSubBlocks = [&](qsizetype &at) {
        while (at < size) {
            const uchar length = data[at++];
            if (length == 0)
                return true;
            at += length;
        }
        return false;
    };
    if (size < 13)
        return true;
    qsizetype at = 13 + colourTable(data[10]); // the signature, the screen and its colours
    while (at < size) {
        const uchar introducer = data[at++];
        if (introducer == 0x21) { // an extension: its label, then its sub-blocks
            ++at;
            if (!skipSubBlocks(at))
                return true;
        } else if (introducer == 0x2C) { // the image: its descriptor, colours, code size and data
            if (size - at < 9)
                return true;
            at += 9 + colourTable(data[at + 8]) + 1;
            return !skipSubBlocks(at);
        } else {
            return false; // a trailer before any image, or no GIF block: the decoder judges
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
    if (size >= 2 && bytes[0] == 'B' && bytes[1] == 'M')
        return bmpEndsEarly(bytes, size);
    if (size >= 6 && (memcmp(bytes, "GIF87a", 6) == 0 || memcmp(bytes, "GIF89a", 6) == 0))
        return gifEndsEarly(bytes, size);
    return false;
}

} // namespace tolvera
