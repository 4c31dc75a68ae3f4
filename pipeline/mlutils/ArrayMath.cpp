/*
 * Finds maxima with their positions and computes sigmoid and softmax over floating-point arrays.
 * The argmax overloads here all end in one strided search: a vector is the case of stride 1 and
 * has its element count checked first, while the pointer forms trust the caller's count and
 * stride. The array sigmoid overwrites its input pass by pass, whereas softmax leaves its input
 * alone and returns a new vector.
 */
#include "ArrayMath.h"

#include <cmath>
#include <limits>
#include <string>

namespace tolvera {
namespace {

// Two branch-free passes: a max reduction the compiler vectorises, then the first position
// holding that maximum.
template <typename T> ArgmaxResult<T> stridedArgmax(const T *values, std::int64_t n, std::int64_t stride)
{
    ArgmaxResult<T> result{0, -std::numeric_limits<T>::infinity()};
    if (n <= 0)
        return result;
    T best = values[0];
    if (stride == 1) {
#pragma omp simd reduction(max : best)
        for (std::int64_t i = 1; i < n; ++i)
            best = best < values[i] ? values[i] : best;
    } else {
        for (std::int64_t i = 1; i < n; ++i)
            best = best < values[i * stride] ? values[i * stride] : best;
    }
    // Stopping at n - 1 keeps the search inside the array even when nothing equals best, as
    // happens when best is NaN; the last position is then reported. For 3, 7, 7 with stride 2 it
    // stops at element 1 and returns offset 2.
    std::int64_t i = 0;
    while (i < n - 1 && !(values[i * stride] == best))
        ++i;
    result.index = i * stride;
    result.value = best;
    return result;
}

template <typename T> ArgmaxResult<T> arrayArgmax(const std::vector<T> &values, std::optional<std::int64_t> n)
{
    const std::int64_t count = n.value_or(std::int64_t(values.size()));
    if (count < 0 || std::uint64_t(count) > values.size())
        throw std::out_of_range("argmax of " + std::to_string(count) + " elements of an array of " +
                                std::to_string(values.size()));
    return stridedArgmax(values.data(), count, 1);
}

template <typename T> void sigmoidInPlace(T *values, std::int64_t n)
{
    if (n <= 0)
        return;
#pragma omp simd
    // The array is the only storage, so each pass builds on the one before: x becomes -x, exp(-x),
    // 1 + exp(-x), then the reciprocal. An x of 0 goes through 0, 1 and 2 to 0.5.
    for (std::int64_t i = 0; i < n; ++i)
        values[i] = -values[i];
    for (std::int64_t i = 0; i < n; ++i)
        values[i] = std::exp(values[i]);
#pragma omp simd
    for (std::int64_t i = 0; i < n; ++i)
        values[i] = values[i] + T(1);
#pragma omp simd
    for (std::int64_t i = 0; i < n; ++i)
        values[i] = T(1) / values[i];
}

} // namespace

ArgmaxResult<float> argmax(const std::vector<float> &values, std::optional<std::int64_t> n)
{
    return arrayArgmax(values, n);
}

ArgmaxResult<double> argmax(const std::vector<double> &values, std::optional<std::int64_t> n)
{
    return arrayArgmax(values, n);
}

ArgmaxResult<float> argmax(const float *values, std::int64_t n, std::int64_t stride)
{
    return stridedArgmax(values, n, stride);
}

ArgmaxResult<double> argmax(const double *values, std::int64_t n, std::int64_t stride)
{
    return stridedArgmax(values, n, stride);
}

float sigmoid(float x)
{
    return 1.0f / (std::exp(-x) + 1.0f);
}

double sigmoid(double x)
{
    return 1.0 / (std::exp(-x) + 1.0);
}

void sigmoid(float *values, std::int64_t n)
{
    sigmoidInPlace(values, n);
}

void sigmoid(double *values, std::int64_t n)
{
    sigmoidInPlace(values, n);
}

std::vector<float> softmax(const std::vector<float> &values)
{
    const size_t n = values.size();
    std::vector<float> out(n);
    if (n == 0)
        return out;
    float m = values[0];
#pragma omp simd reduction(max : m)
    for (size_t i = 1; i < n; ++i)
        m = m < values[i] ? values[i] : m;
    // The largest element becomes exp(0) = 1, so for finite input the sum below is at least 1 and
    // cannot be a zero divisor.
    for (size_t i = 0; i < n; ++i)
        out[i] = std::exp(values[i] - m);
    float sum = 0.0f;
#pragma omp simd reduction(+ : sum)
    for (size_t i = 0; i < n; ++i)
        sum += out[i];
#pragma omp simd
    for (size_t i = 0; i < n; ++i)
        out[i] = out[i] / sum;
    return out;
}

} // namespace tolvera
