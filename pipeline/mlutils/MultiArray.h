#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tolvera {

enum class MultiArrayDataType { float32, float64, int32 };

int elementSize(MultiArrayDataType type);

// A refusal to make a multi-array: a size that is negative or cannot be allocated, strides
// that do not match the shape, no storage to show.
class MultiArrayError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// An n-dimensional array of numbers as models take and give them: a shape, strides in
// elements, a data type and the storage. Copies share the storage.
class MultiArray
{
public:
    using Deallocator = std::function<void(void *)>;

    MultiArray() = default;

    // Zeroed storage of its own, in row-major order.
    MultiArray(std::vector<std::int64_t> shape, MultiArrayDataType dataType);

    // Shows storage the caller owns; the deallocator, when given, is called once the last copy
    // is gone.
    MultiArray(void *dataPointer, std::vector<std::int64_t> shape, MultiArrayDataType dataType,
               std::vector<std::int64_t> strides, Deallocator deallocator = {});

    const std::vector<std::int64_t> &shape() const { return m_shape; }
    const std::vector<std::int64_t> &strides() const { return m_strides; }
    std::int64_t count() const { return m_count; }
    MultiArrayDataType dataType() const { return m_dataType; }
    void *dataPointer() const { return m_data; }

    // A view of the storage that keeps it alive while it is used.
    std::shared_ptr<void> storage() const { return m_storage; }

    // Row-major strides of a shape (std::overflow_error when a product overflows).
    static std::vector<std::int64_t> rowMajorStrides(const std::vector<std::int64_t> &shape);

    // A tensor of the inference layer as a multi-array over the same storage, and back. Only
    // continuous 32-bit float, 64-bit float and 32-bit integer matrices are taken.
    static MultiArray fromMat(const cv::Mat &mat);
    cv::Mat toMat() const;

private:
    friend MultiArray reshapeMultiArray(const MultiArray &, const std::vector<std::int64_t> &);

    std::vector<std::int64_t> m_shape;
    std::vector<std::int64_t> m_strides;
    std::int64_t m_count = 0;
    MultiArrayDataType m_dataType = MultiArrayDataType::float64;
    void *m_data = nullptr;
    std::shared_ptr<void> m_storage;
};

// The same storage under a new shape with row-major strides; writes through either are seen
// through the other. The source is taken to be contiguous row-major. The result shares
// ownership of the storage, so it stays valid after the source is gone. An empty shape or one
// whose count differs throws std::invalid_argument.
MultiArray reshapeMultiArray(const MultiArray &source, const std::vector<std::int64_t> &shape);

// A copy with the axes permuted: the result's axis i is the source's axis order[i]. The source
// must hold 64-bit floats, contiguous row-major, and order must name each axis once
// (std::invalid_argument otherwise).
MultiArray transposeMultiArray(const MultiArray &source, const std::vector<std::int64_t> &order);

} // namespace tolvera
