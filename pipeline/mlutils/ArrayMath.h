#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvera {

template <typename T> struct ArgmaxResult {
    std::int64_t index = 0;
    T value{};
    bool operator==(const ArgmaxResult &) const = default;
};

// The largest of the first n elements (all when n is absent) and its first occurrence. n must
// not exceed the array (std::out_of_range otherwise). For n = 0 the index is 0 and the value
// is minus infinity, the maximum of nothing.
ArgmaxResult<float> argmax(const std::vector<float> &values, std::optional<std::int64_t> n = std::nullopt);
ArgmaxResult<double> argmax(const std::vector<double> &values, std::optional<std::int64_t> n = std::nullopt);

// The same over n elements at offsets 0, stride, 2 × stride, …; the index is the offset in
// memory (element number × stride), as strided vector routines report it.
ArgmaxResult<float> argmax(const float *values, std::int64_t n, std::int64_t stride);
ArgmaxResult<double> argmax(const double *values, std::int64_t n, std::int64_t stride);

// Any ordered element type: the first of equal maxima wins. The array must not be empty
// (std::invalid_argument otherwise).
template <typename T>
requires std::totally_ordered<T> ArgmaxResult<T> argmax(const std::vector<T> &values)
{
    if (values.empty())
        throw std::invalid_argument("argmax of an empty array");
    size_t best = 0;
    for (size_t i = 1; i < values.size(); ++i) {
        if (values[best] < values[i])
            best = i;
    }
    return {std::int64_t(best), values[best]};
}

// The lower bound is tested first, so with lo > hi a value below lo gives lo, any other hi.
template <typename T>
requires std::totally_ordered<T> T clamp(const T &x, const T &lo, const T &hi)
{
    if (x < lo)
        return lo;
    if (hi < x)
        return hi;
    return x;
}

float sigmoid(float x);
double sigmoid(double x);

// Overwrites the n elements with their sigmoid, in whole-array passes; allocates nothing.
void sigmoid(float *values, std::int64_t n);
void sigmoid(double *values, std::int64_t n);

// The maximum is subtracted before exponentiating, so large logits do not overflow.
std::vector<float> softmax(const std::vector<float> &values);

// The indices that sort the array by `before` (which tells whether its first argument goes
// before its second); the sort is stable, so equal elements keep ascending index order.
template <typename T, typename Compare> std::vector<std::int64_t> argsort(const std::vector<T> &values, Compare before)
{
    std::vector<std::int64_t> indices(values.size());
    std::iota(indices.begin(), indices.end(), std::int64_t(0));
    std::stable_sort(indices.begin(), indices.end(),
                     [&](std::int64_t a, std::int64_t b) { return before(values[size_t(a)], values[size_t(b)]); });
    return indices;
}

// The elements at the given indices, in their order; indices may repeat. An index outside the
// array throws std::out_of_range.
template <typename T> std::vector<T> gather(const std::vector<T> &values, const std::vector<std::int64_t> &indices)
{
    std::vector<T> out;
    out.reserve(indices.size());
    for (const std::int64_t i : indices) {
        if (i < 0 || std::uint64_t(i) >= values.size())
            throw std::out_of_range("gather index " + std::to_string(i) + " is outside the array");
        out.push_back(values[size_t(i)]);
    }
    return out;
}

} // namespace tolvera
