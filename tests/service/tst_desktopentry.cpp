// The desktop entry is what puts "Upscale Image" on image files in the file manager.
#include "KeyFiles.h"
#include "image/ImageLoader.h"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QMap>
#include <QTest>

namespace {
using testkeyfiles::Groups;

// Desktop files may end a list with a semicolon, so empty parts are dropped:
// "Graphics;RasterGraphics;" gives two items, not three.
QStringList listValue(const QString &value)
{
    return value.split(';', Qt::SkipEmptyParts);
}
} // namespace

class TestDesktopEntry : public QObject
{
    Q_OBJECT

private slots:
    void entry()
    {
        const Groups groups = testkeyfiles::readKeyFile(TOLVERA_DESKTOP_DIR "/tolvera.desktop");
        const auto main = groups.value("Desktop Entry");
        QCOMPARE(main.value("Type"), QString("Application"));
        QCOMPARE(main.value("Name"), QString("Tolvera"));
        // %F stands for the list of selected files, so one start of the program receives them all.
        QCOMPARE(main.value("Exec"), QString("tolvera %F"));
        QCOMPARE(main.value("Icon"), QString("tolvera"));
        const QStringList categories = listValue(main.value("Categories"));
        QVERIFY(categories.contains("Graphics") && categories.contains("RasterGraphics"));
        // The name listed here has to match the group "Desktop Action upscale" read below; a file
        // manager finds the action's label and command through it.
        QCOMPARE(listValue(main.value("Actions")), QStringList{"upscale"});

        const auto action = groups.value("Desktop Action upscale");
        QCOMPARE(action.value("Name"), QString("Upscale Image"));
        QCOMPARE(action.value("Exec"), QString("tolvera --upscale %F"));
    }

    // Offered only on files the image loader can read, and on the common ones at least.
    void mimeTypesAreReadable()
    {
        const QStringList types = listValue(testkeyfiles::readKeyFile(TOLVERA_DESKTOP_DIR "/tolvera.desktop").value("Desktop Entry").value("MimeType"));
        const QStringList readable = tolvera::readableImageMimeTypes();
        for (const QString &type : types)
            QVERIFY2(readable.contains(type), qPrintable(type + " is not read by the image loader"));
        // The loop above passes on an empty list, so this one also makes sure that MimeType was
        // found and filled.
        for (const char *common : {"image/png", "image/jpeg", "image/webp", "image/tiff", "image/bmp", "image/gif"})
            QVERIFY2(types.contains(common), common);
    }

    void iconRenders()
    {
        QImageReader reader(TOLVERA_DESKTOP_DIR "/tolvera.svg");
        reader.setScaledSize(QSize(64, 64));
        // A failed read gives a null image, which stays null through the conversion, so the check
        // below still reports the reader's error. ARGB32 gives the pixel tests a plain 8-bit
        // alpha.
        const QImage icon = reader.read().convertToFormat(QImage::Format_ARGB32);
        QVERIFY2(!icon.isNull(), qPrintable(reader.errorString()));
        QCOMPARE(icon.size(), QSize(64, 64));
        // A rounded tile: clear corners, an opaque body.
        QCOMPARE(qAlpha(icon.pixel(0, 0)), 0);
        QCOMPARE(qAlpha(icon.pixel(63, 63)), 0);
        // Top centre and middle of the 64 by 64 tile, away from the rounded corners.
        QCOMPARE(qAlpha(icon.pixel(32, 12)), 255);
        QCOMPARE(qAlpha(icon.pixel(32, 32)), 255);
    }
};

QTEST_GUILESS_MAIN(TestDesktopEntry)
#include "tst_desktopentry.moc"
