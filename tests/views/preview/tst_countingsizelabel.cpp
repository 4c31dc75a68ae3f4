// The counting capsule of the output preview, offscreen.

#include "views/preview/CountingSizeLabel.h"
#include "views/preview/DimensionView.h"
#include "views/dragout/FinderDraggable.h"
#include "views/preview/NumberView.h"
#include "views/common/PngFileIcon.h"

#include "RecordingLogger.h"

#include <QApplication>
#include <QDrag>

#include <QMimeData>
#include <QProgressBar>
#include <QTest>
#include <QVariantAnimation>

using namespace tolvera;

// Checks the capsule that shows a size as two whole numbers, from the bare number view up to a
// label inside a shown window. Qt Test runs a function once per row of its "_data" partner, and
// QFETCH picks the columns out by name. The plain text checks read the label right after
// construction, while the counting ones need the event loop, which the QTRY macros keep turning so
// that the animation can advance. The pointer tests put the label in a shown parent widget,
// because they depend on real geometry and mouse events.
class TestCountingSizeLabel : public QObject
{
    Q_OBJECT
private slots:
    void sidesShowTheirWholePart_data()
    {
        QTest::addColumn<QSizeF>("size");
        QTest::addColumn<QString>("width");
        QTest::addColumn<QString>("height");
        QTest::newRow("zero by zero") << QSizeF(0, 0) << "0" << "0";
        QTest::newRow("fractions are cut, not rounded") << QSizeF(2047.6, 1535.99) << "2047" << "1535";
        // Cutting goes toward zero, not down: -3.5 gives -3 where a floor would give -4, and -0.4
        // gives "0" without a minus sign.
        QTest::newRow("negative toward zero") << QSizeF(-3.5, -0.4) << "-3" << "0";
        QTest::newRow("no grouping") << QSizeF(123456, 2048) << "123456" << "2048";
    }
    void sidesShowTheirWholePart()
    {
        QFETCH(QSizeF, size);
        QFETCH(QString, width);
        QFETCH(QString, height);
        CountingSizeLabel label(size);
        QCOMPARE(label.widthView()->text(), width);
        QCOMPARE(label.heightView()->text(), height);
        QVERIFY(label.widthView()->numberView()->font().bold());
    }

    void numberViewTruncatesItsData_data()
    {
        QTest::addColumn<qreal>("data");
        QTest::addColumn<qint64>("number");
        QTest::newRow("2047.6") << 2047.6 << qint64(2047);
        QTest::newRow("-3.5") << -3.5 << qint64(-3);
        QTest::newRow("whole") << 1536.0 << qint64(1536);
    }
    void numberViewTruncatesItsData()
    {
        QFETCH(qreal, data);
        QFETCH(qint64, number);
        NumberView view;
        view.setAnimatableData(data);
        QCOMPARE(view.number(), number);
        QCOMPARE(view.text(), QString::number(number));
        // Reading back gives the whole number, not what was set: 2047.6 goes in and 2047.0 comes
        // out.
        QCOMPARE(view.animatableData(), qreal(number));
    }

    void countsUpAndEndsExactly()
    {
        CountingSizeLabel label(QSizeF(0, 0));
        QList<QPair<qint64, qint64>> shown;
        // Samples the numbers the two views hold at each step rather than the value the signal
        // carries, so the checks below are about what is displayed.
        connect(label.sizeAnimation(), &QVariantAnimation::valueChanged, [&] {
            shown << qMakePair(label.widthView()->numberView()->number(), label.heightView()->numberView()->number());
        });
        label.setSize(QSizeF(2048, 1536));
        QCOMPARE(label.sizeAnimation()->state(), QAbstractAnimation::Running);
        QTRY_COMPARE_WITH_TIMEOUT(label.sizeAnimation()->state(), QAbstractAnimation::Stopped, 5000);
        // A jump straight to the target would leave too few samples. This check also returns on
        // failure, so shown.first() below never meets an empty list.
        QVERIFY2(shown.size() >= 3, "counted through values in between");
        for (int i = 1; i < shown.size(); ++i) {
            // Equal neighbours are allowed, since two close steps can cut to the same whole
            // number.
            QVERIFY(shown[i].first >= shown[i - 1].first);
            QVERIFY(shown[i].second >= shown[i - 1].second);
        }
        QVERIFY(shown.first().first < 2048);
        QCOMPARE(label.widthView()->text(), QString("2048"));
        QCOMPARE(label.heightView()->text(), QString("1536"));
    }

    void aNewTargetGoesOnFromWhatIsShown()
    {
        CountingSizeLabel label(QSizeF(0, 0));
        label.setSize(QSizeF(2048, 1536));
        QTRY_VERIFY(label.widthView()->value() > 0);
        // Read before the new target is set. No events are processed between here and the
        // startValue check, so the count cannot move on in the meantime.
        const qreal midway = label.widthView()->value();
        label.setSize(QSizeF(1000, 1000));
        // If the width stood at 300 when the target changed, the new run must start at 300, not at
        // 0 or at the old target 2048.
        QCOMPARE(label.sizeAnimation()->startValue().toSizeF().width(), midway);
        QTRY_COMPARE_WITH_TIMEOUT(label.widthView()->text(), QString("1000"), 5000);
        QTRY_COMPARE(label.heightView()->text(), QString("1000"));
    }

    void indicator_data()
    {
        QTest::addColumn<bool>("running");
        QTest::addColumn<bool>("withImage");
        QTest::addColumn<bool>("withProgress");
        QTest::addColumn<QString>("shows");
        QTest::newRow("running: the bar, even with an image") << true << true << false << "bar";
        QTest::newRow("running with a fraction: the ring") << true << false << true << "ring";
        QTest::newRow("done with an image: the icon") << false << true << false << "icon";
        QTest::newRow("done without an image: numbers only") << false << false << false << "none";
    }
    void indicator()
    {
        QFETCH(bool, running);
        QFETCH(bool, withImage);
        QFETCH(bool, withProgress);
        QFETCH(QString, shows);
        QImage image(64, 32, QImage::Format_ARGB32);
        image.fill(Qt::red);
        CountingSizeLabel label(QSizeF(64, 32));
        label.setDragImage(withImage ? image : QImage());
        label.setIsRunning(running);
        label.setExactProgress(withProgress ? std::optional<double>(0.25) : std::nullopt);
        // The first accessor that returns something decides, in the order bar, ring, icon; "none"
        // means all three were null.
        const QString actual = label.progressBar() ? "bar" : label.circularProgress() ? "ring" : label.icon() ? "icon" : "none";
        QCOMPARE(actual, shows);
        if (label.progressBar())
            QCOMPARE(label.progressBar()->width(), 30);
    }

    // A real drag gesture on the icon: it hands the platform the image itself, no file, and
    // reports nothing.
    void iconDragsTheImageObject()
    {
        QImage image(300, 200, QImage::Format_ARGB32);
        image.fill(Qt::blue);
        QWidget area;
        area.resize(600, 400);
        // The parent owns the label, so it is deleted along with area at the end of the test.
        auto *label = new CountingSizeLabel(QSizeF(300, 200), &area);
        label->setGeometry(area.rect());
        label->setDragImage(image);
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        QWidget *icon = label->icon();
        QVERIFY(icon && icon->isVisible());

        struct Dragged {
            QObject *source;
            QImage image;
            bool hasUrls;
        };
        QList<Dragged> drags;
        // The executor notes what the drag carries and returns at once with a drop action, so the
        // gesture can finish within the test. The values are copied out here because the drag is
        // only lent by reference.
        label->iconDrag()->setDragExecutor([&](QDrag &drag) {
            drags << Dragged{drag.source(), qvariant_cast<QImage>(drag.mimeData()->imageData()), drag.mimeData()->hasUrls()};
            return Qt::CopyAction;
        });
        // Created after the setup, so it covers the gesture alone.
        RecordingLogger events;
        const QPoint start = icon->rect().center();
        const int distance = QApplication::startDragDistance();
        QTest::mousePress(icon, Qt::LeftButton, {}, start);
        // Qt's usual threshold for a drag is startDragDistance. With a distance of 10 the moves
        // land 10, 20, 30 and 40 pixels to the right of the press, and together they must still
        // yield a single drag.
        for (int step = 1; step <= 4; ++step)
            QTest::mouseMove(icon, start + QPoint(step * distance, 0));
        QTest::mouseRelease(icon, Qt::LeftButton, {}, start + QPoint(4 * distance, 0));

        QCOMPARE(drags.size(), 1);
        QCOMPARE(drags[0].source, icon);
        QCOMPARE(drags[0].image, image);
        QVERIFY(!drags[0].hasUrls);
        QVERIFY(events.names().isEmpty());
    }

    void onlyTheCapsuleTakesThePointer()
    {
        QWidget area;
        area.resize(600, 400);
        auto *label = new CountingSizeLabel(QSizeF(2048, 1536), &area);
        // The label starts at area's origin, which lets the capsule's geometry be used below as
        // coordinates in area.
        label->setGeometry(area.rect());
        area.show();
        QVERIFY(QTest::qWaitForWindowExposed(&area));
        const QRect capsule = label->capsule()->geometry();
        // QRect::bottom() is the last row inside the rectangle, so a gap of 32 pixels in a height
        // of 400 puts it at 367.
        QCOMPARE(capsule.bottom(), 400 - 32 - 1);
        // One pixel of slack, because the centre of an even width falls between two pixels.
        QVERIFY(qAbs(capsule.center().x() - 300) <= 1);
        // The label covers this point too, yet no child is found there, so a press outside the
        // capsule goes to area itself.
        QCOMPARE(area.childAt(QPoint(10, 10)), nullptr);
        QVERIFY(area.childAt(capsule.center()));
    }
};

// Sets up the QApplication that widgets need before the tests run.
QTEST_MAIN(TestCountingSizeLabel)
#include "tst_countingsizelabel.moc"
