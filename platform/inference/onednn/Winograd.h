#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvera::onednn {

// A 3×3 stride-one convolution in the F(6×6, 3×3) Winograd form: each 6×6 block of outputs
// costs 64 multiplications per channel pair instead of 324. Tensors are batch one in the
// blocked layout of 8 or 16 channels (worked on eight at a time in AVX2); one column of zero
// padding is implied at each side, and the rows of padding above and below are given per run,
// so that a band of a larger tensor works too.
//
// oneDNN has no Winograd kernel for AVX2; on such CPUs this one runs the upscalers' 3×3 layers
// in about a third of the time of its direct kernels. On AVX-512 CPUs it runs too: their
// kernels compute at most twice as many lanes at a time, against five times the
// multiplications. The results differ from theirs by up to about one part in 10⁵ of the
// outputs' range: the larger tiles' transforms round a little more than 4×4 ones (36
// multiplications for 16 outputs), which were a fifth slower. fp32 only.
class WinogradConvolution
{
public:
    static constexpr int64_t tileSize = 6;   // outputs per tile along each side

    struct PostOp {
        enum Kind { relu, linear, clip, add, mul } kind = linear;
        float alpha = 0;               // relu: the negative slope; linear: the scale; clip: the low end
        float beta = 0;                // linear: the offset; clip: the high end
        const float *operand = nullptr;   // add, mul: a tensor laid out like the output
    };

    // Whether this CPU has the instructions the kernel is written in (AVX2 and FMA).
    static bool available();

    // Weights as the model stores them, outChannels × inChannels × 3 × 3; bias may be null.
    // inChannels must be a multiple of 8; the output's last block of `block` channels may be
    // partly padding, which is written as zeros.
    WinogradConvolution(const float *weights, const float *bias, int64_t outChannels, int64_t inChannels,
                        int64_t block);

    // A dilated convolution is the undilated one on each of its dilation² interleaved grids
    // (every dilation-th row and column from an offset), whose padding is counted in the grid's
    // rows; the tensor's rows and columns must then be whole multiples of the dilation.
    struct Geometry {
        int64_t inputRows = 0;
        int64_t width = 0;
        int64_t padTop = 1;
        int64_t padBottom = 1;
        int64_t dilation = 1;
        // Nearest upsampling by this factor in front of the convolution, read from the smaller
        // tensor itself: each of its pixels stands for upsample × upsample of the rows and width
        // above, which are the upsampled ones and whole multiples of it. Undilated layers only.
        int64_t upsample = 1;
        int64_t outputRows() const { return inputRows + dilation * (padTop + padBottom - 2); }
        // Tile rows of each grid.
        int64_t tileRows() const { return (outputRows() / dilation + tileSize - 1) / tileSize; }
    };

    // Floats of scratch each thread needs.
    size_t scratchFloats() const;

    // The transformed weights are seven times the size of the plain ones: they are made for a
    // run into memory of the caller's (transformedFloats() of it) rather than kept, slice by
    // slice (a group of outputs for one input channel), so that many kernels' slices can be
    // shared out among threads at once.
    size_t transformedFloats() const;
    int64_t weightSlices() const;
    static constexpr int64_t weightSlicesPerTask = 16;   // slices one thread takes at a time
    void transformWeights(float *transformed, int64_t firstSlice, int64_t lastSlice) const;

    // Another kernel's weights to transform while this one runs (the next convolution's), shared
    // out among the threads with the run's own work, so that they need no wait of their own.
    struct WeightsAhead {
        const WinogradConvolution *kernel;   // none: null
        float *transformed;
        // The transform in tasks of weightSlicesPerTask slices, for threads to share.
        int64_t tasks() const;
        void transform(int64_t task) const;
    };

    // Output rows [6·firstTile, 6·lastTile) of each grid (clipped to it), with the post-ops applied
    // in order after the bias. scratch holds scratchFloats() for each of threads.
    void run(const float *transformed, const float *src, float *dst, const Geometry &geometry,
             const std::vector<PostOp> &post, int64_t firstTile, int64_t lastTile, float *scratch, int threads,
             const WeightsAhead &ahead = {}) const;

    // A layer of few tiles (a network's deep layers at low resolution, its dilated ones), or of
    // somewhat more with many outputs, runs whole instead: all its inputs transformed first, in
    // runs of channels, then each group of outputs over every tile, its weights transformed as
    // they are used, so that none are stored and each is read once. Such a layer takes no
    // transformed weights, and one step for all its tiles.
    static int64_t tileCount(const Geometry &geometry);   // of every grid
    // Whether the kernel is faster than a direct one on such a layer: enough tiles, or few
    // that run whole with many weights, and tiles not mostly outside the outputs. A dilated
    // layer with no direct kernel to compare with (only a general matrix one, for a padding
    // wider than the direct kernels reach) pays from fewer tiles.
    static bool pays(const Geometry &geometry, int64_t inChannels, int64_t outChannels, bool directKernel);
    static bool runsWhole(const Geometry &geometry, int64_t inChannels, int64_t outChannels);
    bool runsWhole(const Geometry &geometry) const { return runsWhole(geometry, m_in, m_channels); }
    size_t wholeScratchFloats(const Geometry &geometry, int threads) const;
    void runWhole(const float *src, float *dst, const Geometry &geometry, const std::vector<PostOp> &post,
                  float *scratch, int threads, const WeightsAhead &ahead = {}) const;

    int64_t inChannels() const { return m_in; }
    int64_t outChannels() const { return m_channels; }

private:
    std::vector<float> m_weights;   // outChannels × inChannels × 3 × 3
    std::vector<float> m_bias;   // padded outputs
    int64_t m_out;               // output channels, padded to whole blocks
    int64_t m_in;
    int64_t m_channels;          // output channels
    int64_t m_block;             // channels per block of the tensors' layout
};

} // namespace tolvera::onednn
