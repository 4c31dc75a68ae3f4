/*
 * Turns the bytes of an ONNX model into a Graph: constants, the shape of each activation, and the
 * list of operators to run. The node list is walked once in file order; shape arithmetic is folded
 * into the constants, while each operator on activations is checked and has its output shape
 * worked out from shapes already recorded. A node must therefore come after the nodes that produce
 * its inputs. A backward walk from the outputs then drops operators nobody needs. GraphRefused
 * reports what the engine does not support, InferenceError a malformed model, and the attribute
 * lookups give defaults for whatever a node leaves out.
 */
#include "OnnxGraph.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

namespace tolvera::onednn {

// The fallback applies only when the name is absent. The stored kind is not checked: an attribute
// saved as a float is found here and yields the integer field's default of zero.
int64_t GraphNode::intAttribute(const std::string &name, int64_t fallback) const
{
    const auto it = attributes.find(name);
    return it == attributes.end() ? fallback : it->second.i;
}

float GraphNode::floatAttribute(const std::string &name, float fallback) const
{
    const auto it = attributes.find(name);
    return it == attributes.end() ? fallback : it->second.f;
}

std::string GraphNode::stringAttribute(const std::string &name, const std::string &fallback) const
{
    const auto it = attributes.find(name);
    return it == attributes.end() ? fallback : it->second.s;
}

std::vector<int64_t> GraphNode::intsAttribute(const std::string &name, std::vector<int64_t> fallback) const
{
    const auto it = attributes.find(name);
    return it == attributes.end() ? fallback : it->second.ints;
}

// Null means the name is not a constant, which the import takes as "computed at run time". The
// lookup uses find, so asking about an unknown name does not create an entry.
const ConstTensor *Graph::constant(const std::string &name) const
{
    const auto it = constants.find(name);
    return it == constants.end() ? nullptr : &it->second;
}

namespace {

// Being noreturn, it lets callers test a pointer, refuse, and use the pointer on the next line
// without an else branch.
[[noreturn]] void refuse(const std::string &what)
{
    throw GraphRefused(what);
}

// Reinterprets packed bytes as count values of T, in the machine's own byte order. The length must
// match exactly: a 2x3 float tensor needs 24 bytes. Copying avoids reading T through a pointer
// that may not be aligned for it.
template <typename T> std::vector<T> rawValues(const std::string &raw, size_t count)
{
    if (raw.size() != count * sizeof(T))
        throw InferenceError("A tensor's data does not match its shape.");
    std::vector<T> values(count);
    if (count)
        std::memcpy(values.data(), raw.data(), raw.size());
    return values;
}

// Widens an IEEE half to a float without loss. The exponent bias goes from 15 to 127, hence the
// 112 added below, and the 10 mantissa bits move up by 13 to fill 23. For example 0x3c00 has
// exponent 15, which becomes 127, giving 1.0.
float halfToFloat(uint16_t h)
{
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    int exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ff;
    uint32_t bits;
    // An all-ones exponent stays all ones: a zero mantissa is infinity, anything else remains NaN
    // with its payload bits.
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000 | (mantissa << 13);
    } else if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {
            // A subnormal half is a normal float, so the mantissa is shifted until its leading one
            // reaches the implicit bit, lowering the exponent each time. 0x0001 takes ten shifts,
            // the exponent ends at -9, and -9 + 112 = 103 encodes 2^-24. The zero case must be
            // handled first, or this loop would never end.
            exponent = 1;
            while (!(mantissa & 0x400)) {
                mantissa <<= 1;
                --exponent;
            }
            mantissa &= 0x3ff;
            bits = sign | uint32_t(exponent + 112) << 23 | (mantissa << 13);
        }
    } else {
        bits = sign | uint32_t(exponent + 112) << 23 | (mantissa << 13);
    }
    float f;
    // Copies the bit pattern, since reading an integer through a float pointer would break the
    // aliasing rules.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Reduces the accepted ONNX types to two: FLOAT and FLOAT16 end up in floats, INT64 and INT32 in
// ints. The integer flag tells later code which of the two vectors is filled.
ConstTensor readTensor(const onnx::TensorProto &t)
{
    if (t.data_location() == onnx::TensorProto::EXTERNAL)
        refuse("tensors stored outside the model file");
    ConstTensor out;
    // Starting at one makes a tensor without dimensions a scalar with one element; a dimension of
    // zero makes the count zero.
    size_t count = 1;
    for (int64_t d : t.dims()) {
        if (d < 0)
            throw InferenceError("A tensor has a negative dimension.");
        out.dims.push_back(d);
        count *= size_t(d);
    }
    const std::string &raw = t.raw_data();
    switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
        // Values sit either in raw_data or in the typed field. When both are empty the raw path is
        // taken on purpose: it accepts a tensor of zero elements and throws for any other shape.
        // The other types follow the same rule.
        if (!raw.empty() || t.float_data_size() == 0)
            out.floats = rawValues<float>(raw, count);
        else
            out.floats.assign(t.float_data().begin(), t.float_data().end());
        break;
    case onnx::TensorProto::FLOAT16: {
        // Without raw data, ONNX keeps each half's bit pattern in the low 16 bits of an int32
        // entry, so the entries are narrowed and not converted as numbers.
        std::vector<uint16_t> halves;
        if (!raw.empty() || t.int32_data_size() == 0)
            halves = rawValues<uint16_t>(raw, count);
        else
            for (int32_t v : t.int32_data())
                halves.push_back(uint16_t(v));
        for (uint16_t h : halves)
            out.floats.push_back(halfToFloat(h));
        break;
    }
    case onnx::TensorProto::INT64:
        out.integer = true;
        if (!raw.empty() || t.int64_data_size() == 0)
            out.ints = rawValues<int64_t>(raw, count);
        else
            out.ints.assign(t.int64_data().begin(), t.int64_data().end());
        break;
    case onnx::TensorProto::INT32: {
        out.integer = true;
        std::vector<int32_t> values;
        if (!raw.empty() || t.int32_data_size() == 0)
            values = rawValues<int32_t>(raw, count);
        else
            values.assign(t.int32_data().begin(), t.int32_data().end());
        out.ints.assign(values.begin(), values.end());
        break;
    }
    default:
        refuse("tensors of ONNX data type " + std::to_string(t.data_type()));
    }
    // Needed for the typed fields, whose length has not been compared with the shape yet; the raw
    // path has already done so.
    if (out.count() != count)
        throw InferenceError("A tensor's data does not match its shape.");
    return out;
}

// Copies the fields whatever the attribute's declared type; those not set keep the protobuf
// defaults. The caller picks the right one by the accessor it uses.
Attribute readAttribute(const onnx::AttributeProto &a)
{
    Attribute out;
    out.i = a.i();
    out.f = a.f();
    out.s = a.s();
    out.ints.assign(a.ints().begin(), a.ints().end());
    out.floats.assign(a.floats().begin(), a.floats().end());
    return out;
}

// Clamps a Slice bound the way ONNX does.
int64_t sliceBound(int64_t v, int64_t size, int64_t step)
{
    // Negative bounds count from the end: -1 with a size of 4 becomes 3.
    if (v < 0)
        v += size;
    if (step > 0)
        return std::clamp<int64_t>(v, 0, size);
    // Walking backwards, the end is exclusive and must be able to lie before element 0, so -1 is a
    // legal result here. The start is capped at the last element.
    return std::clamp<int64_t>(v, -1, size - 1);
}

// Slices a one-dimensional constant, typically the result of Shape. With {1, 64, 80, 80}, a start
// of 2 and a very large end, the end is clamped to 4 and the result is {80, 80}. The bounds come
// from inputs or, when a node has only its data input, from attributes.
ConstTensor foldSlice(const ConstTensor &data, const GraphNode &n, const Graph &g)
{
    if (data.dims.size() != 1)
        refuse("Slice of a constant with more than one dimension");
    // An input that is absent or has an empty name was left out by the model and gives an empty
    // list; one that is named but not an integer constant is refused.
    auto ints = [&](size_t index) -> std::vector<int64_t> {
        if (index >= n.inputs.size() || n.inputs[index].empty())
            return {};
        const ConstTensor *t = g.constant(n.inputs[index]);
        if (!t || !t->integer)
            refuse("Slice with bounds computed at run time");
        return t->ints;
    };
    std::vector<int64_t> starts = n.inputs.size() > 1 ? ints(1) : n.intsAttribute("starts", {});
    std::vector<int64_t> ends = n.inputs.size() > 2 ? ints(2) : n.intsAttribute("ends", {});
    std::vector<int64_t> axes = n.inputs.size() > 3 ? ints(3) : n.intsAttribute("axes", {});
    std::vector<int64_t> steps = ints(4);
    // Start and end are required, while axis and step may be missing and then mean axis 0 and step
    // 1.
    if (starts.size() != 1 || ends.size() != 1 || axes.size() > 1 || steps.size() > 1)
        refuse("Slice with several axes");
    if (!axes.empty() && axes[0] != 0 && axes[0] != -1)
        refuse("Slice on a missing axis");
    const int64_t step = steps.empty() ? 1 : steps[0];
    if (step == 0)
        throw InferenceError("A Slice has a step of zero.");
    const int64_t size = int64_t(data.count());
    const int64_t begin = sliceBound(starts[0], size, step);
    const int64_t end = sliceBound(ends[0], size, step);
    ConstTensor out;
    out.integer = data.integer;
    // The sign of the step decides which side of the end stops the loop. Bounds already past each
    // other give an empty result.
    for (int64_t i = begin; step > 0 ? i < end : i > end; i += step) {
        if (data.integer)
            out.ints.push_back(data.ints[size_t(i)]);
        else
            out.floats.push_back(data.floats[size_t(i)]);
    }
    out.dims = {int64_t(out.count())};
    return out;
}

// Returns {batch, output channels, height, width}. Weights are laid out as output channels, input
// channels, kernel height, kernel width. The caller must have checked that x has four dimensions.
std::vector<int64_t> convShape(const GraphNode &n, const std::vector<int64_t> &x, const ConstTensor &w)
{
    if (w.dims.size() != 4)
        refuse("Conv that is not two-dimensional");
    if (n.intAttribute("group", 1) != 1)
        refuse("Conv with groups");
    // The SAME modes derive their padding from the input size, whereas the formula below works
    // from explicit pads.
    const std::string autoPad = n.stringAttribute("auto_pad", "NOTSET");
    if (autoPad != "NOTSET" && autoPad != "VALID")
        refuse("Conv with auto_pad " + autoPad);
    // The comparison holds in this form only because groups were refused above; with groups, each
    // filter would see just a share of the channels.
    if (w.dims[1] != x[1])
        throw InferenceError("A Conv's weights do not match its input channels.");
    const auto k = n.intsAttribute("kernel_shape", {w.dims[2], w.dims[3]});
    if (k.size() != 2 || k[0] != w.dims[2] || k[1] != w.dims[3])
        throw InferenceError("A Conv's kernel_shape does not match its weights.");
    const auto s = n.intsAttribute("strides", {1, 1});
    const auto d = n.intsAttribute("dilations", {1, 1});
    // The order is top, left, bottom, right, so height uses entries 0 and 2 and width entries 1
    // and 3.
    const auto p = n.intsAttribute("pads", {0, 0, 0, 0});
    if (s.size() != 2 || d.size() != 2 || p.size() != 4 || s[0] < 1 || s[1] < 1 || d[0] < 1 || d[1] < 1)
        throw InferenceError("A Conv has malformed attributes.");
    // A dilated kernel covers (k - 1) * d + 1 pixels, and the division rounds down to count the
    // strides that fit. A height of 640 with kernel 3, stride 2 and padding 1 gives (640 + 2 - 3)
    // / 2 + 1 = 320.
    const int64_t oh = (x[2] + p[0] + p[2] - ((k[0] - 1) * d[0] + 1)) / s[0] + 1;
    const int64_t ow = (x[3] + p[1] + p[3] - ((k[1] - 1) * d[1] + 1)) / s[1] + 1;
    if (oh < 1 || ow < 1)
        throw InferenceError("A Conv's output would be empty.");
    return {x[0], w.dims[0], oh, ow};
}

// Pooling keeps batch and channels and recomputes height and width. As in convShape, x must have
// four dimensions.
std::vector<int64_t> poolShape(const GraphNode &n, const std::vector<int64_t> &x)
{
    // There is no default kernel: an empty list fails the size check below.
    const auto k = n.intsAttribute("kernel_shape", {});
    const auto s = n.intsAttribute("strides", {1, 1});
    const auto p = n.intsAttribute("pads", {0, 0, 0, 0});
    const auto d = n.intsAttribute("dilations", {1, 1});
    if (k.size() != 2 || s.size() != 2 || p.size() != 4 || s[0] < 1 || s[1] < 1)
        throw InferenceError("A MaxPool has malformed attributes.");
    if (d != std::vector<int64_t>{1, 1})
        refuse("MaxPool with dilations");
    if (n.intAttribute("storage_order", 0) != 0)
        refuse("MaxPool with storage_order");
    const std::string autoPad = n.stringAttribute("auto_pad", "NOTSET");
    if (autoPad != "NOTSET" && autoPad != "VALID")
        refuse("MaxPool with auto_pad " + autoPad);
    const bool ceil = n.intAttribute("ceil_mode", 0) != 0;
    std::vector<int64_t> out{x[0], x[1], 0, 0};
    for (int i = 0; i < 2; ++i) {
        // The distance the window can travel across the padded input. Zero is fine and means
        // exactly one position.
        const int64_t span = x[2 + i] + p[i] + p[i + 2] - k[i];
        if (span < 0)
            throw InferenceError("A MaxPool's window is larger than its input.");
        // With input 5, kernel 2, stride 2 and no padding, span is 3: rounding down gives 2
        // windows, rounding up gives 3. With input 4, kernel 2, stride 3 and padding 1 on both
        // sides, rounding up gives 3, but the third window would start at 6, past 4 + 1, so it is
        // dropped and 2 remain.
        int64_t o = (ceil ? (span + s[i] - 1) / s[i] : span / s[i]) + 1;
        // The last window must start inside the input or its left padding.
        if (ceil && (o - 1) * s[i] >= x[2 + i] + p[i])
            --o;
        out[2 + i] = o;
    }
    return out;
}

} // namespace

// Returns a graph whose nodes are in execution order and whose kept activations all have four
// dimensions and a known shape. Nothing partial is returned: any problem throws.
Graph importOnnxGraph(const uint8_t *data, size_t size)
{
    onnx::ModelProto model;
    // The parser takes its length as an int, so the size is checked before the cast; the short
    // circuit keeps a larger one from reaching it.
    if (size > size_t(std::numeric_limits<int>::max()) || !model.ParseFromArray(data, int(size)))
        throw InferenceError("The model is not a valid ONNX file.");
    // An empty domain is the standard operator set. Merely declaring another domain is enough for
    // refusal, even if no node uses it.
    for (const auto &opset : model.opset_import())
        if (!opset.domain().empty() && opset.domain() != "ai.onnx")
            refuse("operators of the domain " + opset.domain());
    const onnx::GraphProto &proto = model.graph();
    Graph g;
    // Must come before the inputs and nodes are read, as both look names up among the constants.
    for (const auto &t : proto.initializer())
        g.constants[t.name()] = readTensor(t);

    // A model may list its initializers as inputs too. Those already have values, so only what
    // remains counts as the real input.
    for (const auto &input : proto.input()) {
        if (g.constants.count(input.name()))
            continue;
        if (!g.inputName.empty())
            refuse("graphs with more than one input");
        g.inputName = input.name();
        const auto &type = input.type().tensor_type();
        if (type.elem_type() != onnx::TensorProto::FLOAT)
            refuse("inputs that are not float");
        for (const auto &d : type.shape().dim()) {
            // Every shape is worked out during import, which needs actual numbers from the start.
            if (!d.has_dim_value() || d.dim_value() < 1)
                refuse("inputs with symbolic dimensions");
            g.inputDims.push_back(d.dim_value());
        }
    }
    if (g.inputName.empty() || g.inputDims.size() != 4)
        refuse("inputs that are not one NCHW image");
    if (g.inputDims[0] != 1)
        refuse("batches of more than one image");
    // Seeds the shape table; each accepted operator adds its output, and a node can read only what
    // is already there.
    g.shapes[g.inputName] = g.inputDims;
    for (const auto &output : proto.output())
        g.outputNames.push_back(output.name());
    if (g.outputNames.empty())
        throw InferenceError("The model has no outputs.");

    // Operators on activations, in file order. Folded nodes never enter this list.
    std::vector<GraphNode> compute;
    for (const auto &np : proto.node()) {
        GraphNode n;
        n.op = np.op_type();
        if (!np.domain().empty() && np.domain() != "ai.onnx")
            refuse(np.domain() + "." + n.op);
        n.inputs.assign(np.input().begin(), np.input().end());
        if (np.output_size() < 1)
            throw InferenceError("A node has no output.");
        n.output = np.output(0);
        // Tensor attributes are left out of the node; Constant reads its own directly from the
        // protobuf below.
        for (const auto &a : np.attribute()) {
            if (a.type() == onnx::AttributeProto::TENSOR)
                continue;
            n.attributes[a.name()] = readAttribute(a);
        }
        // An extra output with an empty name is unused and accepted. MaxPool is exempt here so
        // that it gets its own message from the next check.
        for (int i = 1; i < np.output_size(); ++i)
            if (!np.output(i).empty() && n.op != "MaxPool")
                refuse(n.op + " with several outputs");
        if (n.op == "MaxPool" && np.output_size() > 1 && !np.output(1).empty())
            refuse("MaxPool with indices");

        // Shape of an input that is an activation. A constant has no entry in shapes, so passing
        // one here throws as well. The count test comes first because operator[] would otherwise
        // insert an empty shape.
        auto known = [&](size_t i) -> const std::vector<int64_t> & {
            if (i >= n.inputs.size() || !g.shapes.count(n.inputs[i]))
                throw InferenceError("The node " + n.op + " reads a tensor that is not computed before it.");
            return g.shapes[n.inputs[i]];
        };
        // An empty name is an omitted optional input and does not prevent folding.
        auto allConstant = [&] {
            return std::all_of(n.inputs.begin(), n.inputs.end(),
                               [&](const std::string &in) { return in.empty() || g.constants.count(in); });
        };

        // Shape computations become constants.
        if (n.op == "Constant") {
            // Only the tensor form of the attribute is taken; a Constant that carries its number
            // in another attribute is refused.
            const onnx::TensorProto *value = nullptr;
            for (const auto &a : np.attribute())
                if (a.name() == "value" && a.type() == onnx::AttributeProto::TENSOR)
                    value = &a.t();
            if (!value)
                refuse("Constant without a tensor value");
            g.constants[n.output] = readTensor(*value);
            continue;
        }
        // Since activation shapes are fixed numbers, this needs no run-time work. The result is an
        // integer vector, the form that Slice and Gather below can fold.
        if (n.op == "Shape") {
            ConstTensor t;
            t.integer = true;
            t.ints = known(0);
            t.dims = {int64_t(t.ints.size())};
            g.constants[n.output] = t;
            continue;
        }
        // Concat appears twice: with only constants it is folded here, otherwise it falls through
        // to the channel concatenation further down. The other operators in this list are refused
        // on activations.
        if (n.op == "Slice" || n.op == "Gather" || n.op == "Unsqueeze" || n.op == "Squeeze" || n.op == "Cast" ||
            (n.op == "Concat" && allConstant())) {
            if (!allConstant())
                refuse(n.op + " on tensors computed at run time");
            const ConstTensor &first = g.constants[n.inputs.at(0)];
            ConstTensor out;
            if (n.op == "Slice") {
                out = foldSlice(first, n, g);
            } else if (n.op == "Concat") {
                // Scalars and vectors are joined end to end, all of the first one's kind. {1, 64}
                // and {160, 160} become {1, 64, 160, 160}, which a Resize can then use as its
                // sizes.
                out.integer = first.integer;
                for (const auto &in : n.inputs) {
                    const ConstTensor &t = g.constants[in];
                    if (t.dims.size() > 1 || t.integer != out.integer)
                        refuse("Concat of constants of several kinds");
                    out.ints.insert(out.ints.end(), t.ints.begin(), t.ints.end());
                    out.floats.insert(out.floats.end(), t.floats.begin(), t.floats.end());
                }
                out.dims = {int64_t(out.count())};
            } else if (n.op == "Gather") {
                const ConstTensor &index = g.constants[n.inputs.at(1)];
                if (first.dims.size() != 1 || !index.integer)
                    refuse("Gather on a constant with more than one dimension");
                out.integer = first.integer;
                // The result takes the shape of the index, so a scalar index picks out a scalar
                // and a vector index gives a vector.
                out.dims = index.dims;
                for (int64_t i : index.ints) {
                    // A negative index counts from the end: -1 in a vector of 4 reads element 3.
                    const int64_t at = i < 0 ? i + int64_t(first.count()) : i;
                    if (at < 0 || at >= int64_t(first.count()))
                        throw InferenceError("A Gather index is out of range.");
                    if (first.integer)
                        out.ints.push_back(first.ints[size_t(at)]);
                    else
                        out.floats.push_back(first.floats[size_t(at)]);
                }
            } else if (n.op == "Cast") {
                // A missing target reads as 0, which matches none of the accepted types and is
                // refused.
                const int64_t to = n.intAttribute("to", 0);
                out.dims = first.dims;
                out.integer = to == onnx::TensorProto::INT64 || to == onnx::TensorProto::INT32;
                if (!out.integer && to != onnx::TensorProto::FLOAT)
                    refuse("Cast to ONNX data type " + std::to_string(to));
                // Goes through at(), which serves both kinds of source. A conversion to integer
                // drops the fraction, so 2.7 becomes 2.
                for (size_t i = 0; i < first.count(); ++i) {
                    if (out.integer)
                        out.ints.push_back(int64_t(first.at(i)));
                    else
                        out.floats.push_back(float(first.at(i)));
                }
            } else {
                // Unsqueeze and Squeeze of the small vectors of shape arithmetic.
                out = first;
                // A single element changes only its shape: Unsqueeze makes it a vector of one,
                // Squeeze a scalar. This covers the usual chain of Gather, Unsqueeze and Concat
                // that assembles a size.
                if (first.count() == 1)
                    out.dims = n.op == "Unsqueeze" ? std::vector<int64_t>{1} : std::vector<int64_t>{};
                else if (n.op == "Squeeze" && first.dims.size() == 1)
                    out.dims = first.dims;
                else
                    refuse(n.op + " of a constant with more than one element");
            }
            g.constants[n.output] = std::move(out);
            continue;
        }

        // Operators on activations. Addition and multiplication commute: a constant first
        // operand goes second, where the engine takes it.
        if ((n.op == "Add" || n.op == "Mul") && n.inputs.size() == 2 && g.constant(n.inputs[0]) &&
            !g.constant(n.inputs[1]))
            std::swap(n.inputs[0], n.inputs[1]);
        // Read after the swap, so the first operand is the activation. If both operands are
        // constants no swap happens and this lookup throws.
        const std::vector<int64_t> &x = known(0);
        // The shape helpers and the branches below index x[0] to x[3] without checking again.
        if (x.size() != 4)
            refuse(n.op + " on a tensor that is not NCHW");
        std::vector<int64_t> shape;
        if (n.op == "Conv") {
            // Weights must be floating-point constants. A bias is optional but must then be one
            // too, with one value per output channel.
            const ConstTensor *w = n.inputs.size() > 1 ? g.constant(n.inputs[1]) : nullptr;
            if (!w || w->integer)
                refuse("Conv with weights computed at run time");
            if (n.inputs.size() > 2 && !n.inputs[2].empty()) {
                const ConstTensor *b = g.constant(n.inputs[2]);
                if (!b || b->integer)
                    refuse("Conv with a bias computed at run time");
                if (b->count() != size_t(w->dims[0]))
                    throw InferenceError("A Conv's bias does not match its weights.");
            }
            shape = convShape(n, x, *w);
        } else if (n.op == "Relu" || n.op == "LeakyRelu" || n.op == "Sigmoid" || n.op == "HardSigmoid") {
            shape = x;
        } else if (n.op == "Clip") {
            // Either bound may be omitted; one that is present must be a constant with a single
            // element.
            for (size_t i = 1; i < n.inputs.size(); ++i)
                if (!n.inputs[i].empty() && (!g.constant(n.inputs[i]) || g.constant(n.inputs[i])->count() != 1))
                    refuse("Clip with bounds computed at run time");
            shape = x;
        } else if (n.op == "Add" || n.op == "Mul") {
            if (n.inputs.size() != 2)
                throw InferenceError("An " + n.op + " does not have two inputs.");
            // The second operand is either one number or an activation of the identical shape.
            // Adding {1, 64, 1, 1} to {1, 64, 80, 80} is refused, although ONNX would broadcast
            // it.
            const ConstTensor *c = g.constant(n.inputs[1]);
            if (c) {
                if (c->count() != 1)
                    refuse(n.op + " with a constant that is not a single number");
            } else if (known(1) != x) {
                refuse(n.op + " with broadcasting");
            }
            shape = x;
        } else if (n.op == "Concat") {
            int64_t axis = n.intAttribute("axis", 1);
            // With four dimensions, -3 also names the channel axis: -3 + 4 = 1.
            if (axis < 0)
                axis += 4;
            if (axis != 1)
                refuse("Concat on an axis other than channels");
            shape = x;
            // The loop includes input 0, so the sum has to start from zero. Inputs with 128 and 64
            // channels give 192.
            shape[1] = 0;
            for (size_t i = 0; i < n.inputs.size(); ++i) {
                if (g.constant(n.inputs[i]))
                    refuse("Concat of an activation with a constant");
                const auto &s = known(i);
                if (s.size() != 4 || s[0] != x[0] || s[2] != x[2] || s[3] != x[3])
                    throw InferenceError("A Concat's inputs do not have matching shapes.");
                shape[1] += s[1];
            }
        } else if (n.op == "MaxPool") {
            shape = poolShape(n, x);
        } else if (n.op == "Resize" || n.op == "Upsample") {
            const std::string mode = n.stringAttribute("mode", "nearest");
            // Upsample has no coordinate attribute and is treated as asymmetric; for Resize the
            // fallbacks are the ONNX defaults.
            const std::string coordinates = n.op == "Upsample" ? std::string("asymmetric")
                                        : n.stringAttribute("coordinate_transformation_mode", "half_pixel");
            const std::string nearest = n.stringAttribute("nearest_mode", "round_prefer_floor");
            const ConstTensor *scales = nullptr;
            const ConstTensor *sizes = nullptr;
            // Upsample and the two-input form of Resize carry the scales right after the data. The
            // longer form of Resize has a region input in between, which moves them to index 2 and
            // the sizes to index 3.
            const size_t scalesIndex = n.op == "Upsample" || n.inputs.size() == 2 ? 1 : 2;
            if (scalesIndex < n.inputs.size() && !n.inputs[scalesIndex].empty()) {
                scales = g.constant(n.inputs[scalesIndex]);
                if (!scales)
                    refuse(n.op + " with scales computed at run time");
                // An empty scales tensor is a placeholder used when sizes are given, so it counts
                // as absent.
                if (scales->count() == 0)
                    scales = nullptr;
            }
            if (n.op == "Resize" && n.inputs.size() > 3 && !n.inputs[3].empty()) {
                sizes = g.constant(n.inputs[3]);
                if (!sizes)
                    refuse("Resize with sizes computed at run time");
            }
            shape = x;
            // Sizes win over scales when both are present. Either list must cover all four
            // dimensions, batch and channels included.
            if (sizes && sizes->count() == 4) {
                for (int i = 0; i < 4; ++i)
                    shape[i] = int64_t(sizes->at(i));
            } else if (scales && scales->count() == 4) {
                // Rounds down: a height of 13 with scale 1.5 gives 19, not 19.5. Linear mode
                // refuses such a scale below, because 19 / 13 is no longer 1.5.
                for (int i = 0; i < 4; ++i)
                    shape[i] = int64_t(std::floor(double(x[i]) * scales->at(i)));
            } else {
                throw InferenceError("A Resize has neither scales nor sizes.");
            }
            if (shape[0] != x[0] || shape[1] != x[1] || shape[2] < 1 || shape[3] < 1)
                refuse("Resize of the batch or channels");
            if (n.has("antialias") && n.intAttribute("antialias", 0) != 0)
                refuse("Resize with antialias");
            if (mode == "nearest") {
                // The engine's nearest neighbour picks floor(x / scale) exactly when the
                // scale is a whole number.
                const bool whole = shape[2] % x[2] == 0 && shape[3] % x[3] == 0;
                // When the size does not change, the coordinate mode makes no difference and is
                // not held against the node. The rounding test is limited to Resize, as Upsample
                // has no such attribute.
                if (!whole || (coordinates != "asymmetric" && !(shape[2] == x[2] && shape[3] == x[3])) ||
                    (nearest != "floor" && n.op == "Resize"))
                    refuse("Resize nearest with " + coordinates + " coordinates and " + nearest + " rounding");
            } else if (mode == "linear" || mode == "bilinear") {
                // The two half-pixel modes differ only where an output dimension is 1, so the
                // PyTorch variant is accepted when both are larger.
                if (coordinates != "half_pixel" &&
                    !(coordinates == "pytorch_half_pixel" && shape[2] > 1 && shape[3] > 1))
                    refuse("Resize linear with " + coordinates + " coordinates");
                // The engine places its samples by the ratio of the sizes; a scale whose
                // product with the size was rounded down would place them elsewhere.
                if (!sizes && scales)
                    for (int i = 2; i < 4; ++i)
                        if (double(shape[i]) != double(x[i]) * double(scales->at(i)))
                            refuse("Resize linear with a scale that is not the ratio of the sizes");
            } else {
                refuse("Resize " + mode);
            }
        } else {
            refuse(n.op);
        }
        // Makes the output visible to later nodes. It has to precede the move below, which empties
        // the node's name.
        g.shapes[n.output] = shape;
        compute.push_back(std::move(n));
    }

    // Keep only what the outputs need.
    std::set<std::string> needed(g.outputNames.begin(), g.outputNames.end());
    for (const auto &name : g.outputNames) {
        // An output that is a constant has no shape entry and is refused here, as is a graph that
        // hands its input straight back.
        if (!g.shapes.count(name) || name == g.inputName)
            refuse("outputs that are not computed from the input");
        if (g.shapes[name].size() != 4)
            refuse("outputs that are not NCHW");
    }
    std::vector<GraphNode> kept;
    // Going backwards visits consumers before producers, so by the time a node is reached every
    // kept reader has already added its inputs to needed.
    for (auto it = compute.rbegin(); it != compute.rend(); ++it) {
        if (!needed.count(it->output))
            continue;
        // Read before the node is moved away. Names of constants and of the graph input land in
        // the set too, but match no node in the list.
        for (const auto &in : it->inputs)
            if (!in.empty())
                needed.insert(in);
        kept.push_back(std::move(*it));
    }
    // The nodes were collected last to first; reversing restores an order in which producers
    // precede their readers.
    std::reverse(kept.begin(), kept.end());
    // Only the node list is pruned: constants and shapes may still hold entries that no kept node
    // uses.
    g.nodes = std::move(kept);
    return g;
}

} // namespace tolvera::onednn
