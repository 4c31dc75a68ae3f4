// The checkerboard's grid: which cells it covers, in which order, on which rectangle.

#include "views/common/Checkerboard.h"

#include <QPainterPath>
#include <QTest>

using namespace tolvera;

using Expected = QList<QPair<int, QRectF>>;

namespace {
// The path's rectangles in the order they were added: each starts with a move.
QList<QRectF> rectangles(const QPainterPath &path)
{
    QList<QRectF> result;
    QPolygonF corners;
    // Closes the rectangle collected so far. The bounding box makes the number and order of corner
    // points irrelevant, including a repeated closing corner. The empty check matters at the very
    // first move, when nothing has been collected yet.
    const auto flush = [&] {
        if (!corners.isEmpty())
            result << corners.boundingRect();
        corners.clear();
    };
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element element = path.elementAt(i);
        if (element.isMoveTo())
            flush();
        corners << QPointF(element.x, element.y);
    }
    // No move follows the last rectangle, so it has to be closed here or it would be missing.
    flush();
    return result;
}
} // namespace

class TestCheckerboard : public QObject
{
    Q_OBJECT
private slots:
    void cells_data()
    {
        QTest::addColumn<qint64>("rows");
        QTest::addColumn<qint64>("columns");
        QTest::addColumn<QRectF>("rect");
        QTest::addColumn<int>("count");
        // Expected rectangles by their index in the path.
        QTest::addColumn<Expected>("expected");

        // Cells are 20 by 20, and those whose row and column add up to an even number are covered,
        // row by row. Even rows hold 8 of 15 and odd rows 7, so 5 × 8 + 5 × 7 = 75. Index 8 is
        // therefore the first cell of the second row, and index 74 is row 9, column 13, at 260,
        // 180.
        QTest::newRow("10 by 15 on 300 by 200")
            << qint64(10) << qint64(15) << QRectF(0, 0, 300, 200) << 75
            << Expected{{0, {0, 0, 20, 20}}, {1, {40, 0, 20, 20}}, {8, {20, 20, 20, 20}}, {74, {260, 180, 20, 20}}};
        QTest::newRow("1 by 1 covers everything")
            << qint64(1) << qint64(1) << QRectF(0, 0, 300, 200) << 1 << Expected{{0, {0, 0, 300, 200}}};
        QTest::newRow("1 by 2 covers the left half")
            << qint64(1) << qint64(2) << QRectF(0, 0, 300, 200) << 1 << Expected{{0, {0, 0, 150, 200}}};
        QTest::newRow("rows 0") << qint64(0) << qint64(15) << QRectF(0, 0, 300, 200) << 0 << Expected{};
        QTest::newRow("columns 0") << qint64(10) << qint64(0) << QRectF(0, 0, 300, 200) << 0 << Expected{};
        // Cells are measured from the rectangle's own corner: the first starts at 0, 0 and not at
        // 50, 70.
        QTest::newRow("the rectangle's origin is left out") << qint64(2) << qint64(2) << QRectF(50, 70, 100, 60) << 2
                                                            << Expected{{0, {0, 0, 50, 30}}, {1, {50, 30, 50, 30}}};
        // The cells are still added, each 20 high and without width, so the count stays at 75.
        QTest::newRow("zero width gives empty cells")
            << qint64(10) << qint64(15) << QRectF(0, 0, 0, 200) << 75 << Expected{{1, {0, 0, 0, 20}}};
    }
    void cells()
    {
        QFETCH(qint64, rows);
        QFETCH(qint64, columns);
        QFETCH(QRectF, rect);
        QFETCH(int, count);
        QFETCH(Expected, expected);

        const QPainterPath path = Checkerboard{rows, columns}.path(rect);
        const QList<QRectF> cells = rectangles(path);
        // Checked before the lookups below, because at() must not be given an index beyond the
        // list.
        QCOMPARE(cells.size(), count);
        QCOMPARE(path.isEmpty(), count == 0);
        for (const auto &[index, cell] : expected)
            QCOMPARE(cells.at(index), cell);
        // Covered cells never share an edge: the neighbours to the right and below are free.
        for (const QRectF &cell : cells) {
            // A cell without width moved by its own width is still itself, so the neighbour check
            // would find it and fail.
            if (cell.isEmpty())
                continue;
            QVERIFY(!cells.contains(cell.translated(cell.width(), 0)));
            QVERIFY(!cells.contains(cell.translated(0, cell.height())));
        }
    }
};

// Path geometry needs no widgets or screen, so a plain core application is enough.
QTEST_GUILESS_MAIN(TestCheckerboard)
#include "tst_checkerboard.moc"
