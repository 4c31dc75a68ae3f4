// Times the application's own road on real images: the three models loaded through the
// model store, then for each image the chosen upscaler, the background remover on its
// result, and the mask composite.

#include "diagnostics/Print.h"
#include "models/ModelStore.h"
#include "processing/ImageProcessor.h"
#include "processing/MaskComposite.h"

#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <vector>

using namespace tolvera;

namespace {

// The store prints "adding KIND" before each load; the time to the next line is that
// model's load.
struct LoadTimes {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> marks;

    static void observe(void *self, std::string_view line)
    {
        auto *times = static_cast<LoadTimes *>(self);
        std::lock_guard lock(times->mutex);
        times->marks.emplace_back(std::string(line), std::chrono::steady_clock::now());
    }
};

long long msSince(const QElapsedTimer &timer) { return timer.elapsed(); }

long long median(std::vector<long long> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long peakRssMiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

} // namespace

int main(int argc, char **argv)
{
    // Offscreen so the benchmark runs on machines without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("Times model loading and the enlargement road on real images.");
    parser.addHelpOption();
    parser.addOption({"model", "Upscaler to time: photo or graphic.", "name", "photo"});
    parser.addOption({"out", "Write NAME-up.png and NAME-nobg.png into this folder.", "dir"});
    parser.addOption({"repeat", "Runs per image; the median is printed.", "count", "1"});
    parser.addPositionalArgument("images", "Images to enlarge.", "IMAGE...");
    parser.process(app);

    const QString modelName = parser.value("model");
    if (modelName != "photo" && modelName != "graphic") {
        std::fprintf(stderr, "tolvera-bench: --model must be photo or graphic\n");
        return 2;
    }
    const AvailableModel upscaler = modelName == "photo" ? AvailableModel::photoUpscaler : AvailableModel::graphicUpscaler;
    const int repeat = std::max(1, parser.value("repeat").toInt());
    const QString outDir = parser.value("out");
    if (!outDir.isEmpty() && !QDir().mkpath(outDir)) {
        std::fprintf(stderr, "tolvera-bench: cannot make %s\n", qPrintable(outDir));
        return 2;
    }
    const QStringList images = parser.positionalArguments();
    if (images.isEmpty()) {
        parser.showHelp(2);
    }

    LoadTimes times;
    addPrintObserver(&LoadTimes::observe, &times);
    QElapsedTimer loadTimer;
    loadTimer.start();
    auto store = ModelStore::create(nullptr);
    store->loading().waitForFinished();
    const long long loadAll = msSince(loadTimer);
    removePrintObserver(&LoadTimes::observe, &times);
    for (size_t i = 0; i + 1 < times.marks.size(); ++i) {
        const std::string &line = times.marks[i].first;
        if (line.rfind("adding ", 0) == 0) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(times.marks[i + 1].second - times.marks[i].second);
            print("bench: load", line.substr(7), ms.count(), "ms");
        }
    }
    print("bench: load all models", loadAll, "ms");
    if (!store->models.count(upscaler) || !store->models.count(AvailableModel::backgroundRemover)) {
        std::fprintf(stderr, "tolvera-bench: the models did not load; see the lines above\n");
        return 1;
    }

    ImageProcessor processor;
    int failures = 0;
    for (const QString &path : images) {
        QImageReader reader(path);
        reader.setAutoTransform(true);
        const QImage input = reader.read();
        const QString name = QFileInfo(path).completeBaseName();
        if (input.isNull()) {
            print("bench:", name, "cannot be read:", reader.errorString());
            ++failures;
            continue;
        }
        std::vector<long long> upTimes, maskTimes, blendTimes;
        QImage output, noBackground;
        try {
            for (int run = 0; run < repeat; ++run) {
                QElapsedTimer timer;
                timer.start();
                output = processor.makeUpscale(input, store->models.at(upscaler)).result();
                upTimes.push_back(msSince(timer));
                timer.restart();
                const QImage mask = processor.makeUpscale(output, store->models.at(AvailableModel::backgroundRemover)).result();
                maskTimes.push_back(msSince(timer));
                timer.restart();
                noBackground = blendWithMask(output, mask);
                blendTimes.push_back(msSince(timer));
            }
        } catch (const std::exception &error) {
            print("bench:", name, "failed:", error.what());
            ++failures;
            continue;
        }
        const QString inSize = QString("%1x%2").arg(input.width()).arg(input.height());
        const QString outSize = QString("%1x%2").arg(output.width()).arg(output.height());
        print("bench:", name, inSize, "upscale", caseName(upscaler), median(upTimes), "ms ->", outSize);
        print("bench:", name, "background mask", median(maskTimes), "ms");
        print("bench:", name, "composite", median(blendTimes), "ms");
        if (!outDir.isEmpty()) {
            const QDir dir(outDir);
            if (!output.save(dir.filePath(name + "-up.png")) || noBackground.isNull() ||
                !noBackground.save(dir.filePath(name + "-nobg.png"))) {
                print("bench:", name, "could not write its results into", outDir);
                ++failures;
            }
        }
    }
    print("bench: peak RSS", peakRssMiB(), "MiB");
    return failures ? 1 : 0;
}
