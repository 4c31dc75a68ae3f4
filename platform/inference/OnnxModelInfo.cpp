/*
 * Collects the names, element types and shapes of a graph's inputs and outputs by walking the
 * model's protobuf bytes. Reader is a cursor over a borrowed byte range, and forEachField moves it
 * through one message, handing each nested message to a callback as a Reader of its own. Callbacks
 * descend by calling forEachField again, so a false from the innermost level travels back up and
 * the whole parse gives nothing. Names are copied into strings, so the result does not depend on
 * the input buffer.
 */
#include "OnnxModelInfo.h"

#include <set>
#include <string_view>

namespace tolvera {
namespace {

// Just enough of the protobuf wire format to walk the few messages that hold a graph's
// interface; everything else, the weights included, is skipped without being copied.
class Reader
{
public:
    Reader(const uint8_t *data, size_t size) : m_p(data), m_end(data + size) {}

    bool atEnd() const { return m_p >= m_end; }
    bool failed() const { return m_failed; }

    // Seven bits per byte, lowest group first, with the high bit set while more follow: AC 02 is
    // 44 + (2 << 7) = 300. A tenth byte that still asks for more is an error.
    bool varint(uint64_t &value)
    {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_p >= m_end)
                return fail();
            const uint8_t byte = *m_p++;
            value |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return true;
        }
        return fail();
    }

    // Reads one field's key; the payload is then read with bytes() or skipped with skip().
    bool key(uint32_t &field, uint32_t &wireType)
    {
        uint64_t k;
        if (!varint(k))
            return false;
        // The low three bits are the wire type, the rest the field number: 0x3A is field 7, wire
        // type 2. Field number 0 is not valid protobuf, so zero-filled data fails here.
        field = uint32_t(k >> 3);
        wireType = uint32_t(k & 7);
        return field != 0 || fail();
    }

    bool bytes(Reader &sub)
    {
        uint64_t len;
        if (!varint(len))
            return false;
        // Compared with the bytes left, since adding a huge length to m_p first could run past the
        // buffer or wrap.
        if (len > uint64_t(m_end - m_p))
            return fail();
        sub = Reader(m_p, size_t(len));
        // Moves past the whole payload at once, so a callback is free to ignore the sub-reader.
        m_p += len;
        return true;
    }

    bool skip(uint32_t wireType)
    {
        uint64_t v;
        // Types 1 and 5 are fixed payloads of 8 and 4 bytes. Groups, types 3 and 4, count as
        // broken encoding.
        switch (wireType) {
        case 0:
            return varint(v);
        case 1:
            return advance(8);
        case 2: {
            Reader ignored(nullptr, 0);
            return bytes(ignored);
        }
        case 5:
            return advance(4);
        default:
            return fail();
        }
    }

    std::string_view view() const { return {reinterpret_cast<const char *>(m_p), size_t(m_end - m_p)}; }

private:
    bool advance(size_t n)
    {
        if (n > size_t(m_end - m_p))
            return fail();
        m_p += n;
        return true;
    }
    bool fail()
    {
        m_failed = true;
        // Being at the end stops loops on atEnd() and makes further reads fail too.
        m_p = m_end;
        return false;
    }

    const uint8_t *m_p;
    const uint8_t *m_end;
    bool m_failed = false;
};

// Runs `onField` for every field of a message; false when the encoding is broken.
template <typename F> bool forEachField(Reader r, F &&onField)
{
    // Callbacks see only varints and length-delimited fields; fixed-width ones are passed over.
    // The value is 0 for the latter kind and the sub-reader empty for a varint, so a callback must
    // check the wire type before using either.
    while (!r.atEnd()) {
        uint32_t field, wire;
        if (!r.key(field, wire))
            return false;
        if (wire == 2) {
            Reader sub(nullptr, 0);
            if (!r.bytes(sub))
                return false;
            if (!onField(field, wire, sub, uint64_t(0)))
                return false;
        } else if (wire == 0) {
            uint64_t v;
            if (!r.varint(v))
                return false;
            if (!onField(field, wire, Reader(nullptr, 0), v))
                return false;
        } else if (!r.skip(wire)) {
            return false;
        }
    }
    return !r.failed();
}

bool parseDim(Reader r, int64_t &dim)
{
    // Stays -1 when the dimension has only a symbolic name or nothing at all. The bytes 08 E0 01
    // give 224.
    dim = -1;
    return forEachField(r, [&](uint32_t field, uint32_t wire, Reader, uint64_t v) {
        if (field == 1 && wire == 0)   // dim_value
            dim = int64_t(v);
        return true;
    });
}

bool parseValueInfo(Reader r, OnnxTensorInfo &info)
{
    return forEachField(r, [&](uint32_t field, uint32_t wire, Reader sub, uint64_t) {
        if (field == 1 && wire == 2) {               // name
            info.name = std::string(sub.view());
        } else if (field == 2 && wire == 2) {        // type: TypeProto
            return forEachField(sub, [&](uint32_t f, uint32_t w, Reader tensor, uint64_t) {
                if (f != 1 || w != 2)                 // tensor_type
                    return true;
                return forEachField(tensor, [&](uint32_t tf, uint32_t tw, Reader shape, uint64_t tv) {
                    if (tf == 1 && tw == 0)           // elem_type
                        info.elementType = int(tv);
                    if (tf == 2 && tw == 2) {         // shape
                        return forEachField(shape, [&](uint32_t sf, uint32_t sw, Reader dim, uint64_t) {
                            if (sf == 1 && sw == 2) {
                                int64_t d;
                                if (!parseDim(dim, d))
                                    return false;
                                // Appended in file order, so dims[i] is axis i. A missing shape
                                // leaves dims empty, just as a scalar does.
                                info.dims.push_back(d);
                            }
                            return true;
                        });
                    }
                    return true;
                });
            });
        }
        return true;
    });
}

} // namespace

std::optional<OnnxModelInfo> parseOnnxModelInfo(const uint8_t *data, size_t size)
{
    if (!data || size == 0)
        return std::nullopt;
    OnnxModelInfo info;
    // Kept apart until the walk ends, because protobuf fields may come in any order and an
    // initialiser may follow the input it belongs to.
    std::vector<OnnxTensorInfo> declaredInputs;
    std::set<std::string> initializers;
    bool sawGraph = false;
    bool sawIrVersion = false;

    const bool ok = forEachField(Reader(data, size), [&](uint32_t field, uint32_t wire, Reader graph, uint64_t) {
        if (field == 1 && wire == 0)
            sawIrVersion = true;
        if (field != 7 || wire != 2)   // ModelProto.graph
            return true;
        sawGraph = true;
        return forEachField(graph, [&](uint32_t f, uint32_t w, Reader sub, uint64_t) {
            if (w != 2)
                return true;
            if (f == 5) {   // initializer: only its name matters here
                return forEachField(sub, [&](uint32_t tf, uint32_t tw, Reader name, uint64_t) {
                    if (tf == 8 && tw == 2)
                        initializers.insert(std::string(name.view()));
                    return true;
                });
            }
            if (f == 11 || f == 12) {
                OnnxTensorInfo tensor;
                if (!parseValueInfo(sub, tensor))
                    return false;
                (f == 11 ? declaredInputs : info.outputs).push_back(std::move(tensor));
            }
            return true;
        });
    });
    // Protobuf has no signature, so unrelated bytes can happen to decode. Asking for both the IR
    // version and a graph turns most of those away.
    if (!ok || !sawGraph || !sawIrVersion)
        return std::nullopt;
    for (auto &input : declaredInputs) {
        // Weights may be listed as graph inputs too. Inputs "x" and "w" with an initialiser "w"
        // leave just "x"; otherwise VisionModel::make would count two inputs and refuse the model.
        if (!initializers.count(input.name))
            info.inputs.push_back(std::move(input));
    }
    return info;
}

} // namespace tolvera
