/*
 * Checks an array with a shape, strides and a data type: how it lays out its elements, who owns
 * the storage, and how it is reshaped, transposed and exchanged with OpenCV. Reshaping gives a
 * second view on the same memory, while transposing writes a new array, and the tests check
 * pointers as well as values to keep that difference. The helpers fill and read arrays through
 * their raw pointer as doubles in row-major order.
 */
#include "MultiArray.h"

#include <QTest>

#include <numeric>

using namespace tolvera;
using Shape = std::vector<std::int64_t>;
using Doubles = std::vector<double>;
Q_DECLARE_METATYPE(Shape)
Q_DECLARE_METATYPE(Doubles)

namespace {
// The values are copied unchecked through the raw pointer, so there must not be more of them than
// the shape has elements.
MultiArray filled(const Shape &shape, const Doubles &values)
{
    MultiArray array(shape, MultiArrayDataType::float64);
    std::copy(values.begin(), values.end(), static_cast<double *>(array.dataPointer()));
    return array;
}

// Reads count() doubles in a row, which is right only for float64 arrays whose elements lie next
// to each other in row-major order.
Doubles contents(const MultiArray &array)
{
    const auto *data = static_cast<const double *>(array.dataPointer());
    return Doubles(data, data + array.count());
}

// Gives 0 to n - 1, so in a source array each value equals its own offset, and a moved element
// tells where it came from. n must not be negative.
Doubles iota(int n)
{
    Doubles out(static_cast<size_t>(n));
    std::iota(out.begin(), out.end(), 0.0);
    return out;
}
} // namespace

class TestMultiArray : public QObject
{
    Q_OBJECT
private slots:
    void madeArraysAreRowMajorAndZeroed()
    {
        const MultiArray array({2, 3, 4}, MultiArrayDataType::float32);
        QCOMPARE(array.shape(), (Shape{2, 3, 4}));
        // Strides count elements, not bytes: 3 * 4 = 12, then 4, then 1. Element (1, 2, 3) is at
        // 12 + 8 + 3 = 23, the last of 24.
        QCOMPARE(array.strides(), (Shape{12, 4, 1}));
        QCOMPARE(array.count(), std::int64_t(24));
        QCOMPARE(array.dataType(), MultiArrayDataType::float32);
        const auto *data = static_cast<const float *>(array.dataPointer());
        QVERIFY(std::all_of(data, data + 24, [](float v) { return v == 0.0f; }));
        QVERIFY_THROWS_EXCEPTION(MultiArrayError, MultiArray({2, -1}, MultiArrayDataType::float64));
        // A shape without axes is an error, not a single number.
        QVERIFY_THROWS_EXCEPTION(MultiArrayError, MultiArray(Shape{}, MultiArrayDataType::float64));
        double d = 0;
        // One axis with two strides does not match. The variable only supplies a valid pointer, so
        // that nothing else can be the cause.
        QVERIFY_THROWS_EXCEPTION(MultiArrayError, MultiArray(&d, {1}, MultiArrayDataType::float64, {1, 1}));
    }

    void reshape_data()
    {
        QTest::addColumn<Shape>("shape");
        QTest::addColumn<Shape>("strides");
        QTest::newRow("3 x 2") << Shape{3, 2} << Shape{2, 1};
        QTest::newRow("6") << Shape{6} << Shape{1};
        // Built from the right: 1, then 1 * 1 = 1, then 6 * 1 = 6. Axes of length 1 still get a
        // stride.
        QTest::newRow("1 x 6 x 1") << Shape{1, 6, 1} << Shape{6, 1, 1};
    }
    void reshape()
    {
        QFETCH(Shape, shape);
        QFETCH(Shape, strides);
        MultiArray source = filled({2, 3}, iota(6));
        const MultiArray reshaped = reshapeMultiArray(source, shape);
        QCOMPARE(reshaped.shape(), shape);
        QCOMPARE(reshaped.strides(), strides);
        QCOMPARE(reshaped.count(), std::int64_t(6));
        QCOMPARE(reshaped.dataType(), MultiArrayDataType::float64);
        // Equal pointers show that nothing was copied.
        QCOMPARE(reshaped.dataPointer(), source.dataPointer());
        QCOMPARE(contents(reshaped), iota(6));
        // The storage is shared both ways.
        static_cast<double *>(reshaped.dataPointer())[4] = 40.0;
        QCOMPARE(contents(source)[4], 40.0);
        static_cast<double *>(source.dataPointer())[1] = 10.0;
        QCOMPARE(contents(reshaped)[1], 10.0);
        // The reshaped array shares ownership, so it outlives its source.
        source = MultiArray();
        // The values include both writes, one made through each array, after the source has given
        // up its share.
        QCOMPARE(contents(reshaped), (Doubles{0, 10, 2, 3, 40, 5}));
    }

    void reshapeRefusesAnotherCount()
    {
        const MultiArray source = filled({2, 3}, iota(6));
        // Six elements cannot become four; reshaping never cuts or fills.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, reshapeMultiArray(source, {4}));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, reshapeMultiArray(source, {}));
        // The product of -2 and -3 is 6 and matches the count, so negative lengths must be refused
        // on their own.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, reshapeMultiArray(source, {-2, -3}));
        // 2^40 * 2^40 does not fit into 64 bits, and a wrapped product might match by chance. This
        // has an exception type of its own.
        QVERIFY_THROWS_EXCEPTION(std::overflow_error, reshapeMultiArray(source, {1LL << 40, 1LL << 40}));
    }

    void reshapeKeepsTheStorageOfItsOwner()
    {
        // Declared outside the inner scopes because the release function writes to it through a
        // reference, possibly after source is gone.
        bool released = false;
        auto *storage = new double[4]{1, 2, 3, 4};
        {
            MultiArray reshaped;
            {
                // The array takes over the storage together with this function, so the test itself
                // must not delete it.
                const MultiArray source(storage, {2, 2}, MultiArrayDataType::float64, {2, 1}, [&](void *p) {
                    released = true;
                    delete[] static_cast<double *>(p);
                });
                // When source leaves its scope, reshaped is the only owner left and has to keep
                // the memory alive.
                reshaped = reshapeMultiArray(source, {4});
            }
            QVERIFY(!released);
            QCOMPARE(contents(reshaped), (Doubles{1, 2, 3, 4}));
        }
        // The end of the last owner runs the release function given to the first.
        QVERIFY(released);
    }

    void transpose_data()
    {
        QTest::addColumn<Shape>("shape");
        QTest::addColumn<Shape>("order");
        QTest::addColumn<Shape>("expectedShape");
        QTest::addColumn<Doubles>("expected");
        // [[a, b, c], [d, e, f]] as 0..5.
        QTest::newRow("2 x 3, (1, 0)") << Shape{2, 3} << Shape{1, 0} << Shape{3, 2} << Doubles{0, 3, 1, 4, 2, 5};
        // Axis n of the result is axis order[n] of the source, so (0, 1) changes nothing.
        QTest::newRow("identity") << Shape{2, 3} << Shape{0, 1} << Shape{2, 3} << iota(6);
        // Element (i, j, k) of the 2 × 3 × 4 source, value 12i + 4j + k, lands at (k, i, j).
        Doubles lastAxisFirst;
        // The loops run in the order of the result's axes, k outermost, so the values are pushed
        // in the row-major order of the result.
        for (int k = 0; k < 4; ++k)
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 3; ++j)
                    lastAxisFirst.push_back(12 * i + 4 * j + k);
        QTest::newRow("(2, 0, 1)") << Shape{2, 3, 4} << Shape{2, 0, 1} << Shape{4, 2, 3} << lastAxisFirst;
        Doubles firstAxisLast;
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k)
                for (int i = 0; i < 2; ++i)
                    firstAxisLast.push_back(12 * i + 4 * j + k);
        QTest::newRow("(1, 2, 0)") << Shape{2, 3, 4} << Shape{1, 2, 0} << Shape{3, 4, 2} << firstAxisLast;
        QTest::newRow("one axis") << Shape{5} << Shape{0} << Shape{5} << iota(5);
        // An axis of length 0 is allowed: the shape is still turned round, and there is nothing to
        // copy.
        QTest::newRow("empty axis") << Shape{2, 0} << Shape{1, 0} << Shape{0, 2} << Doubles{};
    }
    void transpose()
    {
        QFETCH(Shape, shape);
        QFETCH(Shape, order);
        QFETCH(Shape, expectedShape);
        QFETCH(Doubles, expected);
        // The start value has the type of the running product, so it is given as a 64-bit 1. For
        // the shape 2 x 0 the product is 0.
        const std::int64_t count = std::accumulate(shape.begin(), shape.end(), std::int64_t(1), std::multiplies<>());
        const MultiArray source = filled(shape, iota(int(count)));
        const MultiArray result = transposeMultiArray(source, order);
        QCOMPARE(result.shape(), expectedShape);
        // The result has plain row-major strides of its own instead of the source's strides in
        // another order.
        QCOMPARE(result.strides(), MultiArray::rowMajorStrides(expectedShape));
        QCOMPARE(contents(result), expected);
        // Separate storage means that later writes to the result cannot reach the source.
        QVERIFY(result.dataPointer() != source.dataPointer());
        QCOMPARE(contents(source), iota(int(count)));
    }

    void transposeRefusals()
    {
        const MultiArray floats({2, 3}, MultiArrayDataType::float32);
        // The order is valid, so the refusal is due to the float32 element type.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, transposeMultiArray(floats, {1, 0}));
        const MultiArray doubles = filled({2, 3}, iota(6));
        // The order must name each axis once: here one is missing, next 2 lies outside 0 and 1,
        // and then 1 appears twice.
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, transposeMultiArray(doubles, {0}));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, transposeMultiArray(doubles, {0, 2}));
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, transposeMultiArray(doubles, {1, 1}));
    }

    void tensorsOfTheInferenceLayer()
    {
        const int sizes[] = {1, 3};
        // The new matrix is not initialised, so only the element written below may be compared.
        cv::Mat mat(2, sizes, CV_32F);
        mat.at<float>(0, 2) = 7.0f;
        MultiArray array = MultiArray::fromMat(mat);
        QCOMPARE(array.shape(), (Shape{1, 3}));
        QCOMPARE(array.dataType(), MultiArrayDataType::float32);
        QCOMPARE(static_cast<float *>(array.dataPointer())[2], 7.0f);
        const cv::Mat back = array.toMat();
        // The same address after going there and back shows that neither direction copies.
        QCOMPARE(back.data, mat.data);
        // The array holds its own share of the matrix memory, so the value must survive the
        // release of the original.
        mat.release();
        QCOMPARE(static_cast<float *>(array.dataPointer())[2], 7.0f);
        // Bytes are not among the element types the array takes over, and they are refused instead
        // of converted.
        QVERIFY_THROWS_EXCEPTION(MultiArrayError, MultiArray::fromMat(cv::Mat(2, 2, CV_8UC1)));
    }
};

QTEST_GUILESS_MAIN(TestMultiArray)
#include "tst_multiarray.moc"
