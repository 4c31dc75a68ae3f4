/*
 * Chooses which scored boxes to keep when several overlap. The work is done on indices into the
 * caller's list, so the boxes are neither copied nor reordered. The whole-list form and the
 * per-class form both go through the overload that takes candidates, which sorts by score and then
 * selects greedily.
 */
#include "NonMaxSuppression.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace tolvera {
namespace {

const BoundingBox &boxAt(const std::vector<BoundingBox> &boxes, std::int64_t index)
{
    if (index < 0 || std::uint64_t(index) >= boxes.size())
        throw std::out_of_range("box index " + std::to_string(index) + " is outside the list of " +
                                std::to_string(boxes.size()) + " boxes");
    return boxes[size_t(index)];
}

// Stability is what gives equal scores a defined order. The indices are not checked here, so they
// must already be in range.
void sortByScore(const std::vector<BoundingBox> &boxes, std::vector<std::int64_t> &indices)
{
    std::stable_sort(indices.begin(), indices.end(),
                     [&](std::int64_t a, std::int64_t b) { return boxes[size_t(a)].score > boxes[size_t(b)].score; });
}

} // namespace

std::vector<std::int64_t> nonMaxSuppression(const std::vector<BoundingBox> &boxes, std::int64_t limit,
                                            float iouThreshold)
{
    std::vector<std::int64_t> all(boxes.size());
    std::iota(all.begin(), all.end(), std::int64_t(0));
    return nonMaxSuppression(boxes, all, limit, iouThreshold);
}

std::vector<std::int64_t> nonMaxSuppression(const std::vector<BoundingBox> &boxes,
                                            const std::vector<std::int64_t> &candidates, std::int64_t limit,
                                            float iouThreshold)
{
    // Called only for its range check, which must come before the unchecked access in the sort. A
    // bad index throws even when the limit is 0.
    for (const std::int64_t index : candidates)
        boxAt(boxes, index);
    std::vector<std::int64_t> selected;
    if (candidates.empty() || limit <= 0)
        return selected;
    std::vector<std::int64_t> ordered = candidates;
    sortByScore(boxes, ordered);
    // Only kept boxes suppress others. If A overlaps B by 0.6, B overlaps C by 0.6 and A overlaps
    // C by 0.2, a threshold of 0.5 drops B but keeps C.
    for (const std::int64_t candidate : ordered) {
        const QRectF &rect = boxes[size_t(candidate)].rect;
        const bool suppressed = std::any_of(selected.begin(), selected.end(), [&](std::int64_t kept) {
            return intersectionOverUnion(rect, boxes[size_t(kept)].rect) > iouThreshold;
        });
        if (!suppressed) {
            selected.push_back(candidate);
            // Candidates come best first, so stopping here loses only boxes that score no higher.
            if (std::int64_t(selected.size()) >= limit)
                break;
        }
    }
    return selected;
}

std::vector<std::int64_t> nonMaxSuppressionPerClass(std::int64_t classCount, const std::vector<BoundingBox> &boxes,
                                                    std::int64_t limitPerClass, std::int64_t totalLimit,
                                                    float scoreThreshold, float iouThreshold)
{
    std::vector<std::int64_t> result;
    for (std::int64_t c = 0; c < classCount; ++c) {
        std::vector<std::int64_t> candidates;
        for (size_t i = 0; i < boxes.size(); ++i) {
            // A NaN score fails this comparison and is left out.
            if (boxes[i].classIndex == c && boxes[i].score > scoreThreshold)
                candidates.push_back(std::int64_t(i));
        }
        const auto kept = nonMaxSuppression(boxes, candidates, limitPerClass, iouThreshold);
        result.insert(result.end(), kept.begin(), kept.end());
    }
    // Answers were appended class by class, so on equal scores the lower class comes first.
    sortByScore(boxes, result);
    // A negative limit would become a huge size in the cast below.
    if (totalLimit < 0)
        totalLimit = 0;
    if (std::int64_t(result.size()) > totalLimit)
        result.resize(size_t(totalLimit));
    return result;
}

} // namespace tolvera
