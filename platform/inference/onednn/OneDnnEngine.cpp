#include "OneDnnEngine.h"

#include "OnnxGraph.h"
#include "Winograd.h"
#include "system/FreedMemory.h"

#include <oneapi/dnnl/dnnl.hpp>
#include <omp.h>

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace tolvera::onednn {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

namespace {

// Work per step: a convolution larger than this is cut into row bands or output-channel
// parts, so that a cancellation is noticed within a few tens of milliseconds.
constexpr double stepFlops = 8e9;
// Work that mostly moves memory is cut by the bytes it reads and writes.
constexpr size_t stepBytes = size_t(256) << 20;
// Output-channel parts narrower than this lose more to the kernel's register blocking than
// they gain.
constexpr int64_t minimumPartChannels = 16;
// Tensors of at least this many pixels are kept row by row (NHWC), so that work on them can
// be cut into row bands; smaller ones use the CPU's channel-blocked layout.
constexpr int64_t rowLayoutPixels = int64_t(1) << 20;
// A chain of such large tensors (the upscalers' enlarging tail) is instead run band by band
// through two small blocked buffers: the blocked kernels are about three times faster than the
// row-layout ones there, and the full-size intermediates (a GiB each at 2048²) never exist.
// Each band's largest step stays within this much work, and each value's band within this
// much memory.
constexpr double bandStepFlops = 2 * stepFlops;
constexpr size_t bandBytes = size_t(32) << 20;

enum class Layout { plain, blocked, rows };

struct Value {
    std::vector<int64_t> dims;   // N, C, H, W
    Layout layout = Layout::blocked;
    dt type = dt::f32;
    int root = -1;               // value whose storage holds this one
    int64_t channelOffset = 0;   // where in the root's channels (blocked layout only)
    bool external = false;       // the model's input, supplied by the caller
    bool layoutFixed = false;
    int first = INT_MAX;
    int last = -1;
    size_t offset = 0;           // in the arena, for a root
};

struct PostOp {
    bool binary = false;
    dnnl::algorithm algorithm = dnnl::algorithm::eltwise_linear;
    float alpha = 0;
    float beta = 0;
    int operand = -1;
};

enum class Kind { conv, pool, resample, eltwise, binary, concat, reorder, output, bands };

struct Op {
    Kind kind = Kind::reorder;
    const GraphNode *node = nullptr;
    std::vector<int> inputs;
    int output = -1;
    std::vector<PostOp> post;      // conv: fused post-ops; eltwise: the chain applied in place
    dnnl::algorithm algorithm = dnnl::algorithm::undef;
    int outputIndex = -1;          // Kind::output, Kind::bands: which graph output it writes
    std::vector<Op> chain;         // Kind::bands: the operations run band by band
    // Kind::bands: per band, the output rows it writes and the rows of each value along the
    // chain (its input first) that it computes.
    std::vector<std::pair<int64_t, int64_t>> bandOutputs;
    std::vector<std::vector<std::pair<int64_t, int64_t>>> bandRows;
};

struct Step {
    dnnl::primitive primitive;
    std::unordered_map<int, dnnl::memory> args;
    std::function<void()> call = {};   // instead of a primitive: a kernel of the engine's own
    // For the step timer: the graph operation the step belongs to and the kernel that runs it.
    std::string operation = {};
    std::string kernel = {};
};

bool isGraphOutput(const Graph &g, const std::string &name)
{
    return std::find(g.outputNames.begin(), g.outputNames.end(), name) != g.outputNames.end();
}

// An elementwise operator as post-ops, or nothing when it is not one.
bool elementwise(const Graph &g, const GraphNode &n, std::vector<PostOp> &out)
{
    using a = dnnl::algorithm;
    if (n.op == "Relu") {
        out.push_back({false, a::eltwise_relu, 0.f, 0.f, -1});
    } else if (n.op == "LeakyRelu") {
        out.push_back({false, a::eltwise_relu, n.floatAttribute("alpha", 0.01f), 0.f, -1});
    } else if (n.op == "Sigmoid") {
        out.push_back({false, a::eltwise_logistic, 0.f, 0.f, -1});
    } else if (n.op == "HardSigmoid") {
        const float alpha = n.floatAttribute("alpha", 0.2f);
        const float beta = n.floatAttribute("beta", 0.5f);
        if (alpha != 1.f || beta != 0.f)
            out.push_back({false, a::eltwise_linear, alpha, beta, -1});
        out.push_back({false, a::eltwise_clip, 0.f, 1.f, -1});
    } else if (n.op == "Clip") {
        float lo = n.floatAttribute("min", -INFINITY);
        float hi = n.floatAttribute("max", INFINITY);
        if (n.inputs.size() > 1 && !n.inputs[1].empty())
            lo = float(g.constant(n.inputs[1])->at(0));
        if (n.inputs.size() > 2 && !n.inputs[2].empty())
            hi = float(g.constant(n.inputs[2])->at(0));
        out.push_back({false, a::eltwise_clip, lo, hi, -1});
    } else if ((n.op == "Mul" || n.op == "Add") && g.constant(n.inputs[1])) {
        const float c = float(g.constant(n.inputs[1])->at(0));
        out.push_back({false, a::eltwise_linear, n.op == "Mul" ? c : 1.f, n.op == "Mul" ? 0.f : c, -1});
    } else {
        return false;
    }
    return true;
}

class Engine : public InferenceEngine
{
public:
    Engine(Graph graph, const ModelConfiguration &configuration, bool bf16)
        : m_graph(std::move(graph)), m_engine(dnnl::engine::kind::cpu, 0), m_stream(m_engine),
          m_type(bf16 ? dt::bf16 : dt::f32)
    {
        m_threads = std::max(1, configuration.threadCount);
        const auto isa = dnnl::get_effective_cpu_isa();
        m_block = (isa == dnnl::cpu_isa::avx512_core || isa == dnnl::cpu_isa::avx512_core_vnni ||
                   isa == dnnl::cpu_isa::avx512_core_bf16 || isa == dnnl::cpu_isa::avx512_core_amx)
                      ? 16
                      : 8;
        // TOLVERA_CHANNEL_BLOCK=8|16 chooses the blocked layout's channel block instead of the
        // CPU: 16 on an AVX2 machine plans as on an AVX-512 one (oneDNN's layers on its slow
        // generic kernels), 8 on an AVX-512 machine runs oneDNN's AVX2 kernels.
        const std::string block = std::getenv("TOLVERA_CHANNEL_BLOCK") ? std::getenv("TOLVERA_CHANNEL_BLOCK") : "";
        if (block == "8" || block == "16")
            m_block = std::stoi(block);
        omp_set_num_threads(m_threads);
        // TOLVERA_WINOGRAD=0 leaves every convolution to oneDNN, for comparisons.
        const char *winograd = std::getenv("TOLVERA_WINOGRAD");
        // TOLVERA_PROFILE=1 times every step of every run and prints where the time went.
        const char *profile = std::getenv("TOLVERA_PROFILE");
        m_profile = profile && *profile && std::string(profile) != "0";
        m_winogradAvailable = m_type == dt::f32 && WinogradConvolution::available() &&
                              !(winograd && std::string(winograd) == "0");
        plan();
        placeConcatenations();
        formBandChains();
        chooseLayouts();
        insertConversions();
        allocate();
        build();
        allocateScratchpad();
        // The kernels hold their own reordered weights now; the imported copies would only
        // double the model's resident size.
        m_graph.constants.clear();
        m_graph.nodes.clear();
        m_ops.clear();
    }

    ~Engine() override
    {
        if (m_arena)
            munmap(m_arena, m_arenaSize);
        if (m_scratchpad)
            munmap(m_scratchpad, m_scratchpadSize);
        if (m_transformed)
            munmap(m_transformed, m_transformedSize);
    }

    const char *name() const override { return "onednn"; }
    const char *precision() const override { return m_type == dt::bf16 ? "bf16" : "fp32"; }
    int threads() const override { return m_threads; }

    // Kernels that are oneDNN's reference implementations: correct but far too slow.
    const std::vector<std::string> &referenceKernels() const { return m_reference; }

    std::vector<cv::Mat> run(const cv::Mat &input, const CancellationToken &cancel) override
    {
        const auto &d = m_graph.inputDims;
        if (input.type() != CV_32F || !input.isContinuous() || input.dims != 4 || input.size[0] != d[0] ||
            input.size[1] != d[1] || input.size[2] != d[2] || input.size[3] != d[3])
            throw InferenceError("The input blob does not have the model's shape 1×" + std::to_string(d[1]) + "×" +
                                 std::to_string(d[2]) + "×" + std::to_string(d[3]) + ".");
        if (cancel.isCancelled())
            throw InferenceCancelled();
        omp_set_num_threads(m_threads);
        std::vector<cv::Mat> outputs;
        for (size_t i = 0; i < m_graph.outputNames.size(); ++i) {
            const auto &s = m_graph.shapes.at(m_graph.outputNames[i]);
            const int sizes[4] = {int(s[0]), int(s[1]), int(s[2]), int(s[3])};
            outputs.emplace_back(4, sizes, CV_32F);
            if (m_outputMemory[i])
                m_outputMemory[i].set_data_handle(outputs.back().data);
        }
        for (auto &[view, index] : m_outputViews)
            view.set_data_handle(outputs[size_t(index)].data);
        m_inputMemory.set_data_handle(const_cast<uchar *>(input.data));
        struct Release {
            Engine *engine;
            ~Release() { engine->releaseArena(); }
        } release{this};
        std::vector<double> seconds(m_profile ? m_steps.size() : 0);
        try {
            for (size_t i = 0; i < m_steps.size(); ++i) {
                if (cancel.isCancelled())
                    throw InferenceCancelled();
                const Step &step = m_steps[i];
                const auto start = m_profile ? Clock::now() : Clock::time_point{};
                if (step.call)
                    step.call();
                else
                    step.primitive.execute(m_stream, step.args);
                if (m_profile) {
                    m_stream.wait();
                    seconds[i] = std::chrono::duration<double>(Clock::now() - start).count();
                }
            }
            m_stream.wait();
        } catch (const dnnl::error &e) {
            throw InferenceError(std::string("oneDNN failed to run the model: ") + e.what());
        }
        if (m_profile)
            printProfile(seconds);
        return outputs;
    }

private:
    using Clock = std::chrono::steady_clock;

    // A run's time per operation and kernel (the parts of one operation together), the longest
    // first, then per kernel.
    void printProfile(const std::vector<double> &seconds) const
    {
        std::map<std::pair<std::string, std::string>, std::pair<double, int>> operations;
        std::map<std::string, std::pair<double, int>> kernels;
        double total = 0;
        for (size_t i = 0; i < m_steps.size(); ++i) {
            auto &operation = operations[{m_steps[i].operation, m_steps[i].kernel}];
            operation.first += seconds[i];
            operation.second += 1;
            auto &kernel = kernels[m_steps[i].kernel];
            kernel.first += seconds[i];
            kernel.second += 1;
            total += seconds[i];
        }
        // Sorted by time, each kernel's total above every operation.
        std::vector<std::pair<double, std::string>> lines;
        auto add = [&](double order, const std::pair<double, int> &time, const std::string &kernel,
                       const std::string &operation) {
            char line[80];
            std::snprintf(line, sizeof line, "%9.2f %5.1f %5d  %-24s ", time.first * 1e3, 100 * time.first / total,
                          time.second, kernel.c_str());
            lines.emplace_back(order, line + operation);
        };
        for (const auto &[key, time] : operations)
            add(time.first, time, key.second, key.first);
        for (const auto &[name, time] : kernels)
            add(total + time.first, time, name, "(every step of this kernel)");
        std::sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
        const auto &d = m_graph.inputDims;
        std::fprintf(stderr, "profile: %.2f ms, %zu steps, input %lld×%lld×%lld, %s, %d threads\n", total * 1e3,
                     m_steps.size(), (long long)d[1], (long long)d[2], (long long)d[3], precision(), m_threads);
        std::fprintf(stderr, "profile: %9s %5s %5s  %-24s %s\n", "ms", "%", "steps", "kernel", "operation");
        for (const auto &line : lines)
            std::fprintf(stderr, "profile: %s\n", line.second.c_str());
    }

    // The activation memory is only needed during a run: between runs its pages go back to
    // the system, so that an idle application holds the weights and little else.
    void releaseArena()
    {
        if (m_arena)
            madvise(m_arena, m_arenaSize, MADV_DONTNEED);
        if (m_scratchpad)
            madvise(m_scratchpad, m_scratchpadSize, MADV_DONTNEED);
        if (m_transformed)
            madvise(m_transformed, m_transformedSize, MADV_DONTNEED);
        // oneDNN's threads allocate in heaps of their own.
        releaseFreedMemory();
    }

    // Each primitive gets its scratch memory from the engine: oneDNN's own scratchpad
    // belongs to the thread that created the primitive, and runs come from other threads.
    dnnl::primitive_attr scratchAttribute() const
    {
        dnnl::primitive_attr attr;
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        return attr;
    }

    // Gives the step just pushed its primitive's scratch memory and notes its kernel's name.
    void attach(const dnnl::primitive_desc_base &pd)
    {
        m_steps.back().kernel = pd.impl_info_str();
        const dnnl::memory::desc desc = pd.scratchpad_desc();
        if (desc.get_size() == 0)
            return;
        dnnl::memory memory(desc, m_engine, nullptr);
        m_steps.back().args[DNNL_ARG_SCRATCHPAD] = memory;
        m_scratchpadUsers.push_back(memory);
        reserveScratchpad(desc.get_size());
    }

    static const char *layoutName(Layout layout)
    {
        return layout == Layout::plain ? "plain" : layout == Layout::rows ? "rows" : "blocked";
    }

    // What the step timer calls an operation: the graph node, a convolution's shape, and the
    // size of what it writes.
    std::string operationName(const Op &op) const
    {
        const Value &out = m_values[op.output >= 0 ? op.output : op.inputs[0]];
        std::string name;
        if (op.node) {
            name = op.node->op + " " + op.node->output;
            if (op.kind == Kind::conv) {
                const ConstTensor &w = *m_graph.constant(op.node->inputs[1]);
                name += " " + std::to_string(w.dims[2]) + "×" + std::to_string(w.dims[3]) + " " +
                        std::to_string(w.dims[1]) + "→" + std::to_string(w.dims[0]);
                const int64_t dilation = op.node->intsAttribute("dilations", {1, 1})[0];
                if (dilation > 1)
                    name += " d" + std::to_string(dilation);
            }
        } else if (op.kind == Kind::reorder) {
            name = std::string("reorder ") + layoutName(m_values[op.inputs[0]].layout) + "→" + layoutName(out.layout);
        } else if (op.kind == Kind::output) {
            name = "output " + std::to_string(op.outputIndex);
        } else {
            name = "bands";
        }
        return name + " at " + std::to_string(out.dims[1]) + "×" + std::to_string(out.dims[2]) + "×" +
               std::to_string(out.dims[3]);
    }

    // Names the steps from `first` on that have no name yet.
    void nameSteps(size_t first, const std::string &operation)
    {
        for (size_t i = first; i < m_steps.size(); ++i)
            if (m_steps[i].operation.empty())
                m_steps[i].operation = operation;
    }

    // The scratch memory is one buffer for every step: as large as the largest asks.
    void reserveScratchpad(size_t bytes) { m_scratchpadSize = std::max(m_scratchpadSize, (bytes + 4095) / 4096 * 4096); }

    // One scratch buffer serves every step, since steps run one after another.
    void allocateScratchpad()
    {
        m_transformedSize = ((m_chainWeightFloats + 2 * m_slotFloats) * sizeof(float) + 4095) / 4096 * 4096;
        if (m_transformedSize > 0) {
            void *memory = mmap(nullptr, m_transformedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                                -1, 0);
            if (memory == MAP_FAILED)
                throw InferenceError("The model's scratch memory could not be reserved.");
            madvise(memory, m_transformedSize, MADV_HUGEPAGE);
            m_transformed = static_cast<uint8_t *>(memory);
        }
        if (m_scratchpadSize == 0)
            return;
        void *memory = mmap(nullptr, m_scratchpadSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED)
            throw InferenceError("The model's scratch memory could not be reserved.");
        madvise(memory, m_scratchpadSize, MADV_HUGEPAGE);
        m_scratchpad = static_cast<uint8_t *>(memory);
        for (auto &user : m_scratchpadUsers)
            user.set_data_handle(m_scratchpad);
    }

    int valueOf(const std::string &name)
    {
        const auto it = m_names.find(name);
        if (it == m_names.end())
            throw InferenceError("The tensor \"" + name + "\" is used before it is computed.");
        return it->second;
    }

    int addValue(std::vector<int64_t> dims)
    {
        Value v;
        v.dims = std::move(dims);
        v.root = int(m_values.size());
        v.type = m_type;
        m_values.push_back(v);
        return int(m_values.size()) - 1;
    }

    // Graph nodes to operations: each convolution takes the elementwise chain after it.
    void plan()
    {
        const Graph &g = m_graph;
        std::map<std::string, std::vector<size_t>> consumers;
        for (size_t i = 0; i < g.nodes.size(); ++i)
            for (const auto &in : g.nodes[i].inputs)
                if (!in.empty() && !g.constant(in))
                    consumers[in].push_back(i);

        const int input = addValue(g.inputDims);
        m_values[input].external = true;
        m_values[input].layout = Layout::plain;
        m_values[input].layoutFixed = true;
        m_values[input].type = dt::f32;
        m_names[g.inputName] = input;

        std::vector<bool> absorbed(g.nodes.size(), false);
        std::map<size_t, Op> pending;   // convolutions waiting for the last node of their chain
        for (size_t i = 0; i < g.nodes.size(); ++i) {
            const GraphNode &n = g.nodes[i];
            if (!absorbed[i]) {
                Op op;
                op.node = &n;
                if (n.op == "Conv") {
                    op.kind = Kind::conv;
                    op.inputs = {valueOf(n.inputs[0])};
                    std::string tail = n.output;
                    size_t last = i;
                    std::vector<std::string> operands;
                    const auto &shape = g.shapes.at(n.output);
                    while (!isGraphOutput(g, tail) && consumers[tail].size() == 1) {
                        const size_t next = consumers[tail][0];
                        const GraphNode &m = g.nodes[next];
                        std::vector<PostOp> post;
                        if (elementwise(g, m, post) && m.inputs[0] == tail) {
                        } else if ((m.op == "Add" || m.op == "Mul") && !g.constant(m.inputs[1]) &&
                                   (m.inputs[0] == tail) != (m.inputs[1] == tail) &&
                                   g.shapes.at(m.inputs[0]) == shape && g.shapes.at(m.inputs[1]) == shape) {
                            operands.push_back(m.inputs[0] == tail ? m.inputs[1] : m.inputs[0]);
                            post.push_back({true, m.op == "Add" ? dnnl::algorithm::binary_add : dnnl::algorithm::binary_mul,
                                            0.f, 0.f, -1});
                        } else {
                            break;
                        }
                        op.post.insert(op.post.end(), post.begin(), post.end());
                        absorbed[next] = true;
                        tail = m.output;
                        last = next;
                    }
                    op.output = addValue(g.shapes.at(tail));
                    m_names[tail] = op.output;
                    if (last == i) {
                        m_ops.push_back(std::move(op));
                    } else {
                        m_chainOperands[last] = std::move(operands);
                        pending[last] = std::move(op);
                    }
                    continue;
                }
                op.output = addValue(g.shapes.at(n.output));
                std::vector<PostOp> chain;
                if (elementwise(g, n, chain)) {
                    op.kind = Kind::eltwise;
                    op.post = chain;
                    op.inputs = {valueOf(n.inputs[0])};
                } else if (n.op == "Add" || n.op == "Mul") {
                    op.kind = Kind::binary;
                    op.algorithm = n.op == "Add" ? dnnl::algorithm::binary_add : dnnl::algorithm::binary_mul;
                    op.inputs = {valueOf(n.inputs[0]), valueOf(n.inputs[1])};
                } else if (n.op == "Concat") {
                    op.kind = Kind::concat;
                    for (const auto &in : n.inputs)
                        op.inputs.push_back(valueOf(in));
                } else if (n.op == "MaxPool") {
                    op.kind = Kind::pool;
                    op.inputs = {valueOf(n.inputs[0])};
                } else if (n.op == "Resize" || n.op == "Upsample") {
                    op.kind = Kind::resample;
                    const std::string mode = n.stringAttribute("mode", "nearest");
                    op.algorithm = mode == "nearest" ? dnnl::algorithm::resampling_nearest
                                                     : dnnl::algorithm::resampling_linear;
                    op.inputs = {valueOf(n.inputs[0])};
                } else {
                    throw GraphRefused(n.op);
                }
                m_names[n.output] = op.output;
                m_ops.push_back(std::move(op));
            } else if (pending.count(i)) {
                Op op = std::move(pending[i]);
                pending.erase(i);
                for (const auto &name : m_chainOperands[i])
                    op.inputs.push_back(valueOf(name));
                m_ops.push_back(std::move(op));
            }
        }
        if (!pending.empty())
            throw InferenceError("A fused chain was left incomplete.");
        for (size_t i = 0; i < g.outputNames.size(); ++i) {
            Op op;
            op.kind = Kind::output;
            op.inputs = {valueOf(g.outputNames[i])};
            op.outputIndex = int(i);
            m_ops.push_back(op);
        }
        // Binary post-ops take their operands in order, after the convolution's source.
        for (auto &op : m_ops) {
            if (op.kind != Kind::conv)
                continue;
            size_t k = 1;
            for (auto &p : op.post)
                if (p.binary)
                    p.operand = op.inputs.at(k++);
        }
    }

    // Concatenations on channels are written in place: each input is computed straight into
    // its channel range of the concatenation, which is a dense blocked tensor of its own when
    // batch is one and the range starts at a multiple of the block.
    void placeConcatenations()
    {
        for (auto it = m_ops.rbegin(); it != m_ops.rend(); ++it) {
            Op &op = *it;
            if (op.kind != Kind::concat)
                continue;
            Value &out = m_values[op.output];
            bool aligned = true;
            std::set<int> seen;
            for (int in : op.inputs) {
                const Value &v = m_values[in];
                aligned = aligned && v.dims[1] % m_block == 0 && !v.external && seen.insert(in).second;
            }
            if (!aligned)
                continue;
            // Already placed consecutively by a later concatenation: this one is a view.
            if (out.root == op.output) {
                const Value &first = m_values[op.inputs[0]];
                bool consecutive = first.root != op.inputs[0];
                int64_t at = first.channelOffset;
                for (int in : op.inputs) {
                    const Value &v = m_values[in];
                    consecutive = consecutive && v.root == first.root && v.channelOffset == at;
                    at += v.dims[1];
                }
                if (consecutive) {
                    out.root = first.root;
                    out.channelOffset = first.channelOffset;
                    op.inputs.clear();
                    op.output = -1;
                    continue;
                }
            }
            bool placeable = true;
            int64_t at = out.channelOffset;
            for (int in : op.inputs) {
                const Value &v = m_values[in];
                const bool free = v.root == in && !isAliasTarget(in);
                const bool there = v.root == out.root && v.channelOffset == at;
                placeable = placeable && (free || there);
                at += v.dims[1];
            }
            if (!placeable)
                continue;
            at = out.channelOffset;
            for (int in : op.inputs) {
                m_values[in].root = out.root;
                m_values[in].channelOffset = at;
                at += m_values[in].dims[1];
            }
            op.inputs.clear();
            op.output = -1;
        }
        // Concatenations written in place have nothing left to do.
        m_ops.erase(std::remove_if(m_ops.begin(), m_ops.end(),
                                   [](const Op &op) { return op.kind == Kind::concat && op.output < 0; }),
                    m_ops.end());
        for (auto &v : m_values)
            if (v.root != int(&v - m_values.data())) {
                v.layout = Layout::blocked;
                v.layoutFixed = true;
                m_values[v.root].layout = Layout::blocked;
                m_values[v.root].layoutFixed = true;
            }
    }

    // Whether an operation can run on a band of rows of its input, with only its own rows of
    // padding: stride-one convolutions without tensor operands that have a fast blocked kernel,
    // whole-factor nearest resizes and elementwise chains.
    bool bandable(const Op &op)
    {
        if (op.output < 0 || op.inputs.empty())
            return false;
        const Value &out = m_values[op.output];
        const Value &in = m_values[op.inputs[0]];
        if (out.root != op.output || out.dims[0] != 1 || in.external || isAliasTarget(op.output))
            return false;
        switch (op.kind) {
        case Kind::conv:
            return op.inputs.size() == 1 && op.node->intAttribute("group", 1) == 1 &&
                   op.node->intsAttribute("strides", {1, 1}) == std::vector<int64_t>{1, 1} &&
                   hasFastKernel(op, Layout::blocked, Layout::blocked);
        case Kind::resample:
            return op.algorithm == dnnl::algorithm::resampling_nearest && out.dims[1] == in.dims[1] &&
                   out.dims[2] % in.dims[2] == 0 && out.dims[3] % in.dims[3] == 0;
        case Kind::eltwise:
            return true;
        default:
            return false;
        }
    }

    // A convolution's rows: padding above, padding below, and the rows one output row reads.
    std::tuple<int64_t, int64_t, int64_t> convolutionRows(const Op &op) const
    {
        const auto pads = op.node->intsAttribute("pads", {0, 0, 0, 0});
        const auto dil = op.node->intsAttribute("dilations", {1, 1});
        const int64_t kh = m_graph.constant(op.node->inputs[1])->dims[2];
        return {pads[0], pads[2], (kh - 1) * dil[0] + 1};
    }

    // The chain's values: its input, then each operation's output.
    std::vector<int> chainValues(const Op &bands) const
    {
        std::vector<int> values{bands.inputs[0]};
        for (const Op &op : bands.chain)
            values.push_back(op.output);
        return values;
    }

    // The rows of every value along the chain that output rows [a, b) need: back from the
    // output, what each operation reads; then forward from the input, what each one gives,
    // which may be a little more where a resize rounds outwards.
    std::vector<std::pair<int64_t, int64_t>> bandRows(const Op &bands, int64_t a, int64_t b) const
    {
        const auto values = chainValues(bands);
        const size_t n = bands.chain.size();
        std::vector<std::pair<int64_t, int64_t>> rows(n + 1);
        rows[n] = {a, b};
        for (size_t k = n; k-- > 0;) {
            const Op &op = bands.chain[k];
            const int64_t h = m_values[values[k]].dims[2];
            auto [s, e] = rows[k + 1];
            if (op.kind == Kind::conv) {
                const auto [top, bottom, extent] = convolutionRows(op);
                s -= top;
                e += extent - 1 - top;
            } else if (op.kind == Kind::resample) {
                const int64_t f = m_values[values[k + 1]].dims[2] / h;
                s /= f;
                e = (e + f - 1) / f;
            }
            rows[k] = {std::max<int64_t>(0, s), std::min(h, e)};
        }
        for (size_t k = 0; k < n; ++k) {
            const Op &op = bands.chain[k];
            const int64_t h = m_values[values[k]].dims[2];
            const auto [s, e] = rows[k];
            if (op.kind == Kind::conv) {
                const auto [top, bottom, extent] = convolutionRows(op);
                const int64_t padTop = s == 0 ? top : 0;
                const int64_t padBottom = e == h ? bottom : 0;
                const int64_t start = s + top - padTop;
                rows[k + 1] = {start, start + e - s + padTop + padBottom - extent + 1};
            } else if (op.kind == Kind::resample) {
                const int64_t f = m_values[values[k + 1]].dims[2] / h;
                rows[k + 1] = {s * f, e * f};
            } else {
                rows[k + 1] = rows[k];
            }
            if (rows[k + 1].first >= rows[k + 1].second)
                throw InferenceError("A band of the model's rows came out empty.");
        }
        if (rows[n].first > a || rows[n].second < b)
            throw InferenceError("A band of the model's rows does not cover its output.");
        return rows;
    }

    // The factor of a nearest resize in a band chain whose next operation, a convolution on the
    // Winograd kernel, reads the smaller tensor itself, each pixel standing for f × f of the
    // larger: the resize's step and its copy of the rows are saved. 1 for any other operation.
    // (A chain's resizes are nearest by whole factors, each operation reads the one before, and
    // the Winograd kernel takes no dilated layer in bands.)
    int64_t upsampleInto(const Op &bands, size_t k) const
    {
        if (k + 1 >= bands.chain.size())
            return 1;
        const Op &op = bands.chain[k], &next = bands.chain[k + 1];
        if (op.kind != Kind::resample || next.kind != Kind::conv)
            return 1;
        const auto &in = m_values[op.inputs[0]].dims, &out = m_values[op.output].dims;
        const int64_t f = out[2] / in[2];
        return out[3] == in[3] * f && winogradable(next, Layout::blocked, Layout::blocked, true, true) ? f : 1;
    }

    dnnl::memory::desc blockedBand(int value, int64_t rows) const
    {
        const auto &d = m_values[value].dims;
        return dnnl::memory::desc({1, d[1], rows, d[3]}, m_type, m_block == 16 ? tag::nChw16c : tag::nChw8c);
    }

    // Runs of large-tensor operations, each reading only the one before it, become band chains.
    void formBandChains()
    {
        std::map<int, int> uses;
        for (const Op &op : m_ops)
            for (int in : op.inputs)
                ++uses[in];
        auto large = [&](const Op &op) {
            return op.output >= 0 && m_values[op.output].dims[2] * m_values[op.output].dims[3] >= rowLayoutPixels;
        };
        std::set<size_t> written;   // graph outputs the chains write themselves
        std::vector<Op> ops;
        for (size_t i = 0; i < m_ops.size(); ++i) {
            size_t j = i;
            if (large(m_ops[i]) && bandable(m_ops[i]))
                while (j + 1 < m_ops.size() && uses[m_ops[j].output] == 1 && !m_ops[j + 1].inputs.empty() &&
                       m_ops[j + 1].inputs[0] == m_ops[j].output && large(m_ops[j + 1]) && bandable(m_ops[j + 1]))
                    ++j;
            // Activations alone gain nothing from bands: they run in any layout in one pass.
            bool computes = false;
            for (size_t k = i; k <= j; ++k)
                computes = computes || m_ops[k].kind != Kind::eltwise;
            if (j == i || !computes) {
                for (size_t k = i; k <= j; ++k)
                    if (!written.count(k))
                        ops.push_back(std::move(m_ops[k]));
                i = j;
                continue;
            }
            Op bands;
            bands.kind = Kind::bands;
            bands.inputs = {m_ops[i].inputs[0]};
            for (size_t k = i; k <= j; ++k)
                bands.chain.push_back(std::move(m_ops[k]));
            bands.output = bands.chain.back().output;
            try {
                planBands(bands);
            } catch (const InferenceError &) {
                // Rows that do not add up: such a chain runs whole, as the operations it was.
                for (Op &op : bands.chain)
                    ops.push_back(std::move(op));
                i = j;
                continue;
            }
            for (const Op &op : bands.chain) {
                Value &v = m_values[op.output];
                v.layout = Layout::blocked;
                v.layoutFixed = true;
            }
            if (uses[bands.output] == 1)
                for (size_t k = j + 1; k < m_ops.size(); ++k)
                    if (m_ops[k].kind == Kind::output && m_ops[k].inputs[0] == bands.output) {
                        bands.outputIndex = m_ops[k].outputIndex;
                        bands.output = -1;
                        written.insert(k);
                    }
            ops.push_back(std::move(bands));
            i = j;
        }
        m_ops = std::move(ops);
    }

    // Even bands of output rows, as many as keep each band's largest convolution and largest
    // value within their budgets, and two buffers that hold any value's rows of any band.
    void planBands(Op &bands)
    {
        const auto values = chainValues(bands);
        const int64_t height = m_values[values.back()].dims[2];
        double perOutputRow = 0;
        size_t largest = 0;
        for (int v : values)
            largest = std::max(largest, blockedBand(v, m_values[v].dims[2]).get_size());
        for (const Op &op : bands.chain) {
            if (op.kind != Kind::conv)
                continue;
            const auto &w = m_graph.constant(op.node->inputs[1])->dims;
            const auto &d = m_values[op.output].dims;
            const double rowFlops = 2.0 * double(w[0] * w[1] * w[2] * w[3]) * double(d[3]);
            perOutputRow = std::max(perOutputRow, rowFlops * double(d[2]) / double(height));
        }
        const int64_t wanted = std::max(int64_t(std::ceil(perOutputRow * double(height) / bandStepFlops)),
                                        int64_t((largest + bandBytes - 1) / bandBytes));
        const int64_t count = std::clamp<int64_t>(wanted, 1, std::max<int64_t>(1, height / 8));
        size_t bytes = 0;
        for (int64_t k = 0; k < count; ++k) {
            const int64_t a = height * k / count, b = height * (k + 1) / count;
            auto rows = bandRows(bands, a, b);
            for (size_t v = 0; v < values.size(); ++v)
                bytes = std::max(bytes, blockedBand(values[v], rows[v].second - rows[v].first).get_size());
            bands.bandOutputs.emplace_back(a, b);
            bands.bandRows.push_back(std::move(rows));
        }
        for (int buffer = 0; buffer < 2; ++buffer) {
            // Plain bytes, counted in floats.
            const int id = addValue({1, 1, 1, int64_t((bytes + sizeof(float) - 1) / sizeof(float))});
            m_values[id].type = dt::f32;
            m_values[id].layout = Layout::plain;
            m_values[id].layoutFixed = true;
            bands.inputs.push_back(id);
        }
    }

    bool isAliasTarget(int value) const
    {
        for (size_t i = 0; i < m_values.size(); ++i)
            if (int(i) != value && m_values[i].root == value)
                return true;
        return false;
    }

    void chooseLayouts()
    {
        for (auto &op : m_ops) {
            if (op.output < 0)
                continue;
            Value &v = m_values[op.output];
            if (v.layoutFixed)
                continue;
            if (op.kind == Kind::eltwise || op.kind == Kind::binary)
                v.layout = m_values[op.inputs[0]].layout;
            else
                v.layout = v.dims[2] * v.dims[3] >= rowLayoutPixels ? Layout::rows : Layout::blocked;
            v.layoutFixed = true;
        }
    }

    // Inserts reorders where an operation needs its input in another layout or type.
    void insertConversions()
    {
        std::map<std::tuple<int, Layout, dt>, int> converted;
        std::vector<Op> ops;
        auto ensure = [&](int value, Layout layout, dt type) {
            const Value &v = m_values[value];
            if (v.layout == layout && v.type == type)
                return value;
            const auto key = std::make_tuple(value, layout, type);
            if (const auto it = converted.find(key); it != converted.end())
                return it->second;
            const int to = addValue(m_values[value].dims);
            m_values[to].layout = layout;
            m_values[to].type = type;
            Op reorder;
            reorder.kind = Kind::reorder;
            reorder.inputs = {value};
            reorder.output = to;
            ops.push_back(reorder);
            converted[key] = to;
            return to;
        };
        for (Op op : m_ops) {
            if (op.kind == Kind::output || op.kind == Kind::bands) {
                ops.push_back(op);
                continue;
            }
            const Value &out = m_values[op.output];
            const Layout layout = out.layout;
            if (op.kind == Kind::conv) {
                const Value &src = m_values[op.inputs[0]];
                Layout convLayout = layout;
                auto srcLayoutFor = [&](Layout l) {
                    return src.layout == Layout::plain && l == Layout::blocked ? Layout::plain : l;
                };
                // Some shapes (wide dilated padding, for one) have only a reference kernel in
                // the blocked layout; run those row by row, where the GEMM kernels take them.
                if (!hasFastKernel(op, srcLayoutFor(layout), layout)) {
                    for (Layout other : {Layout::rows, Layout::blocked, Layout::plain})
                        if (other != layout && hasFastKernel(op, srcLayoutFor(other), other)) {
                            convLayout = other;
                            break;
                        }
                }
                op.inputs[0] = ensure(op.inputs[0], srcLayoutFor(convLayout), m_type);
                for (size_t k = 1; k < op.inputs.size(); ++k)
                    op.inputs[k] = ensure(op.inputs[k], convLayout, m_type);
                size_t k = 1;
                for (auto &p : op.post)
                    if (p.binary)
                        p.operand = op.inputs[k++];
                if (convLayout != layout) {
                    const int final = op.output;
                    op.output = addValue(m_values[final].dims);
                    m_values[op.output].layout = convLayout;
                    ops.push_back(op);
                    Op reorder;
                    reorder.kind = Kind::reorder;
                    reorder.inputs = {op.output};
                    reorder.output = final;
                    ops.push_back(reorder);
                    continue;
                }
            } else {
                for (auto &in : op.inputs)
                    in = ensure(in, layout, m_type);
            }
            ops.push_back(op);
        }
        m_ops = std::move(ops);
    }

    // Whether this convolution has more than oneDNN's reference kernel in these layouts: the
    // engine's own, or one of oneDNN's.
    bool hasFastKernel(const Op &op, Layout srcLayout, Layout dstLayout)
    {
        if (winogradable(op, srcLayout, dstLayout, false))
            return true;
        const std::string impl = oneDnnKernel(op, srcLayout, dstLayout);
        // oneDNN 2.6's GEMM convolution adds a binary post-op's operand at the wrong places in
        // the channels-last layout (in the plain one it is right).
        const bool binaryPostOps = op.inputs.size() > 1;
        if (dstLayout == Layout::rows && binaryPostOps && impl.find("gemm") != std::string::npos)
            return false;
        return !impl.empty() && impl.rfind("ref", 0) != 0;
    }

    // The kernel oneDNN would run this convolution with in these layouts (its implementation's
    // name), empty when it has none.
    std::string oneDnnKernel(const Op &op, Layout srcLayout, Layout dstLayout) const
    {
        Value src = m_values[op.inputs[0]];
        Value dst = m_values[op.output];
        src.layout = srcLayout;
        dst.layout = dstLayout;
        src.type = dst.type = m_type;
        const auto pads = op.node->intsAttribute("pads", {0, 0, 0, 0});
        const std::vector<dnnl::memory::desc> operands(op.inputs.size() - 1, describe(dst));
        try {
            return convolution(op, describe(src), describe(dst), pads[0], pads[2], operands).impl_info_str();
        } catch (const dnnl::error &) {
            return {};
        }
    }

    // The convolution of an operation from this source to this destination, which may be a band
    // of its rows (with the padding left above and below) or a part of its output channels.
    // Its binary post-ops read tensors described by operands, in order.
    dnnl::convolution_forward::primitive_desc convolution(const Op &op, const dnnl::memory::desc &src,
                                                          const dnnl::memory::desc &dst, int64_t padTop,
                                                          int64_t padBottom,
                                                          const std::vector<dnnl::memory::desc> &operands = {}) const
    {
        const GraphNode &n = *op.node;
        const auto &w = m_graph.constant(n.inputs[1])->dims;
        const bool bias = n.inputs.size() > 2 && !n.inputs[2].empty();
        const auto strides = n.intsAttribute("strides", {1, 1});
        const auto dil = n.intsAttribute("dilations", {1, 1});
        const auto pads = n.intsAttribute("pads", {0, 0, 0, 0});
        const int64_t oc = dst.dims()[1];
        dnnl::post_ops post;
        size_t k = 0;
        for (const auto &q : op.post) {
            if (q.binary)
                post.append_binary(q.algorithm, operands.at(k++));
            else
                post.append_eltwise(1.f, q.algorithm, q.alpha, q.beta);
        }
        dnnl::primitive_attr attr = scratchAttribute();
        attr.set_post_ops(post);
        const dnnl::convolution_forward::desc desc(
            dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src,
            dnnl::memory::desc({oc, w[1], w[2], w[3]}, m_type, tag::any),
            bias ? dnnl::memory::desc({oc}, dt::f32, tag::a) : dnnl::memory::desc(), dst, {strides[0], strides[1]},
            {dil[0] - 1, dil[1] - 1}, {padTop, pads[1]}, {padBottom, pads[3]});
        return dnnl::convolution_forward::primitive_desc(desc, attr, m_engine);
    }

    // Output channels [o0, o1) of a convolution's bias.
    dnnl::memory biasMemory(const ConstTensor &bias, int64_t o0, int64_t o1)
    {
        dnnl::memory memory(dnnl::memory::desc({o1 - o0}, dt::f32, tag::a), m_engine);
        std::memcpy(memory.get_data_handle(), bias.floats.data() + o0, size_t(o1 - o0) * sizeof(float));
        return memory;
    }

    dnnl::memory::desc describe(const Value &v, std::vector<int64_t> dims = {}) const
    {
        if (dims.empty())
            dims = v.dims;
        tag t = tag::nchw;
        if (v.layout == Layout::rows)
            t = tag::nhwc;
        else if (v.layout == Layout::blocked)
            t = m_block == 16 ? tag::nChw16c : tag::nChw8c;
        return dnnl::memory::desc(dnnl::memory::dims(dims.begin(), dims.end()), v.type, t);
    }

    // One arena for every activation: values whose lifetimes do not overlap share memory.
    void allocate()
    {
        for (size_t i = 0; i < m_ops.size(); ++i) {
            const Op &op = m_ops[i];
            auto touch = [&](int value) {
                Value &root = m_values[m_values[value].root];
                root.first = std::min(root.first, int(i));
                root.last = std::max(root.last, int(i));
            };
            if (op.output >= 0)
                touch(op.output);
            for (int in : op.inputs)
                touch(in);
        }
        struct Block {
            int value;
            size_t size;
        };
        std::vector<Block> blocks;
        for (size_t i = 0; i < m_values.size(); ++i) {
            const Value &v = m_values[i];
            if (v.root != int(i) || v.external || v.last < 0)
                continue;
            blocks.push_back({int(i), (describe(v).get_size() + 4095) / 4096 * 4096});
        }
        std::sort(blocks.begin(), blocks.end(), [](const Block &a, const Block &b) { return a.size > b.size; });
        std::vector<Block> placed;
        m_arenaSize = 0;
        for (const Block &b : blocks) {
            Value &v = m_values[b.value];
            std::vector<std::pair<size_t, size_t>> busy;
            for (const Block &p : placed) {
                const Value &o = m_values[p.value];
                if (o.first <= v.last && v.first <= o.last)
                    busy.emplace_back(o.offset, o.offset + p.size);
            }
            std::sort(busy.begin(), busy.end());
            size_t offset = 0;
            for (const auto &[begin, end] : busy) {
                if (offset + b.size <= begin)
                    break;
                offset = std::max(offset, end);
            }
            v.offset = offset;
            m_arenaSize = std::max(m_arenaSize, offset + b.size);
            placed.push_back(b);
        }
        if (m_arenaSize == 0)
            return;
        void *arena = mmap(nullptr, m_arenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (arena == MAP_FAILED)
            throw InferenceError("The model's working memory (" + std::to_string(m_arenaSize >> 20) +
                                 " MiB) could not be reserved.");
        madvise(arena, m_arenaSize, MADV_HUGEPAGE);
        m_arena = static_cast<uint8_t *>(arena);
    }

    size_t elementSize(const Value &v) const { return v.type == dt::f32 ? 4 : 2; }

    uint8_t *pointer(int value) const
    {
        const Value &v = m_values[value];
        const Value &root = m_values[v.root];
        return m_arena + root.offset + size_t(v.channelOffset * v.dims[2] * v.dims[3]) * elementSize(v);
    }

    dnnl::memory memory(int value, std::vector<int64_t> dims = {}, size_t byteOffset = 0)
    {
        const Value &v = m_values[value];
        if (v.external)
            return m_inputMemory;
        return dnnl::memory(describe(v, dims), m_engine, pointer(value) + byteOffset);
    }

    void checkKernel(const std::string &impl, const std::string &what)
    {
        if (impl.rfind("ref", 0) == 0)
            m_reference.push_back(what + " (" + impl + ")");
    }

    dnnl::memory weights(const ConstTensor &w, int64_t o0, int64_t o1, const dnnl::memory::desc &want)
    {
        const int64_t per = w.dims[1] * w.dims[2] * w.dims[3];
        std::vector<float> slice(w.floats.begin() + o0 * per, w.floats.begin() + o1 * per);
        const dnnl::memory::desc plainDesc({o1 - o0, w.dims[1], w.dims[2], w.dims[3]}, dt::f32, tag::oihw);
        dnnl::memory plain(plainDesc, m_engine, slice.data());
        dnnl::memory out(want, m_engine);
        // Hundreds of small copies: on one thread they cost less than waking the whole team
        // for each, above all on a busy machine.
        omp_set_num_threads(1);
        dnnl::reorder(plain, out).execute(m_stream, plain, out);
        m_stream.wait();
        omp_set_num_threads(m_threads);
        return out;
    }

    // Whether the engine's own Winograd kernel takes this convolution: 3×3, stride one, as much
    // padding left and right as its dilation, fp32 in the blocked layout, post-ops it
    // knows, a shape it pays on, and (dilated) no fast kernel of oneDNN's.
    // Its binary post-ops' operands must be laid out like the output; checkOperands says whether
    // to check them, which the layout choice leaves to the reorders it inserts; bandRows, whether
    // it would run on bands of rows, which a dilated one cannot.
    bool winogradable(const Op &op, Layout srcLayout, Layout dstLayout, bool checkOperands = true,
                      bool bandRows = false) const
    {
        if (!m_winogradAvailable || srcLayout != Layout::blocked || dstLayout != Layout::blocked)
            return false;
        const GraphNode &n = *op.node;
        const auto &w = m_graph.constant(n.inputs[1])->dims;
        const auto pads = n.intsAttribute("pads", {0, 0, 0, 0});
        const auto dilations = n.intsAttribute("dilations", {1, 1});
        const int64_t d = dilations.size() == 2 && dilations[0] == dilations[1] ? dilations[0] : 0;
        const auto &in = m_values[op.inputs[0]].dims;
        const auto &out = m_values[op.output].dims;
        // A dilated convolution runs grid by grid, which needs whole grids, the same padding
        // all round and the tensor's whole rows.
        if (w.size() != 4 || w[2] != 3 || w[3] != 3 || w[1] % 8 != 0 || n.intAttribute("group", 1) != 1 ||
            n.intsAttribute("strides", {1, 1}) != std::vector<int64_t>{1, 1} || d < 1 || pads[1] != d ||
            pads[3] != d || in[0] != 1 ||
            (d > 1 && (pads[0] != d || pads[2] != d || in[2] % d != 0 || in[3] % d != 0 || bandRows)))
            return false;
        // A dilated layer may have no direct kernel in oneDNN for the blocked layout (a padding
        // wider than that kernel's register block), only its general matrix one in the plain
        // layout, which is two to three times slower.
        bool directKernel = true;
        if (d > 1) {
            const std::string impl = oneDnnKernel(op, Layout::blocked, Layout::blocked);
            directKernel = impl.rfind("jit", 0) == 0 && impl.find("gemm") == std::string::npos;
        }
        if (!WinogradConvolution::pays(winogradGeometry(in[2], in[3], pads[0], pads[2], out[2], d), w[1], w[0],
                                       directKernel))
            return false;
        using a = dnnl::algorithm;
        for (const auto &q : op.post) {
            if (q.binary) {
                const Value &operand = m_values[q.operand];
                if ((q.algorithm != a::binary_add && q.algorithm != a::binary_mul) ||
                    operand.dims != m_values[op.output].dims ||
                    (checkOperands && (operand.layout != Layout::blocked || operand.type != dt::f32 || operand.external)))
                    return false;
            } else if (q.algorithm != a::eltwise_relu && q.algorithm != a::eltwise_linear &&
                       q.algorithm != a::eltwise_clip) {
                return false;
            }
        }
        return true;
    }

    // The Winograd kernel for a convolution, and the scratch its threads need counted into the
    // engine's.
    const WinogradConvolution &winogradKernel(const Op &op)
    {
        const GraphNode &n = *op.node;
        const ConstTensor &w = *m_graph.constant(n.inputs[1]);
        const ConstTensor *bias = n.inputs.size() > 2 && !n.inputs[2].empty() ? m_graph.constant(n.inputs[2]) : nullptr;
        auto kernel = std::make_unique<WinogradConvolution>(w.floats.data(), bias ? bias->floats.data() : nullptr,
                                                            w.dims[0], w.dims[1], m_block);
        reserveScratchpad(kernel->scratchFloats() * sizeof(float) * size_t(m_threads));
        m_winograd.push_back(std::move(kernel));
        return *m_winograd.back();
    }

    std::vector<WinogradConvolution::PostOp> winogradPostOps(const Op &op) const
    {
        std::vector<WinogradConvolution::PostOp> post;
        for (const auto &q : op.post) {
            WinogradConvolution::PostOp p;
            p.alpha = q.alpha;
            p.beta = q.beta;
            if (q.binary) {
                p.kind = q.algorithm == dnnl::algorithm::binary_add ? p.add : p.mul;
                p.operand = reinterpret_cast<const float *>(pointer(q.operand));
            } else {
                p.kind = q.algorithm == dnnl::algorithm::eltwise_relu ? p.relu
                         : q.algorithm == dnnl::algorithm::eltwise_clip ? p.clip
                                                                        : p.linear;
            }
            post.push_back(p);
        }
        return post;
    }

    // A convolution's rows for the Winograd kernel: its input's rows and width and the padding
    // above and below, checked against the rows the output has.
    static WinogradConvolution::Geometry winogradGeometry(int64_t inputRows, int64_t width, int64_t padTop,
                                                          int64_t padBottom, int64_t outputRows, int64_t dilation = 1)
    {
        WinogradConvolution::Geometry geometry;
        geometry.inputRows = inputRows;
        geometry.width = width;
        geometry.padTop = padTop / dilation;
        geometry.padBottom = padBottom / dilation;
        geometry.dilation = dilation;
        if (geometry.outputRows() != outputRows)
            throw InferenceError("A convolution's output does not have the rows its padding gives.");
        return geometry;
    }

    // Where a kernel's transformed weights are during a run, in floats from the start of their
    // memory: a band chain's kernels each have a place of their own, first; the others take
    // turns in two slots after those, each convolution's in the slot the one before did not use,
    // so that the one before can transform them while it runs.
    struct WeightsPlace {
        bool slot = false;
        size_t at = 0;   // a band chain's kernel: its offset; otherwise the slot, 0 or 1
    };

    // A kernel and where its transformed weights go.
    using KernelWeights = std::pair<const WinogradConvolution *, WeightsPlace>;

    float *transformedWeights(const WeightsPlace &place) const
    {
        float *base = reinterpret_cast<float *>(m_transformed);
        return place.slot ? base + m_chainWeightFloats + place.at * m_slotFloats : base + place.at;
    }

    WinogradConvolution::WeightsAhead weightsAhead(const KernelWeights &kernel) const
    {
        if (!kernel.first)
            return {nullptr, nullptr};
        return {kernel.first, transformedWeights(kernel.second)};
    }

    // Steps of the engine's own kernel over tile rows [first, last) of one convolution; ahead,
    // when set later, names the weights the step transforms for the convolution after it.
    std::shared_ptr<KernelWeights>
    pushWinograd(const WinogradConvolution &kernel, WeightsPlace place, const float *src, float *dst,
                 const WinogradConvolution::Geometry &geometry, std::vector<WinogradConvolution::PostOp> post,
                 int64_t first, int64_t last)
    {
        auto ahead = std::make_shared<KernelWeights>(nullptr, WeightsPlace{});
        Step step;
        step.call = [this, &kernel, place, ahead, src, dst, geometry, post = std::move(post), first, last] {
            kernel.run(transformedWeights(place), src, dst, geometry, post, first, last,
                       reinterpret_cast<float *>(m_scratchpad), m_threads, weightsAhead(*ahead));
        };
        step.kernel = "winograd";
        m_steps.push_back(std::move(step));
        return ahead;
    }

    // A step that transforms these kernels' weights into their places, shared out among the
    // threads, for kernels no step before them can transform.
    void pushWeightTransform(const std::vector<KernelWeights> &kernels)
    {
        // The tasks the threads share, listed once; where the weights go is known only once the
        // memory for them is reserved, after every step is built.
        std::vector<std::pair<KernelWeights, int64_t>> tasks;
        for (const auto &kernel : kernels) {
            const int64_t count = WinogradConvolution::WeightsAhead{kernel.first, nullptr}.tasks();
            for (int64_t task = 0; task < count; ++task)
                tasks.emplace_back(kernel, task);
        }
        Step step;
        step.call = [this, tasks = std::move(tasks)] {
            const int64_t n = int64_t(tasks.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(m_threads)
            for (int64_t k = 0; k < n; ++k)
                weightsAhead(tasks[size_t(k)].first).transform(tasks[size_t(k)].second);
        };
        step.kernel = "winograd weights";
        m_steps.push_back(std::move(step));
    }

    void buildWinograd(const Op &op)
    {
        const Value &src = m_values[op.inputs[0]];
        const Value &dst = m_values[op.output];
        const auto pads = op.node->intsAttribute("pads", {0, 0, 0, 0});
        const WinogradConvolution &kernel = winogradKernel(op);
        const auto geometry = winogradGeometry(src.dims[2], src.dims[3], pads[0], pads[2], dst.dims[2],
                                               op.node->intsAttribute("dilations", {1, 1})[0]);
        if (dst.dims[3] != src.dims[3])
            throw InferenceError("A convolution's output does not have the columns its padding gives.");
        const auto post = winogradPostOps(op);
        if (kernel.runsWhole(geometry)) {
            reserveScratchpad(kernel.wholeScratchFloats(geometry, m_threads) * sizeof(float));
            auto ahead = std::make_shared<KernelWeights>(nullptr, WeightsPlace{});
            Step step;
            step.call = [this, &kernel, ahead, src = reinterpret_cast<const float *>(pointer(op.inputs[0])),
                         dst = reinterpret_cast<float *>(pointer(op.output)), geometry, post] {
                kernel.runWhole(src, dst, geometry, post, reinterpret_cast<float *>(m_scratchpad), m_threads,
                                weightsAhead(*ahead));
            };
            step.kernel = "winograd whole";
            m_steps.push_back(std::move(step));
            // It needs no transformed weights, but can transform the next convolution's.
            m_previousWinograd = ahead;
            m_previousWinogradStep = m_steps.size() - 1;
            return;
        }
        // Cut like oneDNN's convolutions, by the work a direct kernel would do.
        const double flops = 2.0 * 9.0 * double(kernel.inChannels() * kernel.outChannels()) * double(dst.dims[2] * dst.dims[3]);
        const int64_t tiles = geometry.tileRows();
        const int64_t parts = std::clamp<int64_t>(int64_t(std::ceil(flops / stepFlops)), 1, tiles);
        // Its weights are transformed by the step before, when that is another Winograd
        // convolution's last; otherwise by a step of their own.
        m_slotFloats = std::max(m_slotFloats, (kernel.transformedFloats() + 15) / 16 * 16);
        WeightsPlace place{true, 0};
        if (m_previousWinograd && m_previousWinogradStep + 1 == m_steps.size()) {
            place.at = 1 - m_previousWinogradSlot;
            *m_previousWinograd = {&kernel, place};
        } else {
            pushWeightTransform({{&kernel, place}});
        }
        for (int64_t k = 0; k < parts; ++k)
            m_previousWinograd = pushWinograd(kernel, place, reinterpret_cast<const float *>(pointer(op.inputs[0])),
                                              reinterpret_cast<float *>(pointer(op.output)), geometry, post,
                                              tiles * k / parts, tiles * (k + 1) / parts);
        m_previousWinogradStep = m_steps.size() - 1;
        m_previousWinogradSlot = place.at;
    }

    void buildConv(const Op &op)
    {
        if (winogradable(op, m_values[op.inputs[0]].layout, m_values[op.output].layout)) {
            buildWinograd(op);
            return;
        }
        const GraphNode &n = *op.node;
        const ConstTensor &w = *m_graph.constant(n.inputs[1]);
        const ConstTensor *bias = n.inputs.size() > 2 && !n.inputs[2].empty() ? m_graph.constant(n.inputs[2]) : nullptr;
        const Value &src = m_values[op.inputs[0]];
        const Value &dst = m_values[op.output];
        const auto strides = n.intsAttribute("strides", {1, 1});
        const auto dil = n.intsAttribute("dilations", {1, 1});
        const auto pads = n.intsAttribute("pads", {0, 0, 0, 0});
        const int64_t kh = w.dims[2], kw = w.dims[3];
        const int64_t oc = w.dims[0], ic = w.dims[1];
        const int64_t ih = src.dims[2], iw = src.dims[3];
        const int64_t oh = dst.dims[2], ow = dst.dims[3];
        const double flops = 2.0 * double(oc * ic * kh * kw) * double(oh * ow);
        const double bytes = double(describe(src).get_size() + describe(dst).get_size());
        int parts = std::max({1, int(std::ceil(flops / stepFlops)), int(std::ceil(bytes / double(stepBytes)))});

        struct Part {
            int64_t o0, o1;      // output channels
            int64_t r0, r1;      // output rows
        };
        std::vector<Part> split;
        if (dst.layout == Layout::rows && src.layout == Layout::rows) {
            parts = std::min<int64_t>(parts, oh);
            const int64_t per = (oh + parts - 1) / parts;
            for (int64_t r = 0; r < oh; r += per)
                split.push_back({0, oc, r, std::min(oh, r + per)});
        } else if (dst.layout == Layout::blocked) {
            const int64_t blocks = (oc + m_block - 1) / m_block;
            const int64_t minimumBlocks = std::max<int64_t>(1, minimumPartChannels / m_block);
            parts = std::min<int64_t>(parts, std::max<int64_t>(1, blocks / minimumBlocks));
            const int64_t per = (blocks + parts - 1) / parts * m_block;
            for (int64_t o = 0; o < oc; o += per)
                split.push_back({o, std::min(oc, o + per), 0, oh});
        } else {
            split.push_back({0, oc, 0, oh});
        }

        dnnl::memory sharedWeights, sharedBias;
        dnnl::memory::desc sharedWeightsDesc;
        for (const Part &p : split) {
            // Input rows that the output rows read, with the padding that is left at the edges.
            const int64_t first = p.r0 * strides[0] - pads[0];
            const int64_t lastRow = (p.r1 - 1) * strides[0] - pads[0] + (kh - 1) * dil[0];
            const int64_t i0 = std::max<int64_t>(0, first);
            const int64_t i1 = std::min<int64_t>(ih - 1, lastRow);
            const int64_t padTop = i0 - first;
            const int64_t padBottom = lastRow - i1;
            const int64_t poc = p.o1 - p.o0;

            const std::vector<int64_t> srcDims{1, ic, i1 - i0 + 1, iw};
            const std::vector<int64_t> dstDims{1, poc, p.r1 - p.r0, ow};
            std::vector<dnnl::memory::desc> operands;
            for (const auto &q : op.post)
                if (q.binary)
                    operands.push_back(describe(m_values[q.operand], dstDims));
            const auto pd = convolution(op, describe(src, srcDims), describe(dst, dstDims), padTop, padBottom, operands);
            checkKernel(pd.impl_info_str(), "Conv " + n.output);

            dnnl::memory wm, bm;
            if (split.size() > 1 && p.o0 == 0 && p.o1 == oc && sharedWeights && pd.weights_desc() == sharedWeightsDesc) {
                wm = sharedWeights;
                bm = sharedBias;
            } else {
                wm = weights(w, p.o0, p.o1, pd.weights_desc());
                if (bias)
                    bm = biasMemory(*bias, p.o0, p.o1);
                sharedWeights = wm;
                sharedBias = bm;
                sharedWeightsDesc = pd.weights_desc();
            }

            Step step{dnnl::convolution_forward(pd), {}};
            const size_t srcOffset = src.layout == Layout::rows ? size_t(i0 * iw * ic) * elementSize(src) : 0;
            auto rowsOrChannels = [&](const Value &v) {
                return v.layout == Layout::rows ? size_t(p.r0 * ow * v.dims[1]) * elementSize(v)
                                                : size_t(p.o0 * oh * ow) * elementSize(v);
            };
            step.args[DNNL_ARG_SRC] = memory(op.inputs[0], srcDims, srcOffset);
            step.args[DNNL_ARG_WEIGHTS] = wm;
            if (bias)
                step.args[DNNL_ARG_BIAS] = bm;
            step.args[DNNL_ARG_DST] = memory(op.output, dstDims, rowsOrChannels(dst));
            for (size_t k = 0; k < op.post.size(); ++k) {
                const auto &q = op.post[k];
                if (q.binary)
                    step.args[DNNL_ARG_ATTR_MULTIPLE_POST_OP(int(k)) | DNNL_ARG_SRC_1] =
                        memory(q.operand, dstDims, rowsOrChannels(m_values[q.operand]));
            }
            m_steps.push_back(std::move(step));
            attach(pd);
        }
    }

    void buildResample(const Op &op)
    {
        const Value &src = m_values[op.inputs[0]];
        const Value &dst = m_values[op.output];
        const int64_t fy = dst.dims[2] / src.dims[2];
        const bool bands = op.algorithm == dnnl::algorithm::resampling_nearest && dst.layout == Layout::rows &&
                           dst.dims[2] % src.dims[2] == 0;
        const size_t bytes = describe(dst).get_size();
        int64_t parts = bands ? std::min<int64_t>(src.dims[2], int64_t((bytes + stepBytes - 1) / stepBytes)) : 1;
        const int64_t per = (src.dims[2] + parts - 1) / parts;   // input rows per band
        for (int64_t r = 0; r < src.dims[2]; r += per) {
            const int64_t r1 = std::min(src.dims[2], r + per);
            const std::vector<int64_t> srcDims{1, src.dims[1], r1 - r, src.dims[3]};
            const std::vector<int64_t> dstDims{1, dst.dims[1], (r1 - r) * fy, dst.dims[3]};
            const bool whole = r == 0 && r1 == src.dims[2];
            const auto srcDesc = whole ? describe(src) : describe(src, srcDims);
            const auto dstDesc = whole ? describe(dst) : describe(dst, dstDims);
            const dnnl::resampling_forward::desc desc(dnnl::prop_kind::forward_inference, op.algorithm, srcDesc, dstDesc);
            const dnnl::resampling_forward::primitive_desc pd(desc, scratchAttribute(), m_engine);
            checkKernel(pd.impl_info_str(), "Resize");
            Step step{dnnl::resampling_forward(pd), {}};
            const size_t srcOffset = whole ? 0 : size_t(r * src.dims[3] * src.dims[1]) * elementSize(src);
            const size_t dstOffset = whole ? 0 : size_t(r * fy * dst.dims[3] * dst.dims[1]) * elementSize(dst);
            step.args[DNNL_ARG_SRC] = whole ? memory(op.inputs[0]) : memory(op.inputs[0], srcDims, srcOffset);
            step.args[DNNL_ARG_DST] = whole ? memory(op.output) : memory(op.output, dstDims, dstOffset);
            m_steps.push_back(std::move(step));
            attach(pd);
        }
    }

    void buildBands(const Op &bands)
    {
        const auto values = chainValues(bands);
        const size_t n = bands.chain.size();
        uint8_t *buffer[2] = {pointer(bands.inputs[1]), pointer(bands.inputs[2])};
        // Bands of one height share their primitives; every band shares the weights.
        std::map<std::tuple<size_t, int64_t, int64_t, int64_t>, dnnl::convolution_forward::primitive_desc> convolutions;
        std::map<std::tuple<size_t, int64_t>, dnnl::resampling_forward::primitive_desc> resizes;
        std::map<size_t, std::pair<dnnl::memory, dnnl::memory>> parameters;
        std::map<size_t, std::pair<const WinogradConvolution *, std::vector<WinogradConvolution::PostOp>>> winogradKernels;
        // The chain's kernels' weights, side by side, transformed by a step before its first band.
        std::map<const WinogradConvolution *, WeightsPlace> chainPlaces;
        size_t chainFloats = 0;
        const size_t chainStart = m_steps.size();
        auto push = [&](const dnnl::primitive_desc_base &pd, dnnl::primitive primitive, std::unordered_map<int, dnnl::memory> args) {
            m_steps.push_back({std::move(primitive), std::move(args)});
            attach(pd);
        };
        for (size_t band = 0; band < bands.bandRows.size(); ++band) {
            const auto &rows = bands.bandRows[band];
            const auto [a, b] = bands.bandOutputs[band];
            const Value &input = m_values[values[0]];
            {
                const auto from = describe(input).submemory_desc(
                    {1, input.dims[1], rows[0].second - rows[0].first, input.dims[3]}, {0, 0, rows[0].first, 0});
                const dnnl::memory src(from, m_engine, pointer(values[0]));
                const dnnl::memory dst(blockedBand(values[0], rows[0].second - rows[0].first), m_engine, buffer[0]);
                const dnnl::reorder::primitive_desc pd(src, dst, scratchAttribute());
                push(pd, dnnl::reorder(pd), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}});
                m_steps.back().operation = "band input";
            }
            int at = 0;
            int64_t upsample = 1;   // of a resize the next convolution reads through itself
            for (size_t k = 0; k < n; ++k) {
                const Op &op = bands.chain[k];
                // The steps this operation pushes are named on every way out of the iteration.
                struct Name {
                    Engine *engine;
                    size_t first;
                    std::string operation;
                    ~Name() { engine->nameSteps(first, operation); }
                } name{this, m_steps.size(), operationName(op) + " in bands"};
                const int64_t inRows = rows[k].second - rows[k].first;
                const int64_t outRows = rows[k + 1].second - rows[k + 1].first;
                const dnnl::memory src(blockedBand(values[k], inRows), m_engine, buffer[at]);
                if (op.kind == Kind::eltwise) {
                    for (const auto &q : op.post) {
                        const dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference, q.algorithm,
                                                               src.get_desc(), q.alpha, q.beta);
                        const dnnl::eltwise_forward::primitive_desc pd(desc, scratchAttribute(), m_engine);
                        checkKernel(pd.impl_info_str(), "elementwise");
                        push(pd, dnnl::eltwise_forward(pd), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, src}});
                    }
                    continue;
                }
                if (const int64_t f = upsampleInto(bands, k); f > 1) {
                    upsample = f;
                    continue;
                }
                const dnnl::memory dst(blockedBand(values[k + 1], outRows), m_engine, buffer[1 - at]);
                at = 1 - at;
                if (op.kind == Kind::resample) {
                    auto it = resizes.find({k, inRows});
                    if (it == resizes.end()) {
                        const dnnl::resampling_forward::desc desc(dnnl::prop_kind::forward_inference, op.algorithm,
                                                                  src.get_desc(), dst.get_desc());
                        it = resizes.emplace(std::make_tuple(k, inRows),
                                             dnnl::resampling_forward::primitive_desc(desc, scratchAttribute(), m_engine))
                                 .first;
                        checkKernel(it->second.impl_info_str(), "Resize");
                    }
                    push(it->second, dnnl::resampling_forward(it->second), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
                    continue;
                }
                const GraphNode &node = *op.node;
                const ConstTensor &w = *m_graph.constant(node.inputs[1]);
                const ConstTensor *bias =
                    node.inputs.size() > 2 && !node.inputs[2].empty() ? m_graph.constant(node.inputs[2]) : nullptr;
                const int64_t h = m_values[values[k]].dims[2];
                const auto [top, bottom, extent] = convolutionRows(op);
                const int64_t padTop = rows[k].first == 0 ? top : 0;
                const int64_t padBottom = rows[k].second == h ? bottom : 0;
                if (winogradable(op, Layout::blocked, Layout::blocked, true, true)) {
                    auto &[kernel, post] = winogradKernels[k];
                    if (!kernel) {
                        kernel = &winogradKernel(op);
                        post = winogradPostOps(op);
                        chainPlaces[kernel] = {false, chainFloats};
                        chainFloats += (kernel->transformedFloats() + 15) / 16 * 16;
                    }
                    auto geometry = winogradGeometry(inRows, m_values[values[k]].dims[3], padTop, padBottom, outRows);
                    geometry.upsample = std::exchange(upsample, 1);
                    pushWinograd(*kernel, chainPlaces.at(kernel), reinterpret_cast<const float *>(src.get_data_handle()),
                                 reinterpret_cast<float *>(dst.get_data_handle()), geometry, post, 0,
                                 geometry.tileRows());
                    continue;
                }
                auto it = convolutions.find({k, inRows, padTop, padBottom});
                if (it == convolutions.end()) {
                    it = convolutions
                             .emplace(std::make_tuple(k, inRows, padTop, padBottom),
                                      convolution(op, src.get_desc(), dst.get_desc(), padTop, padBottom))
                             .first;
                    checkKernel(it->second.impl_info_str(), "Conv " + node.output);
                }
                const auto &pd = it->second;
                auto &[wm, bm] = parameters[k];
                if (!wm || wm.get_desc() != pd.weights_desc()) {
                    wm = weights(w, 0, w.dims[0], pd.weights_desc());
                    if (bias)
                        bm = biasMemory(*bias, 0, w.dims[0]);
                }
                std::unordered_map<int, dnnl::memory> args{{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wm}, {DNNL_ARG_DST, dst}};
                if (bias)
                    args[DNNL_ARG_BIAS] = bm;
                push(pd, dnnl::convolution_forward(pd), std::move(args));
            }
            // The band's own output rows, into the graph output or the chain's full result.
            const Value &last = m_values[values[n]];
            const dnnl::memory::dims part{1, last.dims[1], b - a, last.dims[3]};
            const dnnl::memory src(
                blockedBand(values[n], rows[n].second - rows[n].first).submemory_desc(part, {0, 0, a - rows[n].first, 0}),
                m_engine, buffer[at]);
            dnnl::memory dst;
            if (bands.outputIndex >= 0) {
                const dnnl::memory::desc plain(dnnl::memory::dims(last.dims.begin(), last.dims.end()), dt::f32, tag::nchw);
                dst = dnnl::memory(plain.submemory_desc(part, {0, 0, a, 0}), m_engine, nullptr);
                m_outputViews.emplace_back(dst, bands.outputIndex);
            } else {
                dst = dnnl::memory(describe(last).submemory_desc(part, {0, 0, a, 0}), m_engine, pointer(values[n]));
            }
            const dnnl::reorder::primitive_desc pd(src, dst, scratchAttribute());
            push(pd, dnnl::reorder(pd), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}});
            m_steps.back().operation = "band output";
        }
        if (!chainPlaces.empty()) {
            pushWeightTransform(std::vector<KernelWeights>(chainPlaces.begin(), chainPlaces.end()));
            std::rotate(m_steps.begin() + ptrdiff_t(chainStart), m_steps.end() - 1, m_steps.end());
            m_chainWeightFloats = std::max(m_chainWeightFloats, chainFloats);
        }
    }

    void build()
    {
        m_inputMemory = dnnl::memory(describe(m_values[0]), m_engine, nullptr);
        m_outputMemory.resize(m_graph.outputNames.size());
        for (const Op &op : m_ops) {
            const size_t first = m_steps.size();
            switch (op.kind) {
            case Kind::bands:
                buildBands(op);
                break;
            case Kind::conv:
                buildConv(op);
                break;
            case Kind::resample:
                buildResample(op);
                break;
            case Kind::pool: {
                const GraphNode &n = *op.node;
                const Value &src = m_values[op.inputs[0]];
                const Value &dst = m_values[op.output];
                const auto k = n.intsAttribute("kernel_shape", {});
                const auto s = n.intsAttribute("strides", {1, 1});
                const auto p = n.intsAttribute("pads", {0, 0, 0, 0});
                // Ceil mode is extra padding at the bottom and right, which max pooling ignores.
                const int64_t padBottom = (dst.dims[2] - 1) * s[0] + k[0] - src.dims[2] - p[0];
                const int64_t padRight = (dst.dims[3] - 1) * s[1] + k[1] - src.dims[3] - p[1];
                const dnnl::pooling_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::pooling_max,
                                                       describe(src), describe(dst), {s[0], s[1]}, {k[0], k[1]},
                                                       {p[0], p[1]}, {padBottom, padRight});
                const dnnl::pooling_forward::primitive_desc pd(desc, scratchAttribute(), m_engine);
                checkKernel(pd.impl_info_str(), "MaxPool");
                m_steps.push_back({dnnl::pooling_forward(pd),
                                   {{DNNL_ARG_SRC, memory(op.inputs[0])}, {DNNL_ARG_DST, memory(op.output)}}});
                attach(pd);
                break;
            }
            case Kind::eltwise: {
                bool first = true;
                for (const auto &q : op.post) {
                    const auto md = describe(m_values[op.output]);
                    const dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference, q.algorithm, md, q.alpha,
                                                           q.beta);
                    const dnnl::eltwise_forward::primitive_desc pd(desc, scratchAttribute(), m_engine);
                    checkKernel(pd.impl_info_str(), "elementwise");
                    m_steps.push_back({dnnl::eltwise_forward(pd),
                                       {{DNNL_ARG_SRC, first ? memory(op.inputs[0]) : memory(op.output)},
                                        {DNNL_ARG_DST, memory(op.output)}}});
                    attach(pd);
                    first = false;
                }
                break;
            }
            case Kind::binary: {
                const dnnl::binary::desc desc(op.algorithm, describe(m_values[op.inputs[0]]),
                                              describe(m_values[op.inputs[1]]), describe(m_values[op.output]));
                const dnnl::binary::primitive_desc pd(desc, scratchAttribute(), m_engine);
                checkKernel(pd.impl_info_str(), "binary");
                m_steps.push_back({dnnl::binary(pd),
                                   {{DNNL_ARG_SRC_0, memory(op.inputs[0])},
                                    {DNNL_ARG_SRC_1, memory(op.inputs[1])},
                                    {DNNL_ARG_DST, memory(op.output)}}});
                attach(pd);
                break;
            }
            case Kind::concat: {
                std::vector<dnnl::memory::desc> sources;
                Step step;
                for (size_t i = 0; i < op.inputs.size(); ++i) {
                    sources.push_back(describe(m_values[op.inputs[i]]));
                    step.args[DNNL_ARG_MULTIPLE_SRC + int(i)] = memory(op.inputs[i]);
                }
                const dnnl::concat::primitive_desc pd(describe(m_values[op.output]), 1, sources, m_engine,
                                                      scratchAttribute());
                step.primitive = dnnl::concat(pd);
                step.args[DNNL_ARG_DST] = memory(op.output);
                m_steps.push_back(std::move(step));
                attach(pd);
                break;
            }
            case Kind::reorder: {
                const dnnl::memory from = memory(op.inputs[0]);
                const dnnl::memory to = memory(op.output);
                const dnnl::reorder::primitive_desc pd(from, to, scratchAttribute());
                m_steps.push_back({dnnl::reorder(pd), {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}}});
                attach(pd);
                break;
            }
            case Kind::output: {
                const Value &v = m_values[op.inputs[0]];
                const dnnl::memory from = memory(op.inputs[0]);
                const dnnl::memory::desc plain(dnnl::memory::dims(v.dims.begin(), v.dims.end()), dt::f32, tag::nchw);
                dnnl::memory to(plain, m_engine, nullptr);
                m_outputMemory[size_t(op.outputIndex)] = to;
                const dnnl::reorder::primitive_desc pd(from, to, scratchAttribute());
                m_steps.push_back({dnnl::reorder(pd), {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}}});
                attach(pd);
                break;
            }
            }
            nameSteps(first, operationName(op));
        }
    }

    Graph m_graph;
    dnnl::engine m_engine;
    dnnl::stream m_stream;
    dt m_type;
    int m_threads = 1;
    int64_t m_block = 8;
    std::vector<Value> m_values;
    std::map<std::string, int> m_names;
    std::vector<Op> m_ops;
    std::map<size_t, std::vector<std::string>> m_chainOperands;
    std::vector<Step> m_steps;
    bool m_winogradAvailable = false;
    bool m_profile = false;
    std::vector<std::unique_ptr<WinogradConvolution>> m_winograd;
    // The last plain convolution's last step on the engine's own kernel, its place in m_steps,
    // and the slot its weights were in.
    std::shared_ptr<KernelWeights> m_previousWinograd;
    size_t m_previousWinogradStep = 0;
    size_t m_previousWinogradSlot = 0;
    size_t m_slotFloats = 0;          // the larger transformed weights of a plain convolution
    size_t m_chainWeightFloats = 0;   // the most any band chain's kernels need together
    std::vector<std::string> m_reference;
    dnnl::memory m_inputMemory;
    std::vector<dnnl::memory> m_outputMemory;            // per graph output, unless written in bands
    std::vector<std::pair<dnnl::memory, int>> m_outputViews;   // bands of a graph output
    uint8_t *m_arena = nullptr;
    size_t m_arenaSize = 0;
    std::vector<dnnl::memory> m_scratchpadUsers;
    uint8_t *m_scratchpad = nullptr;
    uint8_t *m_transformed = nullptr;   // the Winograd kernels' weights, transformed for a run
    size_t m_transformedSize = 0;
    size_t m_scratchpadSize = 0;
};

const char *isaName(dnnl::cpu_isa isa)
{
    switch (isa) {
    case dnnl::cpu_isa::sse41: return "sse41";
    case dnnl::cpu_isa::avx: return "avx";
    case dnnl::cpu_isa::avx2: return "avx2";
    case dnnl::cpu_isa::avx2_vnni: return "avx2_vnni";
    case dnnl::cpu_isa::avx512_core: return "avx512_core";
    case dnnl::cpu_isa::avx512_core_vnni: return "avx512_core_vnni";
    case dnnl::cpu_isa::avx512_core_bf16: return "avx512_core_bf16";
    case dnnl::cpu_isa::avx512_core_amx: return "avx512_core_amx";
    default: return "an older instruction set";
    }
}

} // namespace

std::string libraryVersion()
{
    const dnnl_version_t *v = dnnl::version();
    return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->patch);
}

const char *effectiveIsaName()
{
    return isaName(dnnl::get_effective_cpu_isa());
}

bool hasNativeBf16()
{
    const auto isa = dnnl::get_effective_cpu_isa();
    return isa == dnnl::cpu_isa::avx512_core_bf16 || isa == dnnl::cpu_isa::avx512_core_amx;
}

std::unique_ptr<InferenceEngine> makeOneDnnEngine(const uint8_t *data, size_t size,
                                                  const ModelConfiguration &configuration, std::string *precisionNote)
{
    // The imported graph, the parsed model and the plain weights are freed once the kernels
    // hold their own copies, on every way out.
    struct Release {
        ~Release() { releaseFreedMemory(); }
    } release;
    Graph graph = importOnnxGraph(data, size);
    bool bf16 = configuration.precision == InferencePrecision::bf16 ||
                (configuration.precision == InferencePrecision::automatic && hasNativeBf16());
    try {
        if (bf16) {
            std::string reason;
            try {
                auto engine = std::make_unique<Engine>(graph, configuration, true);
                if (engine->referenceKernels().empty())
                    return engine;
                reason = "only reference kernels for " + engine->referenceKernels().front();
            } catch (const dnnl::error &e) {
                reason = e.what();
            }
            if (precisionNote)
                *precisionNote = std::string("bf16 is not available on this CPU (") +
                                 isaName(dnnl::get_effective_cpu_isa()) + ": " + reason + "), using fp32";
        }
        return std::make_unique<Engine>(std::move(graph), configuration, false);
    } catch (const dnnl::error &e) {
        throw GraphRefused(std::string("a kernel oneDNN could not create: ") + e.what());
    }
}

} // namespace tolvera::onednn
