// The ONNX operators' own test vectors (Debian's libonnx-testdata), run through the inference
// layer on each engine and compared with the outputs the operators' authors expect. The
// build folds every test into a one-input graph; see make_node_cases.py.

#include "inference/InferenceModel.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTest>

#include <cmath>
#include <cstring>

using namespace tolvera;

namespace {

// Every node test of the operators the engines share. A row with a reason is not run; a
// reason in the last two columns leaves the row out on OpenCV DNN or on oneDNN alone.
struct NodeTest {
    // Also the key into the manifest's "folders" and "cases" objects, and the second half of the
    // test row's name.
    const char *folder;
    // This and the two reasons below are only tested for null; their text is there for the reader
    // and is never printed.
    const char *excluded = nullptr;
    const char *notOnOpenCv = nullptr;
    const char *notOnOneDnn = nullptr;
};

const char *const openCvClip = "min and max as inputs: OpenCV 4.6 reads only the attribute form";
const char *const openCvConcat = "OpenCV 4.6 gives uninitialised values when a constant is joined";
const char *const openCvLinear = "OpenCV 4.6 reads linear only with coordinate_transformation_mode written out";
// The second operand of these tests becomes a constant tensor when it is folded into the
// graph; the oneDNN engine takes a constant operand only as one number (the residual scale)
// and refuses the rest by name, so the model store falls back.
const char *const oneDnnTensorConstant = "a constant tensor operand: oneDNN takes one number only";
const char *const oneDnnConstantConcat = "a constant joined to an activation: oneDNN joins activations only";

// Trailing members left out of a row are null, so a bare folder name runs on both engines. A row
// with a reason in both engine columns, such as test_mul_bcast, runs on neither, yet it is not
// excluded: tableCoversEveryFolder still demands that it was converted.
const NodeTest nodeTests[] = {
    {"test_add", nullptr, nullptr, oneDnnTensorConstant},
    {"test_add_bcast", nullptr, nullptr, oneDnnTensorConstant},
    {"test_add_uint8", "8-bit integers: the engines compute in float"},
    {"test_basic_conv_with_padding"},
    {"test_basic_conv_without_padding"},
    {"test_conv_with_autopad_same", "auto_pad: the models give explicit pads"},
    {"test_conv_with_strides_and_asymmetric_padding"},
    {"test_conv_with_strides_no_padding"},
    {"test_conv_with_strides_padding"},
    {"test_clip", nullptr, openCvClip},
    {"test_clip_default_inbounds", nullptr, openCvClip},
    {"test_clip_default_int8_inbounds", "8-bit integers: the engines compute in float"},
    {"test_clip_default_int8_max", "8-bit integers: the engines compute in float"},
    {"test_clip_default_int8_min", "8-bit integers: the engines compute in float"},
    {"test_clip_default_max", nullptr, openCvClip},
    {"test_clip_default_min", nullptr, openCvClip},
    {"test_clip_example", nullptr, openCvClip},
    {"test_clip_inbounds", nullptr, openCvClip},
    {"test_clip_outbounds", nullptr, openCvClip},
    {"test_clip_splitbounds", nullptr, openCvClip},
    // Run as NCHW, a 3-D test's axis 0 is the channel axis; the others are not.
    {"test_concat_1d_axis_0", "concatenation along the width: only channels are joined"},
    {"test_concat_1d_axis_negative_1", "concatenation along the width: only channels are joined"},
    {"test_concat_2d_axis_0", "concatenation along the height: only channels are joined"},
    {"test_concat_2d_axis_1", "concatenation along the width: only channels are joined"},
    {"test_concat_2d_axis_negative_1", "concatenation along the width: only channels are joined"},
    {"test_concat_2d_axis_negative_2", "concatenation along the height: only channels are joined"},
    {"test_concat_3d_axis_0", nullptr, openCvConcat, oneDnnConstantConcat},
    {"test_concat_3d_axis_1", "concatenation along the height: only channels are joined"},
    {"test_concat_3d_axis_2", "concatenation along the width: only channels are joined"},
    {"test_concat_3d_axis_negative_1", "concatenation along the width: only channels are joined"},
    {"test_concat_3d_axis_negative_2", "concatenation along the height: only channels are joined"},
    {"test_concat_3d_axis_negative_3", nullptr, openCvConcat, oneDnnConstantConcat},
    {"test_hardsigmoid"},
    {"test_hardsigmoid_default"},
    {"test_hardsigmoid_example"},
    {"test_leakyrelu"},
    {"test_leakyrelu_default"},
    {"test_leakyrelu_example"},
    {"test_maxpool_1d_default", "one-dimensional pooling: the engines pool images"},
    {"test_maxpool_2d_ceil"},
    {"test_maxpool_2d_default"},
    {"test_maxpool_2d_dilations", "dilated pooling: the models pool without dilation"},
    {"test_maxpool_2d_pads"},
    {"test_maxpool_2d_precomputed_pads"},
    {"test_maxpool_2d_precomputed_same_upper", "auto_pad: the models give explicit pads"},
    {"test_maxpool_2d_precomputed_strides"},
    {"test_maxpool_2d_same_lower", "auto_pad: the models give explicit pads"},
    {"test_maxpool_2d_same_upper", "auto_pad: the models give explicit pads"},
    {"test_maxpool_2d_strides"},
    {"test_maxpool_2d_uint8", "8-bit integers: the engines compute in float"},
    {"test_maxpool_3d_default", "three-dimensional pooling: the engines pool images"},
    {"test_maxpool_with_argmax_2d_precomputed_pads", "a second output of indices"},
    {"test_maxpool_with_argmax_2d_precomputed_strides", "a second output of indices"},
    {"test_mul", nullptr, nullptr, oneDnnTensorConstant},
    {"test_mul_bcast", nullptr, "OpenCV 4.6 fails to broadcast a vector in Mul", oneDnnTensorConstant},
    {"test_mul_example", nullptr, nullptr, oneDnnTensorConstant},
    {"test_mul_uint8", "8-bit integers: the engines compute in float"},
    {"test_relu"},
    // Resize: nearest is taken as asymmetric with floor, linear as half_pixel, as the models
    // use them; no test here has nearest in that form.
    {"test_resize_downsample_scales_cubic", "cubic"},
    {"test_resize_downsample_scales_cubic_A_n0p5_exclude_outside", "cubic"},
    {"test_resize_downsample_scales_cubic_align_corners", "cubic"},
    {"test_resize_downsample_scales_linear", nullptr, openCvLinear,
     "a scale that is not the ratio of the sizes: oneDNN computes coordinates from the sizes"},
    {"test_resize_downsample_scales_linear_align_corners", "linear with align_corners"},
    {"test_resize_downsample_scales_nearest", "nearest with half_pixel and round_prefer_floor"},
    {"test_resize_downsample_sizes_cubic", "cubic"},
    {"test_resize_downsample_sizes_linear_pytorch_half_pixel", "linear with pytorch_half_pixel"},
    {"test_resize_downsample_sizes_nearest", "nearest with half_pixel and round_prefer_floor"},
    {"test_resize_downsample_sizes_nearest_tf_half_pixel_for_nn", "nearest with tf_half_pixel_for_nn"},
    {"test_resize_tf_crop_and_resize", "tf_crop_and_resize"},
    {"test_resize_upsample_scales_cubic", "cubic"},
    {"test_resize_upsample_scales_cubic_A_n0p5_exclude_outside", "cubic"},
    {"test_resize_upsample_scales_cubic_align_corners", "cubic"},
    {"test_resize_upsample_scales_cubic_asymmetric", "cubic"},
    {"test_resize_upsample_scales_linear", nullptr, openCvLinear},
    {"test_resize_upsample_scales_linear_align_corners", "linear with align_corners"},
    {"test_resize_upsample_scales_nearest", "nearest with half_pixel and round_prefer_floor"},
    {"test_resize_upsample_sizes_cubic", "cubic"},
    {"test_resize_upsample_sizes_nearest", "nearest with half_pixel and round_prefer_floor"},
    {"test_resize_upsample_sizes_nearest_ceil_half_pixel", "nearest with half_pixel and ceil"},
    {"test_resize_upsample_sizes_nearest_floor_align_corners", "nearest with align_corners"},
    {"test_resize_upsample_sizes_nearest_round_prefer_ceil_asymmetric", "nearest with round_prefer_ceil"},
    {"test_sigmoid"},
    {"test_sigmoid_example"},
};

// The tolerance the ONNX backend tests use for float results, with a floor for values
// near zero.
constexpr double relativeTolerance = 1e-3;
constexpr double absoluteTolerance = 1e-5;

// A missing file and one that is not valid JSON both give an empty object, which initTestCase
// turns into a failure with a hint.
QJsonObject readManifest()
{
    QFile file(QStringLiteral(TOLVERA_NODE_CASES "/manifest.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// A tensor without a "shape" entry gives an empty vector, which readTensor treats as an unreadable
// tensor.
std::vector<int> shapeOf(const QJsonObject &tensor)
{
    std::vector<int> shape;
    for (const QJsonValue &d : tensor.value("shape").toArray())
        shape.push_back(d.toInt());
    return shape;
}

// A float tensor of the given shape read from its raw file, or an empty matrix.
cv::Mat readTensor(const QJsonObject &tensor)
{
    const std::vector<int> shape = shapeOf(tensor);
    QFile file(QStringLiteral(TOLVERA_NODE_CASES "/") + tensor.value("file").toString());
    // Every failure in this function ends in an empty matrix, and the callers check for that, so
    // an absent file is reported as a test failure instead of being compared.
    if (shape.empty() || !file.open(QIODevice::ReadOnly))
        return {};
    cv::Mat mat(int(shape.size()), shape.data(), CV_32F);
    const QByteArray bytes = file.readAll();
    // The file must hold exactly the floats the shape asks for: 1 × 3 × 4 × 5 needs 60 × 4 = 240
    // bytes. A shorter file would leave the end of the matrix uninitialised, and a longer one
    // would be copied past it.
    if (size_t(bytes.size()) != mat.total() * sizeof(float))
        return {};
    // One copy is enough because a newly allocated matrix is continuous. The bytes are taken as
    // they stand, so the file must hold 32-bit floats in the byte order of this machine.
    std::memcpy(mat.ptr<float>(), bytes.constData(), size_t(bytes.size()));
    return mat;
}

bool runsOnOpenCv(InferenceEngineChoice engine)
{
    return engine == InferenceEngineChoice::opencv;
}

// Gives the sides as a vector so that one comparison covers both the number of dimensions and each
// side.
std::vector<int> shapeOf(const cv::Mat &mat)
{
    return std::vector<int>(mat.size.p, mat.size.p + mat.dims);
}

} // namespace

// Lets the enum travel through the test table as a column. The macro specialises a Qt template, so
// it has to stand at global scope, outside the unnamed namespace above.
Q_DECLARE_METATYPE(InferenceEngineChoice)

class NodeTests : public QObject
{
    Q_OBJECT

    QJsonObject m_manifest;

private slots:
    // Qt Test calls this before everything else and skips the other tests if it fails, so they can
    // rely on a manifest that is not empty.
    void initTestCase()
    {
        m_manifest = readManifest();
        QVERIFY2(!m_manifest.isEmpty(), "the node cases were not written; build the node_cases target");
    }

    // The table must name every test folder of its operators, so that a new folder in the
    // package is either run or excluded for a reason, never silently left out.
    void tableCoversEveryFolder()
    {
        // The table and the package are compared in both directions. The first loop finds folders
        // the table does not name; the second finds rows whose folder no longer exists, excluded
        // rows included.
        QSet<QString> inTable;
        for (const NodeTest &row : nodeTests)
            inTable.insert(QString::fromLatin1(row.folder));
        const QJsonObject folders = m_manifest.value("folders").toObject();
        const QJsonObject cases = m_manifest.value("cases").toObject();
        for (auto it = folders.begin(); it != folders.end(); ++it)
            QVERIFY2(inTable.contains(it.key()), qPrintable(it.key() + " is not in the table"));
        for (const NodeTest &row : nodeTests) {
            QVERIFY2(folders.contains(row.folder), qPrintable(QString(row.folder) + " is not in the package"));
            // Only rows that are not excluded need a converted case. For a folder without one, the
            // manifest's "folders" value is read as text and shown as the explanation.
            if (!row.excluded)
                QVERIFY2(cases.contains(row.folder), qPrintable(QString(row.folder) + " could not be converted: " +
                                                                folders.value(row.folder).toString()));
        }
    }

    // Writes up to two rows per folder, named engine first, such as "onednn/test_relu", so that a
    // failure shows at once which engine it belongs to. All OpenCV rows come before the oneDNN
    // ones.
    void matchesExpectedOutputs_data()
    {
        QTest::addColumn<InferenceEngineChoice>("engine");
        QTest::addColumn<QString>("folder");
        // std::pair deduces const char * for both names although the literals could differ in
        // length, which gives the list the single element type it needs.
        for (const auto &[engine, engineName] : {std::pair{InferenceEngineChoice::opencv, "opencv"},
                                                 std::pair{InferenceEngineChoice::onednn, "onednn"}}) {
            for (const NodeTest &row : nodeTests) {
                // test_clip has a reason for OpenCV alone, so it gives only "onednn/test_clip";
                // test_add has one for oneDNN alone and gives only "opencv/test_add"; test_relu
                // has none and gives both.
                if (row.excluded || (runsOnOpenCv(engine) && row.notOnOpenCv) ||
                    (engine == InferenceEngineChoice::onednn && row.notOnOneDnn))
                    continue;
                QTest::addRow("%s/%s", engineName, row.folder) << engine << QString::fromLatin1(row.folder);
            }
        }
    }

    void matchesExpectedOutputs()
    {
        QFETCH(InferenceEngineChoice, engine);
        QFETCH(QString, folder);
        // A missing key yields an undefined value that converts to an empty object, so the check
        // below covers a missing "cases" object as well as a missing folder.
        const QJsonObject entry = m_manifest.value("cases").toObject().value(folder).toObject();
        QVERIFY2(!entry.isEmpty(), "no case was written for this folder");

        ModelConfiguration configuration;
        configuration.engine = engine;
        configuration.precision = InferencePrecision::fp32;
        std::shared_ptr<InferenceModel> model;
        // The exception is turned into a failure of this row, with its own message, so that the
        // remaining rows still run. QFAIL returns from the function, hence model is never used
        // unset.
        try {
            model = InferenceModel::load(
                QUrl::fromLocalFile(QStringLiteral(TOLVERA_NODE_CASES "/") + entry.value("model").toString()),
                configuration);
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        const char *wanted = engine == InferenceEngineChoice::onednn ? "onednn" : "opencv";
        // The outputs alone would not show which engine computed them; this proves that the row
        // tested the engine it is named after. Given two C strings, QCOMPARE compares their text
        // and not the pointers.
        QCOMPARE(model->engineName(), wanted);
        QCOMPARE(model->precisionName(), "fp32");

        const cv::Mat input = readTensor(entry.value("input").toObject());
        // Catches a tensor file that is missing or of the wrong length before it reaches the
        // model, where it would look like a fault of the engine.
        QVERIFY(!input.empty());
        std::vector<cv::Mat> outputs;
        try {
            outputs = model->predict(input);
        } catch (const std::exception &error) {
            QFAIL(error.what());
        }
        const QJsonArray expectedOutputs = entry.value("outputs").toArray();
        // Has to precede the loop, which indexes outputs by the position of the expected output.
        QCOMPARE(outputs.size(), size_t(expectedOutputs.size()));
        for (qsizetype k = 0; k < expectedOutputs.size(); ++k) {
            const cv::Mat expected = readTensor(expectedOutputs[k].toObject());
            QVERIFY(!expected.empty());
            const cv::Mat &actual = outputs[size_t(k)];
            // The three checks here are what the element loop rests on: it walks both tensors as
            // flat float arrays of expected.total() elements, which needs equal shapes, 32-bit
            // floats and no gaps between rows.
            QCOMPARE(shapeOf(actual), shapeOf(expected));
            QCOMPARE(actual.type(), CV_32F);
            QVERIFY(actual.isContinuous());
            const float *a = actual.ptr<float>();
            const float *e = expected.ptr<float>();
            for (size_t i = 0; i < expected.total(); ++i) {
                // The allowance grows with the expected value: for 2.0 it is 0.00001 + 0.002 =
                // 0.00201, while for 0 only the floor of 0.00001 is left. Without that floor an
                // expected zero would have to be matched exactly.
                const double tolerance = absoluteTolerance + relativeTolerance * std::abs(double(e[i]));
                // Written as a negated <= so that a NaN in the output fails: every comparison with
                // NaN is false, and a plain > would let it through. The first element out of
                // tolerance ends the row.
                if (!(std::abs(double(a[i]) - double(e[i])) <= tolerance))
                    QFAIL(qPrintable(QString("output %1, element %2: %3, expected %4")
                                         .arg(k).arg(i).arg(double(a[i]), 0, 'g', 9).arg(double(e[i]), 0, 'g', 9)));
            }
        }
    }
};

QTEST_GUILESS_MAIN(NodeTests)
#include "tst_nodetests.moc"
