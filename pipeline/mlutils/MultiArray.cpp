/*
 * Builds multi-arrays over owned, borrowed or shared storage, converts them to and from OpenCV
 * matrices, and reshapes or transposes them. Strides are counted in elements, not bytes. Ownership
 * lives in one shared pointer, so a conversion or a reshape aliases the same numbers, while a
 * transpose fills fresh storage. The matrix toMat returns owns nothing, so an array holding the
 * storage must outlive it.
 */
#include "MultiArray.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace tolvera {
namespace {

// The builtin reports whether the exact product fits 64 bits. The exception is not a
// MultiArrayError, so a caller catching only that type misses it.
std::int64_t checkedProduct(std::int64_t a, std::int64_t b)
{
    std::int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out))
        throw std::overflow_error("multi-array size overflows");
    return out;
}

// {2, 3, 4} gives 24, and any zero axis gives 0 unless the product overflows before reaching it.
std::int64_t countOf(const std::vector<std::int64_t> &shape)
{
    std::int64_t count = 1;
    for (const std::int64_t size : shape) {
        if (size < 0)
            throw MultiArrayError("a multi-array axis cannot have the size " + std::to_string(size));
        count = checkedProduct(count, size);
    }
    return count;
}

int cvDepth(MultiArrayDataType type)
{
    switch (type) {
    case MultiArrayDataType::float32:
        return CV_32F;
    case MultiArrayDataType::float64:
        return CV_64F;
    case MultiArrayDataType::int32:
        return CV_32S;
    }
    // Reached only by a value outside the enumerators.
    return -1;
}

} // namespace

int elementSize(MultiArrayDataType type)
{
    return type == MultiArrayDataType::float64 ? 8 : 4;
}

// Fills from the last axis, which varies fastest: {2, 3, 4} gives {12, 4, 1}. The first axis is
// multiplied in as well, though that product is not stored, so a shape whose full count overflows
// throws here too. Axes before a zero-sized one get stride 0.
std::vector<std::int64_t> MultiArray::rowMajorStrides(const std::vector<std::int64_t> &shape)
{
    std::vector<std::int64_t> strides(shape.size());
    std::int64_t stride = 1;
    // The test comes before the decrement, so the unsigned index handles 0 and then stops.
    for (size_t i = shape.size(); i-- > 0;) {
        strides[i] = stride;
        stride = checkedProduct(stride, shape[i]);
    }
    return strides;
}

MultiArray::MultiArray(std::vector<std::int64_t> shape, MultiArrayDataType dataType)
    : m_shape(std::move(shape)), m_dataType(dataType)
{
    if (m_shape.empty())
        throw MultiArrayError("a multi-array needs at least one axis");
    m_count = countOf(m_shape);
    m_strides = rowMajorStrides(m_shape);
    // At least one element is allocated, because calloc may answer null for zero bytes, which
    // would look like a failure below.
    const std::int64_t bytes = checkedProduct(std::max<std::int64_t>(m_count, 1), elementSize(dataType));
    void *data = std::calloc(size_t(bytes), 1);
    if (!data)
        throw MultiArrayError("cannot allocate " + std::to_string(bytes) + " bytes for a multi-array");
    m_data = data;
    m_storage = std::shared_ptr<void>(data, std::free);
}

// Stride values are taken as given; only their number is checked. If a check throws, the
// deallocator is not called and the storage stays the caller's.
MultiArray::MultiArray(void *dataPointer, std::vector<std::int64_t> shape, MultiArrayDataType dataType,
                       std::vector<std::int64_t> strides, Deallocator deallocator)
    : m_shape(std::move(shape)), m_strides(std::move(strides)), m_dataType(dataType), m_data(dataPointer)
{
    if (!dataPointer)
        throw MultiArrayError("a multi-array needs storage to show");
    if (m_shape.empty())
        throw MultiArrayError("a multi-array needs at least one axis");
    if (m_strides.size() != m_shape.size())
        throw MultiArrayError("a multi-array needs one stride per axis");
    m_count = countOf(m_shape);
    // Without a deallocator, the aliasing constructor pairs the pointer with an empty owner:
    // storage() is non-null but frees nothing, so the caller must keep the memory alive.
    if (deallocator)
        m_storage = std::shared_ptr<void>(dataPointer, std::move(deallocator));
    else
        m_storage = std::shared_ptr<void>(std::shared_ptr<void>(), dataPointer);
}

MultiArray MultiArray::fromMat(const cv::Mat &mat)
{
    // Gaps between rows or interleaved channels would not fit the row-major strides computed
    // below.
    if (mat.empty() || !mat.isContinuous() || mat.channels() != 1)
        throw MultiArrayError("only continuous one-channel tensors can be shown as multi-arrays");
    MultiArrayDataType type;
    switch (mat.depth()) {
    case CV_32F:
        type = MultiArrayDataType::float32;
        break;
    case CV_64F:
        type = MultiArrayDataType::float64;
        break;
    case CV_32S:
        type = MultiArrayDataType::int32;
        break;
    default:
        throw MultiArrayError("the tensor's element type has no multi-array data type");
    }
    std::vector<std::int64_t> shape(size_t(mat.dims));
    for (int i = 0; i < mat.dims; ++i)
        shape[size_t(i)] = mat.size[i];
    // Copying the matrix header adds a reference to its pixels without copying them.
    const auto keep = std::make_shared<cv::Mat>(mat);
    MultiArray array(keep->data, shape, type, rowMajorStrides(shape));
    // Replaces the non-owning pointer the constructor set. The last copy of the array now releases
    // the kept header, and with it the pixels.
    array.m_storage = std::shared_ptr<void>(keep, keep->data);
    return array;
}

cv::Mat MultiArray::toMat() const
{
    if (!m_data)
        return {};
    // The comparison is exact: shape {1, 3} with strides {7, 1} is refused because {3, 1} is
    // expected, even though the first axis never steps.
    if (m_strides != rowMajorStrides(m_shape))
        throw MultiArrayError("only row-major multi-arrays can be shown as tensors");
    std::vector<int> sizes;
    for (const std::int64_t size : m_shape)
        sizes.push_back(int(size));
    return cv::Mat(int(sizes.size()), sizes.data(), cvDepth(m_dataType), m_data);
}

MultiArray reshapeMultiArray(const MultiArray &source, const std::vector<std::int64_t> &shape)
{
    if (shape.empty())
        throw std::invalid_argument("a reshape needs at least one axis");
    // Counted here rather than through countOf so that a negative size is reported as
    // std::invalid_argument.
    std::int64_t count = 1;
    for (const std::int64_t size : shape) {
        if (size < 0)
            throw std::invalid_argument("a reshape cannot have the axis size " + std::to_string(size));
        count = checkedProduct(count, size);
    }
    // {2, 6} can become {3, 4}, both 12 elements, but not {5, 2}.
    if (count != source.count())
        throw std::invalid_argument("a reshape to " + std::to_string(count) + " elements of an array of " +
                                    std::to_string(source.count()));
    // This constructor borrows the pointer; the next line adds the shared ownership. A
    // default-constructed source has no storage and makes it throw MultiArrayError.
    MultiArray result(source.dataPointer(), shape, source.dataType(), MultiArray::rowMajorStrides(shape));
    result.m_storage = source.m_storage;
    return result;
}

MultiArray transposeMultiArray(const MultiArray &source, const std::vector<std::int64_t> &order)
{
    if (source.dataType() != MultiArrayDataType::float64)
        throw std::invalid_argument("only multi-arrays of 64-bit floats are transposed");
    const auto &shape = source.shape();
    const size_t rank = shape.size();
    if (order.size() != rank)
        throw std::invalid_argument("an axis order needs one entry per axis");
    // With the length already equal to the rank, refusing repeats and out-of-range entries is
    // enough to prove a permutation.
    std::vector<bool> seen(rank, false);
    for (const std::int64_t axis : order) {
        if (axis < 0 || std::uint64_t(axis) >= rank || seen[size_t(axis)])
            throw std::invalid_argument("an axis order must name each axis once");
        seen[size_t(axis)] = true;
    }

    std::vector<std::int64_t> newShape(rank);
    for (size_t i = 0; i < rank; ++i)
        newShape[i] = shape[size_t(order[i])];
    MultiArray result(newShape, MultiArrayDataType::float64);

    // The stride in the result of one step along each source axis, so the odometer below adds
    // one number per element.
    std::vector<std::int64_t> targetStride(rank);
    // For shape {2, 3} and order {1, 0} the result is {3, 2} with strides {2, 1}, so a step along
    // source axis 0 moves 1 and along axis 1 moves 2. The source elements then land at 0, 2, 4, 1,
    // 3, 5.
    for (size_t j = 0; j < rank; ++j)
        targetStride[size_t(order[j])] = result.strides()[j];

    const auto *in = static_cast<const double *>(source.dataPointer());
    auto *out = static_cast<double *>(result.dataPointer());
    std::vector<std::int64_t> position(rank, 0);
    std::int64_t offset = 0;
    for (std::int64_t i = 0; i < source.count(); ++i) {
        out[offset] = in[i];
        for (size_t axis = rank; axis-- > 0;) {
            ++position[axis];
            offset += targetStride[axis];
            // The outermost axis is never wound back; it reaches its size only after the last
            // element, when the offset is no longer used.
            if (position[axis] < shape[axis] || axis == 0)
                break;
            // Undoes the whole run along this axis before carrying into the one outside it.
            offset -= position[axis] * targetStride[axis];
            position[axis] = 0;
        }
    }
    return result;
}

} // namespace tolvera
