// Times the application's own road on real images: the three models loaded as the
// application loads them, then for each image the chosen upscaler, the background remover on
// its result, and the mask composite. Several engine and precision choices run one after the
// other in the same process, so they are compared on the same machine in the same minute.

#include "diagnostics/Print.h"
#include "image/ImageLoader.h"
#include "image/PngFiles.h"
#include "inference/onednn/OneDnnEngine.h"
#include "models/ModelStore.h"
#include "processing/ImageProcessor.h"
#include "processing/MaskComposite.h"
#include "system/FreedMemory.h"
#include "system/ThreadWaiting.h"

#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QThread>


#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

using namespace tolvera;

namespace {

// The store prints "adding KIND" before each load; the time to the next line is that
// model's load.
struct LoadTimes {
    // Held while observe() appends. loadModels() reads the marks without it, but only after
    // loading has finished and the observer has been removed.
    std::mutex mutex;
    // Each printed line with the moment it arrived, in order of arrival. A line's duration is the
    // gap to the next entry, so the last entry has none.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> marks;

    // A plain static function, because addPrintObserver() takes a function with an untyped
    // pointer; that pointer must be the LoadTimes passed when it was registered. The line is
    // copied, as a string_view does not own its text.
    static void observe(void *self, std::string_view line)
    {
        auto *times = static_cast<LoadTimes *>(self);
        std::lock_guard lock(times->mutex);
        times->marks.emplace_back(std::string(line), std::chrono::steady_clock::now());
    }
};

// Takes its argument by value so that sorting leaves the caller's order alone. An even count gives
// the upper of the two middle values: 10, 20, 30, 40 gives index 2, so 30. An empty list gives 0.
long long median(std::vector<long long> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A "VmHWM:" or "VmRSS:" line of /proc/self/status, in MiB; -1 when it cannot be read.
long statusMiB(const char *key)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    // The colon is part of the prefix, so a key cannot match a longer field name that merely
    // begins with it.
    const QByteArray prefix = QByteArray(key) + ':';
    // Stops at an empty read and not at a file size, since files under /proc report a size of 0. A
    // blank line would still hold its newline and so would not end the loop.
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLong() / 1024;
    }
    return -1;
}

long peakRssMiB() { return statusMiB("VmHWM"); }
long rssMiB() { return statusMiB("VmRSS"); }

// Starts the peak over from the present resident size, so each stage gets a peak of its own.
// Linux 4.0 and later; elsewhere the peak stays the process's since its start.
bool resetPeakRss()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

// Takes the first "model name" line, since /proc/cpuinfo repeats the block for each logical
// processor. Architectures whose cpuinfo has no such line end up with "unknown CPU".
std::string cpuModel()
{
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (cpuinfo.open(QIODevice::ReadOnly | QIODevice::Text)) {
        for (QByteArray line = cpuinfo.readLine(); !line.isEmpty(); line = cpuinfo.readLine()) {
            if (line.startsWith("model name"))
                return line.mid(line.indexOf(':') + 1).trimmed().toStdString();
        }
    }
    return "unknown CPU";
}

// The machine is often shared: its load average tells how far the figures are its own.
std::string loadAverage()
{
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    if (!loadavg.open(QIODevice::ReadOnly | QIODevice::Text))
        return "unknown";
    // The line looks like "0.52 0.58 0.59 1/597 12345"; the first three fields are the averages
    // over 1, 5 and 15 minutes, and the rest is dropped.
    const QList<QByteArray> fields = loadavg.readLine().split(' ');
    return fields.size() >= 3 ? (fields[0] + " " + fields[1] + " " + fields[2]).toStdString() : "unknown";
}

// Counts the cores this process may run on, so a run under taskset reports its share and not the
// whole machine. The call fails when the kernel's mask is larger than cpu_set_t, and Qt's count is
// used then.
int usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return QThread::idealThreadCount();
}

// One row of the closing table. When throughStore is set, loadModels() does not read the model
// field at all: the store decides how the models load.
struct Configuration {
    ModelConfiguration model;
    std::string label;        // "opencv/fp32", "auto/auto", …
    bool throughStore = false; // the defaults: load exactly as the application does
};

// Gives the same spellings parseEngine() accepts, so a label can be typed back as an option. The
// switch has no default, which lets a compiler warn when an enumerator is added without a label.
const char *engineLabel(InferenceEngineChoice engine)
{
    switch (engine) {
    case InferenceEngineChoice::automatic:
        return "auto";
    case InferenceEngineChoice::onednn:
        return "onednn";
    case InferenceEngineChoice::opencv:
        return "opencv";
    }
    return "";
}

const char *precisionLabel(InferencePrecision precision)
{
    switch (precision) {
    case InferencePrecision::automatic:
        return "auto";
    case InferencePrecision::fp32:
        return "fp32";
    case InferencePrecision::bf16:
        return "bf16";
    }
    return "";
}

// The match is exact and case-sensitive. An empty result means an unknown name, which main()
// answers with exit code 2.
std::optional<InferenceEngineChoice> parseEngine(const QString &name)
{
    if (name == "auto")
        return InferenceEngineChoice::automatic;
    if (name == "onednn")
        return InferenceEngineChoice::onednn;
    if (name == "opencv")
        return InferenceEngineChoice::opencv;
    return std::nullopt;
}

// Works as parseEngine() does; a precision added here also needs its label in precisionLabel().
std::optional<InferencePrecision> parsePrecision(const QString &name)
{
    if (name == "auto")
        return InferencePrecision::automatic;
    if (name == "fp32")
        return InferencePrecision::fp32;
    if (name == "bf16")
        return InferencePrecision::bf16;
    return std::nullopt;
}

// Asks the loaded model and not the configuration, so the result shows what actually runs even
// where that differs from the label of the run.
std::string chosenBy(const VisionModel &model)
{
    return std::string(model.model()->engineName()) + " " + model.model()->precisionName();
}

// The same with its threads, and the reason when the model did not get the engine or precision asked for.
std::string chosenWithReason(const VisionModel &model)
{
    const std::string note = model.model()->engineNote();
    return chosenBy(model) + ", " + std::to_string(model.model()->threadCount()) + " threads" +
           (note.empty() ? "" : " (" + note + ")");
}

// What one configuration measured, for the closing table.
struct Summary {
    // The numbers start at -1, meaning not measured, which seconds() and gib() print as "-". A
    // configuration that stops early therefore shows dashes and not zeros.
    std::string label;
    std::string image; // the first image the road ran on, whose figures the table shows
    std::string upscalerEngine, maskEngine;
    long long loadAll = -1, upscale = -1, mask = -1, composite = -1, coldRoad = -1;
    long peak = -1, idle = -1;
    // Set by an incomplete load or by an exception during a run. An unreadable image or a failed
    // write adds to the failure count but leaves this false.
    bool failed = false;
};

using Models = std::map<AvailableModel, std::shared_ptr<VisionModel>>;

// Loads the three models, printing each one's time and the engine that got it. Gives those
// that loaded; `complete` tells whether all did.
Models loadModels(const Configuration &configuration, long long &loadAll, bool &complete)
{
    // Two ways lead through this function: the store loads everything itself and the times are
    // worked out from its printed lines, or each model is loaded and timed here directly.
    const std::string &tag = configuration.label;
    QElapsedTimer timer;
    timer.start();
    if (configuration.throughStore) {
        LoadTimes times;
        // Registered before the store is created, so that lines printed as soon as loading starts
        // are caught as well.
        addPrintObserver(&LoadTimes::observe, &times);
        auto store = ModelStore::create(nullptr);
        store->loading().waitForFinished();
        loadAll = timer.elapsed();
        // Must come before this block ends: the observer holds a pointer to the local times. It
        // also keeps the lines printed below out of the marks.
        removePrintObserver(&LoadTimes::observe, &times);
        // Written as i + 1 < size and not i < size - 1, because the unsigned size would wrap
        // around when no line was seen.
        for (size_t i = 0; i + 1 < times.marks.size(); ++i) {
            const std::string &line = times.marks[i].first;
            if (line.rfind("adding ", 0) != 0)
                continue;
            // Skips the 7 characters of "adding ", leaving the kind's name to compare with
            // caseName().
            const std::string kind = line.substr(7);
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(times.marks[i + 1].second - times.marks[i].second);
            // Stays so when the store announced a kind but does not hold its model afterwards.
            std::string engine = "not loaded";
            for (const auto &[k, model] : store->models) {
                if (caseName(k) == kind)
                    engine = chosenWithReason(*model);
            }
            print("bench: [" + tag + "] load", kind, ms.count(), "ms:", engine);
        }
        complete = store->models.size() == allCases.size();
        // The returned map shares ownership of the models, so they live on after the local store
        // pointer is gone.
        return store->models;
    }
    // Unlike the store, go on after a refusal: an engine that cannot run one model may still
    // run the two this road needs.
    Models models;
    complete = true;
    for (AvailableModel kind : allCases) {
        QElapsedTimer modelTimer;
        modelTimer.start();
        try {
            // The right side of an assignment is evaluated first, so when loadModel() throws, no
            // entry is made for this kind. A null entry would otherwise pass the count() checks in
            // runConfiguration().
            models[kind] = loadModel(kind, configuration.model);
        } catch (const std::exception &error) {
            print("bench: [" + tag + "] load", caseName(kind), "failed:", error.what());
            complete = false;
            continue;
        }
        print("bench: [" + tag + "] load", caseName(kind), modelTimer.elapsed(), "ms:", chosenWithReason(*models[kind]));
    }
    loadAll = timer.elapsed();
    return models;
}

// What all configurations of one process have in common, filled in by main() from the command
// line.
struct Options {
    AvailableModel upscaler = AvailableModel::photoUpscaler;
    // Does not count the warm-up: 3 means four runs per image.
    int repeat = 3;
    QString outDir;
    QStringList images;
    bool severalConfigurations = false;
    int idleMs = 2000;
};

// Loads the models, takes each image through upscale, mask and composite, then waits and reads the
// idle memory. The models are released when it returns, so the next configuration does not hold
// two sets at once. Failures are added to the shared count and do not stop the remaining images.
Summary runConfiguration(const Configuration &configuration, const Options &options, int &failures)
{
    Summary summary;
    summary.label = configuration.label;
    const std::string &tag = configuration.label;
    // Comes before the reset, so that memory an earlier configuration has freed weighs less on
    // this one's starting size.
    releaseFreedMemory();
    resetPeakRss();
    long roadPeak = 0;
    // Folds the peak since the last reset into the peak of the whole road, then starts a new
    // stage. With stages peaking at 900, 1500 and 1200 MiB, roadPeak ends at 1500. A stage's own
    // peak must be read before this call, which wipes it.
    auto notePeak = [&roadPeak] {
        roadPeak = std::max(roadPeak, peakRssMiB());
        resetPeakRss();
    };

    bool complete = false;
    const Models models = loadModels(configuration, summary.loadAll, complete);
    notePeak();
    print("bench: [" + tag + "] load all models", summary.loadAll, "ms; RSS", rssMiB(), "MiB, peak", roadPeak, "MiB");
    // Counted as a failure even when the missing model is not one this road uses; the road itself
    // goes on if its two models are there.
    if (!complete) {
        summary.failed = true;
        ++failures;
    }
    // Returns with the load time filled in and the rest at -1. The failure was already counted
    // above, since a missing model makes the load incomplete.
    if (!models.count(options.upscaler) || !models.count(AvailableModel::backgroundRemover)) {
        std::fprintf(stderr, "tolvera-bench: the models did not load on %s; see the lines above\n", tag.c_str());
        return summary;
    }
    const std::shared_ptr<VisionModel> upscaler = models.at(options.upscaler);
    const std::shared_ptr<VisionModel> remover = models.at(AvailableModel::backgroundRemover);
    summary.upscalerEngine = chosenBy(*upscaler);
    summary.maskEngine = chosenBy(*remover);

    ImageProcessor processor;
    bool firstImage = true;
    for (const QString &path : options.images) {
        // The application's own loader, so the benchmark takes exactly what a drop would.
        const LoadedImage loaded = loadImage(path);
        const QString name = QFileInfo(path).completeBaseName();
        if (loaded.isNull()) {
            print("bench:", name, "cannot be read:", loaded.error);
            ++failures;
            continue;
        }
        const QImage &input = loaded.image;
        std::vector<long long> upTimes, maskTimes, blendTimes;
        // These maxima include the warm-up run, unlike the time lists, which leave it out.
        long upPeak = 0, maskPeak = 0;
        long long firstRoad = 0;
        QImage output, noBackground;
        try {
            // The first run is the warm-up; it is timed on its own, as a user meets it.
            for (int run = 0; run <= options.repeat; ++run) {
                QElapsedTimer timer;
                timer.start();
                // Drops the peak reached since the last notePeak(), such as that of decoding the
                // image, so that upPeak covers the upscale alone.
                resetPeakRss();
                output = processor.makeUpscale(input, upscaler).result();
                // Read after result() has handed over the image, so the time covers the finished
                // work and not just its start.
                const long long up = timer.elapsed();
                upPeak = std::max(upPeak, peakRssMiB());
                notePeak();
                timer.restart();
                // The remover goes through the same call as the upscaler and works on the enlarged
                // image, so its time depends on the output size and not on the input's.
                const QImage mask = processor.makeUpscale(output, remover).result();
                const long long masking = timer.elapsed();
                maskPeak = std::max(maskPeak, peakRssMiB());
                notePeak();
                timer.restart();
                noBackground = blendWithMask(output, mask);
                const long long blend = timer.elapsed();
                notePeak();
                // Only the sum of the three warm-up stages is kept, for the cold road; their
                // separate times never reach the medians.
                if (run == 0) {
                    firstRoad = up + masking + blend;
                    continue;
                }
                upTimes.push_back(up);
                maskTimes.push_back(masking);
                blendTimes.push_back(blend);
            }
        } catch (const std::exception &error) {
            print("bench: [" + tag + "]", name, "failed:", error.what());
            ++failures;
            summary.failed = true;
            continue;
        }
        const QString inSize = QString("%1x%2").arg(input.width()).arg(input.height());
        const QString outSize = QString("%1x%2").arg(output.width()).arg(output.height());
        print("bench: [" + tag + "]", name, inSize, "upscale", caseName(options.upscaler), median(upTimes), "ms ->", outSize,
              "(" + summary.upscalerEngine + "; peak", upPeak, "MiB)");
        print("bench: [" + tag + "]", name, "background mask", median(maskTimes), "ms (" + summary.maskEngine + "; peak",
              maskPeak, "MiB)");
        print("bench: [" + tag + "]", name, "composite", median(blendTimes), "ms");
        print("bench: [" + tag + "]", name, "first run (warm-up)", firstRoad, "ms; cold road (load + first run)",
              summary.loadAll + firstRoad, "ms");
        // The flag falls only after a completed image, so an unreadable or failed first image
        // passes its place in the table to the next one.
        if (firstImage) {
            summary.image = QFileInfo(path).fileName().toStdString();
            summary.upscale = median(upTimes);
            summary.mask = median(maskTimes);
            summary.composite = median(blendTimes);
            // What a user waits for after a fresh start: a load of 1200 ms and a first run of 800
            // ms give 2000 ms. The load covers all three models, even the one this road does not
            // use.
            summary.coldRoad = summary.loadAll + firstRoad;
            firstImage = false;
        }
        if (!options.outDir.isEmpty()) {
            const QDir dir(options.outDir);
            // The slash in the label has to go, as it would name a folder: photo.jpg under
            // "opencv/fp32" gives photo-opencv-fp32-up.png. The suffix keeps configurations from
            // replacing each other's results.
            const QString suffix = options.severalConfigurations
                                       ? QString::fromStdString("-" + tag).replace('/', '-')
                                       : QString();
            QString error;
            // Stops at the first step that fails, so the second file is not tried after the first
            // could not be written. Either way the image adds one failure. The pictures come from
            // the last run.
            if (noBackground.isNull() || !writeFileReplacing(dir.filePath(name + suffix + "-up.png"), pngData(output), &error) ||
                !writeFileReplacing(dir.filePath(name + suffix + "-nobg.png"), pngData(noBackground), &error)) {
                print("bench:", name, "could not write its results into", options.outDir + ":", error);
                ++failures;
            }
        }
    }
    summary.peak = roadPeak;
    const long afterRoad = rssMiB();
    // The application sits idle after a run with its models loaded; what it holds then is
    // what an open window costs.
    QThread::msleep(options.idleMs);
    summary.idle = rssMiB();
    print("bench: [" + tag + "] peak RSS of the road", roadPeak, "MiB; RSS after the road", afterRoad, "MiB, after",
          options.idleMs / 1000.0, "s idle", summary.idle, "MiB");
    return summary;
}

// Shows three decimals below 100 ms, where two would lose most of the figure: 42 gives "0.042 s",
// 1234 gives "1.23 s".
std::string seconds(long long ms)
{
    if (ms < 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, ms < 100 ? "%.3f s" : "%.2f s", ms / 1000.0);
    return text;
}

// Takes the MiB that statusMiB() returns: 1536 gives "1.50 GiB". Its -1 for an unreadable figure
// becomes a dash.
std::string gib(long mib)
{
    if (mib < 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f GiB", mib / 1024.0);
    return text;
}

} // namespace

// Checks the options before any model is loaded, runs the configurations one by one, then prints
// the table. Exit code 2 means bad usage, 1 that something failed along the way, 0 that all went
// well.
int main(int argc, char **argv)
{
    // As the application runs its models.
    tolvera::shortenThreadWaiting(argv);
    // Offscreen so the benchmark runs on machines without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Built after the platform variable is set, because Qt chooses its platform plugin in this
    // constructor.
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Times model loading and the enlargement road on real images.\n\n"
        "Each --engine and --precision given adds a configuration (every engine with every precision); "
        "they run one after the other in this process and a closing table puts them side by side, e.g. "
        "--engine opencv --engine onednn --precision fp32 --precision bf16. With neither option the models "
        "load through the model store exactly as the application loads them. Times are medians of --repeat "
        "runs after one warm-up run; peak RSS (VmHWM) is measured per configuration.");
    parser.addHelpOption();
    parser.addOption({"model", "Upscaler to time: photo or graphic.", "name", "photo"});
    parser.addOption({"out", "Write NAME-up.png and NAME-nobg.png into this folder (NAME-ENGINE-PRECISION-… with several "
                              "configurations).",
                      "dir"});
    parser.addOption({"repeat", "Timed runs per image after the warm-up; the median is printed.", "count", "3"});
    parser.addOption({"engine", "Engine to run the models on: auto, onednn or opencv. May be given more than once.", "name"});
    parser.addOption({"precision", "Precision: auto, fp32 or bf16. May be given more than once.", "name"});
    parser.addOption({"threads", "Threads per model (0: all cores).", "count", "0"});
    parser.addOption({"idle", "Seconds to sit idle after the road before the idle RSS is read.", "seconds", "2"});
    parser.addPositionalArgument("images", "Images to enlarge.", "IMAGE...");
    // Ends the process by itself on --help or an unknown option, so the code below sees only known
    // options.
    parser.process(app);

    Options options;
    const QString modelName = parser.value("model");
    if (modelName != "photo" && modelName != "graphic") {
        std::fprintf(stderr, "tolvera-bench: --model must be photo or graphic\n");
        return 2;
    }
    options.upscaler = modelName == "photo" ? AvailableModel::photoUpscaler : AvailableModel::graphicUpscaler;
    // Shared by the numeric options below; each conversion overwrites it, so it has to be checked
    // before the next one.
    bool ok = false;
    options.repeat = parser.value("repeat").toInt(&ok);
    if (!ok || options.repeat < 1) {
        std::fprintf(stderr, "tolvera-bench: --repeat must be a whole number of at least 1\n");
        return 2;
    }
    const int threads = parser.value("threads").toInt(&ok);
    if (!ok || threads < 0) {
        std::fprintf(stderr, "tolvera-bench: --threads must be 0 or more\n");
        return 2;
    }
    const double idleSeconds = parser.value("idle").toDouble(&ok);
    if (!ok || idleSeconds < 0 || idleSeconds > 600) {
        std::fprintf(stderr, "tolvera-bench: --idle must be between 0 and 600 seconds\n");
        return 2;
    }
    // Fractions are allowed: 0.5 gives 500 ms. The limit of 600 seconds keeps the product well
    // within an int.
    options.idleMs = int(idleSeconds * 1000);

    std::vector<InferenceEngineChoice> engines;
    for (const QString &name : parser.values("engine")) {
        const auto engine = parseEngine(name);
        if (!engine) {
            std::fprintf(stderr, "tolvera-bench: --engine must be auto, onednn or opencv\n");
            return 2;
        }
        // Drops repeats but keeps the order given, which is also the order of the runs and of the
        // table rows.
        if (std::find(engines.begin(), engines.end(), *engine) == engines.end())
            engines.push_back(*engine);
    }
    std::vector<InferencePrecision> precisions;
    for (const QString &name : parser.values("precision")) {
        const auto precision = parsePrecision(name);
        if (!precision) {
            std::fprintf(stderr, "tolvera-bench: --precision must be auto, fp32 or bf16\n");
            return 2;
        }
        if (std::find(precisions.begin(), precisions.end(), *precision) == precisions.end())
            precisions.push_back(*precision);
    }
    // Has to be worked out before the defaults are filled in below, after which neither list is
    // empty. An explicit "--engine auto" therefore does not go through the store, though its label
    // is the same "auto/auto".
    const bool asTheApplication = engines.empty() && precisions.empty() && threads == 0;
    if (engines.empty())
        engines.push_back(InferenceEngineChoice::automatic);
    if (precisions.empty())
        precisions.push_back(InferencePrecision::automatic);
    std::vector<Configuration> configurations;
    for (InferenceEngineChoice engine : engines) {
        // The OpenCV engine computes in fp32 whatever is asked: one run of it is enough.
        const std::vector<InferencePrecision> asked =
            engine == InferenceEngineChoice::opencv ? std::vector{InferencePrecision::fp32} : precisions;
        for (InferencePrecision precision : asked) {
            Configuration c;
            c.model.engine = engine;
            c.model.precision = precision;
            c.model.threadCount = threads;
            c.label = std::string(engineLabel(engine)) + "/" + precisionLabel(precision);
            c.throughStore = asTheApplication;
            configurations.push_back(c);
        }
    }
    // Counted from the finished list, not from the options: opencv with two precisions is still
    // one configuration and gets plain file names.
    options.severalConfigurations = configurations.size() > 1;

    options.outDir = parser.value("out");
    // mkpath() also succeeds when the folder already exists. Doing it here reports a bad path
    // before minutes are spent on the runs.
    if (!options.outDir.isEmpty() && !QDir().mkpath(options.outDir)) {
        std::fprintf(stderr, "tolvera-bench: cannot make %s\n", qPrintable(options.outDir));
        return 2;
    }
    options.images = parser.positionalArguments();
    if (options.images.isEmpty())
        parser.showHelp(2);

    print("bench: machine", cpuModel() + ",", usableCores(), "cores; threads per model",
          threads > 0 ? std::to_string(threads) : "as the application sets them (see the load lines)", "(load average",
          loadAverage() + ")");
    print("bench: oneDNN", onednn::libraryVersion() + ", effective ISA", onednn::effectiveIsaName());
    if (!resetPeakRss())
        print("bench: this kernel cannot reset the peak RSS: every peak is the process's since its start");
    print("bench: medians of", options.repeat, options.repeat == 1 ? "timed run" : "timed runs", "after a warm-up run");

    // One count across all configurations, raised inside runConfiguration() and turned into the
    // exit code at the end.
    int failures = 0;
    std::vector<Summary> summaries;
    for (const Configuration &configuration : configurations)
        summaries.push_back(runConfiguration(configuration, options, failures));

    // The heading names the first image that any configuration completed, and stays "no image"
    // when none did.
    std::string image = "no image";
    for (const Summary &s : summaries) {
        if (!s.image.empty()) {
            image = s.image;
            break;
        }
    }
    printLine("bench: side by side (" + image + ", " + caseName(options.upscaler) + "):");
    printLine("| configuration | upscaler on | mask on | load all | upscale | mask | composite | cold road | peak RSS | idle RSS |");
    printLine("|---|---|---|---|---|---|---|---|---|---|");
    for (const Summary &s : summaries) {
        // The cells must keep the order of the heading printed above. The engine names are empty
        // when the needed models did not load, and show as dashes.
        printLine("| " + s.label + (s.failed ? " (failed)" : "") + " | " + (s.upscalerEngine.empty() ? "-" : s.upscalerEngine) + " | " +
                  (s.maskEngine.empty() ? "-" : s.maskEngine) + " | " + seconds(s.loadAll) + " | " + seconds(s.upscale) +
                  " | " + seconds(s.mask) + " | " + seconds(s.composite) + " | " + seconds(s.coldRoad) + " | " +
                  gib(s.peak) + " | " + gib(s.idle) + " |");
    }
    // A single unreadable image or unwritten result is enough for 1, even if the table is
    // otherwise full.
    return failures ? 1 : 0;
}
