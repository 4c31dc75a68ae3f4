/*
 * Checks rectangle overlap, suppression of overlapping boxes with and without classes, and the
 * picking of the best labels. A slot whose name ends in _data fills a table, and the slot it is
 * named after then runs once per row, fetching its columns by name. The suppression tests compare
 * lists of indices into the input boxes, so both the choice of survivors and their order are
 * checked. Most inputs are tiny, so that each expected result can be worked out by hand.
 */
#include "BoundingBox.h"
#include "Classification.h"
#include "NonMaxSuppression.h"

#include <QTest>

#include <map>
#include <unordered_map>

using namespace tolvera;

using Indices = std::vector<std::int64_t>;
using Boxes = std::vector<BoundingBox>;
// Makes the vector types known to Qt's meta-type system, through which table columns carry their
// values.
Q_DECLARE_METATYPE(Indices)
Q_DECLARE_METATYPE(Boxes)

namespace {
// The last two numbers are width and height, not a second corner: box(0, 0.8f, 1, 1, 10, 10)
// reaches from 1 to 11 on both axes.
BoundingBox box(std::int64_t classIndex, float score, qreal x, qreal y, qreal w, qreal h)
{
    return BoundingBox{classIndex, score, QRectF(x, y, w, h)};
}

// Three boxes: the second overlaps the first by 81/119; the third overlaps nothing.
Boxes threeBoxes()
{
    // The overlap of the first two is about 0.681, between the thresholds 0.5 and 0.7 used below,
    // so the same boxes show both a drop and a keep.
    return {box(0, 0.9f, 0, 0, 10, 10), box(0, 0.8f, 1, 1, 10, 10), box(0, 0.7f, 20, 20, 10, 10)};
}
} // namespace

class TestDetection : public QObject
{
    Q_OBJECT
private slots:
    void intersectionOverUnion_data()
    {
        QTest::addColumn<QRectF>("a");
        QTest::addColumn<QRectF>("b");
        QTest::addColumn<float>("expected");
        // The shared square has area 1 and the union 4 + 4 - 1 = 7.
        QTest::newRow("partial overlap") << QRectF(0, 0, 2, 2) << QRectF(1, 1, 2, 2) << float(1.0 / 7.0);
        QTest::newRow("itself") << QRectF(3, 4, 5, 6) << QRectF(3, 4, 5, 6) << 1.0f;
        // A common edge has no area, so touching counts as no overlap.
        QTest::newRow("touching edge") << QRectF(0, 0, 2, 2) << QRectF(2, 0, 2, 2) << 0.0f;
        QTest::newRow("disjoint") << QRectF(0, 0, 2, 2) << QRectF(5, 5, 2, 2) << 0.0f;
        // An empty rectangle gives 0 and not a division problem: the intersection is 0 while the
        // union is still 4.
        QTest::newRow("zero width") << QRectF(0, 0, 2, 2) << QRectF(0, 0, 0, 2) << 0.0f;
        QTest::newRow("zero width first") << QRectF(0, 0, 0, 2) << QRectF(0, 0, 2, 2) << 0.0f;
        // A negative side is standardised, as if the rectangle were drawn the other way.
        QTest::newRow("negative sides") << QRectF(2, 2, -2, -2) << QRectF(1, 1, 2, 2) << float(1.0 / 7.0);
        QTest::newRow("nine boxes") << QRectF(0, 0, 10, 10) << QRectF(1, 1, 10, 10) << float(81.0 / 119.0);
        // The inner area 4 over the outer area 16: containment alone does not give a high value.
        QTest::newRow("contained") << QRectF(0, 0, 4, 4) << QRectF(1, 1, 2, 2) << 0.25f;
    }
    void intersectionOverUnion()
    {
        QFETCH(QRectF, a);
        QFETCH(QRectF, b);
        QFETCH(float, expected);
        // Exact: the value is rounded from double once, and thresholds compare against it.
        QCOMPARE(tolvera::intersectionOverUnion(a, b), expected);
        // Swapping the arguments must not change the result, since suppression may meet a pair in
        // either order.
        QCOMPARE(tolvera::intersectionOverUnion(b, a), expected);
    }

    void nonMaxSuppression_data()
    {
        QTest::addColumn<Boxes>("boxes");
        QTest::addColumn<std::int64_t>("limit");
        QTest::addColumn<float>("threshold");
        QTest::addColumn<Indices>("expected");
        // 0.681 exceeds 0.5, so index 1 goes; index 2 touches nothing and stays although its score
        // is lowest.
        QTest::newRow("threshold 0.5 drops the overlap") << threeBoxes() << std::int64_t(10) << 0.5f << Indices{0, 2};
        QTest::newRow("threshold 0.7 keeps all") << threeBoxes() << std::int64_t(10) << 0.7f << Indices{0, 1, 2};
        // The limit counts kept boxes, best score first, so one place goes to index 0.
        QTest::newRow("limit 1") << threeBoxes() << std::int64_t(1) << 0.7f << Indices{0};
        QTest::newRow("limit 0") << threeBoxes() << std::int64_t(0) << 0.7f << Indices{};
        // A limit below zero acts like zero and gives an empty list, not an error or an unlimited
        // result.
        QTest::newRow("negative limit") << threeBoxes() << std::int64_t(-3) << 0.7f << Indices{};
        QTest::newRow("no boxes") << Boxes{} << std::int64_t(5) << 0.5f << Indices{};
        // IoU of (0,0,2,2) and (1,1,2,2) is exactly the float 1/7: equal is not greater.
        QTest::newRow("overlap equal to threshold passes") << Boxes{box(0, 0.9f, 0, 0, 2, 2), box(0, 0.8f, 1, 1, 2, 2)}
                                                           << std::int64_t(5) << float(1.0 / 7.0) << Indices{0, 1};
        // nextafter towards 0 gives the largest float below 1/7, so the overlap is now greater by
        // a single float step and the second box falls.
        QTest::newRow("overlap just above threshold drops")
            << Boxes{box(0, 0.9f, 0, 0, 2, 2), box(0, 0.8f, 1, 1, 2, 2)} << std::int64_t(5)
            << std::nextafter(float(1.0 / 7.0), 0.0f) << Indices{0};
        // The boxes are disjoint, so only the order is at stake: scores 0.9, 0.5, 0.2 sit at
        // indices 1, 2, 0.
        QTest::newRow("ordered by score")
            << Boxes{box(0, 0.2f, 0, 0, 1, 1), box(0, 0.9f, 5, 5, 1, 1), box(0, 0.5f, 9, 9, 1, 1)} << std::int64_t(5)
            << 0.5f << Indices{1, 2, 0};
        // Ties need a stable order, otherwise the result could differ between library
        // implementations.
        QTest::newRow("equal scores keep index order")
            << Boxes{box(0, 0.5f, 0, 0, 1, 1), box(0, 0.5f, 5, 5, 1, 1), box(0, 0.5f, 9, 9, 1, 1)} << std::int64_t(5)
            << 0.5f << Indices{0, 1, 2};
        // Every value, 0 included, is above a negative threshold.
        QTest::newRow("negative threshold keeps only the first")
            << threeBoxes() << std::int64_t(5) << -0.1f << Indices{0};
        // A dropped box does not suppress others: the third overlaps only the dropped second.
        QTest::newRow("suppression only against kept boxes")
            << Boxes{box(0, 0.9f, 0, 0, 10, 10), box(0, 0.8f, 5, 0, 10, 10), box(0, 0.7f, 10, 0, 10, 10)}
            << std::int64_t(5) << 0.3f << Indices{0, 2};
    }
    void nonMaxSuppression()
    {
        QFETCH(Boxes, boxes);
        QFETCH(std::int64_t, limit);
        QFETCH(float, threshold);
        QFETCH(Indices, expected);
        // The namespace is spelled out because this slot has the same name and would hide the
        // function inside the class.
        QCOMPARE(tolvera::nonMaxSuppression(boxes, limit, threshold), expected);
    }

    void candidateFormAnswersWithIndicesIntoTheBoxes()
    {
        // Boxes 0 and 1 cover the same rectangle, so 0 with its lower score falls whenever 1 is
        // also a candidate; 2 and 3 overlap nothing.
        const Boxes boxes{box(0, 0.1f, 0, 0, 1, 1), box(0, 0.6f, 0, 0, 1, 1), box(0, 0.6f, 5, 5, 1, 1),
                          box(0, 0.9f, 9, 9, 1, 1)};
        // Equal scores keep the order in which the candidates are given, not index order.
        QCOMPARE(tolvera::nonMaxSuppression(boxes, Indices{2, 1, 0}, 10, 0.5f), (Indices{2, 1}));
        QCOMPARE(tolvera::nonMaxSuppression(boxes, Indices{1, 2, 0}, 10, 0.5f), (Indices{1, 2}));
        // Box 1 is not a candidate here and cannot suppress box 0, which therefore survives behind
        // the better scored 3.
        QCOMPARE(tolvera::nonMaxSuppression(boxes, Indices{0, 3}, 10, 0.5f), (Indices{3, 0}));
        QCOMPARE(tolvera::nonMaxSuppression(boxes, Indices{}, 10, 0.5f), Indices{});
        // Four boxes have indices 0 to 3, so 4 is one past the end and must throw instead of
        // reading beyond the vector.
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, tolvera::nonMaxSuppression(boxes, Indices{0, 4}, 10, 0.5f));
    }

    // The overlap threshold is not a column: perClass passes 0.5 for each row.
    void perClass_data()
    {
        QTest::addColumn<std::int64_t>("classCount");
        QTest::addColumn<Boxes>("boxes");
        QTest::addColumn<std::int64_t>("perClass");
        QTest::addColumn<std::int64_t>("total");
        QTest::addColumn<float>("scoreThreshold");
        QTest::addColumn<Indices>("expected");
        // The score must be strictly greater than the threshold. The boxes lie apart, so
        // suppression plays no part in losing index 0.
        QTest::newRow("score equal to threshold is excluded")
            << std::int64_t(1) << Boxes{box(0, 0.5f, 0, 0, 1, 1), box(0, 0.51f, 5, 5, 1, 1)} << std::int64_t(5)
            << std::int64_t(5) << 0.5f << Indices{1};
        // Both boxes cover the same rectangle, yet both stay because their classes differ.
        QTest::newRow("classes do not suppress each other")
            << std::int64_t(2) << Boxes{box(0, 0.9f, 0, 0, 10, 10), box(1, 0.8f, 0, 0, 10, 10)} << std::int64_t(5)
            << std::int64_t(5) << 0.1f << Indices{0, 1};
        QTest::newRow("same class suppresses")
            << std::int64_t(2) << Boxes{box(1, 0.9f, 0, 0, 10, 10), box(1, 0.8f, 0, 0, 10, 10)} << std::int64_t(5)
            << std::int64_t(5) << 0.1f << Indices{0};
        QTest::newRow("total limit 0") << std::int64_t(2) << Boxes{box(0, 0.9f, 0, 0, 1, 1)} << std::int64_t(5)
                                       << std::int64_t(0) << 0.1f << Indices{};
        // With a class count of 2 the valid classes are 0 and 1. Classes -1 and 2 are left out
        // despite the highest scores, and the returned index still refers to the full box list.
        QTest::newRow("classes outside the range are never returned")
            << std::int64_t(2) << Boxes{box(-1, 0.99f, 0, 0, 1, 1), box(2, 0.98f, 3, 3, 1, 1), box(1, 0.5f, 6, 6, 1, 1)}
            << std::int64_t(5) << std::int64_t(5) << 0.1f << Indices{2};
        // The per-class results are merged by falling score: 0.9, 0.7, 0.6, 0.3 are at indices 1,
        // 3, 2, 0.
        QTest::newRow("merged by score across classes")
            << std::int64_t(3)
            << Boxes{box(0, 0.3f, 0, 0, 1, 1), box(2, 0.9f, 3, 3, 1, 1), box(1, 0.6f, 6, 6, 1, 1),
                     box(0, 0.7f, 9, 9, 1, 1)}
            << std::int64_t(5) << std::int64_t(5) << 0.1f << Indices{1, 3, 2, 0};
        // On a tie the lower class comes first, even though its box has the higher index.
        QTest::newRow("equal scores keep class order")
            << std::int64_t(2) << Boxes{box(1, 0.5f, 0, 0, 1, 1), box(0, 0.5f, 3, 3, 1, 1)} << std::int64_t(5)
            << std::int64_t(5) << 0.1f << Indices{1, 0};
        // Each class first keeps two, giving scores 0.9, 0.8 and 0.6, 0.5; the best three of these
        // are indices 0, 1, 3. Applying the total first would pick 0, 1, 2 and lose class 1
        // altogether.
        QTest::newRow("per-class limit then total limit")
            << std::int64_t(2)
            << Boxes{box(0, 0.9f, 0, 0, 1, 1), box(0, 0.8f, 3, 3, 1, 1), box(0, 0.7f, 6, 6, 1, 1),
                     box(1, 0.6f, 0, 0, 1, 1), box(1, 0.5f, 3, 3, 1, 1)}
            << std::int64_t(2) << std::int64_t(3) << 0.1f << Indices{0, 1, 3};
    }
    void perClass()
    {
        QFETCH(std::int64_t, classCount);
        QFETCH(Boxes, boxes);
        QFETCH(std::int64_t, perClass);
        QFETCH(std::int64_t, total);
        QFETCH(float, scoreThreshold);
        QFETCH(Indices, expected);
        QCOMPARE(nonMaxSuppressionPerClass(classCount, boxes, perClass, total, scoreThreshold, 0.5f), expected);
    }

    void topProbabilities()
    {
        // std::map enumerates by key, so cat comes before eel, which settles their tie at 0.2.
        const std::map<std::string, double> map{{"cat", 0.2}, {"dog", 0.5}, {"eel", 0.2}, {"fox", 0.1}};
        QCOMPARE(tolvera::topProbabilities(map, 2), (std::vector<LabelProbability>{{"dog", 0.5}, {"cat", 0.2}}));
        // Equal probabilities keep the map's enumeration order; k beyond the map gives all.
        QCOMPARE(tolvera::topProbabilities(map, 10),
                 (std::vector<LabelProbability>{{"dog", 0.5}, {"cat", 0.2}, {"eel", 0.2}, {"fox", 0.1}}));
        QVERIFY(tolvera::topProbabilities(map, 0).empty());
        QVERIFY(tolvera::topProbabilities(std::map<std::string, double>{}, 3).empty());
        // A hash map has no fixed enumeration order, so a single entry keeps the expected result
        // certain.
        const std::unordered_map<std::string, double> hashed{{"only", 0.3}};
        QCOMPARE(tolvera::topProbabilities(hashed, 1), (std::vector<LabelProbability>{{"only", 0.3}}));
    }

    void topClassificationsKeepTheGivenOrder()
    {
        // Confidence rises along the list, so any sorting by confidence would put c first and show
        // up in the comparison.
        const std::vector<ClassificationObservation> ascending{{"a", 0.1f}, {"b", 0.2f}, {"c", 0.7f}};
        QCOMPARE(topClassifications(ascending, 2), (std::vector<ClassificationPair>{{"a", 0.1f}, {"b", 0.2f}}));
        // Asking for more than there is gives all three entries.
        QCOMPARE(topClassifications(ascending, 5).size(), size_t(3));
        QVERIFY(topClassifications(ascending, 0).empty());

        // A type of its own with a C string, a double and an extra member shows that the function
        // needs only identifier and confidence.
        struct Other {
            const char *identifier;
            double confidence;
            int unrelated;
        };
        const std::vector<Other> others{{"x", 0.25, 1}};
        // 0.25 has an exact float form, so narrowing from double loses nothing.
        QCOMPARE(topClassifications(others, 1), (std::vector<ClassificationPair>{{"x", 0.25f}}));
    }
};

// Builds a main function with a core application only, so the test needs no display.
QTEST_GUILESS_MAIN(TestDetection)
#include "tst_detection.moc"
