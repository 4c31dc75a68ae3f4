#include "Winograd.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>

namespace tolvera::onednn {

namespace {

// Each tile is 6×6 outputs, computed from an 8×8 input patch at 64 positions.
constexpr int64_t tileSize = WinogradConvolution::tileSize;
constexpr int64_t patchSize = tileSize + 2;
constexpr int64_t positions = patchSize * patchSize;
// Tiles handled together by one thread (72 output columns): their products for every
// position, and one run of input channels of their transformed inputs, stay in the core's
// second-level cache.
constexpr int64_t blockTiles = 12;
// Input channels per run: 64 channels of weights for 32 outputs are 8 KiB, which stay in the
// first-level cache while the block's tiles go past them.
constexpr int64_t channelRun = 64;
// Work items per thread a layer is cut into at least, when its tiles allow, so that the dynamic
// schedule can even out the threads; and at most this many parts of a block's outputs.
constexpr int64_t partsPerThread = 3;
constexpr int64_t maximumParts = 8;
// A layer of at most this many tiles runs whole; so does one of up to the second number (64²
// outputs) with many outputs and weights, which is faster whole than cut into blocks whose
// weights are transformed and stored first: IS-Net's 64² layers of 256 → 512 channels take
// 6.9–8.2 ms whole against 11.7–12.6, 1024 → 256 16–22 against 23–27 ms, while 512 → 128
// takes longer whole (7.1 against 5.3), its eight groups of outputs too few for the threads.
constexpr int64_t maximumWholeTiles = 64;
constexpr int64_t maximumWideWholeTiles = 144;
constexpr int64_t wideWholeOutputs = 256;
constexpr int64_t wideWholeWeights = 256 * 256;   // input times output channels
// Input channels per run of weights a whole layer transforms at a time (the run's 64 positions
// for 32 outputs: 256 KiB).
constexpr int64_t wholeRun = 32;
// Below this many output pixels a layer has too few tiles to gain much against a direct
// kernel, and transforming its weights for each run (the deep layers hold most of a network's
// weights) costs more than the tiles save; except one from the second number on that runs
// whole and has many weights. IS-Net's 32² layers of 128 channels and more take about two
// thirds of oneDNN's time there (512 → 512: 7.1–7.4 against 11.3–11.7 ms; dilated by two,
// 512 → 256: 3.1–3.6 against 5.1–6.2 ms); those of 64 channels or fewer, and the 16² ones but
// the largest, take longer than on oneDNN.
constexpr int64_t minimumPixels = 64 * 64;
constexpr int64_t minimumWholePixels = 32 * 32;
constexpr int64_t minimumWholeWeights = 128 * 128;   // input times output channels

#define TOLVERA_AVX2 __attribute__((target("avx2,fma")))

// products[t][o] (+)= Σ_c inputs[t][c] · weights[c][o] for NT tiles and 8·NV output channels,
// every accumulator in a register.
template <int NT, int NV>
TOLVERA_AVX2 inline void multiplyTiles(const float *inputs, int64_t inputStride, const float *weights,
                                       int64_t channels, float *products, int64_t productStride, bool accumulate)
{
    __m256 acc[NT][NV];
#pragma GCC unroll 16
    for (int t = 0; t < NT; ++t)
#pragma GCC unroll 16
        for (int k = 0; k < NV; ++k)
            acc[t][k] = accumulate ? _mm256_loadu_ps(products + t * productStride + 8 * k) : _mm256_setzero_ps();
    for (int64_t c = 0; c < channels; ++c) {
        __m256 w[NV];
#pragma GCC unroll 16
        for (int k = 0; k < NV; ++k)
            w[k] = _mm256_loadu_ps(weights + (c * NV + k) * 8);
#pragma GCC unroll 16
        for (int t = 0; t < NT; ++t) {
            const __m256 x = _mm256_broadcast_ss(inputs + t * inputStride + c);
#pragma GCC unroll 16
            for (int k = 0; k < NV; ++k)
                acc[t][k] = _mm256_fmadd_ps(x, w[k], acc[t][k]);
        }
    }
#pragma GCC unroll 16
    for (int t = 0; t < NT; ++t)
#pragma GCC unroll 16
        for (int k = 0; k < NV; ++k)
            _mm256_storeu_ps(products + t * productStride + 8 * k, acc[t][k]);
}

// products[t] (+)= inputs[t] · weights for a run of tiles: in groups of NT, then the group
// left over.
template <int NT, int NV>
TOLVERA_AVX2 inline void multiplyRange(const float *x, int64_t inputStride, const float *weights, int64_t channels,
                                       float *y, int64_t productStride, int64_t tiles, bool accumulate)
{
    int64_t t = 0;
    for (; t + NT <= tiles; t += NT)
        multiplyTiles<NT, NV>(x + t * inputStride, inputStride, weights, channels, y + t * productStride, productStride,
                              accumulate);
    switch (tiles - t) {
    case 0: break;
#define TOLVERA_REST(R)                                                                                                \
    case R:                                                                                                            \
        if constexpr (R < NT)                                                                                          \
            multiplyTiles<R, NV>(x + t * inputStride, inputStride, weights, channels, y + t * productStride,           \
                                 productStride, accumulate);                                                           \
        break;
        TOLVERA_REST(1)
        TOLVERA_REST(2)
        TOLVERA_REST(3)
        TOLVERA_REST(4)
        TOLVERA_REST(5)
#undef TOLVERA_REST
    }
}

// Every position's products for a block's tiles and one run of input channels, for output
// channels [o0, o1) in groups of 8·NV. inputs are [tile][position][run channel]; products
// [tile][position][output channel].
template <int NT, int NV>
TOLVERA_AVX2 void multiplyBlock(const float *inputs, const float *weights, float *products, int64_t tiles,
                                int64_t in, int64_t out, int64_t o0, int64_t o1, int64_t c0, int64_t run)
{
    constexpr int64_t width = 8 * NV;
    for (int64_t p = 0; p < positions; ++p)
        for (int64_t o = o0; o < o1; o += width)
            multiplyRange<NT, NV>(inputs + p * run, positions * run, weights + p * in * out + o * in + c0 * width, run,
                                  products + p * out + o, positions * out, tiles, c0 > 0);
}

// The same for a whole layer's tiles and one group of output channels, whose weights for the
// run of input channels are [position][run channel][output]: inputs are [position][tile][run
// channel], `in` floats from one tile to the next, products [tile][position][output].
template <int NT, int NV>
TOLVERA_AVX2 void multiplyWhole(const float *inputs, int64_t tileCount, int64_t in, const float *weights, int64_t run,
                                float *products, int64_t tiles, bool accumulate)
{
    constexpr int64_t width = 8 * NV;
    for (int64_t p = 0; p < positions; ++p)
        multiplyRange<NT, NV>(inputs + p * tileCount * in, in, weights + p * run * width, run, products + p * width,
                              positions * width, tiles, accumulate);
}

// Bᵀ d for one line of eight values of d (a column, then a row of the result).
TOLVERA_AVX2 inline void transformInputLine(const __m256 d[8], __m256 r[8])
{
    const __m256 c525 = _mm256_set1_ps(5.25f), c425 = _mm256_set1_ps(4.25f), c125 = _mm256_set1_ps(1.25f),
                 c25 = _mm256_set1_ps(2.5f), c4 = _mm256_set1_ps(4.f), c2 = _mm256_set1_ps(2.f),
                 c05 = _mm256_set1_ps(0.5f), c025 = _mm256_set1_ps(0.25f);
    r[0] = _mm256_fmadd_ps(c525, _mm256_sub_ps(d[4], d[2]), _mm256_sub_ps(d[0], d[6]));
    r[7] = _mm256_fmadd_ps(c525, _mm256_sub_ps(d[3], d[5]), _mm256_sub_ps(d[7], d[1]));
    __m256 a = _mm256_fnmadd_ps(c425, d[4], _mm256_add_ps(d[2], d[6]));
    __m256 b = _mm256_fnmadd_ps(c425, d[3], _mm256_add_ps(d[1], d[5]));
    r[1] = _mm256_add_ps(a, b);
    r[2] = _mm256_sub_ps(a, b);
    a = _mm256_fnmadd_ps(c125, d[4], _mm256_fmadd_ps(c025, d[2], d[6]));
    b = _mm256_fmadd_ps(c2, d[5], _mm256_fnmadd_ps(c25, d[3], _mm256_mul_ps(c05, d[1])));
    r[3] = _mm256_add_ps(a, b);
    r[4] = _mm256_sub_ps(a, b);
    a = _mm256_fmadd_ps(c4, _mm256_fnmadd_ps(c125, d[4], d[2]), d[6]);
    b = _mm256_fmadd_ps(c05, d[5], _mm256_fnmadd_ps(c25, d[3], _mm256_mul_ps(c2, d[1])));
    r[5] = _mm256_add_ps(a, b);
    r[6] = _mm256_sub_ps(a, b);
}

// One of a dilated convolution's interleaved grids: its rows and columns, and where and how
// far apart its pixels are in the tensor, in floats.
struct Grid {
    int64_t rows, columns;
    int64_t offset, rowStride, columnStride;
};

Grid grid(int64_t rows, int64_t width, int64_t dilation, int64_t index, int64_t block)
{
    const int64_t a = index / dilation, b = index % dilation;
    return {rows / dilation, width / dilation, (a * width + b) * block, dilation * width * block, dilation * block};
}

// A grid of the input as it is in memory: before its upsampling.
Grid inputGrid(const WinogradConvolution::Geometry &g, int64_t index, int64_t block)
{
    return grid(g.inputRows / g.upsample, g.width / g.upsample, g.dilation, index, block);
}

// Where channels [8·h, 8·h + 8) start in a blocked tensor of these rows and columns: the
// kernel works on eight channels at a time, which are a whole block or half of one.
int64_t channelsAt(int64_t h, int64_t rows, int64_t width, int64_t block)
{
    return h * 8 / block * rows * width * block + h * 8 % block;
}

// Inputs of tiles [tx0, tx0 + tiles) of tile row ty, for input channels [c0, c0 + run):
// V = Bᵀ d B, with d the 8×8 input patch, written as [tile][position][run channel].
// v's tiles and positions are tileStride and positionStride floats apart. `in` is the grid of
// the tensor in memory, which an upsampled geometry reads each pixel of upsample² times.
template <bool Upsampled>
TOLVERA_AVX2 void transformInputsOf(const float *src, const WinogradConvolution::Geometry &g, const Grid &in,
                                    int64_t block, int64_t c0, int64_t run, int64_t ty, int64_t tx0, int64_t tiles,
                                    float *v, int64_t tileStride, int64_t positionStride)
{
    const int64_t f = Upsampled ? g.upsample : 1;
    const int64_t h = in.rows * f, w = in.columns * f;
    const int64_t y0 = tileSize * ty - g.padTop;
    const __m256 zero = _mm256_setzero_ps();
    for (int64_t cb = 0; cb < run / 8; ++cb) {
        const float *plane = src + channelsAt(c0 / 8 + cb, g.inputRows / f, g.width / f, block) + in.offset;
        for (int64_t t = 0; t < tiles; ++t) {
            const int64_t x0 = tileSize * (tx0 + t) - 1;
            const bool inside = y0 >= 0 && y0 + patchSize <= h && x0 >= 0 && x0 + patchSize <= w;
            // Columns first, into a patch the size of the first-level cache's few lines.
            __m256 columns[patchSize][patchSize];   // [row of Bᵀ d][column]
            for (int j = 0; j < patchSize; ++j) {
                __m256 d[patchSize], r[patchSize];
                const int64_t x = x0 + j;
#pragma GCC unroll 8
                for (int i = 0; i < patchSize; ++i) {
                    const int64_t y = y0 + i;
                    d[i] = inside || (y >= 0 && y < h && x >= 0 && x < w)
                               ? _mm256_loadu_ps(plane + y / f * in.rowStride + x / f * in.columnStride)
                               : zero;
                }
                transformInputLine(d, r);
#pragma GCC unroll 8
                for (int i = 0; i < patchSize; ++i)
                    columns[i][j] = r[i];
            }
            float *out = v + t * tileStride + cb * 8;
            for (int i = 0; i < patchSize; ++i) {
                __m256 r[patchSize];
                transformInputLine(columns[i], r);
#pragma GCC unroll 8
                for (int j = 0; j < patchSize; ++j)
                    _mm256_storeu_ps(out + (i * patchSize + j) * positionStride, r[j]);
            }
        }
    }
}

void transformInputs(const float *src, const WinogradConvolution::Geometry &g, const Grid &in, int64_t block,
                     int64_t c0, int64_t run, int64_t ty, int64_t tx0, int64_t tiles, float *v, int64_t tileStride,
                     int64_t positionStride)
{
    (g.upsample > 1 ? transformInputsOf<true> : transformInputsOf<false>)(src, g, in, block, c0, run, ty, tx0, tiles,
                                                                          v, tileStride, positionStride);
}

TOLVERA_AVX2 inline __m256 applyPostOps(__m256 x, const std::vector<WinogradConvolution::PostOp> &post,
                                        int64_t offset)
{
    using P = WinogradConvolution::PostOp;
    for (const P &q : post) {
        switch (q.kind) {
        case P::relu: {
            const __m256 negative = _mm256_mul_ps(x, _mm256_set1_ps(q.alpha));
            x = _mm256_blendv_ps(x, negative, _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ));
            break;
        }
        case P::linear:
            x = _mm256_fmadd_ps(x, _mm256_set1_ps(q.alpha), _mm256_set1_ps(q.beta));
            break;
        case P::clip:
            x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(q.alpha)), _mm256_set1_ps(q.beta));
            break;
        case P::add:
            x = _mm256_add_ps(x, _mm256_loadu_ps(q.operand + offset));
            break;
        case P::mul:
            x = _mm256_mul_ps(x, _mm256_loadu_ps(q.operand + offset));
            break;
        }
    }
    return x;
}

// Aᵀ m for one line of eight products (a column, then a row of the result).
TOLVERA_AVX2 inline void transformOutputLine(const __m256 m[8], __m256 s[6])
{
    const __m256 a = _mm256_add_ps(m[1], m[2]), b = _mm256_sub_ps(m[1], m[2]);
    const __m256 c = _mm256_add_ps(m[3], m[4]), d = _mm256_sub_ps(m[3], m[4]);
    const __m256 e = _mm256_add_ps(m[5], m[6]), f = _mm256_sub_ps(m[5], m[6]);
    s[0] = _mm256_add_ps(_mm256_add_ps(m[0], a), _mm256_add_ps(c, e));
    s[1] = _mm256_fmadd_ps(_mm256_set1_ps(2.f), d, _mm256_fmadd_ps(_mm256_set1_ps(0.5f), f, b));
    s[2] = _mm256_fmadd_ps(_mm256_set1_ps(4.f), c, _mm256_fmadd_ps(_mm256_set1_ps(0.25f), e, a));
    s[3] = _mm256_fmadd_ps(_mm256_set1_ps(8.f), d, _mm256_fmadd_ps(_mm256_set1_ps(0.125f), f, b));
    s[4] = _mm256_fmadd_ps(_mm256_set1_ps(16.f), c, _mm256_fmadd_ps(_mm256_set1_ps(0.0625f), e, a));
    s[5] = _mm256_add_ps(_mm256_fmadd_ps(_mm256_set1_ps(32.f), d, _mm256_fmadd_ps(_mm256_set1_ps(0.03125f), f, b)),
                         m[7]);
}

// Outputs of the block's tiles: Y = Aᵀ M A, plus the bias, through the post-ops. m holds
// output channels from mo on, stride apart from one position to the next.
TOLVERA_AVX2 void transformOutputs(const float *m, int64_t stride, int64_t mo, const float *bias,
                                   const WinogradConvolution::Geometry &g,
                                   const Grid &grid, int64_t block, int64_t o0, int64_t o1, int64_t channels, int64_t ty,
                                   int64_t tx0, int64_t tiles, const std::vector<WinogradConvolution::PostOp> &post,
                                   float *dst)
{
    // The blocked layout's padding channels stay zero whatever the post-ops make of them.
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const int64_t h = grid.rows, w = grid.columns;
    const int64_t y = tileSize * ty;
    const int64_t rows = std::min(tileSize, h - y);
    // Tiles inner, so that each output row and each post-op operand is read and written
    // along its row, which the hardware prefetcher follows.
    for (int64_t ob = o0 / 8; ob < o1 / 8; ++ob) {
        const int64_t real = channels - ob * 8;   // of these eight, those below this are not padding
        const __m256 kept = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(int(std::max<int64_t>(real, 0))), lane));
        const int64_t plane = channelsAt(ob, g.outputRows(), g.width, block);
        for (int64_t t = 0; t < tiles; ++t) {
            const int64_t x = tileSize * (tx0 + t);
            const int64_t columns = std::min(tileSize, w - x);
            const float *p = m + t * positions * stride + ob * 8 - mo;
            __m256 half[tileSize][patchSize];   // [output row][column of M]
            for (int j = 0; j < patchSize; ++j) {
                __m256 column[patchSize], s[tileSize];
#pragma GCC unroll 8
                for (int i = 0; i < patchSize; ++i)
                    column[i] = _mm256_loadu_ps(p + (i * patchSize + j) * stride);
                transformOutputLine(column, s);
#pragma GCC unroll 6
                for (int a = 0; a < tileSize; ++a)
                    half[a][j] = s[a];
            }
            const __m256 b = _mm256_loadu_ps(bias + ob * 8);
            for (int64_t a = 0; a < rows; ++a) {
                __m256 s[tileSize];
                transformOutputLine(half[a], s);
                const int64_t at = plane + grid.offset + (y + a) * grid.rowStride + x * grid.columnStride;
                for (int64_t k = 0; k < columns; ++k) {
                    const int64_t here = at + k * grid.columnStride;
                    __m256 value = applyPostOps(_mm256_add_ps(s[k], b), post, here);
                    if (real < 8)
                        value = _mm256_and_ps(value, kept);
                    _mm256_storeu_ps(dst + here, value);
                }
            }
        }
    }
}

// Output channels per multiplication: four, two or one vector of them.
int64_t outputGroup(int64_t outChannels)
{
    return outChannels % 32 == 0 ? 32 : outChannels % 16 == 0 ? 16 : 8;
}

} // namespace

bool WinogradConvolution::available()
{
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

WinogradConvolution::WinogradConvolution(const float *weights, const float *bias, int64_t outChannels,
                                         int64_t inChannels, int64_t block)
    : m_weights(weights, weights + outChannels * inChannels * 9), m_out((outChannels + block - 1) / block * block),
      m_in(inChannels), m_channels(outChannels), m_block(block)
{
    // Output channels are padded to whole blocks, as the blocked layout pads them, with zero
    // weights and bias.
    m_bias.assign(size_t(m_out), 0.f);
    if (bias)
        std::copy(bias, bias + outChannels, m_bias.begin());
}

size_t WinogradConvolution::transformedFloats() const
{
    return size_t(positions * m_in * m_out);
}

int64_t WinogradConvolution::weightSlices() const
{
    return m_out / outputGroup(m_out) * m_in;
}

namespace {

// G x for one line of three taps: the eight values a column (then a row) of U is made of.
TOLVERA_AVX2 inline void transformTapLine(__m256 a, __m256 b, __m256 c, __m256 r[8])
{
    const __m256 s = _mm256_add_ps(a, c);
    const __m256 m29 = _mm256_set1_ps(-2.f / 9);
    r[0] = a;
    r[1] = _mm256_mul_ps(m29, _mm256_add_ps(s, b));
    r[2] = _mm256_mul_ps(m29, _mm256_sub_ps(s, b));
    __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(1.f / 90), a, _mm256_mul_ps(_mm256_set1_ps(2.f / 45), c));
    __m256 q = _mm256_mul_ps(_mm256_set1_ps(1.f / 45), b);
    r[3] = _mm256_add_ps(p, q);
    r[4] = _mm256_sub_ps(p, q);
    p = _mm256_fmadd_ps(_mm256_set1_ps(32.f / 45), a, _mm256_mul_ps(_mm256_set1_ps(8.f / 45), c));
    q = _mm256_mul_ps(_mm256_set1_ps(16.f / 45), b);
    r[5] = _mm256_add_ps(p, q);
    r[6] = _mm256_sub_ps(p, q);
    r[7] = c;
}

// U = G g Gᵀ for eight output channels [o0, o0 + 8) and input channel c, in floats, whose
// rounding is a hundredth of what the tiles' own transforms add; positions are stride apart.
TOLVERA_AVX2 void transformTaps(const float *weights, int64_t channels, int64_t in, int64_t o0, int64_t c, float *at,
                                int64_t stride)
{
    // The nine taps of the eight channels, one channel's first eight to a register and then
    // transposed; padding channels have none.
    __m256 row[8];
    float last[8];
    for (int64_t lane = 0; lane < 8; ++lane) {
        const bool real = o0 + lane < channels;
        const float *g = weights + ((o0 + lane) * in + c) * 9;
        row[lane] = real ? _mm256_loadu_ps(g) : _mm256_setzero_ps();
        last[lane] = real ? g[8] : 0.f;
    }
    __m256 t[8], g[9];
    for (int k = 0; k < 8; k += 2) {
        t[k] = _mm256_unpacklo_ps(row[k], row[k + 1]);
        t[k + 1] = _mm256_unpackhi_ps(row[k], row[k + 1]);
    }
    __m256 u[8];
    for (int k = 0; k < 8; k += 4) {
        u[k] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(1, 0, 1, 0));
        u[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(3, 2, 3, 2));
        u[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(1, 0, 1, 0));
        u[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int k = 0; k < 4; ++k) {
        g[k] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x20);
        g[k + 4] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x31);
    }
    g[8] = _mm256_loadu_ps(last);
    __m256 columns[3][8];   // [tap column][row of G g]
    for (int l = 0; l < 3; ++l)
        transformTapLine(g[l], g[3 + l], g[6 + l], columns[l]);
    for (int i = 0; i < patchSize; ++i) {
        __m256 r[8];
        transformTapLine(columns[0][i], columns[1][i], columns[2][i], r);
        for (int j = 0; j < patchSize; ++j)
            _mm256_storeu_ps(at + (i * patchSize + j) * stride, r[j]);
    }
}

} // namespace

void WinogradConvolution::transformWeights(float *u, int64_t first, int64_t last) const
{
    // Each position's weights in slices of the output channels one multiplication covers;
    // slice by slice (a group of outputs for one input channel), in the order of their memory.
    const int64_t width = outputGroup(m_out);
    for (int64_t slice = first; slice < last; ++slice) {
        const int64_t group = slice / m_in, c = slice % m_in;
        for (int64_t k = 0; k < width; k += 8)
            transformTaps(m_weights.data(), m_channels, m_in, group * width + k, c,
                          u + group * width * m_in + c * width + k, m_in * m_out);
    }
}

size_t WinogradConvolution::scratchFloats() const
{
    // Rounded to whole cache lines, so that threads never share one.
    return size_t((positions * blockTiles * (std::min(channelRun, m_in) + m_out) + 15) / 16 * 16);
}

void WinogradConvolution::run(const float *u, const float *src, float *dst, const Geometry &geometry,
                              const std::vector<PostOp> &post, int64_t firstTile, int64_t lastTile, float *scratch,
                              int threads, const WeightsAhead &ahead) const
{
    const int64_t d = geometry.dilation, grids = d * d;
    const int64_t tilesX = (geometry.width / d + tileSize - 1) / tileSize;
    // Blocks of even size along the row: a short last block would stream all the weights for a
    // tile or two.
    const int64_t blocksX = (tilesX + blockTiles - 1) / blockTiles;
    lastTile = std::min(lastTile, geometry.tileRows());
    const size_t perThread = scratchFloats();
    const int64_t width = outputGroup(m_out);
    // A small layer has fewer blocks than there are threads: each block's outputs are then
    // shared out in parts, each part transforming the block's inputs again (a few per cent of
    // its work) and reading only its own share of the weights.
    const int64_t blocks = std::max<int64_t>(0, lastTile - firstTile) * blocksX * grids;
    const int64_t groups = m_out / width;
    const int64_t parts = std::clamp<int64_t>(blocks > 0 ? (partsPerThread * threads + blocks - 1) / blocks : 1, 1,
                                              std::min(groups, maximumParts));
    const int64_t items = blocks * parts;
    auto multiply = width == 32 ? multiplyBlock<3, 4> : width == 16 ? multiplyBlock<6, 2> : multiplyBlock<6, 1>;
    // The weights ahead come first, so that no thread is left with them at the end.
    const int64_t aheadItems = ahead.tasks();
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int64_t index = 0; index < aheadItems + items; ++index) {
        if (index < aheadItems) {
            ahead.transform(index);
            continue;
        }
        const int64_t item = (index - aheadItems) / parts, part = (index - aheadItems) % parts;
        const int64_t o0 = part * groups / parts * width, o1 = (part + 1) * groups / parts * width;
        const int64_t ty = firstTile + item / (blocksX * grids);
        const int64_t block = item % blocksX, gridIndex = item / blocksX % grids;
        const Grid input = inputGrid(geometry, gridIndex, m_block);
        const Grid output = grid(geometry.outputRows(), geometry.width, d, gridIndex, m_block);
        const int64_t tx0 = block * tilesX / blocksX;
        const int64_t tiles = (block + 1) * tilesX / blocksX - tx0;
        float *m = scratch + size_t(omp_get_thread_num()) * perThread;
        float *v = m + positions * blockTiles * m_out;
        for (int64_t c0 = 0; c0 < m_in; c0 += channelRun) {
            const int64_t run = std::min(channelRun, m_in - c0);
            transformInputs(src, geometry, input, m_block, c0, run, ty, tx0, tiles, v, positions * run, run);
            multiply(v, u, m, tiles, m_in, m_out, o0, o1, c0, run);
        }
        transformOutputs(m, m_out, 0, m_bias.data(), geometry, output, m_block, o0, o1, m_channels, ty, tx0, tiles, post,
                         dst);
    }
}

int64_t WinogradConvolution::WeightsAhead::tasks() const
{
    return kernel ? (kernel->weightSlices() + weightSlicesPerTask - 1) / weightSlicesPerTask : 0;
}

void WinogradConvolution::WeightsAhead::transform(int64_t task) const
{
    const int64_t first = task * weightSlicesPerTask;
    kernel->transformWeights(transformed, first, std::min(kernel->weightSlices(), first + weightSlicesPerTask));
}

int64_t WinogradConvolution::tileCount(const Geometry &g)
{
    const int64_t d = g.dilation;
    return d * d * g.tileRows() * ((g.width / d + tileSize - 1) / tileSize);
}

namespace {

size_t cacheLines(int64_t floats)
{
    return size_t((floats + 15) / 16 * 16);
}

} // namespace

bool WinogradConvolution::pays(const Geometry &geometry, int64_t inChannels, int64_t outChannels, bool directKernel)
{
    const int64_t pixels = geometry.outputRows() * geometry.width;
    if ((geometry.dilation == 1 || directKernel) && pixels < minimumPixels &&
        (pixels < minimumWholePixels || inChannels * outChannels < minimumWholeWeights ||
         !runsWhole(geometry, inChannels, outChannels)))
        return false;
    // A grid much smaller than a tile computes mostly outputs that are not there.
    return tileCount(geometry) * positions * 2 <= pixels * 9;
}

bool WinogradConvolution::runsWhole(const Geometry &geometry, int64_t inChannels, int64_t outChannels)
{
    const int64_t tiles = tileCount(geometry);
    return tiles <= maximumWholeTiles || (tiles <= maximumWideWholeTiles && outChannels >= wideWholeOutputs &&
                                          inChannels * outChannels >= wideWholeWeights);
}

size_t WinogradConvolution::wholeScratchFloats(const Geometry &geometry, int threads) const
{
    // The transformed inputs, shared; per thread a run of weights and its group's products.
    const int64_t tiles = tileCount(geometry);
    const int64_t chunks = (m_in + wholeRun - 1) / wholeRun;
    return cacheLines(chunks * positions * tiles * wholeRun) +
           size_t(threads) * cacheLines(positions * 32 * (wholeRun + tiles));
}

void WinogradConvolution::runWhole(const float *src, float *dst, const Geometry &geometry,
                                   const std::vector<PostOp> &post, float *scratch, int threads,
                                   const WeightsAhead &ahead) const
{
    const int64_t d = geometry.dilation;
    const int64_t tilesX = (geometry.width / d + tileSize - 1) / tileSize, tileRows = geometry.tileRows();
    const int64_t rows = d * d * tileRows, tiles = rows * tilesX;   // tile rows of every grid
    // Narrower groups when there are few, so that every thread has some; past that, rows are
    // shared out too, each part transforming its group's weights again.
    int64_t width = outputGroup(m_out);
    if (width == 32 && m_out / width < 2 * threads)
        width = 16;
    const int64_t groups = m_out / width;
    const int64_t rowParts = std::clamp<int64_t>((2 * threads + groups - 1) / groups, 1, rows);
    // The inputs in runs of channels, each run's positions and tiles contiguous, so that the
    // multiplication reads them as one stream.
    const int64_t chunks = (m_in + wholeRun - 1) / wholeRun, chunkFloats = positions * tiles * wholeRun;
    float *v = scratch;   // [run of input channels][position][tile][channel of the run]
    float *own = scratch + cacheLines(chunks * chunkFloats);
    const size_t perThread = cacheLines(positions * 32 * (wholeRun + tiles));
    auto multiply = width == 32 ? multiplyWhole<3, 4> : width == 16 ? multiplyWhole<6, 2> : multiplyWhole<6, 1>;
    const int64_t aheadItems = ahead.tasks();
#pragma omp parallel num_threads(threads)
    {
#pragma omp for schedule(dynamic, 1)
        for (int64_t index = 0; index < aheadItems + rows * chunks; ++index) {
            if (index < aheadItems) {
                ahead.transform(index);
                continue;
            }
            const int64_t item = index - aheadItems;
            const int64_t r = item / chunks, chunk = item % chunks, c0 = chunk * wholeRun;
            transformInputs(src, geometry, inputGrid(geometry, r / tileRows, m_block), m_block, c0,
                            std::min(wholeRun, m_in - c0), r % tileRows, 0, tilesX,
                            v + chunk * chunkFloats + r * tilesX * wholeRun, wholeRun, tiles * wholeRun);
        }
#pragma omp for schedule(dynamic, 1)
        for (int64_t item = 0; item < groups * rowParts; ++item) {
            const int64_t o0 = item / rowParts * width, part = item % rowParts;
            const int64_t r0 = part * rows / rowParts, r1 = (part + 1) * rows / rowParts;
            float *u = own + size_t(omp_get_thread_num()) * perThread;   // [position][run channel][output]
            float *m = u + positions * wholeRun * 32;                     // [tile][position][output]
            for (int64_t c0 = 0; c0 < m_in; c0 += wholeRun) {
                const int64_t run = std::min(wholeRun, m_in - c0);
                for (int64_t c = 0; c < run; ++c)
                    for (int64_t k = 0; k < width; k += 8)
                        transformTaps(m_weights.data(), m_channels, m_in, o0 + k, c0 + c, u + c * width + k,
                                      run * width);
                multiply(v + c0 / wholeRun * chunkFloats + r0 * tilesX * wholeRun, tiles, wholeRun, u, run, m,
                         (r1 - r0) * tilesX, c0 > 0);
            }
            for (int64_t r = r0; r < r1; ++r)
                transformOutputs(m + (r - r0) * tilesX * positions * width, width, o0, m_bias.data(), geometry,
                                 grid(geometry.outputRows(), geometry.width, d, r / tileRows, m_block), m_block, o0,
                                 o0 + width, m_channels, r % tileRows, 0, tilesX, post, dst);
        }
    }
}

} // namespace tolvera::onednn
