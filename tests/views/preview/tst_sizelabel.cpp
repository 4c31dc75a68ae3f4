// The size capsule: the plain label, its counting mode and its output row, offscreen.

#include "views/dragout/FinderDraggable.h"
#include "views/common/PngFileIcon.h"
#include "views/preview/SizeLabel.h"

#include "store/UpscaleStore.h"

#include <QProgressBar>
#include <QTest>
#include <QTimer>

using namespace tolvera;

namespace {
// The casts cut toward zero and do not round, so 1234.9 by 0.5 becomes "1234 × 0". The counting
// tests use this on in-between values, which need not be whole numbers.
QString shown(qreal w, qreal h)
{
    return QString("%1 × %2").arg(qint64(w)).arg(qint64(h));
}
} // namespace

// The label's third constructor argument picks the mode: std::nullopt gives the plain label, a
// start size gives the counting one. Apart from timerRunsWhileShown(), the tests never show the
// label and call advanceCount() themselves, so each tick happens exactly where the test expects it
// and no event loop is needed.
class TestSizeLabel : public QObject
{
    Q_OBJECT
private slots:
    void plainLabelShowsItsSize_data()
    {
        QTest::addColumn<std::optional<QSizeF>>("size");
        QTest::addColumn<QString>("text");
        QTest::newRow("an input of 1920 by 1080") << std::optional<QSizeF>(QSizeF(1920, 1080)) << "1920 × 1080";
        QTest::newRow("fractions are cut") << std::optional<QSizeF>(QSizeF(1234.9, 0.5)) << "1234 × 0";
        // A missing size is valid input and reads as zero on both sides.
        QTest::newRow("no size") << std::optional<QSizeF>() << "0 × 0";
    }
    void plainLabelShowsItsSize()
    {
        QFETCH(std::optional<QSizeF>, size);
        QFETCH(QString, text);
        UpscaleStore store;
        SizeLabel label(store, size, std::nullopt, false);
        QCOMPARE(label.text(), text);
        // Its ticks change nothing.
        for (int i = 0; i < 5; ++i)
            label.advanceCount();
        QCOMPARE(label.text(), text);
        QVERIFY(!label.progressBar() && !label.icon());
    }

    void plainLabelShowsANewSizeAtOnce()
    {
        UpscaleStore store;
        SizeLabel label(store, QSizeF(1920, 1080), std::nullopt, false);
        // No tick follows, so the text has to change inside setSize() itself.
        label.setSize(QSizeF(800, 600));
        QCOMPARE(label.text(), QString("800 × 600"));
    }

    void countsInStepsToTheTarget_data()
    {
        QTest::addColumn<QSizeF>("from");
        QTest::addColumn<QSizeF>("to");
        QTest::newRow("512 by 384 to 2048 by 1536") << QSizeF(512, 384) << QSizeF(2048, 1536);
        // The width always gets there first: at 70 or more a tick it needs at most 10 ticks for
        // 700, and by then steps under 100 have kept the height below 1000.
        QTest::newRow("from nothing") << QSizeF(0, 0) << QSizeF(700, 1000);
    }
    void countsInStepsToTheTarget()
    {
        QFETCH(QSizeF, from);
        QFETCH(QSizeF, to);
        UpscaleStore store;
        SizeLabel label(store, to, from, false);
        QCOMPARE(label.text(), shown(from.width(), from.height()));
        int ticks = 0;
        // Both sides must still be below the target, so the loop ends as soon as one reaches or
        // passes it. The other side may still be well short at that point.
        while (label.currentWidth() < to.width() && label.currentHeight() < to.height()) {
            const qreal w = label.currentWidth(), h = label.currentHeight();
            label.advanceCount();
            ++ticks;
            // The step is checked as a range because its exact size is not fixed. There is no
            // shortened last step either: a side 10 short of its target still moves by at least 70
            // and passes it.
            QVERIFY2(label.currentWidth() - w >= 70 && label.currentWidth() - w < 100, "width step");
            QVERIFY2(label.currentHeight() - h >= 70 && label.currentHeight() - h < 100, "height step");
            QCOMPARE(label.text(), shown(label.currentWidth(), label.currentHeight()));
        }
        // Steps under 100 need at least 8 ticks for 700 and 12 for the 1152 between 384 and 1536,
        // so 5 is a loose floor that shows the loop really counted.
        QVERIFY(ticks >= 5);
        // The tick after one side reached its target sets both exactly, and then stays.
        label.advanceCount();
        QCOMPARE(label.currentWidth(), to.width());
        QCOMPARE(label.currentHeight(), to.height());
        label.advanceCount();
        QCOMPARE(label.text(), shown(to.width(), to.height()));
    }

    void jumpsToTheTarget_data()
    {
        QTest::addColumn<std::optional<QSizeF>>("size");
        QTest::addColumn<QSizeF>("from");
        QTest::addColumn<QString>("after");
        // 1200 is already past 1000, which ends the counting for both sides: the height goes from
        // 800 to 1000 in one tick as well.
        QTest::newRow("start above the target on one side")
            << std::optional<QSizeF>(QSizeF(1000, 1000)) << QSizeF(1200, 800) << "1000 × 1000";
        // A missing size acts as a target of zero, which 300 by 200 has already passed.
        QTest::newRow("no target: zero") << std::optional<QSizeF>() << QSizeF(300, 200) << "0 × 0";
    }
    void jumpsToTheTarget()
    {
        QFETCH(std::optional<QSizeF>, size);
        QFETCH(QSizeF, from);
        QFETCH(QString, after);
        UpscaleStore store;
        SizeLabel label(store, size, from, false);
        // Until the first tick the start is shown as given, even where it lies beyond the target.
        QCOMPARE(label.text(), shown(from.width(), from.height()));
        label.advanceCount();
        QCOMPARE(label.text(), after);
    }

    void aNewTargetGoesOnFromWhatIsShown()
    {
        UpscaleStore store;
        SizeLabel label(store, QSizeF(2048, 1536), QSizeF(512, 384), false);
        label.advanceCount();
        // One step from 512 gives at least 582 and less than 612, which is above the width of 500
        // set next.
        const qreal w = label.currentWidth();
        // In counting mode this replaces only the target; the shown width stays until the next
        // tick.
        label.setSize(QSizeF(500, 3000));
        QCOMPARE(label.currentWidth(), w);
        label.advanceCount(); // the width passed the new target
        QCOMPARE(label.text(), QString("500 × 3000"));
    }

    void timerRunsWhileShown()
    {
        UpscaleStore store;
        SizeLabel label(store, QSizeF(2048, 1536), QSizeF(512, 384), false);
        QVERIFY(!label.timer()->isActive());
        label.show();
        QVERIFY(QTest::qWaitForWindowExposed(&label));
        QCOMPARE(label.timer()->interval(), 50);
        QVERIFY(label.timer()->isActive());
        // The height covers its 1152 in at most 17 ticks and one more sets both sides, so 18 ticks
        // of 50 ms take about 0.9 s. The limit leaves ample room for a slow machine.
        QTRY_COMPARE_WITH_TIMEOUT(label.text(), QString("2048 × 1536"), 5000);
        label.hide();
        QVERIFY(!label.timer()->isActive());
    }

    void outputLabelWithoutRunOrResultIsTextOnly()
    {
        UpscaleStore store;
        // The last argument asks for the output row, but a fresh store has neither a run nor an
        // image, so both accessors must return null.
        SizeLabel label(store, QSizeF(2048, 1536), std::nullopt, true);
        QVERIFY(!label.progressBar());
        QVERIFY(!label.icon());
    }
};

QTEST_MAIN(TestSizeLabel)
#include "tst_sizelabel.moc"
