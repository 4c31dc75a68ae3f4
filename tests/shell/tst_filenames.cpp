/*
 * Checks that a file name is split into base and extension alike wherever a name is derived from
 * it: by the two plain functions, for the upscaled file, in the store's suggestion, for the
 * dragged PNG and in the import event. Qt Test runs the one test once for each data row. The
 * dragged file takes the name the store suggests, so the image has to be given to the store first.
 */
#include "shell/ServiceProvider.h"
#include "store/UpscaleStore.h"
#include "store/UsageEvents.h"
#include "views/dragout/FinderDraggable.h"

#include "files/FileNames.h"

#include "RecordingLogger.h"
#include "StoreFixtures.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace tolvera;

// Every name the application derives from an input file's name follows one rule for what
// its extension is.
class TestFileNames : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        // The drag-out files go to the temporary directory.
        qputenv("TMPDIR", m_tmp.path().toUtf8());
    }

    void everyPlaceNamesAlike_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("extension");
        QTest::newRow("one extension") << "beach.jpg" << "beach" << "jpg";
        // The split is at the last dot, but a dot that starts or ends the name does not count. So
        // ".cover" and "photo." stay whole with an empty extension, and the latter's upscaled file
        // is "photo. - Upscaled.png".
        QTest::newRow("hidden file") << ".cover" << ".cover" << "";
        QTest::newRow("hidden file with extension") << ".cover.png" << ".cover" << "png";
        QTest::newRow("only the last extension") << "archive.tar.gz" << "archive.tar" << "gz";
        QTest::newRow("no extension") << "scan" << "scan" << "";
        QTest::newRow("trailing dot") << "photo." << "photo." << "";
        QTest::newRow("space and hash") << "my photo #1.jpeg" << "my photo #1" << "jpeg";
    }
    void everyPlaceNamesAlike()
    {
        QFETCH(QString, source);
        QFETCH(QString, base);
        QFETCH(QString, extension);

        QCOMPARE(fileNameBase(source), base);
        QCOMPARE(fileNameExtension(source), extension);

        // The service's file beside the source.
        QCOMPARE(upscaledFileName(source), base + " - Upscaled.png");

        // The save dialog's suggested name and the drag-out file, from the store's input.
        const auto resources = storefixtures::fixtureResources();
        UpscaleStore store;
        QTRY_VERIFY_WITH_TIMEOUT(store.modelsLoaded(), 10000);
        const QUrl url = QUrl::fromLocalFile("/photos/" + source);
        const QImage image = storefixtures::solid(16, 12, Qt::red);
        store.process(image, url, true);
        // Read straight after process(), with no wait, so the suggestion must not depend on the
        // finished result.
        QCOMPARE(store.suggestedFilename(), std::optional<QString>(base + " - Tolvera.png"));
        const std::optional<QUrl> dragged = writeTemporaryPNG(image, store.suggestedFilename());
        // Ends the test on an empty optional, which the next line would otherwise dereference.
        QVERIFY(dragged);
        QCOMPARE(QFileInfo(dragged->toLocalFile()).fileName(), base + " - Tolvera.png");
        QTRY_VERIFY_WITH_TIMEOUT(!store.isRunning(), 10000);

        // The import event's extension.
        RecordingLogger events;
        logImport(QStringLiteral("drag"), image, url);
        // Checked before first(), which needs a list that is not empty.
        QCOMPARE(events.events().size(), 1);
        QCOMPARE(events.events().first().second.value("file extension"), QVariant(extension));
    }

private:
    QTemporaryDir m_tmp;
};

QTEST_MAIN(TestFileNames)
#include "tst_filenames.moc"
