/*
 * Checks that loadImage turns files, devices and byte arrays of many formats into upright sRGB
 * images, and that it refuses input that is cut short, too large or not a regular file. The
 * helpers in the unnamed namespace build the inputs, some byte by byte and some through the
 * encoding libraries, so that the right pixels are known beforehand. Where a colour profile is
 * involved, the expected pixels mostly come from LittleCMS directly and are compared with the
 * loader's by mean difference. initTestCase writes the named fixture files into a shared temporary
 * directory, which loadsFiles and loadsFromMemory rely on; the other tests make their data
 * themselves.
 */
#include "image/HeifImages.h"
#include "image/ImageLoader.h"

#include "TestPaths.h"

#include <QBuffer>
#include <QColorSpace>
#include <QColorTransform>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <lcms2.h>

#include <cstdio> // jpeglib.h needs FILE
#include <jpeglib.h>
#include <libheif/heif.h>
#include <tiffio.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>

#include <sys/stat.h> // mkfifo

using namespace tolvera;

namespace {

// Computes the CRC-32 that ends each PNG chunk, one byte at a time through a table. Decoders check
// it, so a hand-made chunk with a wrong value could be refused for the wrong reason.
quint32 crc32(const QByteArray &bytes)
{
    // Built on the first call and kept. Entry n is what byte n leaves in the register after eight
    // single-bit steps, which spares that inner loop for each byte of input.
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    // The register starts with all bits set and is inverted at the end, as PNG requires; without
    // this, leading zero bytes would not change the result.
    quint32 c = 0xFFFFFFFFu;
    for (char byte : bytes)
        c = table[(c ^ quint8(byte)) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// PNG stores its numbers with the highest byte first: 13, the length of a header chunk, becomes 00
// 00 00 0D.
QByteArray bigEndian32(quint32 v)
{
    QByteArray out(4, '\0');
    qToBigEndian(v, out.data());
    return out;
}

// Lays out length, type, data and checksum. The length counts the data alone, while the checksum
// covers type and data, so an empty IEND chunk has length 0 but still a checksum over its four
// letters.
QByteArray pngChunk(const QByteArray &type, const QByteArray &data)
{
    return bigEndian32(quint32(data.size())) + type + data + bigEndian32(crc32(type + data));
}

// A PNG that is valid up to its first image data but claims any size: only its header is
// ever looked at when the size is refused.
QByteArray pngClaiming(quint32 width, quint32 height)
{
    QByteArray ihdr = bigEndian32(width) + bigEndian32(height);
    ihdr += QByteArray("\x08\x02\x00\x00\x00", 5);                  // 8-bit RGB, no interlace
    // qCompress puts the uncompressed size in four bytes before the zlib stream. PNG does not
    // expect them, so they are cut off.
    const QByteArray idat = qCompress(QByteArray(64, '\0')).mid(4); // a bare zlib stream
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", idat) + pngChunk("IEND", {});
}

// An EXIF block (a little-endian TIFF directory) with one orientation tag.
QByteArray exifOrientation(quint16 orientation)
{
    // The length is given because the literal holds zero bytes, at which a plain C string would
    // end. The eight bytes are the byte order, the TIFF mark and the offset of the first
    // directory, 8, right after them.
    QByteArray tiff("II*\0\x08\0\0\0", 8);
    tiff += QByteArray("\x01\x00", 2);                         // one entry
    tiff += QByteArray("\x12\x01\x03\x00\x01\x00\x00\x00", 8); // 0x0112 orientation, SHORT, 1
    // A SHORT sits in the first two bytes of the four-byte value field, low byte first.
    // Orientation 6 is stored as 06 00 00 00; the high byte is fixed at zero, so values must stay
    // below 256.
    tiff += char(orientation & 0xFF);
    tiff += QByteArray("\0\0\0", 3);
    tiff += QByteArray(4, '\0'); // no next directory
    return tiff;
}

// Inserts an EXIF block with one orientation tag right after the JPEG's start marker.
QByteArray withExifOrientation(const QByteArray &jpeg, quint16 orientation)
{
    const QByteArray payload = QByteArray("Exif\0\0", 6) + exifOrientation(orientation);
    QByteArray segment("\xFF\xE1", 2);
    // A JPEG segment's length counts its own two bytes but not the marker. The payload is 6 + 26 =
    // 32 bytes here, so the length is 34, written high byte first as 00 22.
    const quint16 length = quint16(payload.size() + 2);
    segment += char(length >> 8);
    segment += char(length & 0xFF);
    segment += payload;
    // The first two bytes are the start marker, which must stay in front of the new segment.
    return jpeg.left(2) + segment + jpeg.mid(2);
}

// The PNG with an eXIf chunk after its header chunk.
QByteArray pngWithExifOrientation(const QByteArray &png, quint16 orientation)
{
    // Signature 8, length and type 8, header data 13 and checksum 4: the next chunk starts at byte
    // 33. Both PNG helpers rely on the header chunk coming first with this fixed size.
    const qsizetype afterHeader = 8 + 8 + 13 + 4;
    return png.left(afterHeader) + pngChunk("eXIf", exifOrientation(orientation)) + png.mid(afterHeader);
}

// The PNG with an iCCP chunk after its header chunk.
QByteArray pngWithIccProfile(const QByteArray &png, const QByteArray &profile)
{
    const qsizetype afterHeader = 8 + 8 + 13 + 4;
    // The nine bytes are the profile's name, the zero that ends it and a zero for the compression
    // method. The chunk has to come before the image data, which the insertion after the header
    // ensures.
    const QByteArray chunk = QByteArray("profile\0\0", 9) + qCompress(profile).mid(4); // a bare zlib stream
    return png.left(afterHeader) + pngChunk("iCCP", chunk) + png.mid(afterHeader);
}

// The RIFF counterpart of bigEndian32: 26 becomes 1A 00 00 00.
QByteArray littleEndian32(quint32 v)
{
    QByteArray out(4, '\0');
    qToLittleEndian(v, out.data());
    return out;
}

// Odd-sized data is followed by one zero so that the next chunk starts at an even offset, but the
// stored size leaves it out: 5 bytes of data give size 5 and a chunk of 8 + 5 + 1 = 14 bytes.
QByteArray riffChunk(const QByteArray &type, const QByteArray &data)
{
    QByteArray chunk = type + littleEndian32(quint32(data.size())) + data;
    if (data.size() % 2)
        chunk += '\0';
    return chunk;
}

// A simple WebP turned into an extended one: a VP8X header that announces EXIF, the image
// chunk, then the EXIF chunk.
QByteArray webpWithExifOrientation(const QByteArray &webp, QSize size, quint16 orientation)
{
    QByteArray header(10, '\0');
    header[0] = 0x08; // EXIF present
    // The header stores each side less one, in three bytes with the lowest first. A 40 × 20 image
    // is written as 27 00 00 and 13 00 00.
    const quint32 w = quint32(size.width() - 1), h = quint32(size.height() - 1);
    for (int i = 0; i < 3; ++i) {
        header[4 + i] = char((w >> (8 * i)) & 0xFF);
        header[7 + i] = char((h >> (8 * i)) & 0xFF);
    }
    // The first 12 bytes of the simple file, RIFF, its size and WEBP, are dropped because they are
    // written anew around the longer body.
    const QByteArray body = "WEBP" + riffChunk("VP8X", header) + webp.mid(12) + riffChunk("EXIF", exifOrientation(orientation));
    // The outer size counts what follows the size field, so it includes the four letters WEBP.
    return "RIFF" + littleEndian32(quint32(body.size())) + body;
}

// Appends value to bytes, low byte first, as BMP and GIF store numbers: 300 in two bytes is 2C 01.
// It appends and does not overwrite, so the calls must follow the order of the fields.
void putLittleEndian(QByteArray &bytes, quint32 value, int count)
{
    for (int i = 0; i < count; ++i)
        bytes += char((value >> (8 * i)) & 0xFF);
}

// A GIF with one frame per colour index, 4 × 4 unless told. The LZW stream starts over before
// every pixel, so the code width never grows and no table is needed to write it.
QByteArray animatedGif(const QList<int> &frameIndices, QSize size = {4, 4})
{
    QByteArray gif("GIF89a", 6);
    putLittleEndian(gif, quint32(size.width()), 2);
    putLittleEndian(gif, quint32(size.height()), 2);
    // The top bit of 0x91 announces a global colour table, and its low three bits, 1, give the
    // table 2^(1 + 1) = 4 colours, which are the 12 bytes that follow.
    gif += QByteArray("\x91\x00\x00", 3);
    gif += QByteArray("\xFF\x00\x00"  // 0 red
                      "\x00\x00\xFF"  // 1 blue
                      "\x00\xFF\x00"  // 2 green
                      "\x00\x00\x00", // 3 black
                      12);
    // The looping extension, with a repeat count of 0, which stands for endless. A loader that
    // waited for the animation to finish would not return.
    gif += QByteArray("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (int index : frameIndices) {
        // The graphic control block before each frame: no transparency and a delay of 0x0A, ten
        // hundredths of a second.
        gif += QByteArray("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8);
        gif += QByteArray(",\0\0\0\0", 5); // at the screen's top left
        putLittleEndian(gif, quint32(size.width()), 2);
        putLittleEndian(gif, quint32(size.height()), 2);
        gif += '\0';
        // With a minimum code size of 2, codes 0 to 3 are the four colours, 4 clears the
        // dictionary and 5 ends the data. Codes then start 3 bits wide, which is the width used
        // below.
        gif += char(2); // minimum code size
        QList<int> codes;
        for (int i = 0; i < size.width() * size.height(); ++i)
            codes << 4 << index; // clear, literal
        codes << 5;              // end of information
        QByteArray data;
        quint32 bits = 0;
        int count = 0;
        for (int code : codes) {
            // Codes are packed from the lowest bit up, across byte borders. The codes 4, 0, 4 fill
            // nine bits: the byte 04 goes out and one bit, a 1, stays for the next byte.
            bits |= quint32(code) << count;
            count += 3;
            while (count >= 8) {
                data += char(bits & 0xFF);
                bits >>= 8;
                count -= 8;
            }
        }
        // Bits left over from the last code go out in a byte filled up with zeros; without it the
        // end code could be lost.
        if (count > 0)
            data += char(bits & 0xFF);
        // A 4 × 4 frame has 33 codes, 99 bits and so 13 bytes in one sub-block; a 256 × 192 frame
        // has 36865 bytes in 145 of them.
        for (qsizetype at = 0; at < data.size(); at += 255) { // in sub-blocks of up to 255 bytes
            const QByteArray block = data.mid(at, 255);
            gif += char(block.size()) + block;
        }
        // An empty sub-block closes the frame's data. The truncation tests cut exactly here:
        // chopping two bytes from a one-frame file takes this one and the trailer.
        gif += char(0);
    }
    gif += char(0x3B);
    return gif;
}

// Replaces the file if it exists, which refusesTruncatedData and readsHeif use to write one name
// again and again. A failure ends the whole program, since a test on a missing fixture could pass
// by being refused.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Encodes the image with Qt's own writer for the format. The optional configure runs before the
// write, because settings such as quality or progressive scans have no effect afterwards. Like
// writeFile, it ends the program on failure.
QByteArray encoded(const QImage &image, const char *format,
                   const std::function<void(QImageWriter &)> &configure = {})
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (configure)
        configure(writer);
    if (!writer.write(image))
        qFatal("cannot encode %s", format);
    return bytes;
}

// A bitmap file: its file header, then the bitmap's header, colour table and pixels.
QByteArray bitmapFile(const QByteArray &header, const QByteArray &palette, const QByteArray &pixels)
{
    QByteArray bmp("BM");
    // Where the pixels start, counted from the start of the file, whose own header takes 14 bytes.
    // For the run-length bitmaps this is 14 + 40 + 8 = 62.
    const int offset = 14 + header.size() + palette.size();
    putLittleEndian(bmp, quint32(offset + pixels.size()), 4);
    // Two reserved fields, left at zero.
    putLittleEndian(bmp, 0, 4);
    putLittleEndian(bmp, quint32(offset), 4);
    return bmp + header + palette + pixels;
}

// A 24-bit bitmap with the old 12-byte header's fields, its header headerSize bytes long:
// the decoder reads any size but the Windows ones (40, 64, 108, 124) so.
QByteArray bmpWithShortHeader(const QImage &picture, int headerSize)
{
    // The fields written up to bits per pixel take 4 + 2 + 2 + 2 + 2 = 12 bytes, so headerSize
    // must be at least 12.
    QByteArray header;
    putLittleEndian(header, quint32(headerSize), 4);
    putLittleEndian(header, quint32(picture.width()), 2);
    putLittleEndian(header, quint32(picture.height()), 2);
    putLittleEndian(header, 1, 2);  // planes
    putLittleEndian(header, 24, 2); // bits per pixel
    // Fills the header up to the size it claims; with 16 that is four zero bytes. Since bitmapFile
    // takes the pixel offset from the real length, both must agree.
    header.append(headerSize - header.size(), '\0');
    QByteArray pixels;
    // Bitmaps with a positive height store the bottom row first, and each pixel as blue, green,
    // red.
    for (int y = picture.height() - 1; y >= 0; --y) {
        for (int x = 0; x < picture.width(); ++x) {
            const QRgb rgb = picture.pixel(x, y);
            pixels += char(qBlue(rgb));
            pixels += char(qGreen(rgb));
            pixels += char(qRed(rgb));
        }
        // Rows are padded to a multiple of four bytes. Five pixels take 15 bytes and get 1 more;
        // 256 pixels take 768 and get none, for which the outer remainder is needed, as 4 - 0
        // would add four.
        pixels.append((4 - picture.width() * 3 % 4) % 4, '\0');
    }
    return bitmapFile(header, {}, pixels);
}

// A run-length coded 8-bit bitmap of two colours, black (0) and red (1), drawn by codes.
QByteArray rle8Bitmap(QSize size, const QByteArray &codes)
{
    // The fields below add up to the 40 bytes announced in the first one. The decoder picks its
    // way of reading the header by that number.
    QByteArray header;
    putLittleEndian(header, 40, 4);
    putLittleEndian(header, quint32(size.width()), 4);
    putLittleEndian(header, quint32(size.height()), 4);
    putLittleEndian(header, 1, 2);
    putLittleEndian(header, 8, 2);
    putLittleEndian(header, 1, 4); // run-length coded, 8 bits
    putLittleEndian(header, quint32(codes.size()), 4);
    putLittleEndian(header, 0, 8);
    putLittleEndian(header, 2, 4); // colours in the table
    putLittleEndian(header, 0, 4);
    // Table entries are blue, green, red and an unused byte, so 00 00 FF 00 is red. Two entries
    // match the colour count in the header.
    return bitmapFile(header, QByteArray("\0\0\0\0\0\0\xFF\0", 8), codes);
}

// Its bottom row red, then the end of the bitmap, which leaves the other 63 rows unwritten.
QByteArray rle8BitmapOfOneRow()
{
    // The codes are pairs: 40 01 draws 64 pixels of colour 1, 00 00 ends the row and 00 01 ends
    // the bitmap. As rows run from the bottom up, the one row drawn is the lowest.
    return rle8Bitmap({64, 64}, QByteArray("\x40\x01\0\0\0\x01", 6));
}

// Red and black stripes, row by row, with or without the end-of-bitmap marker.
QByteArray rle8Stripes(QSize size, bool endMarker)
{
    QByteArray codes;
    for (int y = 0; y < size.height(); ++y) {
        // A run's length is one byte, so a row is split into runs of at most 128: a width of 256
        // takes two, and a width of 200 takes 128 and 72.
        for (int x = 0; x < size.width(); x += 128) {
            codes += char(qMin(128, size.width() - x));
            codes += char(y % 2);
        }
        // The pair 00 00 ends the row. It is written after the last row as well, so the file
        // without an end marker still has all its rows.
        codes += QByteArray(2, '\0');
    }
    if (endMarker)
        codes += QByteArray("\0\x01", 2);
    return rle8Bitmap(size, codes);
}

// Paints the left half in one colour and the rest in the other; with an odd width the middle
// column belongs to the right. Two colours side by side show after loading whether and which way
// the image was turned.
QImage halves(QSize size, QImage::Format format, const QColor &left, const QColor &right)
{
    QImage image(size, format);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixelColor(x, y, x < size.width() / 2 ? left : right);
    return image;
}

// Compares the four channels one by one, alpha included, so a colour that matches but has lost its
// transparency is not near. A tolerance of 0 asks for equality in 8-bit levels.
bool near(const QColor &a, const QColor &b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance && qAbs(a.alpha() - b.alpha()) <= tolerance;
}

// Painted into the ProPhoto fixture and also put through Qt's transform for the expected result,
// so both must use this one value.
const QColor proPhotoSource(100, 150, 200);

// LittleCMS profile handles are plain void pointers; this lets a unique_ptr close them, also when
// a function returns early.
struct ProfileCloser {
    void operator()(void *profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

// Asks twice: with a null buffer LittleCMS only reports the size, and the second call fills a
// buffer of that size. The caller keeps ownership of the profile.
QByteArray profileBytes(cmsHPROFILE profile)
{
    cmsUInt32Number size = 0;
    if (!cmsSaveProfileToMem(profile, nullptr, &size))
        qFatal("cannot size the profile");
    QByteArray bytes(qsizetype(size), '\0');
    if (!cmsSaveProfileToMem(profile, bytes.data(), &size))
        qFatal("cannot save the profile");
    return bytes;
}

// Builds an Adobe RGB profile from its white point, primaries and gamma, 563 / 256 = 2.19921875,
// so that no profile file has to come with the tests.
QByteArray adobeRgbProfile()
{
    const cmsCIExyY white{0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
    cmsToneCurve *curve = cmsBuildGamma(nullptr, 563.0 / 256.0);
    cmsToneCurve *curves[3] = {curve, curve, curve};
    const Profile profile(cmsCreateRGBProfile(&white, &primaries, curves));
    // The three entries of curves are one and the same object, so it is freed once. The profile
    // holds its own copies by now.
    cmsFreeToneCurve(curve);
    return profileBytes(profile.get());
}

using Sampler = cmsInt32Number (*)(const cmsUInt16Number in[], cmsUInt16Number out[], void *cargo);

// A profile with one table from the device's colours to Lab, sampled from the colours the
// sampler gives in sRGB: a form of profile that Qt's colour space does not read.
QByteArray tableProfile(cmsProfileClassSignature deviceClass, cmsColorSpaceSignature space, int channels,
                        void (*toRgb)(const double *in, double *rgb))
{
    // The sampler is a C callback and cannot capture, so what it needs travels through this struct
    // as the untyped cargo pointer.
    struct Cargo {
        cmsHTRANSFORM toLab;
        int channels;
        void (*toRgb)(const double *, double *);
    };
    const Profile sRgb(cmsCreate_sRGBProfile());
    const Profile lab(cmsCreateLab4Profile(nullptr));
    Cargo cargo{cmsCreateTransform(sRgb.get(), TYPE_RGB_DBL, lab.get(), TYPE_Lab_DBL, INTENT_RELATIVE_COLORIMETRIC, 0),
                channels, toRgb};
    const Sampler sampler = [](const cmsUInt16Number in[], cmsUInt16Number out[], void *data) -> cmsInt32Number {
        const auto *cargo = static_cast<const Cargo *>(data);
        // Room for the four inks of CMYK, the widest device space used here; a caller with more
        // channels would write past the end.
        double device[4];
        for (int i = 0; i < cargo->channels; ++i)
            device[i] = in[i] / 65535.0;
        double rgb[3];
        cargo->toRgb(device, rgb);
        cmsCIELab color;
        // The sampler's result is an sRGB colour in the range 0 to 1. It is taken to Lab and then
        // to the 16-bit encoding in which the table keeps its entries.
        cmsDoTransform(cargo->toLab, rgb, &color, 1);
        cmsFloat2LabEncoded(out, &color);
        // A return of zero would tell LittleCMS to stop sampling.
        return 1;
    };
    const Profile profile(cmsCreateProfilePlaceholder(nullptr));
    // A version 4 profile fits the Lab encoding of cmsFloat2LabEncoded and the version 4 Lab
    // profile used for the transform; version 2 encodes Lab differently.
    cmsSetProfileVersion(profile.get(), 4.3);
    cmsSetDeviceClass(profile.get(), deviceClass);
    cmsSetColorSpace(profile.get(), space);
    cmsSetPCS(profile.get(), cmsSigLabData);
    cmsPipeline *table = cmsPipelineAlloc(nullptr, cmsUInt32Number(channels), 3);
    // The number of grid points per channel falls as channels are added, to hold the table's size
    // down: 15 for grey, 11 for RGB (1331 nodes) and 9 for CMYK (6561 nodes).
    cmsStage *grid = cmsStageAllocCLut16bit(nullptr, 17 - 2 * channels, cmsUInt32Number(channels), 3, nullptr);
    cmsStageSampleCLut16bit(grid, sampler, &cargo, 0);
    // The grid is set between two sets of curves, the layout that this kind of tag stores. Null
    // curves mean identities, so the colours come from the grid alone.
    cmsPipelineInsertStage(table, cmsAT_BEGIN, cmsStageAllocToneCurves(nullptr, cmsUInt32Number(channels), nullptr));
    cmsPipelineInsertStage(table, cmsAT_END, grid);
    cmsPipelineInsertStage(table, cmsAT_END, cmsStageAllocToneCurves(nullptr, 3, nullptr));
    cmsWriteTag(profile.get(), cmsSigAToB0Tag, table);
    cmsWriteTag(profile.get(), cmsSigMediaWhitePointTag, cmsD50_XYZ());
    // Writing the tag has copied the pipeline, so it can go. It owns the stages inserted into it,
    // which are therefore not freed one by one.
    cmsPipelineFree(table);
    // Must wait until the grid is sampled, since the sampler uses this transform for each node.
    cmsDeleteTransform(cargo.toLab);
    return profileBytes(profile.get());
}

// A CMYK printer profile: inks that are not pure (cyan takes a little red and green with
// it), dot gain, and paper that is not quite white, so a naive conversion lands far from it.
QByteArray cmykProfile()
{
    // With no ink this gives the paper, 0.96, 0.94 and 0.88, or about 245, 240 and 224 in levels.
    // Full black ink leaves a tenth of that, as its factor is 1 - 0.9.
    return tableProfile(cmsSigOutputClass, cmsSigCmykData, 4, [](const double *in, double *rgb) {
        double ink[4];
        // The exponent below 1 darkens the middle tones: an ink of 0.5 counts as about 0.57, while
        // 0 and 1 stay as they are.
        for (int i = 0; i < 4; ++i)
            ink[i] = std::pow(in[i], 0.8); // dot gain
        rgb[0] = 0.96 * (1 - ink[0]) * (1 - 0.1 * ink[1]) * (1 - 0.9 * ink[3]);
        rgb[1] = 0.94 * (1 - 0.2 * ink[0]) * (1 - ink[1]) * (1 - 0.9 * ink[3]);
        rgb[2] = 0.88 * (1 - 0.3 * ink[0]) * (1 - 0.2 * ink[1]) * (1 - ink[2]) * (1 - 0.9 * ink[3]);
    });
}

// A camera-like RGB profile given as a table: warmer, with more contrast than sRGB.
QByteArray rgbTableProfile()
{
    return tableProfile(cmsSigInputClass, cmsSigRgbData, 3, [](const double *in, double *rgb) {
        // An S-shaped curve that fixes 0, 0.5 and 1 and pushes the rest apart: 0.25 becomes about
        // 0.16 and 0.75 about 0.84.
        const auto contrast = [](double v) { return v * v * (3 - 2 * v); };
        // Red can reach 1.05 + 0.05 = 1.1 and is clamped; green and blue stay at or below 0.95 and
        // 0.9 and need no clamp.
        rgb[0] = std::min(1.0, contrast(in[0]) * 1.05 + 0.05 * in[1]);
        rgb[1] = contrast(in[1]) * 0.95;
        rgb[2] = contrast(in[2]) * 0.8 + 0.1 * in[0];
    });
}

// A grey profile with a linear response, where sRGB's grey has a curve, given as a table.
QByteArray linearGreyProfile()
{
    // A device value of 0.5 comes out as about 0.22 in all three channels, so grey level 128 lands
    // near 56. That is far enough from plain decoding for the 5-level check in the grey row.
    return tableProfile(cmsSigInputClass, cmsSigGrayData, 1, [](const double *in, double *rgb) {
        rgb[0] = rgb[1] = rgb[2] = std::pow(in[0], 2.2); // sRGB values that are linear light
    });
}

// Ink amounts (0 none, 255 full) that vary smoothly, so JPEG's loss stays small.
QByteArray cmykInks(QSize size)
{
    QByteArray inks(qsizetype(size.width()) * size.height() * 4, '\0');
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            uchar *ink = reinterpret_cast<uchar *>(inks.data()) + (qsizetype(y) * size.width() + x) * 4;
            // Cyan rises from left to right, magenta from top to bottom, and yellow falls as cyan
            // rises. The divisors need a width and a height above 1.
            ink[0] = uchar(255 * x / (size.width() - 1));
            ink[1] = uchar(255 * y / (size.height() - 1));
            ink[2] = uchar(255 - 255 * x / (size.width() - 1));
            // Black stays low so that it does not hide the other inks: at 64 × 48 it reaches 100 ·
            // 110 / 112, which is 98 of 255.
            ink[3] = uchar(100 * (x + y) / (size.width() + size.height()));
        }
    return inks;
}

// A CMYK JPEG as the common editors write it: an Adobe marker and inverted inks, and the
// profile in APP2 segments when one is given.
QByteArray cmykJpeg(QSize size, const QByteArray &inks, const QByteArray &profile)
{
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // The standard error handler ends the program when libjpeg fails, so the calls below need no
    // checks of their own.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char *buffer = nullptr;
    unsigned long length = 0;
    // libjpeg allocates the output itself and may move it as it grows. The pointer and the length
    // are valid once compression has finished, and the caller frees the buffer.
    jpeg_mem_dest(&info, &buffer, &length);
    info.image_width = JDIMENSION(size.width());
    info.image_height = JDIMENSION(size.height());
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    // The defaults depend on the input colour space, so that has to be set before this call; for
    // CMYK they include the Adobe marker.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 100, TRUE);
    jpeg_start_compress(&info, TRUE);
    // The profile's segments have to be written after compression starts and before the first row
    // of pixels.
    if (!profile.isEmpty())
        jpeg_write_icc_profile(&info, reinterpret_cast<const JOCTET *>(profile.constData()), unsigned(profile.size()));
    QByteArray row(size.width() * 4, '\0');
    while (info.next_scanline < info.image_height) {
        const char *ink = inks.constData() + qsizetype(info.next_scanline) * size.width() * 4;
        // Turns ink amounts into the inverted form of such files: no ink is stored as 255, full
        // ink as 0.
        for (qsizetype i = 0; i < row.size(); ++i)
            row[i] = char(255 - uchar(ink[i]));
        JSAMPROW rows[1] = {reinterpret_cast<JSAMPROW>(row.data())};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The bytes are copied out first because the buffer comes from malloc and is released on the
    // next line.
    QByteArray bytes(reinterpret_cast<const char *>(buffer), qsizetype(length));
    free(buffer);
    return bytes;
}

// How a CMYK TIFF is laid out: its sample depth, strips or tiles, samples side by side or in
// planes, an alpha channel (EXTRASAMPLE_ASSOCALPHA or _UNASSALPHA, or none) and its orientation.
struct TiffLayout {
    int bits = 8;
    bool tiles = false;
    bool planes = false;
    // Zero means four samples a pixel. With a value other than zero the inks passed to cmykTiff
    // must have five bytes a pixel.
    uint16_t alpha = 0;
    uint16_t orientation = ORIENTATION_TOPLEFT;
};

// A CMYK TIFF of these inks (four bytes a pixel, five with alpha, which is given unassociated
// and stored as the layout says), with the profile, LZW-compressed, through libtiff.
QByteArray cmykTiff(QSize size, const QByteArray &inks, const QByteArray &profile, const TiffLayout &layout)
{
    // libtiff writes to a named file here, so the image goes through a directory that is deleted
    // on return, after the bytes have been read back.
    QTemporaryDir dir;
    const QByteArray name = dir.filePath("cmyk.tiff").toLocal8Bit();
    TIFF *tiff = TIFFOpen(name.constData(), "w");
    if (!tiff)
        return {};
    const int samples = layout.alpha ? 5 : 4, bytes = layout.bits / 8;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(size.width()));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(size.height()));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(layout.bits));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(samples));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED);
    TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, layout.planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // This sets the tag alone. The pixels are written as they come, so a reader has to do the
    // turning.
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, layout.orientation);
    if (layout.alpha) {
        const uint16_t types[1] = {layout.alpha};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, uint16_t(1), types);
    }
    if (!profile.isEmpty())
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, uint32_t(profile.size()), profile.constData());
    // The sample of a pixel as stored: 16 bits spread over the range, inks premultiplied.
    const auto sample = [&](int x, int y, int s) -> uint32_t {
        const uchar *p = reinterpret_cast<const uchar *>(inks.constData()) + (qsizetype(y) * size.width() + x) * samples;
        uint32_t v = p[s];
        // Premultiplies an ink by the pixel's alpha, with 127 added to round to the nearest: 200
        // at alpha 128 gives 25727 / 255 = 100. Sample 4, the alpha itself, is left as it is.
        if (layout.alpha == EXTRASAMPLE_ASSOCALPHA && s < 4)
            v = (v * p[4] + 127) / 255;
        // Multiplying by 257 repeats the byte in both halves, so 255 becomes 65535 and 128 becomes
        // 32896, and the full range is kept.
        return layout.bits == 16 ? v * 257 : v;
    };
    // In planes the file is written once through for each sample with one value a pixel; otherwise
    // in a single pass with the samples together.
    const int planeCount = layout.planes ? samples : 1, perPixel = layout.planes ? 1 : samples;
    // TIFF wants tile sides that are multiples of 16. A 64 × 48 image makes 4 × 3 tiles, or 6
    // strips of 8 rows.
    const int chunkWidth = layout.tiles ? 16 : size.width(), chunkRows = layout.tiles ? 16 : 8;
    if (layout.tiles) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, uint32_t(chunkWidth));
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, uint32_t(chunkRows));
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(chunkRows));
    }
    // Holds one full tile or strip: 16 · 16 · 4 · 2 = 2048 bytes for 16-bit CMYK in tiles. It is
    // reused for the whole file.
    std::vector<uchar> chunk(size_t(chunkWidth * chunkRows * perPixel * bytes));
    for (int plane = 0; plane < planeCount; ++plane)
        for (int y0 = 0; y0 < size.height(); y0 += chunkRows)
            for (int x0 = 0; x0 < size.width(); x0 += chunkWidth) {
                // Where a tile overhangs the image no pixel is written, and without clearing it
                // would repeat samples of the tile before.
                std::fill(chunk.begin(), chunk.end(), uchar(0));
                const int rows = std::min(chunkRows, size.height() - y0);
                for (int r = 0; r < rows; ++r)
                    for (int x = 0; x < std::min(chunkWidth, size.width() - x0); ++x)
                        for (int k = 0; k < perPixel; ++k) {
                            const uint32_t v = sample(x0 + x, y0 + r, layout.planes ? plane : k);
                            // Counts samples, not bytes. The 16-bit branch therefore indexes after
                            // its cast, and both branches share this position.
                            const size_t at = size_t((r * chunkWidth + x) * perPixel + k);
                            if (bytes == 2)
                                reinterpret_cast<uint16_t *>(chunk.data())[at] = uint16_t(v);
                            else
                                chunk[at] = uchar(v);
                        }
                // A tile is written at its full size even when it overhangs, but the last strip
                // only with the rows it has: 20 rows make strips of 8, 8 and 4.
                const bool written =
                    layout.tiles
                        ? TIFFWriteEncodedTile(tiff, TIFFComputeTile(tiff, uint32_t(x0), uint32_t(y0), 0, uint16_t(plane)),
                                               chunk.data(), tmsize_t(chunk.size())) >= 0
                        : TIFFWriteEncodedStrip(tiff, TIFFComputeStrip(tiff, uint32_t(y0), uint16_t(plane)), chunk.data(),
                                                tmsize_t(rows * chunkWidth * perPixel * bytes)) >= 0;
                // The file is closed before giving up, and the empty result then fails the test
                // that tries to load it.
                if (!written) {
                    TIFFClose(tiff);
                    return {};
                }
            }
    // Closing writes out the file's directory. Read before this, the file would not be complete.
    TIFFClose(tiff);
    QFile file(QString::fromLocal8Bit(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The inks with an alpha channel after them, from opaque at the left to half transparent at the
// right, so that a premultiplied store rounds by at most a level.
QByteArray withAlphaRamp(const QByteArray &inks, QSize size, QImage *reference)
{
    QByteArray out;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            // Runs from 255 in the first column to 255 - 127 = 128 in the last. Staying at half or
            // more keeps the loss small when premultiplied inks are divided by alpha again.
            const int alpha = 255 - 127 * x / (size.width() - 1);
            out += inks.mid((qsizetype(y) * size.width() + x) * 4, 4);
            out += char(alpha);
            // Gives the expected image the same alpha as the inks, replacing what was there. The
            // image must have a format with straight alpha, such as ARGB32, for the colours to
            // stay unchanged.
            if (reference)
                reference->setPixel(x, y, (reference->pixel(x, y) & 0xFFFFFFu) | uint(alpha) << 24);
        }
    return out;
}

// The image as a HEIF file through libheif's encoders, HEVC (a phone's HEIC) or AV1 (AVIF), at
// full chroma and high quality, with an ICC profile and a rotation box when given.
QByteArray heifFile(const QImage &source, heif_compression_format compression, const QByteArray &profile = {},
                    heif_orientation orientation = heif_orientation_normal)
{
    const bool alpha = source.hasAlphaChannel();
    const QImage rgb = source.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    heif_context *context = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    heif_image *image = nullptr;
    QByteArray bytes;
    // The steps run in order and stop at the first failure. The result then stays empty, which
    // readsHeif reports as a file the encoder did not write.
    if (heif_context_get_encoder_for_format(context, compression, &encoder).code == heif_error_Ok &&
        heif_image_create(rgb.width(), rgb.height(), heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image)
                .code == heif_error_Ok &&
        heif_image_add_plane(image, heif_channel_interleaved, rgb.width(), rgb.height(), 8).code == heif_error_Ok) {
        int stride = 0;
        uint8_t *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        // Copied row by row because libheif chooses its own stride, which can be longer than the
        // row.
        for (int y = 0; y < rgb.height(); ++y)
            memcpy(plane + qsizetype(y) * stride, rgb.constScanLine(y), size_t(rgb.bytesPerLine()));
        if (!profile.isEmpty())
            heif_image_set_raw_color_profile(image, "prof", profile.constData(), size_t(profile.size()));
        heif_encoder_set_lossy_quality(encoder, 95);
        heif_encoder_set_parameter_string(encoder, "chroma", "444");
        heif_encoding_options *options = heif_encoding_options_alloc();
        // The rotation is recorded in the file and the pixels are stored as given, so the source
        // has to be sideways already.
        options->image_orientation = orientation;
        // libheif hands over the finished file through this callback, possibly in pieces, so it
        // appends. Its last argument is the pointer to bytes given to heif_context_write.
        heif_writer writer{1, [](heif_context *, const void *data, size_t size, void *out) {
                               static_cast<QByteArray *>(out)->append(static_cast<const char *>(data), qsizetype(size));
                               return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                           }};
        if (heif_context_encode_image(context, image, encoder, options, nullptr).code == heif_error_Ok)
            heif_context_write(context, &writer, &bytes);
        heif_encoding_options_free(options);
    }
    // Whichever step failed, what was made before it is released here; the pointers start as null
    // to show what was not.
    if (image)
        heif_image_release(image);
    if (encoder)
        heif_encoder_release(encoder);
    heif_context_free(context);
    return bytes;
}

// LittleCMS's own conversion of the pixels to sRGB, as 0xffRRGGBB words.
QImage referenceConversion(const QByteArray &profile, cmsUInt32Number type, const void *pixels, QSize size)
{
    const Profile input(cmsOpenProfileFromMem(profile.constData(), cmsUInt32Number(profile.size())));
    const Profile sRgb(cmsCreate_sRGBProfile());
    // On a little-endian machine TYPE_BGRA_8 has the byte order of Qt's 32-bit pixels, so
    // LittleCMS can write straight into the image's rows.
    cmsHTRANSFORM transform = cmsCreateTransform(input.get(), type, sRgb.get(), TYPE_BGRA_8, INTENT_PERCEPTUAL, 0);
    QImage image(size, QImage::Format_RGB32);
    // LittleCMS leaves the fourth byte of the output alone. Filling with opaque black first sets
    // it to 0xFF.
    image.fill(Qt::black);
    // Taken from the type's own description: 4 for CMYK, 3 + 1 = 4 for BGRA and 1 for grey. The
    // rows of the input must follow one another without padding.
    const int bytesPerPixel = int(T_BYTES(type) * (T_CHANNELS(type) + T_EXTRA(type)));
    for (int y = 0; y < size.height(); ++y)
        cmsDoTransform(transform, static_cast<const uchar *>(pixels) + qsizetype(y) * size.width() * bytesPerPixel,
                       image.scanLine(y), cmsUInt32Number(size.width()));
    cmsDeleteTransform(transform);
    return image;
}

// The mean of the channels' absolute differences, in levels.
double meanDifference(const QImage &a, const QImage &b)
{
    // The largest difference there can be, so images of unequal size fail the tolerances used here
    // and no pixel is read outside either.
    if (a.size() != b.size())
        return 255;
    // Alpha is left out, which is why convertsEmbeddedProfiles compares it separately.
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * a.width() * a.height());
}

// Saturated colours, where Adobe RGB and sRGB are furthest apart.
QImage saturatedRamp(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    // The hue goes once around over the width at full saturation, and the brightness falls from
    // 255 at the top to about 105 at the bottom.
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixelColor(x, y, QColor::fromHsv(360 * x / size.width() % 360, 255, 255 - 150 * y / size.height()));
    return image;
}

} // namespace

// Qt Test runs initTestCase first and then each other slot, once for each row of the slot with the
// same name and _data.
class ImageLoaderTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void loadsFiles_data();
    void loadsFiles();
    void loadsFromMemory();
    void refusesTruncatedData_data();
    void refusesTruncatedData();
    void bitmapRowsNotWrittenAreBlack();
    void appliesOrientationOnce_data();
    void appliesOrientationOnce();
    void convertsEmbeddedProfiles_data();
    void convertsEmbeddedProfiles();
    void readsHeif_data();
    void readsHeif();
    void heifSizeIsCheckedBeforeDecoding();
    void nameFiltersListReadableSuffixes();

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    // Shared by the tests and removed, with the fixtures in it, when the test object is destroyed.
    QTemporaryDir m_dir;
};

void ImageLoaderTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QImage redBlue = halves({40, 20}, QImage::Format_RGB32, Qt::red, Qt::blue);
    const QByteArray jpeg = encoded(redBlue, "JPEG");
    writeFile(path("plain.jpg"), jpeg);
    writeFile(path("orient6.jpg"), withExifOrientation(jpeg, 6));
    // The contents are PNG and the suffix says JPEG, so a loader that picked its decoder by the
    // name would fail here.
    writeFile(path("png-with-jpeg-extension.jpg"), encoded(redBlue, "PNG"));

    // A 64-bit format makes the writer store 16 bits a channel; the check further down confirms
    // that it did.
    QImage deep(16, 8, QImage::Format_RGBX64);
    deep.fill(QColor(200, 100, 50));
    writeFile(path("rgb16.png"), encoded(deep, "PNG"));

    QImage indexed(16, 8, QImage::Format_Indexed8);
    indexed.setColorTable({qRgb(0, 255, 0), qRgb(255, 0, 255)});
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            indexed.setPixel(x, y, x < 8 ? 0 : 1);
    writeFile(path("indexed.png"), encoded(indexed, "PNG"));

    QImage gray(16, 8, QImage::Format_Grayscale8);
    gray.fill(128);
    writeFile(path("gray.png"), encoded(gray, "PNG"));

    writeFile(path("alpha.png"),
              encoded(halves({16, 8}, QImage::Format_ARGB32, Qt::transparent, QColor(255, 0, 0, 128)), "PNG"));

    // The fill sets raw numbers and setColorSpace only labels them, so the file holds (100, 150,
    // 200) with a ProPhoto profile.
    QImage proPhoto(16, 8, QImage::Format_RGB32);
    proPhoto.fill(proPhotoSource);
    proPhoto.setColorSpace(QColorSpace::ProPhotoRgb);
    writeFile(path("prophoto.png"), encoded(proPhoto, "PNG"));

    writeFile(path("animated.gif"), animatedGif({0, 1}));
    // Opening a pipe for reading waits until something opens it for writing, which does not happen
    // here. The loader has to notice the kind of file beforehand or the test hangs.
    QCOMPARE(mkfifo(QFile::encodeName(path("pipe.png")).constData(), 0600), 0);
    writeFile(path("20000x20000.png"), pngClaiming(20000, 20000));
    // 16384 x 8193 is just over the limit, yet small enough for the reader's own allocation guard.
    writeFile(path("16384x8193.png"), pngClaiming(16384, 8193));
    writeFile(path("empty.png"), {});
    {
        // A small image followed by gigabytes: sparse, so it takes no room on disk.
        writeFile(path("2GiB.png"), encoded(redBlue, "PNG"));
        QFile huge(path("2GiB.png"));
        // Grows the file to 2147483648 bytes, one more than a signed 32-bit number holds. The
        // image at its start stays readable, so a refusal comes from the file's size. The qint64
        // keeps the shift from overflowing.
        QVERIFY(huge.resize(qint64(2) << 30));
    }
    writeFile(path("text.png"), "This is not an image.\n");

    // The fixtures are what their names say.
    QImageReader gif(path("animated.gif"));
    QCOMPARE(gif.imageCount(), 2);
    // Reads the header alone, so the claimed size can be asked for without memory for 400 million
    // pixels.
    QCOMPARE(QImageReader(path("20000x20000.png")).size(), QSize(20000, 20000));
    QCOMPARE(QImage(path("prophoto.png")).colorSpace(), QColorSpace(QColorSpace::ProPhotoRgb));
    // Makes sure that converting this colour shifts some channel by more than 10 levels. With a
    // tolerance of 2 in loadsFiles, a loader that ignored the profile then fails.
    QVERIFY(
        !near(QColorSpace(QColorSpace::ProPhotoRgb).transformationToColorSpace(QColorSpace::SRgb).map(proPhotoSource),
              proPhotoSource, 10));
    QCOMPARE(QImage(path("rgb16.png")).depth(), 64);
    QCOMPARE(QImage(path("indexed.png")).format(), QImage::Format_Indexed8);
    QCOMPARE(QImage(path("gray.png")).format(), QImage::Format_Grayscale8);
    QCOMPARE(QImage(path("orient6.jpg")).size(), QSize(40, 20)); // the reader alone ignores the tag
}

void ImageLoaderTest::loadsFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QSize>("size"); // invalid: refused
    QTest::addColumn<QImage::Format>("format");
    QTest::addColumn<QColor>("topLeft");
    QTest::addColumn<QColor>("bottomRight");
    QTest::addColumn<int>("tolerance");
    QTest::addColumn<QString>("error"); // part of the error text when refused

    // The expected colour is computed at run time from the same source value, so it follows Qt's
    // own transform and holds no copied numbers.
    const QColor proPhotoInSRgb =
        QColorSpace(QColorSpace::ProPhotoRgb).transformationToColorSpace(QColorSpace::SRgb).map(proPhotoSource);
    const auto rgb = QImage::Format_RGB32;
    const auto argb = QImage::Format_ARGB32_Premultiplied;
    // An invalid colour tells loadsFiles to skip the pixel checks, for the photo and for the
    // refused files.
    const QColor none;

    QTest::newRow("photo") << testpaths::sampleImage("coffee.png") << QSize(600, 400) << rgb << none << none << 0
                           << QString();
    QTest::newRow("jpeg, no orientation")
        << "plain.jpg" << QSize(40, 20) << rgb << QColor(Qt::red) << QColor(Qt::blue) << 40 << QString();
    // Orientation 6 turns 40 × 20 into 20 × 40 and brings the red left half to the top, so the
    // corners are red at the top left and blue at the bottom right.
    QTest::newRow("jpeg, exif orientation 6")
        << "orient6.jpg" << QSize(20, 40) << rgb << QColor(Qt::red) << QColor(Qt::blue) << 40 << QString();
    QTest::newRow("png named .jpg") << "png-with-jpeg-extension.jpg" << QSize(40, 20) << rgb << QColor(Qt::red)
                                    << QColor(Qt::blue) << 0 << QString();
    QTest::newRow("16-bit png") << "rgb16.png" << QSize(16, 8) << rgb << QColor(200, 100, 50) << QColor(200, 100, 50)
                                << 1 << QString();
    QTest::newRow("indexed png") << "indexed.png" << QSize(16, 8) << rgb << QColor(0, 255, 0) << QColor(255, 0, 255)
                                 << 0 << QString();
    QTest::newRow("grayscale png") << "gray.png" << QSize(16, 8) << rgb << QColor(128, 128, 128)
                                   << QColor(128, 128, 128) << 0 << QString();
    QTest::newRow("png with alpha") << "alpha.png" << QSize(16, 8) << argb << QColor(0, 0, 0, 0)
                                    << QColor(255, 0, 0, 128) << 2 << QString();
    QTest::newRow("prophoto profile") << "prophoto.png" << QSize(16, 8) << rgb << proPhotoInSRgb << proPhotoInSRgb << 2
                                      << QString();
    QTest::newRow("animated gif, first frame")
        << "animated.gif" << QSize(4, 4) << rgb << QColor(Qt::red) << QColor(Qt::red) << 0 << QString();
    QTest::newRow("header claims 20000x20000")
        << "20000x20000.png" << QSize() << rgb << none << none << 0 << "too large";
    QTest::newRow("header just over the limit")
        << "16384x8193.png" << QSize() << rgb << none << none << 0 << "too large";
    // The image inside is 40 × 20 pixels, so the limit tested is the one on the file's length.
    QTest::newRow("file of 2 GiB") << "2GiB.png" << QSize() << rgb << none << none << 0 << "too large";
    QTest::newRow("empty file") << "empty.png" << QSize() << rgb << none << none << 0 << "Cannot read";
    QTest::newRow("text with .png extension") << "text.png" << QSize() << rgb << none << none << 0 << "Cannot read";
    QTest::newRow("missing file") << "missing.png" << QSize() << rgb << none << none << 0 << "Cannot read";
    // Neither waits for what never comes nor reads without end.
    QTest::newRow("named pipe") << "pipe.png" << QSize() << rgb << none << none << 0 << "not a regular file";
    QTest::newRow("device") << "/dev/zero" << QSize() << rgb << none << none << 0 << "not a regular file";
}

void ImageLoaderTest::loadsFiles()
{
    QFETCH(QString, file);
    QFETCH(QSize, size);
    QFETCH(QImage::Format, format);
    QFETCH(QColor, topLeft);
    QFETCH(QColor, bottomRight);
    QFETCH(int, tolerance);
    QFETCH(QString, error);

    // Fixture names are looked up in the temporary directory; the sample photo and the device come
    // with full paths.
    const LoadedImage loaded = loadImage(QDir::isAbsolutePath(file) ? file : path(file));
    // A default QSize is -1 × -1 and marks a row that has to be refused. Both the null image and
    // the reason are checked, as a refusal for another cause would hide a missing check.
    if (!size.isValid()) {
        QVERIFY(loaded.isNull());
        QVERIFY2(loaded.error.contains(error), qPrintable(loaded.error));
        return;
    }
    QVERIFY2(!loaded.isNull(), qPrintable(loaded.error));
    QVERIFY(loaded.error.isEmpty());
    QCOMPARE(loaded.image.size(), size);
    QCOMPARE(loaded.image.format(), format);
    if (topLeft.isValid()) {
        const QColor first = loaded.image.pixelColor(0, 0);
        const QColor last = loaded.image.pixelColor(size.width() - 1, size.height() - 1);
        QVERIFY2(near(first, topLeft, tolerance), qPrintable(first.name(QColor::HexArgb)));
        QVERIFY2(near(last, bottomRight, tolerance), qPrintable(last.name(QColor::HexArgb)));
    }
    // The pixels may be right while the label is still ProPhoto, and a later conversion would then
    // shift them a second time.
    if (file == "prophoto.png")
        QCOMPARE(loaded.image.colorSpace(), QColorSpace(QColorSpace::SRgb));
    // The reader's own guard admits every image under the limit.
    QVERIFY(qint64(QImageReader::allocationLimit()) << 20 >= maximumImagePixels * 8);
}

void ImageLoaderTest::loadsFromMemory()
{
    QFile file(path("orient6.jpg"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The overload for an open device has to apply the orientation as well, hence the turned size.
    const LoadedImage fromDevice = loadImage(&file);
    QCOMPARE(fromDevice.image.size(), QSize(20, 40));

    // Frame 0 is colour 2, green, and frame 1 is red. The last pixel is checked, so the first
    // frame must have been drawn to its end.
    const LoadedImage fromBytes = loadImage(animatedGif({2, 0}));
    QCOMPARE(fromBytes.image.pixelColor(3, 3), QColor(Qt::green));

    const LoadedImage huge = loadImage(pngClaiming(20000, 20000));
    QVERIFY(huge.isNull());
    QVERIFY(huge.error.contains("too large"));
    QVERIFY(loadImage(QByteArray()).isNull());
}

void ImageLoaderTest::refusesTruncatedData_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("refused");

    // The size 256 × 192 is repeated in the rows below and in the check of accepted images, so
    // they must change together.
    const QImage picture = saturatedRamp({256, 192});
    const QByteArray jpeg = encoded(picture, "JPEG");
    const QByteArray png = encoded(picture, "PNG");
    // A progressive file holds the whole picture in several scans of growing detail. Cut at three
    // quarters it can still look complete, only coarser, and has to be refused all the same.
    const QByteArray progressive =
        encoded(picture, "jpeg", [](QImageWriter &writer) { writer.setProgressiveScanWrite(true); });
    QTest::newRow("jpeg") << jpeg << false;
    QTest::newRow("jpeg, bytes after its end") << jpeg + QByteArray(100, '\x55') << false;
    QTest::newRow("jpeg with an exif block") << withExifOrientation(jpeg, 1) << false;
    QTest::newRow("progressive jpeg") << progressive << false;
    QTest::newRow("jpeg cut in half") << jpeg.left(jpeg.size() / 2) << true;
    // The two bytes are the end marker. The pixels may be complete without it, yet the loader is
    // to take its absence as a cut file.
    QTest::newRow("jpeg without its end marker") << jpeg.chopped(2) << true;
    QTest::newRow("jpeg cut in a header") << jpeg.left(40) << true;
    QTest::newRow("progressive jpeg cut short") << progressive.left(progressive.size() * 3 / 4) << true;
    QTest::newRow("png") << png << false;
    QTest::newRow("png cut in half") << png.left(png.size() / 2) << true;
    // The end chunk has no data, so it is 4 + 4 + 4 = 12 bytes long.
    QTest::newRow("png without its end chunk") << png.chopped(12) << true;
    const QByteArray bmp = encoded(picture, "BMP");
    QTest::newRow("bmp") << bmp << false;
    QTest::newRow("bmp cut in half") << bmp.left(bmp.size() / 2) << true;
    QTest::newRow("bmp without its last byte") << bmp.chopped(1) << true;
    // An uncommon header size, so that the loader's check for missing pixels is tried on more than
    // the usual 40-byte header.
    const QByteArray shortHeader = bmpWithShortHeader(picture, 16);
    QTest::newRow("bmp with a 16-byte header") << shortHeader << false;
    QTest::newRow("bmp with a 16-byte header, cut in half") << shortHeader.left(shortHeader.size() / 2) << true;
    const QByteArray rle = rle8Stripes({256, 192}, true);
    QTest::newRow("run-length bmp") << rle << false;
    // Accepted, since each row is there and only the closing pair is missing.
    QTest::newRow("run-length bmp without its end marker") << rle8Stripes({256, 192}, false) << false;
    QTest::newRow("run-length bmp cut in half") << rle.left(rle.size() / 2) << true;
    const QByteArray gif = animatedGif({0}, {256, 192});
    QTest::newRow("gif") << gif << false;
    // Drops the trailer alone; the frame is closed, so the image counts as complete. Two bytes
    // less, tested below, leave the frame open.
    QTest::newRow("gif without its trailer") << gif.chopped(1) << false;
    QTest::newRow("gif cut in half") << gif.left(gif.size() / 2) << true;
    QTest::newRow("gif without its image's closing block") << gif.chopped(2) << true;
    // Both frames are equally long, so three quarters of the file hold the first frame whole and
    // about half of the second. The first is the one loaded.
    const QByteArray animated = animatedGif({0, 1}, {256, 192});
    QTest::newRow("animated gif cut in its second frame") << animated.left(animated.size() * 3 / 4) << false;
}

void ImageLoaderTest::refusesTruncatedData()
{
    QFETCH(QByteArray, data);
    QFETCH(bool, refused);

    writeFile(path("cut"), data);
    // Bytes and file go through different overloads and must agree, so both get the same checks.
    for (const LoadedImage &loaded : {loadImage(data), loadImage(path("cut"))}) {
        if (refused) {
            QVERIFY(loaded.isNull());
            QVERIFY2(loaded.error.startsWith("Cannot read the image"), qPrintable(loaded.error));
        } else {
            QVERIFY2(!loaded.isNull(), qPrintable(loaded.error));
            QCOMPARE(loaded.image.size(), QSize(256, 192));
        }
    }
}

// What a bitmap's codes leave unwritten is black, never what the memory held before: here the
// pixels of images decoded just before it.
void ImageLoaderTest::bitmapRowsNotWrittenAreBlack()
{
    QImage teal(64, 64, QImage::Format_RGB32);
    teal.fill(QColor(0x12, 0x34, 0x56));
    const QByteArray tealPng = encoded(teal, "PNG");
    // Several rounds make it likelier that the decoder is handed memory in which a teal image has
    // just been; teal showing through would then fail the check.
    for (int round = 0; round < 4; ++round) {
        QVERIFY(!loadImage(tealPng).isNull());
        const LoadedImage loaded = loadImage(rle8BitmapOfOneRow());
        QVERIFY2(!loaded.isNull(), qPrintable(loaded.error));
        QCOMPARE(loaded.image.size(), QSize(64, 64));
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                QCOMPARE(loaded.image.pixel(x, y), y == 63 ? qRgb(255, 0, 0) : qRgb(0, 0, 0));
    }
}

void ImageLoaderTest::appliesOrientationOnce_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QColor>("top"); // the stored image is red on the left, blue on the right
    QTest::addColumn<QColor>("bottom");
    QTest::addColumn<int>("tolerance");

    const QSize size(40, 20);
    const QImage redBlue = halves(size, QImage::Format_RGB32, Qt::red, Qt::blue);
    const QByteArray jpeg = encoded(redBlue, "JPEG");
    const QByteArray png = encoded(redBlue, "PNG");
    const QByteArray webp = encoded(redBlue, "webp", [](QImageWriter &writer) { writer.setQuality(100); }); // lossless
    // webpWithExifOrientation cuts this file at fixed offsets, so its opening is checked here.
    QVERIFY(webp.startsWith("RIFF") && webp.mid(8, 4) == "WEBP");
    const QColor red(Qt::red), blue(Qt::blue);
    // 6: turn a quarter clockwise, so the left half goes to the top; 8: counter-clockwise.
    for (const quint16 orientation : {6, 8}) {
        const QColor top = orientation == 6 ? red : blue;
        const QColor bottom = orientation == 6 ? blue : red;
        const QByteArray tag = QByteArray::number(orientation);
        QTest::newRow("jpeg " + tag) << withExifOrientation(jpeg, orientation) << top << bottom << 40;
        QTest::newRow("png " + tag) << pngWithExifOrientation(png, orientation) << top << bottom << 0;
        QTest::newRow("webp " + tag) << webpWithExifOrientation(webp, size, orientation) << top << bottom << 8;
        QByteArray tiff;
        QBuffer buffer(&tiff);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "tiff");
        // The writer records the turn as the file's orientation tag and leaves the pixels as they
        // are, which the test confirms by reading the stored size.
        writer.setTransformation(orientation == 6 ? QImageIOHandler::TransformationRotate90
                                                  : QImageIOHandler::TransformationRotate270);
        QVERIFY(writer.write(redBlue));
        QTest::newRow("tiff " + tag) << tiff << top << bottom << 0;
        // Read through the colour engine rather than the image reader: the turn is the file's too.
        QByteArray inks;
        for (int y = 0; y < size.height(); ++y)
            for (int x = 0; x < size.width(); ++x)
                inks += x < size.width() / 2 ? QByteArray("\x00\xff\xff\x00", 4) : QByteArray("\xff\xff\x00\x00", 4);
        const QByteArray profile = cmykProfile();
        // The reference is in the stored, unturned position, so the expected colours have to be
        // picked from the column that ends up on top.
        const QImage colours = referenceConversion(profile, TYPE_CMYK_8, inks.constData(), size);
        // For 6 the stored left column becomes the top, so x is 0; for 8 it is the right one, x =
        // 39. Each half has one colour, so a single pixel will do.
        const QColor inkTop = colours.pixelColor(orientation == 6 ? 0 : size.width() - 1, 0);
        const QColor inkBottom = colours.pixelColor(orientation == 6 ? size.width() - 1 : 0, 0);
        QTest::newRow("cmyk tiff " + tag)
            << cmykTiff(size, inks, profile,
                        {8, false, false, 0, uint16_t(orientation == 6 ? ORIENTATION_RIGHTTOP : ORIENTATION_LEFTBOT)})
            << inkTop << inkBottom << 1;
    }
}

void ImageLoaderTest::appliesOrientationOnce()
{
    QFETCH(QByteArray, data);
    QFETCH(QColor, top);
    QFETCH(QColor, bottom);
    QFETCH(int, tolerance);

    // Qt's plain decoding ignores the tag. If it turned the image, the test could not tell whether
    // the loader did so once or twice.
    QCOMPARE(QImage::fromData(data).size(), QSize(40, 20)); // stored sideways
    const LoadedImage loaded = loadImage(data);
    QVERIFY2(!loaded.isNull(), qPrintable(loaded.error));
    QCOMPARE(loaded.image.size(), QSize(20, 40));
    // Taken in the middle of the width and near the ends of the height, clear of the seam at row
    // 20, where JPEG blurs the colours.
    const QColor first = loaded.image.pixelColor(10, 2);
    const QColor last = loaded.image.pixelColor(10, 37);
    QVERIFY2(near(first, top, tolerance), qPrintable(first.name()));
    QVERIFY2(near(last, bottom, tolerance), qPrintable(last.name()));
}

void ImageLoaderTest::convertsEmbeddedProfiles_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QImage>("reference");
    QTest::addColumn<double>("naiveDifference"); // at least, between the reference and Qt's own decoding
    QTest::addColumn<double>("tolerance");

    const QSize size(64, 48);
    const QByteArray inks = cmykInks(size);
    const QByteArray cmyk = cmykProfile();
    QTest::newRow("cmyk jpeg with a profile")
        << cmykJpeg(size, inks, cmyk) << referenceConversion(cmyk, TYPE_CMYK_8, inks.constData(), size) << 10.0 << 2.0;
    // Without a profile the inks are taken as they are, as the image reader does.
    const QByteArray plain = cmykJpeg(size, inks, {});
    // The reference is Qt's own decoding, so the tolerance is 0: without a profile the loader must
    // not change one level.
    QTest::newRow("cmyk jpeg without a profile")
        << plain << QImage::fromData(plain).convertToFormat(QImage::Format_RGB32) << 0.0 << 0.0;

    const QImage inkColours = referenceConversion(cmyk, TYPE_CMYK_8, inks.constData(), size);
    QTest::newRow("cmyk tiff with a profile") << cmykTiff(size, inks, cmyk, {}) << inkColours << 10.0 << 0.5;
    // A naive difference of 0 skips the comparison with Qt's decoding; the first CMYK TIFF row has
    // already shown that the profile matters.
    QTest::newRow("16-bit cmyk tiff in tiles") << cmykTiff(size, inks, cmyk, {16, true}) << inkColours << 0.0 << 1.0;
    QTest::newRow("cmyk tiff in planes") << cmykTiff(size, inks, cmyk, {8, false, true}) << inkColours << 0.0 << 0.5;
    QTest::newRow("16-bit cmyk tiff in tiled planes")
        << cmykTiff(size, inks, cmyk, {16, true, true}) << inkColours << 0.0 << 1.0;
    // Needs a format with alpha before withAlphaRamp writes to it, which it does while making the
    // inks on the next line.
    QImage translucent = inkColours.convertToFormat(QImage::Format_ARGB32);
    const QByteArray inksAndAlpha = withAlphaRamp(inks, size, &translucent);
    QTest::newRow("cmyk tiff with alpha")
        << cmykTiff(size, inksAndAlpha, cmyk, {8, false, false, EXTRASAMPLE_UNASSALPHA}) << translucent << 0.0 << 0.5;
    // Premultiplied inks are rounded when stored and again when divided by alpha, so the tolerance
    // is wider than for straight alpha.
    QTest::newRow("16-bit cmyk tiff with premultiplied alpha in planes")
        << cmykTiff(size, inksAndAlpha, cmyk, {16, false, true, EXTRASAMPLE_ASSOCALPHA}) << translucent << 0.0 << 1.5;
    const QByteArray plainTiff = cmykTiff(size, inks, {}, {});
    QTest::newRow("cmyk tiff without a profile")
        << plainTiff << QImage::fromData(plainTiff).convertToFormat(QImage::Format_ARGB32) << 0.0 << 0.0;

    const QByteArray adobe = adobeRgbProfile();
    const QImage ramp = saturatedRamp(size);
    QTest::newRow("adobe rgb png") << pngWithIccProfile(encoded(ramp, "PNG"), adobe)
                                   << referenceConversion(adobe, TYPE_BGRA_8, ramp.constBits(), size) << 5.0 << 2.0;
    const QByteArray table = rgbTableProfile();
    QTest::newRow("png with a table-based rgb profile")
        << pngWithIccProfile(encoded(ramp, "PNG"), table) << referenceConversion(table, TYPE_BGRA_8, ramp.constBits(), size)
        << 5.0 << 2.0;

    QImage grey(size, QImage::Format_Grayscale8);
    // Levels run from 0 in the top row to 255 in the bottom row, so the whole grey curve is
    // compared.
    for (int y = 0; y < size.height(); ++y)
        memset(grey.scanLine(y), 255 * y / (size.height() - 1), size_t(size.width()));
    const QByteArray linear = linearGreyProfile();
    // referenceConversion expects rows without gaps, so the levels are gathered without any
    // padding QImage may have.
    QByteArray greyLevels;
    for (int y = 0; y < size.height(); ++y)
        greyLevels += QByteArray(reinterpret_cast<const char *>(grey.constScanLine(y)), size.width());
    QTest::newRow("grey png with a grey profile") << pngWithIccProfile(encoded(grey, "PNG"), linear)
                                                  << referenceConversion(linear, TYPE_GRAY_8, greyLevels.constData(), size)
                                                  << 5.0 << 2.0;
}

void ImageLoaderTest::convertsEmbeddedProfiles()
{
    QFETCH(QByteArray, data);
    QFETCH(QImage, reference);
    QFETCH(double, naiveDifference);
    QFETCH(double, tolerance);

    const QImage naive = QImage::fromData(data);
    // Proves that the row can fail: had plain decoding been close to the reference already, a
    // loader that ignored the profile would pass too.
    if (naiveDifference > 0) {
        QVERIFY(!naive.isNull());
        // Qt's own colour handling does not get there: the profile matters.
        QImage unconverted = naive.convertToFormat(QImage::Format_RGB32);
        // Takes off the label without touching the pixels, so the raw levels are compared.
        unconverted.setColorSpace(QColorSpace());
        const double off = meanDifference(unconverted, reference);
        QVERIFY2(off >= naiveDifference, qPrintable(QString::number(off)));
    }
    const LoadedImage loaded = loadImage(data);
    QVERIFY2(!loaded.isNull(), qPrintable(loaded.error));
    QCOMPARE(loaded.image.hasAlphaChannel(), reference.hasAlphaChannel());
    // The loader gives translucent images premultiplied, while the references have straight alpha.
    // Without this step darker colours would count as a difference.
    const QImage straight = loaded.image.convertToFormat(QImage::Format_ARGB32);
    const double difference = meanDifference(straight, reference);
    QVERIFY2(difference <= tolerance, qPrintable(QString::number(difference)));
    // Colours may differ within the tolerance, but alpha has to be exact, as it is not part of the
    // colour conversion.
    for (int y = 0; y < reference.height(); ++y)
        for (int x = 0; x < reference.width(); ++x)
            QCOMPARE(qAlpha(straight.pixel(x, y)), qAlpha(reference.pixel(x, y)));
}

void ImageLoaderTest::readsHeif_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QColor>("top");      // at the middle of the top and bottom rows, as loaded
    QTest::addColumn<QColor>("bottom");

    // Stored top half red, bottom half blue (a quarter turn clockwise puts the left at the top).
    QImage stored(48, 32, QImage::Format_RGB32);
    stored.fill(Qt::blue);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 48; ++x)
            stored.setPixel(x, y, qRgb(255, 0, 0));
    const QColor red(Qt::red), blue(Qt::blue);
    QTest::newRow("heic") << heifFile(stored, heif_compression_HEVC) << QSize(48, 32) << red << blue;
    QTest::newRow("avif") << heifFile(stored, heif_compression_AV1) << QSize(48, 32) << red << blue;
    // Stored as 32 × 48 and expected as 48 × 32, so a rotation that is skipped, or made twice,
    // shows in the size or the colours.
    QImage sideways(32, 48, QImage::Format_RGB32);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 32; ++x)
            sideways.setPixel(x, y, x < 16 ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
    // Rotated a quarter clockwise by its box: the left (red) half comes to the top.
    QTest::newRow("heic with a rotation")
        << heifFile(sideways, heif_compression_HEVC, {}, heif_orientation_rotate_90_cw) << QSize(48, 32) << red << blue;

    // The lower half is blue with no opacity. Its colour has no meaning after premultiplying, so
    // readsHeif checks only its alpha.
    QImage translucent(48, 32, QImage::Format_ARGB32);
    translucent.fill(QColor(0, 0, 255, 0));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 48; ++x)
            translucent.setPixel(x, y, qRgba(255, 0, 0, 255));
    QTest::newRow("avif with alpha") << heifFile(translucent, heif_compression_AV1) << QSize(48, 32) << red
                                     << QColor(0, 0, 0, 0);
    // Colours stored in Adobe RGB come out as the colour engine takes them to sRGB.
    QImage tinted(48, 32, QImage::Format_RGB32);
    tinted.fill(qRgb(200, 60, 60));
    for (int y = 16; y < 32; ++y)
        for (int x = 0; x < 48; ++x)
            tinted.setPixel(x, y, qRgb(60, 60, 200));
    // The profile goes into the HEIF file and into the reference alike, so what can differ is the
    // loader's conversion and the codec's loss.
    const QByteArray adobe = adobeRgbProfile();
    const QImage reference = referenceConversion(adobe, TYPE_BGRA_8, tinted.constBits(), tinted.size());
    QTest::newRow("heic with an adobe rgb profile")
        << heifFile(tinted, heif_compression_HEVC, adobe) << QSize(48, 32) << reference.pixelColor(24, 0)
        << reference.pixelColor(24, 31);
}

void ImageLoaderTest::readsHeif()
{
    QFETCH(QByteArray, data);
    QFETCH(QSize, size);
    QFETCH(QColor, top);
    QFETCH(QColor, bottom);

    // heifFile returns nothing when an encoder is not available, and this names that cause before
    // the loader is blamed.
    QVERIFY2(data.size() > 100, "the encoder wrote no file");
    QVERIFY(QImage::fromData(data).isNull()); // the image reader alone cannot
    writeFile(path("photo.heic"), data);
    for (const LoadedImage &loaded : {loadImage(data), loadImage(path("photo.heic"))}) {
        QVERIFY2(!loaded.isNull(), qPrintable(loaded.error));
        QCOMPARE(loaded.image.size(), size);
        // Alpha is expected just where the lower colour is not opaque. An opaque file that gained
        // an alpha channel would fail.
        QCOMPARE(loaded.image.hasAlphaChannel(), bottom.alpha() < 255);
        const QColor first = loaded.image.pixelColor(size.width() / 2, 0);
        const QColor last = loaded.image.pixelColor(size.width() / 2, size.height() - 1);
        QVERIFY2(near(first, top, 6), qPrintable(first.name(QColor::HexArgb) + " against " + top.name(QColor::HexArgb)));
        // QColor(0, 0, 0, 0) is compared by alpha alone, as the colour of a fully transparent
        // pixel is not defined here.
        if (bottom.alpha() == 0)
            QCOMPARE(last.alpha(), 0);
        else
            QVERIFY2(near(last, bottom, 6), qPrintable(last.name(QColor::HexArgb) + " against " + bottom.name(QColor::HexArgb)));
    }
    // Half a file has to be refused with the loader's usual opening words and not come back as a
    // partly decoded picture.
    const LoadedImage cut = loadImage(data.left(data.size() / 2));
    QVERIFY(cut.isNull());
    QVERIFY2(cut.error.startsWith("Cannot read the image: "), qPrintable(cut.error));
}

void ImageLoaderTest::heifSizeIsCheckedBeforeDecoding()
{
    QImage picture(48, 32, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    const QByteArray heic = heifFile(picture, heif_compression_HEVC);
    // The picture has 48 · 32 = 1536 pixels and the limit is 1535, so it is refused by one pixel
    // and the result carries its size in place of an image.
    const HeifImage refused = decodeHeif(heic, 48 * 32 - 1);
    QVERIFY(refused.image.isNull());
    QCOMPARE(refused.tooLarge, QSize(48, 32));
    // A limit of exactly 1536 admits it, so the limit itself is still allowed; tooLarge then stays
    // invalid.
    const HeifImage taken = decodeHeif(heic, 48 * 32);
    QCOMPARE(taken.image.size(), QSize(48, 32));
    QVERIFY(!taken.tooLarge.isValid());
}

void ImageLoaderTest::nameFiltersListReadableSuffixes()
{
    const QStringList filters = readableImageNameFilters();
    // One filter for all formats lets a file dialog show every readable image at once.
    QCOMPARE(filters.size(), 1);
    const QString filter = filters.first();
    QVERIFY2(filter.startsWith("Images (") && filter.endsWith(')'), qPrintable(filter));
    // Takes what lies between "Images (", 8 characters, and the closing bracket: of the whole
    // length, 8 + 1 = 9 characters are left out.
    QStringList patterns = filter.mid(8, filter.size() - 9).split(' ');
    for (const char *suffix : {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp", "*.webp", "*.tiff", "*.heic", "*.avif"})
        QVERIFY2(patterns.contains(suffix), suffix);
    // removeDuplicates returns how many entries it took out, so 0 means that no suffix is listed
    // twice, even where two sources name the same format.
    QCOMPARE(patterns.removeDuplicates(), 0);
    QVERIFY(readableImageMimeTypes().contains("image/png"));
    QVERIFY(readableImageMimeTypes().contains("image/jpeg"));
    QVERIFY(readableImageMimeTypes().contains("image/heic"));
    QVERIFY(readableImageMimeTypes().contains("image/avif"));
}

QTEST_GUILESS_MAIN(ImageLoaderTest)
#include "tst_imageloader.moc"
