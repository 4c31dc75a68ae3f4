#include "Winograd.h"

#include <immintrin.h>
#include <omp.h>

#include <algorithm>

namespace tolvera::onednn {

namespace {

// Tiles handled together by one thread: their transformed inputs (16 × tiles × channels)
// and products stay in the core's second-level cache.
constexpr int64_t blockTiles = 32;
// Input channels per pass over a block's tiles: 64 channels of weights for 32 outputs are 8 KiB.
constexpr int64_t channelRun = 64;
// How far ahead the input transform asks for its input.
constexpr int64_t prefetchTiles = 8;

#define TOLVERA_AVX2 __attribute__((target("avx2,fma")))

// products[t][o] = Σ_c inputs[t][c] · weights[c][o] for NT tiles and 8·NV output channels,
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

// One position's products for all tiles of a block: for each group of 8·NV output channels
// and each run of input channels whose weights stay in the first-level cache, the tiles in
// groups of NT, then the group left over.
template <int NT, int NV>
TOLVERA_AVX2 void multiplyBlock(const float *inputs, const float *weights, float *products, int64_t tiles,
                                int64_t in, int64_t out)
{
    constexpr int64_t width = 8 * NV;
    const int64_t inputStride = 16 * in, productStride = 16 * out;
    for (int64_t o = 0; o < out; o += width) {
        const float *slice = weights + o * in;
        for (int64_t c = 0; c < in; c += channelRun) {
            const int64_t run = std::min(channelRun, in - c);
            const bool accumulate = c > 0;
            int64_t t = 0;
            for (; t + NT <= tiles; t += NT)
                multiplyTiles<NT, NV>(inputs + t * inputStride + c, inputStride, slice + c * width, run,
                                      products + t * productStride + o, productStride, accumulate);
            switch (tiles - t) {
            case 0: break;
#define TOLVERA_REST(R)                                                                                                \
    case R:                                                                                                            \
        if constexpr (R < NT)                                                                                          \
            multiplyTiles<R, NV>(inputs + t * inputStride + c, inputStride, slice + c * width, run,                    \
                                 products + t * productStride + o, productStride, accumulate);                         \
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
}

// Bᵀ d row by row: row i is input row rowPair[i][0] plus rowSign[i] times row rowPair[i][1].
constexpr int rowPair[4][2] = {{0, 2}, {1, 2}, {2, 1}, {1, 3}};
constexpr float rowSign[4] = {-1, 1, -1, -1};

// One row r of Bᵀ d from its two input rows (four pixels of 8 channels each), times B: the
// four positions it gives, a channel stride apart.
TOLVERA_AVX2 inline void storeInputRow(float *out, int64_t stride, const float *a, const float *b, float sign)
{
    const __m256 s = _mm256_set1_ps(sign);
    __m256 r[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j)
        r[j] = _mm256_fmadd_ps(_mm256_loadu_ps(b + 8 * j), s, _mm256_loadu_ps(a + 8 * j));
    _mm256_storeu_ps(out, _mm256_sub_ps(r[0], r[2]));
    _mm256_storeu_ps(out + stride, _mm256_add_ps(r[1], r[2]));
    _mm256_storeu_ps(out + 2 * stride, _mm256_sub_ps(r[2], r[1]));
    _mm256_storeu_ps(out + 3 * stride, _mm256_sub_ps(r[1], r[3]));
}

// Inputs of tiles [tx0, tx0 + tiles) of tile row ty, for every channel block:
// V = Bᵀ d B, with d the 4×4 input patch, written as [position][tile][channel].
TOLVERA_AVX2 void transformInputs(const float *src, const WinogradConvolution::Geometry &g, int64_t in,
                                  int64_t ty, int64_t tx0, int64_t tiles, float *v)
{
    const int64_t h = g.inputRows, w = g.width;
    const int64_t y0 = 2 * ty - g.padTop;
    const __m256 zero = _mm256_setzero_ps();
    for (int64_t cb = 0; cb < in / 8; ++cb) {
        const float *plane = src + cb * h * w * 8;
        for (int64_t t = 0; t < tiles; ++t) {
            const int64_t x0 = 2 * (tx0 + t) - 1;
            // Each tile reads two new columns; asking for those of a tile further on, or of the
            // next channel block, hides the memory's latency where the rows run out.
            {
                const int64_t ahead = t + prefetchTiles;
                const int64_t nextBlock = cb + ahead / tiles;
                const int64_t x = std::min(w - 2, std::max<int64_t>(0, 2 * (tx0 + ahead % tiles) + 1));
                if (nextBlock < in / 8)
                    for (int64_t i = 0; i < 4; ++i) {
                        const int64_t y = std::min(h - 1, std::max<int64_t>(0, y0 + i));
                        const float *at = src + ((nextBlock * h + y) * w + x) * 8;
                        _mm_prefetch(reinterpret_cast<const char *>(at), _MM_HINT_T0);
                        _mm_prefetch(reinterpret_cast<const char *>(at + 8), _MM_HINT_T0);
                    }
            }
            float *out = v + t * 16 * in + cb * 8;
            // One row of Bᵀ d at a time, from the two input rows it combines, keeps every
            // value in a register.
            if (y0 >= 0 && y0 + 3 < h && x0 >= 0 && x0 + 3 < w) {
                const float *p = plane + (y0 * w + x0) * 8;
                for (int i = 0; i < 4; ++i)
                    storeInputRow(out + 4 * i * in, in, p + rowPair[i][0] * w * 8, p + rowPair[i][1] * w * 8,
                                  rowSign[i]);
            } else {
                alignas(32) float patch[4][4][8];
                for (int i = 0; i < 4; ++i)
                    for (int j = 0; j < 4; ++j) {
                        const int64_t y = y0 + i, x = x0 + j;
                        _mm256_store_ps(patch[i][j], y >= 0 && y < h && x >= 0 && x < w
                                                         ? _mm256_loadu_ps(plane + (y * w + x) * 8)
                                                         : zero);
                    }
                for (int i = 0; i < 4; ++i)
                    storeInputRow(out + 4 * i * in, in, patch[rowPair[i][0]][0], patch[rowPair[i][1]][0], rowSign[i]);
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

// Outputs of the block's tiles: Y = Aᵀ M A, plus the bias, through the post-ops.
TOLVERA_AVX2 void transformOutputs(const float *m, const float *bias, const WinogradConvolution::Geometry &g,
                                   int64_t out, int64_t ty, int64_t tx0, int64_t tiles,
                                   const std::vector<WinogradConvolution::PostOp> &post, float *dst)
{
    const int64_t h = g.outputRows(), w = g.width;
    const int64_t position = out;
    const int64_t y = 2 * ty;
    const bool secondRow = y + 1 < h;
    for (int64_t t = 0; t < tiles; ++t) {
        const int64_t x = 2 * (tx0 + t);
        const bool secondColumn = x + 1 < w;
        for (int64_t ob = 0; ob < out / 8; ++ob) {
            const float *p = m + t * 16 * out + ob * 8;
            __m256 s[2][4];
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) {
                const __m256 m0 = _mm256_loadu_ps(p + j * position);
                const __m256 m1 = _mm256_loadu_ps(p + (4 + j) * position);
                const __m256 m2 = _mm256_loadu_ps(p + (8 + j) * position);
                const __m256 m3 = _mm256_loadu_ps(p + (12 + j) * position);
                s[0][j] = _mm256_add_ps(_mm256_add_ps(m0, m1), m2);
                s[1][j] = _mm256_sub_ps(_mm256_sub_ps(m1, m2), m3);
            }
            const __m256 b = _mm256_loadu_ps(bias + ob * 8);
            for (int a = 0; a < (secondRow ? 2 : 1); ++a) {
                const int64_t at = ((ob * h + y + a) * w + x) * 8;
                const __m256 left = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s[a][0], s[a][1]), s[a][2]), b);
                _mm256_storeu_ps(dst + at, applyPostOps(left, post, at));
                if (secondColumn) {
                    const __m256 right = _mm256_add_ps(_mm256_sub_ps(_mm256_sub_ps(s[a][1], s[a][2]), s[a][3]), b);
                    _mm256_storeu_ps(dst + at + 8, applyPostOps(right, post, at + 8));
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
    : m_u(size_t(16 * inChannels * outChannels)), m_bias(size_t(outChannels), 0.f), m_out(outChannels),
      m_in(inChannels)
{
    // U = G g Gᵀ, in double so that the transform adds no rounding of its own.
    const double G[4][3] = {{1, 0, 0}, {0.5, 0.5, 0.5}, {0.5, -0.5, 0.5}, {0, 0, 1}};
    // Each position's weights in slices of the output channels one multiplication covers.
    const int64_t width = outputGroup(outChannels);
    // Large layers on every thread; for small ones waking the team costs more than it saves.
#pragma omp parallel for if (outChannels * inChannels >= 16384)
    for (int64_t o = 0; o < outChannels; ++o)
        for (int64_t c = 0; c < inChannels; ++c) {
            const float *g = weights + (o * inChannels + c) * 9;
            double gt[4][3];
            for (int i = 0; i < 4; ++i)
                for (int k = 0; k < 3; ++k)
                    gt[i][k] = G[i][0] * g[k] + G[i][1] * g[3 + k] + G[i][2] * g[6 + k];
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    const double u = gt[i][0] * G[j][0] + gt[i][1] * G[j][1] + gt[i][2] * G[j][2];
                    m_u[size_t((4 * i + j) * inChannels * outChannels + o / width * width * inChannels + c * width + o % width)] =
                        float(u);
                }
        }
    if (bias)
        std::copy(bias, bias + outChannels, m_bias.begin());
}

size_t WinogradConvolution::scratchFloats() const
{
    // Rounded to whole cache lines, so that threads never share one.
    return size_t((16 * blockTiles * (m_in + m_out) + 15) / 16 * 16);
}

void WinogradConvolution::run(const float *src, float *dst, const Geometry &geometry, const std::vector<PostOp> &post,
                              int64_t firstTile, int64_t lastTile, float *scratch, int threads) const
{
    const int64_t tilesX = (geometry.width + 1) / 2;
    const int64_t blocksX = (tilesX + blockTiles - 1) / blockTiles;
    lastTile = std::min(lastTile, geometry.tileRows());
    const int64_t items = std::max<int64_t>(0, lastTile - firstTile) * blocksX;
    const size_t perThread = scratchFloats();
    const int64_t width = outputGroup(m_out);
    auto multiply = width == 32 ? multiplyBlock<3, 4> : width == 16 ? multiplyBlock<6, 2> : multiplyBlock<6, 1>;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (int64_t item = 0; item < items; ++item) {
        const int64_t ty = firstTile + item / blocksX;
        const int64_t tx0 = item % blocksX * blockTiles;
        const int64_t tiles = std::min(blockTiles, tilesX - tx0);
        float *v = scratch + size_t(omp_get_thread_num()) * perThread;
        float *m = v + 16 * blockTiles * m_in;
        transformInputs(src, geometry, m_in, ty, tx0, tiles, v);
        for (int p = 0; p < 16; ++p)
            multiply(v + p * m_in, m_u.data() + p * m_in * m_out, m + p * m_out, tiles, m_in, m_out);
        transformOutputs(m, m_bias.data(), geometry, m_out, ty, tx0, tiles, post, dst);
    }
}

} // namespace tolvera::onednn
