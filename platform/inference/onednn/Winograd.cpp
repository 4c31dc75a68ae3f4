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

// Every position's products for a block's tiles and one run of input channels: for each
// position and group of 8·NV output channels, the tiles in groups of NT, then the group left
// over. inputs are [tile][position][run channel]; products [tile][position][output channel].
template <int NT, int NV>
TOLVERA_AVX2 void multiplyBlock(const float *inputs, const float *weights, float *products, int64_t tiles,
                                int64_t in, int64_t out, int64_t c0, int64_t run)
{
    constexpr int64_t width = 8 * NV;
    const int64_t inputStride = positions * run, productStride = positions * out;
    const bool accumulate = c0 > 0;
    for (int64_t p = 0; p < positions; ++p)
        for (int64_t o = 0; o < out; o += width) {
            const float *slice = weights + p * in * out + o * in + c0 * width;
            const float *x = inputs + p * run;
            float *y = products + p * out + o;
            int64_t t = 0;
            for (; t + NT <= tiles; t += NT)
                multiplyTiles<NT, NV>(x + t * inputStride, inputStride, slice, run, y + t * productStride,
                                      productStride, accumulate);
            switch (tiles - t) {
            case 0: break;
#define TOLVERA_REST(R)                                                                                                \
    case R:                                                                                                            \
        if constexpr (R < NT)                                                                                          \
            multiplyTiles<R, NV>(x + t * inputStride, inputStride, slice, run, y + t * productStride, productStride,   \
                                 accumulate);                                                                          \
        break;
                TOLVERA_REST(1)
                TOLVERA_REST(2)
                TOLVERA_REST(3)
                TOLVERA_REST(4)
                TOLVERA_REST(5)
#undef TOLVERA_REST
            }
        }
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

// Inputs of tiles [tx0, tx0 + tiles) of tile row ty, for input channels [c0, c0 + run):
// V = Bᵀ d B, with d the 6×6 input patch, written as [tile][position][run channel].
TOLVERA_AVX2 void transformInputs(const float *src, const WinogradConvolution::Geometry &g, int64_t c0,
                                  int64_t run, int64_t ty, int64_t tx0, int64_t tiles, float *v)
{
    const int64_t h = g.inputRows, w = g.width;
    const int64_t y0 = tileSize * ty - g.padTop;
    const __m256 zero = _mm256_setzero_ps();
    for (int64_t cb = 0; cb < run / 8; ++cb) {
        const float *plane = src + (c0 / 8 + cb) * h * w * 8;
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
                    d[i] = inside || (y >= 0 && y < h && x >= 0 && x < w) ? _mm256_loadu_ps(plane + (y * w + x) * 8)
                                                                           : zero;
                }
                transformInputLine(d, r);
#pragma GCC unroll 8
                for (int i = 0; i < patchSize; ++i)
                    columns[i][j] = r[i];
            }
            float *out = v + t * positions * run + cb * 8;
            for (int i = 0; i < patchSize; ++i) {
                __m256 r[patchSize];
                transformInputLine(columns[i], r);
#pragma GCC unroll 8
                for (int j = 0; j < patchSize; ++j)
                    _mm256_storeu_ps(out + (i * patchSize + j) * run, r[j]);
            }
        }
    }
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

// Outputs of the block's tiles: Y = Aᵀ M A, plus the bias, through the post-ops.
TOLVERA_AVX2 void transformOutputs(const float *m, const float *bias, const WinogradConvolution::Geometry &g,
                                   int64_t out, int64_t channels, int64_t ty, int64_t tx0, int64_t tiles,
                                   const std::vector<WinogradConvolution::PostOp> &post, float *dst)
{
    // The blocked layout's padding channels stay zero whatever the post-ops make of them.
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 lastBlock = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(int(channels % 8)), lane));
    const bool padded = channels % 8 != 0;
    const int64_t h = g.outputRows(), w = g.width;
    const int64_t y = tileSize * ty;
    const int64_t rows = std::min(tileSize, h - y);
    // Tiles inner, so that each output row and each post-op operand is read and written
    // along its row, which the hardware prefetcher follows.
    for (int64_t ob = 0; ob < out / 8; ++ob) {
        for (int64_t t = 0; t < tiles; ++t) {
            const int64_t x = tileSize * (tx0 + t);
            const int64_t columns = std::min(tileSize, w - x);
            const float *p = m + t * positions * out + ob * 8;
            __m256 half[tileSize][patchSize];   // [output row][column of M]
            for (int j = 0; j < patchSize; ++j) {
                __m256 column[patchSize], s[tileSize];
#pragma GCC unroll 8
                for (int i = 0; i < patchSize; ++i)
                    column[i] = _mm256_loadu_ps(p + (i * patchSize + j) * out);
                transformOutputLine(column, s);
#pragma GCC unroll 6
                for (int a = 0; a < tileSize; ++a)
                    half[a][j] = s[a];
            }
            const __m256 b = _mm256_loadu_ps(bias + ob * 8);
            for (int64_t a = 0; a < rows; ++a) {
                __m256 s[tileSize];
                transformOutputLine(half[a], s);
                const int64_t at = ((ob * h + y + a) * w + x) * 8;
                for (int64_t k = 0; k < columns; ++k) {
                    __m256 value = applyPostOps(_mm256_add_ps(s[k], b), post, at + 8 * k);
                    if (padded && ob == out / 8 - 1)
                        value = _mm256_and_ps(value, lastBlock);
                    _mm256_storeu_ps(dst + at + 8 * k, value);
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
                                         int64_t inChannels)
    : m_weights(weights, weights + outChannels * inChannels * 9), m_out((outChannels + 7) / 8 * 8), m_in(inChannels),
      m_channels(outChannels)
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

void WinogradConvolution::transformWeights(float *u, int64_t first, int64_t last) const
{
    // U = G g Gᵀ, in double so that the transform adds no rounding of its own.
    const double G[patchSize][3] = {{1, 0, 0},
                                    {-2.0 / 9, -2.0 / 9, -2.0 / 9},
                                    {-2.0 / 9, 2.0 / 9, -2.0 / 9},
                                    {1.0 / 90, 1.0 / 45, 2.0 / 45},
                                    {1.0 / 90, -1.0 / 45, 2.0 / 45},
                                    {32.0 / 45, 16.0 / 45, 8.0 / 45},
                                    {32.0 / 45, -16.0 / 45, 8.0 / 45},
                                    {0, 0, 1}};
    // Each position's weights in slices of the output channels one multiplication covers;
    // slice by slice (a group of outputs for one input channel), in the order of their memory.
    const int64_t width = outputGroup(m_out);
    const int64_t in = m_in, out = m_out;
    for (int64_t slice = first; slice < last; ++slice) {
        const int64_t group = slice / in, c = slice % in;
        for (int64_t k = 0; k < width; ++k) {
            const int64_t o = group * width + k;
            float *at = u + group * width * in + c * width + k;
            if (o >= m_channels) {
                for (int64_t p = 0; p < positions; ++p)
                    at[p * in * out] = 0.f;
                continue;
            }
            const float *g = m_weights.data() + (o * in + c) * 9;
            double gt[patchSize][3];
            for (int i = 0; i < patchSize; ++i)
                for (int l = 0; l < 3; ++l)
                    gt[i][l] = G[i][0] * g[l] + G[i][1] * g[3 + l] + G[i][2] * g[6 + l];
            for (int i = 0; i < patchSize; ++i)
                for (int j = 0; j < patchSize; ++j)
                    at[(i * patchSize + j) * in * out] = float(gt[i][0] * G[j][0] + gt[i][1] * G[j][1] + gt[i][2] * G[j][2]);
        }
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
    const int64_t tilesX = (geometry.width + tileSize - 1) / tileSize;
    // Blocks of even size along the row: a short last block would stream all the weights for a
    // tile or two.
    const int64_t blocksX = (tilesX + blockTiles - 1) / blockTiles;
    lastTile = std::min(lastTile, geometry.tileRows());
    const int64_t items = std::max<int64_t>(0, lastTile - firstTile) * blocksX;
    const size_t perThread = scratchFloats();
    const int64_t width = outputGroup(m_out);
    auto multiply = width == 32 ? multiplyBlock<3, 4> : width == 16 ? multiplyBlock<6, 2> : multiplyBlock<6, 1>;
    // The weights ahead come first, in runs of a few slices, so that no thread is left with them
    // at the end.
    constexpr int64_t per = weightSlicesPerTask;
    const int64_t aheadSlices = ahead.kernel ? ahead.kernel->weightSlices() : 0;
    const int64_t aheadItems = (aheadSlices + per - 1) / per;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int64_t index = 0; index < aheadItems + items; ++index) {
        if (index < aheadItems) {
            ahead.kernel->transformWeights(ahead.transformed, per * index, std::min(aheadSlices, per * index + per));
            continue;
        }
        const int64_t item = index - aheadItems;
        const int64_t ty = firstTile + item / blocksX;
        const int64_t block = item % blocksX;
        const int64_t tx0 = block * tilesX / blocksX;
        const int64_t tiles = (block + 1) * tilesX / blocksX - tx0;
        float *m = scratch + size_t(omp_get_thread_num()) * perThread;
        float *v = m + positions * blockTiles * m_out;
        for (int64_t c0 = 0; c0 < m_in; c0 += channelRun) {
            const int64_t run = std::min(channelRun, m_in - c0);
            transformInputs(src, geometry, c0, run, ty, tx0, tiles, v);
            multiply(v, u, m, tiles, m_in, m_out, c0, run);
        }
        transformOutputs(m, m_bias.data(), geometry, m_out, m_channels, ty, tx0, tiles, post, dst);
    }
}

} // namespace tolvera::onednn
