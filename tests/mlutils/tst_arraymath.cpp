/*
 * Checks argmax, clamp, sigmoid, softmax, argsort and gather on small inputs whose results can be
 * worked out by hand. A function ending in _data fills a table, and Qt Test then calls its
 * namesake without that ending once per row, which fetches the columns by name. The class holds no
 * data, so no test depends on another having run. Where a test method has the same name as the
 * function it checks, the call is written with tolvera::, because the member would otherwise hide
 * the function.
 */
#include "ArrayMath.h"

#include <QTest>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

using namespace tolvera;

using Floats = std::vector<float>;
using Doubles = std::vector<double>;
using Indices = std::vector<std::int64_t>;
Q_DECLARE_METATYPE(Floats)
Q_DECLARE_METATYPE(Indices)

class TestArrayMath : public QObject
{
    Q_OBJECT
private slots:
    void argmaxVectorForms_data()
    {
        QTest::addColumn<Floats>("values");
        QTest::addColumn<int>("count"); // -1: the whole array
        QTest::addColumn<std::int64_t>("index");
        QTest::addColumn<float>("value");
        QTest::newRow("first of equal maxima") << Floats{1, 3, 3, 2} << -1 << std::int64_t(1) << 3.0f;
        QTest::newRow("count limits the search") << Floats{1, 3, 5} << 2 << std::int64_t(1) << 3.0f;
        QTest::newRow("maximum last") << Floats{-4, -2, 7} << -1 << std::int64_t(2) << 7.0f;
        QTest::newRow("all negative") << Floats{-4, -2, -9} << -1 << std::int64_t(1) << -2.0f;
        QTest::newRow("one element") << Floats{5} << -1 << std::int64_t(0) << 5.0f;
        // Longer than any vector register, with the maximum repeated across lanes.
        Floats longer(37, 0.0f);
        longer[13] = longer[29] = 4.0f;
        // Index 13 must win over the equal value at 29. The length 37 is no multiple of 4, 8 or
        // 16, so elements are also left over after the last full vector of such widths.
        QTest::newRow("long") << longer << -1 << std::int64_t(13) << 4.0f;
    }
    // One expected pair is checked against the container and the pointer form, in float and in
    // double.
    void argmaxVectorForms()
    {
        QFETCH(Floats, values);
        QFETCH(int, count);
        QFETCH(std::int64_t, index);
        QFETCH(float, value);
        const auto n = count < 0 ? std::nullopt : std::optional<std::int64_t>(count);
        // The pointer form has no size of its own to fall back on, so a count of -1 becomes the
        // array's length here. For {1, 3, 5} with a count of 2 the search stops before the 5 and
        // finds 3 at index 1.
        const std::int64_t elements = n.value_or(std::int64_t(values.size()));
        const Doubles doubles(values.begin(), values.end());
        QCOMPARE(argmax(values, n), (ArgmaxResult<float>{index, value}));
        QCOMPARE(argmax(doubles, n), (ArgmaxResult<double>{index, double(value)}));
        QCOMPARE(argmax(values.data(), elements, 1), (ArgmaxResult<float>{index, value}));
        QCOMPARE(argmax(doubles.data(), elements, 1), (ArgmaxResult<double>{index, double(value)}));
        // The integer form is tried on whole arrays only. The table holds whole numbers, so the
        // conversion loses nothing.
        if (count < 0) {
            const std::vector<int> ints(values.begin(), values.end());
            QCOMPARE(argmax(ints), (ArgmaxResult<int>{index, int(value)}));
        }
    }

    void argmaxMemoryFormReportsTheOffset()
    {
        // Looks at 1, 4 and 2 only; 4 is element 1, at offset 1 × 2.
        const Floats f{1, 9, 4, 9, 2, 9};
        QCOMPARE(argmax(f.data(), 3, 2), (ArgmaxResult<float>{2, 4.0f}));
        const Doubles d(f.begin(), f.end());
        QCOMPARE(argmax(d.data(), 3, 2), (ArgmaxResult<double>{2, 4.0}));
        // Stride 3 over a column of a 3 × 3 matrix.
        const Floats m{0, 5, 0, 0, 8, 0, 0, 8, 0};
        // The column holds 5, 8, 8 at offsets 0, 3 and 6 from its first element. The first 8 wins,
        // so the result is 3, counted from the pointer passed in and not from the start of the
        // matrix.
        QCOMPARE(argmax(m.data() + 1, 3, 3), (ArgmaxResult<float>{3, 8.0f}));
    }

    void argmaxOfNothing()
    {
        const Floats f{3, 4};
        // An index of 0 does not prove that an element was found; for floats the value of minus
        // infinity is what marks an empty search. An int has no infinity, so an empty int array
        // throws instead, as checked below.
        const auto r = argmax(f, 0);
        QCOMPARE(r.index, std::int64_t(0));
        QVERIFY(std::isinf(r.value) && r.value < 0);
        QCOMPARE(argmax(f.data(), 0, 2).index, std::int64_t(0));
        // A count above the container's size is refused: 3 is asked for and only 2 elements exist.
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, argmax(f, 3));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, argmax(std::vector<int>{}));
    }

    void argmaxOfOrderedElements()
    {
        const std::vector<std::string> words{"pear", "zebra", "plum", "zebra"};
        QCOMPARE(argmax(words), (ArgmaxResult<std::string>{1, "zebra"}));
    }

    void clamp_data()
    {
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("lo");
        QTest::addColumn<int>("hi");
        QTest::addColumn<int>("expected");
        QTest::newRow("inside") << 5 << 0 << 10 << 5;
        QTest::newRow("below") << -1 << 0 << 10 << 0;
        QTest::newRow("above") << 11 << 0 << 10 << 10;
        QTest::newRow("on the bounds") << 10 << 0 << 10 << 10;
        // With lo > hi the lower bound wins below it, the upper one everywhere else.
        QTest::newRow("lo > hi, between") << 5 << 10 << 0 << 10;
        // The lower bound is tested first and the result is not checked again: 20 is not below 10,
        // so only the upper bound applies and gives 0, although that is below lo.
        QTest::newRow("lo > hi, above lo") << 20 << 10 << 0 << 0;
        QTest::newRow("lo > hi, below hi") << -5 << 10 << 0 << 10;
    }
    void clamp()
    {
        QFETCH(int, x);
        QFETCH(int, lo);
        QFETCH(int, hi);
        QFETCH(int, expected);
        QCOMPARE(tolvera::clamp(x, lo, hi), expected);
        QCOMPARE(tolvera::clamp(double(x), double(lo), double(hi)), double(expected));
    }

    void sigmoidScalarAndInPlaceAgree()
    {
        QCOMPARE(sigmoid(0.0f), 0.5f);
        QCOMPARE(sigmoid(0.0), 0.5);
        Floats zeros{0, 0};
        sigmoid(zeros.data(), std::int64_t(zeros.size()));
        QCOMPARE(zeros, (Floats{0.5f, 0.5f}));

        Floats f;
        // Covers -30 to 30 in steps of 0.75, which float represents exactly, so the float and
        // double arrays start from the same numbers.
        for (int i = -40; i <= 40; ++i)
            f.push_back(float(i) * 0.75f);
        f.push_back(-200.0f); // e^200 is infinite in float; the result is still 0
        Doubles d(f.begin(), f.end());
        const Floats fIn = f;
        const Doubles dIn = d;
        const float *before = f.data();
        sigmoid(f.data(), std::int64_t(f.size()));
        sigmoid(d.data(), std::int64_t(d.size()));
        QCOMPARE(f.data(), before);
        for (size_t i = 0; i < f.size(); ++i) {
            // Compared with == on purpose, as QCOMPARE allows floats a small relative difference
            // and the two forms must agree to the last bit.
            QVERIFY(f[i] == sigmoid(fIn[i]));
            QVERIFY(d[i] == sigmoid(dIn[i]));
        }
        QCOMPARE(f.back(), 0.0f);
        // The limit of 1e-15 is far below float precision, so a double overload that computed in
        // float would fail here.
        QVERIFY(std::abs(sigmoid(2.0) - 1.0 / (1.0 + std::exp(-2.0))) < 1e-15);
    }

    void softmax_data()
    {
        QTest::addColumn<Floats>("values");
        QTest::addColumn<Floats>("expected");
        QTest::newRow("1 2 3") << Floats{1, 2, 3} << Floats{0.0900306f, 0.2447285f, 0.6652410f};
        // e^1000 is infinite even in double, so dividing plain exponentials would give NaN. In the
        // next row e^-1000 underflows to 0, and the same division would be 0 / 0.
        QTest::newRow("large logits do not overflow") << Floats{1000, 1000} << Floats{0.5f, 0.5f};
        QTest::newRow("very negative logits")
            << Floats{-1000, -1000, -1000, -1000} << Floats{0.25f, 0.25f, 0.25f, 0.25f};
        QTest::newRow("empty") << Floats{} << Floats{};
        QTest::newRow("one") << Floats{42} << Floats{1};
    }
    void softmax()
    {
        QFETCH(Floats, values);
        QFETCH(Floats, expected);
        const Floats input = values;
        const Floats out = tolvera::softmax(values);
        QCOMPARE(values, input);
        QCOMPARE(out.size(), expected.size());
        for (size_t i = 0; i < out.size(); ++i)
            QVERIFY2(std::abs(out[i] - expected[i]) < 1e-6f, qPrintable(QString::number(out[i])));
    }

    void argsort_data()
    {
        QTest::addColumn<std::vector<int>>("values");
        QTest::addColumn<bool>("descending");
        QTest::addColumn<Indices>("expected");
        QTest::newRow("less-than") << std::vector<int>{3, 1, 2} << false << Indices{1, 2, 0};
        QTest::newRow("stable") << std::vector<int>{2, 1, 2} << false << Indices{1, 0, 2};
        // The two 5s come first in their original order, 1 then 3, followed by the 1s at 0 and 2;
        // an unstable sort could swap either pair.
        QTest::newRow("stable, greater-than") << std::vector<int>{1, 5, 1, 5} << true << Indices{1, 3, 0, 2};
        QTest::newRow("empty") << std::vector<int>{} << false << Indices{};
    }
    void argsort()
    {
        QFETCH(std::vector<int>, values);
        QFETCH(bool, descending);
        QFETCH(Indices, expected);
        const auto input = values;
        const auto out =
            descending ? tolvera::argsort(values, std::greater<>()) : tolvera::argsort(values, std::less<>());
        QCOMPARE(out, expected);
        QCOMPARE(values, input);
    }

    void gather()
    {
        const std::vector<std::string> letters{"a", "b", "c"};
        QCOMPARE(tolvera::gather(letters, {2, 0, 2}), (std::vector<std::string>{"c", "a", "c"}));
        QVERIFY(tolvera::gather(letters, {}).empty());
        // With three elements, 3 is the first index out of range. Negative indices do not count
        // from the end, so -1 throws as well.
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, tolvera::gather(letters, {3}));
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, tolvera::gather(letters, {-1}));
    }
};

QTEST_GUILESS_MAIN(TestArrayMath)
#include "tst_arraymath.moc"
