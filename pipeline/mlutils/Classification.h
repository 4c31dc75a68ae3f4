#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tolvera {

struct LabelProbability {
    std::string label;
    double probability = 0.0;
    bool operator==(const LabelProbability &) const = default;
};

struct ClassificationPair {
    std::string identifier;
    float confidence = 0.0f;
    bool operator==(const ClassificationPair &) const = default;
};

// One label of a classifier's answer, as an image classifier's observation gives it.
struct ClassificationObservation {
    std::string identifier;
    float confidence = 0.0f;
};

// Any record that offers a string identifier and a float confidence.
template <typename T>
concept ClassificationRecord = requires(const T &record)
{
    {
        record.identifier
        } -> std::convertible_to<std::string>;
    {
        record.confidence
        } -> std::convertible_to<float>;
};

// The k most probable labels, highest first. Labels of equal probability keep the map's
// enumeration order (the sort is stable). Any map whose entries are (label, probability) serves.
template <typename Map> std::vector<LabelProbability> topProbabilities(const Map &probabilities, std::int64_t k)
{
    std::vector<LabelProbability> pairs;
    for (const auto &[label, probability] : probabilities)
        pairs.push_back({std::string(label), double(probability)});
    std::stable_sort(pairs.begin(), pairs.end(), [](const LabelProbability &a, const LabelProbability &b) {
        return a.probability > b.probability;
    });
    pairs.resize(std::min(pairs.size(), size_t(std::max<std::int64_t>(k, 0))));
    return pairs;
}

// The first k observations as pairs, in the order given: nothing is sorted, since a classifier
// already answers best first and the caller's order is the one to keep.
template <ClassificationRecord Record>
std::vector<ClassificationPair> topClassifications(const std::vector<Record> &observations, std::int64_t k)
{
    const size_t m = std::min(observations.size(), size_t(std::max<std::int64_t>(k, 0)));
    std::vector<ClassificationPair> pairs;
    pairs.reserve(m);
    for (size_t i = 0; i < m; ++i)
        pairs.push_back({std::string(observations[i].identifier), float(observations[i].confidence)});
    return pairs;
}

} // namespace tolvera
